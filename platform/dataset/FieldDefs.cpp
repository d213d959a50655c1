/*
 * Holds field and index definitions in plain vectors and finds them by a linear scan with
 * SameText, so when a name occurs twice the first one wins. IndexOf reports a missing name as -1,
 * and Find turns that into an exception. Adding does not check for duplicates. Matching an index
 * by its fields goes through SplitFieldNames on both sides, so blanks and empty parts do not
 * affect the comparison.
 */
#include "platform/dataset/FieldDefs.h"

#include "platform/dataset/Component.h"
#include "platform/dataset/Exception.h"

namespace kelvane {

const char* FieldTypeName(TFieldType type) {
  // Indexed by the enumerator's value, so the order must follow TFieldType exactly: ftSmallint is
  // 2 and picks "Smallint". A type inserted in the enum needs its name at the same place here.
  static const char* const kNames[] = {
      "Unknown",     "String",    "Smallint",  "Integer",    "Word",     "Boolean",    "Float",
      "Currency",    "BCD",       "Date",      "Time",       "DateTime", "Bytes",      "VarBytes",
      "AutoInc",     "Blob",      "Memo",      "Graphic",    "FmtMemo",  "ParadoxOle", "DBaseOle",
      "TypedBinary", "Cursor",    "FixedChar", "WideString", "Largeint", "ADT",        "Array",
      "Reference",   "DataSet",   "OraBlob",   "OraClob",    "Variant",  "Interface",  "IDispatch",
      "Guid",        "TimeStamp", "FMTBcd"};
  const auto index = static_cast<size_t>(type);
  // A negative value becomes a huge size_t in the cast, so this one test covers both ends of the
  // range.
  return index < std::size(kNames) ? kNames[index] : "Unknown";
}

bool IsBlobType(TFieldType type) {
  switch (type) {
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob:
    case ftOraClob:
      return true;
    default:
      return false;
  }
}

TFieldDef& TFieldDefs::Add(const std::string& name, TFieldType type, int size, bool required) {
  TFieldDef& def = AddDef();
  def.Name = name;
  def.DataType = type;
  def.Size = size;
  def.Required = required;
  return def;
}

TFieldDef& TFieldDefs::AddDef() {
  items_.emplace_back();
  // Count() already includes the new item, so the first definition gets 1. The returned reference
  // points into the vector and may dangle after the next addition.
  items_.back().FieldNo = Count();
  return items_.back();
}

int TFieldDefs::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(items_[i].Name, name)) return i;
  return -1;
}

const TFieldDef& TFieldDefs::Find(const std::string& name) const {
  const int index = IndexOf(name);
  if (index < 0) DatabaseError("Field '" + name + "' not found");
  return items_[index];
}

TIndexDef& TIndexDefs::Add(const std::string& name, const std::string& fields,
                           TIndexOptions options) {
  items_.push_back(TIndexDef{name, fields, options});
  return items_.back();
}

int TIndexDefs::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(items_[i].Name, name)) return i;
  return -1;
}

const TIndexDef& TIndexDefs::Find(const std::string& name) const {
  const int index = IndexOf(name);
  if (index < 0) DatabaseError("Index '" + name + "' not found");
  return items_[index];
}

const TIndexDef* TIndexDefs::FindIndexForFields(const std::string& fields) const {
  const std::vector<std::string> wanted = SplitFieldNames(fields);
  for (const TIndexDef& def : items_) {
    const std::vector<std::string> have = SplitFieldNames(def.Fields);
    // Lists of different length never match, so an index on "A;B" is not found for "A". Order
    // counts too: "B;A" does not match it.
    if (have.size() != wanted.size()) continue;
    bool same = true;
    for (size_t i = 0; i < have.size() && same; ++i) same = SameText(have[i], wanted[i]);
    if (same) return &def;
  }
  return nullptr;
}

std::vector<std::string> SplitFieldNames(const std::string& fields) {
  std::vector<std::string> names;
  size_t start = 0;
  // With <= an empty text still makes one pass, which yields nothing. The last part sets start to
  // size + 1 and ends the loop: "a; b" has size 4, gives "a" and "b", and leaves start at 5.
  while (start <= fields.size()) {
    size_t end = fields.find(';', start);
    if (end == std::string::npos) end = fields.size();
    std::string part = fields.substr(start, end - start);
    const size_t first = part.find_first_not_of(" \t");
    const size_t last = part.find_last_not_of(" \t");
    if (first != std::string::npos) names.push_back(part.substr(first, last - first + 1));
    start = end + 1;
  }
  return names;
}

}  // namespace kelvane
