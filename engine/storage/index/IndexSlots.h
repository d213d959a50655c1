// TIndexSlots: the 33 index descriptors of an index file's header (TIndexFileHeader::Slots),
// one decoded array shared by every header in the process that was read from the same bytes,
// and copied at the first change.
//
// Every session's clone of the shared book image opens an index file whose header is the
// image's, and a session that only reads never changes it: one decoded array (33 descriptors,
// about 4 KB) serves them all. Decode looks the stored bytes up among the arrays in use and
// shares the one it finds, or decodes a new one that others then share. Mutable access (the
// non-const operator[], begin and end) first gives the header an array of its own, so a change
// never reaches another header; a copy of a header shares what the original reads.
//
// Ownership: a shared array is owned jointly (std::shared_ptr) by the headers that read it;
// the registry of arrays in use holds weak references only, by the hash of the stored bytes.
// An array of its own is owned by its header alone.
// Thread use: one header by one thread at a time (its index file's); any number of threads
// may share arrays and decode at once: the registry has a mutex, and a shared array never
// changes.
// Invariants:
//   1. At most one of the shared and the own array is set; with neither every descriptor is
//      the default (zero) one.
//   2. A shared array equals the decoding of the bytes it is registered under and never
//      changes; the registry sweeps out entries of arrays gone whenever it has doubled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/storage/table/TableHeader.h"

namespace vellum {

class TIndexSlots {
 public:
  using TArray = std::array<TIndexDescriptor, kIndexSlotCount>;

  TIndexSlots() = default;
  TIndexSlots(const TIndexSlots& other);
  TIndexSlots& operator=(const TIndexSlots& other);
  TIndexSlots(TIndexSlots&&) noexcept = default;
  TIndexSlots& operator=(TIndexSlots&&) noexcept = default;

  // Reads the 33 stored descriptors at `in` (33 x 120 bytes), sharing an equal array in use.
  void Decode(const uint8_t* in);

  const TIndexDescriptor& operator[](size_t slot) const { return Read()[slot]; }
  const TIndexDescriptor* begin() const { return Read().data(); }
  const TIndexDescriptor* end() const { return Read().data() + Read().size(); }
  static constexpr size_t size() { return kIndexSlotCount; }

  TIndexDescriptor& operator[](size_t slot) { return Own()[slot]; }
  TIndexDescriptor* begin() { return Own().data(); }
  TIndexDescriptor* end() { return Own().data() + Own().size(); }

  // Whether the array is one that other headers may read too (for tests).
  bool Shared() const { return shared_ != nullptr; }

 private:
  const TArray& Read() const;
  TArray& Own();

  std::shared_ptr<const TArray> shared_;
  std::unique_ptr<TArray> own_;
};

}  // namespace vellum
