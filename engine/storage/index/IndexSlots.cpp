/*
 * Turns the stored descriptor bytes into an array that equal headers share, and splits it off at
 * the first change. Decode gets the array from the process-wide registry, Read picks the array in
 * force, and Own replaces a shared or default array with a private copy before handing out mutable
 * access.
 */
#include "engine/storage/index/IndexSlots.h"

#include <cstring>
#include <functional>
#include <string_view>

#include "engine/support/WeakIntern.h"

namespace vellum {

namespace {

constexpr size_t kStoredBytes = static_cast<size_t>(kIndexSlotCount) * kIndexDescriptorSize;

// Whether `array` is the decoding of the stored bytes at `in` (descriptors give back every
// byte they were decoded from).
bool DecodedFrom(const TIndexSlots::TArray& array, const uint8_t* in) {
  uint8_t stored[kIndexDescriptorSize];
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    // Equal hashes may come from different bytes, so each descriptor is encoded again and compared
    // with its 120 stored bytes.
    array[slot].Encode(stored);
    if (std::memcmp(stored, in + slot * kIndexDescriptorSize, kIndexDescriptorSize) != 0)
      return false;
  }
  return true;
}

TWeakIntern<TIndexSlots::TArray>& Registry() {
  static TWeakIntern<TIndexSlots::TArray> registry;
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
  // The copy is made before either member changes, so a failed allocation leaves this object as it
  // was.
  std::unique_ptr<TArray> own =
      other.own_ != nullptr ? std::make_unique<TArray>(*other.own_) : nullptr;
  shared_ = other.shared_;
  own_ = std::move(own);
  return *this;
}

void TIndexSlots::Decode(const uint8_t* in) {
  const size_t hash = std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(in), kStoredBytes));
  std::shared_ptr<const TArray> array = Registry().Find(
      hash, [in](const TArray& candidate) { return DecodedFrom(candidate, in); },
      [in] {
        auto fresh = std::make_unique<TArray>();
        for (int slot = 0; slot < kIndexSlotCount; ++slot)
          (*fresh)[slot].Decode(in + slot * kIndexDescriptorSize);
        return fresh;
      });
  // Read prefers the own array, so one left here would hide the newly decoded descriptors.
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
    // Copy first: Read may refer to the shared array, which the reset can destroy.
    own_ = std::make_unique<TArray>(Read());
    shared_.reset();
  }
  return *own_;
}

}  // namespace vellum
