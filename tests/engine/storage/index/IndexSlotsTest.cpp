#include "engine/storage/index/IndexSlots.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace vellum {
namespace {

// The stored form of 33 descriptors, the one of `slot` with root page `root`.
std::vector<uint8_t> Stored(int slot, int32_t root) {
  std::vector<uint8_t> bytes(static_cast<size_t>(kIndexSlotCount) * kIndexDescriptorSize, 0);
  TIndexDescriptor d;
  d.Name.Set("ByName");
  d.RootPage = root;
  d.Encode(bytes.data() + slot * kIndexDescriptorSize);
  return bytes;
}

TEST(IndexSlotsTest, EqualBytesShareOneArrayAndAChangeTakesACopy) {
  const std::vector<uint8_t> a = Stored(1, 7), b = Stored(1, 8);
  TIndexSlots first, second, other;
  EXPECT_EQ(std::as_const(first)[1].RootPage, 0);
  first.Decode(a.data());
  second.Decode(a.data());
  other.Decode(b.data());
  EXPECT_EQ(&std::as_const(first)[0], &std::as_const(second)[0]);
  EXPECT_NE(&std::as_const(first)[0], &std::as_const(other)[0]);
  EXPECT_EQ(std::as_const(other)[1].RootPage, 8);

  const TIndexSlots copy = first;  // a copy shares too
  EXPECT_EQ(&copy[0], &std::as_const(first)[0]);
  second[1].RootPage = 9;  // a change goes into the changer's own array
  EXPECT_FALSE(second.Shared());
  EXPECT_EQ(std::as_const(second)[1].RootPage, 9);
  EXPECT_EQ(std::as_const(second)[1].Name.Get(), "ByName");
  EXPECT_EQ(std::as_const(first)[1].RootPage, 7);
  EXPECT_EQ(copy[1].RootPage, 7);

  // A copy of an array of its own is a copy, not a share.
  TIndexSlots mine = second;
  mine[1].RootPage = 10;
  EXPECT_EQ(std::as_const(second)[1].RootPage, 9);
}

TEST(IndexSlotsTest, ManyDistinctHeadersComeAndGoAndEachReadsItsOwn) {
  for (int round = 0; round < 3; ++round) {
    std::vector<TIndexSlots> headers(300);
    for (size_t i = 0; i < headers.size(); ++i)
      headers[i].Decode(
          Stored(static_cast<int>(i % kIndexSlotCount), static_cast<int32_t>(i + 1000 * round))
              .data());
    for (size_t i = 0; i < headers.size(); ++i)
      ASSERT_EQ(std::as_const(headers[i])[i % kIndexSlotCount].RootPage,
                static_cast<int32_t>(i + 1000 * round));
  }
}

}  // namespace
}  // namespace vellum
