// Key values and key comparison: the encodings of every field type, blank and descending
// segments, case-insensitive text, the system keys, and comparisons under a locale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/storage/index/IndexKey.h"
#include "engine/storage/table/BcdValue.h"
#include "tests/engine/storage/index/IndexFixture.h"

namespace vellum::testing {
namespace {

// Encodes one value alone, so the result has exactly the field's key length and no null byte in
// front. The input buffer is zeroed and one byte longer than the value, which leaves a zero after
// the stored bytes.
std::string Encoded(uint8_t type, const void* stored, size_t storedLength, uint16_t size = 0) {
  TKeyField field;
  field.type = type;
  field.size = size;
  field.keyLength = FieldKeyLength(type, size);
  std::vector<uint8_t> in(storedLength + 1, 0);
  std::memcpy(in.data(), stored, storedLength);
  std::string out(field.keyLength, '\0');
  EncodeKeyValue(field, in.data(), false, 0, 0, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

template <typename T>
std::string Encoded(uint8_t type, T value) {
  // Passes the value's bytes as they lie in memory, so T must have the stored width of the field
  // type. That is why the callers spell T out instead of letting a literal decide it.
  return Encoded(type, &value, sizeof(T));
}

std::string HexOf(const std::string& bytes) {
  return Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(IndexKey, IntegerEncodingsOrderNegativesFirst) {
  // Signed integers are written high byte first with the sign bit flipped, which makes byte order
  // equal number order: -1 is FF FF FF FF and becomes 7F FF FF FF, just below 80 00 00 00 for
  // zero.
  EXPECT_EQ("7F FF FF FF", HexOf(Encoded<int32_t>(ftvInteger, -1)));
  EXPECT_EQ("80 00 00 00", HexOf(Encoded<int32_t>(ftvInteger, 0)));
  EXPECT_EQ("80 00 00 01", HexOf(Encoded<int32_t>(ftvInteger, 1)));
  EXPECT_EQ("00 00 00 00", HexOf(Encoded<int32_t>(ftvDate, std::numeric_limits<int32_t>::min())));
  EXPECT_EQ("FF FF FF FF", HexOf(Encoded<int32_t>(ftvTime, std::numeric_limits<int32_t>::max())));
  EXPECT_EQ("7F FF", HexOf(Encoded<int16_t>(ftvSmallInt, -1)));
  // Unsigned types keep their sign bit as it is; only the byte order changes, so 65534 gives FF
  // FE.
  EXPECT_EQ("00 01", HexOf(Encoded<uint16_t>(ftvBoolean, 1)));
  EXPECT_EQ("FF FE", HexOf(Encoded<uint16_t>(ftvWord, 65534)));
  EXPECT_EQ("80 00 00 00 00 00 01 00", HexOf(Encoded<int64_t>(ftvLargeInt, 256)));
  EXPECT_EQ("00 00 01 02", HexOf(Encoded<uint32_t>(ftvCardinal, 258)));
}

TEST(IndexKey, FloatEncodingsOrderByValue) {
  // A positive double gets its sign bit set, so 3F F0 becomes BF F0. A negative one has all bits
  // inverted, so BF F0 00 becomes 40 0F FF and larger magnitudes sort lower.
  EXPECT_EQ("BF F0 00 00 00 00 00 00", HexOf(Encoded<double>(ftvFloat, 1.0)));
  EXPECT_EQ("40 0F FF FF FF FF FF FF", HexOf(Encoded<double>(ftvFloat, -1.0)));
  EXPECT_EQ("80 00 00 00 00 00 00 00", HexOf(Encoded<double>(ftvFloat, 0.0)));
  // Negative zero must be handled as zero: inverting its bits would give 7F FF and so on, a
  // different key for an equal value.
  EXPECT_EQ(Encoded<double>(ftvFloat, 0.0), Encoded<double>(ftvFloat, -0.0));
  // The list must stay strictly ascending, because each value is compared with the one before it.
  // The smallest denormals on both sides of zero check that nothing near zero collapses into it.
  const double ordered[] = {-std::numeric_limits<double>::infinity(),
                            -1e300,
                            -1.0,
                            -0.5,
                            -std::numeric_limits<double>::denorm_min(),
                            0.0,
                            std::numeric_limits<double>::denorm_min(),
                            0.5,
                            1.0,
                            3.25e10,
                            std::numeric_limits<double>::infinity()};
  for (size_t i = 1; i < std::size(ordered); ++i) {
    EXPECT_LT(Encoded<double>(ftvFloat, ordered[i - 1]), Encoded<double>(ftvFloat, ordered[i]))
        << ordered[i - 1] << " vs " << ordered[i];
    EXPECT_LT(Encoded<double>(ftvTimeStamp, ordered[i - 1]),
              Encoded<double>(ftvTimeStamp, ordered[i]));
  }
}

// Sorted values of each type must give strictly increasing key values.
TEST(IndexKey, EveryNumericTypeKeysInValueOrder) {
  auto increasing = [](const std::vector<std::string>& keys) {
    // Equal neighbours fail too, so two values may not share a key. std::string compares its
    // characters as unsigned bytes, which is the order wanted here even for bytes above 7F.
    for (size_t i = 1; i < keys.size(); ++i)
      if (!(keys[i - 1] < keys[i])) return false;
    return true;
  };
  std::vector<std::string> smallInts, words, largeInts, cardinals, extendeds, bcds;
  // The pair 255 and 256 catches a wrong byte order: low byte first they would be FF 00 and 00 01,
  // and 256 would sort first.
  for (int16_t v : {-32768, -300, -1, 0, 1, 255, 256, 32767})
    smallInts.push_back(Encoded<int16_t>(ftvSmallInt, v));
  for (uint16_t v : {0, 1, 255, 256, 65535}) words.push_back(Encoded<uint16_t>(ftvWord, v));
  for (int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{-1} << 40, int64_t{-1}, int64_t{0},
                    int64_t{1} << 33, std::numeric_limits<int64_t>::max()})
    largeInts.push_back(Encoded<int64_t>(ftvLargeInt, v));
  for (uint32_t v : {0u, 1u, 255u, 256u, 65536u, 0xFFFFFFFFu})
    cardinals.push_back(Encoded<uint32_t>(ftvCardinal, v));
  for (long double v : {-1e100L, -2.5L, -1.0L, 0.0L, 1e-30L, 1.0L, 2.5L, 1e100L}) {
    // The extended format has 10 bytes, while a long double may take more room with padding after
    // them, so just the first 10 are copied.
    uint8_t stored[10];
    std::memcpy(stored, &v, 10);
    extendeds.push_back(Encoded(ftvExtended, stored, 10));
  }
  // Amounts count ten-thousandths, so 9999 stands for 0.9999 and -10001 for -1.0001.
  for (int64_t amount : {int64_t{-50000000}, int64_t{-10001}, int64_t{-1}, int64_t{0}, int64_t{1},
                         int64_t{9999}, int64_t{123456789}}) {
    uint8_t stored[kBcdStoredLength];
    CurrencyToBcd(amount, stored);
    bcds.push_back(Encoded(ftvBcd, stored, kBcdStoredLength));
  }
  EXPECT_TRUE(increasing(smallInts));
  EXPECT_TRUE(increasing(words));
  EXPECT_TRUE(increasing(largeInts));
  EXPECT_TRUE(increasing(cardinals));
  EXPECT_TRUE(increasing(extendeds));
  EXPECT_TRUE(increasing(bcds));
}

TEST(IndexKey, BcdKeysAreTheRoundedCurrencyAmount) {
  // 12.34567 with scale 5: 123457 ten-thousandths after rounding.
  uint8_t stored[kBcdStoredLength] = {7, 5, 0x12, 0x34, 0x56, 0x70};
  EXPECT_EQ(123457, BcdToCurrency(stored));
  // The high bit of the second byte is the sign, and the low bits still carry the scale of 5, so
  // the same digits now read as a negative amount.
  stored[1] = 0x80 | 5;
  EXPECT_EQ(-123457, BcdToCurrency(stored));
  // Four decimals hold any such amount exactly, so this round trip must lose nothing, unlike the
  // rounded value above.
  for (int64_t amount : {int64_t{0}, int64_t{-1}, int64_t{123456789012}, int64_t{-99999}}) {
    CurrencyToBcd(amount, stored);
    EXPECT_EQ(amount, BcdToCurrency(stored));
  }
  // The comma expression fills the buffer before its address is handed on. 123457 is 1E241 in hex,
  // keyed like a 64-bit integer with the sign bit flipped.
  EXPECT_EQ("80 00 00 00 00 01 E2 41",
            HexOf(Encoded(ftvBcd, (CurrencyToBcd(123457, stored), stored), kBcdStoredLength)));
}

class IndexKeyLayoutTest : public IndexTest {};

TEST_F(IndexKeyLayoutTest, IntegerKeysOfUniqueAndNonUniqueIndexes) {
  TIndexHarness unique("Memory/u.IDX", {MakeField(1, "n", ftvInteger)}, MakeIndex("u", {1}, true));
  TIndexHarness plain("Memory/p.IDX", {MakeField(1, "n", ftvInteger)}, MakeIndex("p", {1}, false));
  // A unique key is the null byte and 4 value bytes; a non-unique one adds the 4-byte
  // auto-increment number, which keeps equal values apart.
  EXPECT_EQ(5, unique.KeyLength());
  EXPECT_EQ(9, plain.KeyLength());
  std::vector<uint8_t> image = plain.NewImage(7);
  plain.SetValue<int32_t>(image, 1, -1);
  EXPECT_EQ("01 7F FF FF FF", HexOf(unique.Key(image)));
  EXPECT_EQ("01 7F FF FF FF 80 00 00 07", HexOf(plain.Key(image)));
  // Blanking the value zeroes the null byte and the value bytes but leaves the auto-increment
  // number, so blank records still have distinct keys.
  plain.Set(image, 1, nullptr, 0);
  EXPECT_EQ("00 00 00 00 00 80 00 00 07", HexOf(plain.Key(image)));
  // A blank value sorts before the smallest value.
  std::vector<uint8_t> smallest = plain.NewImage(7);
  plain.SetValue(smallest, 1, std::numeric_limits<int32_t>::min());
  EXPECT_LT(plain.Key(image), plain.Key(smallest));
}

TEST_F(IndexKeyLayoutTest, AutoIncrementFieldKeysTheRecordNumber) {
  TIndexHarness h("Memory/a.IDX", {MakeField(1, "id", ftvInteger, fstAutoInc)},
                  MakeIndex("", {1}, true));
  EXPECT_EQ(5, h.KeyLength());
  // No value is set for the field, yet the key is not blank: it takes the image's number, 256,
  // which is 00 00 01 00 before the sign bit is flipped.
  EXPECT_EQ("01 80 00 01 00", HexOf(h.Key(h.NewImage(256))));
}

TEST_F(IndexKeyLayoutTest, TextKeysCaseAndDirection) {
  const std::vector<TFieldDescriptor> fields = {MakeField(1, "s", ftvString, 0, 4),
                                                MakeField(2, "n", ftvSmallInt)};
  TIndexDescriptor folded = MakeIndex("f", {1}, true);
  folded.CaseInsensitive = 1;
  TIndexDescriptor mixed = MakeIndex("m", {1, 2}, true);
  mixed.FieldDescending[0] = 1;  // descending text inside an ascending index
  TIndexHarness h1("Memory/f.IDX", fields, folded);
  TIndexHarness h2("Memory/m.IDX", fields, mixed);
  std::vector<uint8_t> image = h1.NewImage(1);
  // Folding turns 61 E9 7A into 41 C9 5A in the first index; the second keeps the case and inverts
  // the bytes. The image serves both because they have the same fields.
  h1.SetText(image, 1, "a\xe9z");
  h1.SetValue<int16_t>(image, 2, 2);
  EXPECT_EQ("01 41 C9 5A 00 00", HexOf(h1.Key(image)));
  // Inverted: the null byte and the 4 text bytes; the terminator place and the number stay.
  EXPECT_EQ("FE 9E 16 85 FF 00 01 80 02", HexOf(h2.Key(image)));
  std::vector<uint8_t> other = image;
  h2.SetText(other, 1, "b");
  EXPECT_GT(h2.Key(image), h2.Key(other));  // "a..." after "b" in the descending field
  // The blank's null byte 00 inverts to FF, above the FE of a text that is present, which decides
  // the order before any text byte is read.
  h2.SetText(other, 1, "");
  EXPECT_LT(h2.Key(image), h2.Key(other));  // a blank text comes last when descending
}

TEST_F(IndexKeyLayoutTest, LocaleComparisonReversesDescendingFieldsInsteadOfInverting) {
  const std::vector<TFieldDescriptor> fields = {MakeField(1, "s", ftvString, 0, 6),
                                                MakeField(2, "n", ftvInteger)};
  // The index is not unique, so its keys end in the auto-increment number that the comparisons
  // below fall back on.
  TIndexDescriptor index = MakeIndex("g", {1, 2}, false);
  index.FieldDescending[1] = 1;
  TIndexHarness h("Memory/g.IDX", fields, index, 1031);
  auto key = [&](const std::string& text, int32_t n, int32_t autoInc) {
    std::vector<uint8_t> image = h.NewImage(autoInc);
    h.SetText(image, 1, text);
    h.SetValue(image, 2, n);
    return h.Key(image);
  };
  auto compare = [&](const std::string& a, const std::string& b) {
    return CompareKeys(h.cursor.Layout, TIndexHarness::Bytes(a), TIndexHarness::Bytes(b),
                       h.KeyLength());
  };
  // The text segment takes 8 bytes: null byte, 6 text bytes and terminator. The 5 bytes from
  // offset 8 are therefore the number's null byte and its value.
  EXPECT_EQ("01 80 00 00 05", HexOf(key("", 5, 1).substr(8, 5)));  // not inverted
  // German order puts o-umlaut between o and p, where bytes would put it after z.
  EXPECT_EQ(-1, compare(key("\xf6", 1, 1), key("p", 1, 1)));
  EXPECT_EQ(-1, compare(key("\xf6", 1, 1), key("z", 1, 1)));
  // The stored bytes for 1 are lower than those for 2, so the result of 1 comes from the
  // comparison reversing this field.
  EXPECT_EQ(1, compare(key("a", 1, 1), key("a", 2, 1)));   // descending number
  EXPECT_EQ(-1, compare(key("a", 1, 1), key("a", 1, 2)));  // then the auto-increment number
  EXPECT_EQ(0, compare(key("a", 1, 1), key("a", 1, 1)));
}

TEST(IndexKey, SystemKeys) {
  std::vector<uint8_t> image(20, 0);
  image[0] = 1;
  const int32_t autoInc = 258;
  // The deleted-record key takes its number from offset 5 of the image: 258 is 01 02 in hex,
  // giving 80 00 01 02 after the leading byte.
  std::memcpy(image.data() + 5, &autoInc, 4);
  uint8_t key[kDeletedKeyLength];
  BuildDeletedKey(image, key);
  EXPECT_EQ("01 80 00 01 02", Hex(key, sizeof(key)));

  TKeyLayout text;
  text.slot = kTextSlot;
  text.keyLength = kTextKeyLength;
  // Builds a text key: a leading 1, the field number, the word and the auto-increment number. The
  // word is copied without its terminator and relies on the zero-filled string for padding, so it
  // must fit in kTextWordLength.
  auto word = [](uint16_t field, const char* w, int32_t autoInc) {
    std::string k(kTextKeyLength, '\0');
    auto* b = reinterpret_cast<uint8_t*>(k.data());
    b[0] = 1;
    EncodeUInt16Key(field, b + 1);
    std::memcpy(b + kTextWordOffset, w, std::strlen(w));
    EncodeInt32Key(autoInc, b + kTextWordOffset + kTextWordLength);
    return k;
  };
  auto compare = [&](const std::string& a, const std::string& b) {
    return CompareKeys(text, TIndexHarness::Bytes(a), TIndexHarness::Bytes(b), kTextKeyLength);
  };
  EXPECT_EQ(-1, compare(word(1, "ZEBRA", 9), word(2, "APPLE", 1)));  // field number first
  // The padding zero after APPLE is below the S of APPLES, so the shorter word comes first
  // although its record number is higher.
  EXPECT_EQ(-1, compare(word(1, "APPLE", 9), word(1, "APPLES", 1)));
  EXPECT_EQ(1, compare(word(1, "APPLE", 9), word(1, "APPLE", 1)));
}

}  // namespace
}  // namespace vellum::testing
