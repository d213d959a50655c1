// TMetricCounter, TMetricGauge, TMetricHistogram, TWebMetrics: the figures the framework and
// the application keep for a monitoring system, and their text at the framework's /metrics
// path (the text exposition format that scrapers of that format read).
//
// A figure is registered once by its family name, its label (at most one name and value) and
// its kind; registering the same name and label again returns the same figure, so a module
// that starts twice in one process goes on counting. Counting is a relaxed atomic add: request
// threads never take a lock for it. Text() takes the registry's mutex, which only registration
// and Text() hold.
//
//   # HELP kelvane_searches_total Searches answered, by kind of answer.
//   # TYPE kelvane_searches_total counter
//   kelvane_searches_total{answer="pages"} 12
//   kelvane_searches_total{answer="none"} 3
//   # HELP kelvane_search_seconds Time from a search's arrival to its answer.
//   # TYPE kelvane_search_seconds histogram
//   kelvane_search_seconds_bucket{le="0.001"} 9
//   ...
//   kelvane_search_seconds_bucket{le="+Inf"} 15
//   kelvane_search_seconds_sum 0.0213
//   kelvane_search_seconds_count 15
//
// Ownership: one registry per module (Metrics(), a static of the framework library that each
//   module links on its own); the registry owns its figures, and a reference to one stays
//   valid for the life of the process.
// Thread use: any thread registers, counts and renders.
// Invariants:
//   1. Families come out in the order they were first registered, each with one HELP and one
//      TYPE line, its figures in the order they were registered.
//   2. A histogram's buckets are cumulative, its upper bounds strictly increasing, and its
//      "+Inf" bucket equals its _count in every text: the count is the sum of the buckets read.
//   3. A name is [a-zA-Z_:][a-zA-Z0-9_:]*, a label name [a-zA-Z_][a-zA-Z0-9_]*; a name taken
//      by another kind, by another label name or (histograms) by other bounds raises
//      std::logic_error, since it is the program that is wrong.
//   4. Label values and help texts are escaped (backslash, double quote in values, line
//      feed), so no figure's text can break the lines of another.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// The label of a figure: empty Name for a figure without one.
struct TMetricLabel {
  std::string Name;
  std::string Value;
};

class TMetricCounter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class TMetricGauge {
 public:
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class TMetricHistogram {
 public:
  // Requires: `upperBounds` strictly increasing and finite (checked by the registry).
  explicit TMetricHistogram(std::vector<double> upperBounds);

  // Counts one value in the first bucket whose upper bound is at least the value ("+Inf" past
  // the last).
  void Observe(double value);

  struct TSnapshot {
    std::vector<uint64_t> Cumulative;  // one per bound, then "+Inf"
    uint64_t Count = 0;                // the "+Inf" bucket
    double Sum = 0;
  };
  TSnapshot Snapshot() const;
  const std::vector<double>& UpperBounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // not cumulative; bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// Upper bounds (seconds) for request latencies: 0.1 ms to 10 s.
extern const std::vector<double> kLatencyBuckets;
// Upper bounds (seconds) for work that takes a while, such as a book image build: 10 ms to
// 10 minutes.
extern const std::vector<double> kLongWorkBuckets;

class TWebMetrics {
 public:
  TWebMetrics() = default;
  TWebMetrics(const TWebMetrics&) = delete;
  TWebMetrics& operator=(const TWebMetrics&) = delete;

  TMetricCounter& Counter(std::string_view name, std::string_view help, TMetricLabel label = {});
  TMetricGauge& Gauge(std::string_view name, std::string_view help, TMetricLabel label = {});
  TMetricHistogram& Histogram(std::string_view name, std::string_view help,
                              const std::vector<double>& upperBounds, TMetricLabel label = {});

  // Every figure in the text exposition format (version 0.0.4), lines ending with "\n".
  std::string Text() const;

  // The content type of Text().
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  enum class TKind { Counter, Gauge, Histogram };
  struct TFigure {
    std::string LabelValue;
    std::unique_ptr<TMetricCounter> Counter;
    std::unique_ptr<TMetricGauge> Gauge;
    std::unique_ptr<TMetricHistogram> Histogram;
  };
  struct TFamily {
    std::string Name;
    std::string Help;
    TKind Kind;
    std::string LabelName;
    std::vector<double> Bounds;  // histograms
    std::deque<TFigure> Figures;
  };
  // Requires: mutex_ is held.
  TFigure& Find(std::string_view name, std::string_view help, TKind kind, const TMetricLabel& label,
                const std::vector<double>& bounds);

  mutable std::mutex mutex_;
  std::deque<TFamily> families_;
};

// The module's registry.
TWebMetrics& Metrics();

// The process's resident memory in bytes (/proc/self/statm), or -1 when it cannot be read.
int64_t ResidentMemoryBytes();

}  // namespace kelvane
