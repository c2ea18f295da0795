// The system's entry point of RestartDomivane.exe.
#include "platform/win32/windows_api.h"

#include "app/exit_status.h"
#include "app/program.h"
#include "platform/win32/handles.h"
#include "platform/win32/win32_platform.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // Unattended: no system dialog may ever wait for a user who is not there.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    try {
        const rd::win32::ComApartment apartment;
        rd::win32::Win32Platform platform;
        return rd::RunProgram(platform);
    } catch (...) {
        // Nothing to report to but the exit status.
        return rd::kExitInternalError;
    }
}
