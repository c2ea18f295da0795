// Close request and window-vanish wait.
#include "winctl/close_request.h"

#include "winctl/window_search.h"

namespace rd::winctl {

namespace {
constexpr std::int16_t kMaxPauses = 50;
constexpr std::int32_t kPauseMilliseconds = 100;
}  // namespace

TruthValue fCloseApp(Platform& platform, const Hwnd& hwnd) {
    if (hwnd == 0) return kFalse;
    platform.PostMessageA(hwnd, kWmClose, 0, 0);
    return platform.IsWindow(hwnd) ? kTrue : kFalse;
}

Variant waitForNoWindow(Platform& platform, WaiterSlot& timer, const std::wstring& Title,
                        const OwnerTest& owner) {
    timer.Set(CWaitNDispatch::Create(platform));
    std::int16_t result = 0;
    for (std::int16_t pause = 1; pause <= kMaxPauses; ++pause) {
        timer.Pause(platform, kPauseMilliseconds);
        Variant scratchClass;
        if (EqualsNumber(fEnumWindows(platform, Variant(Title), scratchClass, owner), 0)) {
            result = 1;
            break;
        }
    }
    timer.Set(nullptr);
    return Variant(result);
}

}  // namespace rd::winctl
