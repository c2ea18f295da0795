@echo off
rem schedule.cmd [minutes] [HH:MM]: registers the task "Restart Domivane" for you (README.txt).
setlocal DisableDelayedExpansion
"%~dp0RestartDomivaneTask.exe" schedule %*
set "status=%errorlevel%"
rem Explorer runs a double-clicked script as cmd /c ""<path>" ": keep its window open.
setlocal EnableDelayedExpansion
set "line=!cmdcmdline!"
set "probe=!line:%~nx0" "=!"
if not "!probe!"=="!line!" pause
exit /b %status%
