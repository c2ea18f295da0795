@echo off
rem Removes the task "Restart Domivane" that schedule.cmd registered.
"%SystemRoot%\System32\schtasks.exe" /delete /tn "Restart Domivane" /f
if errorlevel 1 (
    echo unschedule: there is no task "Restart Domivane" to remove, or it could not be removed.
    exit /b 1
)
echo The task "Restart Domivane" is removed.
exit /b 0
