// TFieldType, TFieldDef(s), TIndexDef(s): the class library's field and index definitions.
//
// A data set describes its columns with field definitions (name, type, size, required) and
// its indexes with index definitions (name, field names joined by ";", options). Tables are
// created from them; an open data set fills them from what its cursor reports.
// Ownership: each list owns its items; items keep a back pointer to nothing.
// Thread use: with the data set that holds them.
// Invariants:
//   1. Names in one list compare without regard to case; Find raises for an unknown name.
//   2. Field numbers of TFieldDefs items are their 1-based positions unless set otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

enum TFieldType {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftCursor,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
  ftOraBlob,
  ftOraClob,
  ftVariant,
  ftInterface,
  ftIDispatch,
  ftGuid,
  ftTimeStamp,
  ftFMTBcd,
};

const char* FieldTypeName(TFieldType type);
// True for the types whose values live outside the record (read through a BLOB stream).
bool IsBlobType(TFieldType type);

struct TFieldDef {
  std::string Name;
  TFieldType DataType = ftUnknown;
  int Size = 0;
  int Precision = 0;
  bool Required = false;
  int FieldNo = 0;
};

class TFieldDefs {
 public:
  // Appends a definition; its FieldNo is its 1-based position.
  TFieldDef& Add(const std::string& name, TFieldType type, int size = 0, bool required = false);
  TFieldDef& AddDef();
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  TFieldDef& operator[](int index) { return items_.at(index); }
  const TFieldDef& operator[](int index) const { return items_.at(index); }
  int IndexOf(const std::string& name) const;
  // Raises EDatabaseError "Field '%s' not found" for an unknown name.
  const TFieldDef& Find(const std::string& name) const;

 private:
  std::vector<TFieldDef> items_;
};

enum TIndexOption : uint32_t {
  ixPrimary = 1u << 0,
  ixUnique = 1u << 1,
  ixDescending = 1u << 2,
  ixCaseInsensitive = 1u << 3,
  ixExpression = 1u << 4,
  ixNonMaintained = 1u << 5,
};
using TIndexOptions = uint32_t;

struct TIndexDef {
  std::string Name;
  std::string Fields;  // field names separated by ";"
  TIndexOptions Options = 0;
};

class TIndexDefs {
 public:
  TIndexDef& Add(const std::string& name, const std::string& fields, TIndexOptions options);
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  TIndexDef& operator[](int index) { return items_.at(index); }
  const TIndexDef& operator[](int index) const { return items_.at(index); }
  int IndexOf(const std::string& name) const;
  // Raises EDatabaseError "Index '%s' not found" for an unknown name.
  const TIndexDef& Find(const std::string& name) const;
  // The first index whose fields are `fields` (case-insensitive), or null.
  const TIndexDef* FindIndexForFields(const std::string& fields) const;

 private:
  std::vector<TIndexDef> items_;
};

// Splits "a;b;c" into its names, trimmed; empty parts are dropped.
std::vector<std::string> SplitFieldNames(const std::string& fields);

}  // namespace kelvane
