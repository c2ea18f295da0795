// Gathers the benchmark's samples ("key value" lines, '#' lines ignored) and prints each figure
// as median, min and max next to its limit from the same run, with the ratio of the medians;
// writes the same as JSON.
//   bench_report <out.json> <samples>...
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Stats {
    std::size_t n = 0;
    double median = NAN, min = NAN, max = NAN;
};

Stats Of(std::vector<double> v) {
    Stats s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    const std::size_t m = v.size() / 2;
    s.median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
    return s;
}

struct Row {
    const char* name;        // JSON name
    const char* figure;      // what is measured
    const char* key;         // its samples
    const char* limit;       // what it is held against
    const char* limitKey;    // the limit's samples, or nullptr for a fixed limit
    double fixed;            // the fixed limit, NAN for none
    const char* plusKey = nullptr;  // samples whose median adds to the limit's
};

const Row kRows[] = {
    {"census_ms", "one ProcessCount call, ms", "census.ours_ms",
     "the same WMI calls made directly, ms", "census.direct_ms", NAN},
    {"toolhelp_ms", "Toolhelp snapshot count (reference), ms", "census.toolhelp_ms", "-", nullptr, NAN},
    {"limited_census_ms", "the check's census, on its own thread under a limit, ms", "census.limited_ms",
     "one bare ProcessCount call, ms", "census.ours_ms", NAN},
    {"sta_thread_census_ms", "  the same WMI calls bare on an STA thread, ms", "census.sta_thread_ms",
     "one bare ProcessCount call, ms", "census.ours_ms", NAN},
    {"mta_thread_census_ms", "  the same WMI calls bare on an MTA thread, ms", "census.mta_thread_ms",
     "one bare ProcessCount call, ms", "census.ours_ms", NAN},
    {"handover_ms", "  one hand-over to such a thread and back, ms", "census.handover_ms", "-", nullptr, NAN},
    {"census_bind_ms", "  of a bare census: the bind, ms", "census.bind_ms", "-", nullptr, NAN},
    {"census_kept_query_ms", "  of a bare census: query and count, ms", "census.kept_query_ms", "-", nullptr, NAN},
    {"limited_census_cpu_ms", "the check's census under a limit: CPU, ms", "census.limited_cpu_ms",
     "one bare ProcessCount call: CPU, ms", "census.ours_cpu_ms", NAN},
    {"sta_thread_census_cpu_ms", "  the same WMI calls bare on an STA thread: CPU, ms", "census.sta_thread_cpu_ms",
     "-", nullptr, NAN},
    {"mta_thread_census_cpu_ms", "  the same WMI calls bare on an MTA thread: CPU, ms", "census.mta_thread_cpu_ms",
     "-", nullptr, NAN},
    {"process_list_ms", "the check's process-list count (its fallback), ms", "census.process_list_ms",
     "one bare ProcessCount call, ms", "census.ours_ms", NAN},
    {"prestart_ms", "the look before the start (no server running), ms", "census.prestart_ms",
     "one bare ProcessCount call, ms", "census.ours_ms", NAN},
    {"check_cpu_ms", "CPU per check, 30-check run, ms", "run.check_cpu_ms",
     "CPU of one bare census + CPU of one bare 1-s wait, ms", "census.batch_cpu_ms", NAN, "wait.idle.batch_cpu_ms"},
    {"probe_check_cpu_ms", "  the same, on the probe (with its readings), ms", "check.cpu_ms", "-", nullptr, NAN},
    {"check_census_cpu_ms", "  of which the census, ms", "check.census_cpu_ms", "-", nullptr, NAN},
    {"check_pause_cpu_ms", "  of which the pause, Wait(1000), ms", "check.pause_cpu_ms", "-", nullptr, NAN},
    {"check_reading_cpu_ms", "  of which the probe's own CPU readings, ms", "check.reading_cpu_ms", "-", nullptr,
     NAN},
    {"idle_wait_cpu_ms", "Wait(1000) idle in the bench process: CPU, ms", "wait.idle.batch_cpu_ms",
     "WaitForSingleObject(event, 1000): CPU, ms", "wait.plain.batch_cpu_ms", NAN},
    {"idle_system_waits", "Wait(1000) idle: system waits", "wait.idle.system_waits", "1", nullptr, 1},
    {"idle_late_ms", "Wait(1000) idle: end - deadline, ms", "wait.idle.late_ms", "0 ms", nullptr, 0},
    {"busy_wakeups", "Wait(1000), msg/10 ms: wake-ups", "wait.busy.wakeups",
     "messages posted during the wait", "wait.busy.posted", NAN},
    {"busy_dispatched", "Wait(1000), msg/10 ms: dispatched", "wait.busy.dispatched",
     "messages posted during the wait", "wait.busy.posted", NAN},
    {"busy_late_ms", "Wait(1000), msg/10 ms: end - deadline, ms", "wait.busy.late_ms",
     "system wait granularity (1-ms wait), ms", "wait.granularity_ms", NAN},
    {"first_census_ms", "start to first census, ms", "start.first_census_ms",
     "start of empty program to its WinMain, ms", "start.empty_main_ms", NAN},
    {"start_main_ms", "  of which: start to WinMain, ms", "start.probe_main_ms", "-", nullptr, NAN},
    {"start_main_to_window_ms", "  WinMain to the hidden window (COM apartment), ms", "start.main_to_window_ms", "-",
     nullptr, NAN},
    {"start_window_ms", "  creating the hidden window, ms", "start.window_ms", "-", nullptr, NAN},
    {"start_main_to_create_ms", "  WinMain to server object creation, ms", "start.main_to_create_ms", "-", nullptr, NAN},
    {"start_create_ms", "  server object creation, ms", "start.create_ms", "-", nullptr, NAN},
    {"start_getapppath_ms", "  GetAppPath, ms", "start.call_GetAppPath_ms", "-", nullptr, NAN},
    {"start_shutdown_ms", "  shutdown, ms", "start.call_shutdown_ms", "-", nullptr, NAN},
    {"start_release_ms", "  release, ms", "start.release_ms", "-", nullptr, NAN},
    {"start_first_census_only_ms", "  the first census itself, ms", "start.first_census_only_ms", "-", nullptr, NAN},
    {"exe_kib", "RestartDomivane.exe size, KiB", "size.exe_kib", "empty program, KiB", "size.empty_kib", NAN},
    {"cxx_floor_kib", "C++ runtime alone, static (reference), KiB", "size.cxx_floor_kib", "-", nullptr, NAN},
    {"peak_ws_mib", "peak working set, MiB", "mem.peak_ws_mib", "empty program, MiB", "mem.empty_peak_ws_mib", NAN},
    {"first_census_peak_ws_mib", "  peak working set right after the 1st census, MiB", "mem.first_census_peak_ws_mib", "-",
     nullptr, NAN},
    {"main_ws_mib", "  working set on reaching WinMain, MiB", "mem.probe_main_ws_mib", "-", nullptr, NAN},
    {"sim_run_ms", "simulated default run (300 checks), ms", "sim.default_run_ms", "well under 1000 ms", nullptr,
     1000},
};

std::string Num(double v) {
    if (std::isnan(v)) return "-";
    char b[64];
    const double a = std::fabs(v);
    std::snprintf(b, sizeof b, a >= 100 ? "%.0f" : a >= 10 ? "%.1f" : a >= 1 ? "%.2f" : "%.3f", v);
    return b;
}

std::string Json(double v) {
    if (std::isnan(v) || std::isinf(v)) return "null";
    char b[64];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}

std::string Triple(const Stats& s) {
    if (s.n == 0) return "(no samples)";
    return Num(s.median) + " [" + Num(s.min) + ".." + Num(s.max) + "] n=" + std::to_string(s.n);
}

std::string StatsJson(const Stats& s) {
    return "{\"median\": " + Json(s.median) + ", \"min\": " + Json(s.min) + ", \"max\": " + Json(s.max) +
           ", \"n\": " + std::to_string(s.n) + "}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_report <out.json> <samples>...\n");
        return 2;
    }
    std::map<std::string, std::vector<double>> samples;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i]);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::string key;
            double value = 0;
            if (fields >> key >> value) samples[key].push_back(value);
        }
    }

    std::printf("%-56s %-30s %-54s %-30s %s\n", "figure", "median [min..max] n", "held against (the limit)",
                "median [min..max] n", "ratio");
    std::string json = "{\n  \"figures\": [\n";
    bool firstRow = true;
    for (const Row& row : kRows) {
        const Stats figure = Of(samples[row.key]);
        Stats limit;
        if (row.limitKey != nullptr) {
            limit = Of(samples[row.limitKey]);
            if (row.plusKey != nullptr) {
                const Stats plus = Of(samples[row.plusKey]);
                limit.n = std::min(limit.n, plus.n);
                limit.median += plus.median;
                limit.min += plus.min;
                limit.max += plus.max;
            }
        } else if (!std::isnan(row.fixed)) {
            limit.n = 1;
            limit.median = limit.min = limit.max = row.fixed;
        }
        const double ratio = (std::isnan(limit.median) || limit.median == 0) ? NAN : figure.median / limit.median;
        const std::string limitText = row.limitKey != nullptr ? Triple(limit)
                                      : std::isnan(row.fixed)   ? std::string()
                                                                : std::string("fixed");
        std::string ratioText = Num(ratio);
        if (!std::isnan(ratio) && ratio > 1.2) ratioText += "  (> 1.2)";
        std::printf("%-56s %-30s %-54s %-30s %s\n", row.figure, Triple(figure).c_str(), row.limit,
                    limitText.c_str(), ratioText.c_str());

        if (!firstRow) json += ",\n";
        firstRow = false;
        json += std::string("    {\"name\": \"") + row.name + "\", \"figure\": \"" + row.figure + "\", \"key\": \"" +
                row.key + "\", \"value\": " + StatsJson(figure) + ", \"limit\": {\"what\": \"" + row.limit + "\", ";
        if (row.limitKey != nullptr)
            json += std::string("\"key\": \"") + row.limitKey + "\", " +
                    (row.plusKey != nullptr ? std::string("\"plus_key\": \"") + row.plusKey + "\", " : "") +
                    "\"value\": " + StatsJson(limit);
        else
            json += "\"fixed\": " + Json(row.fixed);
        json += "}, \"ratio\": " + Json(ratio) + "}";
    }
    json += "\n  ],\n  \"samples\": {\n";
    bool firstKey = true;
    for (const auto& [key, values] : samples) {
        if (!firstKey) json += ",\n";
        firstKey = false;
        json += "    \"" + key + "\": " + StatsJson(Of(values));
    }
    json += "\n  }\n}\n";
    std::ofstream out(argv[1]);
    out << json;
    return out ? 0 : 1;
}
