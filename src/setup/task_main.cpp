// The system's entry point of RestartDomivaneTask.exe, the console companion.
#include "platform/win32/windows_api.h"

#include "platform/win32/handles.h"
#include "platform/win32/win32_platform.h"
#include "platform/win32/win32_setup_platform.h"
#include "setup/companion.h"

int main() {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    try {
        const rd::win32::ComApartment apartment;
        // The Task Scheduler's interface asks for impersonation, as its own samples set it up.
        ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, 0, nullptr);
        rd::win32::Win32Platform platform;
        rd::win32::Win32SetupPlatform setup;
        return rd::setup::RunCompanion(platform, setup);
    } catch (...) {
        return rd::setup::kCompanionFailed;
    }
}
