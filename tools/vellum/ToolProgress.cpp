/*
 * Keeps one status line on stderr and wipes it when the work ends. Done and Percent first ask Due,
 * which also stamps last_, the time their elapsed seconds are computed from. Draw sets drawn_, so
 * End erases only a line that was really written.
 */
#include "tools/vellum/ToolProgress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace kelvane {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

// "3 s", "2 min 5 s", "1 h 4 min".
std::string Duration(double seconds) {
  // Rounding comes before the unit is chosen: 59.6 becomes 60 and prints "1 min 0 s", not "60 s".
  const int64_t s = static_cast<int64_t>(seconds + 0.5);
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

}  // namespace

std::string Grouped(int64_t n) {
  const std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out = n < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one at i = 1
    // (six left) and i = 4 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

TProgressLine::TProgressLine(std::string doing, int64_t total, std::string unit)
    : doing_(std::move(doing)),
      total_(total),
      unit_(std::move(unit)),
      shown_(::isatty(2) == 1),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

TProgressLine::~TProgressLine() {
  End();
}

bool TProgressLine::Due(bool first) {
  if (!shown_ || ended_) return false;
  const auto now = std::chrono::steady_clock::now();
  // Until something is drawn the interval does not apply, since last_ starts out equal to start_.
  if (!first && drawn_ && now - last_ < kRedrawInterval) return false;
  last_ = now;
  return true;
}

void TProgressLine::Done(int64_t done) {
  if (!Due(done == 0)) return;
  const double seconds = std::chrono::duration<double>(last_ - start_).count();
  std::string text = doing_ + ": " + Grouped(done);
  if (total_ > 0)
    text += " of " + Grouped(total_) + " " + unit_ + " (" +
            std::to_string(std::clamp<int64_t>(done * 100 / total_, 0, 100)) + "%)";
  else
    text += " " + unit_;
  // Nonzero work keeps the rate above zero for the division below: 45,000 of 100,000 in 0.9 s is
  // 50,000/s, and 55,000 / 50,000 = 1.1 shows "1 s left".
  if (done > 0 && seconds > 0.05) {
    const double rate = done / seconds;
    text += ", " + Grouped(static_cast<int64_t>(rate)) + " " + unit_ + "/s";
    if (total_ > done) text += ", " + Duration((total_ - done) / rate) + " left";
  }
  Draw(text);
}

void TProgressLine::Percent(int percent) {
  if (!Due(percent <= 0)) return;
  percent = std::clamp(percent, 0, 100);
  const double seconds = std::chrono::duration<double>(last_ - start_).count();
  std::string text = doing_ + ": " + std::to_string(percent) + "%";
  // At 25% after 10 s, 10 * 75 / 25 gives 30 s left; 0 would divide by zero.
  if (percent > 0 && percent < 100 && seconds > 0.05)
    text += ", " + Duration(seconds * (100 - percent) / percent) + " left";
  Draw(text);
}

void TProgressLine::Draw(const std::string& text) {
  // "\r" and "erase to the end of the line": a shorter text leaves nothing of a longer one.
  std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void TProgressLine::End() {
  // Lets the destructor follow an explicit End without erasing again.
  if (ended_) return;
  ended_ = true;
  if (!drawn_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
}

}  // namespace kelvane
