/*
 * Checks how field values change type, working on the raw stored bytes of each value. Small
 * builders pair a type with such bytes in a TSource; Convert asks whether the pair of types is
 * allowed, converts the value, and turns the result into text, so that one table can state all
 * outcomes as strings. Two more tests check that converting a value to its own type keeps its
 * bytes and that day numbers and calendar dates map onto each other.
 */
#include "engine/storage/table/ValueConvert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/table/BcdValue.h"
#include "engine/storage/table/FieldTypes.h"

namespace vellum {
namespace {

template <class T>
std::string Bytes(T value) {
  // Copies the value's bytes in memory order, so T must be trivially copyable and its width must
  // be the stored one. That is why Bool names uint16_t instead of passing a bool.
  return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

struct TSource {
  TValueType type;
  std::string value;
};

TSource Text(std::string text) {
  // The third number is the length: with 3, "abcdef" is cut to "abc", while the table expects a
  // plain {ftvString} with length 0 to keep the text whole.
  return {{ftvString, 0, 50}, std::move(text)};
}
TSource Memo(std::string text) {
  return {{ftvBlob, fstMemo}, std::move(text)};
}
TSource Int(int32_t v) {
  return {{ftvInteger}, Bytes(v)};
}
TSource Small(int16_t v) {
  return {{ftvSmallInt}, Bytes(v)};
}
TSource Large(int64_t v) {
  return {{ftvLargeInt}, Bytes(v)};
}
TSource Float(double v) {
  return {{ftvFloat}, Bytes(v)};
}
TSource Bool(bool v) {
  return {{ftvBoolean}, Bytes<uint16_t>(v ? 1 : 0)};
}
TSource Date(int y, int m, int d) {
  return {{ftvDate}, Bytes(EncodeDayNumber(y, m, d))};
}
TSource Time(int32_t ms) {
  return {{ftvTime}, Bytes(ms)};
}
TSource Stamp(int y, int m, int d, int32_t ms) {
  // A time stamp is one count of milliseconds, whole days first. For 10:30:00.250 the part within
  // the day is 37800000 + 250 = 37800250.
  return {{ftvTimeStamp}, Bytes(EncodeDayNumber(y, m, d) * kMillisecondsPerDay + ms)};
}
TSource Bcd(int64_t tenThousandths) {
  // The buffer gets its full stored length first, because CurrencyToBcd writes straight into it.
  // The argument counts ten-thousandths: 123456 stands for 12.3456.
  std::string stored(kBcdStoredLength, '\0');
  CurrencyToBcd(tenThousandths, reinterpret_cast<uint8_t*>(stored.data()));
  return {{ftvBcd, 0, 0, 4}, stored};
}
TSource Raw(std::string bytes) {
  // Braced initialisers are evaluated from left to right, so the size is read before the string is
  // moved away.
  return {{ftvBytes, 0, uint16_t(bytes.size())}, std::move(bytes)};
}

// The converted value in its text form (bytes as they are), "fails" or "refused".
std::string Convert(const TSource& source, TValueType to) {
  std::string out;
  // "refused" depends on the two types alone; "fails" means that the types are allowed but this
  // value does not fit or cannot be read.
  if (!CanConvertValue(source.type.type, to.type)) return "refused";
  if (!ConvertValue(source.type, source.value, to, out)) return "fails";
  // Quotes mark results compared byte for byte, so padding zeros count and the text '42' differs
  // from the number 42.
  if (IsBytesType(to.type) || to.type == ftvString || to.type == ftvBlob) return "'" + out + "'";
  std::string text;
  EXPECT_TRUE(ConvertValue(to, out, {ftvString}, text));
  return text;
}

TEST(ValueConvertTest, ConversionTable) {
  // Room for three characters: a longer text is cut to fit, but the number 1234 must fail.
  const TValueType string3{ftvString, 0, 3};
  const struct {
    TSource source;
    TValueType to;
    // Halves round away from zero: 2.5 gives 3, -2.5 gives -3 and the BCD value -12.5 gives -13,
    // while the text "1.5" is not accepted as an integer. Bytes become an integer lowest first:
    // "abcd" is 0x64636261, or 1684234849, and "ab" is too short.
    std::string expected;
  } cases[] = {
      {Int(123), string3, "'123'"},
      {Int(1234), string3, "fails"},  // a number is never shown cut
      {Text("abcdef"), string3, "'abc'"},
      {Memo("abcdef"), string3, "'abc'"},
      {Text("  42 "), {ftvSmallInt}, "42"},
      {Text("40000"), {ftvSmallInt}, "fails"},
      {Text("40000"), {ftvWord}, "40000"},
      {Text("-1"), {ftvWord}, "fails"},
      {Text("1.5"), {ftvInteger}, "fails"},
      {Text("1.5"), {ftvFloat}, "1.5"},
      {Text("x1"), {ftvFloat}, "fails"},
      {Text("12.345"), {ftvBcd, 0, 0, 2}, "12.3500"},
      {Float(2.5), {ftvInteger}, "3"},
      {Float(-2.5), {ftvInteger}, "-3"},
      {Float(1e10), {ftvInteger}, "fails"},
      {Float(0.1), {ftvString}, "'0.1'"},
      {Float(1e20), {ftvString}, "'1e+20'"},
      {Float(1.5), {ftvBoolean}, "refused"},
      {Large(5000000000LL), {ftvInteger}, "fails"},
      {Large(5000000000LL), {ftvFloat}, "5000000000"},
      {Small(-7), {ftvWord}, "fails"},
      {Small(-7), {ftvLargeInt}, "-7"},
      {Bool(true), {ftvSmallInt}, "1"},
      {Bool(true), {ftvWord}, "1"},
      {Bool(true), {ftvInteger}, "refused"},
      {Int(0), {ftvBoolean}, "FALSE"},
      {Int(7), {ftvBoolean}, "TRUE"},
      {Text("true"), {ftvBoolean}, "TRUE"},
      {Text("yes"), {ftvBoolean}, "fails"},
      {Bcd(123456), {ftvString}, "'12.3456'"},
      {Bcd(123456), {ftvInteger}, "12"},
      {Bcd(-125000), {ftvInteger}, "-13"},
      {Bcd(123456), {ftvBoolean}, "TRUE"},
      {Bcd(123456), {ftvBcd, 0, 0, 1}, "12.3000"},
      {Date(2024, 2, 29), {ftvTimeStamp}, "2024-02-29 00:00:00"},
      {Date(2024, 2, 29), {ftvString}, "'2024-02-29'"},
      {Date(2024, 2, 29), {ftvTime}, "refused"},
      {Stamp(2021, 1, 3, 37800250), {ftvDate}, "2021-01-03"},
      {Stamp(2021, 1, 3, 37800250), {ftvTime}, "10:30:00.250"},
      {Stamp(2021, 1, 3, 37800250), {ftvString}, "'2021-01-03 10:30:00.250'"},
      {Time(1000), {ftvTimeStamp}, "1899-12-30 00:00:01"},
      {Time(1000), {ftvDate}, "refused"},
      {Text("10:20 PM"), {ftvTime}, "22:20:00"},
      {Text("2024-02-29 10:20"), {ftvTimeStamp}, "2024-02-29 10:20:00"},
      {Text("2024-02-29"), {ftvTimeStamp}, "2024-02-29 00:00:00"},
      {Text("2024-02-30"), {ftvDate}, "fails"},
      {Text("abcdef"), {ftvBytes, 0, 4}, "'abcd'"},
      {Text("ab"), {ftvBytes, 0, 4}, std::string("'ab\0\0'", 6)},
      {Int(0x64636261), {ftvBytes, 0, 4}, "'abcd'"},
      {Raw("abcd"), {ftvInteger}, "1684234849"},
      {Raw("ab"), {ftvInteger}, "fails"},
      {Raw("ab"), {ftvString}, "'ab'"},
      {Int(5), {ftvBlob, fstMemo}, "'5'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Convert(c.source, c.to), c.expected)
        << "from type " << int(c.source.type.type) << " to " << int(c.to.type);
  }
}

TEST(ValueConvertTest, EveryTypeToItselfIsUnchanged) {
  for (const TSource& source :
       {Text("abc"), Int(-5), Small(3), Large(-9), Float(2.75), Bool(true), Date(1, 1, 1),
        Time(86399999), Stamp(9999, 12, 31, 0), Bcd(-10001), Raw("wxyz")}) {
    std::string out;
    // Stops at the first failure, since out would then hold no result worth comparing.
    ASSERT_TRUE(ConvertValue(source.type, source.value, source.type, out)) << int(source.type.type);
    EXPECT_EQ(out, source.value) << int(source.type.type);
  }
}

TEST(ValueConvertTest, DayNumbers) {
  EXPECT_EQ(EncodeDayNumber(1, 1, 1), 1);
  EXPECT_EQ(EncodeDayNumber(1899, 12, 30), kDayOf18991230);
  // Days at the edges: 59 and 60 are 28 February and 1 March of year 1, which has no leap day;
  // 693594 is 30 December 1899, 738945 is 29 February 2024, and 3652059 is 31 December 9999.
  for (int32_t day : {1, 59, 60, 693594, 738945, 3652059}) {
    int y, m, d;
    DecodeDayNumber(day, y, m, d);
    EXPECT_EQ(EncodeDayNumber(y, m, d), day);
  }
  // 2000 is a leap year although it ends a century, because 400 divides it.
  EXPECT_EQ(DateToText(EncodeDayNumber(2000, 2, 29)), "2000-02-29");
}

}  // namespace
}  // namespace vellum
