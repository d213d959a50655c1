// Definitions shared by the storage tests: field builders, the guide's book table (id
// auto-increment, pdfname string 100, text memo) and a small word-indexed table of notes.
#pragma once

#include <cstdint>
#include <string>

#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/storage/table/TableHeader.h"

namespace vellum::testing {

inline TFieldDescriptor MakeField(uint16_t number, const std::string& name, uint8_t type,
                                  uint8_t subType = 0, uint8_t size = 0) {
  TFieldDescriptor field;
  field.FieldNumber = number;
  field.Name.Set(name);
  field.Type = type;
  field.SubType = subType;
  field.Size = size;
  return field;
}

inline TIndexDescriptor MakeIndex(const std::string& name, std::initializer_list<uint16_t> fields,
                                  bool unique) {
  TIndexDescriptor index;
  index.Name.Set(name);
  index.Unique = unique ? 1 : 0;
  index.FieldCount = static_cast<uint8_t>(fields.size());
  int i = 0;
  for (uint16_t number : fields) index.FieldNumbers[i++] = number;
  return index;
}

// The book table: one record per page of the guide.
inline TTableDefinition BookDefinition() {
  TTableDefinition definition;
  definition.UserMajorVersion = 1;
  definition.BlobBlockSize = 64;
  definition.Fields = {MakeField(1, "id", ftvInteger, fstAutoInc),
                       MakeField(2, "pdfname", ftvString, 0, 100),
                       MakeField(3, "text", ftvBlob, fstMemo)};
  definition.PrimaryIndex = MakeIndex("", {1}, true);
  return definition;
}

// id auto-increment (unique primary), name string 20 (secondary "byName"), note memo in
// 64-byte blocks, a word index over name and note.
inline TTableDefinition NotesDefinition() {
  TTableDefinition d;
  d.BlobBlockSize = 64;
  d.Fields = {MakeField(1, "id", ftvInteger, fstAutoInc), MakeField(2, "name", ftvString, 0, 20),
              MakeField(3, "note", ftvBlob, fstMemo)};
  d.PrimaryIndex = MakeIndex("", {1}, true);
  d.SecondaryIndexes = {MakeIndex("byName", {2}, false)};
  d.HasTextIndex = true;
  d.TextIndex = MakeIndex("", {2, 3}, false);
  return d;
}

}  // namespace vellum::testing
