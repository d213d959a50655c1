// Conversion of field values between the engine's types: the rules that CAST in expressions
// and the copy of records into changed field definitions (restructuring) both use.
//
// A value is handled in its storage form (FieldTypes.h): booleans 16-bit 0 or 1, integers in
// their width, floats and timestamps as 64-bit floats, dates as day numbers (1 January 0001 is
// day 1), times as milliseconds since midnight, BCD values in their 34-byte stored form
// (BcdValue.h), texts and memos as their characters without the terminating zero, bytes as
// they are. A conversion either gives the target's storage form or fails; a failed conversion
// is a NULL in an expression and a value that cannot be carried over in a restructuring.
//
// Which sources a target takes (CanConvertValue):
//   text, memo, bytes, variable bytes, other BLOBs   every type
//   date                                             text, date, bytes, timestamp, var bytes
//   time                                             text, bytes, time, timestamp, var bytes
//   timestamp                                        text, date, bytes, time, timestamp, var bytes
//   16-bit integer, word                             text, boolean, numbers, bytes, var bytes
//   32-bit, 64-bit integer, float, BCD               text, numbers, bytes, var bytes
//   boolean                                          text, boolean, integers, BCD, bytes, var
//                                                    bytes (not floats)
// where the numbers are the 16-, 32- and 64-bit integers, words, floats and BCD.
//
// How values are converted (ConvertValue):
//   1. Same type: the value as it is; texts and bytes are cut to the target size, BCD values
//      rounded to the target scale.
//   2. To text or memo: integers in decimal; floats in the shortest form that reads back to the
//      same value, plain from 0.0001 up to 10^15 ("1.5", "5000000000"), else with an exponent
//      ("1e+20"); BCD with its scale's digits ("12.50"); booleans "TRUE" or
//      "FALSE"; dates "yyyy-mm-dd"; times "hh:mm:ss", with ".zzz" when the milliseconds are not
//      0; timestamps the date, a blank and the time; bytes up to their first zero byte. A text
//      target cuts texts and memos to its size; any other source whose text is longer than the
//      size fails (a number is never shown cut).
//   3. From text (leading and trailing blanks ignored): integers in decimal within the
//      target's range; floats and BCD as decimal numbers with "." as the decimal point;
//      booleans TRUE or FALSE in any case; dates yyyy-mm-dd; times hh:mm[:ss[.zzz]] with an
//      optional AM or PM; timestamps a date, a date and a time after a blank, or a time alone
//      (on 30 December 1899). Anything else fails.
//   4. Between numbers: integers must lie in the target's range; floats and BCD round half
//      away from zero to an integer target, and to 4 decimals (or the target scale) for BCD.
//      Boolean to integer 0 or 1; integer or BCD to boolean: true when not zero.
//   5. Date to timestamp: midnight of that day; timestamp to date: its day; timestamp to time:
//      its time of day; time to timestamp: that time on 30 December 1899 (day 693594).
//   6. To bytes, variable bytes or a binary BLOB: the source's storage bytes (texts their
//      characters), cut to the target size. From bytes to a fixed-size type: the first bytes
//      of the source taken as the target's storage form; fails when there are fewer.
//
// Thread use: pure functions.
// Invariants:
//   1. ConvertValue fails exactly when the pair of types is refused by CanConvertValue or the
//      value itself does not convert; it never throws for a value.
//   2. Converting a value to its own type and size gives it back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vellum {

// A field type as conversions see it. Size is the declared size of texts and bytes (0: no
// limit), scale the decimals of BCD.
struct TValueType {
  uint8_t type = 0;
  uint8_t subType = 0;
  uint16_t size = 0;
  uint8_t scale = 0;
};

inline constexpr int32_t kDayOf18991230 = 693594;
inline constexpr double kMillisecondsPerDay = 86400000.0;

bool IsIntegerType(uint8_t type);                // 16-, 32- and 64-bit integers and words
bool IsNumberType(uint8_t type);                 // the integers, floats and BCD
bool IsTextType(uint8_t type, uint8_t subType);  // strings and memos
bool IsBytesType(uint8_t type);                  // bytes and variable bytes

// Whether a value of the source type can be converted into the target type (table above).
bool CanConvertValue(uint8_t sourceType, uint8_t targetType);

// Converts the value (storage form, see above) into out; false when it does not convert.
bool ConvertValue(const TValueType& from, std::string_view value, const TValueType& to,
                  std::string& out);

// Day numbers: 1 January 0001 is day 1.
int32_t EncodeDayNumber(int year, int month, int day);
void DecodeDayNumber(int32_t dayNumber, int& year, int& month, int& day);

// Texts of dates, times and timestamps (rule 3); false when the text is not one.
bool TextToDate(std::string_view text, int32_t& dayNumber);
bool TextToTime(std::string_view text, int32_t& milliseconds);
bool TextToTimeStamp(std::string_view text, double& milliseconds);

// The text forms of rule 2.
std::string DateToText(int32_t dayNumber);
std::string TimeToText(int32_t milliseconds);
std::string TimeStampToText(double milliseconds);
std::string FloatToText(double value);
std::string BcdToText(const uint8_t* stored);

// BCD through 64-bit floats, at the scale of 4 decimals.
double BcdToDouble(const uint8_t* stored);
void DoubleToBcd(double value, uint8_t* stored);

}  // namespace vellum
