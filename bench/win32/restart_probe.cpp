// RestartDomivane.exe as built from the same libraries, on a platform that reports, on its
// standard output, when each census begins and ends and how much CPU the process has used by
// then. With RD_BENCH_FIRST_CENSUS set it ends right after the first census.
#include <cstdlib>
#include <string>

#include "app/program.h"
#include "bench_support.h"
#include "platform/win32/handles.h"
#include "probe_platform.h"

namespace {

// Characters below 128 pass unchanged and others become '?', so a call named GetAppPath is
// reported under probe.call_GetAppPath_ms.
std::string Narrow(std::wstring_view text) {
    std::string out;
    for (wchar_t c : text) out += static_cast<char>(c < 128 ? c : '?');
    return out;
}

// The server object, each of its calls timed.
class TimedObject final : public rd::AutomationObject {
public:
    // Takes ownership of inner, which must not be null: both methods use it unchecked.
    explicit TimedObject(std::unique_ptr<rd::AutomationObject> inner) : inner_(std::move(inner)) {}
    rd::Variant Call(std::wstring_view name, const std::vector<rd::Variant>& args, std::uint32_t timeoutMs) override {
        const double t0 = bench::NowMs();
        // The sample is written by the destructor, after the inner call has returned or thrown, so
        // a call that a busy server turns away is timed too, once per attempt.
        struct Stamp {
            std::string key;
            double t0;
            ~Stamp() { bench::Sample(key.c_str(), bench::NowMs() - t0); }
        } stamp{"probe.call_" + Narrow(name) + "_ms", t0};
        return inner_->Call(name, args, timeoutMs);
    }
    void Release(std::uint32_t timeoutMs) override {
        const double t0 = bench::NowMs();
        inner_->Release(timeoutMs);
        bench::Sample("probe.release_ms", bench::NowMs() - t0);
    }

private:
    std::unique_ptr<rd::AutomationObject> inner_;
};

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    bench::Sample("probe.main_ms", bench::NowMs());
    bench::Sample("probe.main_ws_mib", bench::PeakWorkingSetMiB(::GetCurrentProcess()));
    // Only the variable's presence counts; a value of 0 switches the mode on as well.
    const bool firstOnly = std::getenv("RD_BENCH_FIRST_CENSUS") != nullptr;
    if (!firstOnly) {
        // What one reading of the CPU time costs: each check carries two of them.
        const double c0 = bench::SelfCpuMs();
        // From the reading inside the first call to the one inside the last lie ten whole calls
        // plus the end of one and the beginning of another, hence the division by 11.
        for (int i = 0; i < 10; ++i) bench::SelfCpuMs();
        bench::Sample("probe.reading_cpu_ms", (bench::SelfCpuMs() - c0) / 11);
    }
    try {
        // Declared before the platform, so it is destroyed after it.
        const rd::win32::ComApartment apartment;
        bench::ProbePlatform platform;
        // Without a clock the creation hooks would be handed 0 for both times.
        platform.clock = bench::NowMs;
        // Both flags are captured by reference and must outlive the run of the program below.
        bool inCensus = false;
        bool escalated = false;
        platform.onCreateMainWindow = [](double startMs, double endMs) {
            bench::Sample("probe.window_start_ms", startMs);
            bench::Sample("probe.window_ms", endMs - startMs);
        };
        // Runs for failed creations too, so a creation that is tried again gives one pair of
        // samples per attempt.
        platform.onCreateObject = [](double startMs, double endMs) {
            bench::Sample("probe.create_start_ms", startMs);
            bench::Sample("probe.create_ms", endMs - startMs);
        };
        platform.wrapObject = [](std::unique_ptr<rd::AutomationObject> object) -> std::unique_ptr<rd::AutomationObject> {
            // A null result stays null, so the program still sees that it got no object.
            if (!object) return object;
            return std::make_unique<TimedObject>(std::move(object));
        };
        platform.onGetObject = [&] {
            bench::Sample("probe.census_start_ms", bench::NowMs());
            double slices = 0;
            bench::Sample("probe.census_start_cpu_ms", bench::SelfCpuMs(&slices));
            bench::Sample("probe.run_slices", slices);
            // The counters run from the program's start and are never reset: 3 at one census and 8
            // at the next mean five waits between them.
            bench::Sample("probe.msg_waits", static_cast<double>(platform.msgWaits));
            bench::Sample("probe.msg_wakeups", static_cast<double>(platform.msgWaitWakeups));
            bench::Sample("probe.dispatches", static_cast<double>(platform.dispatches));
            inCensus = true;
        };
        // The census reads no interrupt time; the pause that follows it begins by reading it.
        platform.onPauseClock = [&] {
            // Only the first reading after a census start marks its end. Form_Load leaves its loop
            // without a pause once the count is zero, so that census gets no end sample there.
            if (!inCensus) return;
            inCensus = false;
            bench::Sample("probe.census_end_ms", bench::NowMs());
            bench::Sample("probe.census_end_cpu_ms", bench::SelfCpuMs());
            if (firstOnly) {
                // Reported here because ExitProcess ends the run before the window's destruction
                // could report it.
                bench::Sample("probe.peak_ws_mib", bench::PeakWorkingSetMiB(::GetCurrentProcess()));
                ::ExitProcess(0);
            }
        };
        // The wait for the windows to vanish searches repeatedly; only the first search marks the
        // escalation.
        platform.onGetDesktopWindow = [&] {
            if (escalated) return;
            escalated = true;
            bench::Sample("probe.escalation_ms", bench::NowMs());
            bench::Sample("probe.escalation_cpu_ms", bench::SelfCpuMs());
        };
        // Runs before the window goes. Unload clears its handle, so the form's destructor does not
        // trigger a second set.
        platform.onDestroyWindow = [&] {
            bench::Sample("probe.end_ms", bench::NowMs());
            bench::Sample("probe.end_cpu_ms", bench::SelfCpuMs());
            bench::Sample("probe.peak_ws_mib", bench::PeakWorkingSetMiB(::GetCurrentProcess()));
        };
        return rd::RunProgram(platform);
    } catch (...) {
        return 0;
    }
}
