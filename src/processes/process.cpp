/*
 * Opens a process by its ID, asks through the handle whether it runs and when it started, ends it,
 * and reads its image and what identifies that image's file. Open settles the handle and the
 * reason of a failure, and the other methods lean on both, so a default Process answers false or
 * none. The image is read by the ID instead of the handle, which is why ReadProcess opens a handle
 * before that read.
 */
#include "processes/process.h"

namespace rd::processes {

namespace {

std::uint32_t MaskOf(Access access) {
    switch (access) {
    case Access::Query: return kProcessQueryLimitedInformation;
    case Access::Watch: return kProcessQueryLimitedInformation | kSynchronize;
    case Access::TerminateOnly: return kProcessTerminate;
    case Access::Everything: return kProcessAllAccess;
    }
    return kProcessQueryLimitedInformation;
}

}  // namespace

Process Process::Open(Platform& platform, ProcessId pid, Access access) {
    Process process;
    process.platform_ = &platform;
    process.pid_ = pid;
    process.handle_ = ScopedHandle(platform, platform.OpenProcess(MaskOf(access), false, pid));
    if (!process.handle_) {
        // Read straight after the failed open, before another platform call can replace the last
        // error. An ID that no process has gives the invalid parameter error, hence Gone.
        const std::uint32_t error = platform.GetLastError();
        process.failure_ = error == kErrorInvalidParameter ? OpenFailure::Gone
                           : error == kErrorAccessDenied  ? OpenFailure::Refused
                                                          : OpenFailure::Other;
    }
    return process;
}

bool Process::HasEnded() const {
    return handle_ && platform_->WaitForSingleObject(handle_.get(), 0) == kWaitObject0;
}

bool Process::IsRunning() const {
    if (!handle_) return false;
    const std::uint32_t wait = platform_->WaitForSingleObject(handle_.get(), 0);
    if (wait == kWaitObject0) return false;
    if (wait == kWaitTimeout) return true;
    // Reached when the wait itself fails, as on a handle opened without the right to synchronize.
    // An exit code that cannot be read counts as running.
    std::uint32_t code = kStillActive;
    return !platform_->GetExitCodeProcess(handle_.get(), &code) || code == kStillActive;
}

std::optional<std::int64_t> Process::CreationTime() const {
    std::int64_t created = 0;
    if (!handle_ || !platform_->GetProcessTimes(handle_.get(), &created)) return std::nullopt;
    return created;
}

std::optional<std::wstring> Process::Image() const {
    // Needs no open handle, only the platform: after a refused open the image may still be
    // readable by the ID.
    if (platform_ == nullptr) return std::nullopt;
    return ReadImage(*platform_, pid_);
}

std::optional<FileIdentity> Process::FileId() const {
    const std::optional<std::wstring> image = Image();
    if (!image) return std::nullopt;
    return ReadFileIdentity(*platform_, *image);
}

bool Process::Terminate() const {
    // A TerminateOnly handle can neither be waited on nor asked for its exit code, so IsRunning
    // says true and the termination is tried.
    if (!IsRunning()) return false;
    return platform_->TerminateProcess(handle_.get(), kStillActive) > 0;
}

std::optional<std::wstring> ReadImage(Platform& platform, ProcessId pid) {
    std::wstring path;
    if (!platform.QueryFullProcessImageName(pid, &path)) return std::nullopt;
    return path;
}

std::optional<FileIdentity> ReadFileIdentity(Platform& platform, const std::wstring& path) {
    // For its attributes alone, sharing every use: a running program's file opens so, and
    // nobody else is held up by it.
    const ScopedHandle file(platform, platform.CreateFileW(path, kFileReadAttributes,
                                                           kFileShareRead | kFileShareWrite | kFileShareDelete,
                                                           kOpenExisting, 0));
    if (!file) return std::nullopt;
    FileIdentity identity;
    bool read = platform.GetFileInformationByHandleEx(file.get(), &identity);
    if (!read) {
        // The 64-bit index only where the 128-bit ID is not to be had at all (an older system
        // or file system); on ReFS it is not unique, so any other failure leaves it to the path.
        const std::uint32_t error = platform.GetLastError();
        if (error == kErrorInvalidParameter || error == kErrorNotSupported || error == kErrorInvalidFunction)
            read = platform.GetFileInformationByHandle(file.get(), &identity);
    }
    if (!read || !identity.IdKnown()) return std::nullopt;
    return identity;
}

std::wstring FileNameOf(const std::wstring& path) {
    // C:\Tools\a.exe gives a.exe, a path without a separator comes back whole, and one that ends
    // in a separator gives an empty name.
    const std::size_t last = path.find_last_of(L"\\/");
    return last == std::wstring::npos ? path : path.substr(last + 1);
}

bool SameFileName(Platform& platform, std::wstring a, std::wstring b) {
    platform.CharLowerBuffW(a);
    platform.CharLowerBuffW(b);
    return a == b;
}

ProcessFacts ReadProcess(Platform& platform, ProcessId pid, const ProcessRead& read) {
    ProcessFacts facts;
    facts.pid = pid;
    Process process = Process::Open(platform, pid, Access::Watch);
    // Its start tells it from a process that took its ID.
    std::optional<std::int64_t> created = process.CreationTime();
    // Only an open handle earns the second try; after a failed open the facts go on without a
    // start.
    if (process && !created) created = process.CreationTime();
    if (created) {
        facts.creationTime = created;
        facts.startAhead = *created > platform.GetSystemTimeAsFileTime();
        facts.startReadAtTick = platform.GetTickCount64();
    }
    if (read.image) {
        facts.image = ReadImage(platform, pid);
        if (!facts.image) facts.image = ReadImage(platform, pid);
    }
    std::uint32_t session = 0;
    if (platform.ProcessIdToSessionId(pid, &session)) facts.session = session;
    // Asked after the reads by ID: a held process that has not ended by now owned the ID
    // throughout them. One that could not be opened also reports false, which proves nothing.
    if (read.checkGone) facts.gone = process.HasEnded();
    // Comes last because the move empties process. Without keepHandle the handle closes on return,
    // and the ID may then pass to another process.
    if (read.keepHandle) facts.held = std::move(process);
    return facts;
}

}  // namespace rd::processes
