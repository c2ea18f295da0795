// The simulated desktop's processes, its files, its kernel objects (events, mutexes) and
// waits, its time and the start of a program.
#include "platform/sim/sim_desktop.h"

#include <algorithm>

#include "platform/base/failure_codes.h"

namespace rd::sim {

// ---- processes ---------------------------------------------------------------------------

KernelHandle SimDesktop::OpenProcess(std::uint32_t access, bool inheritHandle, ProcessId pid) {
    // The arguments are filled in before SystemCall because the record is made, and onCall sees
    // it, before the call has any effect. The typed pid and access are for code that judges calls;
    // the joined text is for the trace.
    CallArgs args;
    args.pid = pid;
    args.number = access;
    if (auto code = SystemCall("OpenProcess", std::to_string(access) + " " + std::to_string(inheritHandle) + " " +
                                                  std::to_string(pid), args))
        return Failed<KernelHandle>(*code, 0);
    // An ended process is there to be opened while a handle to it is open.
    if (!world_.IsRunning(pid) && world_.HandlesOpenTo(pid) == 0) return Failed<KernelHandle>(kErrorInvalidParameter, 0);
    // A process that exists but is not ours to open is refused, not missing.
    if (faults.Of(pid).unopenable) return Failed<KernelHandle>(kErrorAccessDenied, 0);
    // Only limited query and synchronize may be asked of an elevated process while the program
    // itself is not elevated. Asking for synchronize together with terminate leaves the terminate
    // bit after the mask, so the whole open is refused and not narrowed to the allowed part.
    if (faults.Of(pid).elevated && !selfElevated && (access & ~(kProcessQueryLimitedInformation | kSynchronize)) != 0)
        return Failed<KernelHandle>(kErrorAccessDenied, 0);
    // Only the ID goes into the handle. The access asked for was judged above and is not passed
    // on, so later calls decide by the process's faults and not by the rights of the handle.
    return world_.OpenProcessHandle(pid);
}

bool SimDesktop::GetExitCodeProcess(KernelHandle process, std::uint32_t* exitCode) {
    if (auto code = SystemCall("GetExitCodeProcess")) return Failed(*code, false);
    const Process* p = world_.ProcessOfHandle(process);
    if (p == nullptr) return Failed(kErrorInvalidHandle, false);
    // A fault can refuse the read, or replace the code with reportedExitCode while the process
    // record keeps its own. On every failure path *exitCode stays as the caller left it.
    const ProcessFaults& f = faults.Of(p->pid);
    if (f.exitCodeUnreadable) return Failed(kErrorAccessDenied, false);
    *exitCode = f.reportedExitCode.value_or(p->exitCode);
    return true;
}

int SimDesktop::TerminateProcess(KernelHandle process, std::uint32_t exitCode) {
    CallArgs args;
    args.number = exitCode;
    // This first lookup only serves the record, so that a call that is made to fail still tells
    // which process it was aimed at. A handle that resolves to nothing leaves pid 0.
    if (const Process* held = world_.ProcessOfHandle(process)) args.pid = held->pid;
    if (auto code = SystemCall("TerminateProcess", std::to_string(exitCode), args)) return Failed(*code, 0);
    // The handle is resolved again because entering the call can run races set to happen just
    // before it. The process may have ended in between, and the running check below must see that.
    const Process* p = world_.ProcessOfHandle(process);
    if (p == nullptr) return Failed(kErrorInvalidHandle, 0);
    // Ending a process that has already ended is refused, as the system does.
    if (faults.Of(p->pid).unterminable || !p->running) return Failed(kErrorAccessDenied, 0);
    world_.ExitProcess(p->pid, exitCode, true);
    return 1;
}

bool SimDesktop::CloseHandle(KernelHandle handle) {
    if (auto code = SystemCall("CloseHandle")) return Failed(*code, false);
    // Failed is evaluated only when the world does not know the handle. It then sets the last
    // error and yields false, so a successful close leaves the last error alone. SetEvent and
    // ResetEvent use the same form.
    return world_.CloseHandle(handle) || Failed(kErrorInvalidHandle, false);
}

bool SimDesktop::EnumProcesses(std::vector<ProcessId>* pids) {
    if (auto code = SystemCall("EnumProcesses")) return Failed(*code, false);
    pids->clear();
    for (const Process* p : world_.Processes())
        if (p->running) pids->push_back(p->pid);
    // The IDs are handed out in ascending order, whatever order the world keeps its processes in.
    // The two snapshots below keep the world's order instead.
    std::sort(pids->begin(), pids->end());
    return true;
}

bool SimDesktop::QueryFullProcessImageName(ProcessId pid, std::wstring* path) {
    CallArgs args;
    args.pid = pid;
    if (auto code = SystemCall("QueryFullProcessImageName", std::to_string(pid), args)) return Failed(*code, false);
    const Process* p = world_.FindProcess(pid);
    // An ended process is refused here even while a handle to it is open, unlike in OpenProcess,
    // because this call goes by ID and needs a live process.
    if (p == nullptr || !p->running) return Failed(kErrorInvalidParameter, false);
    if (faults.Of(pid).imageUnreadable) return Failed(kErrorAccessDenied, false);
    *path = p->folder + L"\\" + p->image;
    return true;
}

bool SimDesktop::CreateToolhelp32Snapshot(std::vector<ProcessEntry>* processes) {
    if (auto code = SystemCall("CreateToolhelp32Snapshot")) return Failed(*code, false);
    // No fault of a single process is looked at here, so a process that cannot be opened is still
    // listed with its parent and image name.
    processes->clear();
    for (const Process* p : world_.Processes())
        if (p->running) processes->push_back(ProcessEntry{p->pid, p->parent, p->image});
    return true;
}

// Each process runs one thread, the one that owns its windows.
bool SimDesktop::CreateToolhelp32ThreadSnapshot(std::vector<ThreadEntry>* threads) {
    if (auto code = SystemCall("CreateToolhelp32ThreadSnapshot")) return Failed(*code, false);
    threads->clear();
    // The thread ID is derived from the process ID: process 1200 is listed with thread 1201. Ended
    // processes have no thread in the list.
    for (const Process* p : world_.Processes())
        if (p->running) threads->push_back(ThreadEntry{static_cast<std::uint32_t>(p->pid + 1), p->pid});
    return true;
}

bool SimDesktop::GetProcessTimes(KernelHandle process, std::int64_t* creationTime) {
    CallArgs args;
    if (const Process* held = world_.ProcessOfHandle(process)) args.pid = held->pid;
    if (auto code = SystemCall("GetProcessTimes", {}, args)) return Failed(*code, false);
    // There is no check that the process is running: the creation time can be read for as long as
    // the handle resolves, also after the process has ended.
    const Process* p = world_.ProcessOfHandle(process);
    if (p == nullptr) return Failed(kErrorInvalidHandle, false);
    // As the system reports it: the system time at its start, which a later step of the
    // clock does not change.
    *creationTime = p->createdSystemTicks;
    return true;
}

bool SimDesktop::ProcessIdToSessionId(ProcessId pid, std::uint32_t* sessionId) {
    CallArgs args;
    args.pid = pid;
    if (auto code = SystemCall("ProcessIdToSessionId", std::to_string(pid), args)) return Failed(*code, false);
    const Process* p = world_.FindProcess(pid);
    if (p == nullptr || !p->running) return Failed(kErrorInvalidParameter, false);
    *sessionId = p->session;
    return true;
}

ProcessId SimDesktop::GetCurrentProcessId() {
    // The failure code is dropped on purpose of the signature: the call has no way to tell a
    // failure. It is entered only so that it is recorded and counted like the others.
    SystemCall("GetCurrentProcessId");
    return selfPid_;
}

namespace {
// The bytes of a security identifier written as text ("S-1-5-21-...-1001"), as a token holds
// them; any other text stands for itself, a byte a character.
std::vector<std::uint8_t> SidBytes(const std::wstring& text) {
    // parts collects the numbers between the dashes: the revision, then the authority, then the
    // sub-authorities. "S-1-5-21-1001" gives 1, 5, 21 and 1001.
    std::vector<std::uint64_t> parts;
    bool sid = text.rfind(L"S-", 0) == 0 && text.size() > 2;
    // The bound is i <= size so that a trailing dash is caught. For "S-1-" the second round starts
    // at 4, the size of the text, finds an empty number (end equals i) and clears sid.
    for (std::size_t i = 2; sid && i <= text.size();) {
        const std::size_t end = std::min(text.find(L'-', i), text.size());
        std::uint64_t n = 0;
        sid = end > i;
        for (std::size_t k = i; sid && k < end; ++k) {
            // The limit is tested before the multiplication, so n stays below about 2^44 and
            // cannot overflow 64 bits. After a character that is no digit n is meaningless, but
            // sid is false by then and the parts are discarded.
            sid = text[k] >= L'0' && text[k] <= L'9' && n < (std::uint64_t{1} << 40);
            n = n * 10 + static_cast<std::uint64_t>(text[k] - L'0');
        }
        parts.push_back(n);
        i = end + 1;
    }
    std::vector<std::uint8_t> bytes;
    // A valid identifier has a revision, an authority and at most 15 sub-authorities, hence 2 to
    // 17 parts. Anything else falls back to the low byte of each character, so "user" becomes four
    // bytes.
    if (!sid || parts.size() < 2 || parts.size() > 17) {
        for (const wchar_t c : text) bytes.push_back(static_cast<std::uint8_t>(c));
        return bytes;
    }
    // The binary layout is the revision, the count of sub-authorities, six bytes of authority and
    // four bytes for each sub-authority. "S-1-5-21-1001" becomes 01 02, 00 00 00 00 00 05, 15 00
    // 00 00, E9 03 00 00, which is 16 bytes.
    bytes.push_back(static_cast<std::uint8_t>(parts[0]));
    bytes.push_back(static_cast<std::uint8_t>(parts.size() - 2));
    // The authority is written with its highest byte first, while the sub-authorities after it go
    // lowest byte first. Swapping either order would give bytes that no longer match a real
    // identifier.
    for (int shift = 40; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(parts[1] >> shift));
    for (std::size_t k = 2; k < parts.size(); ++k)
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(parts[k] >> shift));
    return bytes;
}

// What GetCurrentProcess gives: a handle that stands for the calling process wherever one is taken.
constexpr KernelHandle kCurrentProcessPseudoHandle = -1;
}  // namespace

KernelHandle SimDesktop::GetCurrentProcess() {
    // The value returned is a constant and no handle is opened in the world, so the count of open
    // process handles does not change.
    SystemCall("GetCurrentProcess");
    return kCurrentProcessPseudoHandle;
}

bool SimDesktop::OpenProcessToken(KernelHandle process, std::uint32_t access, KernelHandle* token) {
    if (auto code = SystemCall("OpenProcessToken", std::to_string(process) + " " + std::to_string(access)))
        return Failed(*code, false);
    // The pseudo handle is not in the world's handle table, so it is turned into the program's own
    // process here, before the table is asked.
    const Process* p =
        process == kCurrentProcessPseudoHandle ? world_.FindProcess(selfPid_) : world_.ProcessOfHandle(process);
    if (p == nullptr) return Failed(kErrorInvalidHandle, false);
    // The per-process faults apply only to real handles. Through the pseudo handle the program's
    // own token can be refused only by a fault set on the operation itself.
    if (process != kCurrentProcessPseudoHandle && (faults.Of(p->pid).userUnreadable || faults.Of(p->pid).tokenRefused))
        return Failed(kErrorAccessDenied, false);
    // Elevation is settled when the token is opened: selfElevated for the program's own, the
    // process's elevated fault for others. GetTokenInformation later asks the token and does not
    // come back to the process.
    const bool elevated = process == kCurrentProcessPseudoHandle ? selfElevated : faults.Of(p->pid).elevated;
    *token = world_.NewToken(p->user, elevated);
    return true;
}

bool SimDesktop::GetTokenInformation(KernelHandle token, TokenUser* user) {
    if (auto code = SystemCall("GetTokenInformation")) return Failed(*code, false);
    const std::wstring* sid = world_.UserOfToken(token);
    if (sid == nullptr) return Failed(kErrorInvalidHandle, false);
    user->sid = SidBytes(*sid);
    return true;
}

bool SimDesktop::GetTokenInformation(KernelHandle token, TokenElevation* elevation) {
    // Both overloads enter under the same operation name, so they share its call count. Only the
    // detail text tells them apart in the record.
    if (auto code = SystemCall("GetTokenInformation", "TokenElevation")) return Failed(*code, false);
    // An empty optional means that the token is unknown, while a contained false means a token
    // that is not elevated. The test must therefore be on the optional and not on the value.
    const std::optional<bool> elevated = world_.ElevationOfToken(token);
    if (!elevated) return Failed(kErrorInvalidHandle, false);
    elevation->elevated = *elevated;
    return true;
}

bool SimDesktop::WTSEnumerateProcessesW(std::vector<SessionProcess>* processes) {
    if (auto code = SystemCall("WTSEnumerateProcessesW")) return Failed(*code, false);
    processes->clear();
    for (const Process* p : world_.Processes()) {
        if (!p->running) continue;
        SessionProcess listed;
        listed.pid = p->pid;
        listed.session = p->session;
        // A process whose user cannot be read is still listed, with an empty sid, and the call
        // succeeds. The caller has to take an empty identifier as unknown.
        if (!faults.Of(p->pid).userUnreadable) listed.user.sid = SidBytes(p->user);
        processes->push_back(std::move(listed));
    }
    return true;
}

bool SimDesktop::IsProcessInJob(bool* inJob) {
    if (auto code = SystemCall("IsProcessInJob")) return Failed(*code, false);
    *inJob = !jobs.empty();
    return true;
}

bool SimDesktop::QueryInformationJobObject(std::uint32_t* limitFlags) {
    // Only the flags of the first entry, the program's own job, are told. The outer jobs of the
    // nest have their effect in StartProgram and CloseJobs.
    if (auto code = SystemCall("QueryInformationJobObject")) return Failed(*code, false);
    // Without a job handle the call is about the caller's own job; there is none to tell of.
    if (jobs.empty()) return Failed(kErrorInvalidHandle, false);
    *limitFlags = jobs.front();
    return true;
}

void SimDesktop::CloseJobs() {
    // Each number in p->jobs is an index into jobs, stored by StartProgram. The list must
    // therefore keep its order and length while such processes run; at() throws when an index no
    // longer fits.
    for (const Process* p : world_.Processes())
        if (p->running)
            for (std::size_t job : p->jobs)
                if ((jobs.at(job) & kJobObjectLimitKillOnJobClose) != 0) {
                    // One kill-on-close job is enough to end the process, so the remaining jobs of
                    // its nest are not looked at.
                    world_.ExitProcess(p->pid, 0, true);
                    break;
                }
}

std::wstring SimDesktop::GetLongPathNameW(std::wstring_view path) {
    if (auto code = SystemCall("GetLongPathNameW", Narrow(path))) return Failed(*code, std::wstring());
    // Only what a process was started from exists, and every name on it is long already.
    for (const Process* p : world_.Processes())
        if (EqualNoCase(path, p->folder + L"\\" + p->image) || EqualNoCase(path, p->folder))
            return std::wstring(path);
    // Ended processes count in the search above as well, so a path stays known after its process
    // is gone. A miss is told by an empty string together with the last error.
    return Failed(kErrorFileNotFound, std::wstring());
}

KernelHandle SimDesktop::CreateFileW(std::wstring_view path, std::uint32_t access, std::uint32_t share,
                                     std::uint32_t disposition, std::uint32_t flagsAndAttributes) {
    if (auto code = SystemCall("CreateFileW", Narrow(path) + "|" + std::to_string(access) + "|" + std::to_string(share) +
                                                  "|" + std::to_string(disposition) + "|" +
                                                  std::to_string(flagsAndAttributes)))
        return Failed<KernelHandle>(*code, 0);
    // What exists: the files set up, and the program files that processes ran from or that
    // StartProgram would start.
    const std::wstring key = FilePath(path);
    // Both sides of each comparison go through FilePath, so different spellings are compared in
    // one form. Access, share, disposition and flags only reach the trace and do not change the
    // outcome.
    bool exists = world_.HasFileEntry(path) || key == FilePath(server.folder + L"\\" + server.image);
    for (const Process* p : world_.Processes()) exists = exists || key == FilePath(p->folder + L"\\" + p->image);
    if (!exists) return Failed<KernelHandle>(kErrorFileNotFound, 0);
    // Existence is settled first, so a path listed as unopenable that does not exist is reported
    // as not found and not as denied.
    for (const std::wstring& refused : faults.fileUnopenable)
        if (FilePath(refused) == key) return Failed<KernelHandle>(kErrorAccessDenied, 0);
    return world_.OpenFileHandle(path);
}

bool SimDesktop::GetFileInformationByHandleEx(KernelHandle file, FileIdentity* identity) {
    if (auto code = SystemCall("GetFileInformationByHandleEx")) return Failed(*code, false);
    const FileRecord* opened = world_.FileOfHandle(file);
    if (opened == nullptr) return Failed(kErrorInvalidHandle, false);
    // A file system without the class refuses it as a parameter it does not know.
    if (!opened->fileIdInfo) return Failed(kErrorInvalidParameter, false);
    *identity = FileIdentity{FileIdentity::Source::FileIdInfo, opened->volumeSerial, opened->idLow, opened->idHigh};
    return true;
}

bool SimDesktop::GetFileInformationByHandle(KernelHandle file, FileIdentity* identity) {
    if (auto code = SystemCall("GetFileInformationByHandle")) return Failed(*code, false);
    // This older query also answers where the Ex call refuses for want of fileIdInfo. It gives
    // less: the volume serial is cut to its low 32 bits, so 0x1122334455667788 becomes 0x55667788,
    // and the high half of the ID is 0. Source tells the two kinds apart, and their values should
    // not be compared with each other.
    const FileRecord* opened = world_.FileOfHandle(file);
    if (opened == nullptr) return Failed(kErrorInvalidHandle, false);
    *identity = FileIdentity{FileIdentity::Source::ByHandleFileInformation, opened->volumeSerial & 0xFFFFFFFFu,
                             opened->idLow, 0};
    return true;
}

bool SimDesktop::StartProgram(std::wstring_view path, int showCode, std::uint32_t creationFlags) {
    CallArgs args;
    args.path = std::wstring(path);
    args.number = static_cast<std::uint64_t>(showCode);
    args.flags = creationFlags;
    if (auto code = SystemCall("StartProgram", Narrow(path) + "|" + std::to_string(showCode) + "|" +
                                                   std::to_string(creationFlags), args))
        return Failed(*code, false);
    // Only the server's own executable exists on this desktop.
    // The system reads a doubled separator as one.
    std::wstring file(path);
    // Each round removes one separator and searches again from the start, so a run of three
    // shrinks to one in two rounds. The search begins at index 1, which keeps the leading pair of
    // a network path.
    for (std::size_t at; (at = file.find(L"\\\\", 1)) != std::wstring::npos;) file.erase(at, 1);
    if (!EqualNoCase(file, server.folder + L"\\" + server.image)) return Failed(kErrorFileNotFound, false);
    // A breakaway needs the leave of every job in the nest; one that lets its children go
    // silently gives it too. Without it, the new process stays in each job that keeps children.
    const bool breakaway = (creationFlags & kCreateBreakawayFromJob) != 0;
    // Either flag lets a child leave. With no jobs any_of is false and a breakaway succeeds; with
    // two jobs of which only one has such a flag it is refused, before anything has been started.
    constexpr std::uint32_t kLetsGo = kJobObjectLimitBreakawayOk | kJobObjectLimitSilentBreakawayOk;
    if (breakaway && std::any_of(jobs.begin(), jobs.end(), [](std::uint32_t job) { return (job & kLetsGo) == 0; }))
        return Failed(kErrorAccessDenied, false);
    // The process can join its jobs only once it exists. With a silent-breakaway job at index 0
    // and a plain one at index 1, a start without the breakaway flag stores just index 1, which
    // CloseJobs reads later.
    const ProcessId pid = StartServer();
    if (!breakaway)
        for (std::size_t job = 0; job < jobs.size(); ++job)
            if ((jobs[job] & kJobObjectLimitSilentBreakawayOk) == 0) world_.FindProcess(pid)->jobs.push_back(job);
    return true;
}

// ---- events, waits, time, the mutex ------------------------------------------------------

KernelHandle SimDesktop::CreateEventA(bool manualReset, bool initialState) {
    if (auto code = SystemCall("CreateEventA", std::to_string(manualReset) + " " + std::to_string(initialState)))
        return Failed<KernelHandle>(*code, 0);
    // The event gets only its initial state; manualReset goes no further than the trace. Neither
    // wait below clears an event, so it stays signalled until ResetEvent.
    return world_.NewEvent(initialState);
}

bool SimDesktop::SetEvent(KernelHandle event) {
    if (auto code = SystemCall("SetEvent")) return Failed(*code, false);
    return world_.SetEventState(event, true) || Failed(kErrorInvalidHandle, false);
}

bool SimDesktop::ResetEvent(KernelHandle event) {
    if (auto code = SystemCall("ResetEvent")) return Failed(*code, false);
    return world_.SetEventState(event, false) || Failed(kErrorInvalidHandle, false);
}

std::uint32_t SimDesktop::MsgWaitForMultipleObjects(KernelHandle event, bool, std::uint32_t milliseconds,
                                                    std::uint32_t wakeMask) {
    const std::uint32_t handles = event != 0 ? 1 : 0;
    if (auto code = SystemCall("MsgWaitForMultipleObjects",
                               std::to_string(milliseconds) + " " + std::to_string(wakeMask) + " " + std::to_string(handles),
                               CallArgs{0, 0, milliseconds, wakeMask, {}, {}})) {
        // A caller that goes round again spins, and time passes while it does.
        clock_.Elapse(1);
        return Failed(*code, kWaitFailed);
    }
    // An empty optional here means that the handle is no event, which fails at once. An event that
    // exists but is not signalled goes on to the wait.
    if (handles != 0 && !world_.EventSignalled(event)) return Failed(kErrorInvalidHandle, kWaitFailed);
    // The cast comes before the multiplication, so the sum is done in 64 bits. Even the largest
    // timeout, 4294967295 ms, fits; it is treated as a plain span of about 49.7 days and not as
    // endless.
    const std::int64_t until = clock_.NowTicks() + static_cast<std::int64_t>(milliseconds) * VirtualClock::kTicksPerMs;
    // Waiting means running the scheduled actions one by one. Both conditions are tested again
    // after each, since an action may set the event or post a message, and the wait then ends at
    // that action's time and not at the deadline.
    for (;;) {
        // The event is tested before input, so it wins when both are ready. An action may have
        // closed the handle during the wait; value_or then counts it as not signalled.
        if (handles != 0 && world_.EventSignalled(event).value_or(false)) return kWaitObject0;
        // Input is told by the index after the last handle: kWaitObject0 itself with none.
        if (newInput_ && wakeMask != 0) return kWaitObject0 + handles;
        if (!clock_.RunNextBefore(until)) break;
    }
    // The last action may lie before the deadline, or there may have been none. This passes the
    // rest of the time, so that a timeout always costs its full span on the virtual clock.
    clock_.AdvanceTo(until);
    return kWaitTimeout;
}

std::uint32_t SimDesktop::WaitForSingleObject(KernelHandle handle, std::uint32_t) {
    // The timeout is ignored: this call polls the present state and runs no scheduled actions to
    // wait for a change. A caller that needs time to pass has to use MsgWaitForMultipleObjects.
    if (auto code = SystemCall("WaitForSingleObject")) return Failed(*code, kWaitFailed);
    // A process is signalled once it has ended.
    if (const Process* p = world_.ProcessOfHandle(handle)) return p->running ? kWaitTimeout : kWaitObject0;
    const auto signalled = world_.EventSignalled(handle);
    if (!signalled) return Failed(kErrorInvalidHandle, kWaitFailed);
    return *signalled ? kWaitObject0 : kWaitTimeout;
}

std::int64_t SimDesktop::GetSystemTimeAsFileTime() {
    SystemCall("GetSystemTimeAsFileTime");
    // This time follows the steps set with StepClock, so it can jump between two calls.
    return clock_.SystemTicks();
}

std::uint64_t SimDesktop::GetTickCount64() {
    // This call does not go through SystemCall, so it is neither recorded nor counted and cannot
    // be made to fail. It still uses up the time of one call, so a loop that only reads the tick
    // count moves the clock by callTicks each round.
    clock_.PassCallTime(clock_.callTicks);
    return clock_.TickCount();
}

std::int64_t SimDesktop::QueryUnbiasedInterruptTime() {
    SystemCall("QueryUnbiasedInterruptTime");
    return clock_.InterruptTicks();
}

KernelHandle SimDesktop::CreateMutexW(bool, std::wstring_view name) {
    if (auto code = SystemCall("CreateMutexW", Narrow(name))) return Failed<KernelHandle>(*code, 0);
    bool exists = false;
    const KernelHandle h = world_.NewMutex(std::wstring(name), &exists);
    // An existing name is still a success with a handle, and only the last error tells the
    // difference. It is set to 0 for a new name, so that an older error is not mistaken for
    // kErrorAlreadyExists; the caller must read it before its next call.
    lastError_ = exists ? kErrorAlreadyExists : 0;
    return h;
}

}  // namespace rd::sim
