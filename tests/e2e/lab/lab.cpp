#include "lab.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <tlhelp32.h>

#include "../common/fixture_ids.h"

namespace e2e {
namespace {

constexpr DWORD kStartTimeoutMs = 30000;

// The text between the key and the next of the keys that follow it on the line, or the end.
std::string FieldBetween(const std::string& line, const std::string& key, const std::string& next) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return {};
    const size_t begin = at + key.size();
    const size_t end = next.empty() ? std::string::npos : line.find(next, begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

unsigned long long NumberField(const std::string& line, const std::string& key) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return 0;
    return std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
}

unsigned long long FileTimeMs(const FILETIME& ft) {
    return ((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000u;
}

std::wstring TempFile(const wchar_t* name) {
    wchar_t dir[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, dir);
    std::wstring path(dir, n);
    if (!path.empty() && path.back() != L'\\') path += L'\\';
    return path + name;
}

// Under Wine, the Unix path of a Windows one (Wine's own export); empty on Windows.
std::string UnixPathOf(const std::wstring& path) {
    using UnixFileName = char*(CDECL*)(LPCWSTR);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const FARPROC found = kernel != nullptr ? ::GetProcAddress(kernel, "wine_get_unix_file_name") : nullptr;
    if (found == nullptr) return {};
    char* name = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(found))(path.c_str());
    if (name == nullptr) return {};
    std::string out = name;
    ::HeapFree(::GetProcessHeap(), 0, name);
    return out;
}

bool DriveExists(wchar_t letter) {
    const wchar_t root[] = {letter, L':', L'\\', L'\0'};
    return ::GetDriveTypeW(root) != DRIVE_NO_ROOT_DIR;
}

// Runs a Unix program under Wine, which starts an ELF file as it is but hands back no handle
// to wait on: done tells when it has had its effect.
bool RunUnixProgram(const std::wstring& program, const std::wstring& arguments, const std::function<bool()>& done) {
    std::wstring commandLine = program + L" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!::CreateProcessW((L"Z:" + program).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &si, &pi))
        return false;
    UniqueHandle process(pi.hProcess);
    UniqueHandle thread(pi.hThread);
    const ULONGLONG end = ::GetTickCount64() + kStartTimeoutMs;
    while (!done()) {
        if (::GetTickCount64() >= end) return false;
        ::Sleep(50);
    }
    return true;
}

// The link in the prefix's dosdevices that makes the drive letter; empty on Windows.
std::string DriveLink(wchar_t letter) {
    const std::string drive = UnixPathOf(L"C:\\");  // <prefix>/dosdevices/c:/
    const std::string suffix = "c:/";
    if (drive.size() <= suffix.size() || drive.compare(drive.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    const char name = static_cast<char>(letter >= L'A' && letter <= L'Z' ? letter - L'A' + L'a' : letter);
    return drive.substr(0, drive.size() - suffix.size()) + name + ":";
}

constexpr wchar_t kInternational[] = L"Control Panel\\International";

}  // namespace

bool CreateFolders(const std::wstring& folder) {
    const std::wstring verbatim = L"\\\\?\\";
    const size_t root = folder.rfind(verbatim, 0) == 0 ? verbatim.size() + 3 : 3;  // past "C:\"
    for (size_t at = folder.find(L'\\', root);; at = folder.find(L'\\', at + 1)) {
        const std::wstring level = folder.substr(0, at);
        if (!::CreateDirectoryW(level.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return false;
        if (at == std::wstring::npos) return true;
    }
}

bool ServerStart::StartedByCom() const {
    return cmdline.find(L"-Embedding") != std::wstring::npos || cmdline.find(L"/Embedding") != std::wstring::npos;
}

bool Events::Has(std::string_view kind, DWORD pid) const {
    for (const LogLine& l : lines) {
        if (l.kind == kind && l.pid == pid) return true;
    }
    return false;
}

size_t Events::Count(std::string_view kind) const {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) { return l.kind == kind; }));
}

unsigned long long Events::TimeOf(std::string_view kind, DWORD pid) const {
    for (const LogLine& l : lines) {
        if (l.kind == kind && l.pid == pid) return l.t;
    }
    return 0;
}

const ServerStart* Events::StartOf(DWORD pid) const {
    for (const ServerStart& s : starts) {
        if (s.pid == pid) return &s;
    }
    return nullptr;
}

Events ParseEvents(const std::string& text) {
    Events events;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;  // a line still being written
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t blank = line.find(' ');
        LogLine l;
        l.kind = line.substr(0, blank);
        l.pid = static_cast<DWORD>(NumberField(line, " pid="));
        l.t = NumberField(line, " t=");
        if (l.kind.empty() || l.pid == 0) continue;
        events.lines.push_back(l);
        if (l.kind == "start") {
            ServerStart s;
            s.pid = l.pid;
            s.show = static_cast<unsigned>(NumberField(line, " show="));
            s.flags = static_cast<unsigned>(NumberField(line, " flags="));
            s.behaviour = FromUtf8(FieldBetween(line, " behaviour=", " exe="));
            s.exe = FromUtf8(FieldBetween(line, " exe=", " cwd="));
            s.cwd = FromUtf8(FieldBetween(line, " cwd=", " cmdline="));
            s.cmdline = FromUtf8(FieldBetween(line, " cmdline=", ""));
            events.starts.push_back(s);
        }
    }
    return events;
}

Process Process::Start(const std::wstring& exe, const std::wstring& args, WORD show, const std::wstring& cwd,
                       HANDLE job) {
    std::wstring cmdline = L"\"" + exe + L"\"";
    if (!args.empty()) cmdline += L" " + args;
    return StartCommandLine(exe, std::move(cmdline), show, cwd, job);
}

Process Process::StartCommandLine(const std::wstring& exe, std::wstring cmdline, WORD show, const std::wstring& cwd,
                                  HANDLE job) {
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = show;
    PROCESS_INFORMATION pi = {};
    Process p;
    if (!::CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, FALSE, job != nullptr ? CREATE_SUSPENDED : 0,
                          nullptr, cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
        return p;
    UniqueHandle thread(pi.hThread);
    UniqueHandle process(pi.hProcess);
    if (job != nullptr) {
        if (!::AssignProcessToJobObject(job, process.get())) {
            ::TerminateProcess(process.get(), 1);
            return p;
        }
        ::ResumeThread(thread.get());
    }
    p.handle_ = std::move(process);
    p.pid_ = pi.dwProcessId;
    return p;
}

UniqueHandle CreateJob(DWORD limitFlags) {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = limitFlags;
    if (job && !::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        job.reset();
    return job;
}

Process Process::Open(DWORD pid) {
    Process p;
    p.handle_.reset(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (p.handle_) p.pid_ = pid;
    return p;
}

bool Process::WaitExit(DWORD milliseconds) const {
    return !handle_ || ::WaitForSingleObject(handle_.get(), milliseconds) == WAIT_OBJECT_0;
}

DWORD Process::ExitCode() const {
    DWORD code = 0;
    if (!handle_ || !::GetExitCodeProcess(handle_.get(), &code)) return 0;
    return code;
}

void Process::Terminate() const {
    if (handle_ && Running()) {
        ::TerminateProcess(handle_.get(), 1);
        WaitExit(10000);
    }
}

Process::Times Process::ProcessTimes() const {
    Times times;
    FILETIME created = {}, exited = {}, kernel = {}, user = {};
    if (!handle_ || !::GetProcessTimes(handle_.get(), &created, &exited, &kernel, &user)) return times;
    times.created = FileTimeMs(created);
    // Until the process ends the system leaves its exit time unset.
    if (!Running()) times.exited = FileTimeMs(exited);
    return times;
}

unsigned long long SystemTimeMs() {
    FILETIME now = {};
    ::GetSystemTimeAsFileTime(&now);
    return FileTimeMs(now);
}

std::vector<DWORD> ProcessesNamed(std::wstring_view imageName) {
    std::vector<DWORD> pids;
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return pids;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (::CompareStringOrdinal(entry.szExeFile, -1, imageName.data(), static_cast<int>(imageName.size()), TRUE) ==
            CSTR_EQUAL)
            pids.push_back(entry.th32ProcessID);
    }
    return pids;
}

std::wstring ImagePath(DWORD pid) {
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return {};
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) return {};
    image.resize(size);
    return image;
}

bool SamePath(std::wstring_view a, std::wstring_view b) {
    std::wstring x(a), y(b);
    for (auto* s : {&x, &y}) {
        for (wchar_t& c : *s) {
            if (c == L'/') c = L'\\';
        }
    }
    return ::CompareStringOrdinal(x.c_str(), -1, y.c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::wstring Lab::EventsPath() const { return folder_ + L"\\" + kEventsFile; }
std::wstring Lab::DecoyLogPath() { return TempFile(L"domivane-decoy.log"); }
std::wstring Lab::BackupLogPath() { return TempFile(L"domivane-backup.log"); }

bool Lab::Install() const {
    if (!CreateFolders(folder_)) return false;
    if (!::CopyFileW((fixtures_ + L"\\" + kServerImage).c_str(), ServerPath().c_str(), FALSE)) return false;
    ::DeleteFileW(EventsPath().c_str());
    ::DeleteFileW((folder_ + L"\\" + kBehaviourFile).c_str());
    return true;
}

bool Lab::Register() const {
    Process p = Process::Start(ServerPath(), L"/regserver", SW_HIDE, folder_);
    return p && p.WaitExit(kStartTimeoutMs) && p.ExitCode() == 0;
}

bool Lab::Unregister() const {
    Process p = Process::Start(ServerPath(), L"/unregserver", SW_HIDE, folder_);
    return p && p.WaitExit(kStartTimeoutMs) && p.ExitCode() == 0;
}

bool Lab::Registered() {
    UniqueHkey key;
    return ::RegOpenKeyExW(HKEY_CLASSES_ROOT, kProgId, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

bool Lab::SetBehaviour(const std::string& behaviour) const {
    return WriteWholeFile(folder_ + L"\\" + kBehaviourFile, behaviour + "\n");
}

Process Lab::StartServer(WORD show) const {
    Process p = Process::Start(ServerPath(), L"", show, folder_);
    if (!p) return p;
    const DWORD pid = p.pid();
    WaitForFile(EventsPath(), kStartTimeoutMs, [&](const std::string& text) {
        const Events e = ParseEvents(text);
        return e.Has("ready", pid) || e.Has("register-failed", pid) || !p.Running();
    });
    return p;
}

Process Lab::StartWindowDecoy(const std::wstring& exe, const std::wstring& log, const std::wstring& title,
                              const std::wstring& windowClass) const {
    ::DeleteFileW(log.c_str());
    Process p = Process::Start(exe, L"\"" + log + L"\" \"" + title + L"\" \"" + windowClass + L"\"", SW_SHOWNORMAL,
                               FolderOf(exe));
    if (!p) return p;
    const DWORD pid = p.pid();
    WaitForFile(log, kStartTimeoutMs, [&](const std::string& text) {
        return ParseEvents(text).Has("ready", pid) || !p.Running();
    });
    return p;
}

Process Lab::StartDecoy() const { return StartDecoy(kDecoyTitle, kDecoyClass); }

Process Lab::StartDecoy(const std::wstring& title, const std::wstring& windowClass) const {
    return StartWindowDecoy(fixtures_ + L"\\DomivaneDecoy.exe", DecoyLogPath(), title, windowClass);
}

Process Lab::StartBackupCopy() const {
    if (!::CreateDirectoryW(kBackupFolder, nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return {};
    if (!::CopyFileW((fixtures_ + L"\\DomivaneDecoy.exe").c_str(), BackupPath().c_str(), FALSE)) return {};
    return StartWindowDecoy(BackupPath(), BackupLogPath(), kBackupTitle, kDecoyClass);
}

bool Lab::MapDrive(wchar_t letter) const {
    if (DriveExists(letter)) return false;
    const std::string link = DriveLink(letter);
    if (link.empty()) {
        const wchar_t drive[] = {letter, L':', L'\0'};
        return ::DefineDosDeviceW(0, drive, InstallationParent().c_str()) != 0 && DriveExists(letter);
    }
    const std::string target = UnixPathOf(InstallationParent());
    return !target.empty() &&
           RunUnixProgram(L"/bin/ln", L"-sfn \"" + FromUtf8(target) + L"\" \"" + FromUtf8(link) + L"\"",
                          [letter] { return DriveExists(letter); });
}

void Lab::UnmapDrive(wchar_t letter) const {
    const std::string link = DriveLink(letter);
    if (link.empty()) {
        const wchar_t drive[] = {letter, L':', L'\0'};
        ::DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, drive, InstallationParent().c_str());
        return;
    }
    RunUnixProgram(L"/bin/rm", L"-f \"" + FromUtf8(link) + L"\"", [letter] { return !DriveExists(letter); });
}

std::wstring Lab::FolderThrough(wchar_t letter) const {
    return std::wstring{letter, L':'} + folder_.substr(InstallationParent().size());
}

bool Lab::RenameServerFile() const {
    const std::wstring renamed = ServerPath() + L".renamed";
    ::DeleteFileW(renamed.c_str());
    return ::MoveFileW(ServerPath().c_str(), renamed.c_str()) != 0;
}

bool Lab::RunsInstalledServer(DWORD pid) const {
    const std::wstring image = ImagePath(pid);
    return !image.empty() && (SamePath(image, ServerPath()) || SamePath(L"\\\\?\\" + image, ServerPath()));
}

Events Lab::ServerEvents() const { return ParseEvents(ReadWholeFile(EventsPath())); }
Events Lab::ServerEventsOnceStarted(const std::vector<DWORD>& pids, DWORD milliseconds) const {
    return ParseEvents(WaitForFile(EventsPath(), milliseconds, [&](const std::string& text) {
        const Events e = ParseEvents(text);
        for (DWORD pid : pids) {
            if (e.StartOf(pid) == nullptr) return false;
        }
        return true;
    }));
}

Events Lab::DecoyEvents() const { return ParseEvents(ReadWholeFile(DecoyLogPath())); }
Events Lab::BackupEvents() const { return ParseEvents(ReadWholeFile(BackupLogPath())); }

namespace {
std::wstring MarkerPath() { return std::wstring(L"C:\\") + kMarkerFile; }
}  // namespace

bool Lab::PlantProgramExe() const {
    ::DeleteFileW(MarkerPath().c_str());
    return ::CopyFileW((fixtures_ + L"\\Program.exe").c_str(), kProgramExe, FALSE) != 0;
}

void Lab::RemoveProgramExe() const {
    ::DeleteFileW(kProgramExe);
    ::DeleteFileW(MarkerPath().c_str());
}

bool Lab::ProgramExeRan() const { return ::GetFileAttributesW(MarkerPath().c_str()) != INVALID_FILE_ATTRIBUTES; }

bool Lab::SetDecimalSeparator(const std::wstring& separator) {
    UniqueHkey key;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kInternational, 0, KEY_SET_VALUE, key.put()) != ERROR_SUCCESS) return false;
    const auto bytes = static_cast<DWORD>((separator.size() + 1) * sizeof(wchar_t));
    return ::RegSetValueExW(key.get(), L"sDecimal", 0, REG_SZ, reinterpret_cast<const BYTE*>(separator.c_str()),
                            bytes) == ERROR_SUCCESS;
}

void Lab::ResetDecimalSeparator() {
    wchar_t own[8] = {};
    if (::GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL | LOCALE_NOUSEROVERRIDE, own, 8) > 1)
        SetDecimalSeparator(own);
}

std::wstring Lab::DecimalSeparator() {
    wchar_t separator[8] = {};
    const int n = ::GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, separator, 8);
    return n > 1 ? std::wstring(separator, static_cast<size_t>(n - 1)) : std::wstring();
}

void Lab::TerminateServers() {
    for (DWORD pid : ProcessesNamed(kServerImage)) Process::Open(pid).Terminate();
}

void Lab::TerminateLeftovers() {
    TerminateServers();
    for (const wchar_t* image : {L"DomivaneDecoy.exe", L"dllhost.exe"}) {
        for (DWORD pid : ProcessesNamed(image)) Process::Open(pid).Terminate();
    }
}

}  // namespace e2e
