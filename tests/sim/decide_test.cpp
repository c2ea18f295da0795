// The call of the look before the start, made from what was seen: one case each.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/sim_desktop.h"
#include "winctl/before_start.h"
#include "winctl/server_instances.h"

namespace {

using rd::ProcessId;
using rd::sim::SimDesktop;
namespace winctl = rd::winctl;
using winctl::PreStart;

const wchar_t kFolder[] = L"C:\\Program Files\\Domivane";

enum class Shown { Old, Fresh };
enum class Session { Same, Other, Unknown };

struct DecideCase {
    const char* name;
    bool listed;                       // a list, or the census, showed what runs
    std::vector<Shown> now;            // what it showed
    Session session = Session::Same;   // this run's session against the old server's
    bool hidden = false;
    bool freshUnseen = false;
    std::optional<std::vector<Shown>> left;  // after an end, no list: the earlier look's servers still there
    bool earlierFresh = false;         // the earlier look saw one started since
    bool earlierFreshRuns = false;
    PreStart expected;
};

void PrintTo(const DecideCase& c, std::ostream* os) { *os << c.name; }

class Decide : public ::testing::TestWithParam<DecideCase> {
protected:
    SimDesktop d;
    winctl::ServerIdentity identity{d, kFolder, L"domivane.exe"};
    ProcessId oldPid = d.AddProcess(L"Domivane.exe", kFolder);
    winctl::OldServers old = winctl::NoteOldServers(d, identity);

    winctl::ServerInstance Read(Shown shown) {
        if (shown == Shown::Old) return winctl::InstanceNow(d, oldPid);
        d.Elapse(1000);
        return winctl::InstanceNow(d, d.AddProcess(L"Domivane.exe", kFolder));
    }
    std::vector<winctl::ServerInstance> Read(const std::vector<Shown>& shown) {
        std::vector<winctl::ServerInstance> out;
        for (const Shown s : shown) out.push_back(Read(s));
        return out;
    }
    ~Decide() override { old.LetGo(); }
};

TEST_P(Decide, MakesTheCallFromWhatWasSeen) {
    const DecideCase& c = GetParam();
    ASSERT_TRUE(old.Looked());
    winctl::Observation seen;
    if (c.listed) seen.now = Read(c.now);
    const std::optional<std::uint32_t> its = winctl::InstanceNow(d, oldPid).session;
    ASSERT_TRUE(its.has_value());
    if (c.session == Session::Same) seen.ownSession = *its;
    if (c.session == Session::Other) seen.ownSession = *its + 1;
    seen.hidden = c.hidden;
    seen.freshUnseen = c.freshUnseen;
    if (c.left) seen.left = winctl::Observation::Left{Read(*c.left), {}, c.earlierFresh};
    seen.earlierFreshRuns = c.earlierFreshRuns;
    EXPECT_EQ(winctl::Decide(seen, old), c.expected);
    // Deciding changes nothing: asked again, the answer is the same.
    EXPECT_EQ(winctl::Decide(seen, old), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    BeforeTheStart, Decide,
    ::testing::Values(
        DecideCase{"NothingRuns", true, {}, Session::Same, false, false, {}, false, false, PreStart::Clear},
        DecideCase{"NothingCanBeTold", false, {}, Session::Same, false, false, {}, false, false,
                   PreStart::OldInstanceRemains},
        DecideCase{"TheCensusCountsOneNoListShows", true, {}, Session::Same, true, false, {}, false, false,
                   PreStart::OldInstanceRemains},
        DecideCase{"AnOldServerOfThisSession", true, {Shown::Old}, Session::Same, false, false, {}, false, false,
                   PreStart::OldInstanceRemains},
        DecideCase{"AnOldServerOfAnotherSession", true, {Shown::Old}, Session::Other, false, false, {}, false,
                   false, PreStart::OldInstanceRemains},
        DecideCase{"AnOldServerWhileThisSessionIsUnknown", true, {Shown::Old}, Session::Unknown, false, false, {},
                   false, false, PreStart::OldInstanceRemains},
        DecideCase{"OneStartedSince", true, {Shown::Fresh}, Session::Same, false, false, {}, false, false,
                   PreStart::RunningAgain},
        DecideCase{"AnOldOneBesideOneStartedSince", true, {Shown::Fresh, Shown::Old}, Session::Same, false, false,
                   {}, false, false, PreStart::OldInstanceRemains},
        DecideCase{"CountedStartedSinceButUnseen", true, {}, Session::Same, false, true, {}, false, false,
                   PreStart::RunningAgain},
        DecideCase{"OneTheEarlierLookShowedStillRuns", true, {}, Session::Same, false, false, {}, false, true,
                   PreStart::RunningAgain},
        DecideCase{"NoListAfterTheEndAndTheOldOnesGone", false, {}, Session::Same, false, false,
                   std::vector<Shown>{}, false, false, PreStart::Clear},
        DecideCase{"NoListAfterTheEndAndAnOldOneStays", false, {}, Session::Same, false, false,
                   std::vector<Shown>{Shown::Old}, false, false, PreStart::OldInstanceRemains},
        DecideCase{"NoListAfterTheEndAndTheEarlierLookSawOneStartedSince", false, {}, Session::Same, false, false,
                   std::vector<Shown>{}, true, false, PreStart::RunningAgain}),
    [](const ::testing::TestParamInfo<DecideCase>& info) { return std::string(info.param.name); });

}  // namespace
