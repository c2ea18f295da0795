// The soak in the tests: a fixed block of seeds, each run held to the program's promises; a
// failing seed is shown with its scenario, shrunk. And the soak's own machinery: a seed always
// gives the same run, and shrinking keeps the failure while it drops what does not matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "soak.h"

namespace {

constexpr std::uint64_t kBlock = 400;  // about 20 s under ASan and UBSan

TEST(Soak, AFixedBlockOfSeedsKeepsEveryPromise) {
    soak::Tally tally;
    int failures = 0;
    for (std::uint64_t seed = 0; seed < kBlock; ++seed) {
        const soak::Scenario scenario = soak::Generate(seed);
        const soak::Outcome outcome = soak::Run(scenario);
        tally.Add(outcome);
        if (outcome.broken.empty() || ++failures > 3) continue;
        const soak::Scenario shrunk = soak::Shrink(scenario);
        std::string broken;
        for (const std::string& b : soak::Run(shrunk).broken) broken += "    " + b + "\n";
        ADD_FAILURE() << soak::Describe(scenario) << "shrunk to:\n" << soak::Describe(shrunk) << "  broke:\n"
                      << broken << "replay: soak_runner --replay " << seed;
    }
    EXPECT_EQ(failures, 0);
    std::cout << tally.Format();
}

// Seeds that once found a fault of the program or of the judge, each its own entry: an ID taken over between
// the first look's list and its open (11445, and 392246 where the open could not read the
// start), a server started between the look's time and its list (351257), a list set
// against a count of another moment (589576, 457625), and, the judge's, a copy that ended
// between the last look's list and its read, which that look could then not tell from a server
// started by others (33320), and two old servers asked to close by a walk each, the first
// walk's route by the threads failing while the second's showed both (2500106). Beyond the
// first million: this run's own process, whose image could not be read, taken for one that may
// be the server (1346763, 2226180); a list whose only unread ID was an old server's, held since
// the first look and found gone (2844604); a server whose image no look after the first list
// could read, which that list (or the read of the folder) had named, beside a census that
// falsely counts none (1531768, 2063804, 2328026); a copy in another folder that the first look
// read and the last look could not, taken for a server started by others (2029354); and, the
// judge's, a census whose count failed taken for a look (1134436), and a server opened at the
// first look whose start could not be read there, dated after the look by a step of the clock
// before it (1078613, 2121717, 2791160, 2899720, 2905856). And an old server held since the
// first look, taken for gone by an open of its ID that failed, its list then taken for a whole
// one (133433, 286151, 335043, 894096): its handle is asked instead; and one that is not held,
// whose ID the list of IDs has just shown, is not taken for gone by an open that finds no such
// process (1373616). A server the look listed
// though it started after the look began, whose start a later read told, taken for old again
// once no read could tell it (2786320); a window's owner read failing with IsWindow failing too,
// taken for a window that had gone (2680266); and, the judge's, a read of another process's
// start taken for a read of this one's (1159836, 1277999, 1368602), and a start first read
// after the close request held against it (2413588, 2988554). Beyond the third million: a
// count that fell while a process hidden from the list stayed, its larger count set against a
// later list that showed one started since (4295823, 5674399); a recount taken for one hidden
// from the list before it, where that one had ended and another started during it (3095639);
// and an old server the look before the start showed, which the first look could not list,
// taken for gone on a census of none once no list answered (3584608). The look before the
// start giving up a list of IDs after one failure: where the last list of the grace had shown the
// old server gone and the census was false or had no count (2613182, 2837918), and where the
// count had just gone down beside a process whose image could not be read (2572050); and an
// unread process that a list before the first look named as another program, taken for one
// that may be the server beside one started by others (2426174).
class FoundAFault : public testing::TestWithParam<std::uint64_t> {};

TEST_P(FoundAFault, KeepsEveryPromise) {
    const soak::Outcome outcome = soak::Run(soak::Generate(GetParam()));
    std::string broken;
    for (const std::string& b : outcome.broken) broken += "    " + b + "\n";
    EXPECT_TRUE(outcome.broken.empty()) << soak::Describe(soak::Generate(GetParam())) << broken;
}

INSTANTIATE_TEST_SUITE_P(Seeds, FoundAFault,
                         testing::Values(11445, 33320, 133433, 286151, 335043, 351257, 392246, 457625, 589576, 1373616,
                                         894096, 1078613, 1134436, 1159836, 1277999, 1346763, 1368602, 1531768, 2029354,
                                         2063804, 2121717, 2226180, 2328026, 2413588, 2500106, 2680266, 2786320, 2791160,
                                         2844604, 2899720, 2905856, 2988554, 2426174, 2572050, 2613182, 2837918, 3095639,
                                         3584608, 4295823, 5674399),
                         [](const testing::TestParamInfo<std::uint64_t>& info) {
                             return "Seed" + std::to_string(info.param);
                         });

TEST(Soak, ASeedGivesTheSameRunEveryTime) {
    for (const std::uint64_t seed : {7ULL, 4242ULL, 99991ULL}) {
        const soak::Outcome a = soak::Run(soak::Generate(seed), true);
        const soak::Outcome b = soak::Run(soak::Generate(seed), true);
        EXPECT_EQ(soak::Describe(soak::Generate(seed)), soak::Describe(soak::Generate(seed)));
        EXPECT_EQ(a.trace, b.trace) << seed;
        EXPECT_EQ(a.status, b.status) << seed;
    }
}

TEST(Soak, ShrinkingDropsWhatDoesNotMatterAndKeepsTheFailure) {
    // A failure that needs a hanging management service and a decoy titled "domivane - web
    // page", whatever else the seed chose.
    auto fails = [](const soak::Scenario& s) {
        bool decoy = false;
        for (const soak::Choice& c : s.choices)
            decoy = decoy || (c.kind == soak::Kind::Decoy && c[soak::DecoyField::Title] == 1);
        return decoy && s.choices[0][soak::GlobalField::ServiceMode] == 4;
    };
    std::uint64_t seed = 0;
    soak::Scenario s;
    while (!fails(s = soak::Generate(seed)) || s.choices.size() < 4) ++seed;
    int runs = 0;
    const soak::Scenario shrunk = soak::Shrink(s, fails, &runs);
    ASSERT_EQ(shrunk.choices.size(), 2u) << soak::Describe(shrunk);
    soak::Choice global, decoy;
    global[soak::GlobalField::ServiceMode] = 4;
    decoy[soak::DecoyField::Title] = 1;
    EXPECT_EQ(shrunk.choices[0].k, global.k);
    EXPECT_EQ(shrunk.choices[1].kind, soak::Kind::Decoy);
    EXPECT_EQ(shrunk.choices[1].k, decoy.k);
    EXPECT_GT(runs, 0);
}


// The judge's exemptions: a run where no program could keep the promise is named exempt, not
// failed; the same run with one source of truth given back must keep it outright.
soak::Scenario AndFault(soak::Scenario s, const std::string& faultOp, int faultMode);

soak::Scenario OneServer(int wmiMode, int serverFlags, const std::string& faultOp, int faultMode) {
    soak::Scenario s;
    soak::Choice global;
    global[soak::GlobalField::ServiceMode] = wmiMode;
    // The class not registered either: no folder from the server.
    global[soak::GlobalField::ClassUnregistered] = wmiMode != 0 ? 1 : 0;
    s.choices.push_back(global);
    soak::Choice server;
    server.kind = soak::Kind::Server;
    server[soak::ServerField::ExitAfterShutdown] = 5;  // stays after shutdown
    server[soak::ServerField::OnClose] = 1;            // and ignores the close request
    server[soak::ServerField::Refusals] = serverFlags;
    s.choices.push_back(server);
    return AndFault(std::move(s), faultOp, faultMode);
}

// The scenario, and faultOp failing from its first call on (faultMode 1), its first alone (0)
// or its first two (2).
soak::Scenario AndFault(soak::Scenario s, const std::string& faultOp, int faultMode) {
    soak::Choice fault;
    fault.kind = soak::Kind::Fault;
    const auto& ops = soak::FailableOps();
    fault[soak::FaultField::Op] = static_cast<int>(std::find(ops.begin(), ops.end(), faultOp) - ops.begin());
    fault[soak::FaultField::Range] = faultMode;
    s.choices.push_back(fault);
    return s;
}

// A scenario from its choices, each a kind and its numbers in the places of its fields (soak.h).
soak::Scenario Of(std::initializer_list<std::pair<soak::Kind, std::array<int, 11>>> choices) {
    soak::Scenario s;
    for (const auto& [kind, k] : choices) {
        soak::Choice c;
        c.kind = kind;
        c.k = k;
        s.choices.push_back(c);
    }
    return s;
}
constexpr soak::Kind kGlobal = soak::Kind::Global, kServer = soak::Kind::Server, kFault = soak::Kind::Fault,
                     kRace = soak::Kind::Race, kExternalStart = soak::Kind::ExternalStart,
                     kClockStep = soak::Kind::ClockStep, kDecoy = soak::Kind::Decoy;
// Fault numbers: the operation's place in the list, the call, 0 only / 1 every later / 2 the next
// (and the error: 0 access denied, 2 no memory).
constexpr int kOpenProcess = 8, kEnumProcesses = 12, kImageName = 13, kCreateEvent = 14, kSnapshot = 29,
              kProcessTimes = 30;
constexpr int kNoMemory = 2;
// Race numbers: the operation's place in the list, the call, what happens (3: the server exits
// and its ID passes to svchost.exe; 4: someone starts a server; 5: the server exits and its ID
// passes to a new Domivane.exe of the installation folder).
constexpr int kRaceWindowOwner = 0, kRaceImageName = 7, kRaceSnapshot = 9, kRaceQuery = 12, kIDPassesToSvchost = 3,
              kSomeoneStartsAServer = 4, kIDPassesToANewServer = 5;
// What the server's GetAppPath answers: 3 an empty text.
constexpr int kEmptyFolder = 3;
// Clock steps: when (0 at 0 ms, 1 at 500 ms), and how far (0 an hour back, 4 a millisecond back).
constexpr int kAtTheStart = 0, kAt500Ms = 1, kAnHourBack = 0, kAMillisecondBack = 4;

struct Exemption {
    const char* name;
    soak::Scenario exempt;  // no program could keep the promise here
    soak::Scenario near;    // one source given back: the promise holds outright
    const char* evidence;   // what the judge names as the evidence for exempt
};

void PrintTo(const Exemption& e, std::ostream* os) { *os << e.name; }

class JudgeExemption : public ::testing::TestWithParam<Exemption> {};

TEST_P(JudgeExemption, IsGivenOnlyWhereNoSourceCouldTell) {
    const soak::Outcome exempt = soak::Run(GetParam().exempt);
    EXPECT_TRUE(exempt.broken.empty()) << exempt.broken.front();
    const std::string evidence = GetParam().evidence;
    EXPECT_TRUE(std::any_of(exempt.known.begin(), exempt.known.end(),
                            [&](const std::string& k) { return k.find(evidence) != std::string::npos; }))
        << (exempt.known.empty() ? std::string("not exempt") : exempt.known.front());
    const soak::Outcome near = soak::Run(GetParam().near);
    EXPECT_TRUE(near.broken.empty()) << near.broken.front();
    EXPECT_TRUE(near.known.empty()) << near.known.front();
}

INSTANTIATE_TEST_SUITE_P(
    Soak, JudgeExemption,
    ::testing::Values(
        // No list, a census that tells none, an image that cannot be read and a process that
        // cannot be opened; with the census answering truly, the program must see it and start
        // none beside.
        Exemption{"NoSourceCanSeeTheServer", OneServer(3, 4 | 8, "CreateToolhelp32Snapshot", 1),
                  OneServer(0, 4 | 8, "CreateToolhelp32Snapshot", 1), "the census could not count"},
        // A list after the checks showed the old servers, which ended during the wait; after
        // the last pause no list of any kind and no census answers (the service hung earlier):
        // none is started, though none old remains. With the list of IDs back at the end, the
        // program sees that none runs and starts one.
        Exemption{"NoListNorCensusAtTheLookBeforeTheStart",
                  Of({{kGlobal, {8, 0, 4}}, {kServer, {0, 0, 0, 0, 0, 0, 4}}, {kServer, {}},
                      {kFault, {kEnumProcesses, 0, 1}}, {kFault, {kSnapshot, 4, 1}}}),
                  Of({{kGlobal, {8, 0, 4}}, {kServer, {0, 0, 0, 0, 0, 0, 4}}, {kServer, {}},
                      {kFault, {kEnumProcesses, 0, 0}}, {kFault, {kSnapshot, 4, 1}}}),
                  "after the program's last pause"},
        // The old server's ID passes to a new one; the open of it fails at the look and again
        // at the close request, so nothing tells the new one from the old. With the second
        // open answering, its start tells it is new, and it is left alone.
        Exemption{"NoReadOfTheStartBeforeTheCloseRequest",
                  Of({{kGlobal, {}}, {kServer, {0, 0, 0, 0, 0, 0, 3}}, {kFault, {kOpenProcess, 1, 2}},
                      {kRace, {17, 2, 5}}}),
                  Of({{kGlobal, {}}, {kServer, {0, 0, 0, 0, 0, 0, 3}}, {kFault, {kOpenProcess, 1, 0}},
                      {kRace, {17, 2, 5}}}),
                  "no call before this one could read its own start"},
        // Someone starts a server right before the first look's list; the open of it fails at
        // the look and again at the close request, so nothing tells it from one that ran then,
        // and its window is asked. With the second open answering, its start tells it is new,
        // and it is left alone (exit code 4).
        Exemption{"UndatedFromTheLookToTheAct",
                  Of({{kGlobal, {}}, {kFault, {kOpenProcess, 1, 2}}, {kRace, {kRaceSnapshot, 1, kSomeoneStartsAServer}}}),
                  Of({{kGlobal, {}}, {kFault, {kOpenProcess, 1, 0}}, {kRace, {kRaceSnapshot, 1, kSomeoneStartsAServer}}}),
                  "no call from that look until this one could read its start"},
        // Every call for the next window fails from the first on, and so does the thread list:
        // each walk fails at each of its three tries, the route by the threads fails too, and
        // the server, whose window stays, is terminated without its close request. With the
        // thread list answering, that route finds its window.
        Exemption{"WindowWalkKeepsFailing", AndFault(OneServer(0, 0, "GetWindow", 1), "CreateToolhelp32ThreadSnapshot", 1),
                  OneServer(0, 0, "GetWindow", 1), "the system failed every walk of the windows after the checks"},
        // So too where the owner of a window can never be read, and the windows of the
        // server's thread cannot either; with them answering, its window is asked.
        Exemption{"WindowWalkAndThreadWindowsKeepFailing",
                  AndFault(OneServer(0, 0, "GetWindowThreadProcessId", 1), "EnumThreadWindows", 1),
                  OneServer(0, 0, "GetWindowThreadProcessId", 1), "and the read of the windows by their threads"},
        // Neither list nor any image can be read and the census counts none: the server that
        // runs is told by no source, and one is started beside it. With the first look's list
        // answering, the server is seen by name and none is started beside it.
        Exemption{"NoSourceShowsTheOldServer",
                  Of({{kGlobal, {0, 0, 3}}, {kFault, {kImageName, 0, 1}}, {kFault, {kSnapshot, 0, 1}}}),
                  Of({{kGlobal, {0, 0, 3}}, {kFault, {kImageName, 0, 1}}, {kFault, {kSnapshot, 2, 1}}}),
                  "no read of its image or list showed it"},
        // So too for a server someone starts at 300 ms, after the old one has gone, when the
        // census counts none from the first count after the checks; with the images readable
        // after the first, the program sees it and starts none.
        Exemption{"NoSourceShowsTheServerStartedByOthers",
                  Of({{kGlobal, {0, 0, 3, 3}}, {kServer, {0, 0, 0, 0, 0, 0, 1}}, {kFault, {kImageName, 0, 1}},
                      {kFault, {kSnapshot, 1, 1}}, {kExternalStart, {}}}),
                  Of({{kGlobal, {0, 0, 3, 3}}, {kServer, {0, 0, 0, 0, 0, 0, 1}}, {kFault, {kImageName, 0, 0}},
                      {kFault, {kSnapshot, 1, 1}}, {kExternalStart, {}}}),
                  "no read of an image or list showed the other"},
        // The server's object cannot be had and no open of the server ever answers; its ID
        // passes to a new Domivane.exe, whose start cannot be read either: nothing tells it from
        // the old one, and none is started beside it. With the opens answering after the first
        // two, the new one's start reads as later than the look: a server of others (exit code 4).
        Exemption{"TookTheIDOfAnUndatedServer",
                  Of({{kGlobal, {}}, {kServer, {0, 0, 0, 0, 1}}, {kFault, {kOpenProcess, 0, 1, kNoMemory}},
                      {kRace, {kRaceWindowOwner, 0, kIDPassesToANewServer}}}),
                  Of({{kGlobal, {}}, {kServer, {0, 0, 0, 0, 1}}, {kFault, {kOpenProcess, 0, 2, kNoMemory}},
                      {kRace, {kRaceWindowOwner, 0, kIDPassesToANewServer}}}),
                  "its own start reads as before the first look or cannot be read"},
        // The first look cannot open the server; after it the clock steps an hour back and the
        // server's ID passes to a new one, whose start then reads as before the look: it is
        // taken for the one noted and asked to close. With the clock a millisecond back, its
        // start reads later than the look, and it is left alone (exit code 4).
        Exemption{"DatedAtTheLookByAClockStep",
                  Of({{kGlobal, {}}, {kServer, {0, 0, 0, 0, 0, 0, 5}}, {kFault, {kOpenProcess, 1, 0, kNoMemory}},
                      {kRace, {kRaceQuery, 1, kIDPassesToANewServer}}, {kClockStep, {kAt500Ms, kAnHourBack}}}),
                  Of({{kGlobal, {}}, {kServer, {0, 0, 0, 0, 0, 0, 5}}, {kFault, {kOpenProcess, 1, 0, kNoMemory}},
                      {kRace, {kRaceQuery, 1, kIDPassesToANewServer}}, {kClockStep, {kAt500Ms, kAMillisecondBack}}}),
                  "yet its start reads as no later than that look"},
        // The clock steps a millisecond back at the start, and the first look cannot open the
        // second server: its start, read later, is after the look, as a new server's would be,
        // and it is left running (exit code 4). With the step after the first look, the look's
        // moment is later than its start: it is old, and the server is restarted (exit code 0).
        Exemption{"DatedAfterTheLookByAClockStep",
                  Of({{kGlobal, {}}, {kServer, {}}, {kServer, {}}, {kFault, {kOpenProcess, 3, 0}},
                      {kClockStep, {kAtTheStart, kAMillisecondBack}}}),
                  Of({{kGlobal, {}}, {kServer, {}}, {kServer, {}}, {kFault, {kOpenProcess, 3, 0}},
                      {kClockStep, {kAt500Ms, kAMillisecondBack}}}),
                  "the clock stepped back before that look: its start reads as after it"},
        // So too where the first look opens the server but each read of its start fails: an
        // open that answered tells no start. With the step after the look, it is old.
        Exemption{"DatedAfterTheLookByAClockStepItsStartUnread",
                  Of({{kGlobal, {}}, {kServer, {0, 0, 0, 0, 0, 0, 5}}, {kFault, {kProcessTimes, 0, 2}},
                      {kClockStep, {kAtTheStart, kAMillisecondBack}}}),
                  Of({{kGlobal, {}}, {kServer, {0, 0, 0, 0, 0, 0, 5}}, {kFault, {kProcessTimes, 0, 2}},
                      {kClockStep, {kAt500Ms, kAMillisecondBack}}}),
                  "the clock stepped back before that look: its start reads as after it"},
        // No server; the census counts no number, every process list fails and so do the first
        // six lists of IDs, each look's three tries, the second look's the last look's: nothing
        // tells that none runs, and none is started (exit code 2). With that look's list of
        // IDs answering, the start goes ahead.
        Exemption{"NothingToldAtTheLastLook",
                  Of({{kGlobal, {0, 0, 7}}, {kFault, {kEnumProcesses, 0, 2}}, {kFault, {kEnumProcesses, 2, 2}},
                      {kFault, {kEnumProcesses, 4, 2}}, {kFault, {kSnapshot, 0, 1}}}),
                  Of({{kGlobal, {0, 0, 7}}, {kFault, {kEnumProcesses, 0, 2}}, {kFault, {kEnumProcesses, 2, 0}},
                      {kFault, {kSnapshot, 0, 1}}}),
                  "nothing could be told at the last look"}),
    [](const ::testing::TestParamInfo<Exemption>& info) { return std::string(info.param.name); });

// What others' servers do after the program's last look is held against what ran at that look:
// a server someone starts right before the start leaves exit code 0 kept, not exempt; the same
// server started before the look makes the run leave the start out (exit code 4).
struct LastLook {
    const char* name;
    soak::Scenario scenario;
    int status;
};

void PrintTo(const LastLook& c, std::ostream* os) { *os << c.name; }

class JudgedAtTheLastLook : public ::testing::TestWithParam<LastLook> {};

TEST_P(JudgedAtTheLastLook, KeepsThePromiseWithNoExemption) {
    const soak::Outcome outcome = soak::Run(GetParam().scenario);
    EXPECT_EQ(outcome.status, GetParam().status);
    EXPECT_TRUE(outcome.broken.empty()) << outcome.broken.front();
    EXPECT_TRUE(outcome.known.empty()) << outcome.known.front();
}

constexpr int kRaceStartProgram = 13;

INSTANTIATE_TEST_SUITE_P(
    Soak, JudgedAtTheLastLook,
    ::testing::Values(
        LastLook{"AServerStartedRightBeforeTheStart",
                 Of({{kGlobal, {}}, {kServer, {}}, {kRace, {kRaceStartProgram, 0, kSomeoneStartsAServer}}}), 0},
        LastLook{"AServerStartedBeforeTheLastLook",
                 Of({{kGlobal, {}}, {kServer, {}}, {kRace, {kRaceSnapshot, 2, kSomeoneStartsAServer}}}), 4},
        // A server started after the first look read the time but before its list: the list
        // shows it, its start reads later, so it is not old, and is left alone. So too when the
        // look cannot open it and a later read of its start tells it. Where no read of its own
        // start ever answers (the old server's answered), it is taken to have run at the look.
        LastLook{"AServerStartedBetweenTheLooksTimeAndItsList",
                 Of({{kGlobal, {}}, {kServer, {}}, {kRace, {kRaceSnapshot, 1, kSomeoneStartsAServer}}}), 4},
        LastLook{"AServerStartedBetweenTheLooksTimeAndItsListUnopenedThen",
                 Of({{kGlobal, {}}, {kFault, {kOpenProcess, 0, 2}}, {kRace, {kRaceSnapshot, 1, kSomeoneStartsAServer}}}),
                 4},
        LastLook{"AServerStartedBetweenTheLooksTimeAndItsListNeverDated",
                 Of({{kGlobal, {}}, {kFault, {kProcessTimes, 1, 1}}, {kRace, {kRaceSnapshot, 1, kSomeoneStartsAServer}}}),
                 0},
        // The server the component runtime started has gone after shutdown, a server of others
        // runs, and no image can be read. Where no list ever named the editor beside it, it may
        // be an old server, and none is started (exit code 2); where the first list, the look
        // for a server beyond reach, named it, its start tells it is that editor still, and
        // the server counted is the one of others (exit code 4).
        LastLook{"AnUnreadProcessThatMayBeOldBesideAServerOfOthers",
                 Of({{kGlobal, {}}, {kDecoy, {}}, {kFault, {kImageName, 0, 1}}, {kFault, {kSnapshot, 0, 1}},
                     {kExternalStart, {}}}),
                 2},
        LastLook{"AnUnreadProcessAnEarlierListNamedBesideAServerOfOthers",
                 Of({{kGlobal, {}}, {kDecoy, {}}, {kFault, {kImageName, 0, 1}}, {kFault, {kSnapshot, 1, 1}},
                     {kExternalStart, {}}}),
                 4},
        // The server gives no folder; every snapshot fails and no image can ever be read. The
        // server ends before the first look and its ID passes to svchost.exe, and someone starts
        // a server right after the first look's list: the census counts one, which may be
        // either ID the lists show, the first look's of them an old server (exit code 2). With
        // the images readable from the first look on, it names svchost.exe, and the one counted
        // has started since (exit code 4).
        LastLook{"AnUnnamedIdOfTheFirstLookBesideAServerStartedSince",
                 Of({{kGlobal, {}}, {kServer, {0, 0, 0, 0, 0, kEmptyFolder}}, {kFault, {kSnapshot, 0, 1}},
                     {kFault, {kImageName, 0, 1}}, {kRace, {kRaceImageName, 3, kSomeoneStartsAServer}},
                     {kRace, {kRaceImageName, 0, kIDPassesToSvchost}}}),
                 2},
        LastLook{"AnIdOfTheFirstLookNamedAsAnotherProgramBesideAServerStartedSince",
                 Of({{kGlobal, {}}, {kServer, {0, 0, 0, 0, 0, kEmptyFolder}}, {kFault, {kSnapshot, 0, 1}},
                     {kFault, {kImageName, 0, 2}}, {kRace, {kRaceImageName, 3, kSomeoneStartsAServer}},
                     {kRace, {kRaceImageName, 0, kIDPassesToSvchost}}}),
                 4}),
    [](const ::testing::TestParamInfo<LastLook>& info) { return std::string(info.param.name); });

// The server gives no folder (its class is not registered, or GetAppPath answers an empty
// text): a copy in D:\Backup\Domivane listed before the server leaves which is the server
// untold, and the run touches nothing (exit code 2); the same copy in the installation folder
// leaves one folder, and the server is restarted from it.
struct NoFolder {
    const char* name;
    soak::Scenario scenario;
    int status;
    bool leftAlone;
};

void PrintTo(const NoFolder& c, std::ostream* os) { *os << c.name; }

class JudgedWithNoFolder : public ::testing::TestWithParam<NoFolder> {};

TEST_P(JudgedWithNoFolder, TouchesNothingOnlyWhereTheFolderIsAmbiguous) {
    const soak::Outcome outcome = soak::Run(GetParam().scenario);
    EXPECT_EQ(outcome.status, GetParam().status);
    EXPECT_TRUE(outcome.broken.empty()) << outcome.broken.front();
    EXPECT_TRUE(outcome.known.empty()) << outcome.known.front();
    const bool leftAlone = std::find(outcome.courses.begin(), outcome.courses.end(), "folder ambiguous: nothing touched") !=
                           outcome.courses.end();
    EXPECT_EQ(leftAlone, GetParam().leftAlone);
}

constexpr int kCopyFolder = 1;

INSTANTIATE_TEST_SUITE_P(
    Soak, JudgedWithNoFolder,
    ::testing::Values(
        NoFolder{"ACopyBeforeTheServerTheClassUnregistered",
                 Of({{kGlobal, {0, 0, 0, 0, 1}}, {kServer, {kCopyFolder}}, {kServer, {}}}), 2, true},
        NoFolder{"TwoInTheInstallationFolderTheClassUnregistered",
                 Of({{kGlobal, {0, 0, 0, 0, 1}}, {kServer, {}}, {kServer, {}}}), 0, false},
        NoFolder{"ACopyBeforeTheServerAnEmptyFolderAnswered",
                 Of({{kGlobal, {}}, {kServer, {kCopyFolder, 0, 0, 0, 0, kEmptyFolder}}, {kServer, {0, 0, 0, 0, 0, kEmptyFolder}}}),
                 2, true},
        NoFolder{"TwoInTheInstallationFolderAnEmptyFolderAnswered",
                 Of({{kGlobal, {}}, {kServer, {0, 0, 0, 0, 0, kEmptyFolder}}, {kServer, {0, 0, 0, 0, 0, kEmptyFolder}}}),
                 0, false}),
    [](const ::testing::TestParamInfo<NoFolder>& info) { return std::string(info.param.name); });

// Events refused: each pause is made on the queue alone, so these runs keep every promise
// outright, the checks a second apart and the graces whole, and restart the server.
struct HeldOutright {
    const char* name;
    soak::Scenario scenario;
};

void PrintTo(const HeldOutright& h, std::ostream* os) { *os << h.name; }

class RefusedEvents : public ::testing::TestWithParam<HeldOutright> {};

TEST_P(RefusedEvents, KeepEveryPromiseOutrightAndRestart) {
    const soak::Outcome outcome = soak::Run(GetParam().scenario);
    EXPECT_TRUE(outcome.broken.empty()) << outcome.broken.front();
    EXPECT_TRUE(outcome.known.empty()) << outcome.known.front();
    EXPECT_EQ(outcome.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Soak, RefusedEvents,
    ::testing::Values(HeldOutright{"EveryEvent", OneServer(0, 0, "CreateEventA", 1)},
                      HeldOutright{"EveryEventOfTheFirstPause",
                                   Of({{kGlobal, {}}, {kServer, {0, 0, 0, 0, 0, 0, 5, 1}}, {kFault, {kCreateEvent, 0, 2}},
                                       {kFault, {kCreateEvent, 2, 0}}})}),
    [](const ::testing::TestParamInfo<HeldOutright>& info) { return std::string(info.param.name); });

}  // namespace
