/*
 * Admission and release work on two count maps and a connection total under one mutex, so each
 * decision sees all three counts in step. Held bytes are one atomic number changed without the
 * mutex, and Busy reads both totals without it too. Relaxed ordering is enough because the atomics
 * carry only numbers and publish no other data.
 */
#include "platform/host/HostLimits.h"

namespace kelvane {

THostLimits::THostLimits(unsigned maxConnections, unsigned perAddress, unsigned perNetwork,
                         uint64_t budgetBytes)
    : maxConnections_(maxConnections),
      perAddress_(perAddress),
      perNetwork_(perNetwork),
      budget_(budgetBytes) {}

std::string THostLimits::NetworkOf(const std::string& address) {
  if (address.size() == 4) return "4" + address.substr(0, 3);
  return "6" + address.substr(0, 8);
}

THostLimits::TAdmit THostLimits::Admit(const std::string& address, unsigned slack) {
  const std::string network = NetworkOf(address);
  std::lock_guard lock(mutex_);
  // Looked up with find, not operator[], so a refused address leaves no zero entry behind. All
  // three limits are tested before the first increment, so a refusal has nothing to undo.
  const auto byAddress = perAddressCount_.find(address);
  if (byAddress != perAddressCount_.end() && byAddress->second >= perAddress_) {
    return TAdmit::AddressFull;
  }
  const auto byNetwork = perNetworkCount_.find(network);
  if (byNetwork != perNetworkCount_.end() && byNetwork->second >= perNetwork_) {
    return TAdmit::NetworkFull;
  }
  if (connections_.load(std::memory_order_relaxed) >= maxConnections_ + slack) {
    return TAdmit::HostFull;
  }
  ++perAddressCount_[address];
  ++perNetworkCount_[network];
  connections_.fetch_add(1, std::memory_order_relaxed);
  return TAdmit::Admitted;
}

void THostLimits::Release(const std::string& address) {
  const std::string network = NetworkOf(address);
  std::lock_guard lock(mutex_);
  connections_.fetch_sub(1, std::memory_order_relaxed);
  const auto byAddress = perAddressCount_.find(address);
  // Erasing at zero keeps the maps to addresses and networks with open connections; otherwise they
  // would grow with every address ever seen.
  if (byAddress != perAddressCount_.end() && --byAddress->second == 0) {
    perAddressCount_.erase(byAddress);
  }
  const auto byNetwork = perNetworkCount_.find(network);
  if (byNetwork != perNetworkCount_.end() && --byNetwork->second == 0) {
    perNetworkCount_.erase(byNetwork);
  }
}

bool THostLimits::TryCharge(uint64_t bytes) {
  uint64_t now = held_.load(std::memory_order_relaxed);
  do {
    // Testing bytes > budget_ first keeps the subtraction from wrapping. With a budget of 100 and
    // 70 held, 30 fits (70 > 70 is false) and 31 does not (70 > 69). A failed exchange reloads
    // now, so the test runs again on the fresh value.
    if (bytes > budget_ || now > budget_ - bytes) return false;
  } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

void THostLimits::Charge(uint64_t bytes) {
  held_.fetch_add(bytes, std::memory_order_relaxed);
}

void THostLimits::Uncharge(uint64_t bytes) {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool THostLimits::Busy() const {
  // Cross-multiplied to avoid rounding: with 10 connections allowed, 7 is not busy (28 < 30) and 8
  // is (32 >= 30).
  return uint64_t{Connections()} * 4 >= uint64_t{maxConnections_} * 3 || Held() * 4 >= budget_ * 3;
}

}  // namespace kelvane
