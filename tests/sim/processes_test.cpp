// The process layer and the old-server code of winctl on their own: the list with its
// fallbacks, one process's facts, what counts as an old instance, and the one termination.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <optional>

#include "app/exit_status.h"
#include "app/program.h"
#include "platform/sim/sim_desktop.h"
#include "processes/process.h"
#include "processes/process_list.h"
#include "winctl/before_start.h"
#include "winctl/escalation.h"
#include "winctl/server_instances.h"

namespace {

using rd::ProcessId;
using rd::sim::SimDesktop;
namespace processes = rd::processes;
namespace winctl = rd::winctl;

const wchar_t kFolder[] = L"C:\\Program Files\\Domivane";

// How the list is had, by which faults: each its own case.
struct ListCase {
    const char* name;
    int snapshotFailures;  // the first calls that fail
    int enumFailures;      // the first lists of IDs that fail
    int tries;
    int idsTries;
    bool listed;    // a list comes back
    bool fromIds;   // and it is the list of IDs
    int snapshots;  // calls made
    int idLists;
};

class ProcessList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ProcessList, IsTheSnapshotTakenAgainThenTheListOfIds) {
    const ListCase& c = GetParam();
    SimDesktop d;
    const ProcessId readable = d.AddProcess(L"Domivane.exe", kFolder);
    const ProcessId hidden = d.AddProcess(L"Domivane.exe", kFolder);
    d.faults.process[hidden].imageUnreadable = true;
    if (c.snapshotFailures > 0) d.faults.Fail("CreateToolhelp32Snapshot", rd::kErrorAccessDenied, 1, c.snapshotFailures);
    if (c.enumFailures > 0) d.faults.Fail("EnumProcesses", rd::kErrorAccessDenied, 1, c.enumFailures);

    const auto list = processes::ReadProcessList(d, {.snapshotTries = c.tries, .idsTries = c.idsTries, .keep = {}, .firstOnly = false});
    ASSERT_EQ(list.has_value(), c.listed);
    EXPECT_EQ(d.Count("CreateToolhelp32Snapshot"), c.snapshots);
    EXPECT_EQ(d.Count("EnumProcesses"), c.idLists);
    if (!list) return;
    EXPECT_EQ(list->fromIds, c.fromIds);
    auto named = [&](ProcessId pid) {
        for (const auto& p : list->processes)
            if (p.pid == pid) return processes::SameFileName(d, p.fileName, L"DOMIVANE.EXE");
        return false;
    };
    EXPECT_TRUE(named(readable));
    // The snapshot names every process; the list of IDs cannot name one whose image is unreadable.
    EXPECT_EQ(named(hidden), !c.fromIds);
    EXPECT_EQ(list->Whole(), !c.fromIds);
    if (c.fromIds) {
        EXPECT_EQ(list->unread, std::vector<ProcessId>{hidden});
    }
}

constexpr int kEvery = rd::sim::kEveryCall;

INSTANTIATE_TEST_SUITE_P(
    Layer, ProcessList,
    ::testing::Values(ListCase{"SnapshotAnswers", 0, 0, 3, 1, true, false, 1, 0},
                      ListCase{"SnapshotTakenAgain", 2, 0, 3, 1, true, false, 3, 0},
                      ListCase{"ListOfIdsAnswers", 3, 0, 3, 1, true, true, 3, 1},
                      ListCase{"NoFallbackAsked", 1, 0, 1, 0, false, false, 1, 0},
                      ListCase{"NoListAtAll", 3, kEvery, 3, 1, false, false, 3, 1},
                      ListCase{"IdsOnly", 0, 0, 0, 1, true, true, 0, 1},
                      // A list of IDs that fails is taken again as the snapshot is, up to its tries.
                      ListCase{"ListOfIdsTakenAgain", kEvery, 2, 3, 3, true, true, 3, 3},
                      ListCase{"ListOfIdsFailingAtEachTry", kEvery, kEvery, 3, 3, false, false, 3, 3}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST(ProcessFacts, AreReadUnderAHandleAndAFailedReadIsTakenAgain) {
    SimDesktop d;
    const ProcessId pid = d.AddProcess(L"Domivane.exe", kFolder);
    d.faults.Fail("GetProcessTimes", rd::kErrorAccessDenied, 1, 1);
    d.faults.Fail("QueryFullProcessImageName", rd::kErrorAccessDenied, 1, 1);
    processes::ProcessFacts facts = processes::ReadProcess(d, pid, {.image = true, .keepHandle = true, .checkGone = true});
    EXPECT_TRUE(facts.creationTime.has_value());
    ASSERT_TRUE(facts.image.has_value());
    EXPECT_EQ(*facts.image, std::wstring(kFolder) + L"\\Domivane.exe");
    EXPECT_EQ(facts.session, 1u);
    EXPECT_FALSE(facts.gone);
    EXPECT_TRUE(facts.held);
    // The handle held tells that the process has ended, whatever its exit code says.
    d.ExitProcess(pid, rd::kStillActive);
    EXPECT_EQ(d.WaitForSingleObject(facts.held.Handle(), 0), rd::kWaitObject0);
    EXPECT_TRUE(processes::ReadProcess(d, pid, {.image = false, .keepHandle = false, .checkGone = true}).gone);
}

// A held process tells why an open failed in its callers' words, and whether it runs by its
// handle alone.
struct OpenCase {
    const char* name;
    bool ended;       // the process has exited, and nothing holds it
    bool unopenable;  // it refuses every open
    bool elevated;    // it refuses what goes beyond a query and a wait
    processes::Access access;
    processes::OpenFailure failure;
};

class HeldProcess : public ::testing::TestWithParam<OpenCase> {};

TEST_P(HeldProcess, TellsGoneRefusedOrOther) {
    const OpenCase& c = GetParam();
    SimDesktop d;
    const ProcessId pid = d.AddProcess(L"Domivane.exe", kFolder);
    d.faults.process[pid].unopenable = c.unopenable;
    d.faults.process[pid].elevated = c.elevated;
    if (c.ended) d.ExitProcess(pid, 0);
    const processes::Process process = processes::Process::Open(d, pid, c.access);
    EXPECT_EQ(static_cast<bool>(process), c.failure == processes::OpenFailure::None);
    EXPECT_EQ(process.Failure(), c.failure);
    EXPECT_EQ(process.IsRunning(), c.failure == processes::OpenFailure::None);
}

INSTANTIATE_TEST_SUITE_P(
    Opens, HeldProcess,
    ::testing::Values(
        OpenCase{"Running", false, false, false, processes::Access::Everything, processes::OpenFailure::None},
        OpenCase{"Ended", true, false, false, processes::Access::Watch, processes::OpenFailure::Gone},
        OpenCase{"Unopenable", false, true, false, processes::Access::Query, processes::OpenFailure::Refused},
        OpenCase{"ElevatedWatched", false, false, true, processes::Access::Watch, processes::OpenFailure::None},
        OpenCase{"ElevatedTerminated", false, false, true, processes::Access::TerminateOnly,
                 processes::OpenFailure::Refused}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST(HeldProcess, AnotherFailureIsNeitherGoneNorRefused) {
    SimDesktop d;
    const ProcessId pid = d.AddProcess(L"Domivane.exe", kFolder);
    d.faults.Fail("OpenProcess", rd::kErrorInvalidHandle, 1, 1);
    EXPECT_EQ(processes::Process::Open(d, pid, processes::Access::Query).Failure(), processes::OpenFailure::Other);
}

TEST(HeldProcess, TerminatedItStopsRunningThoughItsExitCodeIs259) {
    SimDesktop d;
    const ProcessId pid = d.AddProcess(L"Domivane.exe", kFolder);
    const processes::Process process = processes::Process::Open(d, pid, processes::Access::Everything);
    ASSERT_TRUE(process.CreationTime().has_value());
    ASSERT_TRUE(process.Image().has_value());
    EXPECT_EQ(*process.Image(), std::wstring(kFolder) + L"\\Domivane.exe");
    EXPECT_TRUE(process.FileId().has_value());
    EXPECT_TRUE(process.Terminate());
    EXPECT_EQ(d.ExitCode(pid), rd::kStillActive);
    EXPECT_FALSE(process.IsRunning());
    EXPECT_TRUE(process.HasEnded());
    EXPECT_FALSE(process.Terminate());  // ended already: not terminated again
}

// The old instances, noted before shutdown.
struct OldServerFixture : ::testing::Test {
    SimDesktop d;
    winctl::ServerIdentity identity{d, kFolder, L"domivane.exe"};
};

TEST_F(OldServerFixture, AnIdHeldSinceTheLookNamesTheOldServerAndAReusedIdDoesNot) {
    const ProcessId held = d.AddProcess(L"Domivane.exe", kFolder);
    const ProcessId unopenable = d.AddProcess(L"Domivane.exe", kFolder);
    d.faults.process[unopenable].unopenable = true;
    winctl::OldServers old = winctl::NoteOldServers(d, identity);
    ASSERT_TRUE(old.Looked());
    EXPECT_EQ(old.Noted().size(), 2u);
    EXPECT_TRUE(old.Holds(held));
    EXPECT_FALSE(old.Holds(unopenable));
    EXPECT_EQ(old.Classify(winctl::InstanceNow(d, held)), winctl::Age::Old);

    // One whose start could not be read at the look: a process that took its ID later is new.
    d.Elapse(5000);
    d.ExitProcess(unopenable, 0);
    const ProcessId taker = d.ReuseProcessId(unopenable, L"Domivane.exe", kFolder);
    EXPECT_EQ(old.Classify(winctl::InstanceNow(d, taker)), winctl::Age::StartedSince);
    EXPECT_TRUE(winctl::OldServerTest(d, identity, old)(held));
    EXPECT_FALSE(winctl::OldServerTest(d, identity, old)(taker));

    old.LetGo();
    EXPECT_EQ(d.OpenProcessHandles(), 0u);
}

TEST_F(OldServerFixture, AListOfIdsTellsWhatTheLookCouldNotSee) {
    const ProcessId hidden = d.AddProcess(L"Domivane.exe", kFolder);
    d.faults.process[hidden].imageUnreadable = true;
    d.faults.Fail("CreateToolhelp32Snapshot", rd::kErrorAccessDenied);
    winctl::OldServers old = winctl::NoteOldServers(d, identity);
    EXPECT_TRUE(old.Partial());
    EXPECT_TRUE(old.HidFromTheLook(hidden));
    // One started since is not hidden from the look: it was not in its list of IDs.
    d.Elapse(1000);
    const ProcessId later = d.AddProcess(L"Domivane.exe", kFolder);
    EXPECT_FALSE(old.HidFromTheLook(later));
    EXPECT_EQ(old.Classify(winctl::InstanceNow(d, later)), winctl::Age::StartedSince);
    EXPECT_EQ(old.Classify(winctl::InstanceNow(d, hidden)), winctl::Age::Old);  // dated by its start
}

// A server whose image the first look cannot read is still told by an earlier list that named
// it, unless its ID has passed on since; a census that counts none beside it is false.
TEST_F(OldServerFixture, AnEarlierListTellsAServerWhoseImageTheLookCannotRead) {
    const ProcessId server = d.AddProcess(L"Domivane.exe", kFolder);
    const ProcessId gone = d.AddProcess(L"Domivane.exe", kFolder);
    std::vector<processes::Sighting> sighted;
    EXPECT_FALSE(processes::RunsBeyondReach(d, L"Domivane.exe", &sighted));
    ASSERT_EQ(std::count_if(sighted.begin(), sighted.end(),
                            [&](const processes::Sighting& s) { return identity.HasServerFileName(s.fileName); }),
              2);
    d.Elapse(1000);
    d.ExitProcess(gone, 0);
    const ProcessId taker = d.ReuseProcessId(gone, L"notepad.exe");
    d.faults.Fail("CreateToolhelp32Snapshot", rd::kErrorAccessDenied);
    d.faults.Fail("QueryFullProcessImageName", rd::kErrorAccessDenied);

    winctl::OldServers unaided = winctl::NoteOldServers(d, identity);
    EXPECT_TRUE(unaided.Noted().empty());
    unaided.LetGo();
    winctl::OldServers old = winctl::NoteOldServers(d, identity, sighted);
    ASSERT_EQ(old.Noted().size(), 1u);
    EXPECT_EQ(old.Noted().front().pid, server);
    EXPECT_TRUE(old.Noted().front().unverified);
    EXPECT_TRUE(old.Holds(server));
    EXPECT_FALSE(old.Holds(taker));
    EXPECT_EQ(winctl::EndOldInstances(d, identity, old, 0, [] { return std::optional<int>(0); }),
              winctl::PreStart::OldInstanceRemains);
    old.LetGo();
    EXPECT_EQ(d.OpenProcessHandles(), 0u);
}

// So is another program: one that an earlier list named, whose start reads no later than that
// list, leaves the look whole though its image cannot be read; one that took its ID since may
// be the server.
TEST_F(OldServerFixture, AnEarlierListTellsAnotherProgramWhoseImageTheLookCannotRead) {
    d.AddProcess(L"Domivane.exe", kFolder);
    const ProcessId editor = d.AddProcess(L"notepad.exe");
    const ProcessId browser = d.AddProcess(L"browser.exe");
    std::vector<processes::Sighting> sighted;
    EXPECT_FALSE(processes::RunsBeyondReach(d, L"Domivane.exe", &sighted));
    d.Elapse(1000);
    d.faults.Fail("CreateToolhelp32Snapshot", rd::kErrorAccessDenied);
    d.faults.process[editor].imageUnreadable = true;

    winctl::OldServers unaided = winctl::NoteOldServers(d, identity);
    EXPECT_TRUE(unaided.Partial());
    EXPECT_TRUE(unaided.HidFromTheLook(editor));
    unaided.LetGo();
    winctl::OldServers old = winctl::NoteOldServers(d, identity, sighted);
    EXPECT_FALSE(old.Partial());
    EXPECT_FALSE(old.HidFromTheLook(editor));
    EXPECT_EQ(old.Noted().size(), 1u);
    old.LetGo();

    d.ExitProcess(browser, 0);
    const ProcessId taker = d.ReuseProcessId(browser, L"Domivane.exe", kFolder);
    d.faults.process[taker].imageUnreadable = true;
    winctl::OldServers reused = winctl::NoteOldServers(d, identity, sighted);
    EXPECT_TRUE(reused.Partial());
    EXPECT_TRUE(reused.HidFromTheLook(taker));
    EXPECT_FALSE(reused.HidFromTheLook(editor));
    reused.LetGo();
    EXPECT_EQ(d.OpenProcessHandles(), 0u);
}

// The look before the start where its one list, the list of IDs, fails: a failure that passes
// costs it no look, and what it shows decides; one that lasts leaves it blind to whatever it
// cannot ask for by itself, and no list of a moment before stands for now.
struct ListLossScene {
    SimDesktop& d;
    const winctl::ServerIdentity& identity;
    winctl::OldServers old;
    std::function<std::optional<int>()> census = [] { return std::nullopt; };
    // The processes of the server's file name that run, as a census that answers truly counts them.
    std::function<std::optional<int>()> TrueCensus() {
        return [this] { return std::optional<int>(static_cast<int>(d.RunningWithImage(L"domivane.exe").size())); };
    }
};

struct ListLoss {
    const char* name;
    std::function<void(ListLossScene&)> arrange;
    winctl::PreStart expected;
};

void PrintTo(const ListLoss& c, std::ostream* os) { *os << c.name; }

class LookBeforeTheStart : public ::testing::TestWithParam<ListLoss> {};

TEST_P(LookBeforeTheStart, TakesAFailedListOfIdsAgainAndStandsOnNoEarlierOne) {
    SimDesktop d;
    const winctl::ServerIdentity identity{d, kFolder, L"domivane.exe"};
    d.faults.Fail("CreateToolhelp32Snapshot", rd::kErrorAccessDenied);  // the list of IDs alone answers
    ListLossScene scene{d, identity, {}};
    GetParam().arrange(scene);
    EXPECT_EQ(winctl::EndOldInstances(d, identity, scene.old, 0, scene.census), GetParam().expected);
    scene.old.LetGo();
    EXPECT_EQ(d.OpenProcessHandles(), 0u);
}

// The lists of IDs that fail: the look before the start's first two (the first look's is the
// first of all), or every one from there on.
void LoseTheLooksLists(ListLossScene& s, bool forGood, int from = 2) {
    s.d.faults.Fail("EnumProcesses", rd::kErrorAccessDenied, from, forGood ? rd::sim::kEveryCall : from + 1);
}

// The old server, noted, has gone by the look before the start; a copy in another folder may run.
void TheOldServerGone(ListLossScene& s, bool withCopy) {
    const ProcessId server = s.d.AddProcess(L"Domivane.exe", kFolder);
    if (withCopy) s.d.AddProcess(L"Domivane.exe", L"D:\\Backup\\Domivane");
    s.old = winctl::NoteOldServers(s.d, s.identity);
    s.d.ExitProcess(server, 0);
}

// A Domivane.exe whose image no list can read, not noted (no list before the first look named
// it), counted by the census at the look, its second list showing it still; then the count
// goes down.
ProcessId AnUnreadOneCounted(ListLossScene& s) {
    const ProcessId hidden = s.d.AddProcess(L"Domivane.exe", kFolder);
    s.d.faults.process[hidden].imageUnreadable = true;
    s.old = winctl::NoteOldServers(s.d, s.identity);
    s.census = s.TrueCensus();
    return hidden;
}

const ListLoss kListLosses[] = {
    {"TheOldServerGoneAndNoCount",
     [](ListLossScene& s) {
         TheOldServerGone(s, false);
         LoseTheLooksLists(s, false);
     },
     winctl::PreStart::Clear},
    {"TheOldServerGoneAndACountBelowTheCopyThatRuns",
     [](ListLossScene& s) {
         TheOldServerGone(s, true);
         s.census = [] { return std::optional<int>(0); };
         LoseTheLooksLists(s, false);
     },
     winctl::PreStart::Clear},
    {"TheCountDropsAsTheUnreadOneEnds",
     [](ListLossScene& s) {
         const ProcessId hidden = AnUnreadOneCounted(s);
         // Its end comes right before the list that the lower count is set against.
         s.d.faults.Before("EnumProcesses", 4, [&s, hidden] { s.d.ExitProcess(hidden, 0); });
         LoseTheLooksLists(s, false, 4);
     },
     winctl::PreStart::Clear},
    // A server started by others right after the old one was seen gone: no list and no count
    // shows it, and none is started beside it.
    {"AServerOfOthersUnseenAfterTheOldOneWent",
     [](ListLossScene& s) {
         TheOldServerGone(s, false);
         s.d.faults.Before("EnumProcesses", 2, [&s] { s.d.AddProcess(L"Domivane.exe", kFolder); });
         LoseTheLooksLists(s, true);
     },
     winctl::PreStart::OldInstanceRemains},
    // The count goes down falsely while the unread one still runs: only a list could tell.
    {"TheCountDropsFalselyWhileTheUnreadOneRuns",
     [](ListLossScene& s) {
         AnUnreadOneCounted(s);
         int counts = 0;
         s.census = [&s, counts]() mutable { return ++counts <= 1 ? s.TrueCensus()() : std::optional<int>(0); };
         LoseTheLooksLists(s, true, 4);
     },
     winctl::PreStart::OldInstanceRemains},
};

INSTANTIATE_TEST_SUITE_P(ListOfIds, LookBeforeTheStart, ::testing::ValuesIn(kListLosses),
                         [](const ::testing::TestParamInfo<ListLoss>& info) { return std::string(info.param.name); });

// A copy in another folder that the first look read is that copy still where a later list
// cannot read its image: the census that counts it shows no server of others.
TEST_F(OldServerFixture, ACopyTheLookReadIsNoServerOfOthersWhenItsImageCannotBeReadLater) {
    const ProcessId copy = d.AddProcess(L"Domivane.exe", L"D:\\Backup\\Domivane");
    winctl::OldServers old = winctl::NoteOldServers(d, identity);
    ASSERT_EQ(old.Copies().size(), 1u);
    d.faults.Fail("CreateToolhelp32Snapshot", rd::kErrorAccessDenied);
    d.faults.process[copy].imageUnreadable = true;
    EXPECT_EQ(winctl::EndOldInstances(d, identity, old, 0, [] { return std::optional<int>(1); }), winctl::PreStart::Clear);
    old.LetGo();
}

TEST_F(OldServerFixture, TheOneTerminationGives259AndSparesWhatIsNoLongerTheServer) {
    const ProcessId server = d.AddProcess(L"Domivane.exe", kFolder);
    const ProcessId gone = d.AddProcess(L"Domivane.exe", kFolder);
    const ProcessId unread = d.AddProcess(L"Domivane.exe", kFolder);
    winctl::OldServers old = winctl::NoteOldServers(d, identity);
    const winctl::ServerInstance serverThen = old.Noted().at(0);
    const winctl::ServerInstance goneThen = old.Noted().at(1);
    const winctl::ServerInstance unreadThen = old.Noted().at(2);
    old.LetGo();  // nothing pins the IDs now: the start time must tell

    d.ExitProcess(gone, 0);
    const ProcessId notepad = d.ReuseProcessId(gone, L"notepad.exe");
    EXPECT_FALSE(winctl::TerminateInstance(d, identity, old, goneThen));
    EXPECT_TRUE(d.IsRunning(notepad));
    // Its start still matches, but an image that can no longer be read proves nothing.
    d.faults.process[unread].imageUnreadable = true;
    EXPECT_FALSE(winctl::TerminateInstance(d, identity, old, unreadThen));
    EXPECT_TRUE(d.IsRunning(unread));

    EXPECT_TRUE(winctl::TerminateInstance(d, identity, old, serverThen));
    EXPECT_FALSE(d.IsRunning(server));
    EXPECT_EQ(d.ExitCode(server), rd::kStillActive);
    // Ended already: not terminated again, and not taken for running by its exit code of 259.
    EXPECT_FALSE(winctl::TerminateInstance(d, identity, old, serverThen));
    d.faults.Fail("CreateToolhelp32Snapshot", rd::kErrorAccessDenied);
    d.faults.Fail("EnumProcesses", rd::kErrorAccessDenied);
    EXPECT_TRUE(winctl::StillRunning(d, identity, {serverThen}).empty());
    EXPECT_EQ(d.OpenProcessHandles(), 0u);
}

TEST_F(OldServerFixture, ATerminatedServerStillHeldIsNotTakenForRunningByItsExitCode) {
    const ProcessId server = d.AddProcess(L"Domivane.exe", kFolder);
    winctl::OldServers old = winctl::NoteOldServers(d, identity);
    const winctl::ServerInstance then = old.Noted().at(0);
    ASSERT_TRUE(winctl::TerminateInstance(d, identity, old, then));
    EXPECT_EQ(d.ExitCode(server), rd::kStillActive);
    // No list: the process is asked for by its ID, which the handle held keeps on it.
    d.faults.Fail("CreateToolhelp32Snapshot", rd::kErrorAccessDenied);
    d.faults.Fail("EnumProcesses", rd::kErrorAccessDenied);
    EXPECT_FALSE(winctl::StillThere(d, then));
    EXPECT_TRUE(winctl::StillRunning(d, identity, {then}).empty());
}

TEST_F(OldServerFixture, TheWaitForAnEndTellsGoneStayedOrNoGrace) {
    const ProcessId server = d.AddProcess(L"Domivane.exe", kFolder);
    winctl::OldServers old = winctl::NoteOldServers(d, identity);
    const std::vector<winctl::ServerInstance> instances = old.Noted();
    old.LetGo();
    EXPECT_EQ(winctl::WaitForExit(d, identity, instances), winctl::Waited::Stayed);
    EXPECT_GE(d.NowMs(), winctl::kGracePauses * winctl::kGracePauseMilliseconds);

    d.At(d.NowMs() + 300, [&] { d.ExitProcess(server, 0); });
    const std::int64_t before = d.NowMs();
    EXPECT_EQ(winctl::WaitForExit(d, identity, instances), winctl::Waited::Gone);
    EXPECT_LT(d.NowMs() - before, 1000);

    // With no event each pause is made all the same; a pause that raises gives no grace.
    const ProcessId stays = d.AddProcess(L"Domivane.exe", kFolder);
    const winctl::ServerInstance staysNow = winctl::InstanceNow(d, stays);
    d.faults.Fail("CreateEventA", rd::kErrorAccessDenied);
    const std::int64_t noEvent = d.NowMs();
    EXPECT_EQ(winctl::WaitForExit(d, identity, {staysNow}), winctl::Waited::Stayed);
    EXPECT_GE(d.NowMs() - noEvent, winctl::kGracePauses * winctl::kGracePauseMilliseconds);
    d.PostAt(d.NowMs() + 250, [] { throw rd::Error(5); });
    EXPECT_EQ(winctl::WaitForExit(d, identity, {staysNow}), winctl::Waited::NoGrace);
}

// A server this run may not end: said at once, before any call to it, in this session and of
// this user only. Another user's Domivane.exe that refuses is never this run's to end: the run
// goes on, and it is left running. One whose user cannot be read may be this user's.
enum class Owner { ThisUser, AnotherUser };
struct ReachCase {
    const char* name;
    std::uint32_t session;
    int refusals;  // the first opens refused
    bool elevated;  // every open for more than a query is refused
    Owner owner;
    bool userUnreadable;  // its token cannot be opened
    int ownUserFailures;  // the first reads of this run's own token fail
    const wchar_t* folder;
    int status;
    bool callsMade;
};

const wchar_t kInstalled[] = L"C:\\Program Files\\Domivane";
const wchar_t kElsewhere[] = L"D:\\Backup\\Domivane";
const wchar_t kOtherUser[] = L"S-1-5-21-1004336348-1177238915-682003330-1002";

class BeyondReach : public ::testing::TestWithParam<ReachCase> {};

TEST_P(BeyondReach, AServerThisRunMayNotEndIsSaidAtOnce) {
    const ReachCase& c = GetParam();
    SimDesktop d;
    d.commandLine = L"0.05";
    ProcessId server = 0;
    if (c.owner == Owner::ThisUser) {
        rd::sim::ServerScript script;
        script.folder = c.folder;
        server = d.StartServer(script);
    } else {
        // Not the server this run's calls reach: the component runtime starts this user's own.
        rd::sim::ProcessPlan plan;
        plan.image = L"Domivane.exe";
        plan.folder = c.folder;
        plan.user = kOtherUser;
        server = d.AddProcess(plan);
        d.AddWindow(server, "Domivane Home Server", "DomivaneMain", rd::sim::OnClose::Ignore);
    }
    d.world().FindProcess(server)->session = c.session;
    if (c.refusals > 0) d.faults.Fail("OpenProcess", rd::kErrorAccessDenied, 1, c.refusals);
    d.faults.process[server].elevated = c.elevated;
    d.faults.process[server].userUnreadable = c.userUnreadable;
    if (c.ownUserFailures > 0) d.faults.Fail("OpenProcessToken", rd::kErrorAccessDenied, 1, c.ownUserFailures);
    EXPECT_EQ(rd::RunProgram(d), c.status);
    EXPECT_EQ(d.Count("CreateObject") > 0, c.callsMade);
    if (!c.callsMade) {
        EXPECT_EQ(d.Count("StartProgram"), 0);
        EXPECT_TRUE(d.IsRunning(server));
    }
    // One this run may not end is never ended, whatever else happens.
    if (c.elevated) {
        EXPECT_TRUE(d.IsRunning(server));
    }
    EXPECT_EQ(d.OpenProcessHandles(), 0u);
    EXPECT_EQ(d.OpenTokens(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Run, BeyondReach,
    ::testing::Values(
        ReachCase{"RefusedInThisSession", 1, 100, false, Owner::ThisUser, false, 0, kInstalled,
                  rd::kExitOldServerRemains, false},
        ReachCase{"RefusedOnceThenOpened", 1, 1, false, Owner::ThisUser, false, 0, kInstalled, rd::kExitRestarted,
                  true},
        ReachCase{"InAnotherSession", 2, 100, false, Owner::ThisUser, false, 0, kInstalled, rd::kExitRestarted, true},
        ReachCase{"ThisUserElevated", 1, 0, true, Owner::ThisUser, false, 0, kInstalled, rd::kExitOldServerRemains,
                  false},
        ReachCase{"ThisUserOpensFine", 1, 0, false, Owner::ThisUser, false, 0, kInstalled, rd::kExitRestarted, true},
        ReachCase{"ThisUserElevatedInAnotherFolder", 1, 0, true, Owner::ThisUser, false, 0, kElsewhere,
                  rd::kExitOldServerRemains, false},
        // Its file is the server's: it is the old server, which this run asks to close but can never end.
        ReachCase{"AnotherUserElevated", 1, 0, true, Owner::AnotherUser, false, 0, kInstalled,
                  rd::kExitOldServerRemains, true},
        ReachCase{"AnotherUserElevatedInAnotherFolder", 1, 0, true, Owner::AnotherUser, false, 0, kElsewhere,
                  rd::kExitRestarted, true},
        ReachCase{"AnotherUserElevatedWhoseUserCannotBeRead", 1, 0, true, Owner::AnotherUser, true, 0, kInstalled,
                  rd::kExitOldServerRemains, false},
        ReachCase{"AnotherUserElevatedButOwnUserCannotBeRead", 1, 0, true, Owner::AnotherUser, false, 2, kInstalled,
                  rd::kExitOldServerRemains, false},
        ReachCase{"AnotherUserElevatedOwnUserReadAtTheSecondTry", 1, 0, true, Owner::AnotherUser, false, 1,
                  kElsewhere, rd::kExitRestarted, true}),
    [](const ::testing::TestParamInfo<ReachCase>& info) { return std::string(info.param.name); });

// Where the server's processes run from, when the server cannot tell: the folder of this
// session's readable images, else of every session's, and ambiguous where they run from two.
struct RunningCopy {
    const wchar_t* image;
    const wchar_t* folder;
    std::uint32_t session;
    bool imageUnreadable;
};
struct FolderCase {
    const char* name;
    std::vector<RunningCopy> running;  // in the order the list of IDs shows them
    int sessionReadFailing;            // that call of ProcessIdToSessionId fails (1: this run's own); 0: none
    const wchar_t* folder;
    bool ambiguous;
};

class RunningFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(RunningFolder, IsTakenOnlyWhereItIsUnambiguous) {
    const FolderCase& c = GetParam();
    SimDesktop d;
    d.AddProcess(L"notepad.exe", L"C:\\Windows");
    int named = 0;  // what the list can name: a Domivane.exe whose image reads
    for (const RunningCopy& r : c.running) {
        rd::sim::ProcessPlan plan;
        plan.image = r.image;
        plan.folder = r.folder;
        plan.session = r.session;
        const ProcessId pid = d.AddProcess(plan);
        d.faults.process[pid].imageUnreadable = r.imageUnreadable;
        if (!r.imageUnreadable) ++named;
    }
    if (c.sessionReadFailing > 0)
        d.faults.Fail("ProcessIdToSessionId", rd::kErrorAccessDenied, c.sessionReadFailing, c.sessionReadFailing);
    std::vector<processes::Sighting> sighted;
    const processes::RunningFolder found = processes::RunningImageFolder(d, L"Domivane.exe", &sighted);
    EXPECT_EQ(found.folder, std::wstring(c.folder));
    EXPECT_EQ(found.ambiguous, c.ambiguous);
    // Every one the walk named is noted, whichever folder it runs from.
    EXPECT_EQ(std::count_if(sighted.begin(), sighted.end(),
                            [&](const processes::Sighting& s) { return processes::SameFileName(d, s.fileName, L"Domivane.exe"); }),
              named);
    EXPECT_EQ(d.Count("EnumProcesses"), 1);
    EXPECT_EQ(d.OpenProcessHandles(), 0u);
}

const wchar_t kInstalledInCapitals[] = L"C:\\PROGRAM FILES\\DOMIVANE";

INSTANTIATE_TEST_SUITE_P(
    Layer, RunningFolder,
    ::testing::Values(
        FolderCase{"OneCopy", {{L"Domivane.exe", kInstalled, 1, false}}, 0, kInstalled, false},
        // Letter case aside, one folder: the first's text.
        FolderCase{"TwoInOneFolder",
                   {{L"DOMIVANE.EXE", kInstalledInCapitals, 1, false}, {L"Domivane.exe", kInstalled, 1, false}},
                   0, kInstalledInCapitals, false},
        FolderCase{"TwoFoldersInThisSession",
                   {{L"Domivane.exe", kElsewhere, 1, false}, {L"Domivane.exe", kInstalled, 1, false}}, 0, L"",
                   true},
        FolderCase{"CopyInAnotherSession",
                   {{L"Domivane.exe", kElsewhere, 2, false}, {L"Domivane.exe", kInstalled, 1, false}}, 0, kInstalled,
                   false},
        // One whose session cannot be read may be in this one (call 1 is this run's own).
        FolderCase{"CopyWhoseSessionCannotBeRead",
                   {{L"Domivane.exe", kElsewhere, 2, false}, {L"Domivane.exe", kInstalled, 1, false}}, 2, L"", true},
        // This run's own session unknown: every one may be in it.
        FolderCase{"OwnSessionCannotBeRead",
                   {{L"Domivane.exe", kElsewhere, 2, false}, {L"Domivane.exe", kInstalled, 1, false}}, 1, L"", true},
        FolderCase{"ThisSessionsCannotBeReadAnotherSessionsCan",
                   {{L"Domivane.exe", kInstalled, 1, true}, {L"Domivane.exe", kElsewhere, 2, false}}, 0, kElsewhere,
                   false},
        FolderCase{"TwoFoldersInOtherSessions",
                   {{L"Domivane.exe", kElsewhere, 2, false}, {L"Domivane.exe", kInstalled, 3, false}}, 0, L"", true},
        FolderCase{"NoneReadable",
                   {{L"Domivane.exe", kInstalled, 1, true}, {L"Domivane.exe", kElsewhere, 1, true}}, 0, L"", false},
        FolderCase{"NoneRuns", {}, 0, L"", false}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// Another user's process usually refuses every open, its token's included: the sessions' list
// tells its user, and the run goes on; only where no source names a user may it be this user's.
TEST(BeyondReachUser, AnotherUsersServerThatRefusesEveryOpenIsToldByTheSessionsList) {
    for (const bool listed : {true, false}) {
        SimDesktop d;
        d.commandLine = L"0.05";
        rd::sim::ProcessPlan plan;
        plan.image = L"Domivane.exe";
        plan.folder = kElsewhere;
        plan.user = kOtherUser;
        const ProcessId other = d.AddProcess(plan);
        d.faults.process[other].unopenable = true;
        d.faults.process[other].tokenRefused = listed;
        d.faults.process[other].userUnreadable = !listed;
        d.StartServer();
        EXPECT_EQ(rd::RunProgram(d), listed ? rd::kExitRestarted : rd::kExitOldServerRemains) << listed;
        EXPECT_EQ(d.Count("CreateObject") > 0, listed);
        EXPECT_TRUE(d.IsRunning(other)) << "another user's process is never ended";
        EXPECT_EQ(d.OpenProcessHandles(), 0u);
        EXPECT_EQ(d.OpenTokens(), 0u);
    }
}

// Between the look's list and its open of the server, the server ends and its ID passes to a
// new Domivane.exe: what the open finds started after the look began, so it is not the server
// the list showed, and is never asked to close or ended. So too where the look's open cannot
// read the start of what it found: the process is held and noted as running at the look, but
// once its start reads as later than the look, it is another, held or not.
class FirstLook : public ::testing::TestWithParam<bool> {};

TEST_P(FirstLook, AProcessThatTookAListedIdSinceIsNotTheOldServer) {
    const bool startUnreadAtTheLook = GetParam();
    SimDesktop d;
    d.commandLine = L"0.05";
    d.server.exitAfterShutdownMs.reset();
    d.server.onClose = rd::sim::OnClose::Ignore;
    const ProcessId old = d.StartServer();
    ProcessId successor = 0;
    for (int n = 1; n <= 8; ++n)
        d.faults.Before("OpenProcess", n, [&] {
            if (successor != 0 || d.Count("server.GetAppPath") == 0 || d.Count("server.shutdown") > 0) return;
            d.ExitProcess(old, 0);
            d.Elapse(5);
            successor = d.ReuseProcessId(old, L"Domivane.exe", d.server.folder);
            d.AddWindow(successor, "Domivane Home Server", "DomivaneMain", rd::sim::OnClose::ExitProcess);
            const int next = d.Count("GetProcessTimes") + 1;
            if (startUnreadAtTheLook) d.faults.Fail("GetProcessTimes", rd::kErrorAccessDenied, next, next + 1);
        });
    EXPECT_EQ(rd::RunProgram(d), rd::kExitServerRunningAgain);
    ASSERT_NE(successor, 0) << "the race never ran";
    EXPECT_TRUE(d.IsRunning(successor)) << "a server started since the look was ended";
    EXPECT_EQ(d.Count("PostMessageA"), 0) << "a server started since the look was asked to close";
    EXPECT_EQ(d.Count("StartProgram"), 0);
    EXPECT_EQ(d.OpenProcessHandles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Open, FirstLook, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "StartUnreadAtTheLook" : "StartReadAtTheLook");
});

TEST(HeldIds, TheOldServerIsHeldFromTheLookToTheStartAndLetGoThen) {
    SimDesktop d;
    d.commandLine = L"0.05";
    d.server.exitAfterShutdownMs.reset();
    d.server.onClose = rd::sim::OnClose::Ignore;
    const ProcessId server = d.StartServer();
    std::size_t heldAtFirstCheck = 0, heldAtTheLookBeforeTheStart = 0;
    d.faults.Before("GetObject", 1, [&] { heldAtFirstCheck = d.world().HandlesOpenTo(server); });
    d.faults.Before("StartProgram", 1, [&] { heldAtTheLookBeforeTheStart = d.world().HandlesOpenTo(server); });
    EXPECT_EQ(rd::RunProgram(d), rd::kExitRestarted);
    EXPECT_EQ(heldAtFirstCheck, 1u);
    EXPECT_EQ(heldAtTheLookBeforeTheStart, 0u);  // let go once the look before the start decided
    EXPECT_EQ(d.OpenProcessHandles(), 0u);
}

TEST(ExhaustedMemory, EndsTheRunWithFiveAndStartsNothing) {
    SimDesktop d;
    d.StartServer();
    d.faults.Before("CreateToolhelp32Snapshot", 1, [] { throw std::bad_alloc(); });
    EXPECT_EQ(rd::RunProgram(d), rd::kExitInternalError);
    EXPECT_EQ(d.Count("StartProgram"), 0);
    EXPECT_EQ(d.OpenProcessHandles(), 0u);
    EXPECT_EQ(d.OpenMutexes(), 0u);
}

}  // namespace
