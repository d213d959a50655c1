// TNumberTable: the cached objects of a file (blocks, records) by their number, in an
// open-addressing hash table.
//
// A cache that reads a long chain evicts one object and takes in another for every object it
// reads, so finding, adding and removing by number must cost no allocation and touch few cache
// lines: the table is one array of owning slots, probed linearly from a multiplicative hash
// of the number; removal shifts the following slots of the run back, so no tombstones build
// up and lookups never slow down with use.
//
// Ownership: the table owns every object in it; Remove hands the object back.
// Invariants:
//   1. Each number is held at most once, and the number of an object does not change while
//      it is in the table (the key is read from the object).
//   2. The slot array is empty until the first object comes in (a file that caches nothing
//      holds no slots); from then on its size is a power of two at least twice the count of
//      objects, so every probe ends at an empty slot.
//   3. Every object lies in the run of occupied slots that starts at its home slot.
//   4. A slot keeps its object's number beside the pointer, so a probe reads no object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vellum {

template <class T, int32_t T::*Number>
class TNumberTable {
 public:
  TNumberTable() = default;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  T* Find(int32_t n) const {
    if (count_ == 0) return nullptr;
    for (size_t i = Home(n);; i = (i + 1) & mask()) {
      const TSlot& slot = slots_[i];
      if (slot.object == nullptr) return nullptr;
      if (slot.number == n) return slot.object.get();
    }
  }

  // Adds the object under its number and returns it; nullptr when that number is already
  // held (the object stays with the caller then).
  T* Insert(std::unique_ptr<T>& object) {
    if (slots_.empty()) slots_.resize(kInitialSlots);
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    const int32_t n = object.get()->*Number;
    size_t i = Home(n);
    for (; slots_[i].object != nullptr; i = (i + 1) & mask())
      if (slots_[i].number == n) return nullptr;
    slots_[i].number = n;
    slots_[i].object = std::move(object);
    ++count_;
    return slots_[i].object.get();
  }

  // Takes out the object held under n; an empty pointer when there is none.
  std::unique_ptr<T> Remove(int32_t n) {
    if (count_ == 0) return nullptr;
    size_t i = Home(n);
    for (; slots_[i].object != nullptr; i = (i + 1) & mask())
      if (slots_[i].number == n) break;
    std::unique_ptr<T> removed = std::move(slots_[i].object);
    if (removed == nullptr) return removed;
    --count_;
    // Shift back every later object of the run whose home slot does not lie cyclically in
    // (hole, its slot]: it would no longer be found past the hole.
    size_t hole = i;
    for (size_t j = (i + 1) & mask(); slots_[j].object != nullptr; j = (j + 1) & mask()) {
      const size_t home = Home(slots_[j].number);
      const bool reachable = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (reachable) continue;
      slots_[hole] = std::move(slots_[j]);
      hole = j;
    }
    return removed;
  }

  // Calls f(std::unique_ptr<T>&) for every slot in use; f may move the object out (the table
  // must then be cleared before its next use) but must not add or remove objects.
  template <class F>
  void ForEach(F&& f) {
    for (TSlot& slot : slots_)
      if (slot.object != nullptr) f(slot.object);
  }
  template <class F>
  void ForEach(F&& f) const {
    for (const TSlot& slot : slots_)
      if (slot.object != nullptr) f(static_cast<const T&>(*slot.object));
  }

  // Gives back slots that a count grown large and fallen again no longer needs: the slot
  // array becomes the smallest power of two (at least its first size) that keeps invariant 2
  // with room to spare, and the objects are placed again.
  void Shrink() {
    size_t slots = kInitialSlots;
    while (slots < count_ * 4) slots *= 2;
    if (slots >= slots_.size()) return;
    std::vector<TSlot> old(slots);
    old.swap(slots_);
    shift_ = kInitialShift;
    for (size_t s = kInitialSlots; s < slots; s *= 2) --shift_;
    PlaceAgain(old);
  }

  // Frees every object still in the table and gives its slots back.
  void clear() {
    std::vector<TSlot>().swap(slots_);
    count_ = 0;
    shift_ = kInitialShift;
  }

 private:
  struct TSlot {
    int32_t number = 0;
    std::unique_ptr<T> object;  // empty slot when null
  };

  static constexpr size_t kInitialSlots = 64;
  static constexpr int kInitialShift = 64 - 6;  // 64 - log2(kInitialSlots)

  size_t mask() const { return slots_.size() - 1; }
  size_t Home(int32_t n) const {
    // Fibonacci hashing: consecutive numbers land far apart, so runs stay short.
    return static_cast<size_t>(
        (static_cast<uint64_t>(static_cast<uint32_t>(n)) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void Grow() {
    std::vector<TSlot> old(slots_.size() * 2);
    old.swap(slots_);
    --shift_;
    PlaceAgain(old);
  }
  void PlaceAgain(std::vector<TSlot>& old) {
    for (TSlot& slot : old) {
      if (slot.object == nullptr) continue;
      size_t i = Home(slot.number);
      while (slots_[i].object != nullptr) i = (i + 1) & mask();
      slots_[i] = std::move(slot);
    }
  }

  std::vector<TSlot> slots_;
  size_t count_ = 0;
  int shift_ = kInitialShift;  // 64 - log2(slot count)
};

}  // namespace vellum
