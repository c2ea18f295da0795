// An otherwise empty program that reports when its WinMain was reached and its peak working set.
#include "bench_support.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    bench::Sample("empty.main_ms", bench::NowMs());
    bench::Sample("empty.peak_ws_mib", bench::PeakWorkingSetMiB(::GetCurrentProcess()));
    return 0;
}
