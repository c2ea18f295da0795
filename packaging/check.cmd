@echo off
rem check.cmd: says whether tonight's restart will work, a line per promise (README.txt).
setlocal DisableDelayedExpansion
"%~dp0RestartDomivaneTask.exe" check %*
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
