/*
 * Words the lines about a book image build and decides when a progress line is due. The log object
 * is called between pages: the call for page 0 starts its clock, and a later call writes a line
 * once enough time has passed since the last one. The free functions only turn figures into text.
 */
#include "app/BuildLog.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace kelvane {

TBuildProgressLog::TBuildProgressLog(TWrite write, std::chrono::milliseconds every, TClock clock)
    : write_(std::move(write)), every_(every), clock_(std::move(clock)) {}

void TBuildProgressLog::operator()(size_t pagesDone, size_t pages) {
  const auto now = clock_();
  if (pagesDone == 0) {
    started_ = now;
    lastLine_ = now;
    return;
  }
  if (now - lastLine_ < every_) return;
  lastLine_ = now;
  write_(BuildProgressLine(pagesDone, pages, now - started_));
}

std::string BuildProgressLine(size_t pagesDone, size_t pages,
                              std::chrono::duration<double> elapsed) {
  const double seconds = elapsed.count();
  // Stops at 0, since the unsigned difference would wrap to a huge count if pagesDone passed
  // pages. With 20480 of 50000 pages read in 3.0 s, 29520 are left: 3.0 * 29520 / 20480 = 4.3,
  // shown as 5.
  const size_t left = pages > pagesDone ? pages - pagesDone : 0;
  const double secondsLeft =
      pagesDone == 0 ? 0 : std::ceil(seconds * static_cast<double>(left) / pagesDone);
  const unsigned percent = pages == 0 ? 100 : static_cast<unsigned>(pagesDone * 100 / pages);
  char line[200];
  std::snprintf(line, sizeof line,
                "KelvaneGuide: book image: %zu of %zu pages read (%u %%) in %.1f s, about %.0f s "
                "left",
                pagesDone, pages, percent, seconds, secondsLeft);
  return line;
}

std::string BuildEndLine(int64_t pages, int64_t bytes, std::chrono::microseconds took) {
  char line[200];
  std::snprintf(line, sizeof line,
                "KelvaneGuide: book image of %lld pages built in %.1f ms, %.1f MiB",
                static_cast<long long>(pages), static_cast<double>(took.count()) / 1000.0,
                static_cast<double>(bytes) / (1024.0 * 1024.0));
  return line;
}

std::string BuildFailureLine(const std::string& reason) {
  std::string why = reason;
  // The text added below starts with its own full stop, so "Disk full.\n" is first cut to "Disk
  // full".
  while (!why.empty() && (why.back() == '.' || why.back() == ' ' || why.back() == '\n'))
    why.pop_back();
  return "The book image could not be built: " + why +
         ". Until the book's folder changes (the image is then built again), every new session "
         "reads the book itself, as with SharedBookImage=0.";
}

}  // namespace kelvane
