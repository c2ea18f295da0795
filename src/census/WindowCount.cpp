#include "census/WindowCount.h"

#include "platform/base/wmi_query.h"

namespace rd::WindowCount {

namespace {
constexpr std::size_t kImageNameLength = 15;
}

std::int16_t ProcessCount(Platform& platform, const std::wstring& imageName) {
    std::int16_t result = 0;
    try {
        const std::wstring shortened = imageName.substr(0, kImageNameLength);
        // Bound afresh each call and released on every path by its owner.
        std::unique_ptr<AutomationObject> service = platform.GetObject(WmiMoniker());
        if (!service) return 0;
        const Variant processes = service->Call(L"ExecQuery", {Variant(ProcessQuery(shortened))});
        if (!processes.Holds<Variant::Object>() || !processes.Get<Variant::Object>())
            return 0;
        const Variant count = processes.Get<Variant::Object>()->Call(L"count", {});
        result = ToInt16(count);
    } catch (const std::exception&) {
        return 0;
    }
    return result;
}

}  // namespace rd::WindowCount
