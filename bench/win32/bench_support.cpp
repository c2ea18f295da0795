#include "bench_support.h"

#include <psapi.h>

#include <cstdio>
#include <cstdlib>

#include "platform/win32/handles.h"

namespace bench {

double NowMs() {
    LARGE_INTEGER frequency{}, now{};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

namespace {

std::string ReadSmallFile(const std::wstring& path) {
    rd::win32::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return {};
    char buffer[512];
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer - 1, &got, nullptr)) return {};
    return std::string(buffer, got);
}

// Sum over the threads in /proc/self/task of the first field of their schedstat: nanoseconds
// on the CPU. Wine maps the Unix root to Z:, and /proc/self is the Wine process itself; each
// thread is read as /proc/<tid>, which Wine's path lookup finds where it does not find
// task/<tid>. -1 where there is no /proc.
double ProcCpuMs(double* slices = nullptr) {
    const std::wstring tasks = L"Z:\\proc\\self\\task\\";
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW((tasks + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return -1;
    double ns = 0;
    bool any = false;
    do {
        if (found.cFileName[0] < L'0' || found.cFileName[0] > L'9') continue;
        const std::string stat = ReadSmallFile(L"Z:\\proc\\" + std::wstring(found.cFileName) + L"\\schedstat");
        if (stat.empty()) continue;
        char* rest = nullptr;
        ns += std::strtod(stat.c_str(), &rest);
        std::strtod(rest, &rest);  // time spent waiting to run
        if (slices != nullptr) *slices += std::strtod(rest, nullptr);
        any = true;
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return any ? ns / 1e6 : -1;
}

double FileTimeMs(const FILETIME& t) {
    return static_cast<double>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0;
}

}  // namespace

double SelfCpuMs(double* slices) {
    const double proc = ProcCpuMs(slices);
    if (proc >= 0) return proc;
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    return FileTimeMs(kernel) + FileTimeMs(user);
}

double SelfStatCpuMs() {
    const std::string stat = ReadSmallFile(L"Z:\\proc\\self\\stat");
    // The name in parentheses may hold blanks; the fields after it are plain numbers.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    const char* p = stat.c_str() + close + 1;
    char* end = nullptr;
    double fields[13] = {};
    for (double& field : fields) {  // state and fields 4 to 15
        while (*p == ' ') ++p;
        if (*p >= 'A' && *p <= 'Z') {  // the state letter
            ++p;
            field = 0;
            continue;
        }
        field = std::strtod(p, &end);
        p = end;
    }
    return (fields[11] + fields[12]) * 10.0;  // utime, stime
}

double PeakWorkingSetMiB(HANDLE process) {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(process, &counters, sizeof counters)) return 0;
    return static_cast<double>(counters.PeakWorkingSetSize) / (1024.0 * 1024.0);
}

namespace {
void WriteOut(const std::string& text) {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}
}  // namespace

void Sample(const char* key, double value) {
    char line[200];
    std::snprintf(line, sizeof line, "%s %.6f\n", key, value);
    WriteOut(line);
}

void Note(const std::string& line) { WriteOut("# " + line + "\n"); }

ChildRun RunChild(const std::wstring& commandLine, DWORD timeoutMs, bool pollWorkingSet) {
    ChildRun run;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readRaw = nullptr, writeRaw = nullptr;
    // Large enough for everything a probe writes in a run, so that it never waits on us.
    if (!::CreatePipe(&readRaw, &writeRaw, &inherit, 1 << 20)) return run;
    rd::win32::UniqueHandle readEnd(readRaw), writeEnd(writeRaw);
    ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = writeEnd.get();
    startup.hStdError = writeEnd.get();
    PROCESS_INFORMATION info{};
    std::wstring line = commandLine;
    run.startMs = NowMs();
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
        return run;
    run.started = true;
    rd::win32::UniqueHandle process(info.hProcess), thread(info.hThread);
    writeEnd.reset();  // the child holds the only writing end now

    const auto drain = [&] {
        DWORD available = 0;
        while (::PeekNamedPipe(readEnd.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            char buffer[4096];
            DWORD got = 0;
            if (!::ReadFile(readEnd.get(), buffer, available < sizeof buffer ? available : sizeof buffer, &got,
                            nullptr) || got == 0)
                break;
            run.output.append(buffer, got);
        }
    };
    if (!pollWorkingSet) {
        // Nothing that reaches the child while it runs: its output waits in the pipe.
        if (::WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) ::TerminateProcess(process.get(), 1);
        run.endMs = NowMs();
        drain();
        ::GetExitCodeProcess(process.get(), &run.exitCode);
        return run;
    }
    const double deadline = run.startMs + timeoutMs;
    for (;;) {
        const DWORD r = ::WaitForSingleObject(process.get(), 20);
        if (r == WAIT_OBJECT_0) break;
        const double peak = PeakWorkingSetMiB(process.get());
        if (peak > run.peakWsMiB) run.peakWsMiB = peak;
        drain();
        if (NowMs() > deadline) {
            ::TerminateProcess(process.get(), 1);
            break;
        }
    }
    run.endMs = NowMs();
    drain();
    ::GetExitCodeProcess(process.get(), &run.exitCode);
    return run;
}

std::wstring ModuleFolder() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    const std::size_t last = p.find_last_of(L"\\/");
    return last == std::wstring::npos ? std::wstring() : p.substr(0, last);
}

std::wstring Widen(const char* text) {
    std::wstring out;
    for (; *text; ++text) out += static_cast<wchar_t>(static_cast<unsigned char>(*text));
    return out;
}

}  // namespace bench
