// The soak on demand: soak_runner FIRST COUNT JOBS [FAILURES_FILE] runs the seeds FIRST to
// FIRST+COUNT-1 on JOBS threads, prints the rate and the courses, and writes each failing seed
// with its shrunk scenario to FAILURES_FILE. soak_runner --replay SEED runs one seed alone and
// prints its scenario, what it broke, its shrunk form and the shrunk run's calls; soak_runner --trace SEED
// prints the seed's own run with its calls, unshrunk.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "soak.h"

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define SOAK_SANITIZER_DEATH_CALLBACK 1
#endif

namespace {

// The seed each thread is on, told when the process dies of a crash or a sanitizer report.
std::atomic<std::uint64_t> gCurrent[256];
std::atomic<int> gThreads{0};

void TellCurrentSeeds() {
    std::fprintf(stderr, "soak: seeds under way when the process died:");
    for (int i = 0; i < gThreads.load(); ++i)
        std::fprintf(stderr, " %llu", static_cast<unsigned long long>(gCurrent[i].load()));
    std::fprintf(stderr, "\n");
}

extern "C" void OnFatalSignal(int signal) {
    TellCurrentSeeds();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

std::string Report(const soak::Scenario& scenario, const soak::Outcome& outcome) {
    std::string text = soak::Describe(scenario) + "  broke:\n";
    for (const std::string& b : outcome.broken) text += "    " + b + "\n";
    return text;
}

int Replay(std::uint64_t seed) {
    const soak::Scenario scenario = soak::Generate(seed);
    const soak::Outcome outcome = soak::Run(scenario, true);
    std::cout << soak::Describe(scenario) << "exit status " << outcome.status << "\n";
    if (outcome.broken.empty()) {
        std::cout << "kept every promise\n";
        for (const std::string& k : outcome.known) std::cout << "  exempt: " << k << "\n";
        std::cout << "calls:\n" << outcome.trace;
        return 0;
    }
    std::cout << Report(scenario, outcome);
    int runs = 0;
    const soak::Scenario shrunk = soak::Shrink(scenario, &runs);
    const soak::Outcome again = soak::Run(shrunk, true);
    std::cout << "\nshrunk in " << runs << " runs to:\n" << Report(shrunk, again) << "calls:\n" << again.trace;
    return 1;
}

// The seed's own run, unshrunk, with its calls.
int Trace(std::uint64_t seed) {
    const soak::Scenario scenario = soak::Generate(seed);
    const soak::Outcome outcome = soak::Run(scenario, true);
    std::cout << Report(scenario, outcome) << "exit status " << outcome.status << "\ncalls:\n" << outcome.trace;
    return outcome.broken.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--replay") return Replay(std::strtoull(argv[2], nullptr, 10));
    if (argc == 3 && std::string(argv[1]) == "--trace") return Trace(std::strtoull(argv[2], nullptr, 10));
    if (argc < 4) {
        std::cerr << "usage: soak_runner FIRST COUNT JOBS [FAILURES_FILE] | --replay SEED | --trace SEED\n";
        return 2;
    }
    const std::uint64_t first = std::strtoull(argv[1], nullptr, 10);
    const std::uint64_t count = std::strtoull(argv[2], nullptr, 10);
    const int jobs = std::max(1, std::min(256, std::atoi(argv[3])));
    const std::string failuresFile = argc > 4 ? argv[4] : "soak-failures.txt";
    gThreads = jobs;
    std::signal(SIGSEGV, OnFatalSignal);
    std::signal(SIGABRT, OnFatalSignal);
    std::signal(SIGFPE, OnFatalSignal);
#ifdef SOAK_SANITIZER_DEATH_CALLBACK
    __sanitizer_set_death_callback(TellCurrentSeeds);
#endif

    std::atomic<std::uint64_t> next{0};
    std::mutex lock;
    soak::Tally total;
    std::vector<std::uint64_t> failed;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < jobs; ++t)
        threads.emplace_back([&, t] {
            soak::Tally mine;
            std::vector<std::uint64_t> mineFailed;
            for (std::uint64_t i; (i = next++) < count;) {
                gCurrent[t] = first + i;
                const soak::Outcome outcome = soak::Run(soak::Generate(first + i));
                mine.Add(outcome);
                if (!outcome.broken.empty()) mineFailed.push_back(first + i);
            }
            std::lock_guard<std::mutex> hold(lock);
            total.Merge(mine);
            failed.insert(failed.end(), mineFailed.begin(), mineFailed.end());
        });
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::sort(failed.begin(), failed.end());

    std::cout << "seeds " << first << ".." << first + count - 1 << " on " << jobs << " threads: " << count
              << " runs in " << seconds << " s, " << (seconds > 0 ? count / seconds : 0) << " seeds/s, "
              << failed.size() << " failed\n"
              << total.Format();
    std::ofstream out(failuresFile);
    // Shrinking costs hundreds of runs a seed: the first few failures are enough to go on.
    std::size_t shrunk = 0;
    for (const std::uint64_t seed : failed) {
        const soak::Scenario scenario = soak::Generate(seed);
        out << "FAILED " << Report(scenario, soak::Run(scenario));
        if (shrunk++ < 20) {
            const soak::Scenario small = soak::Shrink(scenario);
            out << "shrunk to:\n" << Report(small, soak::Run(small));
        }
        out << "replay: soak_runner --replay " << seed << "\n\n";
    }
    if (!failed.empty()) std::cout << "failures written to " << failuresFile << "\n";
    return failed.empty() ? 0 : 1;
}
