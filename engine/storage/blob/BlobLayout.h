// The on-disk layout of a table's BLOB file (.BLB) and the arithmetic on its blocks.
//
// A BLOB value lives in a chain of fixed-size blocks; the record's BLOB field holds the number
// of the chain's first block and the value's change stamp. This header is the one place that
// encodes and decodes the file header and the block headers; TBlobFile and TBlock read and
// write through it.
// Ownership: plain values and free functions. Thread use: any.
//
// File layout: a 512-byte header, then block n (counted from 1) at 512 + (n - 1) * block size.
//
// File header, 512 bytes, little-endian:
//   | Offset | Width | Type     | Meaning                                                      |
//   |--------|-------|----------|--------------------------------------------------------------|
//   | 0      | 4     | int32    | change count, raised every time the header is written        |
//   | 4      | 1     | uint8    | format version, always 5                                     |
//   | 5      | 4     | int32    | first free block: head of the free chain, 0 when none        |
//   | 9      | 4     | int32    | next block number: blocks + 1 (1 for an empty file)          |
//   | 13     | 1     | uint8    | header-changed flag: 1 when written for pending changes      |
//   | 14     | 498   | bytes    | reserved, zero                                               |
//
// Block, block size bytes, little-endian:
//   | Offset | Width          | Type   | Meaning                                               |
//   |--------|----------------|--------|-------------------------------------------------------|
//   | 0      | 4              | int32  | previous block of the chain, 0 for a first block      |
//   | 4      | 4              | int32  | next block of the chain or of the free chain, 0 last  |
//   | 8      | 2              | uint16 | bytes of data used in this block                      |
//   | 10     | 4              | int32  | change stamp of the value the block belongs to        |
//   | 14     | 4              | int32  | total length of the value (first block; 0 in others)  |
//   | 18     | block size - 18| bytes  | data                                                  |
//
// Invariants:
//   1. Every block of the file is either in exactly one value's chain or on the free chain.
//   2. Every block of a chain carries the stamp that the record's BLOB field carries.
//   3. A block's used bytes never exceed its data size (block size - 18).
#pragma once

#include <array>
#include <cstdint>

#include "engine/storage/table/TableHeader.h"
#include "engine/support/LittleEndian.h"

namespace vellum {

inline constexpr int32_t kBlobHeaderSize = 512;
inline constexpr int32_t kBlockHeaderSize = 18;
inline constexpr uint8_t kBlobFormatVersion = 5;
// The block size itself comes from the data file header (kDefaultBlobBlockSize when it holds
// 0, at least kMinBlobBlockSize; TableHeader.h).

// Offsets inside the file header.
inline constexpr int kBlobHdrChangeCount = 0;
inline constexpr int kBlobHdrVersion = 4;
inline constexpr int kBlobHdrFirstFree = 5;
inline constexpr int kBlobHdrNextBlock = 9;
inline constexpr int kBlobHdrChanged = 13;

// Offsets inside a block.
inline constexpr int kBlockPrev = 0;
inline constexpr int kBlockNext = 4;
inline constexpr int kBlockUsed = 8;
inline constexpr int kBlockStamp = 10;
inline constexpr int kBlockTotal = 14;

// Growth limits: an appended block n needs n <= 2,000,000,000 and its end inside 4,000,000,000.
inline constexpr int64_t kMaxBlobBlocks = 2'000'000'000;
inline constexpr int64_t kMaxBlobFileBytes = 4'000'000'000;

// Reads are batched up to this many bytes of blocks.
inline constexpr int32_t kBlobReadBatchBytes = 16384;

// Lock regions at the top of the 4 GB range: read slot s (1..65,535) is one byte at
// kBlobReadSlotBase - s; the write region covers every read slot, so it is granted only when
// no reader holds one.
inline constexpr int64_t kBlobReadSlotBase = 4'294'967'295;
inline constexpr int32_t kBlobReadSlots = 65535;
inline constexpr int64_t kBlobWriteRegionOffset = 4'294'901'759;
inline constexpr int64_t kBlobWriteRegionLength = 65536;

// The 512-byte file header as held in memory: the raw bytes are the truth, the accessors
// read and write them in place.
struct TBlobFileHeader {
  std::array<uint8_t, kBlobHeaderSize> bytes{};

  int32_t ChangeCount() const { return LoadLE<int32_t>(&bytes[kBlobHdrChangeCount]); }
  void SetChangeCount(int32_t v) { StoreLE<int32_t>(&bytes[kBlobHdrChangeCount], v); }
  uint8_t Version() const { return bytes[kBlobHdrVersion]; }
  void SetVersion(uint8_t v) { bytes[kBlobHdrVersion] = v; }
  int32_t FirstFreeBlock() const { return LoadLE<int32_t>(&bytes[kBlobHdrFirstFree]); }
  void SetFirstFreeBlock(int32_t v) { StoreLE<int32_t>(&bytes[kBlobHdrFirstFree], v); }
  int32_t NextBlockNumber() const { return LoadLE<int32_t>(&bytes[kBlobHdrNextBlock]); }
  void SetNextBlockNumber(int32_t v) { StoreLE<int32_t>(&bytes[kBlobHdrNextBlock], v); }
  bool Changed() const { return bytes[kBlobHdrChanged] != 0; }
  void SetChanged(bool v) { bytes[kBlobHdrChanged] = v ? 1 : 0; }
};

// The 18 header bytes of a block, decoded.
struct TBlockHeader {
  int32_t previous = 0;
  int32_t next = 0;
  uint16_t used = 0;
  int32_t stamp = 0;
  int32_t total = 0;
};

inline TBlockHeader DecodeBlockHeader(const uint8_t* p) {
  return TBlockHeader{.previous = LoadLE<int32_t>(p + kBlockPrev),
                      .next = LoadLE<int32_t>(p + kBlockNext),
                      .used = LoadLE<uint16_t>(p + kBlockUsed),
                      .stamp = LoadLE<int32_t>(p + kBlockStamp),
                      .total = LoadLE<int32_t>(p + kBlockTotal)};
}

inline void EncodeBlockHeader(const TBlockHeader& h, uint8_t* p) {
  StoreLE<int32_t>(p + kBlockPrev, h.previous);
  StoreLE<int32_t>(p + kBlockNext, h.next);
  StoreLE<uint16_t>(p + kBlockUsed, h.used);
  StoreLE<int32_t>(p + kBlockStamp, h.stamp);
  StoreLE<int32_t>(p + kBlockTotal, h.total);
}

// The data file header's block size as the BLOB file uses it: 0 stands for 512.
inline constexpr uint16_t EffectiveBlobBlockSize(uint32_t headerValue) {
  return static_cast<uint16_t>(headerValue == 0 ? kDefaultBlobBlockSize : headerValue);
}

// Bytes of value data one block carries.
inline constexpr int32_t BlockDataSize(uint16_t blockSize) {
  return static_cast<int32_t>(blockSize) - kBlockHeaderSize;
}

// File offset of block n (n >= 1).
inline constexpr int64_t BlockOffset(int32_t n, uint16_t blockSize) {
  return kBlobHeaderSize + static_cast<int64_t>(n - 1) * blockSize;
}

// Blocks a value of `length` bytes takes: 0 for an empty value.
inline constexpr int32_t BlocksForLength(int64_t length, uint16_t blockSize) {
  const int64_t data = BlockDataSize(blockSize);
  return length <= 0 ? 0 : static_cast<int32_t>((length + data - 1) / data);
}

// Whether block n may be appended to the file.
inline constexpr bool BlockNumberFits(int64_t n, uint16_t blockSize) {
  return n >= 1 && n <= kMaxBlobBlocks &&
         kBlobHeaderSize + n * static_cast<int64_t>(blockSize) <= kMaxBlobFileBytes;
}

// Blocks read in one batch: 16,384 div block size, at least 1.
inline constexpr int32_t BlocksPerReadBatch(uint16_t blockSize) {
  const int32_t n = blockSize == 0 ? 1 : kBlobReadBatchBytes / blockSize;
  return n < 1 ? 1 : n;
}

// Cache capacity in blocks: the smaller of bytes div block size and the block limit (the
// block limit alone when the block size is 0).
inline constexpr int32_t BlobCacheCapacity(int32_t cacheBytes, int32_t cacheBlocks,
                                           uint16_t blockSize) {
  if (blockSize == 0) return cacheBlocks;
  const int32_t byBytes = cacheBytes / blockSize;
  return byBytes < cacheBlocks ? byBytes : cacheBlocks;
}

// File offset of read slot s (1..65,535).
inline constexpr int64_t BlobReadSlotOffset(int32_t slot) {
  return kBlobReadSlotBase - slot;
}

}  // namespace vellum
