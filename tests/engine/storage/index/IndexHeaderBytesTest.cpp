/*
 * Checks that header blocks with equal bytes are shared, that writing through one holder leaves
 * the others' bytes alone, and that many blocks created and dropped in turn keep their contents
 * apart. Block identity is judged by comparing data() pointers taken through const access, since a
 * write through operator[] gives the header its own block.
 */
#include "engine/storage/index/IndexHeaderBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace vellum {
namespace {

// The step of 7 makes neighbouring bytes differ, and seeds 1 and 2 differ at every position: 1, 8,
// 15 against 2, 9, 16.
std::vector<uint8_t> Bytes(uint8_t seed) {
  std::vector<uint8_t> bytes(TIndexHeaderBytes::kSize);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

bool Holds(const TIndexHeaderBytes& header, const std::vector<uint8_t>& bytes) {
  return std::equal(header.begin(), header.end(), bytes.begin(), bytes.end());
}

TEST(IndexHeaderBytesTest, EqualHeadersShareOneBlockUntilOneChanges) {
  const std::vector<uint8_t> a = Bytes(1), b = Bytes(2);
  TIndexHeaderBytes first, second, other;
  EXPECT_TRUE(Holds(first, std::vector<uint8_t>(TIndexHeaderBytes::kSize, 0)));
  first.Assign(a.data());
  second.Assign(a.data());
  other.Assign(b.data());
  const TIndexHeaderBytes& firstView = first;
  const TIndexHeaderBytes& secondView = second;
  EXPECT_EQ(firstView.data(), secondView.data());
  EXPECT_NE(firstView.data(), std::as_const(other).data());
  EXPECT_TRUE(Holds(other, b));

  // A change gives the header a block of its own; the other keeps the bytes it read.
  second[100] = static_cast<uint8_t>(a[100] + 1);
  EXPECT_FALSE(second.Shared());
  EXPECT_NE(firstView.data(), secondView.data());
  EXPECT_TRUE(Holds(first, a));
  EXPECT_EQ(secondView[100], static_cast<uint8_t>(a[100] + 1));
  EXPECT_EQ(secondView[99], a[99]);

  // Reading again shares again, also a block whose first holder has let it go.
  second.Assign(a.data());
  EXPECT_EQ(firstView.data(), secondView.data());
  // This leaves second as the only holder of the block with a's bytes, so third can match its
  // address only by finding that block.
  first.Assign(b.data());
  TIndexHeaderBytes third;
  third.Assign(a.data());
  EXPECT_EQ(std::as_const(third).data(), secondView.data());
  EXPECT_TRUE(Holds(third, a));
}

TEST(IndexHeaderBytesTest, ManyDistinctHeadersComeAndGoAndEachReadsItsOwnBytes) {
  // Enough headers to sweep the registry of blocks gone several times over.
  for (int round = 0; round < 3; ++round) {
    std::vector<TIndexHeaderBytes> headers(300);
    for (size_t i = 0; i < headers.size(); ++i) {
      std::vector<uint8_t> bytes(TIndexHeaderBytes::kSize, 0);
      // The index needs two bytes because 300 exceeds 255: header 299 stores 43 and 1. The round
      // in byte 2 makes all 900 contents distinct.
      bytes[0] = static_cast<uint8_t>(i);
      bytes[1] = static_cast<uint8_t>(i >> 8);
      bytes[2] = static_cast<uint8_t>(round);
      headers[i].Assign(bytes.data());
    }
    for (size_t i = 0; i < headers.size(); ++i) {
      const TIndexHeaderBytes& header = headers[i];
      ASSERT_EQ(header[0], static_cast<uint8_t>(i));
      ASSERT_EQ(header[1], static_cast<uint8_t>(i >> 8));
      ASSERT_EQ(header[2], static_cast<uint8_t>(round));
    }
  }
}

}  // namespace
}  // namespace vellum
