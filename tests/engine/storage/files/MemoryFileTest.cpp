#include "engine/storage/files/MemoryFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/support/ErrorCodes.h"

namespace vellum {
namespace {

std::vector<uint8_t> Bytes(size_t count, uint8_t value) {
  return std::vector<uint8_t>(count, value);
}

std::vector<uint8_t> ReadAll(TMemoryFile& file, int32_t handle) {
  std::vector<uint8_t> out(static_cast<size_t>(file.GetSize()));
  file.SeekData(handle, kSeekFromStart, 0);
  EXPECT_EQ(file.ReadData(handle, out.data(), static_cast<int32_t>(out.size())),
            static_cast<int32_t>(out.size()));
  return out;
}

TEST(MemoryFile, StorageGrowsInWholeStepsAndGapsReadZero) {
  TMemoryFile file("a.dat", false, false);
  const int32_t h = file.CreateNew();
  ASSERT_EQ(h, 1);
  EXPECT_EQ(file.Capacity(), 0);

  const auto one = Bytes(1, 0xAA);
  ASSERT_EQ(file.WriteData(h, one.data(), 1), 1);
  EXPECT_EQ(file.Capacity(), 4096);

  // Exactly a multiple: no extra step.
  const auto fill = Bytes(4095, 0xBB);
  ASSERT_EQ(file.WriteData(h, fill.data(), 4095), 4095);
  EXPECT_EQ(file.Capacity(), 4096);
  EXPECT_EQ(file.GetSize(), 4096);

  // A write far past the end leaves a zero gap and grows to the step that covers it.
  file.SeekData(h, kSeekFromStart, 10000);
  ASSERT_EQ(file.WriteData(h, one.data(), 1), 1);
  EXPECT_EQ(file.GetSize(), 10001);
  EXPECT_EQ(file.Capacity(), 12288);
  const auto all = ReadAll(file, h);
  EXPECT_EQ(all[0], 0xAA);
  EXPECT_EQ(all[4095], 0xBB);
  for (size_t i = 4096; i < 10000; ++i) ASSERT_EQ(all[i], 0) << i;
  EXPECT_EQ(all[10000], 0xAA);
}

TEST(MemoryFile, ReadsAtAndPastTheEnd) {
  TMemoryFile file("a.dat", false, false);
  const int32_t h = file.CreateNew();
  const auto data = Bytes(100, 7);
  ASSERT_EQ(file.WriteData(h, data.data(), 100), 100);

  struct Case {
    int64_t position;
    int32_t count;
    int32_t expected;
  };
  const Case cases[] = {
      {0, 100, 100}, {0, 200, 100}, {90, 50, 10}, {99, 1, 1},
      {100, 10, 0},  {101, 10, 0},  {-1, 10, 0},  {50, 0, 0},
  };
  std::vector<uint8_t> buffer(256);
  for (const Case& c : cases) {
    file.SeekData(h, kSeekFromStart, c.position);
    EXPECT_EQ(file.ReadData(h, buffer.data(), c.count), c.expected)
        << "at " << c.position << " count " << c.count;
    // The position advances by what came back, nothing more.
    EXPECT_EQ(file.SeekData(h, kSeekFromCurrent, 0), c.position + c.expected);
  }
  EXPECT_EQ(file.ReadData(h, buffer.data(), -1), -1);
  EXPECT_EQ(file.ReadData(99, buffer.data(), 1), -1);  // no such handle
}

TEST(MemoryFile, ZeroByteWriteSetsTheEnd) {
  TMemoryFile file("a.dat", false, false);
  const int32_t h = file.CreateNew();
  const auto data = Bytes(5000, 0xFF);
  ASSERT_EQ(file.WriteData(h, data.data(), 5000), 5000);

  // Truncation in the middle keeps the capacity, and the cut bytes do not come back when
  // the file grows again.
  file.SeekData(h, kSeekFromStart, 10);
  EXPECT_EQ(file.WriteData(h, nullptr, 0), 0);
  EXPECT_EQ(file.GetSize(), 10);
  EXPECT_EQ(file.Capacity(), 8192);
  file.SeekData(h, kSeekFromStart, 50);
  ASSERT_EQ(file.WriteData(h, data.data(), 1), 1);
  auto all = ReadAll(file, h);
  ASSERT_EQ(all.size(), 51u);
  for (size_t i = 10; i < 50; ++i) ASSERT_EQ(all[i], 0) << i;

  // A zero-byte write past the end extends with zeros.
  file.SeekData(h, kSeekFromStart, 9000);
  EXPECT_EQ(file.WriteData(h, nullptr, 0), 0);
  EXPECT_EQ(file.GetSize(), 9000);
  EXPECT_EQ(file.Capacity(), 12288);
  all = ReadAll(file, h);
  EXPECT_EQ(all[8999], 0);

  // At position 0 the storage goes.
  file.SeekData(h, kSeekFromStart, 0);
  EXPECT_EQ(file.WriteData(h, nullptr, 0), 0);
  EXPECT_EQ(file.GetSize(), 0);
  EXPECT_EQ(file.Capacity(), 0);
}

TEST(MemoryFile, RefusedWritesChangeNothing) {
  TMemoryFile file("a.dat", false, false);
  const int32_t h = file.CreateNew();
  const auto data = Bytes(64, 3);
  ASSERT_EQ(file.WriteData(h, data.data(), 64), 64);

  // Past what a signed 32-bit size addresses.
  file.SeekData(h, kSeekFromStart, kMemoryFileMaxSize - 10);
  EXPECT_EQ(file.WriteData(h, data.data(), 11), -VELLUM_OSEINVMEM);
  file.SeekData(h, kSeekFromStart, kMemoryFileMaxSize + 1);
  EXPECT_EQ(file.WriteData(h, nullptr, 0), -VELLUM_OSEINVMEM);
  file.SeekData(h, kSeekFromStart, int64_t{1} << 62);
  EXPECT_EQ(file.WriteData(h, data.data(), 64), -VELLUM_OSEINVMEM);
  // Negative position, negative count, missing buffer, unknown handle.
  file.SeekData(h, kSeekFromStart, -5);
  EXPECT_EQ(file.WriteData(h, data.data(), 1), -1);
  EXPECT_EQ(file.WriteData(h, nullptr, 0), -1);
  file.SeekData(h, kSeekFromStart, 0);
  EXPECT_EQ(file.WriteData(h, data.data(), -1), -1);
  EXPECT_EQ(file.WriteData(h, nullptr, 4), -1);
  EXPECT_EQ(file.WriteData(h + 1, data.data(), 4), -1);

  EXPECT_EQ(file.GetSize(), 64);
  EXPECT_EQ(file.Capacity(), 4096);
  EXPECT_EQ(ReadAll(file, h), data);
}

TEST(MemoryFile, SeekOrigins) {
  TMemoryFile file("a.dat", false, false);
  const int32_t h = file.CreateNew();
  const auto data = Bytes(30, 1);
  ASSERT_EQ(file.WriteData(h, data.data(), 30), 30);
  EXPECT_EQ(file.SeekData(h, kSeekFromStart, 12), 12);
  EXPECT_EQ(file.SeekData(h, kSeekFromCurrent, 5), 17);
  EXPECT_EQ(file.SeekData(h, kSeekFromCurrent, -20), -3);
  EXPECT_EQ(file.SeekData(h, kSeekFromEnd, 0), 30);
  EXPECT_EQ(file.SeekData(h, 3, 0), -1);
  EXPECT_EQ(file.SeekData(h + 7, kSeekFromStart, 0), -1);
  file.SeekData(h, kSeekFromStart, INT64_MAX);
  EXPECT_EQ(file.SeekData(h, kSeekFromCurrent, 1), -1);  // would overflow
}

TEST(MemoryFile, HandlesHaveTheirOwnPositionsAndNumbersAreNeverReused) {
  TMemoryFile file("a.dat", false, false);
  const int32_t a = file.CreateNew();
  const int32_t b = file.OpenHandle();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  const auto data = Bytes(10, 9);
  ASSERT_EQ(file.WriteData(a, data.data(), 10), 10);
  EXPECT_EQ(file.SeekData(b, kSeekFromCurrent, 0), 0);
  EXPECT_EQ(file.SeekData(a, kSeekFromCurrent, 0), 10);

  file.ReleaseHandle(a);
  EXPECT_EQ(file.FindHandle(a), -1);
  EXPECT_EQ(file.HandleCount(), 1);
  file.ReleaseHandle(a);  // unknown now: nothing changes
  EXPECT_EQ(file.HandleCount(), 1);
  file.ReleaseHandle(b);
  EXPECT_EQ(file.FindHandle(b), -1);
  EXPECT_EQ(file.OpenHandle(), 3);
  EXPECT_EQ(file.CreateNew(), 4);
  EXPECT_EQ(file.LastHandleNumber(), 4);
}

TEST(MemoryFile, RegionLocksRefuseAnyOverlap) {
  TMemoryFile file("a.dat", false, false);
  const int32_t h = file.CreateNew();
  ASSERT_TRUE(file.LockRegion(10, 10));  // bytes 10..19

  struct Case {
    int64_t offset;
    int64_t length;
    bool granted;
  };
  const Case cases[] = {
      {19, 1, false},         // touches the last byte
      {9, 2, false},          // touches the first byte
      {0, 100, false},        // covers it
      {12, 2, false},         // inside it
      {20, 1, true},          // just after
      {5, 5, true},           // just before: 5..9
      {0, 0, false},          // empty
      {-1, 1, false},         // negative offset
      {3, -1, false},         // negative length
      {INT64_MAX, 2, false},  // past the last offset
  };
  for (const Case& c : cases)
    EXPECT_EQ(file.LockRegion(c.offset, c.length), c.granted) << c.offset << "+" << c.length;

  // Only the exact start and length unlock.
  EXPECT_FALSE(file.UnlockRegion(10, 9));
  EXPECT_FALSE(file.UnlockRegion(11, 10));
  EXPECT_TRUE(file.UnlockRegion(10, 10));
  EXPECT_FALSE(file.UnlockRegion(10, 10));
  EXPECT_TRUE(file.LockRegion(12, 2));

  // Regions go with the last handle.
  EXPECT_EQ(file.Regions().size(), 3u);
  file.ReleaseHandle(h);
  EXPECT_TRUE(file.Regions().empty());
}

// A file made from an image reads as the image, and every way of changing it (writes inside,
// across and past the image's pages, truncations, growth, emptying) behaves exactly as on a
// file that holds its own copy, while the image and a second file made from it stay as they
// were. A std::vector shadows each file.
TEST(MemoryFile, FilesMadeFromAnImageCopyOnWriteAndNeverReachTheImage) {
  std::mt19937 random(26);
  TMemoryFile source("s.dat", false, false);
  const int32_t sh = source.CreateNew();
  std::vector<uint8_t> original(3 * 4096 + 1234);
  for (uint8_t& b : original) b = static_cast<uint8_t>(random());
  ASSERT_EQ(source.WriteData(sh, original.data(), static_cast<int32_t>(original.size())),
            static_cast<int32_t>(original.size()));
  const std::shared_ptr<const TMemoryFileImage> image = source.Freeze();
  ASSERT_EQ(image->Size(), static_cast<int64_t>(original.size()));
  ASSERT_EQ(image->PageCount(), 4);
  // The image never changes: the file it came from may change afterwards.
  ASSERT_EQ(source.WriteData(sh, nullptr, 0), 0);

  TMemoryFile first("a.dat", false, false, image);
  TMemoryFile second("b.dat", false, false, image);
  const int32_t a = first.OpenHandle();
  const int32_t b = second.OpenHandle();
  EXPECT_EQ(ReadAll(first, a), original);
  EXPECT_EQ(first.OwnedBytes(), 0);
  EXPECT_EQ(first.Capacity(), 4 * 4096);

  std::vector<uint8_t> model = original;
  for (int step = 0; step < 400; ++step) {
    const int kind = static_cast<int>(random() % 10);
    const int64_t position = static_cast<int64_t>(random() % (6 * 4096));
    if (kind < 7) {
      std::vector<uint8_t> data(1 + random() % 6000);
      for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
      first.SeekData(a, kSeekFromStart, position);
      ASSERT_EQ(first.WriteData(a, data.data(), static_cast<int32_t>(data.size())),
                static_cast<int32_t>(data.size()));
      if (model.size() < position + data.size()) model.resize(position + data.size(), 0);
      std::copy(data.begin(), data.end(), model.begin() + position);
    } else if (kind < 9) {
      first.SeekData(a, kSeekFromStart, position);
      ASSERT_EQ(first.WriteData(a, nullptr, 0), 0);
      model.resize(static_cast<size_t>(position), 0);
    } else {
      // Reads at random places, page boundaries included.
      std::vector<uint8_t> got(1 + random() % 9000);
      first.SeekData(a, kSeekFromStart, position);
      const int32_t done = first.ReadData(a, got.data(), static_cast<int32_t>(got.size()));
      const int64_t expected =
          std::max<int64_t>(0, std::min<int64_t>(static_cast<int64_t>(got.size()),
                                                 static_cast<int64_t>(model.size()) - position));
      ASSERT_EQ(done, expected) << step;
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + done, model.begin() + position)) << step;
    }
    ASSERT_EQ(first.GetSize(), static_cast<int64_t>(model.size())) << step;
    ASSERT_EQ(first.Capacity() % 4096, 0);
    ASSERT_GE(first.Capacity(), first.GetSize());
  }
  EXPECT_EQ(ReadAll(first, a), model);
  EXPECT_EQ(ReadAll(second, b), original);
  EXPECT_EQ(image->Size(), static_cast<int64_t>(original.size()));
  // The image's bytes, page by page (its pages need not lie one after another).
  std::vector<uint8_t> imaged;
  for (int64_t page = 0; page < image->PageCount(); ++page)
    imaged.insert(imaged.end(), image->Page(page), image->Page(page) + 4096);
  imaged.resize(original.size());
  EXPECT_EQ(imaged, original);

  // Emptying the file lets go of the image's pages; the other file still reads them.
  first.SeekData(a, kSeekFromStart, 0);
  ASSERT_EQ(first.WriteData(a, nullptr, 0), 0);
  EXPECT_EQ(first.Capacity(), 0);
  EXPECT_EQ(ReadAll(second, b), original);
  // A file that writes one byte owns the one page it wrote.
  second.SeekData(b, kSeekFromStart, 5000);
  ASSERT_EQ(second.WriteData(b, "x", 1), 1);
  EXPECT_EQ(second.OwnedBytes(), 4096);
}

// An image frozen from a file made from another image shares the pages that file did not
// write with the other image and holds the ones it wrote, copying no byte; the file goes on
// copying on write, so nothing it writes after the freeze reaches either image.
TEST(MemoryFile, AnImageOfACloneSharesTheUnwrittenPagesWithTheImageBeforeIt) {
  std::mt19937 random(41);
  TMemoryFile source("s.dat", false, false);
  const int32_t sh = source.CreateNew();
  std::vector<uint8_t> bytes(5 * 4096 + 77);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  ASSERT_EQ(source.WriteData(sh, bytes.data(), static_cast<int32_t>(bytes.size())),
            static_cast<int32_t>(bytes.size()));
  const std::shared_ptr<const TMemoryFileImage> first = source.Freeze();
  EXPECT_EQ(source.OwnedBytes(), 0) << "its pages went to the image";
  EXPECT_EQ(ReadAll(source, sh), bytes);

  TMemoryFile clone("c.dat", false, false, first);
  const int32_t ch = clone.OpenHandle();
  clone.SeekData(ch, kSeekFromStart, 2 * 4096 + 10);
  ASSERT_EQ(clone.WriteData(ch, "changed", 7), 7);
  std::vector<uint8_t> changed = bytes;
  std::copy_n("changed", 7, changed.begin() + 2 * 4096 + 10);
  const std::shared_ptr<const TMemoryFileImage> second = clone.Freeze();
  ASSERT_EQ(second->PageCount(), first->PageCount());
  for (int64_t page = 0; page < second->PageCount(); ++page)
    EXPECT_EQ(second->SharedPage(page) == first->SharedPage(page), page != 2) << page;

  // Writes after the freeze copy again and reach neither image.
  clone.SeekData(ch, kSeekFromStart, 0);
  ASSERT_EQ(clone.WriteData(ch, "later", 5), 5);
  const auto bytesOf = [](const TMemoryFileImage& image) {
    std::vector<uint8_t> all;
    for (int64_t page = 0; page < image.PageCount(); ++page)
      all.insert(all.end(), image.Page(page), image.Page(page) + 4096);
    all.resize(static_cast<size_t>(image.Size()));
    return all;
  };
  EXPECT_EQ(bytesOf(*first), bytes);
  EXPECT_EQ(bytesOf(*second), changed);
  std::copy_n("later", 5, changed.begin());
  EXPECT_EQ(ReadAll(clone, ch), changed);
  EXPECT_EQ(clone.OwnedBytes(), 4096);
}

}  // namespace
}  // namespace vellum
