// TIndexHeaderBytes: the 4,096 header bytes of an open index file, shared by every open index
// file of the process whose header holds the same bytes, and copied on the first change.
//
// Every session's clone of the shared book image opens an index file whose header is the
// image's, byte for byte, and a read-only session never changes it: one copy serves them all
// instead of 4 KB per session. A header that is read (Assign) is looked up among the headers
// in use by its bytes and shares the block it finds, or becomes such a block itself. Mutable
// access (the non-const data(), operator[], begin and end) first gives the header a block of
// its own, so a change never reaches another index file. Until the first Assign or change the
// header reads as zeros without a block.
//
// Ownership: a shared block is owned jointly (std::shared_ptr) by the headers that use it; the
// registry of blocks in use holds only weak references, and a block leaves it when the last
// header lets it go. A header's own block is owned by it alone.
// Thread use: one header is used by one thread at a time (its index file's); any number of
// threads may share blocks and Assign at once: the registry has a mutex of its own, and a
// shared block never changes.
// Invariants:
//   1. At most one of the shared and the own block is set; with neither, every byte is zero.
//   2. A shared block never changes once it is in the registry; the registry holds each live
//      shared block once, under the hash of its bytes.
//   3. Equal bytes read through the const accessors whichever block holds them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vellum {

class TIndexHeaderBytes {
 public:
  static constexpr size_t kSize = 4096;
  using TBlock = std::array<uint8_t, kSize>;

  TIndexHeaderBytes() = default;
  TIndexHeaderBytes(const TIndexHeaderBytes&) = delete;
  TIndexHeaderBytes& operator=(const TIndexHeaderBytes&) = delete;

  // Replaces the bytes with the 4,096 bytes at `bytes`, shared with every header in use that
  // holds the same bytes.
  void Assign(const uint8_t* bytes);

  static constexpr size_t size() { return kSize; }
  const uint8_t* data() const;
  uint8_t operator[](size_t at) const { return data()[at]; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + kSize; }

  // Mutable access: the header takes a block of its own first (a copy of what it reads).
  uint8_t* data() { return Own().data(); }
  uint8_t& operator[](size_t at) { return Own()[at]; }
  uint8_t* begin() { return Own().data(); }
  uint8_t* end() { return Own().data() + kSize; }

  // Whether the header reads a block that other headers may read too (for tests).
  bool Shared() const { return shared_ != nullptr; }

 private:
  TBlock& Own();

  std::shared_ptr<const TBlock> shared_;
  std::unique_ptr<TBlock> own_;
};

}  // namespace vellum
