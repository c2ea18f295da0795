// A seeded soak of whole runs on the simulated desktop. A seed gives a scenario: a list of
// choices, each a kind and a few small numbers whose 0 is the plainest value, so that a
// failing scenario can be made smaller by dropping a choice or setting a number to 0. Each
// run is held to what the program promises, judged from the desktop's own truth.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace soak {

enum class Kind { Global, Server, Decoy, Fault, Race, ExternalStart, ClockStep, Messages, OutOfMemory, Busy, Stranger, Files };

// The numbers of each kind's choice, by name, in their places in Choice::k. A number is mostly
// the place of a value in one of the generator's tables (DescribeChoice tells them in words); a
// field keeps its place, so that a seed keeps its world. Calls are counted from 0.
enum class GlobalField {
    Argument,            // the argument text
    CommaSeparator,      // the locale's decimal separator is the comma
    ServiceMode,         // what the management service does
    ServiceFromCall,     // the call of the service that mode begins at
    ClassUnregistered,   // the server's automation class is not registered
    MutexHeldElsewhere,  // another run holds the single-run mutex
    KeepsFullStops,      // with the comma, the argument keeps its full stops
};
enum class ServerField {
    // 0 the installation folder, 1 the copy's, 2 the installation folder in session 2, with no window
    Place,
    CreateCost,  // what each member call costs
    GetAppPathCost,
    ShutdownCost,
    Raises,             // bits: 1 create, 2 GetAppPath, 4 shutdown raises
    AppPathAnswer,      // what GetAppPath answers
    ExitAfterShutdown,  // how long after shutdown it exits, or that it stays
    OnClose,            // what it does on the close request
    CloseDelay,
    // bits: 1 its exit code cannot be read, 2 termination is refused, 4 its image cannot be read,
    // 8 it cannot be opened
    Refusals,
    Title,  // its window's title; 1 no window
};
enum class DecoyField { Title, Image, BelowServers, OnClose, CloseDelay };
enum class FaultField {
    Op,               // the place in FailableOps()
    FirstCall,        // the first call that fails
    Range,            // 0 that call only, 1 every later one too, 2 the next too
    Code,             // the error
    SecondRangeFrom,  // 0 none, else a second range begins this many calls plus 2 after FirstCall
    SecondRangeMode,  // as Range, for the second range
};
enum class RaceField {
    Op,      // the place in the operations a race comes before
    Call,    // the call it comes just before
    Action,  // what happens
    Server,  // to which server, by the order of their choices
};
enum class ExternalStartField {
    At,                  // when, from a table
    StaysAfterShutdown,  // the server it starts stays after shutdown
    AtAnyMs,             // 0 none, else when in ms plus 1, in place of At
};
enum class ClockStepField { At, Step };
enum class MessagesField { From, Every, Count };
enum class OutOfMemoryField { Op, Call };  // as a race's
enum class BusyField { Member, Until, Code };
enum class StrangerField { InCopyFolder, UserUnreadable, NoWindow };
enum class FilesField { Identity };  // what tells the server's file from the copy's

template <class F>
concept ChoiceField =
    std::same_as<F, GlobalField> || std::same_as<F, ServerField> || std::same_as<F, DecoyField> ||
    std::same_as<F, FaultField> || std::same_as<F, RaceField> || std::same_as<F, ExternalStartField> ||
    std::same_as<F, ClockStepField> || std::same_as<F, MessagesField> || std::same_as<F, OutOfMemoryField> ||
    std::same_as<F, BusyField> || std::same_as<F, StrangerField> || std::same_as<F, FilesField>;

struct Choice {
    Kind kind = Kind::Global;
    // Read and written by field; the shrinker zeroes them one at a time whatever they mean.
    std::array<int, 11> k{};
    template <ChoiceField F> int& operator[](F field) { return k[static_cast<std::size_t>(field)]; }
    template <ChoiceField F> int operator[](F field) const { return k[static_cast<std::size_t>(field)]; }
};

struct Scenario {
    std::uint64_t seed = 0;
    std::vector<Choice> choices;  // choices[0] is the one Global choice
};

Scenario Generate(std::uint64_t seed);
// The operations a fault choice names, by its FaultField::Op.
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
