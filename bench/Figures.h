// The figures a benchmark program contributes to bench/REPORT.md.
//
// A figure is one operation measured several ways in the same process: the run of our code,
// and the runs of its peers (SQLite, std::map, another way of doing it) and of its floor
// (memcpy, memmem, a raw read) that do the same work on the same data. bench/report.py reads
// the figures from the "context" of the program's JSON output (--benchmark_out) and sets the
// median real time of our run against each of the others.
//
// DeclareFigure adds one context entry: key "figure.NNN" (NNN numbers the figures in the
// order they are declared), value "title|ours=RUN|peer:NAME=RUN|floor:NAME=RUN...", where RUN
// is the run's name as Google Benchmark reports it, less the parts it appends for repetitions,
// iterations and real time ("EngineLookup", "BM_ParseInList/1000", "TextSearchMatch/common").
// A program without figures is still run and its runs listed.
//
// Ownership: none. Thread use: call from main, before RunSpecifiedBenchmarks.
// Invariants:
//   1. Titles and names hold no "|" and no "=".
//   2. Every comparison measures the same work per iteration as our run, so that the ratio of
//      times is the ratio of costs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

namespace kelvane {

// One comparison run of a figure.
struct TFigureRun {
  const char* role;  // "peer" or "floor"
  std::string name;  // what it is: "SQLite", "memcpy", ...
  std::string run;
};

inline void DeclareFigure(const std::string& title, const std::string& ours,
                          std::initializer_list<TFigureRun> others) {
  static int declared = 0;
  std::string value = title + "|ours=" + ours;
  for (const TFigureRun& other : others)
    value += "|" + std::string(other.role) + ":" + other.name + "=" + other.run;
  char key[32];
  std::snprintf(key, sizeof key, "figure.%03d", ++declared);
  benchmark::AddCustomContext(key, value);
}

inline TFigureRun Peer(std::string name, std::string run) {
  return {"peer", std::move(name), std::move(run)};
}
inline TFigureRun Floor(std::string name, std::string run) {
  return {"floor", std::move(name), std::move(run)};
}

}  // namespace kelvane
