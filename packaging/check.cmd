@echo off
rem check.cmd: says whether tonight's restart will work, a line per promise (README.txt).
setlocal DisableDelayedExpansion
"%~dp0RestartDomivaneTask.exe" check %*
set "status=%errorlevel%"
rem Explorer runs a double-clicked script as cmd /c ""<path>" ": keep its window open.
setlocal EnableDelayedExpansion
set "line=!cmdcmdline!"
set "probe=!line:%~nx0" "=!"
if not "!probe!"=="!line!" pause
exit /b %status%
