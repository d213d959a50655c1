// The table component's definitions and their engine form.
//
// TRestructureFieldDefs and TRestructureIndexDefs are the lists a table component fills
// before it restructures its table; the functions below turn the class library's field and
// index definitions into the engine's 768-byte field records and 120-byte index records, and
// map the engine's type codes back to field types.
//
// Field type map (class library type -> engine type, subtype):
//   ftString 1,0  ftSmallint 5,0  ftInteger 6,0  ftWord 12,0  ftBoolean 4,0  ftFloat 7,0
//   ftCurrency 7,21  ftBCD 8,0  ftDate 2,0  ftTime 10,0  ftDateTime 11,0  ftBytes 9,0
//   ftVarBytes 15,0  ftAutoInc 6,29  ftBlob and the OLE and Oracle kinds 3,0  ftMemo 3,22
//   ftGraphic 3,26  ftFmtMemo 3,24  ftTypedBinary 3,28  ftFixedChar 1,31  ftWideString 1,32
//   ftLargeint 18,0  ftGuid 1,0  ftCursor 17  ftADT 20  ftArray 21  ftReference 22
//   ftDataSet 23  every other type 0,0
//
// Ownership: each list owns its items. Thread use: with the table component.
// Invariants:
//   1. Names in one list are unique without regard to case; a restructure field list holds
//      no empty name and only sizes its type allows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/table/TableHeader.h"
#include "platform/dataset/FieldDefs.h"

namespace vellum {

struct TEngineType {
  uint8_t Type = 0;
  uint8_t SubType = 0;
};
TEngineType EngineTypeOf(kelvane::TFieldType type);

// The class library's field type and size of a stored field, from its record; false when the
// type gets no field definition (0, 14, 16, 17 and above 23).
bool FieldTypeOfDescriptor(const TFieldDescriptor& descriptor, kelvane::TFieldType& type,
                           int& size);

struct TRestructureFieldDef {
  std::string Name;
  kelvane::TFieldType DataType = kelvane::ftUnknown;
  bool Required = false;
  uint16_t Size = 0;
  int32_t FieldNo = 0;
  std::string DefaultValue;
  std::string MinValue;
  std::string MaxValue;
  std::string Description;
  uint8_t CharCase = 0;  // 0 unchanged, 1 lower case, 2 upper case
};

class TRestructureFieldDefs {
 public:
  // Raises "Field name missing", "Duplicate field name '%s'" or "Invalid field size".
  TRestructureFieldDef& Add(int32_t fieldNo, const std::string& name, kelvane::TFieldType type,
                            uint16_t size, bool required, const std::string& defaultValue,
                            const std::string& minValue, const std::string& maxValue,
                            const std::string& description, uint8_t charCase);
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  const TRestructureFieldDef& operator[](int index) const { return items_.at(index); }
  int IndexOf(const std::string& name) const;
  // Raises "Field '%s' not found".
  const TRestructureFieldDef& FieldByName(const std::string& name) const;

 private:
  std::vector<TRestructureFieldDef> items_;
};

struct TRestructureIndexDef {
  std::string Name;
  std::string Fields;  // names separated by ";"
  kelvane::TIndexOptions Options = 0;
  uint8_t Compression = kcNone;
};

class TRestructureIndexDefs {
 public:
  // Raises "Duplicate index name '%s'".
  TRestructureIndexDef& Add(const std::string& name, const std::string& fields,
                            kelvane::TIndexOptions options, uint8_t compression);
  void Clear() { items_.clear(); }
  void Assign(const TRestructureIndexDefs& other) { items_ = other.items_; }
  void Delete(int index);
  int Count() const { return static_cast<int>(items_.size()); }
  const TRestructureIndexDef& operator[](int index) const { return items_.at(index); }
  int IndexOf(const std::string& name) const;

 private:
  std::vector<TRestructureIndexDef> items_;
};

// The engine record of one field definition: number, name (30 characters at most), type and
// subtype from the map, size for ftString, ftBytes, ftVarBytes and ftFixedChar, decimals (the
// size) for ftBCD, the required flag.
TFieldDescriptor BuildFieldDescriptor(int32_t fieldNo, const std::string& name,
                                      kelvane::TFieldType type, int size, bool required);
// The same for a restructure item, with its value texts (50 characters at most), description
// and character case.
TFieldDescriptor BuildFieldDescriptor(const TRestructureFieldDef& def);

// The engine record of one index: name, descending (all 16 per-field flags with it),
// case-insensitive, unique, compression and the field numbers of the first 16 names of
// `fields`; every name must be a field of `fieldNames` (in field-number order), else
// "Field '%s' not found". ixPrimary is not stored: the primary index is slot 0.
TIndexDescriptor BuildIndexDescriptor(const std::string& name, const std::string& fields,
                                      kelvane::TIndexOptions options, uint8_t compression,
                                      const std::vector<std::string>& fieldNames);

// The index records of a table in their slots: when the first definition (after moving a
// primary one to the front) is primary, it takes slot 0 and the others follow as secondary
// indexes; otherwise the primary slot is an all-zero record and all are secondary.
struct TIndexLayout {
  TIndexDescriptor Primary;  // all zero when the table has no primary index
  std::vector<TIndexDescriptor> Secondary;
};
TIndexLayout LayOutIndexes(const std::vector<TRestructureIndexDef>& indexes,
                           const std::vector<std::string>& fieldNames);
std::vector<TRestructureIndexDef> IndexesOf(const kelvane::TIndexDefs& defs);
std::vector<TRestructureIndexDef> IndexesOf(const TRestructureIndexDefs& defs);

}  // namespace vellum
