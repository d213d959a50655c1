/*
 * Turns the stored bytes of a value of one field type into the stored bytes of another, and
 * formats and parses the texts of dates, times and numbers on the way. ConvertValue asks
 * CanConvertValue whether the pair of types is allowed, then picks a route by target and source:
 * text, raw bytes, parsed text or typed value. Numbers travel as a TNumber, filled by ReadNumber
 * or ParseNumberText and written by StoreNumber, which holds the range checks. Dates are day
 * numbers, times are milliseconds within a day, and time stamps join both as day times
 * milliseconds per day plus time, held in a double. Nothing is kept between calls.
 */
#include "engine/storage/table/ValueConvert.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/storage/table/BcdValue.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/support/LittleEndian.h"
#include "engine/support/NameCompare.h"

namespace vellum {
namespace {

// The result is a view into the caller's buffer, so it lives no longer than that buffer. Only
// spaces and tabs are removed; a text made of nothing else comes back empty.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A stored value's number (little-endian; missing high bytes read as zero) and back.
template <class T>
T Load(std::string_view value) {
  uint8_t bytes[sizeof(T)] = {};
  // A short value is widened with zeros, not with its sign: the single byte FF loaded as a 16-bit
  // integer gives 255, not -1. Bytes beyond the width of T are ignored.
  std::memcpy(bytes, value.data(), std::min(sizeof(T), value.size()));
  return LoadLE<T>(bytes);
}

// Replaces the whole of `out` with exactly sizeof(T) bytes. The stored width therefore follows the
// argument's type, which is why callers cast or name T explicitly.
template <class T>
void Store(T value, std::string& out) {
  uint8_t bytes[sizeof(T)];
  StoreLE(bytes, value);
  out.assign(reinterpret_cast<const char*>(bytes), sizeof(T));
}

// The numeric value of a number, boolean or BCD source. Integers are exact in `integer`.
struct TNumber {
  // Tells which of the other two members counts; the unused one is set to 0. Keeping integers
  // apart from doubles preserves 64-bit values above 2^53, which a double cannot all hold.
  bool isInteger = false;
  int64_t integer = 0;
  double real = 0;
};

bool ReadNumber(const TValueType& from, std::string_view value, TNumber& number) {
  switch (from.type) {
    case ftvSmallInt:
      number = {true, Load<int16_t>(value), 0};
      return true;
    case ftvWord:
    case ftvBoolean:
      number = {true, Load<uint16_t>(value), 0};
      return true;
    case ftvInteger:
      number = {true, Load<int32_t>(value), 0};
      return true;
    case ftvCardinal:
      number = {true, Load<uint32_t>(value), 0};
      return true;
    case ftvLargeInt:
      number = {true, Load<int64_t>(value), 0};
      return true;
    case ftvFloat:
      number = {false, 0, Load<double>(value)};
      // Infinities and NaN are refused here, so they never reach StoreNumber from a stored float.
      return std::isfinite(number.real);
    case ftvBcd: {
      // BcdToDouble gets a bare pointer with no length, so a short value has to be turned away
      // first.
      if (value.size() < static_cast<size_t>(kBcdStoredLength)) return false;
      number = {false, 0, BcdToDouble(reinterpret_cast<const uint8_t*>(value.data()))};
      return true;
    }
    default:
      return false;
  }
}

// Tries a 64-bit integer first and a double second; either must use up the whole text, so "12x"
// fails both. An integer too large for 64 bits ends up as a real, as does "1e3", and the caller
// then refuses both for integer targets.
bool ParseNumberText(std::string_view text, TNumber& number) {
  text = TrimBlanks(text);
  if (text.empty()) return false;
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so the plus is dropped by hand.
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t integer = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), integer);
  if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
    number = {true, integer, 0};
    return true;
  }
  double real = 0;
  auto rr = std::from_chars(digits.data(), digits.data() + digits.size(), real,
                            std::chars_format::general);
  if (rr.ec != std::errc() || rr.ptr != digits.data() + digits.size() || !std::isfinite(real))
    return false;
  number = {false, 0, real};
  return true;
}

// Rounds half away from zero; false when the result leaves [low, high].
bool ToInteger(const TNumber& number, int64_t low, int64_t high, int64_t& result) {
  if (number.isInteger) {
    result = number.integer;
  } else {
    const double rounded = std::round(number.real);
    // A NaN fails both comparisons, and the negation turns that into a refusal. For a 16-bit
    // target, 32767.4 rounds to 32767 and passes, while 32767.5 rounds to 32768 and is refused.
    if (!(rounded >= static_cast<double>(low) && rounded <= static_cast<double>(high)))
      return false;
    result = static_cast<int64_t>(rounded);
  }
  return result >= low && result <= high;
}

double ToDouble(const TNumber& number) {
  return number.isInteger ? static_cast<double>(number.integer) : number.real;
}

// On false, `out` is left as it was: each range check comes before the write.
bool StoreNumber(const TNumber& number, const TValueType& to, std::string& out) {
  int64_t i = 0;
  switch (to.type) {
    case ftvSmallInt:
      if (!ToInteger(number, INT16_MIN, INT16_MAX, i)) return false;
      Store(static_cast<int16_t>(i), out);
      return true;
    case ftvWord:
      if (!ToInteger(number, 0, UINT16_MAX, i)) return false;
      Store(static_cast<uint16_t>(i), out);
      return true;
    case ftvInteger:
      if (!ToInteger(number, INT32_MIN, INT32_MAX, i)) return false;
      Store(static_cast<int32_t>(i), out);
      return true;
    case ftvCardinal:
      if (!ToInteger(number, 0, UINT32_MAX, i)) return false;
      Store(static_cast<uint32_t>(i), out);
      return true;
    case ftvLargeInt:
      if (!ToInteger(number, INT64_MIN, INT64_MAX, i)) return false;
      Store(i, out);
      return true;
    case ftvFloat:
      Store(ToDouble(number), out);
      return true;
    case ftvBcd: {
      double value = ToDouble(number);
      // Scales 1 to 3 are honoured; any other value means four decimals, the most that DoubleToBcd
      // keeps.
      const int scale = to.scale > 0 && to.scale < 4 ? to.scale : 4;
      const double factor = std::pow(10.0, scale);
      // Rounds half away from zero at the chosen scale. With scale 2, 12.346 becomes 1234.6, plus
      // 0.5 is 1235.1, cut to 1235 and divided back to 12.35.
      value = std::trunc(value * factor + (value < 0 ? -0.5 : 0.5)) / factor;
      // DoubleToBcd multiplies by 10000 and rounds to a 64-bit integer; 9.2e14 becomes 9.2e18,
      // just under the limit of about 9.22e18. The negated form also refuses NaN.
      if (!(std::fabs(value) < 9.2e14)) return false;
      uint8_t stored[kBcdStoredLength];
      DoubleToBcd(value, stored);
      out.assign(reinterpret_cast<const char*>(stored), kBcdStoredLength);
      return true;
    }
    case ftvBoolean:
      if (number.isInteger) {
        // The explicit uint16_t matters: deduced from the literals, T would be int and four bytes
        // would be stored instead of two.
        Store<uint16_t>(number.integer != 0 ? 1 : 0, out);
      } else {
        Store<uint16_t>(number.real != 0 ? 1 : 0, out);
      }
      return true;
    default:
      return false;
  }
}

std::string IntegerText(int64_t value) {
  // The longest 64-bit integer text, -9223372036854775808, has 20 characters, so to_chars cannot
  // run out of room.
  char buffer[24];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

// The text of rule 2 for a source that is not a text; false for a type without one.
bool ValueText(const TValueType& from, std::string_view value, std::string& text) {
  TNumber number;
  switch (from.type) {
    case ftvBoolean:
      text = Load<uint16_t>(value) != 0 ? "TRUE" : "FALSE";
      return true;
    case ftvFloat:
      text = FloatToText(Load<double>(value));
      return true;
    case ftvBcd:
      if (value.size() < static_cast<size_t>(kBcdStoredLength)) return false;
      text = BcdToText(reinterpret_cast<const uint8_t*>(value.data()));
      return true;
    case ftvDate:
      text = DateToText(Load<int32_t>(value));
      return true;
    case ftvTime:
      text = TimeToText(Load<int32_t>(value));
      return true;
    case ftvTimeStamp:
      text = TimeStampToText(Load<double>(value));
      return true;
    case ftvBytes:
    case ftvVarBytes:
    case ftvBlob:
      // The text ends at the first zero byte. When there is none, find returns npos and std::min
      // falls back to the full size.
      text.assign(value.substr(0, std::min(value.find('\0'), value.size())));
      return true;
    default:
      // Floats and BCD values were handled above, so whatever ReadNumber accepts here is an
      // integer and `number.integer` is the valid member.
      if (!ReadNumber(from, value, number)) return false;
      text = IntegerText(number.integer);
      return true;
  }
}

bool IsFixedSize(uint8_t type) {
  return type != ftvString && type != ftvBlob && !IsBytesType(type);
}

}  // namespace

// ftvCardinal is not counted, so CanConvertValue lets a cardinal source go only to string, BLOB
// and bytes targets.
bool IsIntegerType(uint8_t type) {
  return type == ftvSmallInt || type == ftvInteger || type == ftvLargeInt || type == ftvWord;
}

bool IsNumberType(uint8_t type) {
  return IsIntegerType(type) || type == ftvFloat || type == ftvBcd;
}

bool IsTextType(uint8_t type, uint8_t subType) {
  return type == ftvString || (type == ftvBlob && subType == fstMemo);
}

bool IsBytesType(uint8_t type) {
  return type == ftvBytes || type == ftvVarBytes;
}

// Judges the types alone; ConvertValue can still fail on the value. Strings, bytes and BLOBs may
// go to every target listed, because only their content can tell whether they fit.
bool CanConvertValue(uint8_t source, uint8_t target) {
  const bool common = source == ftvString || IsBytesType(source) || source == ftvBlob;
  switch (target) {
    case ftvString:
    case ftvBlob:
    case ftvBytes:
    case ftvVarBytes:
      return true;
    case ftvDate:
      return common || source == ftvDate || source == ftvTimeStamp;
    case ftvTime:
      return common || source == ftvTime || source == ftvTimeStamp;
    case ftvTimeStamp:
      return common || source == ftvDate || source == ftvTime || source == ftvTimeStamp;
    case ftvSmallInt:
    case ftvWord:
      return common || source == ftvBoolean || IsNumberType(source);
    case ftvInteger:
    case ftvLargeInt:
    case ftvFloat:
    case ftvBcd:
      return common || IsNumberType(source);
    case ftvBoolean:
      return common || source == ftvBoolean || IsIntegerType(source) || source == ftvBcd;
    default:
      return false;
  }
}

bool ConvertValue(const TValueType& from, std::string_view value, const TValueType& to,
                  std::string& out) {
  // `out` is emptied before `value` is read, so `value` must not be a view into `out`. After a
  // false return `out` may still hold text that did not fit and must not be used.
  out.clear();
  if (!CanConvertValue(from.type, to.type)) return false;
  const bool sourceText =
      from.type == ftvString || (from.type == ftvBlob && from.subType != fstBinary &&
                                 from.subType != fstGraphic && from.subType != fstTypedBinary);

  // Texts and memos as targets.
  if (to.type == ftvString || (to.type == ftvBlob && IsTextType(ftvBlob, to.subType)) ||
      (to.type == ftvBlob && to.subType == fstFmtMemo)) {
    if (sourceText) {
      out.assign(value.substr(0, std::min(value.find('\0'), value.size())));
      // A text source is cut to the target size, counted in bytes; size 0 means no limit.
      if (to.type == ftvString && to.size > 0 && out.size() > to.size) out.resize(to.size);
      return true;
    }
    if (!ValueText(from, value, out)) return false;
    if (IsBytesType(from.type)) {
      if (to.type == ftvString && to.size > 0 && out.size() > to.size) out.resize(to.size);
      return true;
    }
    // Unlike texts and bytes, a formatted number or date is refused when too long, since a cut one
    // would read as a different value: "2024-01-15" does not go into a string of size 8.
    return !(to.type == ftvString && to.size > 0 && out.size() > to.size);
  }

  // Bytes and binary BLOBs take the storage bytes.
  if (IsBytesType(to.type) || to.type == ftvBlob) {
    // The storage form is copied, not a text: the 16-bit integer 258 gives the bytes 02 01. For
    // size 4, ftvBytes pads this to 02 01 00 00, while ftvVarBytes keeps two bytes.
    out.assign(value);
    if (IsBytesType(to.type) && to.size > 0) {
      if (out.size() > to.size) out.resize(to.size);
      if (to.type == ftvBytes && out.size() < to.size) out.resize(to.size, '\0');
    }
    return true;
  }

  // From bytes into a fixed-size type: the first bytes as its storage form.
  if (IsBytesType(from.type) || (from.type == ftvBlob && !sourceText)) {
    const size_t width = StoredLengthOf(to.type, 0);
    // Too few bytes is a failure rather than a zero fill; surplus bytes after the width are
    // ignored.
    if (!IsFixedSize(to.type) || value.size() < width) return false;
    out.assign(value.substr(0, width));
    return true;
  }

  if (sourceText) {
    const std::string_view text =
        TrimBlanks(value.substr(0, std::min(value.find('\0'), value.size())));
    switch (to.type) {
      case ftvDate: {
        int32_t day = 0;
        if (!TextToDate(text, day)) return false;
        Store(day, out);
        return true;
      }
      case ftvTime: {
        int32_t ms = 0;
        if (!TextToTime(text, ms)) return false;
        Store(ms, out);
        return true;
      }
      case ftvTimeStamp: {
        double ms = 0;
        if (!TextToTimeStamp(text, ms)) return false;
        Store(ms, out);
        return true;
      }
      case ftvBoolean:
        if (SameTextAscii(text, "TRUE")) {
          Store<uint16_t>(1, out);
          return true;
        }
        if (SameTextAscii(text, "FALSE")) {
          Store<uint16_t>(0, out);
          return true;
        }
        // Number texts are not read for a boolean: "1" fails here, although a stored integer 1
        // converts to true.
        return false;
      default: {
        TNumber number;
        if (!ParseNumberText(text, number)) return false;
        // An integer target takes integer texts only: "1.5" is no 16-bit integer.
        if (IsIntegerType(to.type) && !number.isInteger) return false;
        return StoreNumber(number, to, out);
      }
    }
  }

  switch (to.type) {
    case ftvDate:
      if (from.type == ftvDate) {
        out.assign(value.substr(0, 4));
      } else {
        // CanConvertValue leaves only time stamps for this branch. Rounding down with floor keeps
        // the day right for negative stamps too.
        Store(static_cast<int32_t>(std::floor(Load<double>(value) / kMillisecondsPerDay)), out);
      }
      return true;
    case ftvTime:
      if (from.type == ftvTime) {
        out.assign(value.substr(0, 4));
      } else {
        const double ts = Load<double>(value);
        // Removes the whole days: at 86,400,000 ms per day, 90,061,001 leaves 3,661,001, which is
        // 01:01:01.001.
        Store(static_cast<int32_t>(ts - std::floor(ts / kMillisecondsPerDay) * kMillisecondsPerDay),
              out);
      }
      return true;
    case ftvTimeStamp:
      if (from.type == ftvDate) {
        // Store takes its width from the type of the product, so the eight-byte form relies on
        // kMillisecondsPerDay being a double.
        Store(Load<int32_t>(value) * kMillisecondsPerDay, out);
      } else if (from.type == ftvTime) {
        // A time alone is put on the same day that TextToTimeStamp uses, so a stored time and its
        // text give the same stamp.
        Store(kDayOf18991230 * kMillisecondsPerDay + Load<int32_t>(value), out);
      } else {
        out.assign(value.substr(0, 8));
      }
      return true;
    default: {
      TNumber number;
      if (!ReadNumber(from, value, number)) return false;
      // With no scale asked for, the stored digits are copied unchanged; the way through a double
      // and StoreNumber would reduce them to four decimals.
      if (to.type == ftvBcd && from.type == ftvBcd && to.scale == 0) {
        out.assign(value.substr(0, kBcdStoredLength));
        return true;
      }
      return StoreNumber(number, to, out);
    }
  }
}

// Day 1 is 1 January of year 1, so 1 February of that year is day 32. The date is not checked
// here; callers must pass a real month and day.
int32_t EncodeDayNumber(int year, int month, int day) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year},
                            std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  return static_cast<int32_t>(
      (sys_days{date} - sys_days{std::chrono::year{1} / January / 1}).count() + 1);
}

void DecodeDayNumber(int32_t dayNumber, int& year, int& month, int& day) {
  using namespace std::chrono;
  // Takes off the 1 that EncodeDayNumber adds, so the two functions are exact inverses.
  const sys_days days =
      sys_days{std::chrono::year{1} / January / 1} + std::chrono::days{dayNumber - 1};
  const year_month_day date{days};
  year = static_cast<int>(date.year());
  month = static_cast<int>(static_cast<unsigned>(date.month()));
  day = static_cast<int>(static_cast<unsigned>(date.day()));
}

// `dayNumber` is written only on success.
bool TextToDate(std::string_view text, int32_t& dayNumber) {
  int y = 0, m = 0, d = 0;
  if (!ParseDateText(TrimBlanks(text), y, m, d)) return false;
  dayNumber = EncodeDayNumber(y, m, d);
  return true;
}

bool TextToTime(std::string_view text, int32_t& milliseconds) {
  return ParseTimeText(TrimBlanks(text), milliseconds);
}

bool TextToTimeStamp(std::string_view text, double& milliseconds) {
  text = TrimBlanks(text);
  int32_t day = 0;
  int32_t ms = 0;
  // The order of attempts is date alone, then date and time, then time alone. A date alone means
  // midnight at its start.
  if (TextToDate(text, day)) {
    milliseconds = day * kMillisecondsPerDay;
    return true;
  }
  // The text is already trimmed, so the first space lies between two parts. Further blanks before
  // the time are removed by TextToTime; a tab alone does not separate them.
  const size_t space = text.find(' ');
  if (space != std::string_view::npos && TextToDate(text.substr(0, space), day) &&
      TextToTime(text.substr(space + 1), ms)) {
    milliseconds = day * kMillisecondsPerDay + ms;
    return true;
  }
  if (TextToTime(text, ms)) {
    milliseconds = kDayOf18991230 * kMillisecondsPerDay + ms;
    return true;
  }
  return false;
}

std::string DateToText(int32_t dayNumber) {
  int y = 0, m = 0, d = 0;
  DecodeDayNumber(dayNumber, y, m, d);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", y, m, d);
  return buffer;
}

std::string TimeToText(int32_t milliseconds) {
  // Milliseconds are shown only when not zero: 3,661,001 gives "01:01:01.001" and 3,661,000 gives
  // "01:01:01".
  const int ms = milliseconds % 1000;
  const int seconds = milliseconds / 1000;
  char buffer[32];
  if (ms != 0) {
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", seconds / 3600, seconds / 60 % 60,
                  seconds % 60, ms);
  } else {
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  }
  return buffer;
}

std::string TimeStampToText(double milliseconds) {
  // Rounding the day down keeps the remainder from going negative, as TimeToText needs. A fraction
  // of a millisecond is dropped, and midnight is still written out as "00:00:00".
  const double day = std::floor(milliseconds / kMillisecondsPerDay);
  const auto ms = static_cast<int32_t>(milliseconds - day * kMillisecondsPerDay);
  return DateToText(static_cast<int32_t>(day)) + " " + TimeToText(ms);
}

std::string FloatToText(double value) {
  char buffer[400];
  // Plain decimals for everyday magnitudes, the exponent form beyond them.
  const double magnitude = std::fabs(value);
  // 0.0001 stays "0.0001", while 1e15 becomes "1e+15". NaN fails the comparisons and takes the
  // second form. Both forms give the shortest digits that read back as the same double, whatever
  // the locale.
  const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e15);
  auto r = plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                 : std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

// Byte 0 holds the number of digits; byte 1 holds the scale in its low six bits and the sign in
// its top bit; digits follow two to a byte, high half first. Five digits with scale 2 in the bytes
// 01 23 40 read as 01234, split into 012 and 34, and give "12.34".
std::string BcdToText(const uint8_t* stored) {
  const int precision = stored[0] > kBcdMaxDigits ? kBcdMaxDigits : stored[0];
  int scale = stored[1] & 0x3F;
  // Keeps `precision - scale` from going negative, which would break the substr calls below.
  if (scale > precision) scale = precision;
  std::string digits;
  for (int i = 0; i < precision; ++i) {
    const uint8_t byte = stored[2 + i / 2];
    int d = (i % 2 == 0) ? byte >> 4 : byte & 0x0F;
    digits += static_cast<char>('0' + (d > 9 ? 9 : d));
  }
  std::string whole = digits.substr(0, static_cast<size_t>(precision - scale));
  const size_t lead = whole.find_first_not_of('0');
  // Leading zeros go, but one zero stays before the point, as in "0.05". Trailing zeros of the
  // fraction are kept.
  whole = lead == std::string::npos ? "0" : whole.substr(lead);
  std::string text = whole;
  if (scale > 0) text += "." + digits.substr(static_cast<size_t>(precision - scale));
  // A zero with the sign bit set is written without a minus.
  const bool zero = digits.find_first_not_of('0') == std::string::npos;
  if ((stored[1] & 0x80) != 0 && !zero) text = "-" + text;
  return text;
}

double BcdToDouble(const uint8_t* stored) {
  // BcdToCurrency yields a count of ten-thousandths, so digits beyond the fourth decimal do not
  // reach the double.
  return static_cast<double>(BcdToCurrency(stored)) / 10000.0;
}

// The caller must keep the value below about 9.22e14 in size, or the product no longer fits the
// 64-bit result of llround; StoreNumber checks this beforehand.
void DoubleToBcd(double value, uint8_t* stored) {
  CurrencyToBcd(std::llround(value * 10000.0), stored);
}

}  // namespace vellum
