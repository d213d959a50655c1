// TMedianReporter: the console reporter of a benchmark program that also keeps the real time
// of each run, so that the program can print ratios between its runs once they have all run.
//
// Ownership: owns its table of times. Thread use: Google Benchmark calls ReportRuns from the
// thread that runs RunSpecifiedBenchmarks; read Medians() after that call returns.
// Invariants:
//   1. A run repeated keeps the real time of its "median" aggregate; its other aggregates
//      (mean, stddev, cv) are passed over. A run reported on its own (no repetitions, or
//      repetitions not aggregated) keeps its own real time, which a later median of the same
//      name replaces.
//   2. A run's key is its function name, followed by "/ARGS" when it has arguments
//      ("EngineLookup", "Vellum/IndexedEquality", "Insert/0"); times are in the run's own
//      time unit.
//   3. What the console prints is exactly what benchmark::ConsoleReporter prints.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kelvane {

class TMedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      medians_[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Real time by run key (invariant 2).
  const std::map<std::string, double>& Medians() const { return medians_; }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace kelvane
