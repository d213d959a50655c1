/*
 * Converts column values between the raw bytes a data set stores and the types callers ask for:
 * text, integers, floats, booleans, dates and blobs. A typed getter fetches bytes through GetData
 * and decodes them by field type; a setter checks and encodes the value, then hands it to SetData,
 * which validates and forwards it to the data set. Blob fields bypass that pair and use streams.
 * Conversions a field class does not support fall back to base methods that raise. Fields keep no
 * value themselves, so each access needs an attached data set. Dates rest on day numbers where 1
 * is 0001-01-01.
 */
#include "platform/dataset/Field.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/dataset/Component.h"
#include "platform/dataset/DataSet.h"
#include "platform/dataset/Exception.h"

namespace kelvane {
namespace {

// Counts days from 1970-01-01 in the Gregorian calendar, negative before it, working in 400-year
// eras of 146097 days. It does not validate, so EncodeDayNumber checks the parts first.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count with the previous year, so that years start in March and the leap
  // day comes last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March gives 0 and 29 February gives (153 * 11 + 2) / 5 + 28 =
  // 365.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant puts 1970-01-01 at 0: its era 4 gives 584388, its day of era is 135080, and
  // together they make 719468.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Equals -719162; it shifts the 1970-based count so that 0001-01-01 becomes day 1 and 0 stays free
// to mean an invalid date.
const int64_t kCivilOfDayOne = DaysFromCivil(1, 1, 1);

// Accepts one whole number with blanks around it. Text left over after the digits, an empty text
// or a number beyond 64 bits answers false.
bool ParseInt64(const std::string& text, int64_t& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin < end && *begin == ' ') ++begin;
  while (end > begin && end[-1] == ' ') --end;
  // from_chars does not accept a leading plus sign, so it is skipped here.
  if (begin < end && *begin == '+') ++begin;
  const auto result = std::from_chars(begin, end, value);
  return begin < end && result.ec == std::errc() && result.ptr == end;
}

// Accepts text only if strtod uses all of it after trimming blanks; "1.5x" fails. The last test
// also refuses "inf" and "nan", which strtod itself would take.
bool ParseDouble(const std::string& text, double& value) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return false;
  const size_t last = text.find_last_not_of(' ');
  const std::string trimmed = text.substr(first, last - first + 1);
  char* end = nullptr;
  // strtod sets errno on a range error but does not reset it on success, so an old ERANGE would
  // otherwise fail a good number.
  errno = 0;
  value = std::strtod(trimmed.c_str(), &end);
  return end == trimmed.c_str() + trimmed.size() && errno != ERANGE && std::isfinite(value);
}

// Fifteen significant digits hide binary rounding noise, so 0.1 prints as "0.1"; a value that
// needs 16 or 17 digits does not survive a round trip through the text.
std::string FormatDouble(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

}  // namespace

// Answers 0 for anything that is not a real date in years 1 to 9999; ParseDate relies on that as
// its failure signal.
int32_t EncodeDayNumber(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return 0;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year and 1900 is not, so 1900-02-29 answers 0.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int monthDays = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > monthDays) return 0;
  return static_cast<int32_t>(DaysFromCivil(year, month, day) - kCivilOfDayOne + 1);
}

// Inverse of EncodeDayNumber. Day 1 gives z = 306, year of era 0, day of year 306 and mp 10, which
// come out as 1 January of year 1.
void DecodeDayNumber(int32_t dayNumber, int& year, int& month, int& dayOfMonth) {
  const int64_t z = static_cast<int64_t>(dayNumber) - 1 + kCivilOfDayOne + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. For the last day of an era, 146096, this gives
  // 145999 / 365 = 399, where a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  dayOfMonth = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March-based year: January and February belong to the next calendar year.
  year = static_cast<int>(y + (month <= 2));
}

double DayNumberToDateTime(int32_t day) {
  return static_cast<double>(day) - kDateDelta;
}

// Rounds down, not toward zero, so a moment before the zero date still belongs to the day it falls
// in: -0.25 gives the day before that of 0.0.
int32_t DateTimeToDayNumber(double dateTime) {
  return static_cast<int32_t>(std::floor(dateTime + kDateDelta));
}

std::string FormatDate(int32_t day) {
  int y = 0, m = 0, d = 0;
  DecodeDayNumber(day, y, m, d);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
  return text;
}

// Milliseconds since midnight; the fraction appears only when it is not zero. 3723004 gives
// "01:02:03.004" and 3723000 gives "01:02:03".
std::string FormatTime(int32_t milliseconds) {
  const int h = milliseconds / 3600000;
  const int n = milliseconds / 60000 % 60;
  const int s = milliseconds / 1000 % 60;
  const int z = milliseconds % 1000;
  char text[32];
  if (z != 0)
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", h, n, s, z);
  else
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", h, n, s);
  return text;
}

bool ParseDate(const std::string& text, int32_t& day) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  // The extra %c catches trailing text: "2024-01-15x" makes four conversions instead of three and
  // is refused.
  if (std::sscanf(text.c_str(), "%d-%d-%d%c", &y, &m, &d, &tail) != 3) return false;
  day = EncodeDayNumber(y, m, d);
  return day != 0;
}

// Hours and minutes are required; seconds and milliseconds stay 0 when absent. "7:05" gives ((7 *
// 60 + 5) * 60) * 1000 = 25500000.
bool ParseTime(const std::string& text, int32_t& milliseconds) {
  int h = 0, n = 0, s = 0, z = 0;
  char tail = 0;
  const int got = std::sscanf(text.c_str(), "%d:%d:%d.%d%c", &h, &n, &s, &z, &tail);
  if (got < 2 || got > 4) return false;
  if (h < 0 || h > 23 || n < 0 || n > 59 || s < 0 || s > 59 || z < 0 || z > 999) return false;
  milliseconds = ((h * 60 + n) * 60 + s) * 1000 + z;
  return true;
}

// --- TField -----------------------------------------------------------------------------

TField::TField(TFieldType type, int size) : dataType_(type), size_(size) {}

// Bytes that a value takes in the buffer passed to GetData and SetData. The widths must match the
// types the getters and setters below copy: 16 bits for booleans, 32 for a date or a time, 64 for
// a date with time. Types not listed answer 0.
int TField::DataSize() const {
  switch (dataType_) {
    case ftSmallint:
    case ftWord:
    case ftBoolean:
      return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime:
      return 4;
    case ftLargeint:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftDateTime:
      return 8;
    case ftBytes:
    case ftVarBytes:
      return size_;
    default:
      return 0;
  }
}

// Answers false when the value is null; the getters below turn that into 0, false or an empty
// string.
bool TField::GetData(void* buffer) const {
  if (dataSet_ == nullptr) DatabaseError("Field '" + FieldName + "' has no dataset");
  if (!dataSet_->Active()) DatabaseError("Cannot perform this operation on a closed dataset");
  return dataSet_->GetFieldData(*this, buffer);
}

void TField::SetData(const void* buffer) {
  if (dataSet_ == nullptr) DatabaseError("Field '" + FieldName + "' has no dataset");
  if (!dataSet_->Active()) DatabaseError("Cannot perform this operation on a closed dataset");
  // Validation runs before the store, so a handler that raises keeps the new value from reaching
  // the data set.
  if (OnValidate) OnValidate(*this);
  dataSet_->SetFieldData(*this, buffer);
}

bool TField::IsNull() const {
  // A null buffer asks only whether there is a value, without copying it.
  return !GetData(nullptr);
}

// Always raises, which is why the base conversions that call it need no return value. A field
// class overrides just the conversions it supports.
void TField::AccessError(const char* typeName) const {
  DatabaseError("Cannot access field '" + FieldName + "' as type " + typeName);
}

void TField::ConvertError(const std::string& text, const char* what) const {
  DatabaseError("'" + text + "' is not a valid " + what + " value for field '" + FieldName + "'");
}

std::string TField::AsString() const {
  AccessError("String");
}
void TField::SetAsString(const std::string&) {
  AccessError("String");
}
int32_t TField::AsInteger() const {
  AccessError("Integer");
}
void TField::SetAsInteger(int32_t) {
  AccessError("Integer");
}
// Widens AsInteger, so a class that overrides only the 32-bit getter gets this one too; the setter
// below narrows in the same way.
int64_t TField::AsLargeInt() const {
  return AsInteger();
}
void TField::SetAsLargeInt(int64_t value) {
  // Checked before the cast, which would otherwise silently change the value: 2147483648 is
  // refused.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    AccessError("Largeint");
  SetAsInteger(static_cast<int32_t>(value));
}
double TField::AsFloat() const {
  AccessError("Float");
}
void TField::SetAsFloat(double) {
  AccessError("Float");
}
bool TField::AsBoolean() const {
  AccessError("Boolean");
}
void TField::SetAsBoolean(bool) {
  AccessError("Boolean");
}
double TField::AsDateTime() const {
  AccessError("DateTime");
}
void TField::SetAsDateTime(double) {
  AccessError("DateTime");
}

// --- TStringField ------------------------------------------------------------------------

std::string TStringField::AsString() const {
  // The zero fill and the extra byte keep the text terminated even when the value fills the whole
  // buffer.
  std::vector<char> buffer(static_cast<size_t>(DataSize()) + 1, '\0');
  // A null reads as an empty string, so callers that must tell the two apart have to ask IsNull.
  if (!GetData(buffer.data())) return std::string();
  return std::string(buffer.data(), strnlen(buffer.data(), static_cast<size_t>(Size())));
}

// Stores at most Size() bytes and pads with zeros; longer text is cut without an error, and text
// after an embedded zero byte is dropped. An empty string goes through SetData as well, not
// through Clear.
void TStringField::SetAsString(const std::string& value) {
  std::vector<char> buffer(static_cast<size_t>(DataSize()), '\0');
  const size_t length = std::min(strnlen(value.c_str(), value.size()), static_cast<size_t>(Size()));
  std::memcpy(buffer.data(), value.data(), length);
  SetData(buffer.data());
}

int32_t TStringField::AsInteger() const {
  const int64_t value = AsLargeInt();
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    ConvertError(AsString(), "integer");
  return static_cast<int32_t>(value);
}

// Null or empty text reads as 0, but text of blanks only is not empty and raises, as ParseInt64
// finds no digits in it.
int64_t TStringField::AsLargeInt() const {
  const std::string text = AsString();
  int64_t value = 0;
  if (text.empty()) return 0;
  if (!ParseInt64(text, value)) ConvertError(text, "integer");
  return value;
}

double TStringField::AsFloat() const {
  const std::string text = AsString();
  double value = 0;
  if (text.empty()) return 0;
  if (!ParseDouble(text, value)) ConvertError(text, "floating point");
  return value;
}

void TStringField::SetAsFloat(double value) {
  SetAsString(FormatDouble(value));
}

bool TStringField::AsBoolean() const {
  const std::string text = AsString();
  if (text.empty()) return false;
  // Only the first letter counts, in either case: "yes" and "T" are true, "1" and "no" are false.
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return c == 'T' || c == 'Y';
}

// --- TIntegerField -----------------------------------------------------------------------

TIntegerField::TIntegerField(TFieldType type) : TField(type, 0) {}

int TIntegerField::DataSize() const {
  return TField::DataSize();
}

// With MaxValue, the range SetAsLargeInt enforces. It must agree with the width DataSize gives for
// the type; the default covers ftInteger and ftAutoInc.
int64_t TIntegerField::MinValue() const {
  switch (DataType()) {
    case ftSmallint:
      return std::numeric_limits<int16_t>::min();
    case ftWord:
      return 0;
    case ftLargeint:
      return std::numeric_limits<int64_t>::min();
    default:
      return std::numeric_limits<int32_t>::min();
  }
}

int64_t TIntegerField::MaxValue() const {
  switch (DataType()) {
    case ftSmallint:
      return std::numeric_limits<int16_t>::max();
    case ftWord:
      return std::numeric_limits<uint16_t>::max();
    case ftLargeint:
      return std::numeric_limits<int64_t>::max();
    default:
      return std::numeric_limits<int32_t>::max();
  }
}

// Decodes by the stored width and signedness; null reads as 0. memcpy is used because the byte
// buffer has no alignment guarantee for wider types.
int64_t TIntegerField::AsLargeInt() const {
  uint8_t buffer[8] = {};
  if (!GetData(buffer)) return 0;
  switch (DataType()) {
    case ftSmallint: {
      int16_t v;
      std::memcpy(&v, buffer, 2);
      return v;
    }
    case ftWord: {
      // Must be read unsigned, or 65535 would come back as -1.
      uint16_t v;
      std::memcpy(&v, buffer, 2);
      return v;
    }
    case ftLargeint: {
      int64_t v;
      std::memcpy(&v, buffer, 8);
      return v;
    }
    default: {
      int32_t v;
      std::memcpy(&v, buffer, 4);
      return v;
    }
  }
}

int32_t TIntegerField::AsInteger() const {
  // Only an ftLargeint value can fall outside the range; the narrower types always fit.
  const int64_t value = AsLargeInt();
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    AccessError("Integer");
  return static_cast<int32_t>(value);
}

void TIntegerField::SetAsLargeInt(int64_t value) {
  // The narrowing casts below rely on this check: 70000 in an ftWord field would otherwise be
  // stored as 70000 - 65536 = 4464.
  if (value < MinValue() || value > MaxValue())
    DatabaseError(std::to_string(value) + " is not a valid value for field '" + FieldName +
                  "'. The allowed range is " + std::to_string(MinValue()) + " to " +
                  std::to_string(MaxValue()));
  uint8_t buffer[8] = {};
  switch (DataType()) {
    case ftSmallint: {
      const int16_t v = static_cast<int16_t>(value);
      std::memcpy(buffer, &v, 2);
      break;
    }
    case ftWord: {
      const uint16_t v = static_cast<uint16_t>(value);
      std::memcpy(buffer, &v, 2);
      break;
    }
    case ftLargeint:
      std::memcpy(buffer, &value, 8);
      break;
    default: {
      const int32_t v = static_cast<int32_t>(value);
      std::memcpy(buffer, &v, 4);
      break;
    }
  }
  SetData(buffer);
}

std::string TIntegerField::AsString() const {
  // Null is asked first because AsLargeInt gives 0 for it, which would print as "0".
  return IsNull() ? std::string() : std::to_string(AsLargeInt());
}

void TIntegerField::SetAsString(const std::string& value) {
  // Blank text means no value, so it clears the field instead of raising a conversion error.
  if (value.find_first_not_of(' ') == std::string::npos) {
    Clear();
    return;
  }
  int64_t parsed = 0;
  if (!ParseInt64(value, parsed)) ConvertError(value, "integer");
  SetAsLargeInt(parsed);
}

void TIntegerField::SetAsFloat(double value) {
  // The limit lies just under the 64-bit maximum of about 9.22e18, so llround cannot overflow.
  // Halves round away from zero: 2.5 stores 3 and -2.5 stores -3.
  if (!std::isfinite(value) || std::fabs(value) > 9.2e18)
    ConvertError(FormatDouble(value), "integer");
  SetAsLargeInt(static_cast<int64_t>(std::llround(value)));
}

// --- TBooleanField -----------------------------------------------------------------------

bool TBooleanField::AsBoolean() const {
  uint16_t value = 0;
  // Any nonzero 16-bit value counts as true, although SetAsBoolean writes only 1 or 0.
  return GetData(&value) && value != 0;
}

void TBooleanField::SetAsBoolean(bool value) {
  const uint16_t stored = value ? 1 : 0;
  SetData(&stored);
}

std::string TBooleanField::AsString() const {
  if (IsNull()) return std::string();
  return AsBoolean() ? "True" : "False";
}

// Stricter than reading a string field as boolean: "Yes" raises here. Only a completely empty text
// clears the field; blanks raise.
void TBooleanField::SetAsString(const std::string& value) {
  if (value.empty()) {
    Clear();
  } else if (SameText(value, "True") || SameText(value, "T")) {
    SetAsBoolean(true);
  } else if (SameText(value, "False") || SameText(value, "F")) {
    SetAsBoolean(false);
  } else {
    ConvertError(value, "boolean");
  }
}

// --- TFloatField -------------------------------------------------------------------------

double TFloatField::AsFloat() const {
  double value = 0;
  return GetData(&value) ? value : 0.0;
}

void TFloatField::SetAsFloat(double value) {
  // Infinity and NaN are refused here, so neither direct assignment nor SetAsString can store
  // them.
  if (!std::isfinite(value)) ConvertError(FormatDouble(value), "floating point");
  SetData(&value);
}

std::string TFloatField::AsString() const {
  return IsNull() ? std::string() : FormatDouble(AsFloat());
}

void TFloatField::SetAsString(const std::string& value) {
  if (value.find_first_not_of(' ') == std::string::npos) {
    Clear();
    return;
  }
  double parsed = 0;
  if (!ParseDouble(value, parsed)) ConvertError(value, "floating point");
  SetAsFloat(parsed);
}

int32_t TFloatField::AsInteger() const {
  // Rounds to the nearest whole number, halves away from zero, before the range test, so
  // 2147483647.4 still fits and 2147483647.5 raises.
  const double value = std::round(AsFloat());
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    AccessError("Integer");
  return static_cast<int32_t>(value);
}

int64_t TFloatField::AsLargeInt() const {
  const double value = std::round(AsFloat());
  // Guards the cast, which is undefined for a double beyond the 64-bit range.
  if (std::fabs(value) > 9.2e18) AccessError("Largeint");
  return static_cast<int64_t>(value);
}

// --- TDateTimeField ----------------------------------------------------------------------

double TDateTimeField::AsDateTime() const {
  uint8_t buffer[8] = {};
  if (!GetData(buffer)) return 0.0;
  switch (DataType()) {
    case ftDate: {
      int32_t day;
      std::memcpy(&day, buffer, 4);
      return DayNumberToDateTime(day);
    }
    case ftTime: {
      int32_t ms;
      std::memcpy(&ms, buffer, 4);
      return ms / double(kMillisecondsPerDay);
    }
    default: {
      double stamp;
      std::memcpy(&stamp, buffer, 8);
      return stamp / double(kMillisecondsPerDay) - kDateDelta;
    }
  }
}

void TDateTimeField::SetAsDateTime(double value) {
  if (!std::isfinite(value)) ConvertError(FormatDouble(value), "date and time");
  const int32_t day = DateTimeToDayNumber(value);
  // As the day was rounded down, this is the part of the day already passed, also for values
  // before the zero date.
  const double fraction = value + kDateDelta - day;
  // Rounding can reach a full day just before midnight; the cap keeps the time at 23:59:59.999
  // instead of an impossible 24:00:00.
  const int32_t ms = static_cast<int32_t>(
      std::min<double>(kMillisecondsPerDay - 1, std::llround(fraction * kMillisecondsPerDay)));
  uint8_t buffer[8] = {};
  switch (DataType()) {
    case ftDate:
      if (day < 1 || day > EncodeDayNumber(9999, 12, 31)) ConvertError(FormatDouble(value), "date");
      std::memcpy(buffer, &day, 4);
      break;
    case ftTime:
      // A time field drops the day: 1.25 stores 21600000, which is 06:00.
      std::memcpy(buffer, &ms, 4);
      break;
    default: {
      const double stamp = static_cast<double>(day) * kMillisecondsPerDay + ms;
      std::memcpy(buffer, &stamp, 8);
      break;
    }
  }
  SetData(buffer);
}

std::string TDateTimeField::AsString() const {
  // Tested first because the zeroed buffer of a null would otherwise be formatted as if it held a
  // value.
  if (IsNull()) return std::string();
  uint8_t buffer[8] = {};
  GetData(buffer);
  switch (DataType()) {
    case ftDate: {
      int32_t day;
      std::memcpy(&day, buffer, 4);
      return FormatDate(day);
    }
    case ftTime: {
      int32_t ms;
      std::memcpy(&ms, buffer, 4);
      return FormatTime(ms);
    }
    default: {
      double stamp;
      std::memcpy(&stamp, buffer, 8);
      const auto total = static_cast<int64_t>(stamp);
      // The quotient is the day number and the remainder the time: 90000000 gives day 1 and
      // 3600000, printed as "0001-01-01 01:00:00".
      return FormatDate(static_cast<int32_t>(total / kMillisecondsPerDay)) + " " +
             FormatTime(static_cast<int32_t>(total % kMillisecondsPerDay));
    }
  }
}

// Reads the layouts AsString writes, so text from one can be passed to the other. Blank text
// clears the field.
void TDateTimeField::SetAsString(const std::string& value) {
  if (value.find_first_not_of(' ') == std::string::npos) {
    Clear();
    return;
  }
  int32_t day = 0, ms = 0;
  uint8_t buffer[8] = {};
  switch (DataType()) {
    case ftDate:
      if (!ParseDate(value, day)) ConvertError(value, "date");
      std::memcpy(buffer, &day, 4);
      break;
    case ftTime:
      if (!ParseTime(value, ms)) ConvertError(value, "time");
      std::memcpy(buffer, &ms, 4);
      break;
    default: {
      const size_t blank = value.find(' ');
      // Splits at the first blank. A date alone is accepted and means midnight, since ms keeps its
      // initial 0.
      const bool ok = blank == std::string::npos ? ParseDate(value, day)
                                                 : ParseDate(value.substr(0, blank), day) &&
                                                       ParseTime(value.substr(blank + 1), ms);
      if (!ok) ConvertError(value, "date and time");
      // "0001-01-02 00:00:01" gives 2 * 86400000 + 1000 = 172801000.
      const double stamp = static_cast<double>(day) * kMillisecondsPerDay + ms;
      std::memcpy(buffer, &stamp, 8);
      break;
    }
  }
  SetData(buffer);
}

// --- TBytesField, TBlobField -------------------------------------------------------------

std::string TBytesField::AsString() const {
  std::string buffer(static_cast<size_t>(Size()), '\0');
  if (!GetData(buffer.data())) return std::string();
  return buffer;
}

void TBytesField::SetAsString(const std::string& value) {
  std::string buffer(static_cast<size_t>(Size()), '\0');
  // Extra bytes are cut and missing ones stay zero, so SetData is handed exactly Size() bytes.
  std::memcpy(buffer.data(), value.data(), std::min(value.size(), buffer.size()));
  SetData(buffer.data());
}

std::string TBlobField::AsString() const {
  TDataSet* dataSet = DataSet();
  if (dataSet == nullptr) DatabaseError("Field '" + FieldName + "' has no dataset");
  // The cast is needed because CreateBlobStream takes a field it may change, while reading is
  // const; bmRead asks for read access only.
  std::unique_ptr<TStream> stream =
      dataSet->CreateBlobStream(const_cast<TBlobField&>(*this), bmRead);
  return stream->ReadAll();
}

void TBlobField::SetAsString(const std::string& value) {
  TDataSet* dataSet = DataSet();
  if (dataSet == nullptr) DatabaseError("Field '" + FieldName + "' has no dataset");
  // Writing through a stream bypasses SetData, so the validation handler has to be called here,
  // again before anything is written.
  if (OnValidate) OnValidate(*this);
  std::unique_ptr<TStream> stream = dataSet->CreateBlobStream(*this, bmWrite);
  // An empty value still opens the write stream but writes nothing to it. A short write raises
  // instead of passing as success.
  if (!value.empty() && stream->Write(value.data(), static_cast<int64_t>(value.size())) !=
                            static_cast<int64_t>(value.size()))
    DatabaseError("Cannot write the value of field '" + FieldName + "'");
}

int64_t TBlobField::BlobSize() const {
  TDataSet* dataSet = DataSet();
  if (dataSet == nullptr) DatabaseError("Field '" + FieldName + "' has no dataset");
  std::unique_ptr<TStream> stream =
      dataSet->CreateBlobStream(const_cast<TBlobField&>(*this), bmRead);
  return stream->Size();
}

// Picks the field class for a column type; the caller owns the result. Mind the argument order,
// which differs between the constructors. Size is not used for integer, boolean, date and blob
// fields.
std::unique_ptr<TField> CreateFieldForType(TFieldType type, int size) {
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
      return std::make_unique<TStringField>(size, type);
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
    case ftLargeint:
      return std::make_unique<TIntegerField>(type);
    case ftBoolean:
      return std::make_unique<TBooleanField>();
    case ftFloat:
    case ftCurrency:
    case ftBCD:
      return std::make_unique<TFloatField>(type, size);
    case ftDate:
    case ftTime:
    case ftDateTime:
      return std::make_unique<TDateTimeField>(type);
    case ftBytes:
    case ftVarBytes:
      return std::make_unique<TBytesField>(size, type);
    default:
      if (IsBlobType(type)) return std::make_unique<TBlobField>(type);
      // No field class handles this type, so callers must test the result before using it.
      return nullptr;
  }
}

}  // namespace kelvane
