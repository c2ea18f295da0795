// What exists on the simulated desktop: processes, top-level windows in z-order, files, and
// the kernel's event, process and file handles. Tests read it through the const accessors; the
// harness changes it through the mutators, which are never recorded as calls of the program.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/clock.h"

namespace rd::sim {

// How a window reacts to WM_CLOSE posted to it.
enum class OnClose { Ignore, DestroyWindow, ExitProcess };

// The user that the desktop's programs run as, the program's own included, unless set otherwise:
// the text of a security identifier, whose bytes the token tells.
inline const std::wstring kDesktopUser = L"S-1-5-21-1004336348-1177238915-682003330-1001";

struct ProcessPlan {
    std::wstring image;
    std::wstring user = kDesktopUser;
    std::wstring folder = L"C:\\Windows";  // of its image file
    ProcessId parent = 0;
    std::uint32_t session = 1;
    std::optional<ProcessId> pid;  // reuse the ID of an ended process; a fresh one if unset
};

struct Process {
    ProcessId pid = 0;
    std::wstring image;
    std::wstring folder;
    std::wstring user = kDesktopUser;  // its token's
    ProcessId parent = 0;
    std::uint32_t session = 1;
    std::int64_t createdMs = 0;  // virtual time
    bool running = true;
    std::uint32_t exitCode = kStillActive;
    bool isServer = false;  // answers the automation class
    // The jobs it is associated with, by their place in the desktop's list of the program's.
    std::vector<std::size_t> jobs;
    // For the harness: which record of the world this is (an ID may pass to another), when it
    // started and ended counted in the program's calls made so far, and how it ended.
    std::size_t serial = 0;
    std::int64_t createdSystemTicks = 0;  // the system time at its start, as GetProcessTimes tells it
    std::size_t createdAtCall = 0;
    std::optional<std::size_t> endedAtCall;
    bool terminated = false;  // ended by TerminateProcess
};

struct Window {
    Hwnd hwnd = 0;
    ProcessId owner = 0;
    std::string title;
    std::string className;
    Hwnd ownerWindow = 0;  // what GetParent reports for a top-level window
    OnClose onClose = OnClose::Ignore;
    std::int64_t closeDelayMs = 300;
    std::size_t ownerSerial = 0;  // the owner's record, whatever later holds its ID
};

// A file as its file system knows it: the 64-bit serial number of its volume and its 128-bit
// ID (idHigh:idLow). The older read tells the serial's low 32 bits and idLow alone, so two
// files of a ReFS volume may share that while their IDs differ. A file system without
// FileIdInfo (an older one) answers only the older read.
struct FileRecord {
    std::uint64_t volumeSerial = 0;
    std::uint64_t idLow = 0;
    std::uint64_t idHigh = 0;
    bool fileIdInfo = true;
};

class World {
public:
    explicit World(VirtualClock& clock) : clock_(clock) {}

    // Processes. Only the process now holding an ID is found by it; an ID is reused only
    // when asked for, and only once its process has ended.
    ProcessId AddProcess(const ProcessPlan& plan);
    void ExitProcess(ProcessId pid, std::uint32_t code, bool terminated = false);  // its windows go with it
    const Process* FindProcess(ProcessId pid) const;
    Process* FindProcess(ProcessId pid);
    bool IsRunning(ProcessId pid) const;
    std::vector<const Process*> Processes() const;  // every process that ever ran, in creation order
    std::vector<ProcessId> RunningWithImage(std::wstring_view image) const;  // in ID order

    // Windows, placed on top when added.
    Hwnd AddWindow(const Window& window);
    void RemoveWindow(Hwnd hwnd);
    const Window* FindWindowRecord(Hwnd hwnd) const;
    const std::vector<Hwnd>& ZOrder() const { return zorder_; }  // top first
    // Every window that ever existed, as it was when it went, gone ones included.
    const std::map<Hwnd, Window>& WindowHistory() const { return history_; }
    // The program's calls made so far, for the records above; 0 until the desktop sets it.
    std::function<std::size_t()> callIndex;
    // What a close request does to the window, after its delay.
    void CloseRequested(Hwnd hwnd);

    // Kernel handles. A process handle stays on the process it was opened for, even when its
    // ID passes to another process later.
    KernelHandle OpenProcessHandle(ProcessId pid);
    const Process* ProcessOfHandle(KernelHandle handle) const;
    // Handles open to the process that holds the ID now; the system gives an ID to no new
    // process while any is open.
    std::size_t HandlesOpenTo(ProcessId pid) const;
    KernelHandle NewEvent(bool signalled);
    std::optional<bool> EventSignalled(KernelHandle event) const;  // nullopt: no such event
    bool SetEventState(KernelHandle event, bool signalled);
    // A named mutex; exists tells whether one of that name was open already.
    KernelHandle NewMutex(const std::wstring& name, bool* exists);
    bool CloseHandle(KernelHandle handle);
    std::size_t OpenEvents() const { return events_.size(); }
    std::size_t OpenMutexes() const { return mutexes_.size(); }
    // Mutexes that other programs hold open.
    std::vector<std::wstring> mutexesHeldElsewhere;
    std::size_t OpenProcessHandles() const { return processHandles_.size(); }
    // A process's access token, with the user it was opened for.
    KernelHandle NewToken(const std::wstring& user, bool elevated);
    const std::wstring* UserOfToken(KernelHandle token) const;
    std::optional<bool> ElevationOfToken(KernelHandle token) const;
    std::size_t OpenTokens() const { return tokens_.size(); }

    // Files, by path (letter case, either separator and doubled separators aside). A path with
    // an entry leads to the file it names: one file under two paths is one reached two ways, as
    // through a second drive letter, a SUBST drive or a junction. A path without one is a file
    // of its own, on the volume of its drive (kOwnFilesVolume plus the drive's letter, in lower
    // case; kOwnFilesVolume itself for a path without one). Which paths exist is the desktop's to say.
    static constexpr std::uint64_t kOwnFilesVolume = 0x0F11E000;
    void SetFile(const std::wstring& path, const FileRecord& file);
    bool HasFileEntry(std::wstring_view path) const;
    KernelHandle OpenFileHandle(std::wstring_view path);
    const FileRecord* FileOfHandle(KernelHandle handle) const;
    std::size_t OpenFileHandles() const { return fileHandles_.size(); }

private:
    VirtualClock& clock_;
    std::vector<Process> processes_;          // never erased: handles refer to them by index
    std::map<ProcessId, std::size_t> byPid_;  // the current holder of each ID
    std::map<Hwnd, Window> windows_;
    std::map<Hwnd, Window> history_;
    std::vector<Hwnd> zorder_;
    std::map<KernelHandle, bool> events_;  // signalled
    std::map<KernelHandle, std::size_t> processHandles_;
    std::map<KernelHandle, std::wstring> mutexes_;
    std::map<std::wstring, FileRecord> files_;     // by FilePath
    std::map<std::wstring, FileRecord> ownFiles_;  // given out as they are first opened
    std::map<KernelHandle, FileRecord> fileHandles_;
    struct Token {
        std::wstring user;
        bool elevated = false;
    };
    std::map<KernelHandle, Token> tokens_;
    Hwnd nextHwnd_ = 0x10012;
    ProcessId nextPid_ = 1000;
    KernelHandle nextHandle_ = 0x100;
};

// Letter case as the system folds it for image names and titles (Latin-1).
wchar_t Lower(wchar_t c);
bool EqualNoCase(std::wstring_view a, std::wstring_view b);
// A path as the file system tells paths apart: in lower case, with one kind of separator and
// none doubled but a leading pair (a share).
std::wstring FilePath(std::wstring_view path);
// Narrow text for records and assertions.
std::string Narrow(std::wstring_view text);

}  // namespace rd::sim
