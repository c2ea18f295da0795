// Real time of the whole program on the simulated desktop, default allowance (300 checks),
// against a server that ignores both shutdown and the close request: escalation with two
// vanish waits. Prints "key value" samples.
//   bench_sim_run <repetitions>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/program.h"
#include "platform/sim/sim_desktop.h"

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 20;
    for (int i = 0; i <= n; ++i) {  // the first run warms the caches and is not counted
        rd::sim::SimDesktop desktop;
        desktop.server.exitAfterShutdownMs.reset();
        desktop.server.onClose = rd::sim::OnClose::Ignore;
        desktop.StartServer();
        const auto t0 = std::chrono::steady_clock::now();
        rd::RunProgram(desktop);
        const auto t1 = std::chrono::steady_clock::now();
        if (i == 0) continue;
        std::printf("sim.default_run_ms %.6f\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
        std::printf("sim.checks %d\n", desktop.Count("wmi.ExecQuery"));
        std::printf("sim.calls_recorded %zu\n", desktop.Calls().size());
        std::printf("sim.virtual_ms %lld\n", static_cast<long long>(desktop.NowMs()));
    }
    return 0;
}
