// Locale comparison and record-set speed.
//
// CompareLocaleText per call under language id 0 and under German (default and phone book
// order, case respected and ignored), beside the cost of opening an ICU collator for each
// comparison, which the per-thread collator cache avoids. CountIncluded and StepForward over a
// 10,000,000-record set of several shapes against a plain loop that tests one bit per record.
// The summary at the end gives the ratios measured in this run.
#include <benchmark/benchmark.h>
#include <unicode/ucol.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/Figures.h"
#include "engine/support/Locale.h"
#include "engine/support/RecordsBitmap.h"

namespace {

using vellum::CompareLocaleText;
using vellum::TRecordsBitmap;

// Words as an index or a word list compares them: similar prefixes, mixed case, umlauts.
const std::vector<std::string>& Words() {
  static const std::vector<std::string> words = [] {
    const char* stems[] = {"Haus",
                           "haus",
                           "Hausbau",
                           "M\xFCller",
                           "Mueller",
                           "Muller",
                           "Stra\xDF"
                           "e",
                           "Strasse",
                           "\xC4pfel",
                           "Apfel",
                           "apfelbaum",
                           "Zebra",
                           "zeit",
                           "Zeitung",
                           "B\xE4"
                           "cker",
                           "Baecker",
                           "Gr\xF6\xDF"
                           "e",
                           "gross"};
    std::vector<std::string> out;
    for (const char* stem : stems)
      for (const char* tail : {"", "n", "es", "en_1999"}) out.push_back(std::string(stem) + tail);
    return out;
  }();
  return words;
}

void CompareWords(benchmark::State& state, uint16_t language, uint16_t sort, bool ignoreCase) {
  const auto& words = Words();
  size_t i = 0;
  const size_t n = words.size();
  for (auto _ : state) {
    const std::string& a = words[i % n];
    const std::string& b = words[(i * 7 + 3) % n];
    benchmark::DoNotOptimize(
        CompareLocaleText(language, sort, a.c_str(), ignoreCase, 0, b.c_str()));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CompareAnsi(benchmark::State& state) {
  CompareWords(state, 0, 0, false);
}
void BM_CompareAnsiIgnoreCase(benchmark::State& state) {
  CompareWords(state, 0, 0, true);
}
void BM_CompareGerman(benchmark::State& state) {
  CompareWords(state, 1031, 0, false);
}
void BM_CompareGermanIgnoreCase(benchmark::State& state) {
  CompareWords(state, 1031, 0, true);
}
void BM_CompareGermanPhoneBook(benchmark::State& state) {
  CompareWords(state, 1031, 1, true);
}

// The peer the cache replaces: a collator opened and closed for every comparison.
void BM_CompareGermanOpeningCollator(benchmark::State& state) {
  const auto& words = Words();
  size_t i = 0;
  const size_t n = words.size();
  std::u16string a16, b16;
  for (auto _ : state) {
    const std::string& a = words[i % n];
    const std::string& b = words[(i * 7 + 3) % n];
    a16.assign(a.begin(), a.end());  // windows-1252 letters used here are Latin-1
    b16.assign(b.begin(), b.end());
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open("de_DE", &status);
    ucol_setStrength(collator, UCOL_PRIMARY);
    ucol_setAttribute(collator, UCOL_CASE_LEVEL, UCOL_ON, &status);
    benchmark::DoNotOptimize(
        ucol_strcoll(collator, a16.data(), a16.size(), b16.data(), b16.size()));
    ucol_close(collator);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CompareAnsi);
BENCHMARK(BM_CompareAnsiIgnoreCase);
BENCHMARK(BM_CompareGerman);
BENCHMARK(BM_CompareGermanIgnoreCase);
BENCHMARK(BM_CompareGermanPhoneBook);
BENCHMARK(BM_CompareGermanOpeningCollator);

// Record sets of 10,000,000 records.
constexpr int32_t kRecords = 10'000'000;

enum Shape { kSparse, kRuns, kHalf, kDense };
const char* kShapeNames[] = {"sparse", "runs", "half", "dense"};

// sparse: 1 record in 1,000 at random; runs: ranges of 1 to 5,000 records alternately in and
// out (an index range or word-index result); half: every record at 50 %; dense: all but 1 in
// 1,000.
const TRecordsBitmap& SetOfShape(int shape) {
  static std::map<int, std::unique_ptr<TRecordsBitmap>> sets;
  auto& slot = sets[shape];
  if (slot) return *slot;
  slot = std::make_unique<TRecordsBitmap>();
  TRecordsBitmap& set = *slot;
  set.SetSize(kRecords);
  std::mt19937 random(42 + shape);
  switch (shape) {
    case kSparse:
      for (int32_t r = 1; r <= kRecords; ++r)
        if (random() % 1000 == 0) set.Include(r);
      break;
    case kRuns: {
      bool in = false;
      for (int32_t r = 1; r <= kRecords;) {
        const int32_t run = 1 + static_cast<int32_t>(random() % 5000);
        for (int32_t k = 0; k < run && r <= kRecords; ++k, ++r)
          if (in) set.Include(r);
        in = !in;
      }
      break;
    }
    case kHalf:
      for (int32_t r = 1; r <= kRecords; ++r)
        if (random() & 1) set.Include(r);
      break;
    case kDense:
      set.IncludeAll();
      for (int32_t r = 1; r <= kRecords; ++r)
        if (random() % 1000 == 0) set.Exclude(r);
      break;
  }
  return set;
}

inline bool BitOf(const uint32_t* bits, int32_t r) {
  return (bits[(r - 1) >> 5] >> ((r - 1) & 31)) & 1u;
}

[[gnu::noinline]] int32_t PlainCount(const TRecordsBitmap& set) {
  const uint32_t* bits = set.Bits();
  int32_t count = 0;
  for (int32_t r = 1; r <= set.Size(); ++r) count += BitOf(bits, r);
  return count;
}

// Steps to the next included record by testing one bit after the other. Not inlined, so that
// a walk calls it once per step as it calls StepForward.
[[gnu::noinline]] bool PlainStepForward(const TRecordsBitmap& set, int32_t& position, int32_t n,
                                        int32_t& counter) {
  const uint32_t* bits = set.Bits();
  for (int32_t r = position + 1; r <= set.Size(); ++r) {
    if (!BitOf(bits, r)) continue;
    position = r;
    ++counter;
    if (--n == 0) return true;
  }
  return false;
}

void BM_CountIncluded(benchmark::State& state) {
  const TRecordsBitmap& set = SetOfShape(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(set.CountIncluded());
  state.SetLabel(kShapeNames[state.range(0)]);
}

void BM_CountPlain(benchmark::State& state) {
  const TRecordsBitmap& set = SetOfShape(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(PlainCount(set));
  state.SetLabel(kShapeNames[state.range(0)]);
}

// A cursor walking the whole filtered table one record at a time.
template <bool kPlain>
void WalkByOne(benchmark::State& state) {
  const TRecordsBitmap& set = SetOfShape(state.range(0));
  for (auto _ : state) {
    int32_t position = 0, counter = 0;
    if constexpr (kPlain) {
      while (PlainStepForward(set, position, 1, counter)) {
      }
    } else {
      while (set.StepForward(position, 1, counter)) {
      }
    }
    benchmark::DoNotOptimize(counter);
  }
  state.SetLabel(kShapeNames[state.range(0)]);
}
void BM_StepForwardByOne(benchmark::State& state) {
  WalkByOne<false>(state);
}
void BM_StepPlainByOne(benchmark::State& state) {
  WalkByOne<true>(state);
}

// A jump over half the filtered records (positioning on a sequence number).
template <bool kPlain>
void JumpHalf(benchmark::State& state) {
  const TRecordsBitmap& set = SetOfShape(state.range(0));
  const int32_t n = set.CountIncluded() / 2;
  for (auto _ : state) {
    int32_t position = 0, counter = 0;
    const bool found = kPlain ? PlainStepForward(set, position, n, counter)
                              : set.StepForward(position, n, counter);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(position);
  }
  state.SetLabel(kShapeNames[state.range(0)]);
}
void BM_StepForwardHalf(benchmark::State& state) {
  JumpHalf<false>(state);
}
void BM_StepPlainHalf(benchmark::State& state) {
  JumpHalf<true>(state);
}

#define SHAPES DenseRange(kSparse, kDense)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_CountIncluded)->SHAPES;
BENCHMARK(BM_CountPlain)->SHAPES;
BENCHMARK(BM_StepForwardByOne)->SHAPES;
BENCHMARK(BM_StepPlainByOne)->SHAPES;
BENCHMARK(BM_StepForwardHalf)->SHAPES;
BENCHMARK(BM_StepPlainHalf)->SHAPES;

// Keeps the time per iteration of every run for the summary.
class TSummaryReporter : public benchmark::ConsoleReporter {
 public:
  TSummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  // With repetitions the median comes after the single runs and replaces them.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    std::printf("\nSummary (ratios from this run)\n");
    Ratio("CompareLocaleText German / language 0", "BM_CompareGerman", "BM_CompareAnsi");
    Ratio("CompareLocaleText German ignore case / language 0 ignore case",
          "BM_CompareGermanIgnoreCase", "BM_CompareAnsiIgnoreCase");
    Ratio("CompareLocaleText German phone book / language 0 ignore case",
          "BM_CompareGermanPhoneBook", "BM_CompareAnsiIgnoreCase");
    Ratio("Collator opened per comparison / cached collator", "BM_CompareGermanOpeningCollator",
          "BM_CompareGerman");
    for (int shape = kSparse; shape <= kDense; ++shape) {
      const std::string arg = "/" + std::to_string(shape);
      const std::string label = std::string(" (") + kShapeNames[shape] + ")";
      Ratio("plain bit loop / CountIncluded" + label, "BM_CountPlain" + arg,
            "BM_CountIncluded" + arg);
      Ratio("plain bit loop / StepForward n=1 walk" + label, "BM_StepPlainByOne" + arg,
            "BM_StepForwardByOne" + arg);
      Ratio("plain bit loop / StepForward half jump" + label, "BM_StepPlainHalf" + arg,
            "BM_StepForwardHalf" + arg);
    }
  }

 private:
  void Ratio(const std::string& what, const std::string& slow, const std::string& fast) const {
    const auto s = Find(slow), f = Find(fast);
    if (s <= 0 || f <= 0) return;  // not run (filtered out)
    std::printf("  %-70s %8.2fx   (%.4g vs %.4g %s)\n", what.c_str(), s / f, s, f,
                slow.rfind("BM_Compare", 0) == 0 ? "ns" : "ms");
  }
  double Find(const std::string& name) const {
    const auto found = times_.find(name);
    return found == times_.end() ? 0 : found->second;
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  using kelvane::DeclareFigure, kelvane::Floor, kelvane::Peer;
  DeclareFigure("CompareLocaleText German, case respected", "BM_CompareGerman",
                {Peer("collator opened per comparison", "BM_CompareGermanOpeningCollator"),
                 Floor("language 0", "BM_CompareAnsi")});
  DeclareFigure("CompareLocaleText German, case ignored", "BM_CompareGermanIgnoreCase",
                {Floor("language 0", "BM_CompareAnsiIgnoreCase")});
  DeclareFigure("CompareLocaleText German phone book, case ignored", "BM_CompareGermanPhoneBook",
                {Floor("language 0", "BM_CompareAnsiIgnoreCase")});
  for (int shape = kSparse; shape <= kDense; ++shape) {
    const std::string arg = "/" + std::to_string(shape);
    const std::string of = std::string(", 10,000,000 records, ") + kShapeNames[shape];
    DeclareFigure("CountIncluded" + of, "BM_CountIncluded" + arg,
                  {Peer("plain bit loop", "BM_CountPlain" + arg)});
    DeclareFigure("StepForward walk by one" + of, "BM_StepForwardByOne" + arg,
                  {Peer("plain bit loop", "BM_StepPlainByOne" + arg)});
    DeclareFigure("StepForward jump over half" + of, "BM_StepForwardHalf" + arg,
                  {Peer("plain bit loop", "BM_StepPlainHalf" + arg)});
  }
  TSummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
