// Clocks, CPU and memory readings, child processes and the sample lines that the benchmark
// programs print ("key value", one sample a line) for the report to gather.
#pragma once

#include <string>

#include "platform/win32/windows_api.h"

namespace bench {

// Monotonic milliseconds, comparable between processes of one machine.
double NowMs();
// CPU time of this process, ms. Under Wine, from the kernel's per-thread run time, which is
// exact; elsewhere from GetProcessTimes.
// slices, when given, is increased by the times its threads were put on a CPU (Wine only):
// every wake-up, the system's own included, counts one.
double SelfCpuMs(double* slices = nullptr);
// CPU time of this process from /proc/self/stat (user + system, in clock ticks of 10 ms):
// coarse, but it keeps the time of threads that have ended. -1 where there is no /proc.
double SelfStatCpuMs();
// Peak working set of a process, MiB; 0 when it cannot be read.
double PeakWorkingSetMiB(HANDLE process);

// Writes one sample line to standard output (also from a GUI program given a pipe).
void Sample(const char* key, double value);
void Note(const std::string& line);  // a line the report ignores, for the reader

struct ChildRun {
    bool started = false;
    double startMs = 0;       // just before CreateProcess
    double endMs = 0;         // when its exit was seen
    double peakWsMiB = 0;     // largest peak working set seen while it ran, when polled
    DWORD exitCode = 0;
    std::string output;       // what it wrote to its standard output
};

// Runs a program to its end with a pipe as its standard output. With pollWorkingSet, reads its
// working set and its output every 20 ms; under Wine such readings wake the child and cost it
// CPU, so a run whose CPU is measured must not poll.
ChildRun RunChild(const std::wstring& commandLine, DWORD timeoutMs, bool pollWorkingSet = false);

std::wstring ModuleFolder();
std::wstring Widen(const char* text);

}  // namespace bench
