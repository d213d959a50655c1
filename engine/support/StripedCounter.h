// TStripedCounter: a count that many threads change at once without meeting on one cache line.
//
// A plain atomic that every thread adds to moves its cache line from core to core at every
// change; with 32 threads evaluating filters at once, the expression node pool's count of
// nodes handed out cost more than the rest of taking a node. Each thread here adds to one of
// kStripes counters of its own cache line (threads are dealt stripes in turn as they first
// count), and a read sums them.
//
// Ownership: none beyond its stripes.
// Thread use: Add from any thread at any time; Sum is exact only while no thread is adding.
// Invariants:
//   1. Sum() is the total of every Add since construction, whatever thread made it (one
//      thread may add and another take away: stripes hold signed values).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vellum {

class TStripedCounter {
 public:
  static constexpr size_t kStripes = 32;

  TStripedCounter() = default;
  TStripedCounter(const TStripedCounter&) = delete;
  TStripedCounter& operator=(const TStripedCounter&) = delete;

  void Add(int64_t n) noexcept {
    stripes_[StripeOfThisThread()].value.fetch_add(n, std::memory_order_relaxed);
  }

  int64_t Sum() const noexcept {
    int64_t sum = 0;
    for (const TStripe& stripe : stripes_) sum += stripe.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) TStripe {
    std::atomic<int64_t> value{0};
  };

  // The calling thread's stripe, the same for the thread's whole life.
  static size_t StripeOfThisThread() noexcept;

  TStripe stripes_[kStripes];
};

}  // namespace vellum
