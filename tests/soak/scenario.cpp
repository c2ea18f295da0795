// The scenario generator: what each choice's numbers mean, how a seed picks them, how they are
// told in words and how they set up a simulated desktop.
#include "scenario_world.h"

#include <algorithm>
#include <new>
#include <random>
#include <sstream>

namespace soak {

using rd::Variant;
using rd::sim::kNever;
using rd::sim::OnClose;
using rd::sim::ServerScript;
using rd::sim::SimDesktop;

namespace {

constexpr std::int64_t kTicksPerMs = 10000;
constexpr std::int64_t kHourTicks = 3600LL * 1000 * kTicksPerMs;

std::wstring Repeat(const std::wstring& text, int times) {
    std::wstring out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Argument texts; the heavy ones (hundreds or thousands of checks) come later in the list.
const std::vector<std::wstring>& Arguments() {
    static const std::vector<std::wstring> kArguments = {
        L"0.05", L"0", L"-1", L"0.01", L"0.1", L" 0.05 ", L"+0.05", L"5E-3", L"1e-2", L"0,05",
        L"-0.05", L"\t0.05\t", L"0.05e0", L"1e-400", L"0.125", L"0.375", L"0,125", L"-1e999",
        L"0." + Repeat(L"0", 3000) + L"1", Repeat(L"0", 1000) + L"0.05",
        // Not numbers: the default of five minutes.
        L"1.5.", L"0x1", L"\xFF10.05", L"\x00E9", L"0.05 minutes", L"1d-2", L"(1)", L"0.02\n",
        // Minutes.
        L"", L"abc", L"2 minutes", L"5", L"2", L"1e1",
        // The longest allowance.
        L"546.12", L"1e400",
    };
    return kArguments;
}
constexpr int kFewChecks = 20;       // the first ones: at most a few checks
constexpr int kLightArguments = 28;  // then texts that are no number
constexpr int kHeavyArguments = 6;   // then those of minutes

// Costs of a server call, in virtual ms, against their 30-second limit.
const std::int64_t kCallCosts[] = {0, 20, 3000, 12000, 29000, 31000, kNever};
const std::optional<std::int64_t> kExitAfterShutdown[] = {2000, 100, 2500, 4000, 60000, std::nullopt};
const OnClose kOnClose[] = {OnClose::ExitProcess, OnClose::Ignore, OnClose::DestroyWindow};
const char* const kOnCloseNames[] = {"exits", "ignores it", "destroys its window and stays"};
const std::int64_t kCloseDelays[] = {300, 0, 2000, 6000};
const char* const kServerTitles[] = {"Domivane Home Server", "", "DOMIVANE HOME SERVER", "domivane"};
const char* const kDecoyTitles[] = {"Domivane notes.txt - Notepad", "domivane - web page",
                                    "DOMIVANE backup", "Notepad", "Domivane", "Domi"};
const wchar_t* const kDecoyImages[] = {L"notepad.exe", L"browser.exe", L"DomivaneTools.exe",
                                       L"Domivane.exe.bak"};

// The operations of FailableOps() that a seed's first fault choices name; those added since
// are drawn from the later stream (kIdentityOps of them) and the users' stream (the rest).
constexpr int kFirstFailableOps = 34;
constexpr int kIdentityOps = 2;
constexpr int kUsersOps = 3;
constexpr int kThreadRouteOps = 2;

const std::uint32_t kCodes[] = {5, 6, 8, 87, 1450, 0x80004005u, 0x80010108u, 0x800706BAu};

const std::vector<std::string>& WmiModes() {
    static const std::vector<std::string> kModes = {
        "answers", "cannot be bound", "fails every query", "answers 0 from count k on",
        "hangs from query k on", "takes 11 s per query", "takes 3 s to bind",
        "counts no number", "counts 70000", "cannot be bound from bind k on",
    };
    return kModes;
}

const std::int64_t kExternalStartMs[] = {300, 1500, 5000, 20000, 45000};
// Numbers of a choice added since: a fault's second range (its first call, counted on from the
// first range's, and 0 only / 1 every later / 2 the next), and an external start's own time.
constexpr std::size_t kSecondRangeFrom = 4, kSecondRangeMode = 5, kStartAnyMs = 2;

// A fault's second range: from a call after its first range (of one or two calls) on.
std::pair<int, int> SecondRangeOf(const Choice& c) {
    const int first = c.k[1] + 1 + 2 + c.k[kSecondRangeFrom];
    const int mode = c.k[kSecondRangeMode];
    return {first, mode == 0 ? first : mode == 1 ? rd::sim::kEveryCall : first + 1};
}

std::int64_t ExternalStartMs(const Choice& c) {
    return c.k[kStartAnyMs] ? c.k[kStartAnyMs] - 1 : kExternalStartMs[static_cast<std::size_t>(c.k[0]) % 5];
}
const std::int64_t kStepAtMs[] = {0, 500, 2500, 10000};
const std::int64_t kStepTicks[] = {-kHourTicks, kHourTicks, -30 * 24 * kHourTicks, 24 * kHourTicks, -kTicksPerMs};
const char* const kStepNames[] = {"an hour back", "an hour forward", "30 days back", "a day forward", "1 ms back"};

const char* const kRaceActions[] = {
    "the server's windows go", "the server's process exits",
    "the server's process exits and its ID passes to notepad.exe with a \"Domivane notes\" window",
    "the server's process exits and its ID passes to svchost.exe", "someone starts a new server",
    "the server's process exits and its ID passes to a new Domivane.exe of the installation folder",
};
constexpr int kRaceActionCount = 6;

const std::int64_t kMessageFromMs[] = {0, 500, 3000, 29000};
const std::int64_t kMessageEveryMs[] = {10, 250, 999, 1};
const int kMessageCounts[] = {5, 50, 500};
// A server busy in a long operation: which member it turns away, until when, and how.
const char* const kBusyMembers[] = {"server.GetAppPath", "server.shutdown", "server.create"};
const std::int64_t kBusyUntilMs[] = {3000, 500, 8000, 45000};
const std::int32_t kBusyCodes[] = {rd::kServerBusy, rd::kCallRejected};
const char* const kBusyCodeNames[] = {"retry later", "call rejected"};
// What identifies the server's file and the copy's: the sharing of a 64-bit index on ReFS, a
// file system that tells no IDs (0 or all ones), and one without FileIdInfo.
const char* const kFileKinds[] = {"the copy's file shares the server's 64-bit index but not its 128-bit ID",
                                  "every file's ID reads 0", "every file's ID reads all ones",
                                  "the file system has no FileIdInfo"};

template <class T, std::size_t N> const T& At(const T (&table)[N], int i) {
    return table[static_cast<std::size_t>(i) % N];
}

std::string Quote(const std::wstring& text) {
    std::string out = "\"";
    std::size_t shown = 0;
    for (wchar_t c : text) {
        if (++shown > 40) {
            out += "...(" + std::to_string(text.size()) + " characters)";
            break;
        }
        if (c == L'\t') out += "\\t";
        else if (c == L'\n') out += "\\n";
        else if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c));
            out += buffer;
        }
    }
    return out + (shown > 40 ? "" : "\"");
}

std::string CostName(std::int64_t ms) { return ms == kNever ? "never answers" : std::to_string(ms) + " ms"; }

}  // namespace

const std::vector<std::string>& FailableOps() {
    // A seed names its fault's operation by its place here: the order stays.
    static const std::vector<std::string> kOps = {
        "GetWindow", "FindWindowA", "GetParent", "GetWindowThreadProcessId", "GetWindowTextA",
        "GetClassNameA", "IsWindow", "PostMessageA", "OpenProcess", "GetExitCodeProcess",
        "TerminateProcess", "CloseHandle", "EnumProcesses", "QueryFullProcessImageName",
        "CreateEventA", "SetEvent", "ResetEvent", "MsgWaitForMultipleObjects", "WaitForSingleObject",
        "CreateMainWindow", "DestroyWindow", "StartProgram", "CreateObject", "GetObject",
        "server.create", "server.GetAppPath", "server.shutdown", "wmi.ExecQuery", "wmi.Count",
        "CreateToolhelp32Snapshot", "GetProcessTimes", "ProcessIdToSessionId", "GetLongPathNameW",
        "CreateMutexW",
        // Added since: a seed's first faults draw from the operations above only (kFirstFailableOps).
        "CreateFileW", "GetFileInformationByHandle",
        // Added since, drawn from the users' stream alone.
        "GetFileInformationByHandleEx", "OpenProcessToken", "GetTokenInformation",
        // Added since, drawn from a stream of their own: the route to the windows by the threads.
        "CreateToolhelp32ThreadSnapshot", "EnumThreadWindows",
    };
    return kOps;
}

const std::vector<std::string>& RaceOps() {
    static const std::vector<std::string> kOps = {
        "GetWindowThreadProcessId", "PostMessageA", "IsWindow", "OpenProcess", "GetExitCodeProcess",
        "TerminateProcess", "GetWindow", "QueryFullProcessImageName", "GetProcessTimes",
        "CreateToolhelp32Snapshot", "server.shutdown", "server.GetAppPath", "wmi.ExecQuery",
        "StartProgram", "EnumProcesses", "FindWindowA", "GetParent", "MsgWaitForMultipleObjects",
    };
    return kOps;
}

std::wstring ArgumentOf(const Choice& global) {
    const auto& args = Arguments();
    std::wstring text = args[static_cast<std::size_t>(global.k[0]) % args.size()];
    // Written with the locale's separator, unless the choice says as it stands.
    if (global.k[1] && !global.k[6])
        for (auto& c : text)
            if (c == L'.') c = L',';
    return text;
}

Scenario Generate(std::uint64_t seed) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + 1);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    auto chance = [&](int percent) { return pick(100) < percent; };
    // Choices added later draw from a stream of their own: a seed keeps what it chose before.
    std::mt19937_64 later(seed * 0xD1B54A32D192ED03ULL + 7);
    auto pickLater = [&](int n) { return static_cast<int>(later() % static_cast<std::uint64_t>(n)); };
    auto chanceLater = [&](int percent) { return pickLater(100) < percent; };

    Scenario s;
    s.seed = seed;
    Choice global;
    global.kind = Kind::Global;
    // Mostly a few checks; minutes now and then; the longest allowance rarely.
    const int weight = pick(1000);
    if (weight < 2) global.k[0] = kLightArguments + kHeavyArguments + pick(2);
    else if (weight < 40) global.k[0] = kLightArguments + pick(kHeavyArguments);
    else if (weight < 120) global.k[0] = kFewChecks + pick(kLightArguments - kFewChecks);
    else global.k[0] = pick(kFewChecks);
    global.k[1] = chance(20) ? 1 : 0;
    global.k[6] = chance(10) ? 1 : 0;
    global.k[2] = chance(60) ? 0 : pick(static_cast<int>(WmiModes().size()));
    global.k[3] = pick(4);
    global.k[4] = chance(5) ? 1 : 0;
    global.k[5] = chance(2) ? 1 : 0;
    s.choices.push_back(global);

    const int servers = chance(8) ? 0 : (chance(75) ? 1 : 2);
    for (int i = 0; i < servers; ++i) {
        Choice c;
        c.kind = Kind::Server;
        c.k[0] = i == 0 ? (chance(5) ? 2 : 0) : pick(3);
        for (int j = 1; j <= 3; ++j) c.k[j] = chance(70) ? 0 : pick(7);
        c.k[4] = chance(85) ? 0 : pick(8);
        c.k[5] = chance(75) ? 0 : pick(6);
        c.k[6] = chance(40) ? 0 : pick(6);
        c.k[7] = pick(3);
        c.k[8] = chance(60) ? 0 : pick(4);
        c.k[9] = chance(70) ? 0 : pick(16);
        c.k[10] = chance(70) ? 0 : pick(4);
        s.choices.push_back(c);
    }
    for (int i = pick(4) == 0 ? 1 + pick(3) : 0; i > 0; --i) {
        Choice c;
        c.kind = Kind::Decoy;
        c.k[0] = pick(6);
        c.k[1] = pick(4);
        c.k[2] = pick(2);
        c.k[3] = pick(3);
        c.k[4] = pick(4);
        s.choices.push_back(c);
    }
    for (int i = chance(40) ? 1 + pick(2) : 0; i > 0; --i) {
        Choice c;
        c.kind = Kind::Fault;
        c.k[0] = pick(kFirstFailableOps);
        c.k[1] = pick(5);
        c.k[2] = pick(3);
        c.k[3] = pick(8);
        s.choices.push_back(c);
    }
    for (int i = chance(30) ? 1 + pick(2) : 0; i > 0; --i) {
        Choice c;
        c.kind = Kind::Race;
        c.k[0] = pick(static_cast<int>(RaceOps().size()));
        c.k[1] = pick(6);
        c.k[2] = pick(5);
        if (chanceLater(15)) c.k[2] = 5;
        c.k[3] = pick(2);
        s.choices.push_back(c);
    }
    // The process list failing together with a server that cannot be read, nor perhaps opened:
    // then only the census can tell that it runs.
    if (chanceLater(3) && servers > 0) {
        s.choices[1].k[9] |= 4 | (chanceLater(50) ? 8 : 0);
        Choice c;
        c.kind = Kind::Fault;
        c.k[0] = static_cast<int>(std::find(FailableOps().begin(), FailableOps().end(), "CreateToolhelp32Snapshot") -
                                  FailableOps().begin());
        c.k[1] = pickLater(2);
        c.k[2] = 1;
        c.k[3] = pickLater(8);
        s.choices.push_back(c);
    }
    if (chanceLater(10)) {
        Choice c;
        c.kind = Kind::Messages;
        c.k[0] = pickLater(4);
        c.k[1] = pickLater(4);
        c.k[2] = pickLater(3);
        s.choices.push_back(c);
    }
    // A call that reads the identity of a file fails: the text of its path decides.
    if (chanceLater(5)) {
        Choice c;
        c.kind = Kind::Fault;
        c.k[0] = kFirstFailableOps + pickLater(kIdentityOps);
        c.k[1] = pickLater(5);
        c.k[2] = pickLater(3);
        c.k[3] = pickLater(8);
        s.choices.push_back(c);
    }
    // Memory runs out just before a call: the run ends with exit code 5.
    if (chanceLater(1)) {
        Choice c;
        c.kind = Kind::OutOfMemory;
        c.k[0] = pickLater(static_cast<int>(RaceOps().size()));
        c.k[1] = pickLater(6);
        s.choices.push_back(c);
    }
    if (chance(10)) {
        Choice c;
        c.kind = Kind::ExternalStart;
        c.k[0] = pick(5);
        c.k[1] = pick(2);
        s.choices.push_back(c);
    }
    if (chance(10)) {
        Choice c;
        c.kind = Kind::ClockStep;
        c.k[0] = pick(4);
        c.k[1] = pick(5);
        s.choices.push_back(c);
    }
    // Drawn from a stream of their own, so that every earlier choice of a seed stays as it was.
    std::mt19937_64 busy(seed * 0x94D049BB133111EBULL + 11);
    auto pickBusy = [&](int n) { return static_cast<int>(busy() % static_cast<std::uint64_t>(n)); };
    if (pickBusy(100) < 6) {
        Choice c;
        c.kind = Kind::Busy;
        c.k[0] = pickBusy(3);
        c.k[1] = pickBusy(4);
        c.k[2] = pickBusy(2);
        s.choices.push_back(c);
    }
    // Another user's Domivane.exe, what identifies the files and the calls that read users and
    // IDs: a stream of their own again.
    std::mt19937_64 users(seed * 0xBF58476D1CE4E5B9ULL + 13);
    auto pickUsers = [&](int n) { return static_cast<int>(users() % static_cast<std::uint64_t>(n)); };
    if (pickUsers(100) < 6) {
        Choice c;
        c.kind = Kind::Stranger;
        c.k[0] = pickUsers(2);
        c.k[1] = pickUsers(100) < 20 ? 1 : 0;
        c.k[2] = pickUsers(2);
        s.choices.push_back(c);
    }
    if (pickUsers(100) < 5) {
        Choice c;
        c.kind = Kind::Files;
        c.k[0] = pickUsers(4);
        s.choices.push_back(c);
    }
    if (pickUsers(100) < 4) {
        Choice c;
        c.kind = Kind::Fault;
        c.k[0] = kFirstFailableOps + kIdentityOps + pickUsers(kUsersOps);
        c.k[1] = pickUsers(5);
        c.k[2] = pickUsers(3);
        c.k[3] = pickUsers(8);
        s.choices.push_back(c);
    }
    // The route to the windows by their threads fails: a stream of its own.
    std::mt19937_64 threads(seed * 0x9FB21C651E98DF25ULL + 19);
    auto pickThreads = [&](int n) { return static_cast<int>(threads() % static_cast<std::uint64_t>(n)); };
    if (pickThreads(100) < 4) {
        Choice c;
        c.kind = Kind::Fault;
        c.k[0] = kFirstFailableOps + kIdentityOps + kUsersOps + pickThreads(kThreadRouteOps);
        c.k[1] = pickThreads(5);
        c.k[2] = pickThreads(3);
        c.k[3] = pickThreads(8);
        s.choices.push_back(c);
    }
    // Faults over a second range of calls, and servers started from outside at any time: a
    // stream of their own again, that only adds numbers of a choice that were 0.
    std::mt19937_64 variety(seed * 0x2545F4914F6CDD1DULL + 17);
    auto pickVariety = [&](int n) { return static_cast<int>(variety() % static_cast<std::uint64_t>(n)); };
    for (Choice& c : s.choices) {
        if (c.kind == Kind::Fault && pickVariety(100) < 25) {
            c.k[kSecondRangeFrom] = 1 + pickVariety(8);
            c.k[kSecondRangeMode] = pickVariety(3);
        }
        if (c.kind == Kind::ExternalStart && pickVariety(100) < 50) c.k[kStartAnyMs] = 1 + pickVariety(60000);
    }
    return s;
}

std::string DescribeChoice(const Choice& c) {
    std::ostringstream out;
    switch (c.kind) {
    case Kind::Global:
        out << "argument " << Quote(ArgumentOf(c)) << ", decimal separator "
            << (c.k[1] ? "comma" : "full stop") << (c.k[1] && c.k[6] ? " (the text keeps its full stops)" : "") << ", management service " << WmiModes()[c.k[2] % WmiModes().size()]
            << " (k=" << c.k[3] + 1 << ")";
        if (c.k[4]) out << ", the automation class is not registered";
        if (c.k[5]) out << ", another run holds the single-run mutex";
        break;
    case Kind::Server:
        out << "server " << (c.k[0] == 0 ? "in the installation folder" : c.k[0] == 1 ? "copy in D:\\Backup\\Domivane"
                                                                                   : "in the installation folder, session 2, no window")
            << ": create " << CostName(At(kCallCosts, c.k[1])) << ", GetAppPath " << CostName(At(kCallCosts, c.k[2]))
            << ", shutdown " << CostName(At(kCallCosts, c.k[3]));
        if (c.k[4] & 1) out << ", create raises";
        if (c.k[4] & 2) out << ", GetAppPath raises";
        if (c.k[4] & 4) out << ", shutdown raises";
        {
            static const char* const kAnswers[] = {"its folder", "its folder and a backslash", "its folder in capitals",
                                                   "an empty text", "nothing (empty)", "the number 7"};
            out << ", GetAppPath answers " << At(kAnswers, c.k[5]);
        }
        if (const auto exit = At(kExitAfterShutdown, c.k[6])) out << ", exits " << *exit << " ms after shutdown";
        else out << ", stays after shutdown";
        out << ", on WM_CLOSE " << At(kOnCloseNames, c.k[7]) << " after " << At(kCloseDelays, c.k[8]) << " ms";
        if (c.k[9] & 1) out << ", exit code unreadable";
        if (c.k[9] & 2) out << ", termination refused";
        if (c.k[9] & 4) out << ", image unreadable";
        if (c.k[9] & 8) out << ", cannot be opened";
        if (c.k[10] == 1) out << ", no window";
        else out << ", window \"" << At(kServerTitles, c.k[10]) << "\"";
        break;
    case Kind::Decoy:
        out << "decoy " << Narrow(At(kDecoyImages, c.k[1])) << " window \"" << At(kDecoyTitles, c.k[0]) << "\" "
            << (c.k[2] ? "below" : "above") << " the servers, on WM_CLOSE " << At(kOnCloseNames, c.k[3]) << " after "
            << At(kCloseDelays, c.k[4]) << " ms";
        break;
    case Kind::Fault:
        out << "fault: " << FailableOps()[c.k[0] % FailableOps().size()] << " fails with 0x" << std::hex
            << At(kCodes, c.k[3]) << std::dec << " at call " << c.k[1] + 1
            << (c.k[2] == 0 ? " only" : c.k[2] == 1 ? " and every later one" : " and the next");
        if (c.k[kSecondRangeFrom])
            out << ", again from call " << SecondRangeOf(c).first
                << (c.k[kSecondRangeMode] == 0 ? " only" : c.k[kSecondRangeMode] == 1 ? " on" : " and the next");
        break;
    case Kind::Race:
        out << "race: just before call " << c.k[1] + 1 << " of " << RaceOps()[c.k[0] % RaceOps().size()] << ", "
            << At(kRaceActions, c.k[2]) << " (server " << c.k[3] + 1 << ")";
        break;
    case Kind::ExternalStart:
        out << "someone starts a server at " << ExternalStartMs(c) << " ms"
            << (c.k[1] ? ", one that stays after shutdown" : "");
        break;
    case Kind::ClockStep:
        out << "the system clock steps " << At(kStepNames, c.k[1]) << " at " << At(kStepAtMs, c.k[0]) << " ms";
        break;
    case Kind::OutOfMemory:
        out << "memory runs out just before call " << c.k[1] + 1 << " of " << RaceOps()[c.k[0] % RaceOps().size()];
        break;
    case Kind::Messages:
        out << At(kMessageCounts, c.k[2]) << " messages posted to the program's queue, one every "
            << At(kMessageEveryMs, c.k[1]) << " ms from " << At(kMessageFromMs, c.k[0]) << " ms";
        break;
    case Kind::Stranger:
        out << "another user's elevated Domivane.exe in this session, in " << Narrow(c.k[0] ? kCopyFolder : kInstallFolder)
            << (c.k[1] ? ", its user cannot be read" : "") << (c.k[2] ? ", no window" : ", window \"Domivane Home Server\"");
        break;
    case Kind::Files: out << At(kFileKinds, c.k[0]); break;
    case Kind::Busy:
        out << "every server busy: " << At(kBusyMembers, c.k[0]) << " turned away (" << At(kBusyCodeNames, c.k[2])
            << ") until " << At(kBusyUntilMs, c.k[1]) << " ms";
        break;
    }
    return out.str();
}

std::string Describe(const Scenario& s) {
    std::ostringstream out;
    out << "seed " << s.seed << "\n";
    for (const Choice& c : s.choices) out << "  " << DescribeChoice(c) << "\n";
    return out.str();
}

std::string Narrow(const std::wstring& text) { return rd::sim::Narrow(text); }

const wchar_t kInstallFolder[] = L"C:\\Program Files\\Domivane";
const wchar_t kCopyFolder[] = L"D:\\Backup\\Domivane";
const wchar_t kStrangerUser[] = L"S-1-5-21-1004336348-1177238915-682003330-1002";

namespace {

// A fault choice: the program's calls first..last of op fail with code.
struct FaultRange {
    std::string op;
    std::uint32_t code;
    int first;
    int last;
};

FaultRange RangeOf(const Choice& c) {
    const int first = c.k[1] + 1;
    const int last = c.k[2] == 0 ? first : c.k[2] == 1 ? rd::sim::kEveryCall : first + 1;
    return FaultRange{FailableOps()[c.k[0] % FailableOps().size()], At(kCodes, c.k[3]), first, last};
}

// A member of the server or the service fails through its reply, any other call through the
// faults: the reply that op names, or nullptr.
rd::sim::Reply* ServerReply(const std::string& op, ServerScript& script) {
    if (op == "server.create") return &script.create;
    if (op == "server.GetAppPath") return &script.getAppPath;
    if (op == "server.shutdown") return &script.shutdown;
    return nullptr;
}
rd::sim::Reply* ServiceReply(const std::string& op, rd::sim::WmiFaults& wmi) {
    if (op == "GetObject") return &wmi.bind;
    if (op == "wmi.ExecQuery") return &wmi.query;
    if (op == "wmi.Count") return &wmi.count;
    return nullptr;
}

// The fault's ranges of calls: its first and, when it has one, its second.
std::vector<FaultRange> RangesOf(const Choice& c) {
    std::vector<FaultRange> ranges{RangeOf(c)};
    if (c.k[kSecondRangeFrom]) {
        const auto [first, last] = SecondRangeOf(c);
        ranges.push_back(FaultRange{ranges.front().op, ranges.front().code, first, last});
    }
    return ranges;
}

void FailIn(rd::sim::Reply& reply, const FaultRange& f) {
    reply.Fail(static_cast<std::int32_t>(f.code), f.first, f.last);
}

}  // namespace

namespace {
void Touch(Setup& setup, const std::string& op, int call) {
    const auto [at, made] = setup.firstTouched.emplace(op, call);
    if (!made) at->second = std::min(at->second, call);
}
}  // namespace

Setup Apply(const Scenario& s, SimDesktop& d) {
    Setup setup;
    const Choice& global = s.choices.at(0);
    d.commandLine = ArgumentOf(global);
    d.decimalSeparator = global.k[1] ? L"," : L".";
    // A fault on a member of the server is in every server's script, those started later too.
    auto scripted = [&s](ServerScript script) {
        for (const Choice& c : s.choices) {
            if (c.kind != Kind::Fault) continue;
            for (const FaultRange& f : RangesOf(c))
                if (rd::sim::Reply* reply = ServerReply(f.op, script)) FailIn(*reply, f);
        }
        for (const Choice& c : s.choices)
            if (c.kind == Kind::Busy)
                ServerReply(At(kBusyMembers, c.k[0]), script)->rejects =
                    rd::sim::Rejection{At(kBusyCodes, c.k[2]), At(kBusyUntilMs, c.k[1])};
        return script;
    };
    for (const Choice& c : s.choices)
        if (c.kind == Kind::Busy) {
            setup.busyMember = At(kBusyMembers, c.k[0]);
            setup.busyUntilMs = At(kBusyUntilMs, c.k[1]);
        }
    d.server = scripted(d.server);

    auto addDecoys = [&](int below) {
        for (const Choice& c : s.choices) {
            if (c.kind != Kind::Decoy || c.k[2] != below) continue;
            const auto pid = d.AddProcess(At(kDecoyImages, c.k[1]));
            rd::sim::Window w;
            w.owner = pid;
            w.title = At(kDecoyTitles, c.k[0]);
            w.className = "Decoy";
            w.onClose = At(kOnClose, c.k[3]);
            w.closeDelayMs = At(kCloseDelays, c.k[4]);
            d.world().AddWindow(w);
        }
    };
    addDecoys(1);
    for (const Choice& c : s.choices) {
        if (c.kind != Kind::Server) continue;
        ServerScript script;
        script.folder = c.k[0] == 1 ? kCopyFolder : kInstallFolder;
        script.create.costMs = At(kCallCosts, c.k[1]);
        script.getAppPath.costMs = At(kCallCosts, c.k[2]);
        script.shutdown.costMs = At(kCallCosts, c.k[3]);
        if (c.k[4] & 1) script.create.raises = static_cast<std::int32_t>(0x80080005u);
        if (c.k[4] & 2) script.getAppPath.raises = static_cast<std::int32_t>(0x80004005u);
        if (c.k[4] & 4) script.shutdown.raises = static_cast<std::int32_t>(0x80004005u);
        switch (c.k[5] % 6) {
        case 1: script.appPath = Variant(script.folder + L"\\"); break;
        case 2: {
            std::wstring upper = script.folder;
            for (auto& ch : upper) ch = static_cast<wchar_t>(std::towupper(ch));
            script.appPath = Variant(upper);
            break;
        }
        case 3: script.appPath = Variant(std::wstring()); break;
        case 4: script.appPath = Variant(); break;
        case 5: script.appPath = Variant(std::int32_t{7}); break;
        default: break;
        }
        script.exitAfterShutdownMs = At(kExitAfterShutdown, c.k[6]);
        script.onClose = At(kOnClose, c.k[7]);
        script.closeDelayMs = At(kCloseDelays, c.k[8]);
        script.exitCodeReadable = !(c.k[9] & 1);
        script.terminable = !(c.k[9] & 2);
        const int title = c.k[10] % 4;
        script.hasWindow = title != 1 && c.k[0] != 2;
        if (script.hasWindow) {
            const std::string t = At(kServerTitles, title);
            script.title = std::wstring(t.begin(), t.end());
        }
        const auto pid = d.StartServer(scripted(script));
        if (c.k[0] == 2) d.world().FindProcess(pid)->session = 2;
        if (c.k[9] & 4) {
            d.faults.process[pid].imageUnreadable = true;
            setup.imageUnreadable.insert(d.world().FindProcess(pid)->serial);
        }
        if (c.k[9] & 8) {
            d.faults.process[pid].unopenable = true;
            setup.unopenable.insert(d.world().FindProcess(pid)->serial);
        }
        setup.servers.push_back(pid);
    }
    addDecoys(0);

    d.faults.classNotRegistered = global.k[4] != 0;
    if (global.k[5]) d.world().mutexesHeldElsewhere.push_back(L"Global\\RestartDomivane.SingleRun");
    const int k = global.k[3] + 1;
    auto& wmi = d.faults.wmi;
    switch (global.k[2] % static_cast<int>(WmiModes().size())) {
    case 1: wmi.bind.raises = static_cast<std::int32_t>(0x80041003u); break;
    case 2: wmi.query.raises = static_cast<std::int32_t>(0x80041017u); break;
    case 3: d.faults.Before("wmi.Count", k, [&d] { d.faults.wmi.countAnswer = Variant(std::int32_t{0}); }); break;
    case 4: d.faults.Before("wmi.ExecQuery", k, [&d] { d.faults.wmi.query.costMs = kNever; }); break;
    case 5: wmi.query.costMs = 11000; break;
    case 6: wmi.bind.costMs = 3000; break;
    case 7: wmi.countAnswer = Variant(L"x"); break;
    case 8: wmi.countAnswer = Variant(std::int32_t{70000}); break;
    case 9:
        d.faults.Before("GetObject", k, [&d] { d.faults.wmi.bind.raises = static_cast<std::int32_t>(0x800706BAu); });
        break;
    default: break;
    }

    for (const Choice& c : s.choices) {
        switch (c.kind) {
        case Kind::Fault: {
            for (const FaultRange& f : RangesOf(c)) {
                // A member of the server fails in the scripts already.
                if (rd::sim::Reply* reply = ServiceReply(f.op, d.faults.wmi)) FailIn(*reply, f);
                else if (f.op.rfind("server.", 0) != 0) d.faults.Fail(f.op, f.code, f.first, f.last);
                setup.faulted.insert(f.op);
                Touch(setup, f.op, f.first);
            }
            break;
        }
        case Kind::Race: {
            const std::string& op = RaceOps()[c.k[0] % RaceOps().size()];
            setup.raced.insert(op);
            Touch(setup, op, c.k[1] + 1);
            const std::size_t target = static_cast<std::size_t>(c.k[3]);
            const rd::ProcessId pid = target < setup.servers.size() ? setup.servers[target] : 0;
            const int action = c.k[2] % kRaceActionCount;
            d.faults.Before(op, c.k[1] + 1, [&d, pid, action, fresh = scripted(ServerScript{})] {
                if (action == 4) {
                    d.StartServer(fresh);
                    return;
                }
                if (pid == 0 || !d.IsRunning(pid)) return;
                if (action == 0) {
                    std::vector<rd::Hwnd> gone;
                    for (const rd::Hwnd hwnd : d.world().ZOrder())
                        if (d.world().FindWindowRecord(hwnd)->owner == pid) gone.push_back(hwnd);
                    for (const rd::Hwnd hwnd : gone) d.RemoveWindow(hwnd);
                    return;
                }
                d.ExitProcess(pid, 0);
                // The system gives the ID to no new process while a handle to the old is open.
                if (d.world().HandlesOpenTo(pid) > 0) return;
                if (action == 2) {
                    d.ReuseProcessId(pid, L"notepad.exe");
                    d.AddWindow(pid, "Domivane notes.txt - Notepad", "Edit", OnClose::Ignore);
                } else if (action == 3) {
                    d.ReuseProcessId(pid, L"svchost.exe", L"C:\\Windows\\System32");
                } else if (action == 5) {
                    d.ReuseProcessId(pid, L"Domivane.exe", kInstallFolder);
                    d.AddWindow(pid, "Domivane Home Server", "DomivaneMain", OnClose::ExitProcess);
                }
            });
            break;
        }
        case Kind::ExternalStart: {
            ServerScript script = scripted(ServerScript{});
            if (c.k[1]) script.exitAfterShutdownMs.reset();
            d.At(ExternalStartMs(c), [&d, script] { d.StartServer(script); });
            setup.externalStart = true;
            break;
        }
        case Kind::ClockStep:
            d.StepClock(At(kStepAtMs, c.k[0]), At(kStepTicks, c.k[1]));
            if (At(kStepTicks, c.k[1]) < 0) setup.clockStepsBackAtMs.push_back(At(kStepAtMs, c.k[0]));
            break;
        case Kind::OutOfMemory: {
            const std::shared_ptr<bool> ranOut = setup.memoryRanOut;
            d.faults.Before(RaceOps()[c.k[0] % RaceOps().size()], c.k[1] + 1, [ranOut] {
                *ranOut = true;
                throw std::bad_alloc();
            });
            break;
        }
        case Kind::Stranger: {
            rd::sim::ProcessPlan plan;
            plan.image = L"Domivane.exe";
            plan.folder = c.k[0] ? kCopyFolder : kInstallFolder;
            plan.user = kStrangerUser;
            const rd::ProcessId pid = d.AddProcess(plan);
            if (!c.k[2]) d.AddWindow(pid, "Domivane Home Server", "DomivaneMain", OnClose::ExitProcess);
            d.faults.process[pid].elevated = true;
            setup.elevated.insert(d.world().FindProcess(pid)->serial);
            if (c.k[1]) {
                d.faults.process[pid].userUnreadable = true;
                setup.userUnreadable.insert(d.world().FindProcess(pid)->serial);
            }
            break;
        }
        case Kind::Files: {
            rd::sim::FileRecord server{0x5EB1CE0000000A11ULL, 42, 7}, copy{0x5EB1CE0000000A11ULL, 42, 9};
            if (c.k[0] % 4 == 1) server = copy = rd::sim::FileRecord{0x5EB1CE00, 0, 0};
            if (c.k[0] % 4 == 2) server = copy = rd::sim::FileRecord{0x5EB1CE00, ~0ULL, ~0ULL};
            if (c.k[0] % 4 == 3) server = {0x5EB1CE00, 42, 0, false}, copy = {0x5EB1CE00, 43, 0, false};
            d.world().SetFile(std::wstring(kInstallFolder) + L"\\Domivane.exe", server);
            d.world().SetFile(std::wstring(kCopyFolder) + L"\\Domivane.exe", copy);
            break;
        }
        case Kind::Messages: {
            const std::int64_t from = At(kMessageFromMs, c.k[0]), every = At(kMessageEveryMs, c.k[1]);
            for (int i = 0; i < At(kMessageCounts, c.k[2]); ++i) d.PostAt(from + i * every, [] {});
            break;
        }
        default: break;
        }
    }
    return setup;
}

}  // namespace soak
