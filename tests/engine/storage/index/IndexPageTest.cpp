// Page encoding pinned byte by byte: the page header, branch entries with and without record
// counts, and leaf entries under each of the four compressions, for unique and non-unique keys;
// then the decoder's refusals of pages that cannot be real, and the stored-leaf reader against
// the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/index/IndexPage.h"
#include "tests/engine/storage/index/IndexFixture.h"

namespace vellum::testing {
namespace {

std::string KeyOf(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Key length 10: a string of size 4 (null byte, 5 text bytes) and the auto-increment number.
const std::string kNonUnique[] = {
    KeyOf({0x01, 0x41, 0x42, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x01}),
    KeyOf({0x01, 0x41, 0x42, 0x43, 0x00, 0x00, 0x80, 0x00, 0x00, 0x02}),
    KeyOf({0x01, 0x41, 0x42, 0x43, 0x00, 0x00, 0x80, 0x00, 0x00, 0x03})};
// Key length 6: the same string alone.
const std::string kUnique[] = {KeyOf({0x01, 0x41, 0x42, 0x00, 0x00, 0x00}),
                               KeyOf({0x01, 0x41, 0x42, 0x43, 0x00, 0x00})};

struct TLayoutCase {
  const char* name;
  bool unique;
  uint8_t compression;
  const char* entries;  // hex of the entry bytes from offset 13
};

const TLayoutCase kLayouts[] = {
    {"NonUniqueNone", false, 0,
     "01 41 42 00 00 00 80 00 00 01 07 00 00 00 01 41 42 43 00 00 80 00 00 02 08 00 00 00 "
     "01 41 42 43 00 00 80 00 00 03 09 00 00 00"},
    {"NonUniqueDuplicate", false, 1,
     "00 01 41 42 00 00 00 80 00 00 01 07 00 00 00 03 43 00 00 80 00 00 02 08 00 00 00 "
     "09 03 09 00 00 00"},
    {"NonUniqueTrailing", false, 2,
     "03 01 41 42 80 00 00 01 07 00 00 00 02 01 41 42 43 80 00 00 02 08 00 00 00 "
     "02 01 41 42 43 80 00 00 03 09 00 00 00"},
    {"NonUniqueFull", false, 3,
     "00 03 01 41 42 80 00 00 01 07 00 00 00 03 02 43 80 00 00 02 08 00 00 00 09 00 03 09 00 00 "
     "00"},
    {"UniqueDuplicate", true, 1, "00 01 41 42 00 00 00 07 00 00 00 03 43 00 00 08 00 00 00"},
    {"UniqueTrailing", true, 2, "03 01 41 42 07 00 00 00 02 01 41 42 43 08 00 00 00"},
    {"UniqueFull", true, 3, "00 03 01 41 42 07 00 00 00 03 02 43 08 00 00 00"},
};

TPageFormat FormatFor(bool unique, uint8_t compression) {
  TPageFormat format;
  format.keyLength = unique ? 6 : 10;
  format.slot = 1;
  format.unique = unique ? 1 : 0;
  format.compression = compression;
  return format;
}

void FillLeaf(TPage& page, bool unique) {
  page.SetType(ptRootLeaf);
  const int count = unique ? 2 : 3;
  for (int i = 0; i < count; ++i)
    page.InsertEntry(i + 1, TIndexHarness::Bytes(unique ? kUnique[i] : kNonUnique[i]), 7 + i, 1);
}

int EntryBytes(const char* hex) {
  return static_cast<int>((std::strlen(hex) + 1) / 3);
}

TEST(IndexPage, LeafLayoutsOfEveryCompression) {
  for (const TLayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.name);
    TPage page(nullptr);
    page.Reset(FormatFor(c.unique, c.compression));
    FillLeaf(page, c.unique);
    page.Prev = 0x0102;
    page.Next = 9;
    uint8_t bytes[kPageSize];
    ASSERT_TRUE(page.Encode(bytes));
    const int used = EntryBytes(c.entries);
    const int expectedSize = c.compression == 0 ? 0 : used;
    EXPECT_EQ(expectedSize, page.CompressedSize);
    const std::string header = Hex(bytes, kPageHeaderSize);
    char expectedHeader[64];
    std::snprintf(expectedHeader, sizeof(expectedHeader),
                  "03 %02X 00 02 01 00 00 09 00 00 00 %02X 00", page.Count(), expectedSize);
    EXPECT_EQ(expectedHeader, header);
    EXPECT_EQ(c.entries, Hex(bytes + kPageHeaderSize, used));
    EXPECT_TRUE(std::all_of(bytes + kPageHeaderSize + used, bytes + kPageSize,
                            [](uint8_t b) { return b == 0; }));

    TPage decoded(nullptr);
    ASSERT_TRUE(decoded.Decode(bytes, FormatFor(c.unique, c.compression), false));
    ASSERT_EQ(page.Count(), decoded.Count());
    EXPECT_EQ(0x0102, decoded.Prev);
    EXPECT_EQ(9, decoded.Next);
    for (int pos = 1; pos <= page.Count(); ++pos) {
      EXPECT_EQ(0, std::memcmp(page.Key(pos), decoded.Key(pos), page.KeyLength));
      EXPECT_EQ(page.Pointer(pos), decoded.Pointer(pos));
      EXPECT_EQ(1, decoded.RecordCount(pos));
    }
  }
}

TEST(IndexPage, BranchEntriesCarryCountsUnlessSwitchedOff) {
  const std::string keys[] = {KeyOf({0x01, 0x80, 0x00, 0x00, 0x01}),
                              KeyOf({0x01, 0x80, 0x00, 0x01, 0x2D})};
  for (const bool counts : {true, false}) {
    TPageFormat format;
    format.keyLength = 5;
    format.slot = 2;
    format.noCounts = counts ? 0 : 1;
    format.compression = 3;  // branch pages are never compressed
    TPage page(nullptr);
    page.Reset(format);
    page.SetType(ptRootBranch);
    page.InsertEntry(1, TIndexHarness::Bytes(keys[0]), 2, 300);
    page.InsertEntry(2, TIndexHarness::Bytes(keys[1]), 3, 5);
    uint8_t bytes[kPageSize];
    ASSERT_TRUE(page.Encode(bytes));
    EXPECT_EQ("00 02 00 00 00 00 00 00 00 00 00 00 00", Hex(bytes, kPageHeaderSize));
    if (counts) {
      EXPECT_EQ(4083 / 13, page.Capacity());
      EXPECT_EQ("01 80 00 00 01 02 00 00 00 2C 01 00 00 01 80 00 01 2D 03 00 00 00 05 00 00 00",
                Hex(bytes + kPageHeaderSize, 26));
    } else {
      EXPECT_EQ(4083 / 9, page.Capacity());
      EXPECT_EQ("01 80 00 00 01 02 00 00 00 01 80 00 01 2D 03 00 00 00",
                Hex(bytes + kPageHeaderSize, 18));
    }
    TPage decoded(nullptr);
    ASSERT_TRUE(decoded.Decode(bytes, format, false));
    EXPECT_EQ(counts ? 300 : 0, decoded.RecordCount(1));
    EXPECT_EQ(3, decoded.Pointer(2));
  }
}

// A branch's record counts are its subtrees' sizes: a negative one, or a total past the 32-bit
// range, cannot be real (the count of the index sums them).
TEST(IndexPage, DecoderRefusesImpossibleBranchCounts) {
  TPageFormat format;
  format.keyLength = 5;
  format.slot = 2;
  TPage page(nullptr);
  page.Reset(format);
  page.SetType(ptRootBranch);
  page.InsertEntry(1, TIndexHarness::Bytes(KeyOf({0x01, 0x80, 0x00, 0x00, 0x01})), 2, 300);
  page.InsertEntry(2, TIndexHarness::Bytes(KeyOf({0x01, 0x80, 0x00, 0x01, 0x2D})), 3, 5);
  uint8_t valid[kPageSize];
  ASSERT_TRUE(page.Encode(valid));
  constexpr int kFirstCount = 13 + 5 + 4, kSecondCount = kFirstCount + 13;
  struct TCountCase {
    const char* name;
    int32_t first, second;
    bool valid;
  };
  const TCountCase cases[] = {{"Negative", -1, 5, false},
                              {"TotalPast32Bits", INT32_MAX, 5, false},
                              {"TotalAtTheLimit", INT32_MAX - 5, 5, true}};
  for (const TCountCase& c : cases) {
    uint8_t bytes[kPageSize];
    std::memcpy(bytes, valid, kPageSize);
    std::memcpy(bytes + kFirstCount, &c.first, 4);
    std::memcpy(bytes + kSecondCount, &c.second, 4);
    TPage decoded(nullptr);
    EXPECT_EQ(decoded.Decode(bytes, format, false), c.valid) << c.name;
    TStoredBranch stored;
    EXPECT_EQ(stored.Open(bytes, format), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(decoded.SubtreeCount(), INT32_MAX) << c.name;
    }
  }
}

TEST(IndexPage, FreePageIsWrittenWithoutEntries) {
  TPage page(nullptr);
  page.Reset(FormatFor(true, 0));
  FillLeaf(page, true);
  page.Free = true;
  page.Next = 12;
  uint8_t bytes[kPageSize];
  ASSERT_TRUE(page.Encode(bytes));
  EXPECT_EQ("03 00 00 00 00 00 00 0C 00 00 00 00 00", Hex(bytes, kPageHeaderSize));
  EXPECT_TRUE(
      std::all_of(bytes + kPageHeaderSize, bytes + kPageSize, [](uint8_t b) { return b == 0; }));
}

TEST(IndexPage, CompressedLeafOverItsSpaceIsNotWritten) {
  TPageFormat format = FormatFor(true, 2);
  TPage page(nullptr);
  page.Reset(format);
  page.SetType(ptRootLeaf);
  std::string key(6, '\x01');  // no trailing zeros: 11 bytes an entry
  int entries = 0;
  while (!page.Overflows()) {
    key[5] = static_cast<char>(1 + entries % 200);
    key[4] = static_cast<char>(1 + entries / 200);
    page.InsertEntry(page.Count() + 1, TIndexHarness::Bytes(key), entries, 1);
    ++entries;
  }
  EXPECT_EQ(4083 / 11 + 1, entries);
  uint8_t bytes[kPageSize];
  EXPECT_FALSE(page.Encode(bytes));
  page.RemoveEntry(page.Count());
  EXPECT_TRUE(page.Encode(bytes));
}

// Each case damages one field of a valid page; the decoder must refuse it.
TEST(IndexPage, DecoderRefusesImpossiblePages) {
  TPage page(nullptr);
  const TPageFormat full = FormatFor(false, 3);
  page.Reset(full);
  FillLeaf(page, false);
  uint8_t valid[kPageSize];
  ASSERT_TRUE(page.Encode(valid));
  const int size = page.CompressedSize;
  struct TDamage {
    const char* name;
    int offset;
    std::vector<uint8_t> bytes;
  };
  const TDamage damages[] = {
      {"UnknownType", 0, {5}},
      {"NegativeCount", 1, {0xFF, 0xFF}},
      {"CountPastThePage", 1, {0x84, 0x03}},
      {"CompressedSizeOver4083", 11, {0xF4, 0x0F}},
      {"CompressedSizeShort", 11, {static_cast<uint8_t>(size - 1), 0}},
      {"PrefixOnFirstEntry", 13, {1}},
      {"PrefixPastTheKey", 13 + 13, {11}},
      {"TrailPastTheMiddle", 14, {7}},
  };
  TPage decoded(nullptr);
  ASSERT_TRUE(decoded.Decode(valid, full, false));
  for (const TDamage& d : damages) {
    uint8_t bytes[kPageSize];
    std::memcpy(bytes, valid, kPageSize);
    std::memcpy(bytes + d.offset, d.bytes.data(), d.bytes.size());
    EXPECT_FALSE(decoded.Decode(bytes, full, false)) << d.name;
  }
  // An uncompressed leaf of 300 entries of 14 bytes cannot fit in 4,083 bytes.
  uint8_t fixed[kPageSize] = {ptLeaf, 0x2C, 0x01};
  EXPECT_FALSE(decoded.Decode(fixed, FormatFor(false, 0), false));
  // A page taken off a free-page list is read for its header only.
  EXPECT_TRUE(decoded.Decode(fixed, FormatFor(false, 0), true));
}

// A leaf read entry by entry from its stored bytes gives the keys, pointers and prefix counts
// of its decode, also after runs of entries passed over unbuilt, and refuses exactly the
// leaves the decode refuses, whichever bytes are damaged and however many entries are read
// before the rest is passed over.
TEST(IndexPage, AStoredLeafReadsAsItsDecodeAndRefusesWhatItRefuses) {
  std::mt19937 random(20261225u);
  for (const bool unique : {false, true}) {
    for (uint8_t compression = 0; compression <= 3; ++compression) {
      SCOPED_TRACE(::testing::Message() << "unique " << unique << " compression " << +compression);
      const TPageFormat format = FormatFor(unique, compression);
      const int k = format.keyLength;
      // Keys over a small alphabet with runs of zeros, so that prefixes and trails vary.
      std::set<std::string> keys;
      while (keys.size() < 600) {
        std::string key(static_cast<size_t>(k), '\0');
        const int text = static_cast<int>(random() % (k + 1));
        for (int i = 0; i < text; ++i) key[i] = "\0AB"[random() % 3];
        if (!unique)
          for (int i = k - 4; i < k; ++i) key[i] = static_cast<char>(random() % 4);
        keys.insert(key);
      }
      TPage page(nullptr);
      page.Reset(format);
      page.SetType(ptLeaf);
      int32_t pointer = 100;
      for (const std::string& key : keys) {
        page.InsertEntry(page.Count() + 1, TIndexHarness::Bytes(key), pointer++, 1);
        if (page.Overflows()) {
          page.RemoveEntry(page.Count());
          break;
        }
      }
      ASSERT_GT(page.Count(), 100);
      uint8_t valid[kPageSize];
      ASSERT_TRUE(page.Encode(valid));
      const int used =
          kPageHeaderSize + (compression == 0 ? page.Count() * (k + 4) : page.CompressedSize);
      for (int trial = 0; trial < 400; ++trial) {
        uint8_t bytes[kPageSize];
        std::memcpy(bytes, valid, kPageSize);
        if (trial > 0) {
          const int damages = 1 + static_cast<int>(random() % 2);
          for (int d = 0; d < damages; ++d)
            bytes[random() % static_cast<unsigned>(used + 2)] = static_cast<uint8_t>(random());
        }
        TPage decoded(nullptr);
        const bool sound = decoded.Decode(bytes, format, false) && decoded.IsLeaf();
        const int readFirst = static_cast<int>(random() % (page.Count() + 1));
        TStoredLeaf leaf;
        bool read = leaf.Open(bytes, format);
        while (read && leaf.Position() < std::min(leaf.Count(), readFirst)) {
          // Now and then a run of entries is passed over without building their keys; the
          // keys built after it must still be the decode's.
          if (random() % 4 == 0) {
            read = leaf.PassLongerPrefixes(static_cast<int>(random() % k));
            if (!read || leaf.Position() == leaf.Count()) break;
          }
          read = leaf.Step();
          if (!read || !sound) break;
          const int pos = leaf.Position();
          ASSERT_EQ(0, std::memcmp(decoded.Key(pos), leaf.Key(), k)) << "entry " << pos;
          ASSERT_EQ(decoded.Pointer(pos), leaf.Pointer()) << "entry " << pos;
          ASSERT_EQ(compression % 2 == 1 ? decoded.PrefixCount(pos) : 0, leaf.Prefix());
        }
        if (read) read = leaf.SkipRest();
        ASSERT_EQ(sound, read) << "trial " << trial << " after " << readFirst << " entries";
        if (sound) {
          EXPECT_EQ(decoded.Count(), leaf.Count());
          EXPECT_EQ(decoded.Next, leaf.Next());
        }
      }
    }
  }
}

// A branch searched in its stored bytes holds the keys and children of its decode, and is
// refused exactly where the decode refuses it.
TEST(IndexPage, AStoredBranchHoldsItsDecodeAndRefusesWhatItRefuses) {
  std::mt19937 random(20261226u);
  for (const bool counts : {true, false}) {
    SCOPED_TRACE(counts ? "with counts" : "without counts");
    TPageFormat format;
    format.keyLength = 7;
    format.slot = 2;
    format.noCounts = counts ? 0 : 1;
    TPage page(nullptr);
    page.Reset(format);
    page.SetType(ptBranch);
    for (int pos = 1; pos <= 150; ++pos) {
      std::string key(7, '\0');
      key[0] = 1;
      key[1] = static_cast<char>(pos >> 8);
      key[2] = static_cast<char>(pos);
      page.InsertEntry(pos, TIndexHarness::Bytes(key), 1000 + pos,
                       static_cast<int32_t>(random() % 5000000));
    }
    uint8_t valid[kPageSize];
    ASSERT_TRUE(page.Encode(valid));
    const int used = kPageHeaderSize + page.Count() * format.BranchEntrySize();
    for (int trial = 0; trial < 400; ++trial) {
      uint8_t bytes[kPageSize];
      std::memcpy(bytes, valid, kPageSize);
      if (trial > 0)
        bytes[random() % static_cast<unsigned>(used + 2)] = static_cast<uint8_t>(random());
      TPage decoded(nullptr);
      const bool sound =
          decoded.Decode(bytes, format, false) && !decoded.IsLeaf() && decoded.Type != ptParameter;
      TStoredBranch stored;
      ASSERT_EQ(sound, stored.Open(bytes, format)) << "trial " << trial;
      if (!sound) continue;
      ASSERT_EQ(decoded.Count(), stored.Count());
      EXPECT_EQ(decoded.IsRoot(), stored.IsRoot());
      for (int pos = 1; pos <= stored.Count(); ++pos) {
        ASSERT_EQ(0, std::memcmp(decoded.Key(pos), stored.Key(pos), 7)) << "entry " << pos;
        ASSERT_EQ(decoded.Pointer(pos), stored.Pointer(pos)) << "entry " << pos;
      }
    }
  }
}

}  // namespace
}  // namespace vellum::testing
