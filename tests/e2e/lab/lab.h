// The machinery around one end-to-end run: the test server installed in a folder whose path has
// a blank, its event log, the decoys, and owners for the processes a run starts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "../common/owners.h"
#include "../common/text.h"

namespace e2e {

// One "start" line of the server's event log.
struct ServerStart {
    DWORD pid = 0;
    unsigned show = 0;
    unsigned flags = 0;
    std::wstring behaviour;
    std::wstring exe;
    std::wstring cwd;
    std::wstring cmdline;
    bool StartedByCom() const;  // COM launches a local server with -Embedding
};

struct LogLine {
    std::string kind;
    DWORD pid = 0;
    unsigned long long t = 0;  // milliseconds of system time since 1601, as the server logged it
};

struct Events {
    std::vector<ServerStart> starts;
    std::vector<LogLine> lines;
    bool Has(std::string_view kind, DWORD pid) const;
    size_t Count(std::string_view kind) const;  // lines of that kind, from any process
    const ServerStart* StartOf(DWORD pid) const;
    // The time of the first line of that kind from that process, 0 when there is none.
    unsigned long long TimeOf(std::string_view kind, DWORD pid) const;
};

Events ParseEvents(const std::string& text);

// A process this run started or opened; its handle is closed, never the process ended, when
// the owner goes.
class Process {
public:
    Process() = default;
    // Starts exe with the given arguments (already quoted as needed) and window show code;
    // in the job given, if any, before it runs a single instruction.
    static Process Start(const std::wstring& exe, const std::wstring& args, WORD show, const std::wstring& cwd,
                         HANDLE job = nullptr);
    // Starts exe with this command line exactly as written, its program name included (or not).
    static Process StartCommandLine(const std::wstring& exe, std::wstring commandLine, WORD show,
                                    const std::wstring& cwd, HANDLE job = nullptr);
    static Process Open(DWORD pid);

    explicit operator bool() const { return static_cast<bool>(handle_); }
    DWORD pid() const { return pid_; }
    // True when the process has ended within the time given.
    bool WaitExit(DWORD milliseconds) const;
    bool Running() const { return !WaitExit(0); }
    DWORD ExitCode() const;
    void Terminate() const;
    // When the system created the process and when it ended (0 while it runs), in milliseconds
    // of system time since 1601; both 0 when the system does not say.
    struct Times {
        unsigned long long created = 0;
        unsigned long long exited = 0;
    };
    Times ProcessTimes() const;

private:
    UniqueHandle handle_;
    DWORD pid_ = 0;
};

// A new job with these limit flags (JOB_OBJECT_LIMIT_...), as a scheduler or a terminal makes
// one for what it starts; closing its last handle ends its processes when the flags say so.
UniqueHandle CreateJob(DWORD limitFlags);

// The system time now, in milliseconds since 1601: the clock of the server's log lines.
unsigned long long SystemTimeMs();

// IDs of the running processes whose image name is the given one, in any letter case.
std::vector<DWORD> ProcessesNamed(std::wstring_view imageName);

// The full path of the process's program file; empty when it cannot be read.
std::wstring ImagePath(DWORD pid);

// Polls the file until pred accepts its content or the time is up; returns the last content.
template <typename Pred>
std::string WaitForFile(const std::wstring& file, DWORD milliseconds, Pred pred) {
    const ULONGLONG end = ::GetTickCount64() + milliseconds;
    for (;;) {
        std::string text = ReadWholeFile(file);
        if (pred(text) || ::GetTickCount64() >= end) return text;
        ::Sleep(50);
    }
}

bool SamePath(std::wstring_view a, std::wstring_view b);

// Creates the folder and the parents it lacks. A \\?\ prefix is kept on every level, so that
// no name is trimmed of a trailing dot or blank.
bool CreateFolders(const std::wstring& folder);

class Lab {
public:
    // Where the server is installed unless a run names another folder.
    static constexpr wchar_t kFolder[] = L"C:\\Program Files\\Domivane Test";
    static constexpr wchar_t kServerImage[] = L"Domivane.exe";
    static constexpr wchar_t kProgramExe[] = L"C:\\Program.exe";
    // Where a second copy of the server lies: not the installation folder.
    static constexpr wchar_t kBackupFolder[] = L"C:\\Program Files\\Domivane Backup";

    // fixtures: the folder that holds the built Domivane.exe, DomivaneDecoy.exe and Program.exe;
    // folder: the installation folder, created with its parents by Install. A folder given as
    // \\?\C:\... is taken as it is written, so that its last name may end in a dot or a blank.
    explicit Lab(std::wstring fixtures, std::wstring folder = kFolder)
        : fixtures_(std::move(fixtures)), folder_(std::move(folder)) {}

    const std::wstring& Folder() const { return folder_; }
    std::wstring ServerPath() const { return folder_ + L"\\" + kServerImage; }
    std::wstring EventsPath() const;
    static std::wstring DecoyLogPath();
    static std::wstring BackupPath() { return std::wstring(kBackupFolder) + L"\\" + kServerImage; }
    static std::wstring BackupLogPath();

    // Copies the server into the folder and empties its event log; false on failure.
    bool Install() const;
    bool Register() const;
    bool Unregister() const;
    // Whether the server's class is registered, for the machine or for this user.
    static bool Registered();
    bool SetBehaviour(const std::string& behaviour) const;
    // Starts the installed server with the show code and waits until it has registered its
    // class object (or reported that it could not).
    Process StartServer(WORD show) const;
    // Starts the decoy window program and waits until its window is shown: by default an
    // editor's "Domivane notes.txt", else with the title and window class given.
    Process StartDecoy() const;
    Process StartDecoy(const std::wstring& title, const std::wstring& windowClass) const;
    // Installs the decoy as a Domivane.exe of the backup folder, with a window titled like the
    // server's, starts it and waits until its window is shown.
    Process StartBackupCopy() const;
    // A second drive letter onto the installation folder's parent, as SUBST makes one: under
    // Wine a link in the prefix's dosdevices, on Windows a DOS device of this session. False
    // when the letter is in use already or cannot be mapped.
    bool MapDrive(wchar_t letter) const;
    void UnmapDrive(wchar_t letter) const;
    // The installation folder, and the server in it, through that letter.
    std::wstring FolderThrough(wchar_t letter) const;
    std::wstring ServerPathThrough(wchar_t letter) const { return FolderThrough(letter) + L"\\" + kServerImage; }
    // Renames the installed server's program file (a running program may be renamed), so that
    // a start from the installation folder finds nothing; false on failure.
    bool RenameServerFile() const;
    // Whether the process runs the server's file of the installation folder.
    bool RunsInstalledServer(DWORD pid) const;

    Events ServerEvents() const;
    // The server's events once each of these processes has logged its start (a server that
    // has just been started may not have written its first line yet), or when the time is up.
    Events ServerEventsOnceStarted(const std::vector<DWORD>& pids, DWORD milliseconds) const;
    Events DecoyEvents() const;
    Events BackupEvents() const;

    // C:\Program.exe: what a start of the server's path split at the first blank would run.
    bool PlantProgramExe() const;
    void RemoveProgramExe() const;
    bool ProgramExeRan() const;

    // The decimal separator of the user's number format, as the Control Panel sets it; the
    // locale's own comes back with Reset.
    static bool SetDecimalSeparator(const std::wstring& separator);
    static void ResetDecimalSeparator();
    static std::wstring DecimalSeparator();

    // Ends every server process still running, whoever started it.
    static void TerminateServers();
    // Ends the servers, the decoys and the COM surrogates that a run leaves behind (Wine hosts
    // WMI in dllhost.exe, which outlives its client and would keep the wineserver up).
    static void TerminateLeftovers();

private:
    Process StartWindowDecoy(const std::wstring& exe, const std::wstring& log, const std::wstring& title,
                             const std::wstring& windowClass) const;
    std::wstring InstallationParent() const { return FolderOf(folder_); }

    std::wstring fixtures_;
    std::wstring folder_;
};

}  // namespace e2e
