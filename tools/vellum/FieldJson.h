// Field values of a record image as JSON, and back.
//
//   string, fixedchar, memo, fmtmemo   JSON strings (UTF-8; the table's code page inside)
//   smallint, integer, word, autoinc,  JSON integers
//   largeint
//   float, currency                    JSON numbers
//   bcd                                JSON strings with the field's decimals ("12.50"), so no
//                                      digit is lost; numbers are taken on input too
//   boolean                            true / false
//   date, time, timestamp              "yyyy-mm-dd", "hh:mm:ss[.zzz]", date and time
//   bytes, varbytes, blob, graphic     hexadecimal strings of the stored bytes
//   blank field                        null
//
// Input goes through the engine's value conversion from text (ValueConvert.h), so the same
// texts as a filter constant are taken. A text longer than its field, a value that does not
// convert and a number out of its type's range are errors naming the field; nothing is cut.
//
// Ownership: none. Thread use: the cursor's thread.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/storage/cursor/DataCursor.h"
#include "tools/vellum/TextCodec.h"

namespace kelvane {

// The stored bytes of field `number` of `image` (the storage form of ValueConvert.h: texts
// without their zero, 4 bytes for an auto-increment field); false when it is blank. BLOB
// values are read whole.
bool FieldStoredValue(vellum::TDataCursor& cursor, const uint8_t* image, uint16_t number,
                      std::string& value);
// The value of field `number` of `image` (a record image of the cursor's table).
nlohmann::json FieldToJson(vellum::TDataCursor& cursor, const uint8_t* image, uint16_t number,
                           const TTextCodec& codec);
// The value as plain text for the csv and table formats ("" for blank).
std::string FieldToText(vellum::TDataCursor& cursor, const uint8_t* image, uint16_t number,
                        const TTextCodec& codec);
// Stores a JSON value into field `number` of `image` (null makes it blank). BLOB values are
// opened on the cursor for the image and saved with its next post.
void FieldFromJson(vellum::TDataCursor& cursor, uint8_t* image, uint16_t number,
                   const nlohmann::json& value, const TTextCodec& codec);

}  // namespace kelvane
