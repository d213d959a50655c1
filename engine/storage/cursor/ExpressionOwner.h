// TExpressionOwner: what expression checking and evaluation need from the table whose records
// an expression is evaluated on. For filters the data cursor implements it; tests use a fake.
//
// Field numbers are 1-based, as in the table header (TableHeader.h). The record image is the
// one the cursor hands to EvaluateExpression; the owner reads fields out of it in the layout
// of TableDefinition.h.
//
// Ownership: the owner outlives every tree checked or evaluated against it; nodes keep plain
// references to it (TExpToken::OwnerTable) and never free it.
// Thread use: the owner's thread (one cursor, one thread at a time).
// Invariants:
//   1. FieldDefinition(n) is valid for 1 <= n <= FieldCount() and stays unchanged while a
//      tree resolved against the owner is in use.
//   2. GetField and ReadBlobValue read only the image they are given and the BLOB file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/storage/table/TableHeader.h"

namespace vellum {

class TExpressionOwner {
 public:
  virtual ~TExpressionOwner() = default;

  virtual uint16_t FieldCount() const = 0;
  // Requires: 1 <= number <= FieldCount().
  virtual const TFieldDescriptor& FieldDefinition(uint16_t number) const = 0;

  // The field's value in the image: true when it is blank. Otherwise the value bytes follow
  // the null flag and are copied into value: the stored length for most types, the 4-byte
  // BLOB reference for a BLOB field, the 4 bytes at image offset 5 for an auto-increment
  // field (never blank). value has room for 255 bytes. A bad field number raises VELLUM_OUTOFRANGE.
  virtual bool GetField(uint16_t number, const uint8_t* image, uint8_t* value) = 0;

  // The whole value of the BLOB field in the image, read through the BLOB file; empty when
  // the field is blank. Failures are raised with their codes.
  virtual void ReadBlobValue(const uint8_t* image, uint16_t number, std::string& value) = 0;

  // TEXTSEARCH and TEXTOCCURS on one text under the table's word settings (its word index,
  // settings loaded on first use).
  virtual bool TextSearchMatch(std::string_view searchText, std::string_view fieldText) = 0;
  virtual uint32_t TextOccurrences(std::string_view searchText, std::string_view fieldText) = 0;

  // The last auto-increment value of the named table; filters have no use for it (0).
  virtual int32_t LastAutoIncValue(std::string_view /*tableName*/) { return 0; }
};

}  // namespace vellum
