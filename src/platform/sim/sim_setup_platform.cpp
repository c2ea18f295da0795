/*
 * Answers the setup program's system calls from maps and sets that a test fills beforehand, and
 * keeps what the program registers or prints for the test to read. RegisterTask stores the XML
 * under the task's name, and GetTask later takes that same text apart with ElementText, so a test
 * sees what the XML really says. Named and Boolean then turn element texts into enum values and
 * flags. Lookups compare keys exactly, letter case included.
 */
#include "platform/sim/sim_setup_platform.h"

namespace rd::sim {

namespace {

constexpr std::uint32_t kDriveFixed = 3;
constexpr std::uint32_t kFileAttributeNormal = 0x80;

// Works in a single pass and never rescans its output, so an escaped ampersand followed by "lt;"
// ends as the text of an entity and not as a bracket.
std::wstring Resolved(const std::wstring& text) {
    static const std::pair<const wchar_t*, wchar_t> kEntities[] = {
        {L"&lt;", L'<'}, {L"&gt;", L'>'}, {L"&quot;", L'"'}, {L"&apos;", L'\''}, {L"&amp;", L'&'}};
    std::wstring out;
    // The loop has no step of its own: each turn moves on by the length of a matched entity or by
    // one character.
    for (std::size_t i = 0; i < text.size();) {
        bool matched = false;
        for (const auto& [entity, c] : kEntities) {
            const std::wstring e(entity);
            // compare clips at the end of the text, so an entity cut short there simply fails to
            // match.
            if (text.compare(i, e.size(), e) == 0) {
                out += c;
                i += e.size();
                matched = true;
                break;
            }
        }
        if (!matched) out += text[i++];
    }
    return out;
}

// A missing element and a text that is not in the list both give nullopt. The comparison is exact,
// so "password" does not match "Password".
template <class T>
std::optional<T> Named(const std::optional<std::wstring>& text, std::initializer_list<std::pair<const wchar_t*, T>> names) {
    if (!text) return std::nullopt;
    for (const auto& [name, value] : names)
        if (*text == name) return value;
    return std::nullopt;
}

std::optional<bool> Boolean(const std::optional<std::wstring>& text) {
    return Named<bool>(text, {{L"true", true}, {L"false", false}});
}

}  // namespace

std::optional<std::wstring> ElementText(const std::wstring& xml, const std::wstring& name) {
    // This is a plain text search, not a parser: a start tag with attributes or a self-closing tag
    // is not found.
    const std::wstring open = L"<" + name + L">", close = L"</" + name + L">";
    const std::size_t begin = xml.find(open);
    if (begin == std::wstring::npos) return std::nullopt;
    const std::size_t end = xml.find(close, begin + open.size());
    if (end == std::wstring::npos) return std::nullopt;
    // Entities are resolved only after the cut, so an escaped bracket in the text cannot pass for
    // a tag. For a Priority element holding 5 at the start of the text, begin is 0, the start tag
    // takes 10 characters, end is 11 and one character is cut out. An element with nothing in it
    // gives an empty string, not nullopt.
    return Resolved(xml.substr(begin + open.size(), end - begin - open.size()));
}

std::uint32_t SimSetupPlatform::GetDriveTypeW(std::wstring_view root) {
    const auto it = driveTypes.find(std::wstring(root));
    return it == driveTypes.end() ? kDriveFixed : it->second;
}

bool SimSetupPlatform::WNetGetConnectionW(std::wstring_view drive, std::wstring* remote) {
    const auto it = connections.find(std::wstring(drive));
    // The caller's string keeps its old value on failure.
    if (it == connections.end()) return false;
    *remote = it->second;
    return true;
}

bool SimSetupPlatform::QueryDosDeviceW(std::wstring_view drive, std::wstring* target) {
    // A drive without an entry still succeeds, with the target of an ordinary volume, so a test
    // lists only drives that lead elsewhere.
    const auto it = dosDevices.find(std::wstring(drive));
    *target = it == dosDevices.end() ? L"\\Device\\HarddiskVolume2" : it->second;
    return true;
}

std::uint32_t SimSetupPlatform::GetFileAttributesW(std::wstring_view path) {
    return files.count(std::wstring(path)) > 0 ? kFileAttributeNormal : kInvalidFileAttributes;
}

bool SimSetupPlatform::LookupAccountNameW(std::wstring_view account, std::wstring* sid) {
    const auto it = accounts.find(std::wstring(account));
    if (it == accounts.end()) return false;
    *sid = it->second;
    return true;
}

std::uint32_t SimSetupPlatform::RegisterTask(std::wstring_view name, const std::wstring& xml) {
    // A set failure stops here, before anything is stored: an earlier task of that name and the
    // count stay as they were.
    if (registerFailure != 0) return registerFailure;
    // Registering a name again replaces its XML. Two registrations of one name leave one task and
    // a count of 2.
    tasks[std::wstring(name)] = xml;
    ++registrations;
    return 0;
}

std::uint32_t SimSetupPlatform::GetTask(std::wstring_view name, RegisteredTask* task) {
    const auto it = tasks.find(std::wstring(name));
    if (it == tasks.end()) return kHresultFileNotFound;
    // Elements are looked up by name alone in the whole text, wherever they are nested, and the
    // first one counts.
    const std::wstring& x = it->second;
    *task = RegisteredTask{};
    // Without a Command there is no action to fill in. Missing Arguments or WorkingDirectory
    // become empty strings, while the optional settings below stay unset.
    if (const std::optional<std::wstring> command = ElementText(x, L"Command"))
        task->action = RegisteredTask::Exec{*command, ElementText(x, L"Arguments").value_or(L""),
                                            ElementText(x, L"WorkingDirectory").value_or(L"")};
    task->userId = ElementText(x, L"UserId");
    task->logonType = Named<LogonType>(ElementText(x, L"LogonType"),
                                       {{L"InteractiveToken", LogonType::InteractiveToken},
                                        {L"Password", LogonType::Password},
                                        {L"S4U", LogonType::S4U}});
    task->runLevel = Named<RunLevel>(ElementText(x, L"RunLevel"),
                                     {{L"LeastPrivilege", RunLevel::Least}, {L"HighestAvailable", RunLevel::Highest}});
    // stoi throws if the text does not begin with a number. Without the element, the field keeps
    // its initial value.
    if (const std::optional<std::wstring> priority = ElementText(x, L"Priority")) task->priority = std::stoi(*priority);
    task->disallowStartIfOnBatteries = Boolean(ElementText(x, L"DisallowStartIfOnBatteries"));
    task->stopIfGoingOnBatteries = Boolean(ElementText(x, L"StopIfGoingOnBatteries"));
    task->startWhenAvailable = Boolean(ElementText(x, L"StartWhenAvailable"));
    task->multipleInstances = Named<InstancesPolicy>(ElementText(x, L"MultipleInstancesPolicy"),
                                                     {{L"IgnoreNew", InstancesPolicy::IgnoreNew},
                                                      {L"Parallel", InstancesPolicy::Parallel},
                                                      {L"Queue", InstancesPolicy::Queue},
                                                      {L"StopExisting", InstancesPolicy::StopExisting}});
    task->executionTimeLimit = ElementText(x, L"ExecutionTimeLimit");
    return 0;
}

std::uint32_t SimSetupPlatform::DeleteTask(std::wstring_view name) {
    return tasks.erase(std::wstring(name)) > 0 ? 0 : kHresultFileNotFound;
}

void SimSetupPlatform::WriteConsoleW(Stream stream, std::wstring_view text, bool) {
    (stream == Stream::Out ? out : err) += text;
}

}  // namespace rd::sim
