/*
 * Keeps a registry of counters, gauges and histograms and writes them out as text for a metrics
 * reader. Registration goes through Find under the registry's mutex: it groups figures into
 * families by name and keeps one figure per label value, so asking again with the same arguments
 * gives the same object. Callers then update that object directly, and Text walks the families in
 * the order they were registered. Histograms count each value in a single bucket and add the
 * buckets up only when a snapshot is taken.
 */
#include "platform/web/WebMetrics.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>

namespace kelvane {

namespace {

// Plain ASCII ranges keep the answer independent of the locale. A digit is refused only as the
// first character, while a colon may stand anywhere when `colon` allows it.
bool IsNameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (c == ':') return colon;
  return !first && c >= '0' && c <= '9';
}

bool ValidName(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (!IsNameChar(name[i], i == 0, colon)) return false;
  return true;
}

// A number as the format writes it: the shortest text that reads back as the same double.
void AppendNumber(std::string& out, double value) {
  // to_chars would write "nan" and "inf", so these values are spelled out here the way the format
  // wants them.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the buffer can't run out and result.ec needs no check.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
  }
}

// Help texts escape backslash and line feed; label values also the double quote.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// name{label="value"<, extra>} or name{extra} or name, then a blank.
void AppendSeries(std::string& out, std::string_view name, std::string_view suffix,
                  std::string_view labelName, std::string_view labelValue,
                  std::string_view extra = {}) {
  // With name "x", suffix "_bucket", label op="read" and extra le="0.1" this gives
  // x_bucket{op="read",le="0.1"} and a blank. `extra` goes in unescaped, so the caller must pass
  // it already quoted.
  out.append(name);
  out.append(suffix);
  if (!labelName.empty() || !extra.empty()) {
    out += '{';
    if (!labelName.empty()) {
      out.append(labelName);
      out += "=\"";
      AppendEscaped(out, labelValue, true);
      out += '"';
      if (!extra.empty()) out += ',';
    }
    out.append(extra);
    out += '}';
  }
  out += ' ';
}

// Indexed by a TKind cast to int: `kind` must be 0, 1 or 2, and the names must stay in the order
// of the enumerators.
const char* KindName(int kind) {
  static const char* const kNames[] = {"counter", "gauge", "histogram"};
  return kNames[kind];
}

}  // namespace

// Both bound lists must stay finite and strictly increasing, or Find refuses to register a
// histogram with them.
const std::vector<double> kLatencyBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                             0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                             1,      2.5,     5,      10};
const std::vector<double> kLongWorkBuckets = {0.01, 0.05, 0.1, 0.25, 0.5, 1,   2.5,
                                              5,    10,   30,  60,   120, 300, 600};

// The bucket count is taken from bounds_, since the parameter has been moved from by then; bounds_
// must therefore be declared before buckets_. The extra bucket is for values above the last bound,
// and make_unique starts every bucket at zero.
TMetricHistogram::TMetricHistogram(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

// Takes no lock, so threads may observe at the same time. A value equal to a bound belongs to that
// bound's bucket: with bounds 0.01, 0.05 and 0.1, 0.05 goes to index 1 and 0.2 to index 3, the
// "+Inf" bucket.
void TMetricHistogram::Observe(double value) {
  // A NaN lands in "+Inf", as every comparison with it is false.
  const size_t bucket =
      static_cast<size_t>(std::find_if(bounds_.begin(), bounds_.end(),
                                       [value](double bound) { return value <= bound; }) -
                          bounds_.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

// Bucket counts of 2, 0 and 3 become 2, 2 and 5, with Count 5. Count comes from the same running
// total, so it equals the last bucket even while other threads observe; Sum is loaded separately
// and may differ from the buckets by observations in progress.
TMetricHistogram::TSnapshot TMetricHistogram::Snapshot() const {
  TSnapshot snapshot;
  snapshot.Cumulative.reserve(bounds_.size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    snapshot.Cumulative.push_back(running);
  }
  snapshot.Count = running;
  snapshot.Sum = sum_.load(std::memory_order_relaxed);
  return snapshot;
}

// Finds or creates the figure for a name and label value; the caller must hold mutex_. Misuse
// raises std::logic_error before anything is added.
TWebMetrics::TFigure& TWebMetrics::Find(std::string_view name, std::string_view help, TKind kind,
                                        const TMetricLabel& label,
                                        const std::vector<double>& bounds) {
  if (!ValidName(name, true))
    throw std::logic_error("bad metric name \"" + std::string(name) + "\"");
  // An empty label name means a family without a label. "le" is reserved because Text adds it to
  // each bucket line itself.
  if (!label.Name.empty() && (!ValidName(label.Name, false) || label.Name == "le"))
    throw std::logic_error("bad label name \"" + label.Name + "\" of metric " + std::string(name));
  auto family = std::find_if(families_.begin(), families_.end(),
                             [&](const TFamily& f) { return f.Name == name; });
  if (family == families_.end()) {
    if (kind == TKind::Histogram) {
      // adjacent_find with greater_equal looks for a neighbour pair that doesn't rise, so 1, 1 is
      // refused as well as 2, 1. Later registrations need only match these bounds exactly.
      if (bounds.empty() ||
          !std::all_of(bounds.begin(), bounds.end(), [](double b) { return std::isfinite(b); }) ||
          std::adjacent_find(bounds.begin(), bounds.end(), std::greater_equal<double>()) !=
              bounds.end())
        throw std::logic_error("histogram " + std::string(name) +
                               " needs finite, strictly increasing bounds");
    }
    families_.push_back(
        TFamily{std::string(name), std::string(help), kind, label.Name, bounds, {}});
    family = std::prev(families_.end());
  } else if (family->Kind != kind || family->LabelName != label.Name ||
             (kind == TKind::Histogram && family->Bounds != bounds)) {
    throw std::logic_error("metric " + std::string(name) +
                           " is registered already with another kind, label or bounds");
  }
  // The help text isn't compared: the one given first stays.
  for (TFigure& figure : family->Figures)
    if (figure.LabelValue == label.Value) return figure;
  TFigure& figure = family->Figures.emplace_back();
  figure.LabelValue = label.Value;
  switch (kind) {
    case TKind::Counter:
      figure.Counter = std::make_unique<TMetricCounter>();
      break;
    case TKind::Gauge:
      figure.Gauge = std::make_unique<TMetricGauge>();
      break;
    case TKind::Histogram:
      figure.Histogram = std::make_unique<TMetricHistogram>(bounds);
      break;
  }
  return figure;
}

TMetricCounter& TWebMetrics::Counter(std::string_view name, std::string_view help,
                                     TMetricLabel label) {
  std::lock_guard lock(mutex_);
  // The reference is used after the lock is released. It points to the separately allocated
  // counter, not into the figure list, so it stays good when that list grows.
  return *Find(name, help, TKind::Counter, label, {}).Counter;
}

TMetricGauge& TWebMetrics::Gauge(std::string_view name, std::string_view help, TMetricLabel label) {
  std::lock_guard lock(mutex_);
  return *Find(name, help, TKind::Gauge, label, {}).Gauge;
}

TMetricHistogram& TWebMetrics::Histogram(std::string_view name, std::string_view help,
                                         const std::vector<double>& upperBounds,
                                         TMetricLabel label) {
  std::lock_guard lock(mutex_);
  return *Find(name, help, TKind::Histogram, label, upperBounds).Histogram;
}

std::string TWebMetrics::Text() const {
  // Held for the whole text, so no family or figure is added during the walk; a registration waits
  // meanwhile.
  std::lock_guard lock(mutex_);
  std::string out;
  for (const TFamily& family : families_) {
    out += "# HELP " + family.Name + ' ';
    AppendEscaped(out, family.Help, false);
    out += "\n# TYPE " + family.Name + ' ' + KindName(static_cast<int>(family.Kind)) + '\n';
    for (const TFigure& figure : family.Figures) {
      // Find fills just the pointer that fits the family's kind, so the one that is set tells how
      // to print the figure.
      if (figure.Counter) {
        AppendSeries(out, family.Name, "", family.LabelName, figure.LabelValue);
        out += std::to_string(figure.Counter->Value()) + '\n';
      } else if (figure.Gauge) {
        AppendSeries(out, family.Name, "", family.LabelName, figure.LabelValue);
        AppendNumber(out, figure.Gauge->Value());
        out += '\n';
      } else {
        const TMetricHistogram::TSnapshot snapshot = figure.Histogram->Snapshot();
        for (size_t i = 0; i < snapshot.Cumulative.size(); ++i) {
          std::string bound = "le=\"";
          // Cumulative has one element more than Bounds, and that last one is the "+Inf" line. The
          // family's bounds serve all its figures, as Find refuses differing ones.
          if (i < family.Bounds.size())
            AppendNumber(bound, family.Bounds[i]);
          else
            bound += "+Inf";
          bound += '"';
          AppendSeries(out, family.Name, "_bucket", family.LabelName, figure.LabelValue, bound);
          out += std::to_string(snapshot.Cumulative[i]) + '\n';
        }
        AppendSeries(out, family.Name, "_sum", family.LabelName, figure.LabelValue);
        AppendNumber(out, snapshot.Sum);
        out += '\n';
        AppendSeries(out, family.Name, "_count", family.LabelName, figure.LabelValue);
        out += std::to_string(snapshot.Count) + '\n';
      }
    }
  }
  return out;
}

// The local static is built on the first call, and the language makes that first call safe from
// several threads.
TWebMetrics& Metrics() {
  static TWebMetrics metrics;
  return metrics;
}

// The second field of statm is the resident size in pages: 2500 pages of 4096 bytes give
// 10,240,000. Returns -1 when the file can't be opened or doesn't start with two numbers.
int64_t ResidentMemoryBytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return -1;
  long long size = 0;
  long long resident = 0;
  const int read = std::fscanf(file, "%lld %lld", &size, &resident);
  std::fclose(file);
  if (read != 2) return -1;
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

}  // namespace kelvane
