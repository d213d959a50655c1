/*
 * Checks the arithmetic and byte layout of BLOB files against fixed numbers, without opening a
 * file. The tests share no state. Expected offsets and bytes are literals, so a changed layout
 * fails here even when encoder and decoder still agree with each other.
 */
#include "engine/storage/blob/BlobLayout.h"

#include <gtest/gtest.h>

namespace vellum {
namespace {

// One row per block size; the data size is the block size less the 18-byte block header, as in 512
// - 18 = 494.
struct ArithmeticCase {
  uint16_t blockSize;
  int32_t dataSize;
  int32_t perBatch;
  int32_t cacheCapacity;  // with the session defaults, 32,768 bytes and 8,192 blocks
};

TEST(BlobLayout, BlockArithmetic) {
  const ArithmeticCase cases[] = {
      {64, 46, 256, 512},   {512, 494, 32, 64},   {4096, 4078, 4, 8},
      {32768, 32750, 1, 1}, {65535, 65517, 1, 0},
  };
  for (const ArithmeticCase& c : cases) {
    SCOPED_TRACE(c.blockSize);
    EXPECT_EQ(BlockDataSize(c.blockSize), c.dataSize);
    EXPECT_EQ(BlocksPerReadBatch(c.blockSize), c.perBatch);
    // Only whole blocks count: 32,768 / 4,096 gives 8, while a 65,535-byte block does not fit once
    // and gives 0.
    EXPECT_EQ(BlobCacheCapacity(32768, 8192, c.blockSize), c.cacheCapacity);
    EXPECT_EQ(BlockOffset(1, c.blockSize), 512);
    EXPECT_EQ(BlockOffset(3, c.blockSize), 512 + 2 * static_cast<int64_t>(c.blockSize));
  }
  EXPECT_EQ(BlobCacheCapacity(32768, 8192, 0), 8192);
  EXPECT_EQ(BlobCacheCapacity(1 << 30, 100, 512), 100);
  EXPECT_EQ(EffectiveBlobBlockSize(0), 512);
  EXPECT_EQ(EffectiveBlobBlockSize(64), 64);
}

TEST(BlobLayout, BlocksForValueLength) {
  struct Case {
    uint16_t blockSize;
    int64_t length;
    int32_t blocks;
  };
  // Lengths sit on both sides of a block boundary: 988 bytes fill two 494-byte blocks exactly, 989
  // need a third. Zero and negative lengths take no block.
  const Case cases[] = {
      {512, 0, 0},   {512, 1, 1},          {512, 494, 1}, {512, 495, 2}, {512, 988, 2},
      {512, 989, 3}, {512, 1000, 3},       {64, 46, 1},   {64, 47, 2},   {64, 100 * 1024, 2227},
      {64, -5, 0},   {512, 1 << 20, 2123},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlocksForLength(c.length, c.blockSize), c.blocks)
        << "block size " << c.blockSize << ", length " << c.length;
  }
}

TEST(BlobLayout, GrowthLimits) {
  // 512 + n * block size may not pass 4,000,000,000 bytes, and n not 2,000,000,000.
  EXPECT_TRUE(BlockNumberFits(7'812'499, 512));
  // The byte limit is inclusive: 512 + 7,812,499 * 512 is exactly 4,000,000,000, so one block more
  // is refused.
  EXPECT_FALSE(BlockNumberFits(7'812'500, 512));
  EXPECT_TRUE(BlockNumberFits(62'499'992, 64));
  EXPECT_FALSE(BlockNumberFits(62'499'993, 64));
  EXPECT_FALSE(BlockNumberFits(0, 512));
  EXPECT_FALSE(BlockNumberFits(2'000'000'001, 1));  // only the block count binds
  EXPECT_TRUE(BlockNumberFits(2'000'000'000, 1));
}

TEST(BlobLayout, LockRegionsCoverEveryReadSlot) {
  EXPECT_EQ(BlobReadSlotOffset(1), 4'294'967'294);
  EXPECT_EQ(BlobReadSlotOffset(kBlobReadSlots), 4'294'901'760);
  // Slot offsets fall as slot numbers rise, so the region's start is compared with the last slot
  // and its inclusive end with slot 1.
  const int64_t writeEnd = kBlobWriteRegionOffset + kBlobWriteRegionLength - 1;
  EXPECT_LE(kBlobWriteRegionOffset, BlobReadSlotOffset(kBlobReadSlots));
  EXPECT_GE(writeEnd, BlobReadSlotOffset(1));
  // Above the largest file the growth limits allow, so a lock never covers data.
  EXPECT_GT(kBlobWriteRegionOffset, kMaxBlobFileBytes);
}

TEST(BlobLayout, HeaderAndBlockHeaderBytes) {
  TBlobFileHeader header;
  header.SetChangeCount(0x01020304);
  header.SetVersion(5);
  header.SetFirstFreeBlock(-2);
  header.SetNextBlockNumber(0x11223344);
  header.SetChanged(true);
  const uint8_t expectedHeader[14] = {0x04, 0x03, 0x02, 0x01, 0x05, 0xFE, 0xFF,
                                      0xFF, 0xFF, 0x44, 0x33, 0x22, 0x11, 0x01};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(header.bytes[i], expectedHeader[i]) << "offset " << i;
  for (int i = 14; i < kBlobHeaderSize; ++i) ASSERT_EQ(header.bytes[i], 0) << "offset " << i;

  uint8_t raw[kBlockHeaderSize] = {};
  // Integers are stored low byte first: 100000 is 0x000186A0 and becomes A0 86 01 00.
  const TBlockHeader h{
      .previous = 7, .next = 0x0A0B0C0D, .used = 0x1234, .stamp = -1, .total = 100000};
  EncodeBlockHeader(h, raw);
  const uint8_t expectedBlock[kBlockHeaderSize] = {7,    0,    0,    0,    0x0D, 0x0C,
                                                   0x0B, 0x0A, 0x34, 0x12, 0xFF, 0xFF,
                                                   0xFF, 0xFF, 0xA0, 0x86, 0x01, 0x00};
  for (int i = 0; i < kBlockHeaderSize; ++i) EXPECT_EQ(raw[i], expectedBlock[i]) << "offset " << i;
  const TBlockHeader back = DecodeBlockHeader(raw);
  EXPECT_EQ(back.previous, 7);
  EXPECT_EQ(back.next, 0x0A0B0C0D);
  EXPECT_EQ(back.used, 0x1234);
  EXPECT_EQ(back.stamp, -1);
  EXPECT_EQ(back.total, 100000);
}

}  // namespace
}  // namespace vellum
