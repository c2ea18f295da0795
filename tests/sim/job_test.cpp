// The new server and the job this run is in: it is started out of the job where the job lets
// it go (or where the system cannot tell), so that ending the job (the scheduler stopping the
// task, a console window closing) leaves it running; and a start refused for that is made
// again without it, never lost.
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/server_start.h"
#include "sim_fixture.h"

namespace {

using simtest::SimDesktop;

constexpr std::uint32_t kKill = rd::kJobObjectLimitKillOnJobClose;
constexpr std::uint32_t kBreakawayOk = rd::kJobObjectLimitBreakawayOk;
constexpr std::uint32_t kSilentOk = rd::kJobObjectLimitSilentBreakawayOk;
constexpr std::uint32_t kPlain = rd::kNormalPriorityClass;
constexpr std::uint32_t kBreakaway = rd::kNormalPriorityClass | rd::kCreateBreakawayFromJob;

// ---- the decision ---------------------------------------------------------------------

struct Decision {
    const char* name;
    std::optional<bool> inJob;
    std::optional<std::uint32_t> limitFlags;
    std::uint32_t creationFlags;
};

const Decision kDecisions[] = {
    {"NoJob", false, std::nullopt, kPlain},
    {"TaskJobAllowsBreakaway", true, kKill | kBreakawayOk, kBreakaway},
    {"JobLetsChildrenGoSilently", true, kKill | kSilentOk, kPlain},
    {"JobAllowsBothBreakaways", true, kBreakawayOk | kSilentOk, kPlain},
    {"TerminalJobRefusesBreakaway", true, kKill, kPlain},
    // Where the system cannot tell, a breakaway is asked for: a refusal costs only a second start.
    {"JobLimitsUnreadable", true, std::nullopt, kBreakaway},
    {"JobReadsNoLimitsAsWine8ReportsEveryJob", true, 0u, kBreakaway},
    {"WhetherInAJobUnknown", std::nullopt, std::nullopt, kBreakaway},
};

void PrintTo(const Decision& c, std::ostream* os) { *os << c.name; }

class ServerCreationFlags : public ::testing::TestWithParam<Decision> {};

TEST_P(ServerCreationFlags, AskForABreakawayOnlyWhereItMayHelp) {
    const Decision& c = GetParam();
    EXPECT_EQ(rd::ServerCreationFlags(rd::JobLook{c.inJob, c.limitFlags}), c.creationFlags);
}

INSTANTIATE_TEST_SUITE_P(Job, ServerCreationFlags, ::testing::ValuesIn(kDecisions),
                         [](const ::testing::TestParamInfo<Decision>& info) { return std::string(info.param.name); });

// ---- whole runs in a job --------------------------------------------------------------

const std::string kServerPath = "C:\\Program Files\\Domivane\\Domivane.exe";
std::string StartOf(std::uint32_t creationFlags) { return kServerPath + "|2|" + std::to_string(creationFlags); }

// What becomes of the new server when the job's last handle is closed after the run.
enum class NewServer { OutlivesTheJob, EndsWithTheJob, NotStarted };

struct JobRun {
    const char* name;
    std::vector<std::uint32_t> jobs;  // the program's own first
    std::function<void(SimDesktop&)> faults;
    std::vector<std::string> starts;
    int exit;
    NewServer fate;
};

const JobRun kJobRuns[] = {
    {"NoJob", {}, nullptr, {StartOf(kPlain)}, rd::kExitRestarted, NewServer::OutlivesTheJob},
    {"TaskJobAllowsBreakaway", {kKill | kBreakawayOk}, nullptr, {StartOf(kBreakaway)}, rd::kExitRestarted,
     NewServer::OutlivesTheJob},
    {"JobLetsChildrenGoSilently", {kKill | kSilentOk}, nullptr, {StartOf(kPlain)}, rd::kExitRestarted,
     NewServer::OutlivesTheJob},
    // A terminal tab's job: nothing leaves it, and closing the tab ends the new server too.
    {"TerminalJobRefusesBreakaway", {kKill}, nullptr, {StartOf(kPlain)}, rd::kExitRestarted,
     NewServer::EndsWithTheJob},
    {"OuterJobRefusesBreakaway", {kKill | kBreakawayOk, kKill}, nullptr, {StartOf(kBreakaway), StartOf(kPlain)},
     rd::kExitRestarted, NewServer::EndsWithTheJob},
    {"JobLimitsUnreadableAllowBreakaway", {kKill | kBreakawayOk},
     [](SimDesktop& d) { d.faults.Fail("QueryInformationJobObject", rd::kErrorAccessDenied); },
     {StartOf(kBreakaway)}, rd::kExitRestarted, NewServer::OutlivesTheJob},
    {"JobLimitsUnreadableRefuseBreakaway", {kKill},
     [](SimDesktop& d) { d.faults.Fail("QueryInformationJobObject", rd::kErrorAccessDenied); },
     {StartOf(kBreakaway), StartOf(kPlain)}, rd::kExitRestarted, NewServer::EndsWithTheJob},
    {"WhetherInAJobUnknownAndNoJob", {},
     [](SimDesktop& d) { d.faults.Fail("IsProcessInJob", rd::kErrorAccessDenied); }, {StartOf(kBreakaway)},
     rd::kExitRestarted, NewServer::OutlivesTheJob},
    // Only a refusal is retried: a start that failed otherwise would fail again.
    {"BreakawayStartFailsForAnotherReason", {kKill | kBreakawayOk},
     [](SimDesktop& d) { d.faults.Fail("StartProgram", rd::kErrorFileNotFound); }, {StartOf(kBreakaway)},
     rd::kExitStartFailed, NewServer::NotStarted},
    {"BothStartsRefused", {kKill | kBreakawayOk},
     [](SimDesktop& d) { d.faults.Fail("StartProgram", rd::kErrorAccessDenied); },
     {StartOf(kBreakaway), StartOf(kPlain)}, rd::kExitStartFailed, NewServer::NotStarted},
    // A start without a breakaway is not made again for a refusal.
    {"PlainStartRefused", {kKill},
     [](SimDesktop& d) { d.faults.Fail("StartProgram", rd::kErrorAccessDenied); }, {StartOf(kPlain)},
     rd::kExitStartFailed, NewServer::NotStarted},
};

void PrintTo(const JobRun& c, std::ostream* os) { *os << c.name; }

class StartInAJob : public ::testing::TestWithParam<JobRun> {};

TEST_P(StartInAJob, StartsOnceAndOutlivesTheJobWhereItMayLeave) {
    const JobRun& c = GetParam();
    SimDesktop d;
    d.jobs = c.jobs;
    if (c.faults) c.faults(d);
    const auto old = d.StartServer();  // exits 2 s after shutdown
    EXPECT_EQ(rd::RunProgram(d), c.exit);
    EXPECT_FALSE(d.IsRunning(old));

    std::vector<std::string> starts;
    for (const auto& call : d.CallsNamed("StartProgram")) starts.push_back(call.detail);
    EXPECT_EQ(starts, c.starts);
    // The job is looked at right before the start, after everything else.
    const auto inJob = d.CallsNamed("IsProcessInJob");
    ASSERT_EQ(inJob.size(), 1u);
    EXPECT_GE(inJob[0].atMs, d.CallsNamed("wmi.ExecQuery").back().atMs);

    const auto running = d.RunningWithImage(L"domivane.exe");
    ASSERT_EQ(running.size(), c.fate == NewServer::NotStarted ? 0u : 1u);
    d.CloseJobs();
    EXPECT_EQ(d.RunningWithImage(L"domivane.exe").size(), c.fate == NewServer::OutlivesTheJob ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Job, StartInAJob, ::testing::ValuesIn(kJobRuns),
                         [](const ::testing::TestParamInfo<JobRun>& info) { return std::string(info.param.name); });

// The desktop itself: a job that refuses a breakaway says so, and the job's end takes only
// what is in it.
TEST(SimJobs, RefusedBreakawayStartsNothingAndTheJobEndsOnlyItsOwn) {
    SimDesktop d;
    d.jobs = {kKill};
    const auto outside = d.StartServer();
    EXPECT_FALSE(d.StartProgram(L"C:\\Program Files\\Domivane\\Domivane.exe", 2, kBreakaway));
    EXPECT_EQ(d.GetLastError(), rd::kErrorAccessDenied);
    EXPECT_EQ(d.RunningWithImage(L"domivane.exe").size(), 1u);
    std::uint32_t limits = 0;
    ASSERT_TRUE(d.QueryInformationJobObject(&limits));
    EXPECT_EQ(limits, kKill);
    ASSERT_TRUE(d.StartProgram(L"C:\\Program Files\\Domivane\\Domivane.exe", 2, kPlain));
    d.CloseJobs();
    EXPECT_EQ(d.RunningWithImage(L"domivane.exe"), std::vector<rd::ProcessId>{outside});
}

}  // namespace
