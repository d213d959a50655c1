#include "engine/support/StripedCounter.h"

namespace vellum {
namespace {

std::atomic<size_t> gNextStripe{0};

}  // namespace

size_t TStripedCounter::StripeOfThisThread() noexcept {
  // Dealt in turn, so that up to kStripes threads never share a stripe.
  static thread_local const size_t tStripe =
      gNextStripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return tStripe;
}

}  // namespace vellum
