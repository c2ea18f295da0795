@echo off
rem unschedule.cmd: removes the task "Restart Domivane" again.
setlocal DisableDelayedExpansion
"%~dp0RestartDomivaneTask.exe" unschedule %*
set "status=%errorlevel%"
rem Explorer runs a double-clicked script as cmd /c ""<path>" ", and its window closes with
rem it: keep it open so that the message can be read.
setlocal EnableDelayedExpansion
set "line=!cmdcmdline!"
if not defined line exit /b %status%
set "line=!line:"=!"
set "probe=!line!|"
set "probe=!probe:%~nx0 |=!"
if not "!probe!"=="!line!|" pause
exit /b %status%
