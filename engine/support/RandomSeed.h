// NextRandomSeed: a seed for the engine's small random generators (which read-lock slot an
// opener tries first, which cache slot a BLOB block takes), different for every call in the
// process and, through the process id and the clock, between processes.
//
// These choices need only differ between openers, not be unpredictable, so the seed costs a
// clock read and an atomic add instead of a read of the system's random source, which every
// table open used to make twice.
// Thread use: any thread.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vellum {

inline uint64_t NextRandomSeed() {
  static std::atomic<uint64_t> counter{0};
  uint64_t x = counter.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed) ^
               static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<uint64_t>(getpid()) << 40);
  // splitmix64's finaliser spreads every input bit over the whole seed.
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

}  // namespace vellum
