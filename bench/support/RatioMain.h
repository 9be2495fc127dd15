/*
 * Runs the registered benchmarks through a console reporter that also keeps one time per benchmark
 * name, then joins those times into pairs once the run is over. RunWithRatios hands the name pairs
 * to the reporter, ReportRuns fills the map as results arrive, and Finalize reads it after the
 * last one.
 */
#pragma once

// A benchmark main that, after the usual console table, prints each measured figure beside
// its reference from the same run and their ratio (figure time / reference time; below 1 means
// faster than the reference).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mvbench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs)
        : pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // Aggregate rows such as mean or median are left out. When a benchmark is repeated,
            // each repetition overwrites the one before, so the last one counts.
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                nsPerIteration_[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-48s %-40s %12s %12s %10s\n", "figure", "reference", "figure", "reference",
                    "ratio");
        for (const auto& [figure, reference] : pairs_) {
            const auto f = nsPerIteration_.find(figure);
            const auto r = nsPerIteration_.find(reference);
            // Names must match benchmark_name() exactly, argument suffixes included. A pair with a
            // side that did not run, for instance because of a filter, is dropped without a
            // message.
            if (f == nsPerIteration_.end() || r == nsPerIteration_.end() || r->second == 0) continue;
            std::printf("%-48s %-40s %12.3f %12.3f %10.5f\n", figure.c_str(), reference.c_str(),
                        f->second, r->second, f->second / r->second);
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::map<std::string, double> nsPerIteration_;
};

inline int RunWithRatios(int argc, char** argv,
                         std::vector<std::pair<std::string, std::string>> pairs) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace mvbench
