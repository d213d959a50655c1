// TDataCursor: field values in record images, new records with their default values, the
// BLOB values of the current record and the expression owner's side.
//
// Field bytes in an image (TableDefinition.h): at the field's offset one null flag (0 blank,
// 1 set) and then its stored length of value bytes. A BLOB field holds its first block and its
// change stamp; an auto-increment field is the record's number in bytes 5 to 8.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/table/BcdValue.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/storage/text/WordIndex.h"
#include "engine/storage/text/WordIndexBlobs.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"
#include "engine/support/LittleEndian.h"
#include "engine/support/NameCompare.h"

namespace vellum {

namespace {

// Moves single field values in and out of raw record images, builds new records from default
// texts, and opens the BLOB values of the current record. Callers name fields by number, and
// FieldDefinition turns the number into a descriptor whose offset and type steer the copy.
// Defaults are parsed to native bytes and then pass through SetField, so they get the same
// trimming and blank flags as values set by a caller. Open BLOB buffers are shared through blobs_,
// keyed by record and field number.
bool IsBlank(char c) {
  return c == ' ';
}

// Day number of a date, 1 January 0001 being day 1 (proleptic Gregorian calendar).
int32_t DayNumber(int year, int month, int day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end. For 1 January 0001 this gives y = 0, mp = 10, doy = 306 and so 306 -
  // 305 = 1.
  const int y = month <= 2 ? year - 1 : year;
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  // The integer formula yields the days before a month counted from March: 0 for March, 31 for
  // April (155 / 5), 61 for May (308 / 5).
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Days since 0000-03-01, shifted so that 0001-01-01 is day 1.
  return era * 146097 + doe - 305;
}

struct TNow {
  int32_t day;
  int32_t milliseconds;
};

// Date and time come from one clock reading, so they cannot fall on different sides of midnight.
// Both are in local time, the time as milliseconds since midnight.
TNow LocalNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return {DayNumber(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
          static_cast<int32_t>(((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 +
                               now.tv_nsec / 1000000)};
}

bool ParseInteger(std::string_view text, int64_t& value) {
  const std::string s(text);
  char* end = nullptr;
  // strtoll reports overflow only through errno and does not clear it on success, so an old value
  // would make a good number fail.
  errno = 0;
  value = std::strtoll(s.c_str(), &end, 10);
  return errno == 0 && end != s.c_str() && *end == '\0';
}

bool ParseReal(std::string_view text, double& value) {
  const std::string s(text);
  char* end = nullptr;
  value = std::strtod(s.c_str(), &end);
  // The whole text must be consumed: an empty text or one with trailing characters, such as "12x",
  // is refused.
  return end != s.c_str() && *end == '\0';
}

// The currency amount (ten-thousandths) of a decimal text, rounded half away from zero.
bool ParseCurrency(std::string_view text, int64_t& amount) {
  double value = 0;
  if (!ParseReal(text, value)) return false;
  // For example, 0.03125 becomes 312.5 and is stored as 313, and -0.03125 as -313.
  amount = static_cast<int64_t>(std::llround(value * 10000.0));
  return true;
}

}  // namespace

const TFieldDescriptor& TDataCursor::FieldDefinition(uint16_t number) const {
  // Field numbers start at 1 while fields_ starts at 0, so zero must be refused before the
  // subtraction below.
  if (number == 0 || number > fieldCount_)
    RaiseEngineError(VELLUM_OUTOFRANGE, {.table = tableName_, .message = std::to_string(number)});
  return fields_[number - 1];
}

// Returns true when the field is blank. A null value pointer asks for that flag alone; otherwise
// the buffer needs room for the stored length, without the flag byte. An auto-increment field has
// no flag and never reads as blank.
bool TDataCursor::GetField(uint16_t number, const uint8_t* image, uint8_t* value) {
  const TFieldDescriptor& field = FieldDefinition(number);
  if (IsAutoIncField(field)) {
    if (value != nullptr) std::memcpy(value, image + kAutoIncOffset, 4);
    return false;
  }
  const uint8_t* at = image + field.Offset;
  const bool blank = at[0] == 0;
  if (value != nullptr) {
    // A BLOB field hands out only its first block number; the change stamp behind it stays in the
    // image.
    const size_t length = field.Type == ftvBlob ? 4 : field.StoredLength;
    std::memcpy(value, at + 1, length);
  }
  return blank;
}

void TDataCursor::SetField(uint16_t number, uint8_t* image, const void* value) {
  const TFieldDescriptor& field = FieldDefinition(number);
  if (IsAutoIncField(field)) {
    // A null value leaves the number as it is, since there is no flag to clear.
    if (value != nullptr) std::memcpy(image + kAutoIncOffset, value, 4);
    return;
  }
  uint8_t* at = image + field.Offset;
  if (value == nullptr) {
    // The extra byte is the null flag in front of the value, so flag and value are cleared
    // together.
    std::memset(at, 0, static_cast<size_t>(field.StoredLength) + 1);
    return;
  }
  switch (field.Type) {
    case ftvString: {
      const char* text = static_cast<const char*>(value);
      // The last stored byte is kept for the terminating zero: a stored length of 21 takes at most
      // 20 characters.
      const size_t capacity = field.StoredLength > 0 ? field.StoredLength - 1u : 0u;
      std::string stored(text, strnlen(text, capacity));
      while (!stored.empty() && IsBlank(stored.back())) stored.pop_back();
      if (field.CharCase == 1) LowerLocaleText(languageId_, sortId_, stored);
      if (field.CharCase == 2) UpperLocaleText(languageId_, sortId_, stored);
      // Clearing first keeps the tail of a longer old value from surviving behind a shorter new
      // one.
      std::memset(at + 1, 0, field.StoredLength);
      std::memcpy(at + 1, stored.data(), stored.size());
      // Trailing blanks are already gone, so a text of spaces alone is stored as a blank field.
      at[0] = stored.empty() ? 0 : 1;
      return;
    }
    case ftvBoolean: {
      const uint16_t flag = LoadLE<uint16_t>(static_cast<const uint8_t*>(value)) >= 1 ? 1 : 0;
      StoreLE(at + 1, flag);
      at[0] = 1;
      return;
    }
    case ftvBlob: {
      const int32_t reference = LoadLE<int32_t>(static_cast<const uint8_t*>(value));
      // Only the block number is written; the change stamp in the next four bytes keeps its value.
      // A reference of 0 means there is no BLOB and makes the field blank.
      StoreLE(at + 1, reference);
      at[0] = reference != 0 ? 1 : 0;
      return;
    }
    default:
      // Reads the full stored length from the caller, whose buffer must be at least that long.
      std::memcpy(at + 1, value, field.StoredLength);
      at[0] = 1;
      return;
  }
}

void TDataCursor::InitRecord(uint8_t* buffer) {
  if (!open_) Raise(VELLUM_NOCURRREC);
  // Zero bytes mean null flags of 0, so a field without a default starts out blank.
  std::memset(buffer, 0, static_cast<size_t>(recordSize_));
  if (!hasDefaults_) return;
  for (const TFieldDescriptor& field : fields_)
    if (field.DefaultValue.Length() > 0) StoreDefault(field, buffer);
}

// A default text converted by the field's type; texts the creation checks let through but
// that name no value of the type leave the field blank.
void TDataCursor::StoreDefault(const TFieldDescriptor& field, uint8_t* buffer) {
  const std::string text = field.DefaultValue.Get();
  const uint16_t number = field.FieldNumber;
  // Zero-filled because SetField copies the field's stored length, whatever size was placed here.
  uint8_t value[16] = {};
  auto store = [&](const void* bytes, size_t size) {
    std::memcpy(value, bytes, size);
    SetField(number, buffer, value);
  };
  int64_t integer = 0;
  double real = 0;
  int year = 0, month = 0, day = 0;
  int32_t milliseconds = 0;
  switch (field.Type) {
    case ftvString:
      SetField(number, buffer, text.c_str());
      return;
    case ftvDate: {
      int32_t dayNumber = 0;
      if (SameTextAscii(text, "CURRENT_DATE"))
        dayNumber = LocalNow().day;
      else if (ParseDateText(text, year, month, day))
        dayNumber = DayNumber(year, month, day);
      else
        return;
      store(&dayNumber, 4);
      return;
    }
    case ftvTime:
      if (SameTextAscii(text, "CURRENT_TIME"))
        milliseconds = LocalNow().milliseconds;
      else if (!ParseTimeText(text, milliseconds))
        return;
      store(&milliseconds, 4);
      return;
    case ftvTimeStamp: {
      // Taken once for all three keywords, so a current timestamp combines a day and a time of the
      // same moment.
      const TNow now = LocalNow();
      double stamp = 0;
      if (SameTextAscii(text, "CURRENT_TIMESTAMP")) {
        // A timestamp counts milliseconds with 86400000 to the day, so one second into day 1 is
        // 86401000. A time alone is stored as if on day 0.
        stamp = now.day * 86400000.0 + now.milliseconds;
      } else if (SameTextAscii(text, "CURRENT_DATE")) {
        stamp = now.day * 86400000.0;
      } else if (SameTextAscii(text, "CURRENT_TIME")) {
        stamp = now.milliseconds;
      } else if (text.find(':') == std::string::npos) {
        if (!ParseDateText(text, year, month, day)) return;
        stamp = DayNumber(year, month, day) * 86400000.0;
      } else {
        // The text is first split at its first space into date and time; if either part fails, the
        // whole text is tried as a time.
        const size_t space = text.find(' ');
        if (space != std::string::npos && ParseDateText(text.substr(0, space), year, month, day) &&
            ParseTimeText(text.substr(space + 1), milliseconds))
          stamp = DayNumber(year, month, day) * 86400000.0 + milliseconds;
        else if (ParseTimeText(text, milliseconds))
          stamp = milliseconds;
        else
          return;
      }
      store(&stamp, 8);
      return;
    }
    case ftvBoolean: {
      uint16_t flag = 0;
      if (SameTextAscii(text, "TRUE"))
        flag = 1;
      else if (!SameTextAscii(text, "FALSE"))
        return;
      store(&flag, 2);
      return;
    }
    case ftvSmallInt: {
      if (!ParseInteger(text, integer)) return;
      const int16_t v = static_cast<int16_t>(integer);
      store(&v, 2);
      return;
    }
    case ftvWord: {
      if (!ParseInteger(text, integer)) return;
      const uint16_t v = static_cast<uint16_t>(integer);
      store(&v, 2);
      return;
    }
    case ftvInteger: {
      if (!ParseInteger(text, integer)) return;
      const int32_t v = static_cast<int32_t>(integer);
      store(&v, 4);
      return;
    }
    case ftvCardinal: {
      if (!ParseInteger(text, integer)) return;
      const uint32_t v = static_cast<uint32_t>(integer);
      store(&v, 4);
      return;
    }
    case ftvLargeInt:
      if (!ParseInteger(text, integer)) return;
      store(&integer, 8);
      return;
    case ftvFloat:
      if (!ParseReal(text, real)) return;
      store(&real, 8);
      return;
    case ftvExtended: {
      if (!ParseReal(text, real)) return;
      const long double extended = real;
      store(&extended, 10);
      return;
    }
    case ftvBcd: {
      // The text goes through a currency amount, so at most four decimals reach the BCD value.
      int64_t amount = 0;
      if (!ParseCurrency(text, amount)) return;
      uint8_t bcd[kBcdStoredLength] = {};
      CurrencyToBcd(amount, bcd);
      SetField(number, buffer, bcd);
      return;
    }
    default: {
      // Byte fields take the text's bytes, cut to the field's size.
      std::string bytes(field.StoredLength, '\0');
      std::memcpy(bytes.data(), text.data(), std::min<size_t>(text.size(), bytes.size()));
      SetField(number, buffer, bytes.data());
      return;
    }
  }
}

// ---- BLOB values ----

TBlobBuffer& TDataCursor::OpenBlob(uint16_t number) {
  const TFieldDescriptor& field = FieldDefinition(number);
  if (field.Type != ftvBlob || !table_->HasBlobs()) Raise(VELLUM_OUTOFRANGE);
  const int32_t record = CurrentRecordNumber();
  // Passes the field's place in the current image, from its null flag on, so the BLOB is opened
  // from what the cursor last loaded.
  return OpenBlobOfRecord(number, record, current_.data() + field.Offset);
}

TBlobBuffer& TDataCursor::OpenBlobOfRecord(uint16_t number, int32_t record, const uint8_t* stored) {
  // A buffer already open for this record and field is returned as it is, and the stored reference
  // is not looked at again.
  if (TBlobBuffer* open = blobs_.Find(record, number)) return *open;
  int32_t first = 0, stamp = 0;
  // A blank field opens with block 0 and stamp 0 rather than with whatever bytes follow its flag.
  if (stored[0] != 0) {
    first = LoadLE<int32_t>(stored + 1);
    stamp = LoadLE<int32_t>(stored + 5);
  }
  TBlobBuffer& buffer = blobs_.Open(*this, record, number, first, stamp);
  try {
    buffer.LoadBlob();
    // A word-indexed memo keeps its value as loaded, so that its old words can go.
    const TIndexDescriptor text = table_->IndexFile().ReadIndex(kTextSlot);
    for (int i = 0; i < text.FieldCount && i < kMaxKeyFields; ++i)
      if (text.FieldNumbers[i] == number) buffer.KeepLoadedCopy();
  } catch (...) {
    // Without this, a later call would find the half-loaded buffer in blobs_ and return it as a
    // good one.
    blobs_.Close(&buffer);
    throw;
  }
  return buffer;
}

void TDataCursor::ReadBlobValue(const uint8_t* image, uint16_t number, std::string& value) {
  const TFieldDescriptor& field = FieldDefinition(number);
  // Cleared before the checks, so a field that is no BLOB, or a table without BLOBs, yields an
  // empty value where OpenBlob would raise an error.
  value.clear();
  if (field.Type != ftvBlob || !table_->HasBlobs()) return;
  const TTextField text{number, field.Type, field.SubType, field.Offset, field.StoredLength};
  const int32_t record = LoadLE<int32_t>(image + 1);
  ReadBlobValueOfImage(*this, image, text, record, value);
}

bool TDataCursor::TextSearchMatch(std::string_view searchText, std::string_view fieldText) {
  return WordIndex().TextSearchMatch(searchText, fieldText);
}

uint32_t TDataCursor::TextOccurrences(std::string_view searchText, std::string_view fieldText) {
  return WordIndex().TextOccurrences(searchText, fieldText);
}

}  // namespace vellum
