// A seeded soak of whole runs on the simulated desktop. A seed gives a scenario: a list of
// choices, each a kind and a few small numbers whose 0 is the plainest value, so that a
// failing scenario can be made smaller by dropping a choice or setting a number to 0. Each
// run is held to what the program promises, judged from the desktop's own truth.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace soak {

enum class Kind { Global, Server, Decoy, Fault, Race, ExternalStart, ClockStep, Messages, OutOfMemory, Busy, Stranger, Files };

struct Choice {
    Kind kind = Kind::Global;
    std::array<int, 11> k{};  // what each number means depends on the kind (Describe)
};

struct Scenario {
    std::uint64_t seed = 0;
    std::vector<Choice> choices;  // choices[0] is the one Global choice
};

Scenario Generate(std::uint64_t seed);
// The operations a fault choice names, by its k[0].
const std::vector<std::string>& FailableOps();
// Every choice in words, one a line.
std::string Describe(const Scenario& scenario);

struct Outcome {
    int status = -1;                  // the run's exit status; -1 when it did not end
    std::vector<std::string> broken;  // the promises it broke, each with what was seen
    std::vector<std::string> courses; // what happened, for the figures
    // Promises that no program could keep in this world, kept apart from the others (each is named in
    // the figures); with SOAK_STRICT=1 in the environment they count as broken.
    std::vector<std::string> known;
    std::string trace;                // the program's calls, when asked for
};

// Runs the program once on the scenario's desktop and judges the run.
Outcome Run(const Scenario& scenario, bool withTrace = false);

// The smallest scenario reached by dropping choices and zeroing numbers one at a time while
// the run still breaks a promise; runs counts the runs it took.
Scenario Shrink(const Scenario& failing, int* runs = nullptr);
// The same for any test of failure.
Scenario Shrink(const Scenario& failing, const std::function<bool(const Scenario&)>& fails, int* runs);

// Totals over many runs.
struct Tally {
    std::uint64_t seeds = 0;
    std::map<std::string, std::uint64_t> courses;
    std::map<int, std::uint64_t> statuses;
    void Add(const Outcome& outcome);
    void Merge(const Tally& other);
    std::string Format() const;
};

}  // namespace soak
