#include "engine/storage/index/IndexSlots.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace vellum {

namespace {

constexpr size_t kStoredBytes = static_cast<size_t>(kIndexSlotCount) * kIndexDescriptorSize;

// An entry keeps only a weak reference: one left behind by an array gone costs its node and
// the array's control block until the next sweep, not the array or its bytes.
struct TArrayRegistry {
  std::mutex mutex;
  std::unordered_multimap<size_t, std::weak_ptr<const TIndexSlots::TArray>> arrays;
  size_t sweepAt = 64;
};

// Whether `array` is the decoding of the stored bytes at `in` (descriptors give back every
// byte they were decoded from).
bool DecodedFrom(const TIndexSlots::TArray& array, const uint8_t* in) {
  uint8_t stored[kIndexDescriptorSize];
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    array[slot].Encode(stored);
    if (std::memcmp(stored, in + slot * kIndexDescriptorSize, kIndexDescriptorSize) != 0)
      return false;
  }
  return true;
}

TArrayRegistry& Registry() {
  static TArrayRegistry registry;
  return registry;
}

const TIndexSlots::TArray& Defaults() {
  static const TIndexSlots::TArray defaults{};
  return defaults;
}

}  // namespace

TIndexSlots::TIndexSlots(const TIndexSlots& other) : shared_(other.shared_) {
  if (other.own_ != nullptr) own_ = std::make_unique<TArray>(*other.own_);
}

TIndexSlots& TIndexSlots::operator=(const TIndexSlots& other) {
  if (this == &other) return *this;
  std::unique_ptr<TArray> own =
      other.own_ != nullptr ? std::make_unique<TArray>(*other.own_) : nullptr;
  shared_ = other.shared_;
  own_ = std::move(own);
  return *this;
}

void TIndexSlots::Decode(const uint8_t* in) {
  const size_t hash = std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(in), kStoredBytes));
  std::shared_ptr<const TArray> array;
  {
    TArrayRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    const auto [first, last] = registry.arrays.equal_range(hash);
    for (auto it = first; it != last && array == nullptr; ++it) {
      std::shared_ptr<const TArray> candidate = it->second.lock();
      if (candidate != nullptr && DecodedFrom(*candidate, in)) array = std::move(candidate);
    }
    if (array == nullptr) {
      // Its own allocation, not make_shared's: an entry left behind by an array gone then
      // keeps only the control block until the next sweep.
      auto fresh = std::make_unique<TArray>();
      for (int slot = 0; slot < kIndexSlotCount; ++slot)
        (*fresh)[slot].Decode(in + slot * kIndexDescriptorSize);
      std::shared_ptr<const TArray> shared(std::move(fresh));
      if (registry.arrays.size() >= registry.sweepAt) {
        std::erase_if(registry.arrays, [](const auto& entry) { return entry.second.expired(); });
        registry.sweepAt = std::max<size_t>(64, registry.arrays.size() * 2);
      }
      registry.arrays.emplace(hash, shared);
      array = std::move(shared);
    }
  }
  own_.reset();
  shared_ = std::move(array);
}

const TIndexSlots::TArray& TIndexSlots::Read() const {
  if (own_ != nullptr) return *own_;
  if (shared_ != nullptr) return *shared_;
  return Defaults();
}

TIndexSlots::TArray& TIndexSlots::Own() {
  if (own_ == nullptr) {
    own_ = std::make_unique<TArray>(Read());
    shared_.reset();
  }
  return *own_;
}

}  // namespace vellum
