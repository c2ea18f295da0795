// A process held by a handle, in the words of those who use it: opened once by its ID, it
// tells whether it still runs, its start, its image and its image's file, and it can be
// terminated. While it is held the system gives its ID to no other process. What the system
// answered to the open is told as gone, refused or another failure; no caller reads an error
// code or builds an access mask.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace rd::processes {

// What the holder may ask of the process.
enum class Access {
    Query,          // its start, its token
    Watch,          // and whether it still runs
    TerminateOnly,  // its termination and nothing else
    Everything,     // termination included
};

// Why a process could not be opened.
enum class OpenFailure { None, Gone, Refused, Other };

class Process {
public:
    Process() = default;
    static Process Open(Platform& platform, ProcessId pid, Access access);

    explicit operator bool() const { return static_cast<bool>(handle_); }
    ProcessId Pid() const { return pid_; }
    OpenFailure Failure() const { return failure_; }
    // Whether it still runs: its handle is not signalled. Only where the handle cannot tell
    // does its exit code, 259 while it runs (a terminated server reports 259 as well).
    bool IsRunning() const;
    // Whether its handle shows that it has ended; false when it is not held.
    bool HasEnded() const;
    // Its creation time in 100-ns units, one read; none when it cannot be read.
    std::optional<std::int64_t> CreationTime() const;
    // The full path of its image, one read by its ID; none when it cannot be read.
    std::optional<std::wstring> Image() const;
    // What identifies its image's file; none when the image or its file cannot be read.
    std::optional<FileIdentity> FileId() const;
    // The one termination: if it still runs, it ends with the code it reports while it runs,
    // 259. True when the termination call succeeded.
    bool Terminate() const;
    // For the process layer's own reads (its token).
    KernelHandle Handle() const { return handle_.get(); }
    void Close() { handle_.reset(); }

private:
    Platform* platform_ = nullptr;
    ProcessId pid_ = 0;
    ScopedHandle handle_;
    OpenFailure failure_ = OpenFailure::None;
};

// The file name part of a path: what follows its last separator.
std::wstring FileNameOf(const std::wstring& path);
// Whether two file names (or folders' texts) are the same, letter case aside, as the system
// compares them.
bool SameFileName(Platform& platform, std::wstring a, std::wstring b);

// One process as it runs now, as far as it can be read.
struct ProcessFacts {
    ProcessId pid = 0;
    std::optional<std::int64_t> creationTime;
    bool startAhead = false;  // its start reads later than the clock: the clock stepped back since
    std::uint64_t startReadAtTick = 0;  // the tick count when its start was read
    std::optional<std::uint32_t> session;
    std::optional<std::wstring> image;  // when asked for and readable
    bool gone = false;                  // the handle shows it has ended meanwhile
    Process held;                       // when kept: while open, the ID passes to no other process
};

// What a read of one process takes beside its start and session.
struct ProcessRead {
    bool image = false;       // its image
    bool keepHandle = false;  // the handle it is read under, kept open
    bool checkGone = false;   // the handle asked, last, whether it has ended meanwhile
};

// The image is read while a handle holds the ID, so that what is read is of one process, not
// of one that took its ID in between; a read of the start or image that fails is taken again.
ProcessFacts ReadProcess(Platform& platform, ProcessId pid, const ProcessRead& read = {});

// The image of the process of that ID, read without holding it; none when it cannot be read.
std::optional<std::wstring> ReadImage(Platform& platform, ProcessId pid);

// What identifies the file at path: its volume's serial and its 128-bit ID, or its 64-bit
// index where the system or the file system has no such ID; none when the file cannot be
// opened or read, or its file system tells no ID.
std::optional<FileIdentity> ReadFileIdentity(Platform& platform, const std::wstring& path);

}  // namespace rd::processes
