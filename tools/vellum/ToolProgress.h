// TProgressLine: the line a long command (insert, import-book, update, delete, restructure,
// reindex) keeps up to date on stderr while it works: what it does, how far it is, its rate and
// the time left, e.g.
//
//   inserting: 45,000 of 100,000 records (45%), 52,000 records/s, 1 s left
//   restructuring: 45%, 12 s left
//
// Only a terminal sees it: when stderr is not a terminal the object writes nothing, so pipes,
// files and scripts get the command's output alone. The first state is drawn at once, later
// ones at most five times a second; the line is erased when the object ends (done or failed),
// so the command's result or its error message starts on a clean line.
//
// Ownership: plain values. Thread use: the thread of the command.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kelvane {

class TProgressLine {
 public:
  // `doing` names the work ("inserting"), `unit` what is counted ("records"); `total` is the
  // number to reach, 0 when only percentages come (Percent).
  TProgressLine(std::string doing, int64_t total, std::string unit);
  ~TProgressLine();
  TProgressLine(const TProgressLine&) = delete;
  TProgressLine& operator=(const TProgressLine&) = delete;

  bool Shown() const { return shown_; }
  // `done` of the total are done.
  void Done(int64_t done);
  // `percent` of the work is done (the engine's progress callbacks).
  void Percent(int percent);
  // Erases the line now; nothing is drawn afterwards.
  void End();

 private:
  void Draw(const std::string& text);
  bool Due(bool first);

  std::string doing_;
  int64_t total_;
  std::string unit_;
  bool shown_;
  bool drawn_ = false;
  bool ended_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

// "1,234,567": a count with thousands separated for the progress line and the shell.
std::string Grouped(int64_t n);

}  // namespace kelvane
