#include "app/program.h"

#include <new>

#include "app/RestartDomivaneForm.h"
#include "app/exit_status.h"

namespace rd {

namespace {
// One run at a time on this computer, whichever session it starts in. The system frees the
// mutex with the process, so a run that crashed never holds up the next.
const wchar_t kSingleRunMutex[] = L"Global\\RestartDomivane.SingleRun";
}  // namespace

int RunProgram(Platform& platform) {
    const ScopedHandle singleRun(platform, platform.CreateMutexW(false, kSingleRunMutex));
    const std::uint32_t error = platform.GetLastError();
    // Another run holds it, or created it as another user who did not let us open it.
    if ((singleRun && error == kErrorAlreadyExists) || (!singleRun && error == kErrorAccessDenied))
        return kExitAlreadyRunning;
    // Any other failure to make the mutex must not stop the restart.
    try {
        RestartDomivaneForm form(platform);
        form.Form_Load();
        return form.Outcome();
    } catch (const std::bad_alloc&) {
        return kExitInternalError;  // the form has let go of what it held
    }
}

}  // namespace rd
