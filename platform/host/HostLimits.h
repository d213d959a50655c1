// THostLimits: what the event loops of one host count together: the connections open in all,
// per client address and per client network, and the bytes of request heads and bodies that
// the host holds in memory (the request memory budget).
//
// Owned by the server's state; every loop thread calls it. One mutex guards the connection
// counts; the totals that the loops read on every tick are atomic.
//
// A client network is the /24 of an IPv4 address and the /64 of an IPv6 address (an IPv4
// address mapped into IPv6 is given as its 4 bytes by the caller). Many addresses of one
// network, each below the per-address limit, so stop at the network's limit; addresses
// spread over many networks are met by eviction instead (the loops close their
// longest-waiting connections to make room, see HostServer.h).
// Invariants:
//   1. Admit counts a connection only when its address and its network are below their
//      limits and the host is below MaxConnections + `slack`; Release undoes one Admit.
//   2. TryCharge never takes the held bytes past the budget; Charge, for bytes that are in
//      memory already, may, and OverBudget then says so until enough is given back.
//   3. Busy is true from three quarters of MaxConnections or of the budget on.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kelvane {

class THostLimits {
 public:
  enum class TAdmit { Admitted, AddressFull, NetworkFull, HostFull };

  THostLimits(unsigned maxConnections, unsigned perAddress, unsigned perNetwork,
              uint64_t budgetBytes);
  THostLimits(const THostLimits&) = delete;
  THostLimits& operator=(const THostLimits&) = delete;

  // Counts a new connection from `address` (its 4 or 16 bytes) when every limit allows it;
  // `slack` lets the host's own limit be passed by that many while another is evicted.
  TAdmit Admit(const std::string& address, unsigned slack = 0);
  // Requires: `address` was admitted and not released since.
  void Release(const std::string& address);
  unsigned Connections() const { return connections_.load(std::memory_order_relaxed); }
  unsigned MaxConnections() const { return maxConnections_; }

  // Takes `bytes` from the budget; false (and nothing taken) when they do not fit.
  bool TryCharge(uint64_t bytes);
  void Charge(uint64_t bytes);
  // Requires: at most what was charged.
  void Uncharge(uint64_t bytes);
  uint64_t Held() const { return held_.load(std::memory_order_relaxed); }
  uint64_t Budget() const { return budget_; }
  bool OverBudget() const { return Held() >= budget_; }

  bool Busy() const;

  // The key of an address's network: a tag byte and the first 3 (IPv4) or 8 (IPv6) bytes.
  static std::string NetworkOf(const std::string& address);

 private:
  const unsigned maxConnections_;
  const unsigned perAddress_;
  const unsigned perNetwork_;
  const uint64_t budget_;
  std::mutex mutex_;  // guards the maps
  std::unordered_map<std::string, unsigned> perAddressCount_;
  std::unordered_map<std::string, unsigned> perNetworkCount_;
  std::atomic<unsigned> connections_{0};
  std::atomic<uint64_t> held_{0};
};

}  // namespace kelvane
