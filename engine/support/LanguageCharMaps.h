// TLanguageCharMapsList: the process-wide cache of character order maps, one per locale.
//
// A cursor fetches the map of its table's locale when it opens. Building a map sorts the 256
// byte values with one locale comparison per step, so each map is built once per process and
// locale and then copied out of the cache.
//
// Ownership: the cache owns its entries; GetCharOrderMap hands out copies. The process-wide
// cache (LanguageCharMaps()) lives until the process ends; a cache made by a caller (tests)
// lives as long as that object.
// Thread use: any thread; every lookup and build runs under the cache's lock.
// Invariants:
//   1. At most one entry per (language id, sort id); entries are never removed.
//   2. An entry becomes visible only complete (the build runs under the lock).
//   3. Room for 256 entries is reserved at creation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/support/Locale.h"

namespace vellum {

class TLanguageCharMapsList {
 public:
  TLanguageCharMapsList();
  TLanguageCharMapsList(const TLanguageCharMapsList&) = delete;
  TLanguageCharMapsList& operator=(const TLanguageCharMapsList&) = delete;

  // A copy of the locale's map, built and cached on the first request.
  TCharOrderMap GetCharOrderMap(uint16_t languageId, uint16_t sortId);

  // Number of cached maps.
  size_t Count() const;

 private:
  struct TEntry {
    uint16_t languageId;
    uint16_t sortId;
    TCharOrderMap map;
  };

  mutable std::mutex lock_;
  std::vector<TEntry> entries_;
};

// Builds a locale's map without any cache (what the cache calls on a miss).
TCharOrderMap BuildCharOrderMap(uint16_t languageId, uint16_t sortId);

// The process-wide cache.
TLanguageCharMapsList& LanguageCharMaps();

// The map of the locale through the process-wide cache.
TCharOrderMap GetCharOrderMap(uint16_t languageId, uint16_t sortId);

}  // namespace vellum
