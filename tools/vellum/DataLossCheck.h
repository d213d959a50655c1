// The check a restructuring runs before it changes anything: every live value of the table is
// carried over to the new field definitions in memory, and each value that would not come
// back as it was counts as a loss.
//
// Losses, by field of the old table:
//   - a dropped field that holds data (any record where it is not blank);
//   - a text, or the text form of another value, longer than its new string size;
//   - a number outside the range of its new type;
//   - a value that converts but does not convert back to itself (digits, decimals or a time
//     of day lost), or that does not convert at all.
//   - a value that is not blank where a BLOB field becomes another type, or another type a
//     BLOB field: the copy carries BLOB values only from BLOB field to BLOB field.
// A value "comes back as it was" when converting it to the new definition and back gives the
// same text form under the old definition, so "12.50" in a bcd field of two decimals kept as
// a float is no loss while 12.25 kept as an integer is.
//
// Ownership: plain values; the cursor stays the caller's. Thread use: the cursor's thread.
// Invariants:
//   1. Each (field, reason) appears once, with the number of records that show it and the key
//      of the first of them in the cursor's order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/cursor/DataCursor.h"
#include "tools/vellum/TextCodec.h"

namespace kelvane {

struct TDataLoss {
  std::string Field;   // the old field's name, UTF-8
  std::string Reason;  // "a text longer than 5 characters", ...
  bool Dropped = false;
  int32_t Records = 0;
  std::string FirstKey;  // "id=3", or "record 7" when the table has no primary key
};

// Requires: the cursor is open on the table as it is now; `fields` are the new definitions,
// each carrying the field number of the old field it continues (0 or an unused number: new).
std::vector<TDataLoss> FindDataLosses(vellum::TDataCursor& cursor,
                                      const std::vector<vellum::TFieldDescriptor>& fields,
                                      const TTextCodec& codec);

// "field "title": a text longer than 5 characters in 1 record (the first: id=1)"
std::string DataLossText(const TDataLoss& loss);

}  // namespace kelvane
