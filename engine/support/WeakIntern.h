// TWeakIntern<T>: one read-only value shared by every holder of equal content, found by the
// hash of that content among weak references.
//
// The decoded index descriptors of a header and the field definitions of a table are the same
// for every session that reads the same book: each holder takes the value already made from
// equal content, or makes it and leaves it here for the next.
//
// Ownership: the holders own the values (std::shared_ptr); an entry keeps only a weak
// reference, so a value goes with its last holder and its entry costs only the map node and
// the control block until the next sweep.
// Thread use: any thread; Find takes the intern's lock.
// Invariants:
//   1. Entries whose value is gone are swept whenever the map has grown to twice its size at
//      the last sweep (at least 64 entries), so expired entries never outnumber live ones by
//      much.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vellum {

template <class T>
class TWeakIntern {
 public:
  // A held value whose content has this hash and that `matches` accepts, or else the one
  // `make` gives (a std::unique_ptr<T>, its own allocation rather than make_shared's, so that
  // an expired entry does not keep the value's memory), kept for later finds.
  template <class Matches, class Make>
  std::shared_ptr<const T> Find(size_t hash, Matches&& matches, Make&& make) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto [first, last] = entries_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      std::shared_ptr<const T> candidate = it->second.lock();
      if (candidate != nullptr && matches(*candidate)) return candidate;
    }
    std::shared_ptr<const T> fresh(make());
    if (entries_.size() >= sweepAt_) {
      std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
      sweepAt_ = std::max<size_t>(64, entries_.size() * 2);
    }
    entries_.emplace(hash, fresh);
    return fresh;
  }

 private:
  std::mutex mutex_;
  std::unordered_multimap<size_t, std::weak_ptr<const T>> entries_;
  size_t sweepAt_ = 64;
};

}  // namespace vellum
