// Shared pieces of the benchmark programs: their arguments, interleaved
// timing with medians, and the table rows that scripts/bench gathers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Options {
    bool table = false;  // print ROW lines only
    bool quick = false;  // small sizes
};

// --table and --quick; false for anything else.
inline bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--table") == 0) options->table = true;
        else if (strcmp(argv[i], "--quick") == 0) options->quick = true;
        else return false;
    }
    return true;
}

inline double Median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

inline double Seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Timing {
    double project = 0;   // median seconds
    double baseline = 0;  // median seconds
};

// Runs the project's and the baseline's work alternately, `runs` times each,
// so that both see the same load on the machine; `between` (not timed) runs
// after each of them.
inline Timing Interleaved(int runs, const std::function<void()>& project, const std::function<void()>& baseline,
                          const std::function<void()>& between = [] {}) {
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(Seconds(project));
        between();
        theirs.push_back(Seconds(baseline));
        between();
    }
    return Timing{Median(ours), Median(theirs)};
}

inline std::string Format(const char* format, double value) {
    char text[64];
    snprintf(text, sizeof text, format, value);
    return text;
}
inline std::string Rate(double units, double seconds, const char* unit) {
    return Format(units / seconds >= 100 ? "%.0f " : "%.1f ", units / seconds) + unit;
}
inline std::string Millis(double seconds) { return Format(seconds >= 0.1 ? "%.0f ms" : "%.1f ms", seconds * 1e3); }
inline std::string Ratio(double value) { return std::isfinite(value) ? Format("%.2f", value) : "-"; }

struct Row {
    std::string label;
    std::string project;
    std::string baseline = "-";
    std::string ratio = "-";
    std::string goal = "report";
    std::string verdict = "report";
    std::string note = "-";
};

// A row whose goal is a least ratio of the project's speed to the baseline's.
inline Row RatioRow(const std::string& label, const std::string& project, const std::string& baseline,
                    double ratio, double goal, const std::string& note) {
    return Row{label, project, baseline, Ratio(ratio), ">= " + Format("%.1f", goal),
               ratio >= goal ? "ok" : "MISS", note};
}

inline void Print(const Options& options, const Row& row) {
    if (options.table) {
        printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", row.label.c_str(), row.project.c_str(), row.baseline.c_str(),
               row.ratio.c_str(), row.goal.c_str(), row.verdict.c_str(), row.note.c_str());
    } else {
        printf("%s: %s vs %s, ratio %s (goal %s: %s; %s)\n", row.label.c_str(), row.project.c_str(),
               row.baseline.c_str(), row.ratio.c_str(), row.goal.c_str(), row.verdict.c_str(), row.note.c_str());
    }
    fflush(stdout);
}

// A benchmark program's main: parses the arguments, runs `measure` and turns
// a failure into a message and a non-zero exit (the row then shows as ERROR).
inline int Main(int argc, char** argv, const char* name, const std::function<void(const Options&)>& measure) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        fprintf(stderr, "usage: %s [--table] [--quick]\n", name);
        return 2;
    }
    try {
        measure(options);
        return 0;
    } catch (const std::exception& e) {
        fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
}

}  // namespace bench
