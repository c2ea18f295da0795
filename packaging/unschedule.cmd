@echo off
rem unschedule.cmd: removes the task "Restart Domivane" again.
setlocal DisableDelayedExpansion
"%~dp0RestartDomivaneTask.exe" unschedule %*
set "status=%errorlevel%"
rem Explorer runs a double-clicked script as cmd /c ""<path>" ": keep its window open.
setlocal EnableDelayedExpansion
set "line=!cmdcmdline!"
set "probe=!line:%~nx0" "=!"
if not "!probe!"=="!line!" pause
exit /b %status%
