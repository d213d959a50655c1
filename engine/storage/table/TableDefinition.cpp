/*
 * Checks table definitions and works out their on-disk layout, both when a table is created and
 * when its data file is opened. Creation runs through CheckTableDefinition, which corrects names,
 * sizes and decimals in place, lays out the record and sets index key lengths; BuildDataHeader
 * belongs after it, because it adds up the stored lengths left there. Opening runs through
 * VerifyDataHeader, which recomputes the layout and compares it with the offsets and record size
 * read from the file. Both paths share the value parsers and StoredLengthOf, so changing a stored
 * length also changes what is expected of existing files.
 */
#include "engine/storage/table/TableDefinition.h"

#include <charconv>
#include <limits>
#include <string>
#include <unordered_set>

#include "engine/storage/table/FieldTypes.h"
#include "engine/support/EngineError.h"
#include "engine/support/LanguageList.h"
#include "engine/support/Locale.h"
#include "engine/support/NameCompare.h"

namespace vellum {
namespace {

// Tabs and other control characters are trimmed along with blanks. The cast to uint8_t keeps
// characters from 128 up, which are negative where char is signed, from being trimmed too. The
// result points into the caller's text and must not outlive it.
std::string_view Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<uint8_t>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<uint8_t>(text[end - 1]) <= ' ') --end;
  return text.substr(begin, end - begin);
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A whole-text integer in [low, high]; an optional sign, then decimal digits.
bool IsIntegerInRange(std::string_view text, int64_t low, int64_t high) {
  // std::from_chars accepts a leading minus but no plus, so one plus is removed first. The test
  // after it refuses "+-5", which would otherwise parse as -5.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return false;
  }
  if (text.empty() || text[0] == '+') return false;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond 64 bits sets the error, and stopping before the end means trailing characters,
  // so "12a" and "12 " both fail.
  if (error != std::errc() || end != text.data() + text.size()) return false;
  return value >= low && value <= high;
}

// [sign] digits [. digits] or [sign] . digits, then an optional exponent.
bool IsDecimalNumber(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Digits on both sides of the point share this count, so "5." and ".5" pass while "." and "+"
  // fail.
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponentDigits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  return i == text.size();
}

// Nine digits at most keep the result within 999,999,999, so the loop cannot overflow a 32-bit
// int. Signs, blanks and empty text fail, and then value is left untouched.
bool ParseSmallNumber(std::string_view text, int& value) {
  if (!AllDigits(text) || text.size() > 9) return false;
  value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return true;
}

// The month indexes the table, so it must already be 1 to 12; ParseDateText checks that first.
// 1900 divides by 100 but not by 400, giving February 28 days, while 2000 divides by 400 and gives
// 29.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Removes one "AM" or "PM" (any case) from the text; returns 0 none, 1 AM, 2 PM.
int TakeMeridiem(std::string& text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    // Clearing bit 0x20 turns a lower-case ASCII letter into its capital, for example 'p' (0x70)
    // into 'P' (0x50).
    const char a = static_cast<char>(text[i] & ~0x20);
    const char m = static_cast<char>(text[i + 1] & ~0x20);
    if ((a == 'A' || a == 'P') && m == 'M') {
      // A second pair stays in the text, and ParseTimeText then fails on it because it is not a
      // digit.
      text.erase(i, 2);
      return a == 'A' ? 1 : 2;
    }
  }
  return 0;
}

bool IsDateOrKeyword(std::string_view text, std::string_view keyword) {
  int y, m, d;
  return SameTextAscii(text, keyword) || ParseDateText(text, y, m, d);
}

bool IsTimeOrKeyword(std::string_view text, std::string_view keyword) {
  int32_t ms;
  return SameTextAscii(text, keyword) || ParseTimeText(text, ms);
}

bool IsTimeStampText(std::string_view text) {
  if (SameTextAscii(text, "CURRENT_TIMESTAMP") || SameTextAscii(text, "CURRENT_DATE") ||
      SameTextAscii(text, "CURRENT_TIME"))
    return true;
  int y, m, d;
  int32_t ms;
  // Without a colon there is no time part, so the text must be a plain date.
  if (text.find(':') == std::string_view::npos) return ParseDateText(text, y, m, d);
  // The first blank separates date from time: "2024-02-29 1:30 PM" splits into the date and "1:30
  // PM". For "1:30 PM" the part before the blank is no date, so control falls through to the
  // time-only parse below.
  const size_t space = text.find(' ');
  if (space != std::string_view::npos && ParseDateText(text.substr(0, space), y, m, d) &&
      ParseTimeText(text.substr(space + 1), ms))
    return true;
  // A time alone, its AM or PM possibly set off by a blank.
  return ParseTimeText(text, ms);
}

// Since this does not return, code after a check can rely on it, as CheckIndexDefinitions does
// when it uses a looked-up field after the null test.
[[noreturn]] void Raise(uint16_t code, std::string_view table, std::string_view field = {},
                        std::string_view index = {}) {
  RaiseEngineError(code, {.table = table, .field = field, .index = index});
}

}  // namespace

uint8_t StoredLengthOf(uint8_t type, uint8_t size) {
  switch (type) {
    case ftvString:
      // A string takes one byte more than its declared size, so size 20 is stored in 21 bytes.
      return static_cast<uint8_t>(size + 1);
    case ftvDate:
    case ftvInteger:
    case ftvTime:
    case ftvCardinal:
      return 4;
    case ftvBlob:
    case ftvFloat:
    case ftvTimeStamp:
    case ftvLargeInt:
      return 8;
    case ftvBoolean:
    case ftvSmallInt:
    case ftvWord:
      return 2;
    case ftvBcd:
      return 34;
    case ftvExtended:
      return 10;
    // ftvBytes and ftvVarBytes land here and take their declared size unchanged.
    default:
      return size;
  }
}

// Follows the stored length except for two types: a BCD takes 8 bytes in a key against 34 in the
// record, and a BLOB gives -1, which a caller must test before adding it to a sum.
int32_t KeyLengthOf(uint8_t type, uint8_t size) {
  switch (type) {
    case ftvBlob:
      return -1;
    case ftvBcd:
      return 8;
    default:
      return StoredLengthOf(type, size);
  }
}

bool TypeHasSize(uint8_t type) {
  return type == ftvString || type == ftvBytes || type == ftvVarBytes;
}

bool IsAutoIncField(const TFieldDescriptor& field) {
  return field.Type == ftvInteger && field.SubType == fstAutoInc;
}

bool IsNameStart(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

std::string UpperName(std::string_view name) {
  return UpperLocaleName(name);
}

bool SameName(std::string_view a, std::string_view b) {
  return SameTextLocale(a, b);
}

// An integer followed by a string of size 10 gets offsets 9 and 14 and a record size of 26: 9 + (4
// + 1) = 14, then 14 + (11 + 1) = 26. The offset addresses the null flag, except for an
// auto-increment field, which points into the record header. The running total is 32 bits wide, so
// a record too large for the 16-bit offsets still shows in the result.
int32_t LayoutRecord(std::span<TFieldDescriptor> fields) {
  int32_t offset = kRecordHeaderSize;
  for (TFieldDescriptor& field : fields) {
    field.StoredLength = StoredLengthOf(field.Type, field.Size);
    field.StoredDecimals = field.Decimals;
    if (field.NotStored) {
      field.Offset = 0;
    } else if (IsAutoIncField(field)) {
      field.Offset = kAutoIncOffset;
    } else {
      field.Offset = static_cast<uint16_t>(offset);
      offset += field.StoredLength + 1;
    }
  }
  return offset;
}

int32_t KeyFieldsLength(const TIndexDescriptor& index, std::span<const TFieldDescriptor> fields) {
  int32_t length = 0;
  // FieldCount is a single byte that Decode takes as it comes, so it is capped here before it
  // bounds the reads of FieldNumbers.
  const int count = index.FieldCount > kMaxIndexFields ? kMaxIndexFields : index.FieldCount;
  for (int i = 0; i < count; ++i) {
    const TFieldDescriptor* found = nullptr;
    for (const TFieldDescriptor& field : fields)
      if (field.FieldNumber == index.FieldNumbers[i]) found = &field;
    if (found == nullptr) return -1;
    const int32_t keyLength = KeyLengthOf(found->Type, found->Size);
    if (keyLength < 0) return -1;
    // The extra byte is the key field's null byte. An integer and a string of size 20 give (4 + 1)
    // + (21 + 1) = 27, and IndexKeyLength makes that 31 for a non-unique index.
    length += keyLength + 1;
  }
  return length;
}

int32_t IndexKeyLength(const TIndexDescriptor& index, std::span<const TFieldDescriptor> fields) {
  const int32_t length = KeyFieldsLength(index, fields);
  if (length < 0) return -1;
  return length + (index.Unique ? 0 : 4);
}

// Splits at the first two hyphens; a third one ends up in the day part and fails the digit test.
// The year is taken literally, so "24-1-5" is a day in the year 24. The outputs may already be
// overwritten when the result is false, so use them only on true.
bool ParseDateText(std::string_view text, int& year, int& month, int& day) {
  const size_t first = text.find('-');
  if (first == std::string_view::npos) return false;
  const size_t second = text.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  if (!ParseSmallNumber(text.substr(0, first), year) ||
      !ParseSmallNumber(text.substr(first + 1, second - first - 1), month) ||
      !ParseSmallNumber(text.substr(second + 1), day))
    return false;
  if (year < 1 || year > 9999 || month < 1 || month > 12) return false;
  return day >= 1 && day <= DaysInMonth(year, month);
}

// Works on a copy because TakeMeridiem erases from the text; body is a view into that copy. The
// output is written only on success.
bool ParseTimeText(std::string_view input, int32_t& milliseconds) {
  std::string text(input);
  const int meridiem = TakeMeridiem(text);
  const std::string_view body = Trim(text);
  int hours = 0, minutes = 0, seconds = 0, millis = 0;
  const size_t colon = body.find(':');
  if (colon == std::string_view::npos) return false;
  if (!ParseSmallNumber(body.substr(0, colon), hours)) return false;
  std::string_view rest = body.substr(colon + 1);
  const size_t colon2 = rest.find(':');
  if (colon2 == std::string_view::npos) {
    if (!ParseSmallNumber(rest, minutes)) return false;
  } else {
    if (!ParseSmallNumber(rest.substr(0, colon2), minutes)) return false;
    std::string_view secondsText = rest.substr(colon2 + 1);
    const size_t dot = secondsText.find('.');
    if (dot != std::string_view::npos) {
      const std::string_view millisText = secondsText.substr(dot + 1);
      // The digits after the point are a count of milliseconds, not a decimal fraction: ".5" is 5
      // ms and ".500" is 500 ms. A point with nothing after it fails.
      if (millisText.size() > 3 || !ParseSmallNumber(millisText, millis)) return false;
      secondsText = secondsText.substr(0, dot);
    }
    if (!ParseSmallNumber(secondsText, seconds)) return false;
  }
  // With AM or PM, 12 is the hour that starts the half day: "12:15 AM" becomes 0:15, or 900,000
  // ms, and "12:15 PM" stays 12:15. "1:30 PM" becomes 13:30, while "13:30 PM" is refused.
  if (meridiem != 0) {
    if (hours > 12) return false;
    if (meridiem == 1 && hours == 12) hours = 0;
    if (meridiem == 2 && hours != 12) hours += 12;
  }
  if (hours > 23 || minutes > 59 || seconds > 59 || millis > 999) return false;
  milliseconds = ((hours * 60 + minutes) * 60 + seconds) * 1000 + millis;
  return true;
}

// Numeric texts are not trimmed, so " 5" is invalid for a numeric field.
bool IsValidValueText(uint8_t type, std::string_view text) {
  if (text.empty()) return true;
  switch (type) {
    case ftvSmallInt:
      return IsIntegerInRange(text, -32768, 32767);
    case ftvWord:
      return IsIntegerInRange(text, 0, 65535);
    case ftvInteger:
      return IsIntegerInRange(text, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max());
    // The limits are passed as 64-bit values, so the unsigned maximum 4,294,967,295 is compared
    // without wrapping.
    case ftvCardinal:
      return IsIntegerInRange(text, 0, std::numeric_limits<uint32_t>::max());
    // These limits exclude nothing that parses; a text such as "9223372036854775808" is refused by
    // the parse error instead.
    case ftvLargeInt:
      return IsIntegerInRange(text, std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max());
    case ftvBoolean:
      return SameTextAscii(text, "TRUE") || SameTextAscii(text, "FALSE");
    case ftvFloat:
    case ftvBcd:
    case ftvExtended:
      return IsDecimalNumber(text);
    case ftvDate:
      return IsDateOrKeyword(text, "CURRENT_DATE");
    case ftvTime:
      return IsTimeOrKeyword(text, "CURRENT_TIME");
    case ftvTimeStamp:
      return IsTimeStampText(text);
    default:
      return true;  // strings, bytes and every other type take any text
  }
}

// Language 0 is answered before the operating system is asked, whatever the sort identifier.
bool IsTableLocaleKnown(int16_t languageId, int16_t sortId) {
  if (languageId == 0) return true;
  return IsLocaleInstalled(
      MakeLocaleId(static_cast<uint16_t>(languageId), static_cast<uint16_t>(sortId)));
}

void CheckTablePassword(bool encrypted, std::string_view password, std::string_view tableName) {
  if (!encrypted) return;
  // Blanks matter in two ways: a password made of nothing else counts as empty, yet leading and
  // trailing ones count towards the length, which may be at most 15 bytes.
  if (Trim(password).empty() || password.size() >= 16) Raise(VELLUM_INVALIDPASSWORD, tableName);
}

void CheckTableLocale(int16_t languageId, int16_t sortId, std::string_view tableName) {
  RequireLocaleInstalled(static_cast<uint16_t>(languageId), static_cast<uint16_t>(sortId),
                         tableName);
}

void CheckFieldDefinitions(std::span<TFieldDescriptor> fields, std::string_view tableName) {
  std::unordered_set<std::string> names;
  std::unordered_set<uint16_t> numbers;
  for (TFieldDescriptor& field : fields) {
    // The name is copied out before Set overwrites the descriptor. Cutting comes before the
    // duplicate test, so two names that differ only beyond the length limit collide.
    const std::string name(Trim(field.Name.Get()).substr(0, kMaxFieldNameLength));
    field.Name.Set(name);
    // The emptiness test must come first, as name[0] is read next. Duplicates are found in
    // UpperName form, so names differing only in case clash.
    if (name.empty() || !IsNameStart(static_cast<uint8_t>(name[0])) ||
        !names.insert(UpperName(name)).second)
      Raise(VELLUM_INVALIDFIELDNAME, tableName, name);
    // Indexes refer to fields by number, so a number used twice would make that lookup ambiguous.
    if (!numbers.insert(field.FieldNumber).second) Raise(VELLUM_INVALIDFLDTYPE, tableName, name);
    if (field.Type == ftvNone) Raise(VELLUM_INVALIDFLDTYPE, tableName, name);
    if (TypeHasSize(field.Type)) {
      if (field.Size < 1 || field.Size > kMaxStringSize)
        Raise(VELLUM_INVALIDFLDTYPE, tableName, name);
    } else {
      // VerifyDataHeader demands size 0 for these types, and decimals of 0 for types other than
      // BCD, so stray values left here would make the created file fail to open.
      field.Size = 0;
    }
    if (field.Type != ftvBcd) field.Decimals = 0;
    if (!IsValidValueText(field.Type, field.DefaultValue.Get()) ||
        !IsValidValueText(field.Type, field.MinValue.Get()) ||
        !IsValidValueText(field.Type, field.MaxValue.Get()))
      Raise(VELLUM_INVALIDVCHKSTRUCT, tableName, name);
    // LayoutRecord and VerifyDataHeader can handle a not-stored field, but a new table may not
    // define one.
    if (field.NotStored) Raise(VELLUM_INVALIDFLDTYPE, tableName, name);
  }
}

void CheckIndexDefinitions(TTableDefinition& definition, std::string_view tableName) {
  const std::span<const TFieldDescriptor> fields(definition.Fields);

  // Shared by the primary, secondary and text indexes: checks that the key fields exist and suit
  // the kind of index, then sets KeyLength in the descriptor.
  auto checkKeyFields = [&](TIndexDescriptor& index, bool textIndex) {
    const std::string indexName = index.Name.Get();
    if (index.FieldCount > kMaxIndexFields) Raise(VELLUM_INDEXLIMIT, tableName, {}, indexName);
    for (int i = 0; i < index.FieldCount; ++i) {
      const TFieldDescriptor* found = nullptr;
      for (const TFieldDescriptor& field : fields)
        if (field.FieldNumber == index.FieldNumbers[i]) found = &field;
      if (found == nullptr)
        Raise(VELLUM_INVALIDIDXDESC, tableName, std::to_string(index.FieldNumbers[i]), indexName);
      // A text index takes strings and memo BLOBs; the other indexes take whatever is not a BLOB.
      const bool searchable = textIndex ? (found->Type == ftvString ||
                                           (found->Type == ftvBlob && found->SubType == fstMemo))
                                        : found->Type != ftvBlob;
      if (!searchable) Raise(VELLUM_SEARCHCOLREQD, tableName, found->Name.Get(), indexName);
    }
    if (textIndex) {
      // The length is fixed rather than summed, because a memo field would make KeyFieldsLength
      // return -1.
      index.KeyLength = kTextIndexKeyLength;
      return;
    }
    // This cannot be -1 here: the loop above has already refused unknown field numbers and BLOB
    // fields.
    const int32_t length = KeyFieldsLength(index, fields);
    if (length > kMaxKeyFieldsLength) Raise(VELLUM_INVALIDKEY, tableName, {}, indexName);
    index.KeyLength = static_cast<int16_t>(length + (index.Unique ? 0 : 4));
  };

  TIndexDescriptor& primary = definition.PrimaryIndex;
  primary.Name.Set("");
  primary.Unique = 1;
  checkKeyFields(primary, false);

  // Seeding the list with the two reserved names makes a user index of either name fail as a
  // duplicate.
  std::vector<std::string> seen = {std::string(kDeletedIndexName), std::string(kTextIndexName)};
  for (TIndexDescriptor& index : definition.SecondaryIndexes) {
    const std::string name(Trim(index.Name.Get()));
    index.Name.Set(name);
    // checkKeyFields repeats this test, but doing it here lets the field limit be reported ahead
    // of a bad or duplicate name.
    if (index.FieldCount > kMaxIndexFields) Raise(VELLUM_INDEXLIMIT, tableName, {}, name);
    if (name.empty()) Raise(VELLUM_INDEXNAMEREQUIRED, tableName);
    if (!IsNameStart(static_cast<uint8_t>(name[0])))
      Raise(VELLUM_INVALIDINDEXNAME, tableName, {}, name);
    for (const std::string& other : seen)
      if (SameName(name, other)) Raise(VELLUM_INDEXEXISTS, tableName, {}, name);
    seen.push_back(name);
    checkKeyFields(index, false);
  }

  if (definition.HasTextIndex) {
    definition.TextIndex.Name.Set(kTextIndexName);
    checkKeyFields(definition.TextIndex, true);
  }
}

// Changes are made in place as the checks proceed, so a definition that raises partway is left
// partly normalised.
void CheckTableDefinition(TTableDefinition& definition, std::string_view tableName) {
  CheckTablePassword(definition.Encrypted, definition.Password, tableName);
  CheckTableLocale(definition.LanguageId, definition.SortId, tableName);
  if (definition.Fields.size() > static_cast<size_t>(kMaxFields)) Raise(VELLUM_FLDLIMIT, tableName);
  if (definition.SecondaryIndexes.size() > static_cast<size_t>(kMaxSecondaryIndexes))
    Raise(VELLUM_INDEXLIMIT, tableName);
  if (definition.BlobBlockSize < static_cast<uint32_t>(kMinBlobBlockSize))
    Raise(VELLUM_BLOBLIMIT, tableName);
  CheckFieldDefinitions(definition.Fields, tableName);
  int32_t blobFields = 0;
  for (const TFieldDescriptor& field : definition.Fields)
    if (field.Type == ftvBlob) ++blobFields;
  if (blobFields > kMaxBlobFields) Raise(VELLUM_BLOBLIMIT, tableName);
  // Must follow CheckFieldDefinitions, which clears sizes that would otherwise count towards
  // stored lengths, and must precede BuildDataHeader, which reads the lengths set here.
  if (LayoutRecord(definition.Fields) > kMaxRecordSize) Raise(VELLUM_RECTOOBIG, tableName);
  CheckIndexDefinitions(definition, tableName);
}

TDataFileHeader BuildDataHeader(const TTableDefinition& definition) {
  TDataFileHeader header;
  header.BlobBlockSize = definition.BlobBlockSize;
  header.Version = kDataFileVersion;
  header.FirstFreeRecord = 0;
  // Record numbers start at 1, so a file with no slots has 1 as its next number, which is what
  // VerifyDataHeader expects of it.
  header.NextRecordNumber = 1;
  header.LastAutoInc = 0;
  int32_t recordSize = kRecordHeaderSize;
  int16_t blobFields = 0;
  for (const TFieldDescriptor& field : definition.Fields) {
    // Repeats the sum made by LayoutRecord, which cannot be called on a const definition.
    // StoredLength must therefore be set already.
    if (!field.NotStored && !IsAutoIncField(field)) recordSize += field.StoredLength + 1;
    if (field.Type == ftvBlob) ++blobFields;
  }
  // The narrowing relies on the record size check made by CheckTableDefinition.
  header.RecordSize = static_cast<uint16_t>(recordSize);
  header.FieldCount = static_cast<uint16_t>(definition.Fields.size());
  header.BlobFieldCount = blobFields;
  header.Description.Set(definition.Description);
  header.Encrypted = definition.Encrypted ? 1 : 0;
  header.LanguageId = definition.LanguageId;
  header.SortId = definition.SortId;
  header.UserMajorVersion = definition.UserMajorVersion;
  header.UserMinorVersion = definition.UserMinorVersion;
  return header;
}

void VerifyDataHeader(const TDataFileHeader& header, std::span<TFieldDescriptor> fields,
                      int64_t fileSize, std::string_view tableName) {
  // The version comes first, since the remaining checks assume this version's layout.
  if (header.Version != kDataFileVersion) Raise(VELLUM_OLDVERSION, tableName);
  CheckTableLocale(header.LanguageId, header.SortId, tableName);
  if (header.FieldCount > kMaxFields || fields.size() != header.FieldCount)
    Raise(VELLUM_HEADERCORRUPT, tableName);

  std::unordered_set<std::string> names;
  std::unordered_set<uint16_t> numbers;
  int32_t offset = kRecordHeaderSize;
  for (size_t position = 0; position < fields.size(); ++position) {
    TFieldDescriptor& field = fields[position];
    // The value read from the file is overwritten rather than compared, so the offsets below are
    // judged against computed lengths.
    field.StoredLength = StoredLengthOf(field.Type, field.Size);
    field.StoredDecimals = field.Decimals;
    const uint8_t nameLength = field.Name.Length();
    const std::string name = UpperName(field.Name.Get());
    // The order of terms matters: the length test guards name[0]. The last term makes field
    // numbers run 1, 2, 3 in file order, so a field's number also gives its position.
    const bool valid = nameLength >= 1 && nameLength <= kMaxFieldNameLength &&
                       IsNameStart(static_cast<uint8_t>(name[0])) && names.insert(name).second &&
                       numbers.insert(field.FieldNumber).second && field.Type != ftvNone &&
                       (TypeHasSize(field.Type) ? field.Size <= kMaxStringSize : field.Size == 0) &&
                       IsValidValueText(field.Type, field.DefaultValue.Get()) &&
                       IsValidValueText(field.Type, field.MinValue.Get()) &&
                       IsValidValueText(field.Type, field.MaxValue.Get()) &&
                       (field.Type == ftvBcd || field.Decimals == 0) &&
                       field.FieldNumber == position + 1;
    if (!valid) Raise(VELLUM_HEADERCORRUPT, tableName, field.Name.Get());
    if (field.NotStored) continue;
    if (IsAutoIncField(field)) {
      if (field.Offset != kAutoIncOffset) Raise(VELLUM_HEADERCORRUPT, tableName, field.Name.Get());
    } else {
      // offset is not cut to 16 bits, so a layout that outgrows the 16-bit Offset cannot match by
      // wrapping round.
      if (field.Offset != offset) Raise(VELLUM_HEADERCORRUPT, tableName, field.Name.Get());
      offset += field.StoredLength + 1;
    }
  }
  // Passing this also proves the record size is at least the record header's size, so the division
  // below cannot be by zero.
  if (header.RecordSize != offset) Raise(VELLUM_HEADERCORRUPT, tableName);

  const int64_t dataBytes =
      fileSize - kDataHeaderSize - static_cast<int64_t>(kFieldDescriptorSize) * header.FieldCount;
  if (dataBytes < 0 || dataBytes % header.RecordSize != 0) Raise(VELLUM_HEADERCORRUPT, tableName);
  const int64_t slots = dataBytes / header.RecordSize;
  // Slots are numbered from 1 without gaps. With 50-byte records, 150 data bytes are 3 slots, so
  // the next number must be 4 and the first free record 0 to 3, where 0 means none. Widening
  // before the subtraction avoids overflow on an extreme stored number.
  if (slots != static_cast<int64_t>(header.NextRecordNumber) - 1 || header.FirstFreeRecord < 0 ||
      header.FirstFreeRecord > slots)
    Raise(VELLUM_HEADERCORRUPT, tableName);
}

}  // namespace vellum
