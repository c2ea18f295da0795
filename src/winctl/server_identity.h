// Which processes are the server: its image is the installation folder's program file when
// the folder is known, and any image of that file name only when it is not. The file decides,
// not the text of its path: the same file reached through another drive letter, a SUBST drive
// or a junction is the server's; a copy of the program in another folder (a backup, a test
// install) is not. The text decides only where a file cannot be opened or read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace rd::winctl {

// Whether a window's process counts; an empty test takes every process.
using OwnerTest = std::function<bool(ProcessId)>;

struct ServerInstance {
    ProcessId pid = 0;
    std::optional<std::int64_t> creationTime;  // tells a reused process ID apart
    // When its start could not be read: a system time at which it ran. A process of its ID
    // started later is another.
    std::optional<std::int64_t> ranAt;
    // Its start reads as later than the clock when it was read: the clock has stepped back
    // since, and the start cannot be set against ranAt.
    bool startAhead = false;
    std::uint64_t startReadAtTick = 0;  // the tick count when its start was read
    std::optional<std::uint32_t> session;
    // Of the server's file name, but its image could not be read (another user's, say): it
    // may be the server, so it is never started beside, but it is never ended either.
    bool unverified = false;
};

class ServerIdentity {
public:
    // folder: where the server's program file lies, as the server told it; empty when unknown.
    ServerIdentity(Platform& platform, const std::wstring& folder, std::wstring fileName);

    bool FolderKnown() const { return !serverPath_.empty(); }
    const std::wstring& FileName() const { return fileName_; }  // lower case
    // Whether a process's image file name is the server's (folder aside).
    bool HasServerFileName(std::wstring exeFile) const;
    // Whether the process runs the server's image; false when its image cannot be read.
    bool IsServerProcess(ProcessId pid) const;
    // Whether an image path, as the system names it, is the server's.
    bool IsServerImage(const std::wstring& image) const;

private:
    std::wstring Normalized(const std::wstring& path) const;
    // What identifies the file at path; none when it cannot be opened or read, or its file
    // system tells no ID.
    std::optional<FileIdentity> FileOf(const std::wstring& path) const;

    Platform& platform_;
    std::wstring fileName_;
    std::wstring serverPath_;  // normalised; empty when the folder is not known
    std::optional<FileIdentity> serverFile_;  // read once; none when it could not be
};

}  // namespace rd::winctl
