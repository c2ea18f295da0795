// A simulated desktop for the Linux build and the tests: the Platform calls of the program
// answered from a virtual clock (clock.h), a world of processes, windows and handles
// (world.h), a scripted server (fake_server.h) and management service (fake_wmi.h), with
// every fault in one place (faults.h). It records the calls the program makes; the harness's
// own set-up and inspection below are never recorded. The server and the service reach it
// only through the gate of their calls (call_gate.h).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/call_gate.h"
#include "platform/sim/clock.h"
#include "platform/sim/fake_server.h"
#include "platform/sim/fake_wmi.h"
#include "platform/sim/faults.h"
#include "platform/sim/world.h"

namespace rd::sim {

// What a call names, typed, for whoever judges the calls; the detail text is for people.
struct CallArgs {
    ProcessId pid = 0;         // the process it names by ID, or holds a handle of
    Hwnd hwnd = 0;             // the window it names
    std::uint64_t number = 0;  // its main number: the access asked, the message, the milliseconds, the show code
    std::uint64_t flags = 0;   // its flags: the creation flags, the wake mask
    std::wstring path;         // the path it names
    std::string call;          // for "abandoned": the call given up on
};

struct CallRecord {
    std::string name;     // the operation
    std::int64_t atMs;    // virtual time of the call
    std::string detail;   // argument summary, for the trace
    bool failed = false;  // failed on purpose, by a fault or a reply
    CallArgs args;
    std::int64_t atTicks = 0;      // virtual time in 100-ns ticks
    std::int64_t systemTicks = 0;  // the system time, clock steps included
    std::uint32_t error = 0;       // the error a failed system call told
};

class SimDesktop : public Platform, private CallGate {
public:
    SimDesktop();
    ~SimDesktop() override;

    // The parts.
    VirtualClock& clock() { return clock_; }
    World& world() { return world_; }
    const World& world() const { return world_; }
    FakeServer& servers() { return servers_; }
    Faults faults;
    ServerScript server;  // what StartServer(), activation and StartProgram start

    // Scenario set-up.
    ProcessId AddProcess(const ProcessPlan& plan);  // a reused ID drops that ID's faults
    ProcessId AddProcess(const std::wstring& image, const std::wstring& folder = L"C:\\Windows");
    // A new process that gets the ID of an ended one.
    ProcessId ReuseProcessId(ProcessId pid, const std::wstring& image, const std::wstring& folder = L"C:\\Windows");
    Hwnd AddWindow(ProcessId owner, const std::string& title, const std::string& className = "SimWindow",
                   OnClose onClose = OnClose::Ignore, Hwnd ownerWindow = 0);  // placed on top
    ProcessId StartServer() { return servers_.Start(server); }
    ProcessId StartServer(const ServerScript& script) { return servers_.Start(script); }
    ServerScript& ScriptOf(ProcessId server);  // of a server process started before
    void ExitProcess(ProcessId pid, std::uint32_t code) { world_.ExitProcess(pid, code); }
    void RemoveWindow(Hwnd hwnd) { world_.RemoveWindow(hwnd); }
    void At(std::int64_t atMs, std::function<void()> action) { clock_.At(atMs, std::move(action)); }
    // Posts a message to the program's own queue at atMs; its dispatch runs handler.
    void PostAt(std::int64_t atMs, std::function<void()> handler);
    void PostNow(std::function<void()> handler);
    void Elapse(std::int64_t ms) { clock_.Elapse(ms); }  // a slow operation
    void StepClock(std::int64_t atMs, std::int64_t stepTicks) { clock_.StepClock(atMs, stepTicks); }
    std::wstring commandLine;
    std::wstring decimalSeparator = L".";
    bool selfElevated = false;  // the program's own token: then an elevated process opens for it too
    // The jobs the program runs in, by their limit flags: its own first, then each job that
    // holds that one. None when empty.
    std::vector<std::uint32_t> jobs;
    // The harness closes the last handle to the program's jobs (the scheduler ends the task, the
    // console window closes): each process associated with a kill-on-close one ends.
    void CloseJobs();

    // Inspection.
    std::int64_t NowMs() const { return clock_.NowMs(); }
    // The calls recorded, the last keepCalls of them when that is set.
    const std::deque<CallRecord>& Calls() const { return calls_; }
    std::size_t CallsMade() const { return callsMade_; }  // every record, kept or not
    int Count(const std::string& name) const;
    std::vector<CallRecord> CallsNamed(const std::string& name) const;
    bool IsRunning(ProcessId pid) const { return world_.IsRunning(pid); }
    std::uint32_t ExitCode(ProcessId pid) const;
    std::vector<ProcessId> RunningWithImage(const std::wstring& image) const { return world_.RunningWithImage(image); }
    bool WindowExists(Hwnd hwnd) const { return world_.FindWindowRecord(hwnd) != nullptr; }
    std::size_t OpenEvents() const { return world_.OpenEvents(); }
    std::size_t OpenProcessHandles() const { return world_.OpenProcessHandles(); }
    std::size_t OpenMutexes() const { return world_.OpenMutexes(); }
    std::size_t OpenFileHandles() const { return world_.OpenFileHandles(); }
    std::size_t OpenTokens() const { return world_.OpenTokens(); }
    int LiveAutomationObjects() const { return liveObjects_; }
    ProcessId SelfPid() const { return selfPid_; }
    Hwnd MainWindow() const { return mainWindow_; }
    std::size_t QueuedMessages() const { return queue_.size(); }
    // What the server answered to GetAppPath, each time it did.
    std::vector<Variant> appPathAnswers;
    // After this many recorded calls the next call raises RunsTooLong, once (the calls of a
    // release, CloseHandle, SetEvent and DestroyWindow excepted: they run while unwinding).
    std::optional<std::size_t> callBudget;
    // A long run keeps only its last calls, so that its record stays bounded; the counts and
    // the observers below still see every call.
    std::optional<std::size_t> keepCalls;
    // Sees each record as it is made, before the call has any effect.
    std::function<void(const CallRecord&)> onCall;
    // Sees what a service hands back for an operation (the census's count).
    std::function<void(const std::string& op, const Variant& answer)> onServed;

    // Platform.
    Hwnd GetDesktopWindow() override;
    Hwnd GetWindow(Hwnd hwnd, std::uint32_t cmd) override;
    Hwnd FindWindowA(const char* className, const char* windowName) override;
    Hwnd GetParent(Hwnd hwnd) override;
    std::uint32_t GetWindowThreadProcessId(Hwnd hwnd, ProcessId* processId) override;
    int GetWindowTextA(Hwnd hwnd, char* buffer, int maxCount) override;
    int GetClassNameA(Hwnd hwnd, char* buffer, int maxCount) override;
    bool IsWindow(Hwnd hwnd) override;
    std::vector<Hwnd> EnumThreadWindows(std::uint32_t threadId) override;
    bool PostMessageA(Hwnd hwnd, std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) override;
    std::wstring MultiByteToWideChar(std::string_view ansi) override;
    std::string WideCharToMultiByte(std::wstring_view text) override;
    void CharLowerBuffW(std::wstring& text) override;
    bool PeekMessageA(std::uint32_t removeFlags) override;
    void DispatchPendingMessages() override;
    KernelHandle OpenProcess(std::uint32_t access, bool inheritHandle, ProcessId pid) override;
    bool GetExitCodeProcess(KernelHandle process, std::uint32_t* exitCode) override;
    int TerminateProcess(KernelHandle process, std::uint32_t exitCode) override;
    bool CloseHandle(KernelHandle handle) override;
    bool EnumProcesses(std::vector<ProcessId>* pids) override;
    bool QueryFullProcessImageName(ProcessId pid, std::wstring* path) override;
    bool CreateToolhelp32Snapshot(std::vector<ProcessEntry>* processes) override;
    bool CreateToolhelp32ThreadSnapshot(std::vector<ThreadEntry>* threads) override;
    bool GetProcessTimes(KernelHandle process, std::int64_t* creationTime) override;
    bool ProcessIdToSessionId(ProcessId pid, std::uint32_t* sessionId) override;
    ProcessId GetCurrentProcessId() override;
    KernelHandle GetCurrentProcess() override;
    bool OpenProcessToken(KernelHandle process, std::uint32_t access, KernelHandle* token) override;
    bool GetTokenInformation(KernelHandle token, TokenUser* user) override;
    bool GetTokenInformation(KernelHandle token, TokenElevation* elevation) override;
    bool WTSEnumerateProcessesW(std::vector<SessionProcess>* processes) override;
    bool IsProcessInJob(bool* inJob) override;
    bool QueryInformationJobObject(std::uint32_t* limitFlags) override;
    std::wstring GetLongPathNameW(std::wstring_view path) override;
    KernelHandle CreateFileW(std::wstring_view path, std::uint32_t access, std::uint32_t share,
                             std::uint32_t disposition, std::uint32_t flagsAndAttributes) override;
    bool GetFileInformationByHandleEx(KernelHandle file, FileIdentity* identity) override;
    bool GetFileInformationByHandle(KernelHandle file, FileIdentity* identity) override;
    KernelHandle CreateEventA(bool manualReset, bool initialState) override;
    std::uint32_t GetLastError() override { return lastError_; }
    void SetLastError(std::uint32_t code) override { lastError_ = code; }
    bool SetEvent(KernelHandle event) override;
    bool ResetEvent(KernelHandle event) override;
    std::uint32_t MsgWaitForMultipleObjects(KernelHandle event, bool waitAll, std::uint32_t milliseconds,
                                            std::uint32_t wakeMask) override;
    std::uint32_t WaitForSingleObject(KernelHandle handle, std::uint32_t milliseconds) override;
    std::int64_t GetSystemTimeAsFileTime() override;
    std::int64_t QueryUnbiasedInterruptTime() override;
    std::uint64_t GetTickCount64() override;
    KernelHandle CreateMutexW(bool initialOwner, std::wstring_view name) override;
    std::wstring CommandLineArgument() override;
    std::wstring LocaleDecimalSeparator() override;
    Hwnd CreateMainWindow(std::wstring_view caption) override;
    bool DestroyWindow(Hwnd hwnd) override;
    bool StartProgram(std::wstring_view path, int showCode, std::uint32_t creationFlags) override;
    std::unique_ptr<AutomationObject> CreateObject(std::wstring_view progId, std::uint32_t timeoutMs) override;
    using Platform::GetObject;
    std::unique_ptr<AutomationObject> GetObject(std::wstring_view moniker, std::uint32_t timeoutMs) override;

private:
    struct Message {
        Hwnd target;
        std::uint32_t msg;
        std::function<void()> handler;
    };

    // The gate of the server's and the service's calls.
    std::optional<std::int32_t> Enter(const std::string& op, const std::string& detail, const Reply* reply) override;
    bool Serve(const std::string& op, std::int64_t costMs, std::uint32_t timeoutMs) override;
    void Served(const std::string& op, const Variant& answer) override;
    void ObjectCreated() override { ++liveObjects_; }
    void ObjectReleased() override;

    // The program's system call op, entered as at the gate: the failure code a fault sets for
    // it, if any.
    std::optional<std::uint32_t> SystemCall(const std::string& op, const std::string& detail = {}, CallArgs args = {});
    // Counts the program's call of op and runs the races hung before it: the call's number.
    int Begin(const std::string& op);
    void Record(const std::string& name, const std::string& detail = {}, bool failed = false, CallArgs args = {},
                std::uint32_t error = 0);

    // The failure value of a call, with its code for GetLastError.
    template <class T> T Failed(std::uint32_t code, T value) {
        lastError_ = code;
        return value;
    }

    VirtualClock clock_;
    World world_{clock_};
    FakeServer servers_{*this, world_, clock_, faults};
    FakeWmi wmi_{*this, world_, clock_, faults};
    std::deque<CallRecord> calls_;
    std::size_t callsMade_ = 0;
    std::map<std::string, int> callCounts_;    // per operation entered
    std::map<std::string, int> recordCounts_;  // per record name
    std::vector<Message> queue_;
    bool newInput_ = false;
    std::uint32_t lastError_ = 0;
    ProcessId selfPid_ = 0;
    Hwnd mainWindow_ = 0;
    int liveObjects_ = 0;
};

}  // namespace rd::sim
