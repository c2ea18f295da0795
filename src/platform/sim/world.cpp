#include "platform/sim/world.h"

#include <algorithm>
#include <stdexcept>

namespace rd::sim {

wchar_t Lower(wchar_t c) {
    if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<wchar_t>(c + 32);
    return c;
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::wstring FilePath(std::wstring_view path) {
    std::wstring out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const wchar_t c = path[i] == L'/' ? L'\\' : Lower(path[i]);
        if (c == L'\\' && i > 1 && !out.empty() && out.back() == L'\\') continue;
        out += c;
    }
    return out;
}

std::string Narrow(std::wstring_view text) {
    std::string out;
    for (wchar_t c : text) out += (c > 0 && c < 0x80) ? static_cast<char>(c) : '?';
    return out;
}

// ---- processes ---------------------------------------------------------------------------

ProcessId World::AddProcess(const ProcessPlan& plan) {
    ProcessId pid = 0;
    if (plan.pid) {
        // A scenario error, not a system behaviour: two live processes never share an ID.
        if (IsRunning(*plan.pid)) throw std::logic_error("process ID still in use");
        if (HandlesOpenTo(*plan.pid) > 0) throw std::logic_error("process ID still held by a handle");
        pid = *plan.pid;
    } else {
        pid = nextPid_;
        nextPid_ += 4;
    }
    Process p;
    p.pid = pid;
    p.image = plan.image;
    p.folder = plan.folder;
    p.user = plan.user;
    p.parent = plan.parent;
    p.session = plan.session;
    p.createdMs = clock_.NowMs();
    p.createdSystemTicks = clock_.SystemTicks();
    p.serial = processes_.size();
    p.createdAtCall = callIndex ? callIndex() : 0;
    processes_.push_back(std::move(p));
    byPid_[pid] = processes_.size() - 1;
    return pid;
}

void World::ExitProcess(ProcessId pid, std::uint32_t code, bool terminated) {
    Process* p = FindProcess(pid);
    if (p == nullptr || !p->running) return;
    p->running = false;
    p->exitCode = code;
    p->terminated = terminated;
    p->endedAtCall = callIndex ? callIndex() : 0;
    for (auto w = windows_.begin(); w != windows_.end();) {
        if (w->second.owner == pid) {
            std::erase(zorder_, w->first);
            w = windows_.erase(w);
        } else {
            ++w;
        }
    }
}

const Process* World::FindProcess(ProcessId pid) const {
    auto it = byPid_.find(pid);
    return it == byPid_.end() ? nullptr : &processes_[it->second];
}

Process* World::FindProcess(ProcessId pid) {
    auto it = byPid_.find(pid);
    return it == byPid_.end() ? nullptr : &processes_[it->second];
}

bool World::IsRunning(ProcessId pid) const {
    const Process* p = FindProcess(pid);
    return p != nullptr && p->running;
}

std::vector<const Process*> World::Processes() const {
    std::vector<const Process*> out;
    for (const auto& p : processes_) out.push_back(&p);
    return out;
}

std::vector<ProcessId> World::RunningWithImage(std::wstring_view image) const {
    std::vector<ProcessId> out;
    for (const auto& [pid, index] : byPid_)
        if (processes_[index].running && EqualNoCase(processes_[index].image, image)) out.push_back(pid);
    return out;
}

// ---- windows -----------------------------------------------------------------------------

Hwnd World::AddWindow(const Window& window) {
    const Hwnd hwnd = nextHwnd_;
    nextHwnd_ += 2;
    Window w = window;
    w.hwnd = hwnd;
    if (const Process* owner = FindProcess(w.owner)) w.ownerSerial = owner->serial;
    history_[hwnd] = w;
    windows_[hwnd] = std::move(w);
    zorder_.insert(zorder_.begin(), hwnd);
    return hwnd;
}

void World::RemoveWindow(Hwnd hwnd) {
    windows_.erase(hwnd);
    std::erase(zorder_, hwnd);
}

const Window* World::FindWindowRecord(Hwnd hwnd) const {
    auto it = windows_.find(hwnd);
    return it == windows_.end() ? nullptr : &it->second;
}

void World::CloseRequested(Hwnd hwnd) {
    const Window* w = FindWindowRecord(hwnd);
    if (w == nullptr) return;
    const ProcessId owner = w->owner;
    const std::int64_t at = clock_.NowMs() + w->closeDelayMs;
    switch (w->onClose) {
        case OnClose::Ignore:
            break;
        case OnClose::DestroyWindow:
            clock_.At(at, [this, hwnd] { RemoveWindow(hwnd); });
            break;
        case OnClose::ExitProcess:
            clock_.At(at, [this, owner] { ExitProcess(owner, 0); });
            break;
    }
}

// ---- handles -----------------------------------------------------------------------------

KernelHandle World::OpenProcessHandle(ProcessId pid) {
    auto it = byPid_.find(pid);
    if (it == byPid_.end() || (!processes_[it->second].running && HandlesOpenTo(pid) == 0)) return 0;
    const KernelHandle h = nextHandle_;
    nextHandle_ += 4;
    processHandles_[h] = it->second;
    return h;
}

const Process* World::ProcessOfHandle(KernelHandle handle) const {
    auto it = processHandles_.find(handle);
    return it == processHandles_.end() ? nullptr : &processes_[it->second];
}

std::size_t World::HandlesOpenTo(ProcessId pid) const {
    const auto holder = byPid_.find(pid);
    if (holder == byPid_.end()) return 0;
    return static_cast<std::size_t>(std::count_if(processHandles_.begin(), processHandles_.end(),
                                                  [&](const auto& h) { return h.second == holder->second; }));
}

KernelHandle World::NewEvent(bool signalled) {
    const KernelHandle h = nextHandle_;
    nextHandle_ += 4;
    events_[h] = signalled;
    return h;
}

std::optional<bool> World::EventSignalled(KernelHandle event) const {
    auto it = events_.find(event);
    if (it == events_.end()) return std::nullopt;
    return it->second;
}

bool World::SetEventState(KernelHandle event, bool signalled) {
    auto it = events_.find(event);
    if (it == events_.end()) return false;
    it->second = signalled;
    return true;
}

KernelHandle World::NewToken(const std::wstring& user, bool elevated) {
    const KernelHandle h = nextHandle_;
    nextHandle_ += 4;
    tokens_[h] = Token{user, elevated};
    return h;
}

const std::wstring* World::UserOfToken(KernelHandle token) const {
    auto it = tokens_.find(token);
    return it == tokens_.end() ? nullptr : &it->second.user;
}

std::optional<bool> World::ElevationOfToken(KernelHandle token) const {
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::nullopt;
    return it->second.elevated;
}

KernelHandle World::NewMutex(const std::wstring& name, bool* exists) {
    *exists = std::find(mutexesHeldElsewhere.begin(), mutexesHeldElsewhere.end(), name) != mutexesHeldElsewhere.end();
    for (const auto& [handle, open] : mutexes_) *exists = *exists || open == name;
    const KernelHandle h = nextHandle_;
    nextHandle_ += 4;
    mutexes_[h] = name;
    return h;
}

bool World::CloseHandle(KernelHandle handle) {
    return events_.erase(handle) + processHandles_.erase(handle) + mutexes_.erase(handle) + fileHandles_.erase(handle) +
               tokens_.erase(handle) !=
           0;
}

// ---- files -------------------------------------------------------------------------------

void World::SetFile(const std::wstring& path, const FileRecord& file) { files_[FilePath(path)] = file; }

bool World::HasFileEntry(std::wstring_view path) const { return files_.count(FilePath(path)) != 0; }

KernelHandle World::OpenFileHandle(std::wstring_view path) {
    const std::wstring key = FilePath(path);
    FileRecord file;
    if (const auto entry = files_.find(key); entry != files_.end()) {
        file = entry->second;
    } else {
        // On the volume of its drive: a copy on D: is never on the server's C: volume.
        const std::uint64_t drive = key.size() > 1 && key[1] == L':' ? static_cast<std::uint64_t>(key[0]) : 0;
        file = ownFiles_.emplace(key, FileRecord{kOwnFilesVolume + drive, ownFiles_.size() + 1}).first->second;
    }
    const KernelHandle h = nextHandle_;
    nextHandle_ += 4;
    fileHandles_[h] = file;
    return h;
}

const FileRecord* World::FileOfHandle(KernelHandle handle) const {
    auto it = fileHandles_.find(handle);
    return it == fileHandles_.end() ? nullptr : &it->second;
}

}  // namespace rd::sim
