/*
 * Pins the byte images of a table's data file header (127 bytes), field descriptor (768) and index
 * descriptor (120). Each layout test fills a structure, builds the expected image by hand with Put
 * and PutText, and compares it with the whole output of Encode, so a moved or resized field shows
 * up. A round trip over random bytes then runs Decode and Encode against each other. The remaining
 * tests cover short strings, the default blob block size and the header's time stamp.
 */
#include "engine/storage/table/TableHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/storage/TableFixtures.h"

namespace vellum {
namespace {

// Writes `width` bytes of `value` little-endian at `offset`, independently of the code under
// test, so the expected images pin the layout.
void Put(std::vector<uint8_t>& bytes, size_t offset, uint64_t value, int width) {
  // Lowest byte first: 0x0102 with width 2 becomes 02 01. A negative field is passed as its two's
  // complement in that width, such as 0xFFFD for -3.
  for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
void PutText(std::vector<uint8_t>& bytes, size_t offset, const char* text) {
  // One length byte goes ahead of the characters and no terminating zero follows; the rest of the
  // field keeps what the image already held, here zeros.
  bytes[offset] = static_cast<uint8_t>(std::strlen(text));
  std::memcpy(bytes.data() + offset + 1, text, std::strlen(text));
}

TEST(TableHeader, DataFileHeaderBytesSitAtTheirOffsets) {
  TDataFileHeader header;
  header.ChangeCount = -2;
  header.BlobBlockSize = 0x01020304;
  header.Version = 5;
  header.FirstFreeRecord = 7;
  header.NextRecordNumber = 0x0A0B0C0D;
  header.LastAutoInc = 0x11223344;
  header.RecordSize = 0xBEEF;
  header.FieldCount = 0x0102;
  header.BlobFieldCount = -3;
  header.LastWriteTime = 1.5;
  header.Description.Set("books");
  header.Encrypted = 1;
  header.PasswordVerifier.Set("verifier");
  header.LanguageId = 1031;
  header.SortId = 1;
  header.UserMajorVersion = 2;
  header.UserMinorVersion = -1;
  header.HeaderChanged = 1;
  header.LastBlobStamp = 0x55667788;
  header.WriterVersion = 33000;

  std::vector<uint8_t> expected(127, 0);
  Put(expected, 0, 0xFFFFFFFE, 4);
  Put(expected, 4, 0x01020304, 4);
  expected[8] = 5;
  Put(expected, 9, 7, 4);
  Put(expected, 13, 0x0A0B0C0D, 4);
  Put(expected, 17, 0x11223344, 4);
  Put(expected, 21, 0xBEEF, 2);
  Put(expected, 23, 0x0102, 2);
  Put(expected, 25, 0xFFFD, 2);
  Put(expected, 27, 0x3FF8000000000000ull, 8);  // 1.5
  PutText(expected, 35, "books");
  expected[86] = 1;
  PutText(expected, 87, "verifier");
  Put(expected, 103, 1031, 2);
  Put(expected, 105, 1, 2);
  Put(expected, 107, 2, 2);
  Put(expected, 109, 0xFFFF, 2);
  expected[111] = 1;
  Put(expected, 112, 0x55667788, 4);
  // Compared as eight bytes, so 33000 must be followed by zeros up to offset 123; bytes 124 to 126
  // must be zero as well.
  Put(expected, 116, 33000, 8);

  // With the 0xCC fill, a byte that Encode leaves alone differs from the zero expected there.
  std::vector<uint8_t> actual(127, 0xCC);
  header.Encode(actual.data());
  EXPECT_EQ(actual, expected);
}

TEST(TableHeader, FieldDescriptorBytesSitAtTheirOffsets) {
  TFieldDescriptor field;
  field.FieldNumber = 0x0203;
  field.Name.Set("pdfname");
  field.Description.Set("file");
  field.Type = 1;
  field.SubType = 31;
  field.Size = 100;
  field.Decimals = 4;
  field.StoredLength = 101;
  field.StoredDecimals = 4;
  field.Offset = 0x1234;
  field.Required = 1;
  field.CharCase = 2;
  field.MinValue.Set("a");
  field.MaxValue.Set("zz");
  field.DefaultValue.Set("m");
  field.NotStored = 1;
  // The last reserved byte must land on the last byte of the image: the area starts at 248, and
  // 248 + 519 = 767.
  field.Reserved[519] = 0x77;

  std::vector<uint8_t> expected(768, 0);
  Put(expected, 0, 0x0203, 2);
  PutText(expected, 2, "pdfname");
  PutText(expected, 33, "file");
  expected[84] = 1;
  expected[85] = 31;
  expected[86] = 100;
  expected[87] = 4;
  expected[88] = 101;
  expected[89] = 4;
  Put(expected, 90, 0x1234, 2);
  expected[92] = 1;
  expected[93] = 2;
  PutText(expected, 94, "a");
  PutText(expected, 145, "zz");
  PutText(expected, 196, "m");
  expected[247] = 1;
  expected[767] = 0x77;

  std::vector<uint8_t> actual(768, 0xCC);
  field.Encode(actual.data());
  EXPECT_EQ(actual, expected);
}

TEST(TableHeader, IndexDescriptorBytesSitAtTheirOffsets) {
  TIndexDescriptor index;
  index.Name.Set("ByName");
  index.KeyLength = 106;
  index.Descending = 1;
  index.CaseInsensitive = 1;
  index.Unique = 0;
  index.Compression = kcFull;
  index.FieldCount = 2;
  index.FieldDescending[0] = index.FieldDescending[1] = 1;
  index.FieldNumbers[0] = 2;
  index.FieldNumbers[1] = 0x0301;
  index.RootPage = 9;
  index.FreePage = 0x01020304;
  index.StoreMark = 1;
  index.ParameterPage = 77;
  index.NoCounts = 1;
  index.Temporary = 1;

  std::vector<uint8_t> expected(120, 0);
  PutText(expected, 0, "ByName");
  Put(expected, 31, 106, 2);
  expected[33] = 1;
  expected[34] = 1;
  expected[35] = 0;
  // The stored number behind kcFull is pinned here as 3; renumbering the enumeration would change
  // the meaning of existing descriptors.
  expected[36] = 3;
  expected[37] = 2;
  expected[38] = expected[39] = 1;
  // The direction flags start at 38 and the field numbers at 54, which leaves room for 16 one-byte
  // flags; the numbers take two bytes each and have the 32 bytes up to the root page at 86.
  Put(expected, 54, 2, 2);
  Put(expected, 56, 0x0301, 2);
  Put(expected, 86, 9, 4);
  Put(expected, 90, 0x01020304, 4);
  expected[94] = 1;
  Put(expected, 96, 77, 4);
  expected[100] = 1;
  expected[101] = 1;

  std::vector<uint8_t> actual(120, 0xCC);
  index.Encode(actual.data());
  EXPECT_EQ(actual, expected);
}

// Any byte image, including string padding and reserved bytes, comes back unchanged.
TEST(TableHeader, DecodeThenEncodeGivesBackEveryByte) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    // One buffer of the largest size serves all three structures; the header and the index
    // descriptor are compared over their first 127 and 120 bytes only.
    std::vector<uint8_t> bytes(768);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    std::vector<uint8_t> out(768, 0);

    TDataFileHeader header;
    header.Decode(bytes.data());
    header.Encode(out.data());
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 127, bytes.begin()));

    TFieldDescriptor field;
    field.Decode(bytes.data());
    field.Encode(out.data());
    EXPECT_EQ(out, bytes);

    TIndexDescriptor index;
    index.Decode(bytes.data());
    index.Encode(out.data());
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 120, bytes.begin()));
  }
}

TEST(TableHeader, ShortStringsCutToCapacityAndKeepTheirPadding) {
  TShortString<15> s;
  s.Set("0123456789ABCDEFGHIJ");
  EXPECT_EQ(s.Get(), "0123456789ABCDE");
  // Set rewrites only the length byte and the two characters, bytes 0 to 2. Byte 3 therefore still
  // holds the '2' of the longer text set before.
  s.Set("ab");
  EXPECT_EQ(s.Get(), "ab");
  EXPECT_EQ(s.bytes[3], '2');  // padding as found in memory
  s.bytes[0] = 200;            // a corrupt length reads as the capacity
  EXPECT_EQ(s.Get().size(), 15u);
}

TEST(TableHeader, ZeroBlobBlockSizeReadsAs512) {
  TDataFileHeader header;
  header.BlobBlockSize = 0;
  EXPECT_EQ(header.EffectiveBlobBlockSize(), 512u);
  // Only zero is replaced: 64 comes back as it is, although it is below 512.
  header.BlobBlockSize = 64;
  EXPECT_EQ(header.EffectiveBlobBlockSize(), 64u);
}

TEST(TableHeader, TimeStampIsTheLocalDayNumberLessTheBias) {
  // 1 January 2000 is day 36526 since 30 December 1899; the header keeps days - 693594.
  const double stamp = HeaderTimeStampNow();
  // The window is wide because the value depends on the clock: it runs from the start of 2000,
  // -657068, to day 80000 in January 2119, -613594. Stamps in it are negative.
  EXPECT_GT(stamp, 36526.0 - 693594.0);
  EXPECT_LT(stamp, 80000.0 - 693594.0);
}

}  // namespace
}  // namespace vellum
