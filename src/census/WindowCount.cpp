#include "census/WindowCount.h"

#include <new>

#include "platform/base/wmi_query.h"
#include "platform/call_time_limit.h"

namespace rd::WindowCount {

namespace {
constexpr std::size_t kImageNameLength = 15;
}

std::optional<std::int16_t> TryProcessCount(Platform& platform, const std::wstring& imageName,
                                            std::uint32_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) *timedOut = false;
    CallTimeLimit limit(platform, timeoutMs);
    try {
        const std::wstring shortened = imageName.substr(0, kImageNameLength);
        // Bound afresh each call and released on every path by its owner.
        std::unique_ptr<AutomationObject> service =
            limit.Run([&](std::uint32_t ms) { return platform.GetObject(WmiMoniker(), ms); });
        if (!service) return std::nullopt;
        const Variant processes = limit.Run([&](std::uint32_t ms) {
            return service->Call(L"ExecQuery", {Variant(ProcessQuery(shortened))}, ms);
        });
        if (!processes.Holds<Variant::Object>() || !processes.Get<Variant::Object>())
            return std::nullopt;
        const Variant count = limit.Run(
            [&](std::uint32_t ms) { return processes.Get<Variant::Object>()->Call(L"count", {}, ms); });
        return ToInt16(count);
    } catch (const std::bad_alloc&) {
        throw;  // an exhausted memory ends the run
    } catch (const std::exception&) {
        if (timedOut != nullptr) *timedOut = limit.GaveUp();
        return std::nullopt;
    }
}

std::int16_t ProcessCount(Platform& platform, const std::wstring& imageName) {
    return TryProcessCount(platform, imageName, kInfinite, nullptr).value_or(0);
}

}  // namespace rd::WindowCount
