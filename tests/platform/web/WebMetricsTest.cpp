// The metrics registry: the exact text of a small set of figures, the registration rules, and
// counting from many threads at once.
#include "platform/web/WebMetrics.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvane {
namespace {

// Exercises the TWebMetrics registry, which hands out references to counters, gauges and
// histograms by name and label, and writes them all out with Text. The first test compares a whole
// text, the second checks which registrations find an existing figure and which throw, and the
// third counts from several threads while others register and take snapshots. Each test makes its
// own registry, so no figure carries over between them.
TEST(WebMetricsTest, TextOfEveryKindWithLabelsAndEscapes) {
  TWebMetrics metrics;
  metrics.Counter("app_searches_total", "Searches, by kind.", {"answer", "pages"}).Add(3);
  // A second label value under a known name adds a series to the same family: HELP and TYPE are
  // written once, and the untouched counter still shows as 0.
  metrics.Counter("app_searches_total", "Searches, by kind.", {"answer", "none"});
  metrics.Gauge("app_level", "A gauge \\ with a\nline feed.").Set(2.5);
  metrics.Counter("app_odd_total", "Odd label values.", {"what", "a \"b\" \\ c\nd"}).Add();
  // The values land as 2 up to 0.25, 3 up to 0.5, still 3 up to 2, and 4 in +Inf, since buckets
  // are cumulative. All are exact in binary, so the sum prints as exactly 7.75.
  TMetricHistogram& histogram = metrics.Histogram("app_seconds", "Times.", {0.25, 0.5, 2});
  // A value equal to a bound is in that bound's bucket; one past the last is only in +Inf.
  for (const double value : {0.125, 0.25, 0.375, 7.0}) histogram.Observe(value);

  // Families come in the order they were registered, not by name: app_level follows
  // app_searches_total.
  EXPECT_EQ(metrics.Text(),
            "# HELP app_searches_total Searches, by kind.\n"
            "# TYPE app_searches_total counter\n"
            "app_searches_total{answer=\"pages\"} 3\n"
            "app_searches_total{answer=\"none\"} 0\n"
            "# HELP app_level A gauge \\\\ with a\\nline feed.\n"
            "# TYPE app_level gauge\n"
            "app_level 2.5\n"
            "# HELP app_odd_total Odd label values.\n"
            "# TYPE app_odd_total counter\n"
            "app_odd_total{what=\"a \\\"b\\\" \\\\ c\\nd\"} 1\n"
            "# HELP app_seconds Times.\n"
            "# TYPE app_seconds histogram\n"
            "app_seconds_bucket{le=\"0.25\"} 2\n"
            "app_seconds_bucket{le=\"0.5\"} 3\n"
            "app_seconds_bucket{le=\"2\"} 3\n"
            "app_seconds_bucket{le=\"+Inf\"} 4\n"
            "app_seconds_sum 7.75\n"
            "app_seconds_count 4\n");
}

TEST(WebMetricsTest, RegisteringAgainFindsTheSameFigureAndConflictsAreRefused) {
  TWebMetrics metrics;
  TMetricCounter& counter = metrics.Counter("a_total", "A.", {"kind", "x"});
  // Addresses are compared, as two callers registering the same figure must count into one object.
  EXPECT_EQ(&metrics.Counter("a_total", "A.", {"kind", "x"}), &counter);
  EXPECT_NE(&metrics.Counter("a_total", "A.", {"kind", "y"}), &counter);
  TMetricHistogram& histogram = metrics.Histogram("h_seconds", "H.", {1, 2});
  EXPECT_EQ(&metrics.Histogram("h_seconds", "H.", {1, 2}), &histogram);

  struct TCase {
    const char* what;
    std::function<void()> call;
  };
  // The calls are wrapped in lambdas so that each throws inside EXPECT_THROW below and not while
  // the table is built.
  const TCase cases[] = {
      {"another kind", [&] { metrics.Gauge("a_total", "A."); }},
      {"another label name",
       [&] {
         // The value is one already known; the label's name alone differs, and a family keeps one
         // label name.
         metrics.Counter("a_total", "A.", {"sort", "x"});
       }},
      {"no label where it has one", [&] { metrics.Counter("a_total", "A."); }},
      {"other bounds",
       [&] {
         metrics.Histogram("h_seconds", "H.", {1, 3});
       }},
      {"bounds not increasing",
       [&] {
         metrics.Histogram("i_seconds", "I.", {1, 1});
       }},
      {"no bounds", [&] { metrics.Histogram("j_seconds", "J.", {}); }},
      {"an infinite bound",
       [&] {
         // The +Inf bucket is added by the text itself, so the bounds given must be finite.
         metrics.Histogram("k_seconds", "K.", {1, std::numeric_limits<double>::infinity()});
       }},
      {"a name starting with a digit", [&] { metrics.Counter("1a", "x"); }},
      {"a name with a dash", [&] { metrics.Counter("a-b", "x"); }},
      {"an empty name", [&] { metrics.Counter("", "x"); }},
      {"a label name with a colon",
       [&] {
         metrics.Counter("b", "x", {"a:b", "v"});
       }},
      {"the bucket label",
       [&] {
         // Bucket lines already carry "le" for their bound, so a label of that name would clash.
         metrics.Histogram("l_seconds", "L.", {1}, {"le", "v"});
       }},
  };
  for (const TCase& c : cases) EXPECT_THROW(c.call(), std::logic_error) << c.what;
  // Nothing a refused call tried is in the text.
  const std::string text = metrics.Text();
  // A refused call must throw before it adds its family; "sort" is the label name from the second
  // case.
  for (const char* name : {"i_seconds", "j_seconds", "k_seconds", "l_seconds", "a-b", "sort"})
    EXPECT_EQ(text.find(name), std::string::npos) << name;
}

TEST(WebMetricsTest, CountsFromManyThreadsAddUpAndTheHistogramStaysWhole) {
  TWebMetrics metrics;
  // These references are used while the threads register gauges, so adding a figure must not move
  // the ones already handed out.
  TMetricCounter& counter = metrics.Counter("c_total", "C.");
  TMetricHistogram& histogram = metrics.Histogram("d_seconds", "D.", {0.5});
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        counter.Add();
        // Adding t makes neighbouring threads start on opposite values; each still observes 0.25
        // and 1.0 10000 times.
        histogram.Observe((i + t) % 2 == 0 ? 0.25 : 1.0);
        // Registration and text go on beside the counting.
        if (i % 5000 == 0) metrics.Gauge("g" + std::to_string(t), "G.").Set(i);
        // Taken while other threads observe: the +Inf bucket, last in Cumulative, must equal Count
        // even then, so a snapshot may not catch an observation half recorded.
        if (i % 5000 == 0) {
          const TMetricHistogram::TSnapshot snapshot = histogram.Snapshot();
          EXPECT_LE(snapshot.Cumulative[0], snapshot.Count);
          EXPECT_EQ(snapshot.Cumulative.back(), snapshot.Count);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter.Value(), uint64_t{kThreads} * kEach);
  const TMetricHistogram::TSnapshot snapshot = histogram.Snapshot();
  EXPECT_EQ(snapshot.Count, uint64_t{kThreads} * kEach);
  EXPECT_EQ(snapshot.Cumulative[0], uint64_t{kThreads} * kEach / 2);
  // 80000 observations of each value: 80000 * (0.25 + 1.0) = 100000.
  EXPECT_DOUBLE_EQ(snapshot.Sum, kThreads * kEach / 2 * 1.25);
}

}  // namespace
}  // namespace kelvane
