/*
 * Counts searches and book image builds in the metrics registry. The small functions at the top
 * each name a figure and fetch it; one static struct keeps what they return, and the counting
 * functions work through that struct. A search is sorted by its answer text alone, so the tests
 * here must agree with the texts the search code produces.
 */
#include "app/GuideMetrics.h"

#include "app/BookImage.h"
#include "app/SearchAnswer.h"
#include "app/SearchDispatch.h"
#include "platform/web/WebMetrics.h"

namespace kelvane {

namespace {

// SearchAnswerKind picks from this array by position, so the order matters; the texts become the
// values of the answer label.
constexpr std::string_view kAnswerKinds[] = {"pages", "none", "invalid", "error"};

TMetricCounter& Searches(std::string_view kind) {
  return Metrics().Counter("kelvane_searches_total", "Searches answered, by kind of answer.",
                           {"answer", std::string(kind)});
}

TMetricHistogram& SearchSeconds() {
  return Metrics().Histogram("kelvane_search_seconds",
                             "Time from a search's arrival to its answer.", kLatencyBuckets);
}

TMetricCounter& Builds(const char* result) {
  return Metrics().Counter("kelvane_book_image_builds_total",
                           "Book image builds, by result (built or failed).", {"result", result});
}

TMetricHistogram& BuildSeconds() {
  return Metrics().Histogram("kelvane_book_image_build_seconds", "Time of each book image built.",
                             kLongWorkBuckets);
}

TMetricGauge& ImagePages() {
  return Metrics().Gauge("kelvane_book_image_pages",
                         "Pages of the book image that new sessions clone (0: none).");
}

TMetricGauge& ImageBytes() {
  return Metrics().Gauge("kelvane_book_image_bytes",
                         "Bytes of the book image that new sessions clone (0: none).");
}

// The registry's figures, found once: counting then takes no lock.
struct TGuideFigures {
  TMetricCounter* SearchKinds[std::size(kAnswerKinds)];
  TMetricHistogram& SearchTime = SearchSeconds();
  TMetricCounter& Built = Builds("built");
  TMetricCounter& Failed = Builds("failed");
  TMetricHistogram& BuildTime = BuildSeconds();
  TMetricGauge& Pages = ImagePages();
  TMetricGauge& Bytes = ImageBytes();
  // The array needs a loop; the other members fetch their figures in their own initializers.
  TGuideFigures() {
    for (size_t i = 0; i < std::size(kAnswerKinds); ++i)
      SearchKinds[i] = &Searches(kAnswerKinds[i]);
  }
};

TGuideFigures& Figures() {
  // Built by the first call, which C++ lets one thread do while others wait; RegisterGuideMetrics
  // calls in here just for that effect.
  static TGuideFigures figures;
  return figures;
}

}  // namespace

void RegisterGuideMetrics() {
  Figures();
}

std::string_view SearchAnswerKind(std::string_view answer) {
  if (answer == kNoMatchAnswer) return kAnswerKinds[1];
  if (answer == kInvalidRequestAnswer || answer == kInvalidOrderAnswer ||
      answer == kInvalidSliceAnswer)
    return kAnswerKinds[2];
  // Every list of pages starts so (app/SearchAnswer.h), and no message does; a reader's list
  // whose total is 0 (it carries only notes or suggestions) found nothing.
  if (answer.substr(0, 3) == "<ul") {
    // Looks in the opening tag alone, so the same text further down the list does not count. The
    // quotes make the match exact: data-total="0" is "none", data-total="10" is "pages".
    const std::string_view head = answer.substr(0, answer.find('>'));
    return head.find(" data-total=\"0\"") != std::string_view::npos ? kAnswerKinds[1]
                                                                    : kAnswerKinds[0];
  }
  return kAnswerKinds[3];
}

void CountSearch(std::string_view answer, std::chrono::steady_clock::duration took) {
  TGuideFigures& figures = Figures();
  const std::string_view kind = SearchAnswerKind(answer);
  for (size_t i = 0; i < std::size(kAnswerKinds); ++i)
    if (kAnswerKinds[i] == kind) figures.SearchKinds[i]->Add();
  figures.SearchTime.Observe(std::chrono::duration<double>(took).count());
}

void CountImageBuild(const TBookImage& image) {
  TGuideFigures& figures = Figures();
  figures.Built.Add();
  figures.BuildTime.Observe(std::chrono::duration<double>(image.BuildTime()).count());
  // The gauges are overwritten with this image's figures, while the counter and the histogram
  // above add up over the builds.
  figures.Pages.Set(static_cast<double>(image.Pages()));
  figures.Bytes.Set(static_cast<double>(image.Bytes()));
}

void CountImageBuildFailure() {
  TGuideFigures& figures = Figures();
  figures.Failed.Add();
  figures.Pages.Set(0);
  figures.Bytes.Set(0);
}

}  // namespace kelvane
