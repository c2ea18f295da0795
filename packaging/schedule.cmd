@echo off
rem Registers the task "Restart Domivane" for the user who runs this: RestartDomivane.exe of
rem this folder, every day, only while that user is logged on.
rem   schedule.cmd [minutes] [HH:MM]        5 minutes and 03:30 unless given
rem
rem The definition is RestartDomivane-task.xml with its placeholders filled in. schtasks reads
rem a definition as plain ASCII unless it is UTF-16 with a byte order mark, and a batch file
rem cannot write that mark: RestartDomivane-task.bom holds it, and a second command processor,
rem started with /u, writes the UTF-16 text after it (see :write at the end).
rem Plain %-expansion line by line and no parenthesised blocks over changing variables: the
rem script has to mean the same to every command processor it may meet.
if defined RD_TASK_WRITER goto write

setlocal DisableDelayedExpansion
set "task=Restart Domivane"
set "self=%~f0"
set "folder=%~dp0"
set "exe=%~dp0RestartDomivane.exe"
set "template=%~dp0RestartDomivane-task.xml"
set "bom=%~dp0RestartDomivane-task.bom"
set "user=%USERDOMAIN%\%USERNAME%"
rem Each argument stripped of its quotes inside a quoted assignment, so that no character of
rem it acts before the checks below.
set "minutes=%~1"
set "at=%~2"
set "extra=%~3"
if defined extra goto usage
if not defined minutes set "minutes=5"
if not defined at set "at=03:30"

rem The minutes: digits, or digits, one full stop or comma and digits.
set "m=%minutes:,=.%"
set "rest=%m:.=%"
if not defined rest goto bad_minutes
call :strip_digits
if defined rest goto bad_minutes
if "%m:~0,1%"=="." goto bad_minutes
if "%m:~-1%"=="." goto bad_minutes
set "probe=%m:..=%"
if not "%probe%"=="%m%" goto bad_minutes
set "whole="
set "frac="
set "more="
for /f "tokens=1,2,* delims=." %%a in ("%m%") do (
    set "whole=%%a"
    set "frac=%%b"
    set "more=%%c"
)
if defined more goto bad_minutes
rem Leading zeros would make set /a read an octal number.
:whole_zeros
if not "%whole:~0,1%"=="0" goto whole_done
set "whole=%whole:~1%"
if defined whole goto whole_zeros
set "whole=0"
:whole_done
if not defined frac goto frac_done
:frac_zeros
if not "%frac:~-1%"=="0" goto frac_done
set "frac=%frac:~0,-1%"
if defined frac goto frac_zeros
:frac_done
rem The padding keeps every substring inside the text.
set "probe=%whole%____"
if not "%probe:~3,1%"=="_" goto too_long
set /a "whole_n=%whole%"
if %whole_n% gtr 546 goto too_long
if %whole_n% equ 546 if defined frac goto too_long
set "probe=%frac%_______"
if not "%probe:~6,1%"=="_" goto too_fine

rem The checks the program makes: minutes times 60, half to even, as it counts them.
set "scale=1"
set "places=0"
set "fnum=0"
set "mantissa=%whole%"
if "%whole%"=="0" set "mantissa="
if not defined frac goto checks
set "digits=%frac%"
:frac_places
set /a "scale*=10, places+=1"
set "digits=%digits:~1%"
if defined digits goto frac_places
set "digits=%frac%"
:frac_leading
if not "%digits:~0,1%"=="0" goto frac_number
set "digits=%digits:~1%"
goto frac_leading
:frac_number
set /a "fnum=%digits%"
set "mantissa=%mantissa%%frac%"
:mantissa_zeros
if not "%mantissa:~0,1%"=="0" goto checks
set "mantissa=%mantissa:~1%"
goto mantissa_zeros
:checks
set /a "product=fnum*60, q=product/scale, r=product%%scale, checks=whole_n*60+q, twice=2*r, odd=q%%2"
if %twice% gtr %scale% set /a "checks+=1"
if %twice% equ %scale% if %odd% equ 1 set /a "checks+=1"
rem The argument as the program reads it whatever decimal separator the user's Windows
rem settings have: 2.5 becomes 25E-1.
set "argument=%whole%"
if defined frac set "argument=%mantissa%E-%places%"

rem The time: H:MM or HH:MM, 00:00 to 23:59.
set "t=%at%"
if "%t:~1,1%"==":" set "t=0%t%"
set "probe=%t%______"
if "%probe:~4,1%"=="_" goto bad_time
if not "%probe:~5,1%"=="_" goto bad_time
if not "%t:~2,1%"==":" goto bad_time
set "hh=%t:~0,2%"
set "mm=%t:~3,2%"
set "rest=%hh%%mm%"
call :strip_digits
if defined rest goto bad_time
set /a "hour=1%hh%-100, minute=1%mm%-100"
if %hour% gtr 23 goto bad_time
if %minute% gtr 59 goto bad_time

if not exist "%exe%" goto no_program
if not exist "%template%" goto missing
if not exist "%bom%" goto missing

rem The longest run the allowance permits: each check at most a 10-second census and its
rem second, 30 seconds for the calls to the server, four waits of 5 seconds and the start.
rem Five minutes more, in whole minutes, for a slow start of the program itself.
set /a "bound=checks*11+51, limit=(bound+300+59)/60"

rem Elevated means a high integrity level in this prompt's token.
set "RD_V_RUNLEVEL=LeastPrivilege"
"%SystemRoot%\System32\whoami.exe" /groups 2>nul | "%SystemRoot%\System32\find.exe" "S-1-16-12288" >nul
if not errorlevel 1 set "RD_V_RUNLEVEL=HighestAvailable"

set "RD_V_START=2000-01-01T%hh%:%mm%:00"
set "RD_V_LIMIT=PT%limit%M"
set "RD_V_ARGUMENTS=%argument%"
set "RD_V_COMMAND=%exe:&=&amp;%"
set "RD_V_FOLDER=%folder:&=&amp;%"
set "RD_V_USER=%user:&=&amp;%"
set "RD_TASK_TEMPLATE=%template%"

rem RESTARTDOMIVANE_TASK_FILE names a file to write the definition to and keep.
set "xml=%TEMP%\RestartDomivane-task-%RANDOM%%RANDOM%.xml"
if defined RESTARTDOMIVANE_TASK_FILE set "xml=%RESTARTDOMIVANE_TASK_FILE%"
copy /b "%bom%" "%xml%" >nul
if errorlevel 1 goto no_file
set "RD_TASK_WRITER=1"
setlocal EnableDelayedExpansion
cmd /d /u /c ""!self!"" >>"!xml!"
endlocal & set "written=%errorlevel%"
set "RD_TASK_WRITER="
if not "%written%"=="0" goto not_written
"%SystemRoot%\System32\schtasks.exe" /create /tn "%task%" /xml "%xml%" /f
set "registered=%errorlevel%"
if not defined RESTARTDOMIVANE_TASK_FILE del "%xml%" >nul 2>&1
if not "%registered%"=="0" goto not_registered

setlocal EnableDelayedExpansion
echo The task "!task!" runs "!exe!" !argument! (!minutes! minutes for the server to exit)
echo every day at !hh!:!mm! while !user! is logged on; it is stopped if it runs longer than !limit! minutes.
if "!RD_V_RUNLEVEL!"=="HighestAvailable" echo This prompt runs elevated, so the task runs with highest privileges: right when Domivane runs elevated.
endlocal
exit /b 0

:strip_digits
if defined rest set "rest=%rest:0=%"
if defined rest set "rest=%rest:1=%"
if defined rest set "rest=%rest:2=%"
if defined rest set "rest=%rest:3=%"
if defined rest set "rest=%rest:4=%"
if defined rest set "rest=%rest:5=%"
if defined rest set "rest=%rest:6=%"
if defined rest set "rest=%rest:7=%"
if defined rest set "rest=%rest:8=%"
if defined rest set "rest=%rest:9=%"
exit /b 0

:usage
echo usage: schedule.cmd [minutes] [HH:MM]
echo   minutes  the time the server is given to exit on its own, 0 to 546 (5 unless given);
echo            a decimal such as 2.5, or "2,5" in quotes
echo   HH:MM    the time of day of the restart, 00:00 to 23:59 (03:30 unless given)
echo Nothing was registered.
exit /b 2

:bad_minutes
setlocal EnableDelayedExpansion
echo schedule: "!minutes!" is no number of minutes: give whole minutes such as 5, or a
echo decimal such as 2.5 ("2,5" in quotes). Nothing was registered.
exit /b 2

:too_long
setlocal EnableDelayedExpansion
echo schedule: !minutes! minutes is more than the longest allowance, 546 minutes.
echo Nothing was registered.
exit /b 2

:too_fine
setlocal EnableDelayedExpansion
echo schedule: !minutes! has more than six decimal places. Nothing was registered.
exit /b 2

:bad_time
setlocal EnableDelayedExpansion
echo schedule: "!at!" is no time of day: give it as HH:MM, 00:00 to 23:59 (a decimal comma
echo in the minutes goes in quotes: "2,5"). Nothing was registered.
exit /b 2

:no_program
setlocal EnableDelayedExpansion
echo schedule: RestartDomivane.exe is not in !folder!
echo Keep schedule.cmd beside RestartDomivane.exe. Nothing was registered.
exit /b 1

:missing
echo schedule: RestartDomivane-task.xml or RestartDomivane-task.bom is missing beside
echo schedule.cmd; unpack the whole release package. Nothing was registered.
exit /b 1

:no_file
setlocal EnableDelayedExpansion
echo schedule: cannot write !xml!. Nothing was registered.
exit /b 1

:not_written
if not defined RESTARTDOMIVANE_TASK_FILE del "%xml%" >nul 2>&1
echo schedule: the task definition could not be written. Nothing was registered.
exit /b 1

:not_registered
echo schedule: schtasks could not register the task "%task%".
exit /b 1

rem The definition as UTF-16 text on standard output, in the command processor started with
rem /u: each line of the template, a placeholder replaced by its value.
:write
setlocal EnableDelayedExpansion
for /f "usebackq tokens=1-3 delims=@" %%a in ("%RD_TASK_TEMPLATE%") do (
    if "%%b"=="" echo.%%a
    if "%%b"=="START" echo.%%a!RD_V_START!%%c
    if "%%b"=="USER" echo.%%a!RD_V_USER!%%c
    if "%%b"=="RUNLEVEL" echo.%%a!RD_V_RUNLEVEL!%%c
    if "%%b"=="LIMIT" echo.%%a!RD_V_LIMIT!%%c
    if "%%b"=="COMMAND" echo.%%a!RD_V_COMMAND!%%c
    if "%%b"=="ARGUMENTS" echo.%%a!RD_V_ARGUMENTS!%%c
    if "%%b"=="FOLDER" echo.%%a!RD_V_FOLDER!%%c
)
exit /b 0
