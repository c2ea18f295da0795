// The soak in the tests: a fixed block of seeds, each run held to the program's promises; a
// failing seed is shown with its scenario, shrunk. And the soak's own machinery: a seed always
// gives the same run, and shrinking keeps the failure while it drops what does not matter.
#include <gtest/gtest.h>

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
        for (const soak::Choice& c : s.choices) decoy = decoy || (c.kind == soak::Kind::Decoy && c.k[0] == 1);
        return decoy && s.choices[0].k[2] == 4;
    };
    std::uint64_t seed = 0;
    soak::Scenario s;
    while (!fails(s = soak::Generate(seed)) || s.choices.size() < 4) ++seed;
    int runs = 0;
    const soak::Scenario shrunk = soak::Shrink(s, fails, &runs);
    ASSERT_EQ(shrunk.choices.size(), 2u) << soak::Describe(shrunk);
    std::array<int, 11> global{}, decoy{};
    global[2] = 4;
    decoy[0] = 1;
    EXPECT_EQ(shrunk.choices[0].k, global);
    EXPECT_EQ(shrunk.choices[1].kind, soak::Kind::Decoy);
    EXPECT_EQ(shrunk.choices[1].k, decoy);
    EXPECT_GT(runs, 0);
}

}  // namespace
