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

// Ticks are 100 ns long, so 10,000 of them make one millisecond.
constexpr std::int64_t kTicksPerMs = 10000;
// 36,000,000,000 ticks, more than 32 bits hold: the LL makes the whole product 64-bit, and the day
// and 30-day steps built from it stay 64-bit too.
constexpr std::int64_t kHourTicks = 3600LL * 1000 * kTicksPerMs;

std::wstring Repeat(const std::wstring& text, int times) {
    std::wstring out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Argument texts; the heavy ones (hundreds or thousands of checks) come later in the list.
const std::vector<std::wstring>& Arguments() {
    // A choice keeps only the place of its text here, so inserting or moving a text changes what
    // existing seeds mean. It is built once, on first use, since two of the texts are made by
    // Repeat.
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
// These three counts cut Arguments() into runs that Generate draws from: places 0 to 19, 20 to 27
// and 28 to 33, with 34 and 35 left for the longest allowance. A text added to a run needs its
// count raised, or the later runs begin one text early.
constexpr int kFewChecks = 20;       // the first ones: at most a few checks
constexpr int kLightArguments = 28;  // then texts that are no number
constexpr int kHeavyArguments = 6;   // then those of minutes

// Costs of a server call, in virtual ms, against their 30-second limit.
const std::int64_t kCallCosts[] = {0, 20, 3000, 12000, 29000, 31000, kNever};
// An empty entry means that the server stays after its shutdown call. It differs from a time of 0,
// which would be an exit at once.
const std::optional<std::int64_t> kExitAfterShutdown[] = {2000, 100, 2500, 4000, 60000, std::nullopt};
// Entry by entry the behaviour that kOnCloseNames puts in words; a change to one table needs the
// same change in the other.
const OnClose kOnClose[] = {OnClose::ExitProcess, OnClose::Ignore, OnClose::DestroyWindow};
const char* const kOnCloseNames[] = {"exits", "ignores it", "destroys its window and stays"};
const std::int64_t kCloseDelays[] = {300, 0, 2000, 6000};
// The empty title at place 1 stands for a server without a window: Apply then sets no title, and
// DescribeChoice says "no window".
const char* const kServerTitles[] = {"Domivane Home Server", "", "DOMIVANE HOME SERVER", "domivane"};
const char* const kDecoyTitles[] = {"Domivane notes.txt - Notepad", "domivane - web page",
                                    "DOMIVANE backup", "Notepad", "Domivane", "Domi"};
const wchar_t* const kDecoyImages[] = {L"notepad.exe", L"browser.exe", L"DomivaneTools.exe",
                                       L"Domivane.exe.bak"};

// The operations of FailableOps() that a seed's first fault choices name; those added since
// are drawn from the later stream (kIdentityOps of them) and the users' stream (the rest).
constexpr int kFirstFailableOps = 34;
// The places in FailableOps() follow on from each other: 0 to 33 for the first stream, 34 and 35
// for these, 36 to 38 for the users' operations, 39 and 40 for the thread route. Generate adds up
// the counts to find where each group starts, so a group can grow only at the cost of moving those
// after it.
constexpr int kIdentityOps = 2;
constexpr int kUsersOps = 3;
constexpr int kThreadRouteOps = 2;

// Generate draws a code with pick(8), the length of this table; an entry added here is not drawn
// until that number grows as well.
const std::uint32_t kCodes[] = {5, 6, 8, 87, 1450, 0x80004005u, 0x80010108u, 0x800706BAu};

// The place of a mode is its case number in Apply's switch. Generate draws over the size of this
// list, so a mode appended here also changes which mode existing seeds get.
const std::vector<std::string>& WmiModes() {
    static const std::vector<std::string> kModes = {
        "answers", "cannot be bound", "fails every query", "answers 0 from count k on",
        "hangs from query k on", "takes 11 s per query", "takes 3 s to bind",
        "counts no number", "counts 70000", "cannot be bound from bind k on",
    };
    return kModes;
}

// ExternalStartMs wraps its index with a written 5, which has to stay the length of this table.
const std::int64_t kExternalStartMs[] = {300, 1500, 5000, 20000, 45000};

// A fault's second range: from a call after its first range (of one or two calls) on.
std::pair<int, int> SecondRangeOf(const Choice& c) {
    // FirstCall counts from 0 and calls from 1. The 2 steps over the longest bounded first range,
    // and SecondRangeFrom is at least 1 when there is a second range, so at least one call between
    // the two goes unfaulted. With FirstCall 2 and two calls, the first range is calls 3 and 4;
    // SecondRangeFrom 1 gives 2 + 1 + 2 + 1 = 6, and call 5 is left alone. A first range without
    // end covers the second one as well.
    const int first = c[FaultField::FirstCall] + 1 + 2 + c[FaultField::SecondRangeFrom];
    const int mode = c[FaultField::SecondRangeMode];
    return {first, mode == 0 ? first : mode == 1 ? rd::sim::kEveryCall : first + 1};
}

// AtAnyMs is stored one too high so that 0 can mean "not set, use the table": 1 stands for 0 ms
// and 60000 for 59999 ms.
std::int64_t ExternalStartMs(const Choice& c) {
    return c[ExternalStartField::AtAnyMs] ? c[ExternalStartField::AtAnyMs] - 1
                                          : kExternalStartMs[static_cast<std::size_t>(c[ExternalStartField::At]) % 5];
}
const std::int64_t kStepAtMs[] = {0, 500, 2500, 10000};
// Paired by place with kStepNames. Apply tells a step back by its sign alone, and the entries at
// places 0, 2 and 4 are negative.
const std::int64_t kStepTicks[] = {-kHourTicks, kHourTicks, -30 * 24 * kHourTicks, 24 * kHourTicks, -kTicksPerMs};
const char* const kStepNames[] = {"an hour back", "an hour forward", "30 days back", "a day forward", "1 ms back"};

// The hook that Apply sets for a race compares the action with these places as plain numbers, so
// the order is part of its logic.
const char* const kRaceActions[] = {
    "the server's windows go", "the server's process exits",
    "the server's process exits and its ID passes to notepad.exe with a \"Domivane notes\" window",
    "the server's process exits and its ID passes to svchost.exe", "someone starts a new server",
    "the server's process exits and its ID passes to a new Domivane.exe of the installation folder",
};
// The length of kRaceActions. Generate does not use it: it draws 0 to 4 from the first stream and
// puts 5 in from the later one, which leaves the older draws as they were.
constexpr int kRaceActionCount = 6;

const std::int64_t kMessageFromMs[] = {0, 500, 3000, 29000};
const std::int64_t kMessageEveryMs[] = {10, 250, 999, 1};
// With the tables above, the longest series is 500 messages 999 ms apart from 29000 ms on, its
// last one at 29000 + 499 * 999 = 527501 ms.
const int kMessageCounts[] = {5, 50, 500};
// A server busy in a long operation: which member it turns away, until when, and how.
const char* const kBusyMembers[] = {"server.GetAppPath", "server.shutdown", "server.create"};
// The last entry outlasts the 30 s that a call may take, while the others end well within them.
const std::int64_t kBusyUntilMs[] = {3000, 500, 8000, 45000};
const std::int32_t kBusyCodes[] = {rd::kServerBusy, rd::kCallRejected};
const char* const kBusyCodeNames[] = {"retry later", "call rejected"};
// What identifies the server's file and the copy's: the sharing of a 64-bit index on ReFS, a
// file system that tells no IDs (0 or all ones), and one without FileIdInfo.
const char* const kFileKinds[] = {"the copy's file shares the server's 64-bit index but not its 128-bit ID",
                                  "every file's ID reads 0", "every file's ID reads all ones",
                                  "the file system has no FileIdInfo"};

// Wraps the index, so a choice with a number too large for its table still names an entry: 7 in a
// table of 5 gives entry 2. DescribeChoice and Apply both read their tables through this, which
// keeps the words and the set-up on the same entry even then.
template <class T, std::size_t N> const T& At(const T (&table)[N], int i) {
    return table[static_cast<std::size_t>(i) % N];
}

// Gives printable ASCII only, so that tabs, line ends and characters outside ASCII can be told
// apart in a report. Past 40 characters the text is cut and its full length given instead: "0."
// with 3000 zeros and a 1 shows its first 40 characters, then "...(3003 characters)".
std::string Quote(const std::wstring& text) {
    std::string out = "\"";
    std::size_t shown = 0;
    for (wchar_t c : text) {
        // The count goes up before the test, so a text of exactly 40 characters is shown whole;
        // the 41st triggers the cut.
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
    // The count stands at 41 only after a cut, and a cut text gets no closing quote.
    return out + (shown > 40 ? "" : "\"");
}

// kNever has to be caught before the number is printed: it is a marker and not a duration to show.
std::string CostName(std::int64_t ms) { return ms == kNever ? "never answers" : std::to_string(ms) + " ms"; }

}  // namespace

// RangeOf and DescribeChoice reduce the stored place by the size of this list. Appending leaves
// every place below the old size alone, and the drawing is bounded by the group counts, so a new
// operation is not drawn until a count covers it.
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

// Generate draws over the size of this list for races and for memory running out. Unlike
// FailableOps(), even an operation added at the end therefore changes what existing seeds pick.
const std::vector<std::string>& RaceOps() {
    static const std::vector<std::string> kOps = {
        "GetWindowThreadProcessId", "PostMessageA", "IsWindow", "OpenProcess", "GetExitCodeProcess",
        "TerminateProcess", "GetWindow", "QueryFullProcessImageName", "GetProcessTimes",
        "CreateToolhelp32Snapshot", "server.shutdown", "server.GetAppPath", "wmi.ExecQuery",
        "StartProgram", "EnumProcesses", "FindWindowA", "GetParent", "MsgWaitForMultipleObjects",
    };
    return kOps;
}

// The exact command line of the run, worked out from the choice alone, so DescribeChoice shows the
// same text that Apply hands to the desktop. With a comma as separator "0.05" becomes "0,05" and
// "1.5." becomes "1,5,", while "0,05" stays. KeepsFullStops has no effect without the comma.
std::wstring ArgumentOf(const Choice& global) {
    const auto& args = Arguments();
    std::wstring text = args[static_cast<std::size_t>(global[GlobalField::Argument]) % args.size()];
    // Written with the locale's separator, unless the choice says as it stands.
    if (global[GlobalField::CommaSeparator] && !global[GlobalField::KeepsFullStops])
        for (auto& c : text)
            if (c == L'.') c = L',';
    return text;
}

namespace {

// A fault on the operation of that place, its calls and error drawn by pick, in this order.
template <class Pick>
Choice FaultOn(int op, Pick& pick) {
    // The caller's expression for op is evaluated before this body, so the operation is the first
    // number drawn, then the call, the range and the code. The second range is left unset here;
    // Generate may add one at its end.
    Choice c;
    c.kind = Kind::Fault;
    c[FaultField::Op] = op;
    c[FaultField::FirstCall] = pick(5);
    c[FaultField::Range] = pick(3);
    c[FaultField::Code] = pick(8);
    return c;
}

}  // namespace

// The same seed gives the same scenario everywhere: the standard fixes the output of mt19937_64,
// and the numbers are reduced with a plain remainder because the standard distributions may differ
// between libraries. The choices come out with the global one first and the servers right behind
// it. Apply reads the global one by its place, and a step further down reaches the first server
// the same way.
Scenario Generate(std::uint64_t seed) {
    // The product may wrap, which is well defined for unsigned numbers. Each stream has a
    // multiplier and an offset of its own, so they differ even for seed 0, where the engines get
    // 1, 7, 11, 13, 19 and 17.
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + 1);
    // Gives 0 to n - 1 and takes exactly one number from the stream; n must be above 0. The order
    // and the number of these draws are what a seed means: one more or one fewer changes
    // everything drawn later from the same stream.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    // Uses up one draw whatever the outcome. In "chance(70) ? 0 : pick(7)" a second one is taken
    // only in the other case, so changing a percentage also shifts the draws that follow.
    auto chance = [&](int percent) { return pick(100) < percent; };
    // Choices added later draw from a stream of their own: a seed keeps what it chose before.
    std::mt19937_64 later(seed * 0xD1B54A32D192ED03ULL + 7);
    // The same reduction over the second engine. Its draws may stand between those of pick without
    // disturbing them, since the two engines share no state.
    auto pickLater = [&](int n) { return static_cast<int>(later() % static_cast<std::uint64_t>(n)); };
    auto chanceLater = [&](int percent) { return pickLater(100) < percent; };

    Scenario s;
    s.seed = seed;
    Choice global;
    global.kind = Kind::Global;
    // Mostly a few checks; minutes now and then; the longest allowance rarely.
    const int weight = pick(1000);
    // Out of 1000 seeds about 2 get the longest allowance, 38 minutes, 80 a text that is no number
    // and 880 a few checks. Each branch takes one draw, so the choice made here does not shift the
    // numbers after it.
    if (weight < 2) global[GlobalField::Argument] = kLightArguments + kHeavyArguments + pick(2);
    else if (weight < 40) global[GlobalField::Argument] = kLightArguments + pick(kHeavyArguments);
    else if (weight < 120) global[GlobalField::Argument] = kFewChecks + pick(kLightArguments - kFewChecks);
    else global[GlobalField::Argument] = pick(kFewChecks);
    global[GlobalField::CommaSeparator] = chance(20) ? 1 : 0;
    global[GlobalField::KeepsFullStops] = chance(10) ? 1 : 0;
    // The second draw may give 0 too, so the service simply answers in about 64 of 100 seeds.
    global[GlobalField::ServiceMode] = chance(60) ? 0 : pick(static_cast<int>(WmiModes().size()));
    // Drawn for every mode, though only those that begin "from count, query or bind k on" use it;
    // drawing it under a condition would shift the stream.
    global[GlobalField::ServiceFromCall] = pick(4);
    global[GlobalField::ClassUnregistered] = chance(5) ? 1 : 0;
    global[GlobalField::MutexHeldElsewhere] = chance(2) ? 1 : 0;
    s.choices.push_back(global);

    // About 8 of 100 seeds have no server, 69 have one and 23 have two.
    const int servers = chance(8) ? 0 : (chance(75) ? 1 : 2);
    for (int i = 0; i < servers; ++i) {
        Choice c;
        c.kind = Kind::Server;
        // The first server is in the installation folder, now and then in another session. Only a
        // second one can be the copy, so a scenario never has the copy as its sole server.
        c[ServerField::Place] = i == 0 ? (chance(5) ? 2 : 0) : pick(3);
        c[ServerField::CreateCost] = chance(70) ? 0 : pick(7);
        c[ServerField::GetAppPathCost] = chance(70) ? 0 : pick(7);
        c[ServerField::ShutdownCost] = chance(70) ? 0 : pick(7);
        // Three independent bits: 1 for create, 2 for GetAppPath, 4 for shutdown. A 5 makes create
        // and shutdown raise.
        c[ServerField::Raises] = chance(85) ? 0 : pick(8);
        c[ServerField::AppPathAnswer] = chance(75) ? 0 : pick(6);
        c[ServerField::ExitAfterShutdown] = chance(40) ? 0 : pick(6);
        c[ServerField::OnClose] = pick(3);
        c[ServerField::CloseDelay] = chance(60) ? 0 : pick(4);
        // Four independent bits: 1 exit code unreadable, 2 termination refused, 4 image
        // unreadable, 8 cannot be opened. A 6 is a server that refuses termination and hides its
        // image.
        c[ServerField::Refusals] = chance(70) ? 0 : pick(16);
        c[ServerField::Title] = chance(70) ? 0 : pick(4);
        s.choices.push_back(c);
    }
    // A quarter of the seeds have one to three decoys. The count is drawn once, before the loop,
    // and the decoys then follow each other in the stream.
    for (int i = pick(4) == 0 ? 1 + pick(3) : 0; i > 0; --i) {
        Choice c;
        c.kind = Kind::Decoy;
        c[DecoyField::Title] = pick(6);
        c[DecoyField::Image] = pick(4);
        c[DecoyField::BelowServers] = pick(2);
        c[DecoyField::OnClose] = pick(3);
        c[DecoyField::CloseDelay] = pick(4);
        s.choices.push_back(c);
    }
    for (int i = chance(40) ? 1 + pick(2) : 0; i > 0; --i) {
        // Bounded by the constant and not by the size of the list, so operations appended to
        // FailableOps() leave these draws as they are.
        s.choices.push_back(FaultOn(pick(kFirstFailableOps), pick));
    }
    for (int i = chance(30) ? 1 + pick(2) : 0; i > 0; --i) {
        Choice c;
        c.kind = Kind::Race;
        c[RaceField::Op] = pick(static_cast<int>(RaceOps().size()));
        c[RaceField::Call] = pick(6);
        // This draw stays at 5 although there are six actions; widening it would change the action
        // of existing seeds. The sixth comes in on the next line, over the number already drawn.
        c[RaceField::Action] = pick(5);
        if (chanceLater(15)) c[RaceField::Action] = 5;
        // May name a second server where the scenario has only one, or none. The race then has no
        // target, and Apply lets only the start of a new server happen.
        c[RaceField::Server] = pick(2);
        s.choices.push_back(c);
    }
    // The process list failing together with a server that cannot be read, nor perhaps opened:
    // then only the census can tell that it runs.
    if (chanceLater(3) && servers > 0) {
        // Place 1 is the first server, because the servers are added directly after the global
        // choice; the test for servers above keeps this from hitting another kind of choice. The
        // bits are added to those drawn before: 1 with 4 and 8 becomes 13.
        s.choices[1][ServerField::Refusals] |= 4 | (chanceLater(50) ? 8 : 0);
        Choice c;
        c.kind = Kind::Fault;
        c[FaultField::Op] = static_cast<int>(
            std::find(FailableOps().begin(), FailableOps().end(), "CreateToolhelp32Snapshot") - FailableOps().begin());
        c[FaultField::FirstCall] = pickLater(2);
        // From the drawn call, the first or the second, on to the end of the run, so that no later
        // process list succeeds either.
        c[FaultField::Range] = 1;
        c[FaultField::Code] = pickLater(8);
        s.choices.push_back(c);
    }
    if (chanceLater(10)) {
        Choice c;
        c.kind = Kind::Messages;
        c[MessagesField::From] = pickLater(4);
        c[MessagesField::Every] = pickLater(4);
        c[MessagesField::Count] = pickLater(3);
        s.choices.push_back(c);
    }
    // A call that reads the identity of a file fails: the text of its path decides.
    if (chanceLater(5)) {
        // Places 34 and 35, drawn wholly from the later stream.
        s.choices.push_back(FaultOn(kFirstFailableOps + pickLater(kIdentityOps), pickLater));
    }
    // Memory runs out just before a call: the run ends with exit code 5.
    if (chanceLater(1)) {
        Choice c;
        c.kind = Kind::OutOfMemory;
        c[OutOfMemoryField::Op] = pickLater(static_cast<int>(RaceOps().size()));
        c[OutOfMemoryField::Call] = pickLater(6);
        s.choices.push_back(c);
    }
    // The first stream goes on here where the races left it; what was drawn from the later stream
    // in between has not moved it.
    if (chance(10)) {
        Choice c;
        c.kind = Kind::ExternalStart;
        c[ExternalStartField::At] = pick(5);
        c[ExternalStartField::StaysAfterShutdown] = pick(2);
        s.choices.push_back(c);
    }
    if (chance(10)) {
        Choice c;
        c.kind = Kind::ClockStep;
        c[ClockStepField::At] = pick(4);
        c[ClockStepField::Step] = pick(5);
        s.choices.push_back(c);
    }
    // Drawn from a stream of their own, so that every earlier choice of a seed stays as it was.
    std::mt19937_64 busy(seed * 0x94D049BB133111EBULL + 11);
    auto pickBusy = [&](int n) { return static_cast<int>(busy() % static_cast<std::uint64_t>(n)); };
    // One draw is taken from the new stream even when no choice comes of it, the same pattern as
    // in the streams below.
    if (pickBusy(100) < 6) {
        Choice c;
        c.kind = Kind::Busy;
        c[BusyField::Member] = pickBusy(3);
        c[BusyField::Until] = pickBusy(4);
        c[BusyField::Code] = pickBusy(2);
        s.choices.push_back(c);
    }
    // Another user's Domivane.exe, what identifies the files and the calls that read users and
    // IDs: a stream of their own again.
    std::mt19937_64 users(seed * 0xBF58476D1CE4E5B9ULL + 13);
    auto pickUsers = [&](int n) { return static_cast<int>(users() % static_cast<std::uint64_t>(n)); };
    if (pickUsers(100) < 6) {
        Choice c;
        c.kind = Kind::Stranger;
        c[StrangerField::InCopyFolder] = pickUsers(2);
        c[StrangerField::UserUnreadable] = pickUsers(100) < 20 ? 1 : 0;
        c[StrangerField::NoWindow] = pickUsers(2);
        s.choices.push_back(c);
    }
    if (pickUsers(100) < 5) {
        Choice c;
        c.kind = Kind::Files;
        c[FilesField::Identity] = pickUsers(4);
        s.choices.push_back(c);
    }
    if (pickUsers(100) < 4) {
        // Places 36 to 38. It follows the two draws for the stranger and the files in the same
        // stream, so whether those choices were made decides which numbers it gets.
        s.choices.push_back(FaultOn(kFirstFailableOps + kIdentityOps + pickUsers(kUsersOps), pickUsers));
    }
    // The route to the windows by their threads fails: a stream of its own.
    std::mt19937_64 threads(seed * 0x9FB21C651E98DF25ULL + 19);
    auto pickThreads = [&](int n) { return static_cast<int>(threads() % static_cast<std::uint64_t>(n)); };
    if (pickThreads(100) < 4) {
        s.choices.push_back(FaultOn(kFirstFailableOps + kIdentityOps + kUsersOps + pickThreads(kThreadRouteOps), pickThreads));
    }
    // Faults over a second range of calls, and servers started from outside at any time: a
    // stream of their own again, that only adds numbers of a choice that were 0.
    std::mt19937_64 variety(seed * 0x2545F4914F6CDD1DULL + 17);
    auto pickVariety = [&](int n) { return static_cast<int>(variety() % static_cast<std::uint64_t>(n)); };
    // Runs last, over the finished list, so that faults from every stream can get a second range.
    // Numbers are drawn only for faults and outside starts, in list order; a further fault earlier
    // in the list would shift those of the choices behind it.
    for (Choice& c : s.choices) {
        if (c.kind == Kind::Fault && pickVariety(100) < 25) {
            // Starts at 1, since 0 stands for no second range.
            c[FaultField::SecondRangeFrom] = 1 + pickVariety(8);
            c[FaultField::SecondRangeMode] = pickVariety(3);
        }
        if (c.kind == Kind::ExternalStart && pickVariety(100) < 50)
            c[ExternalStartField::AtAnyMs] = 1 + pickVariety(60000);
    }
    return s;
}

// Has to read each number just as Apply does, or a report tells of another scenario than the one
// that ran. That is why both go through the same tables, At and the same range functions.
std::string DescribeChoice(const Choice& c) {
    std::ostringstream out;
    switch (c.kind) {
    case Kind::Global:
        // The k is printed for every mode and counts from 1, as Apply uses it.
        out << "argument " << Quote(ArgumentOf(c)) << ", decimal separator "
            << (c[GlobalField::CommaSeparator] ? "comma" : "full stop")
            << (c[GlobalField::CommaSeparator] && c[GlobalField::KeepsFullStops] ? " (the text keeps its full stops)"
                                                                                 : "")
            << ", management service " << WmiModes()[c[GlobalField::ServiceMode] % WmiModes().size()]
            << " (k=" << c[GlobalField::ServiceFromCall] + 1 << ")";
        if (c[GlobalField::ClassUnregistered]) out << ", the automation class is not registered";
        if (c[GlobalField::MutexHeldElsewhere]) out << ", another run holds the single-run mutex";
        break;
    case Kind::Server:
        out << "server "
            << (c[ServerField::Place] == 0   ? "in the installation folder"
                : c[ServerField::Place] == 1 ? "copy in D:\\Backup\\Domivane"
                                             : "in the installation folder, session 2, no window")
            << ": create " << CostName(At(kCallCosts, c[ServerField::CreateCost])) << ", GetAppPath "
            << CostName(At(kCallCosts, c[ServerField::GetAppPathCost])) << ", shutdown "
            << CostName(At(kCallCosts, c[ServerField::ShutdownCost]));
        if (c[ServerField::Raises] & 1) out << ", create raises";
        if (c[ServerField::Raises] & 2) out << ", GetAppPath raises";
        if (c[ServerField::Raises] & 4) out << ", shutdown raises";
        {
            // In the order of the cases on AppPathAnswer in Apply.
            static const char* const kAnswers[] = {"its folder", "its folder and a backslash", "its folder in capitals",
                                                   "an empty text", "nothing (empty)", "the number 7"};
            out << ", GetAppPath answers " << At(kAnswers, c[ServerField::AppPathAnswer]);
        }
        // Tests whether there is a time at all and not whether it is above 0.
        if (const auto exit = At(kExitAfterShutdown, c[ServerField::ExitAfterShutdown]))
            out << ", exits " << *exit << " ms after shutdown";
        else out << ", stays after shutdown";
        out << ", on WM_CLOSE " << At(kOnCloseNames, c[ServerField::OnClose]) << " after "
            << At(kCloseDelays, c[ServerField::CloseDelay]) << " ms";
        if (c[ServerField::Refusals] & 1) out << ", exit code unreadable";
        if (c[ServerField::Refusals] & 2) out << ", termination refused";
        if (c[ServerField::Refusals] & 4) out << ", image unreadable";
        if (c[ServerField::Refusals] & 8) out << ", cannot be opened";
        if (c[ServerField::Title] == 1) out << ", no window";
        else out << ", window \"" << At(kServerTitles, c[ServerField::Title]) << "\"";
        break;
    case Kind::Decoy:
        out << "decoy " << Narrow(At(kDecoyImages, c[DecoyField::Image])) << " window \""
            << At(kDecoyTitles, c[DecoyField::Title]) << "\" " << (c[DecoyField::BelowServers] ? "below" : "above")
            << " the servers, on WM_CLOSE " << At(kOnCloseNames, c[DecoyField::OnClose]) << " after "
            << At(kCloseDelays, c[DecoyField::CloseDelay]) << " ms";
        break;
    case Kind::Fault:
        // std::hex stays in force on a stream until it is changed, so std::dec has to come back
        // before the call number; otherwise call 10 would read "a".
        out << "fault: " << FailableOps()[c[FaultField::Op] % FailableOps().size()] << " fails with 0x" << std::hex
            << At(kCodes, c[FaultField::Code]) << std::dec << " at call " << c[FaultField::FirstCall] + 1
            << (c[FaultField::Range] == 0   ? " only"
                : c[FaultField::Range] == 1 ? " and every later one"
                                            : " and the next");
        if (c[FaultField::SecondRangeFrom])
            out << ", again from call " << SecondRangeOf(c).first
                << (c[FaultField::SecondRangeMode] == 0   ? " only"
                    : c[FaultField::SecondRangeMode] == 1 ? " on"
                                                          : " and the next");
        break;
    case Kind::Race:
        out << "race: just before call " << c[RaceField::Call] + 1 << " of "
            << RaceOps()[c[RaceField::Op] % RaceOps().size()] << ", " << At(kRaceActions, c[RaceField::Action])
            << " (server " << c[RaceField::Server] + 1 << ")";
        break;
    case Kind::ExternalStart:
        // ExternalStartMs settles whether the table's time or a free one holds, here and in Apply
        // alike.
        out << "someone starts a server at " << ExternalStartMs(c) << " ms"
            << (c[ExternalStartField::StaysAfterShutdown] ? ", one that stays after shutdown" : "");
        break;
    case Kind::ClockStep:
        out << "the system clock steps " << At(kStepNames, c[ClockStepField::Step]) << " at "
            << At(kStepAtMs, c[ClockStepField::At]) << " ms";
        break;
    case Kind::OutOfMemory:
        out << "memory runs out just before call " << c[OutOfMemoryField::Call] + 1 << " of "
            << RaceOps()[c[OutOfMemoryField::Op] % RaceOps().size()];
        break;
    case Kind::Messages:
        out << At(kMessageCounts, c[MessagesField::Count]) << " messages posted to the program's queue, one every "
            << At(kMessageEveryMs, c[MessagesField::Every]) << " ms from " << At(kMessageFromMs, c[MessagesField::From])
            << " ms";
        break;
    case Kind::Stranger:
        out << "another user's elevated Domivane.exe in this session, in "
            << Narrow(c[StrangerField::InCopyFolder] ? kCopyFolder : kInstallFolder)
            << (c[StrangerField::UserUnreadable] ? ", its user cannot be read" : "")
            << (c[StrangerField::NoWindow] ? ", no window" : ", window \"Domivane Home Server\"");
        break;
    case Kind::Files: out << At(kFileKinds, c[FilesField::Identity]); break;
    case Kind::Busy:
        out << "every server busy: " << At(kBusyMembers, c[BusyField::Member]) << " turned away ("
            << At(kBusyCodeNames, c[BusyField::Code]) << ") until " << At(kBusyUntilMs, c[BusyField::Until]) << " ms";
        break;
    }
    return out.str();
}

// One line for each choice, in the order of the list, which is also the order in which Apply goes
// through each kind.
std::string Describe(const Scenario& s) {
    std::ostringstream out;
    out << "seed " << s.seed << "\n";
    for (const Choice& c : s.choices) out << "  " << DescribeChoice(c) << "\n";
    return out.str();
}

std::string Narrow(const std::wstring& text) { return rd::sim::Narrow(text); }

// Both folders are used for the servers' scripts and again for the paths given to SetFile; the
// file records apply to the servers' images only while the two agree.
const wchar_t kInstallFolder[] = L"C:\\Program Files\\Domivane";
const wchar_t kCopyFolder[] = L"D:\\Backup\\Domivane";
const wchar_t kStrangerUser[] = L"S-1-5-21-1004336348-1177238915-682003330-1002";

namespace {

// A fault choice: the program's calls first..last of op fail with code.
struct FaultRange {
    // Calls count from 1 and both ends belong to the range; kEveryCall as the last one leaves it
    // open.
    std::string op;
    std::uint32_t code;
    int first;
    int last;
};

// The first range alone: FirstCall 0 is call 1, and Range picks that call only (0), all from it on
// (1), or it and the next (2).
FaultRange RangeOf(const Choice& c) {
    const int first = c[FaultField::FirstCall] + 1;
    const int last = c[FaultField::Range] == 0 ? first : c[FaultField::Range] == 1 ? rd::sim::kEveryCall : first + 1;
    return FaultRange{FailableOps()[c[FaultField::Op] % FailableOps().size()], At(kCodes, c[FaultField::Code]), first,
                      last};
}

// A member of the server or the service fails through its reply, any other call through the
// faults: the reply that op names, or nullptr.
rd::sim::Reply* ServerReply(const std::string& op, ServerScript& script) {
    // The pointer goes into the script passed in, so it is good only as long as that script. For
    // operations that are no member of the server, nullptr sends the caller elsewhere.
    if (op == "server.create") return &script.create;
    if (op == "server.GetAppPath") return &script.getAppPath;
    if (op == "server.shutdown") return &script.shutdown;
    return nullptr;
}
rd::sim::Reply* ServiceReply(const std::string& op, rd::sim::WmiFaults& wmi) {
    // Only these three belong to the service. CreateObject is not among them and fails through the
    // desktop's general faults.
    if (op == "GetObject") return &wmi.bind;
    if (op == "wmi.ExecQuery") return &wmi.query;
    if (op == "wmi.Count") return &wmi.count;
    return nullptr;
}

// The fault's ranges of calls: its first and, when it has one, its second.
std::vector<FaultRange> RangesOf(const Choice& c) {
    // One or two ranges, the second with the operation and code of the first.
    std::vector<FaultRange> ranges{RangeOf(c)};
    if (c[FaultField::SecondRangeFrom]) {
        const auto [first, last] = SecondRangeOf(c);
        // The new range copies the operation out of the first element before push_back runs, so
        // the vector may move its elements without harm.
        ranges.push_back(FaultRange{ranges.front().op, ranges.front().code, first, last});
    }
    return ranges;
}

void FailIn(rd::sim::Reply& reply, const FaultRange& f) {
    // Replies carry signed codes. The cast keeps the bits: 0x800706BA becomes -2147023174.
    reply.Fail(static_cast<std::int32_t>(f.code), f.first, f.last);
}

}  // namespace

namespace {
// Keeps, for each operation, the lowest call that some choice touches, whatever order the choices
// come in. emplace leaves an existing entry alone and reports it, and the minimum is then taken: a
// fault from call 3 and a race before call 1 leave 1.
void Touch(Setup& setup, const std::string& op, int call) {
    const auto [at, made] = setup.firstTouched.emplace(op, call);
    if (!made) at->second = std::min(at->second, call);
}
}  // namespace

// Turns the choices into desktop state and hooks, and returns what it arranged. The order matters:
// the scripts get their faults before a server starts from them, and the servers start before the
// races look up their IDs. The hooks hold a reference to the desktop, so it must outlive them, but
// none refers to the Setup, which leaves the function.
Setup Apply(const Scenario& s, SimDesktop& d) {
    Setup setup;
    const Choice& global = s.choices.at(0);
    d.commandLine = ArgumentOf(global);
    d.decimalSeparator = global[GlobalField::CommaSeparator] ? L"," : L".";
    // A fault on a member of the server is in every server's script, those started later too.
    auto scripted = [&s](ServerScript script) {
        // Works on a copy of the script and puts in every range that names a member of the server;
        // ranges of other operations get nullptr and are passed over.
        for (const Choice& c : s.choices) {
            if (c.kind != Kind::Fault) continue;
            for (const FaultRange& f : RangesOf(c))
                if (rd::sim::Reply* reply = ServerReply(f.op, script)) FailIn(*reply, f);
        }
        for (const Choice& c : s.choices)
            if (c.kind == Kind::Busy)
                ServerReply(At(kBusyMembers, c[BusyField::Member]), script)->rejects =
                    rd::sim::Rejection{At(kBusyCodes, c[BusyField::Code]), At(kBusyUntilMs, c[BusyField::Until])};
        return script;
    };
    for (const Choice& c : s.choices)
        if (c.kind == Kind::Busy) {
            setup.busyMember = At(kBusyMembers, c[BusyField::Member]);
            setup.busyUntilMs = At(kBusyUntilMs, c[BusyField::Until]);
        }
    // The desktop's own script gets the same faults and rejections as those built below.
    d.server = scripted(d.server);

    // Called twice, around the start of the servers: the order in which windows are added is what
    // puts a decoy below or above them.
    auto addDecoys = [&](int below) {
        for (const Choice& c : s.choices) {
            if (c.kind != Kind::Decoy || c[DecoyField::BelowServers] != below) continue;
            const auto pid = d.AddProcess(At(kDecoyImages, c[DecoyField::Image]));
            rd::sim::Window w;
            w.owner = pid;
            w.title = At(kDecoyTitles, c[DecoyField::Title]);
            w.className = "Decoy";
            w.onClose = At(kOnClose, c[DecoyField::OnClose]);
            w.closeDelayMs = At(kCloseDelays, c[DecoyField::CloseDelay]);
            d.world().AddWindow(w);
        }
    };
    addDecoys(1);
    for (const Choice& c : s.choices) {
        if (c.kind != Kind::Server) continue;
        ServerScript script;
        script.folder = c[ServerField::Place] == 1 ? kCopyFolder : kInstallFolder;
        script.create.costMs = At(kCallCosts, c[ServerField::CreateCost]);
        script.getAppPath.costMs = At(kCallCosts, c[ServerField::GetAppPathCost]);
        script.shutdown.costMs = At(kCallCosts, c[ServerField::ShutdownCost]);
        if (c[ServerField::Raises] & 1) script.create.raises = static_cast<std::int32_t>(0x80080005u);
        if (c[ServerField::Raises] & 2) script.getAppPath.raises = static_cast<std::int32_t>(0x80004005u);
        if (c[ServerField::Raises] & 4) script.shutdown.raises = static_cast<std::int32_t>(0x80004005u);
        // Case 0 leaves the script's own answer in place, which DescribeChoice words as "its
        // folder".
        switch (c[ServerField::AppPathAnswer] % 6) {
        case 1: script.appPath = Variant(script.folder + L"\\"); break;
        case 2: {
            std::wstring upper = script.folder;
            for (auto& ch : upper) ch = static_cast<wchar_t>(std::towupper(ch));
            script.appPath = Variant(upper);
            break;
        }
        // An empty text and, in the next case, an empty Variant are two different answers: one is
        // a string of no characters, the other holds no string at all.
        case 3: script.appPath = Variant(std::wstring()); break;
        case 4: script.appPath = Variant(); break;
        case 5: script.appPath = Variant(std::int32_t{7}); break;
        default: break;
        }
        script.exitAfterShutdownMs = At(kExitAfterShutdown, c[ServerField::ExitAfterShutdown]);
        script.onClose = At(kOnClose, c[ServerField::OnClose]);
        script.closeDelayMs = At(kCloseDelays, c[ServerField::CloseDelay]);
        // The choice's bits say what is refused and the script says what is allowed, hence the
        // negation here and below.
        script.exitCodeReadable = !(c[ServerField::Refusals] & 1);
        script.terminable = !(c[ServerField::Refusals] & 2);
        const int title = c[ServerField::Title] % 4;
        // Two separate reasons for no window: title place 1, or a server in the other session.
        script.hasWindow = title != 1 && c[ServerField::Place] != 2;
        if (script.hasWindow) {
            const std::string t = At(kServerTitles, title);
            // Widens character by character, which is right only while the titles are plain ASCII.
            script.title = std::wstring(t.begin(), t.end());
        }
        const auto pid = d.StartServer(scripted(script));
        // The session is set on the process record, which exists only once the server has started.
        if (c[ServerField::Place] == 2) d.world().FindProcess(pid)->session = 2;
        if (c[ServerField::Refusals] & 4) {
            // The fault is keyed by process ID, but the Setup notes the serial: a race may pass
            // the ID to another process, and the serial still names this one.
            d.faults.process[pid].imageUnreadable = true;
            setup.imageUnreadable.insert(d.world().FindProcess(pid)->serial);
        }
        if (c[ServerField::Refusals] & 8) {
            d.faults.process[pid].unopenable = true;
            setup.unopenable.insert(d.world().FindProcess(pid)->serial);
        }
        // In the order of the server choices, since a race names its target by its place in this
        // list.
        setup.servers.push_back(pid);
    }
    addDecoys(0);

    d.faults.classNotRegistered = global[GlobalField::ClassUnregistered] != 0;
    if (global[GlobalField::MutexHeldElsewhere])
        d.world().mutexesHeldElsewhere.push_back(L"Global\\RestartDomivane.SingleRun");
    // The first call affected, counted from 1. In mode 3 with k = 3, the first two counts are left
    // alone and those from the third on are 0.
    const int k = global[GlobalField::ServiceFromCall] + 1;
    auto& wmi = d.faults.wmi;
    switch (global[GlobalField::ServiceMode] % static_cast<int>(WmiModes().size())) {
    case 1: wmi.bind.raises = static_cast<std::int32_t>(0x80041003u); break;
    case 2: wmi.query.raises = static_cast<std::int32_t>(0x80041017u); break;
    // Hooked in just before call k, and the change then stays. Setting the answer here and now
    // would affect the calls before k as well.
    case 3: d.faults.Before("wmi.Count", k, [&d] { d.faults.wmi.countAnswer = Variant(std::int32_t{0}); }); break;
    case 4: d.faults.Before("wmi.ExecQuery", k, [&d] { d.faults.wmi.query.costMs = kNever; }); break;
    case 5: wmi.query.costMs = 11000; break;
    case 6: wmi.bind.costMs = 3000; break;
    case 7: wmi.countAnswer = Variant(L"x"); break;
    case 8: wmi.countAnswer = Variant(std::int32_t{70000}); break;
    case 9:
        // Unlike mode 1, the binds before the k-th are left to succeed, so the service can be lost
        // in the middle of a run.
        d.faults.Before("GetObject", k, [&d] { d.faults.wmi.bind.raises = static_cast<std::int32_t>(0x800706BAu); });
        break;
    default: break;
    }

    // A second pass, once the servers are there. Global, server, decoy and busy choices have been
    // dealt with above and fall to the default.
    for (const Choice& c : s.choices) {
        switch (c.kind) {
        case Kind::Fault: {
            for (const FaultRange& f : RangesOf(c)) {
                // A member of the server fails in the scripts already.
                if (rd::sim::Reply* reply = ServiceReply(f.op, d.faults.wmi)) FailIn(*reply, f);
                else if (f.op.rfind("server.", 0) != 0) d.faults.Fail(f.op, f.code, f.first, f.last);
                // Noted for every range, whichever way the fault was put in, members of the server
                // included.
                setup.faulted.insert(f.op);
                Touch(setup, f.op, f.first);
            }
            break;
        }
        case Kind::Race: {
            const std::string& op = RaceOps()[c[RaceField::Op] % RaceOps().size()];
            setup.raced.insert(op);
            Touch(setup, op, c[RaceField::Call] + 1);
            const std::size_t target = static_cast<std::size_t>(c[RaceField::Server]);
            // 0 stands for "no such server": with one server started, target 1 lies past the end
            // of the list.
            const rd::ProcessId pid = target < setup.servers.size() ? setup.servers[target] : 0;
            const int action = c[RaceField::Action] % kRaceActionCount;
            // The hook runs long after this loop, so it holds the ID, the action and a finished
            // script by value; only the desktop is held by reference.
            d.faults.Before(op, c[RaceField::Call] + 1, [&d, pid, action, fresh = scripted(ServerScript{})] {
                if (action == 4) {
                    d.StartServer(fresh);
                    return;
                }
                // Actions other than a new start need their server still running. It may have been
                // closed or terminated before this call came, and then the race has no effect.
                if (pid == 0 || !d.IsRunning(pid)) return;
                if (action == 0) {
                    // The windows are gathered first and removed afterwards, so that no removal
                    // changes the order while it is being walked.
                    std::vector<rd::Hwnd> gone;
                    for (const rd::Hwnd hwnd : d.world().ZOrder())
                        if (d.world().FindWindowRecord(hwnd)->owner == pid) gone.push_back(hwnd);
                    for (const rd::Hwnd hwnd : gone) d.RemoveWindow(hwnd);
                    return;
                }
                // Actions 1, 2, 3 and 5 all begin with the exit. Action 1 ends with it, as no case
                // below matches.
                d.ExitProcess(pid, 0);
                // The system gives the ID to no new process while a handle to the old is open.
                if (d.world().HandlesOpenTo(pid) > 0) return;
                if (action == 2) {
                    d.ReuseProcessId(pid, L"notepad.exe");
                    // A trap for whoever goes by the ID or the title: the same ID and a title that
                    // begins with Domivane, on a process that is no server and ignores WM_CLOSE.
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
            // No exit time means that the server stays; a new script's default is kept otherwise.
            if (c[ExternalStartField::StaysAfterShutdown]) script.exitAfterShutdownMs.reset();
            d.At(ExternalStartMs(c), [&d, script] { d.StartServer(script); });
            setup.externalStart = true;
            break;
        }
        case Kind::ClockStep:
            d.StepClock(At(kStepAtMs, c[ClockStepField::At]), At(kStepTicks, c[ClockStepField::Step]));
            // Only steps back are noted, with the time they happen. The smallest, 1 ms or 10,000
            // ticks, counts as much as the 30 days.
            if (At(kStepTicks, c[ClockStepField::Step]) < 0)
                setup.clockStepsBackAtMs.push_back(At(kStepAtMs, c[ClockStepField::At]));
            break;
        case Kind::OutOfMemory: {
            // The hook shares the flag with the Setup through its own pointer, so what it writes
            // still reaches the caller after the Setup has been returned.
            const std::shared_ptr<bool> ranOut = setup.memoryRanOut;
            const std::string& op = RaceOps()[c[OutOfMemoryField::Op] % RaceOps().size()];
            // The flag is set before the throw, as nothing after the throw runs; it tells the
            // caller that memory really ran out, which does not happen when the run makes fewer
            // calls of the operation.
            d.faults.Before(op, c[OutOfMemoryField::Call] + 1, [ranOut] {
                *ranOut = true;
                throw std::bad_alloc();
            });
            break;
        }
        case Kind::Stranger: {
            // A plain process and not one from StartServer. It is not added to setup.servers
            // either, so no race can name it as its target.
            rd::sim::ProcessPlan plan;
            plan.image = L"Domivane.exe";
            plan.folder = c[StrangerField::InCopyFolder] ? kCopyFolder : kInstallFolder;
            plan.user = kStrangerUser;
            const rd::ProcessId pid = d.AddProcess(plan);
            if (!c[StrangerField::NoWindow])
                d.AddWindow(pid, "Domivane Home Server", "DomivaneMain", OnClose::ExitProcess);
            d.faults.process[pid].elevated = true;
            setup.elevated.insert(d.world().FindProcess(pid)->serial);
            if (c[StrangerField::UserUnreadable]) {
                d.faults.process[pid].userUnreadable = true;
                setup.userUnreadable.insert(d.world().FindProcess(pid)->serial);
            }
            break;
        }
        case Kind::Files: {
            // Both records have the 64-bit index 42 and differ only in the last number, 7 against
            // 9, so a comparison of the index alone takes the two files for one.
            rd::sim::FileRecord server{0x5EB1CE0000000A11ULL, 42, 7}, copy{0x5EB1CE0000000A11ULL, 42, 9};
            // With server and copy equal in every number, the IDs cannot tell the two files apart,
            // in this case and in the next.
            if (c[FilesField::Identity] % 4 == 1) server = copy = rd::sim::FileRecord{0x5EB1CE00, 0, 0};
            if (c[FilesField::Identity] % 4 == 2) server = copy = rd::sim::FileRecord{0x5EB1CE00, ~0ULL, ~0ULL};
            if (c[FilesField::Identity] % 4 == 3)
                server = {0x5EB1CE00, 42, 0, false}, copy = {0x5EB1CE00, 43, 0, false};
            // The records are tied to the full paths and not to processes, so they hold for
            // servers started later from these folders too.
            d.world().SetFile(std::wstring(kInstallFolder) + L"\\Domivane.exe", server);
            d.world().SetFile(std::wstring(kCopyFolder) + L"\\Domivane.exe", copy);
            break;
        }
        case Kind::Messages: {
            const std::int64_t from = At(kMessageFromMs, c[MessagesField::From]),
                               every = At(kMessageEveryMs, c[MessagesField::Every]);
            // The callbacks do nothing: the posting is the whole effect. Five messages every 250
            // ms from 500 ms come at 500, 750, 1000, 1250 and 1500 ms.
            for (int i = 0; i < At(kMessageCounts, c[MessagesField::Count]); ++i) d.PostAt(from + i * every, [] {});
            break;
        }
        default: break;
        }
    }
    return setup;
}

}  // namespace soak
