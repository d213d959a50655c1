// The engine's field type and subtype codes, shared by the table header, the data file, the
// index keys, the word index, the expression language and the component layer.
// A type code is what byte 84 of a field descriptor holds, the subtype what byte 85 holds.
#pragma once

#include <cstdint>

namespace vellum {

enum TFieldType : uint8_t {
  ftvNone = 0,
  ftvString = 1,      // zero-terminated 8-bit text, stored in size + 1 bytes
  ftvDate = 2,        // signed 32-bit day number, 1 January 0001 is day 1
  ftvBlob = 3,        // 8-byte reference to a value in the BLOB file
  ftvBoolean = 4,     // unsigned 16-bit, 0 or 1
  ftvSmallInt = 5,    // signed 16-bit
  ftvInteger = 6,     // signed 32-bit (subtype 29: auto-increment)
  ftvFloat = 7,       // 64-bit float (subtype 21: money)
  ftvBcd = 8,         // BCD number, 34 bytes stored
  ftvBytes = 9,       // fixed-length bytes
  ftvTime = 10,       // signed 32-bit milliseconds since midnight
  ftvTimeStamp = 11,  // 64-bit float: day number * 86,400,000 + milliseconds of the day
  ftvWord = 12,       // unsigned 16-bit
  ftvCardinal = 13,   // unsigned 32-bit
  ftvExtended = 14,   // 80-bit float
  ftvVarBytes = 15,   // variable-length bytes
  ftvLargeInt = 18,   // signed 64-bit
};

enum TFieldSubType : uint8_t {
  fstNone = 0,
  fstMoney = 21,
  fstMemo = 22,
  fstBinary = 23,
  fstFmtMemo = 24,
  fstGraphic = 26,
  fstTypedBinary = 28,
  fstAutoInc = 29,
  fstFixedChar = 31,
  fstWideString = 32,
};

}  // namespace vellum
