#include "engine/support/LanguageCharMaps.h"

#include <algorithm>
#include <numeric>

namespace vellum {

namespace {
constexpr size_t kReservedEntries = 256;
}  // namespace

TCharOrderMap BuildCharOrderMap(uint16_t languageId, uint16_t sortId) {
  TCharOrderMap map;
  std::iota(map.begin(), map.end(), 0);
  if (languageId == 0) return map;
  // A stable sort keeps byte values that collate equal in ascending byte order, so the map of
  // a locale is the same in every process.
  std::stable_sort(map.begin(), map.end(), [&](uint8_t a, uint8_t b) {
    return CompareLocaleChar(languageId, sortId, static_cast<char>(a), static_cast<char>(b)) < 0;
  });
  return map;
}

TLanguageCharMapsList::TLanguageCharMapsList() {
  entries_.reserve(kReservedEntries);
}

TCharOrderMap TLanguageCharMapsList::GetCharOrderMap(uint16_t languageId, uint16_t sortId) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const TEntry& entry : entries_)
    if (entry.languageId == languageId && entry.sortId == sortId) return entry.map;
  // Built under the lock: a second request for the same new locale waits and then finds it.
  entries_.push_back({languageId, sortId, BuildCharOrderMap(languageId, sortId)});
  return entries_.back().map;
}

size_t TLanguageCharMapsList::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

TLanguageCharMapsList& LanguageCharMaps() {
  static TLanguageCharMapsList cache;
  return cache;
}

TCharOrderMap GetCharOrderMap(uint16_t languageId, uint16_t sortId) {
  return LanguageCharMaps().GetCharOrderMap(languageId, sortId);
}

}  // namespace vellum
