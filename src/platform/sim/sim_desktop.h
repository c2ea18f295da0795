// A simulated desktop for the Linux build and the tests: a virtual clock that the waits drive,
// windows in z-order, processes with image names and exit codes, the thread's message queue,
// events, a scripted server, a management service answered from the process table, and fault
// injection. It records the calls it receives.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace rd::sim {

struct CallRecord {
    std::string name;
    std::int64_t atMs;   // virtual time of the call
    std::string detail;  // argument summary
};

// How a window reacts to WM_CLOSE posted to it.
enum class OnClose { Ignore, DestroyWindow, ExitProcess };

// A server call that never returns: its user-interface thread has stopped servicing messages.
constexpr std::int64_t kNever = -1;

// Raised when the program waits, with no time limit, for a call that never returns: the run
// would never end. Not a std::exception, so that no guarded step swallows it.
struct WaitsForever {
    std::string call;
};

struct ServerScript {
    std::wstring folder = L"C:\\Program Files\\Domivane";
    std::wstring image = L"Domivane.exe";
    std::wstring title = L"Domivane Home Server";
    std::optional<std::int64_t> exitAfterShutdownMs = 2000;  // nullopt: never exits on shutdown
    OnClose onClose = OnClose::ExitProcess;
    std::int64_t closeDelayMs = 300;
    bool hasWindow = true;
    // Virtual milliseconds the server takes to answer each call, or kNever.
    std::int64_t createMs = 0;
    std::int64_t getAppPathMs = 0;
    std::int64_t shutdownMs = 0;
};

struct Faults {
    bool classNotRegistered = false;
    std::optional<std::int32_t> createObjectError;  // raised by CreateObject
    std::optional<std::int32_t> getAppPathError;
    std::optional<Variant> getAppPathResult;        // replaces the folder
    std::optional<std::int32_t> shutdownError;
    std::optional<std::int32_t> bindError;          // raised by GetObject
    int bindFailuresLeft = 0;                       // the next n binds fail
    std::optional<std::int32_t> execQueryError;
    std::optional<Variant> countResult;             // replaces the count the service reads
    std::optional<std::uint32_t> createEventLastError;  // CreateEventA returns 0 with this code
    int createEventFailuresLeft = -1;               // -1: every call fails while the code is set
    bool startProgramFails = false;
    bool createMainWindowFails = false;
};

class SimDesktop : public Platform {
public:
    SimDesktop();
    ~SimDesktop() override;

    // Scenario set-up.
    ProcessId AddProcess(const std::wstring& image, const std::wstring& folder = L"C:\\Windows");
    Hwnd AddWindow(ProcessId owner, const std::string& title, const std::string& className = "SimWindow",
                   OnClose onClose = OnClose::Ignore, Hwnd ownerWindow = 0);  // placed on top
    ProcessId StartServer();  // a server process per `server`, its window on top
    void ExitProcess(ProcessId pid, std::uint32_t code);
    void RemoveWindow(Hwnd hwnd);
    // Runs action at the virtual time atMs (reached by a wait); actions at one time run in order.
    void At(std::int64_t atMs, std::function<void()> action);
    // Posts a message to the program's own queue at atMs; its dispatch runs handler.
    void PostAt(std::int64_t atMs, std::function<void()> handler);
    void PostNow(std::function<void()> handler);
    // Moves virtual time on (a slow operation); runs what falls due.
    void Elapse(std::int64_t ms);
    void StepClock(std::int64_t atMs, std::int64_t stepTicks);  // the system clock jumps

    std::int64_t NowMs() const { return nowTicks_ / 10000 - startMs_; }
    std::int64_t NowTicks() const { return nowTicks_; }

    // Inspection.
    const std::vector<CallRecord>& Calls() const { return calls_; }
    int Count(const std::string& name) const;
    std::vector<CallRecord> CallsNamed(const std::string& name) const;
    bool IsRunning(ProcessId pid) const;
    std::uint32_t ExitCode(ProcessId pid) const;
    std::vector<ProcessId> RunningWithImage(const std::wstring& image) const;
    bool WindowExists(Hwnd hwnd) const;
    std::size_t OpenEvents() const;
    std::size_t OpenProcessHandles() const;
    int LiveAutomationObjects() const { return liveObjects_; }
    Hwnd MainWindow() const { return mainWindow_; }
    std::size_t QueuedMessages() const { return queue_.size(); }

    // Scenario knobs.
    ServerScript server;
    Faults faults;
    std::wstring commandLine;
    std::wstring decimalSeparator = L".";
    ProcessId selfPid = 0;
    std::set<ProcessId> unopenable;        // OpenProcess is refused
    std::set<ProcessId> exitCodeUnreadable;
    std::set<ProcessId> imageUnreadable;
    bool enumProcessesFails = false;
    std::set<ProcessId> unterminable;
    std::map<ProcessId, std::uint32_t> reportedExitCode;  // overrides what GetExitCodeProcess reads
    std::set<Hwnd> titleUnreadable;
    std::int64_t censusCostMs = 0;  // virtual time one query takes

    // Platform.
    Hwnd GetDesktopWindow() override;
    Hwnd GetWindow(Hwnd hwnd, std::uint32_t cmd) override;
    Hwnd FindWindowA(const char* className, const char* windowName) override;
    Hwnd GetParent(Hwnd hwnd) override;
    std::uint32_t GetWindowThreadProcessId(Hwnd hwnd, ProcessId* processId) override;
    int GetWindowTextA(Hwnd hwnd, char* buffer, int maxCount) override;
    int GetClassNameA(Hwnd hwnd, char* buffer, int maxCount) override;
    bool IsWindow(Hwnd hwnd) override;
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
    KernelHandle CreateEventA(bool manualReset, bool initialState) override;
    std::uint32_t GetLastError() override { return lastError_; }
    bool SetEvent(KernelHandle event) override;
    bool ResetEvent(KernelHandle event) override;
    std::uint32_t MsgWaitForMultipleObjects(KernelHandle event, bool waitAll, std::uint32_t milliseconds,
                                            std::uint32_t wakeMask) override;
    std::uint32_t WaitForSingleObject(KernelHandle handle, std::uint32_t milliseconds) override;
    std::int64_t GetSystemTimeAsFileTime() override;
    std::uint64_t GetTickCount64() override;
    std::wstring CommandLineArgument() override;
    std::wstring LocaleDecimalSeparator() override;
    Hwnd CreateMainWindow(std::wstring_view caption) override;
    bool DestroyWindow(Hwnd hwnd) override;
    bool StartProgram(std::wstring_view path, int showCode) override;
    std::unique_ptr<AutomationObject> CreateObject(std::wstring_view progId, std::uint32_t timeoutMs) override;
    std::unique_ptr<AutomationObject> GetObject(std::wstring_view moniker) override;

    // Used by the simulated automation objects.
    void Record(const std::string& name, const std::string& detail = {});
    void ObjectCreated() { ++liveObjects_; }
    void ObjectReleased() { --liveObjects_; }
    void ServerShutdown(ProcessId pid);
    // A call to the server that takes costMs under a limit of timeoutMs: time passes and the
    // queue is serviced; false when the call outlasted its limit and was abandoned.
    bool ServeCall(const std::string& name, std::int64_t costMs, std::uint32_t timeoutMs);
    std::int32_t CountImage(const std::wstring& image) const;

private:
    struct Window {
        ProcessId owner;
        std::string title;
        std::string className;
        OnClose onClose;
        Hwnd ownerWindow;
        std::int64_t closeDelayMs = 300;
    };
    struct Process {
        std::wstring image;
        bool running = true;
        std::uint32_t exitCode = kStillActive;
        std::wstring folder;  // of its image file
        bool isServer = false;
    };
    struct Message {
        Hwnd target;
        std::uint32_t msg;
        std::function<void()> handler;
    };

    void RunDue();                        // actions whose time has come
    std::optional<std::int64_t> NextActionTicks() const;
    ProcessId ServerProcess() const;      // the running server that answers automation

    std::int64_t nowTicks_;
    std::int64_t startMs_;
    std::multimap<std::int64_t, std::function<void()>> actions_;  // by ticks
    std::vector<CallRecord> calls_;
    std::map<Hwnd, Window> windows_;
    std::vector<Hwnd> zorder_;  // top first
    std::map<ProcessId, Process> processes_;
    std::map<KernelHandle, bool> events_;            // signalled
    std::map<KernelHandle, ProcessId> processHandles_;
    std::vector<Message> queue_;
    bool newInput_ = false;
    std::uint32_t lastError_ = 0;
    Hwnd nextHwnd_ = 0x10010;
    ProcessId nextPid_ = 1000;
    KernelHandle nextHandle_ = 0x100;
    Hwnd mainWindow_ = 0;
    int liveObjects_ = 0;
    std::int64_t clockOffsetTicks_ = 0;  // steps of the system clock against the virtual time
};

// Narrow text for records and assertions.
std::string Narrow(std::wstring_view text);

}  // namespace rd::sim
