// The Win32 half of the benchmark. Prints "key value" sample lines for the report.
//   rd_bench census <n>                    ProcessCount, the same WMI calls made directly, Toolhelp
//   rd_bench waiter <n> [sta|census]       Wait(1000) idle and with a message every 10 ms; the
//                                          granularity of a timed system wait
//   rd_bench start <n> <probe> <empty>     start to first census, start to an empty WinMain
//   rd_bench checks <probe> <minutes>      CPU per check of one whole run of the probe
//   rd_bench run <exe> <minutes>           one run of the real program (its wall time)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "census/WindowCount.h"
#include "census/exit_check.h"
#include "winctl/before_start.h"
#include "winctl/server_identity.h"
#include "platform/win32/handles.h"
#include "probe_platform.h"
#include "wait/CWaitNDispatch.h"

// After windows.h, which it needs.
#include <tlhelp32.h>

namespace {

using bench::NowMs;
using bench::Sample;
using bench::SelfCpuMs;
using rd::win32::ComPtr;
using rd::win32::UniqueBstr;
using rd::win32::UniqueVariant;

const wchar_t kImage[] = L"domivane.exe";
const wchar_t kMoniker[] = L"winmgmts:{impersonationLevel=impersonate}!\\\\.\\root\\cimv2";

// ---- census -------------------------------------------------------------------------------

HRESULT Invoke(IDispatch* object, const wchar_t* name, VARIANT* arg, VARIANT* result) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    DISPPARAMS params{arg, nullptr, arg ? 1u : 0u, 0};
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params,
                          result, nullptr, nullptr);
}

// The calls the census makes, straight on the system's interfaces: the class's own moniker
// parser and the bind; ExecQuery; count by name. Each gives nothing (or -1) on failure.
ComPtr<IDispatch> DirectBind() {
    CLSID clsid{};
    if (FAILED(::CLSIDFromProgID(L"winmgmts", &clsid))) return {};
    ComPtr<IBindCtx> context;
    if (FAILED(::CreateBindCtx(0, context.put()))) return {};
    ComPtr<IParseDisplayName> parser;
    if (FAILED(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IParseDisplayName, parser.put_void())))
        return {};
    std::wstring name = kMoniker;
    ULONG eaten = 0;
    ComPtr<IMoniker> moniker;
    if (FAILED(parser->ParseDisplayName(context.get(), name.data(), &eaten, moniker.put()))) return {};
    ComPtr<IDispatch> service;
    if (FAILED(moniker->BindToObject(context.get(), nullptr, IID_IDispatch, service.put_void()))) return {};
    return service;
}

ComPtr<IDispatch> DirectQuery(IDispatch* service) {
    if (service == nullptr) return {};
    UniqueVariant query;
    V_VT(&query.get()) = VT_BSTR;
    V_BSTR(&query.get()) = ::SysAllocString(L"Select * from Win32_Process Where Name = \"domivane.exe\"");
    UniqueVariant set;
    if (FAILED(Invoke(service, L"ExecQuery", &query.get(), set.put())) || V_VT(&set.get()) != VT_DISPATCH)
        return {};
    return ComPtr<IDispatch>::Retain(V_DISPATCH(&set.get()));
}

long DirectCount(IDispatch* set) {
    if (set == nullptr) return -1;
    UniqueVariant count;
    if (FAILED(Invoke(set, L"count", nullptr, count.put()))) return -1;
    if (FAILED(::VariantChangeType(&count.get(), &count.get(), 0, VT_I4))) return -1;
    return V_I4(&count.get());
}

long DirectWmiCount() { return DirectCount(DirectQuery(DirectBind().get()).get()); }

// A thread of a given apartment that runs one job at a time for the caller, handed over as
// the census's thread hands over: an event wakes it, another says the job is done, and both
// threads wait with their queues serviced. What the census's own thread adds to the calls
// is the difference.
class BareThread {
public:
    explicit BareThread(DWORD apartment) : thread_([this, apartment] { Serve(apartment); }) {}
    BareThread(const BareThread&) = delete;
    BareThread& operator=(const BareThread&) = delete;
    ~BareThread() {
        stop_ = true;
        ::SetEvent(wake_.get());
        thread_.join();
    }
    long Run(const std::function<long()>& job) {
        job_ = &job;
        ::ResetEvent(done_.get());
        ::SetEvent(wake_.get());
        WaitServicing(done_.get());
        return result_;
    }

private:
    static void WaitServicing(HANDLE handle) {
        while (::MsgWaitForMultipleObjects(1, &handle, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0)
            rd::win32::DispatchThreadMessages();
    }
    void Serve(DWORD apartment) {
        const rd::win32::ComApartment entered(apartment);
        for (;;) {
            WaitServicing(wake_.get());
            if (stop_) return;
            result_ = (*job_)();
            ::SetEvent(done_.get());
        }
    }
    rd::win32::UniqueHandle wake_{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    rd::win32::UniqueHandle done_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<bool> stop_{false};
    const std::function<long()>* job_ = nullptr;
    long result_ = 0;
    std::thread thread_;  // last: it starts with everything else in place
};

long ToolhelpCount() {
    rd::win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return -1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    long n = 0;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
        if (::lstrcmpiW(entry.szExeFile, kImage) == 0) ++n;
    return n;
}

template <class F>
long Timed(const char* wallKey, const char* cpuKey, F&& f) {
    const double c0 = SelfCpuMs();
    const double t0 = NowMs();
    const long r = f();
    const double t1 = NowMs();
    const double c1 = SelfCpuMs();
    Sample(wallKey, t1 - t0);
    Sample(cpuKey, c1 - c0);
    return r;
}

int Census(int n) {
    const rd::win32::ComApartment apartment;
    rd::win32::Win32Platform platform;
    const std::wstring image = kImage;
    const auto ours = [&] { return static_cast<long>(rd::WindowCount::ProcessCount(platform, image)); };
    // The first calls load the management service's libraries; a census in the program pays
    // that once, at its first check.
    bench::Note("first ProcessCount " + std::to_string(ours()) + ", direct " + std::to_string(DirectWmiCount()) +
                ", toolhelp " + std::to_string(ToolhelpCount()));
    // CPU in batches: the process's own count of ticks, which also keeps the time of threads
    // that ended meanwhile, over n censuses back to back.
    for (int b = 0; b < 5; ++b) {
        const double c0 = bench::SelfStatCpuMs();
        for (int i = 0; i < n; ++i) ours();
        const double c1 = bench::SelfStatCpuMs();
        if (c0 >= 0) Sample("census.batch_cpu_ms", (c1 - c0) / n);
    }
    // The program's check makes the census on a thread of its own, under a limit; when that
    // fails, the process list answers. Before the start it looks at the process list once
    // more: here, with no server running, the usual course.
    const auto limited = [&] {
        bool late = false;
        return static_cast<long>(rd::WindowCount::TryProcessCount(platform, image, 10000, &late).value_or(-1));
    };
    const auto processList = [&] { return static_cast<long>(rd::CountInProcessList(platform, image).value_or(-1)); };
    const rd::winctl::ServerIdentity identity(platform, L"C:\\Program Files\\Domivane", L"Domivane.exe");
    // No server runs here: the look notes none.
    rd::winctl::OldServers old = rd::winctl::NoteOldServers(platform, identity);
    const auto preStart = [&] { return static_cast<long>(rd::winctl::EndOldInstances(platform, identity, old, {})); };
    for (int i = 0; i < n; ++i) {
        Timed("census.ours_ms", "census.ours_cpu_ms", ours);
        Timed("census.limited_ms", "census.limited_cpu_ms", limited);
        Timed("census.process_list_ms", "census.process_list_cpu_ms", processList);
        Timed("census.prestart_ms", "census.prestart_cpu_ms", preStart);
        Timed("census.direct_ms", "census.direct_cpu_ms", DirectWmiCount);
        Timed("census.toolhelp_ms", "census.toolhelp_cpu_ms", ToolhelpCount);
    }
    // Where a census on a thread of its own can lose time: the same calls made bare on such
    // a thread, in either apartment; the hand-over alone; the bind against the query.
    BareThread single(COINIT_APARTMENTTHREADED);
    BareThread multi(COINIT_MULTITHREADED);
    const std::function<long()> direct = DirectWmiCount;
    const std::function<long()> nothing = [] { return 0L; };
    single.Run(direct);
    multi.Run(direct);
    const ComPtr<IDispatch> kept = DirectBind();
    for (int i = 0; i < n; ++i) {
        Timed("census.sta_thread_ms", "census.sta_thread_cpu_ms", [&] { return single.Run(direct); });
        Timed("census.mta_thread_ms", "census.mta_thread_cpu_ms", [&] { return multi.Run(direct); });
        Timed("census.handover_ms", "census.handover_cpu_ms", [&] { return single.Run(nothing); });
        Timed("census.bind_ms", "census.bind_cpu_ms", [] { return DirectBind() ? 0L : -1L; });
        Timed("census.kept_query_ms", "census.kept_query_cpu_ms",
              [&] { return DirectCount(DirectQuery(kept.get()).get()); });
    }
    return 0;
}

// ---- waiter -------------------------------------------------------------------------------

std::atomic<long> g_dispatched{0};

LRESULT CALLBACK CountingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_APP) {
        ++g_dispatched;
        return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

void Drain() {
    MSG msg{};
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
}

// setting: "" as the program's thread before its first check would be without COM; "sta"
// with the apartment entered; "census" with one census taken first (the management service
// loaded), as in the program.
// "nowindow": the thread owns no window at all (only the idle waits run).
int Waiter(int n, const std::wstring& setting) {
    std::unique_ptr<rd::win32::ComApartment> apartment;
    if (setting == L"sta" || setting == L"census") apartment = std::make_unique<rd::win32::ComApartment>();
    bench::ProbePlatform platform;
    if (setting == L"census") rd::WindowCount::ProcessCount(platform, kImage);
    // As in the program: the hidden main window exists while the waits run.
    const bool windows = setting != L"nowindow";
    const rd::Hwnd form = windows ? platform.CreateMainWindow(L"Form1") : 0;
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = CountingProc;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"RdBenchCounter";
    ::RegisterClassW(&windowClass);
    const HWND counter = ::CreateWindowExW(0, L"RdBenchCounter", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                           windowClass.hInstance, nullptr);
    Drain();

    // The shortest timed system wait: how finely a wait can end at its deadline.
    {
        const rd::win32::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        HANDLE handles[] = {event.get()};
        for (int i = 0; i < 20 * n; ++i) {
            const double t0 = NowMs();
            ::MsgWaitForMultipleObjects(1, handles, FALSE, 1, QS_ALLINPUT);
            Sample("wait.granularity_ms", NowMs() - t0);
        }
    }

    // CPU per pause, from the process's tick count over all n pauses (robust against the
    // staleness of a running thread's own counters): the waiter's, and for comparison a plain
    // blocking wait on an event, which services no queue.
    {
        const double c0 = bench::SelfStatCpuMs();
        for (int i = 0; i < n; ++i) rd::CWaitNDispatch::Create(platform)->Wait(1000);
        const double c1 = bench::SelfStatCpuMs();
        if (c0 >= 0) Sample("wait.idle.batch_cpu_ms", (c1 - c0) / n);
        const rd::win32::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        const double p0 = bench::SelfStatCpuMs();
        for (int i = 0; i < n; ++i) ::WaitForSingleObject(event.get(), 1000);
        const double p1 = bench::SelfStatCpuMs();
        if (p0 >= 0) Sample("wait.plain.batch_cpu_ms", (p1 - p0) / n);
        Drain();
    }

    for (int i = 0; i < n; ++i) {
        auto waiter = rd::CWaitNDispatch::Create(platform);
        platform.msgWaits = platform.msgWaitWakeups = platform.dispatches = 0;
        double s0 = 0, s1 = 0;
        const double c0 = SelfCpuMs(&s0);
        const double t0 = NowMs();
        waiter->Wait(1000);
        const double t1 = NowMs();
        Sample("wait.idle.cpu_ms", SelfCpuMs(&s1) - c0);
        Sample("wait.idle.run_slices", s1 - s0);
        Sample("wait.idle.system_waits", platform.msgWaits);
        Sample("wait.idle.late_ms", t1 - t0 - 1000);
        Drain();
    }

    for (int i = 0; windows && i < n; ++i) {
        auto waiter = rd::CWaitNDispatch::Create(platform);
        std::atomic<bool> stop{false};
        std::atomic<long> posted{0};
        g_dispatched = 0;
        platform.msgWaits = platform.msgWaitWakeups = platform.dispatches = 0;
        const double t0 = NowMs();
        std::thread poster([&] {
            for (long k = 1; !stop; ++k) {
                const double due = t0 + 10.0 * static_cast<double>(k);
                const double now = NowMs();
                if (due > now) ::Sleep(static_cast<DWORD>(due - now));
                if (stop) break;
                ::PostMessageW(counter, WM_APP, 0, k);
                ++posted;
            }
        });
        waiter->Wait(1000);
        const double t1 = NowMs();
        const long postedAtEnd = posted;
        const long dispatchedAtEnd = g_dispatched;
        stop = true;
        poster.join();
        Sample("wait.busy.system_waits", platform.msgWaits);
        Sample("wait.busy.wakeups", platform.msgWaitWakeups);
        Sample("wait.busy.posted", postedAtEnd);
        Sample("wait.busy.dispatched", dispatchedAtEnd);
        Sample("wait.busy.undispatched", postedAtEnd - dispatchedAtEnd);
        Sample("wait.busy.late_ms", t1 - t0 - 1000);
        Drain();
    }
    ::DestroyWindow(counter);
    if (form != 0) platform.DestroyWindow(form);
    return 0;
}

// ---- child runs ---------------------------------------------------------------------------

std::multimap<std::string, double> Parse(const std::string& output) {
    std::multimap<std::string, double> values;
    std::istringstream in(output);
    std::string key;
    double value = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (line.empty() || line[0] == '#' || !(fields >> key >> value)) continue;
        values.emplace(key, value);
    }
    return values;
}

std::vector<double> All(const std::multimap<std::string, double>& values, const std::string& key) {
    std::vector<double> out;
    const auto range = values.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
}

double First(const std::multimap<std::string, double>& values, const std::string& key) {
    const auto it = values.find(key);
    return it == values.end() ? -1 : it->second;
}

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

int Start(int n, const std::wstring& probe, const std::wstring& empty) {
    ::SetEnvironmentVariableW(L"RD_BENCH_FIRST_CENSUS", L"1");
    for (int i = 0; i <= n; ++i) {  // the first round warms the caches and is not counted
        const bench::ChildRun p = bench::RunChild(Quoted(probe), 120000);
        const auto pv = Parse(p.output);
        const bench::ChildRun e = bench::RunChild(Quoted(empty), 60000);
        const auto ev = Parse(e.output);
        if (i == 0) continue;
        if (First(pv, "probe.census_start_ms") > 0) {
            Sample("start.first_census_ms", First(pv, "probe.census_start_ms") - p.startMs);
            Sample("start.first_census_end_ms", First(pv, "probe.census_end_ms") - p.startMs);
            const double main = First(pv, "probe.main_ms");
            Sample("start.probe_main_ms", main - p.startMs);
            if (First(pv, "probe.window_start_ms") > 0) {
                Sample("start.main_to_window_ms", First(pv, "probe.window_start_ms") - main);
                Sample("start.window_ms", First(pv, "probe.window_ms"));
            }
            if (First(pv, "probe.create_start_ms") > 0) {
                Sample("start.main_to_create_ms", First(pv, "probe.create_start_ms") - main);
                Sample("start.create_ms", First(pv, "probe.create_ms"));
            }
            for (const char* key : {"probe.call_GetAppPath_ms", "probe.call_shutdown_ms", "probe.release_ms"})
                if (First(pv, key) >= 0) Sample((std::string("start.") + (key + 6)).c_str(), First(pv, key));
            Sample("start.first_census_only_ms", First(pv, "probe.census_end_ms") - First(pv, "probe.census_start_ms"));
            Sample("mem.probe_main_ws_mib", First(pv, "probe.main_ws_mib"));
            Sample("mem.first_census_peak_ws_mib", First(pv, "probe.peak_ws_mib"));
        } else {
            bench::Note("the probe reached no census (is the server running?)");
        }
        if (First(ev, "empty.main_ms") > 0) {
            Sample("start.empty_main_ms", First(ev, "empty.main_ms") - e.startMs);
            Sample("mem.empty_peak_ws_mib", First(ev, "empty.peak_ws_mib"));
        }
    }
    ::SetEnvironmentVariableW(L"RD_BENCH_FIRST_CENSUS", nullptr);
    return 0;
}

int Checks(const std::wstring& probe, const std::wstring& minutes) {
    const bench::ChildRun run = bench::RunChild(Quoted(probe) + L" " + minutes, 30 * 60 * 1000);
    const auto values = Parse(run.output);
    const std::vector<double> starts = All(values, "probe.census_start_ms");
    const std::vector<double> ends = All(values, "probe.census_end_ms");
    const std::vector<double> cpu = All(values, "probe.census_start_cpu_ms");
    const std::vector<double> cpuEnd = All(values, "probe.census_end_cpu_ms");
    bench::Note("censuses seen: " + std::to_string(starts.size()));
    // A check: one census and the pause after it, from one census's start to the next's.
    const std::vector<double> waits = All(values, "probe.msg_waits");
    const std::vector<double> wakeups = All(values, "probe.msg_wakeups");
    const std::vector<double> dispatches = All(values, "probe.dispatches");
    const std::vector<double> slices = All(values, "probe.run_slices");
    for (std::size_t k = 0; k + 1 < cpu.size(); ++k) {
        Sample("check.cpu_ms", cpu[k + 1] - cpu[k]);
        if (k + 1 < waits.size() && k + 1 < wakeups.size() && k + 1 < dispatches.size()) {
            Sample("check.system_waits", waits[k + 1] - waits[k]);
            Sample("check.wakeups", wakeups[k + 1] - wakeups[k]);
            Sample("check.dispatches", dispatches[k + 1] - dispatches[k]);
        }
        if (k + 1 < slices.size()) Sample("check.run_slices", slices[k + 1] - slices[k]);
        Sample("check.wall_ms", starts[k + 1] - starts[k]);
    }
    for (std::size_t k = 0; k < starts.size() && k < ends.size(); ++k) {
        Sample(k == 0 ? "check.first_census_ms" : "check.census_ms", ends[k] - starts[k]);
        if (k < cpu.size() && k < cpuEnd.size())
            Sample(k == 0 ? "check.first_census_cpu_ms" : "check.census_cpu_ms", cpuEnd[k] - cpu[k]);
        // The pause after the census, up to the next census.
        if (k + 1 < cpu.size() && k < cpuEnd.size()) Sample("check.pause_cpu_ms", cpu[k + 1] - cpuEnd[k]);
    }
    if (!cpu.empty() && First(values, "probe.escalation_cpu_ms") >= 0)
        Sample("check.last_cpu_ms", First(values, "probe.escalation_cpu_ms") - cpu.back());
    Sample("run.probe_cpu_ms", First(values, "probe.end_cpu_ms"));
    Sample("check.reading_cpu_ms", 2 * First(values, "probe.reading_cpu_ms"));
    Sample("run.probe_wall_ms", run.endMs - run.startMs);
    Sample("mem.probe_peak_ws_mib", First(values, "probe.peak_ws_mib"));
    return 0;
}

int Run(const std::wstring& exe, const std::wstring& minutes) {
    const bench::ChildRun run = bench::RunChild(Quoted(exe) + L" " + minutes, 30 * 60 * 1000);
    if (!run.started) {
        bench::Note("could not start the program");
        return 1;
    }
    // Its CPU and peak working set are read from outside Wine meanwhile (scripts/bench.sh),
    // which disturbs it less than any reading from here.
    Sample("run.wall_ms", run.endMs - run.startMs);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    const std::wstring command = argc > 1 ? argv[1] : L"";
    const auto count = [&](int i, int fallback) { return argc > i ? std::max(1, _wtoi(argv[i])) : fallback; };
    if (command == L"census") return Census(count(2, 30));
    if (command == L"waiter") return Waiter(count(2, 10), argc > 3 ? argv[3] : L"");
    if (command == L"start" && argc > 4) return Start(count(2, 10), argv[3], argv[4]);
    if (command == L"checks" && argc > 3) return Checks(argv[2], argv[3]);
    if (command == L"run" && argc > 3) return Run(argv[2], argv[3]);
    std::fprintf(stderr, "usage: rd_bench census|waiter|start|checks|run ...\n");
    return 2;
}
