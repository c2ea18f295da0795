// Close request and window-vanish wait.
#include "app/RestartDomivaneForm.h"
#include "app/guarded_step.h"

namespace rd {

namespace {
constexpr std::int16_t kMaxPauses = 50;
constexpr std::int32_t kPauseMilliseconds = 100;
}  // namespace

TruthValue RestartDomivaneForm::fCloseApp(const Hwnd& hwnd) {
    if (hwnd == 0) return kFalse;
    platform_.PostMessageA(hwnd, kWmClose, 0, 0);
    return platform_.IsWindow(hwnd) ? kTrue : kFalse;
}

Variant RestartDomivaneForm::waitForNoWindow(const std::wstring& Title) {
    set_timer(CWaitNDispatch::Create(platform_));
    std::int16_t result = 0;
    for (std::int16_t pause = 1; pause <= kMaxPauses; ++pause) {
        Require(timer_).Wait(kPauseMilliseconds);
        Variant scratchClass;
        if (EqualsNumber(fEnumWindows(Variant(Title), scratchClass), 0)) {
            result = 1;
            break;
        }
    }
    // An error above leaves the waiter in timer until the next wait replaces it.
    set_timer(nullptr);
    return Variant(result);
}

}  // namespace rd
