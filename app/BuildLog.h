// What the host tells the publisher while the book image is built, on standard error: a
// progress line every few seconds while a large book is read, the end line, and the line of a
// build that failed, which says why and what the module does instead.
//
//   KelvaneGuide: book image: 20480 of 50000 pages read (40 %) in 3.0 s, about 5 s left
//   KelvaneGuide: book image of 50000 pages built in 9412.7 ms, 180.3 MiB
//
// TBuildProgressLog is called between pages by the build (TBookShelf's progress log); one
// build runs at a time (the shelf's mutex), so its state needs no lock of its own.
// Invariants:
//   1. A build's first progress line comes no sooner than `every` after its first page, each
//      later one no sooner than `every` after the one before: a book read in less time than
//      that shows only the end line.
//   2. The time left is what the pages still to read take at the rate of those read so far,
//      rounded up to whole seconds; the word index that follows the last page is not in it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kelvane {

inline constexpr std::chrono::milliseconds kBuildProgressEvery{3000};

class TBuildProgressLog {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  using TWrite = std::function<void(const std::string& line)>;

  explicit TBuildProgressLog(TWrite write, std::chrono::milliseconds every = kBuildProgressEvery,
                             TClock clock = &std::chrono::steady_clock::now);

  // Before page `pagesDone` (counted from 0) of `pages`; page 0 starts a new build.
  void operator()(size_t pagesDone, size_t pages);

 private:
  const TWrite write_;
  const std::chrono::milliseconds every_;
  const TClock clock_;
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::time_point lastLine_{};
};

// "KelvaneGuide: book image: D of P pages read (N %) in S s, about L s left"
std::string BuildProgressLine(size_t pagesDone, size_t pages,
                              std::chrono::duration<double> elapsed);
// "KelvaneGuide: book image of P pages built in T ms, B MiB"
std::string BuildEndLine(int64_t pages, int64_t bytes, std::chrono::microseconds took);
// The failure's reason and what the module does instead.
std::string BuildFailureLine(const std::string& reason);

}  // namespace kelvane
