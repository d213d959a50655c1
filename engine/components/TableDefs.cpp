/*
 * Turns field and index definitions into the engine's descriptors, and stored descriptors back
 * into field types. Definitions enter through the two restructure lists, which check names (and,
 * for fields, sizes) as items are added; the Build functions then fill one descriptor per
 * definition through the shared type map. Indexes of either source are first brought to one item
 * type by IndexesOf, and LayOutIndexes then sorts them into the primary slot and the secondary
 * ones. Index fields become numbers here, so the field names passed in must be in field-number
 * order.
 */
#include "engine/components/TableDefs.h"

#include <algorithm>

#include "engine/storage/table/FieldTypes.h"
#include "engine/support/NameCompare.h"
#include "platform/dataset/Component.h"
#include "platform/dataset/Exception.h"

namespace vellum {

using namespace kelvane;

// The map is not one to one. ftGuid and ftWideString both become engine strings, for example, and
// FieldTypeOfDescriptor gives ftString for both, so a type sent through both functions may come
// back as a different one.
TEngineType EngineTypeOf(kelvane::TFieldType type) {
  switch (type) {
    case ftString:
      return {ftvString, fstNone};
    case ftSmallint:
      return {ftvSmallInt, fstNone};
    case ftInteger:
      return {ftvInteger, fstNone};
    case ftWord:
      return {ftvWord, fstNone};
    case ftBoolean:
      return {ftvBoolean, fstNone};
    case ftFloat:
      return {ftvFloat, fstNone};
    case ftCurrency:
      return {ftvFloat, fstMoney};
    case ftBCD:
      return {ftvBcd, fstNone};
    case ftDate:
      return {ftvDate, fstNone};
    case ftTime:
      return {ftvTime, fstNone};
    case ftDateTime:
      return {ftvTimeStamp, fstNone};
    case ftBytes:
      return {ftvBytes, fstNone};
    case ftVarBytes:
      return {ftvVarBytes, fstNone};
    case ftAutoInc:
      // An auto-increment field is stored as a plain integer; only the subtype tells them apart,
      // and the way back depends on it.
      return {ftvInteger, fstAutoInc};
    case ftBlob:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftOraBlob:
    case ftOraClob:
      return {ftvBlob, fstNone};
    case ftMemo:
      return {ftvBlob, fstMemo};
    case ftGraphic:
      return {ftvBlob, fstGraphic};
    case ftFmtMemo:
      return {ftvBlob, fstFmtMemo};
    case ftTypedBinary:
      return {ftvBlob, fstTypedBinary};
    case ftFixedChar:
      return {ftvString, fstFixedChar};
    case ftWideString:
      return {ftvString, fstWideString};
    case ftLargeint:
      return {ftvLargeInt, fstNone};
    case ftGuid:
      return {ftvString, fstNone};
    case ftCursor:
      return {17, fstNone};
    case ftADT:
      return {20, fstNone};
    case ftArray:
      return {21, fstNone};
    case ftReference:
      return {22, fstNone};
    case ftDataSet:
      return {23, fstNone};
    // Type 0 marks a field type without an engine form. It is returned, not raised, so a caller
    // that needs a storable type has to test for it.
    default:
      return {0, fstNone};
  }
}

bool FieldTypeOfDescriptor(const TFieldDescriptor& descriptor, kelvane::TFieldType& type,
                           int& size) {
  // Size stays 0 for types whose length is fixed by the type; only strings, byte fields and BCD
  // set it below. On a false return, type is left as the caller had it.
  size = 0;
  switch (descriptor.Type) {
    case ftvString:
      type = descriptor.SubType == fstFixedChar ? ftFixedChar : ftString;
      size = descriptor.Size;
      return true;
    case ftvDate:
      type = ftDate;
      return true;
    case ftvBlob:
      switch (descriptor.SubType) {
        case fstMemo:
          type = ftMemo;
          break;
        case fstFmtMemo:
          type = ftFmtMemo;
          break;
        case fstGraphic:
          type = ftGraphic;
          break;
        case fstTypedBinary:
          type = ftTypedBinary;
          break;
        // An unknown BLOB subtype still gives a usable field, as a plain BLOB.
        default:
          type = ftBlob;
          break;
      }
      return true;
    case ftvBoolean:
      type = ftBoolean;
      return true;
    case ftvSmallInt:
      type = ftSmallint;
      return true;
    case ftvInteger:
      type = descriptor.SubType == fstAutoInc ? ftAutoInc : ftInteger;
      return true;
    case ftvFloat:
      type = descriptor.SubType == fstMoney ? ftCurrency : ftFloat;
      return true;
    case ftvBcd:
      type = ftBCD;
      // For BCD the size carries the number of decimals, the counterpart of what
      // BuildFieldDescriptor stores.
      size = descriptor.Decimals;
      return true;
    case ftvBytes:
      type = ftBytes;
      size = descriptor.Size;
      return true;
    case ftvTime:
      type = ftTime;
      return true;
    case ftvTimeStamp:
      type = ftDateTime;
      return true;
    case ftvWord:
      type = ftWord;
      return true;
    case ftvCardinal:
      type = ftInteger;
      return true;
    case ftvVarBytes:
      type = ftVarBytes;
      size = descriptor.Size;
      return true;
    case ftvLargeInt:
    case 19:
      type = ftLargeint;
      return true;
    case 20:
      type = ftADT;
      return true;
    case 21:
      type = ftArray;
      return true;
    case 22:
      type = ftReference;
      return true;
    case 23:
      type = ftDataSet;
      return true;
    default:
      return false;
  }
}

// --- restructure lists -----------------------------------------------------------------------

TRestructureFieldDef& TRestructureFieldDefs::Add(int32_t fieldNo, const std::string& name,
                                                 kelvane::TFieldType type, uint16_t size,
                                                 bool required, const std::string& defaultValue,
                                                 const std::string& minValue,
                                                 const std::string& maxValue,
                                                 const std::string& description, uint8_t charCase) {
  // Every check runs before the item is added, so a refused definition leaves the list as it was.
  if (name.empty()) DatabaseError("Field name missing");
  if (IndexOf(name) >= 0) DatabaseError("Duplicate field name '" + name + "'");
  bool sizeFits;
  switch (type) {
    case ftString:
    case ftBytes:
    case ftVarBytes:
    case ftFixedChar:
      // A size of 1 or 250 passes; 0 and 251 are refused.
      sizeFits = size >= 1 && size <= 250;
      break;
    case ftBCD:
      sizeFits = size <= 32;
      break;
    default:
      // Types without a length of their own must be given size 0, so an ftInteger with size 4 is
      // refused.
      sizeFits = size == 0;
      break;
  }
  if (!sizeFits) DatabaseError("Invalid field size");
  items_.push_back(TRestructureFieldDef{name, type, required, size, fieldNo, defaultValue, minValue,
                                        maxValue, description, charCase});
  // The reference points into the vector: a later Add may move the items and Clear removes them,
  // so it must not be kept across either.
  return items_.back();
}

// A linear search that returns the first match, or -1. Add relies on it to keep names unique.
int TRestructureFieldDefs::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (SameTextAscii(items_[i].Name, name)) return i;
  return -1;
}

const TRestructureFieldDef& TRestructureFieldDefs::FieldByName(const std::string& name) const {
  const int index = IndexOf(name);
  if (index < 0) DatabaseError("Field '" + name + "' not found");
  return items_[index];
}

TRestructureIndexDef& TRestructureIndexDefs::Add(const std::string& name, const std::string& fields,
                                                 TIndexOptions options, uint8_t compression) {
  // Only the name is checked here. Field names are looked up later, in BuildIndexDescriptor, so a
  // wrong one does not raise until the descriptors are built.
  if (IndexOf(name) >= 0) DatabaseError("Duplicate index name '" + name + "'");
  items_.push_back(TRestructureIndexDef{name, fields, options, compression});
  return items_.back();
}

void TRestructureIndexDefs::Delete(int index) {
  // The index must be from 0 to Count() - 1; nothing is checked here, and erasing outside that
  // range is undefined. Later items move down by one.
  items_.erase(items_.begin() + index);
}

int TRestructureIndexDefs::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (SameTextAscii(items_[i].Name, name)) return i;
  return -1;
}

// --- engine records --------------------------------------------------------------------------

TFieldDescriptor BuildFieldDescriptor(int32_t fieldNo, const std::string& name,
                                      kelvane::TFieldType type, int size, bool required) {
  TFieldDescriptor descriptor;
  descriptor.FieldNumber = static_cast<uint16_t>(fieldNo);
  descriptor.Name.Set(name);
  const TEngineType engine = EngineTypeOf(type);
  descriptor.Type = engine.Type;
  descriptor.SubType = engine.SubType;
  // Sizes are clamped before the narrowing cast, which would otherwise wrap: 300 is stored as 255
  // and not as 44.
  if (type == ftString || type == ftBytes || type == ftVarBytes || type == ftFixedChar)
    descriptor.Size = static_cast<uint8_t>(std::clamp(size, 0, 255));
  if (type == ftBCD) descriptor.Decimals = static_cast<uint8_t>(std::clamp(size, 0, 255));
  descriptor.Required = required ? 1 : 0;
  return descriptor;
}

TFieldDescriptor BuildFieldDescriptor(const TRestructureFieldDef& def) {
  // The shared overload fills number, name, type, size and required flag, so both sources of
  // definitions follow the same type map.
  TFieldDescriptor descriptor =
      BuildFieldDescriptor(def.FieldNo, def.Name, def.DataType, def.Size, def.Required);
  descriptor.DefaultValue.Set(def.DefaultValue);
  descriptor.MinValue.Set(def.MinValue);
  descriptor.MaxValue.Set(def.MaxValue);
  descriptor.Description.Set(def.Description);
  descriptor.CharCase = def.CharCase;
  return descriptor;
}

TIndexDescriptor BuildIndexDescriptor(const std::string& name, const std::string& fields,
                                      TIndexOptions options, uint8_t compression,
                                      const std::vector<std::string>& fieldNames) {
  TIndexDescriptor descriptor;
  descriptor.Name.Set(name);
  const bool descending = (options & ixDescending) != 0;
  descriptor.Descending = descending ? 1 : 0;
  // The direction applies to the whole index, so each per-field flag gets the same value as
  // Descending.
  descriptor.FieldDescending.fill(descending ? 1 : 0);
  descriptor.CaseInsensitive = (options & ixCaseInsensitive) != 0 ? 1 : 0;
  descriptor.Unique = (options & ixUnique) != 0 ? 1 : 0;
  descriptor.Compression = compression;
  const std::vector<std::string> names = SplitFieldNames(fields);
  int count = 0;
  for (const std::string& fieldName : names) {
    // Stops before the fixed array of field numbers would overflow; names after the limit are
    // neither stored nor looked up.
    if (count == kMaxIndexFields) break;
    const auto it = std::find_if(fieldNames.begin(), fieldNames.end(),
                                 [&](const std::string& n) { return SameTextAscii(n, fieldName); });
    if (it == fieldNames.end()) DatabaseError("Field '" + fieldName + "' not found");
    // The position in fieldNames plus one is the field number. With fieldNames Id, Name, City, the
    // fields "City;Id" give the numbers 3 and 1 and a FieldCount of 2.
    descriptor.FieldNumbers[count++] = static_cast<uint16_t>(it - fieldNames.begin() + 1);
  }
  descriptor.FieldCount = static_cast<uint8_t>(count);
  return descriptor;
}

TIndexLayout LayOutIndexes(const std::vector<TRestructureIndexDef>& indexes,
                           const std::vector<std::string>& fieldNames) {
  // Works on a copy, because the reordering below must not change the caller's list.
  std::vector<TRestructureIndexDef> ordered = indexes;
  // A primary index anywhere but first moves to the front; the others keep their order.
  const auto primary = std::find_if(ordered.begin(), ordered.end(),
                                    [](const auto& def) { return (def.Options & ixPrimary) != 0; });
  // The rotation moves just the one item: A, B, P, C with P primary becomes P, A, B, C. A plain
  // swap would have changed the order of A and B.
  if (primary != ordered.end() && primary != ordered.begin())
    std::rotate(ordered.begin(), primary, primary + 1);
  TIndexLayout layout;
  size_t next = 0;
  if (!ordered.empty() && (ordered[0].Options & ixPrimary) != 0) {
    const TRestructureIndexDef& def = ordered[0];
    layout.Primary =
        BuildIndexDescriptor(def.Name, def.Fields, def.Options, def.Compression, fieldNames);
    // The secondary loop starts behind the primary index; without one it starts at 0 and
    // layout.Primary keeps its default values.
    next = 1;
  }
  for (; next < ordered.size(); ++next) {
    const TRestructureIndexDef& def = ordered[next];
    layout.Secondary.push_back(
        BuildIndexDescriptor(def.Name, def.Fields, def.Options, def.Compression, fieldNames));
  }
  return layout;
}

std::vector<TRestructureIndexDef> IndexesOf(const TIndexDefs& defs) {
  std::vector<TRestructureIndexDef> result;
  // The class library's definitions are given no compression here, so each index starts with
  // kcNone.
  for (int i = 0; i < defs.Count(); ++i)
    result.push_back(TRestructureIndexDef{defs[i].Name, defs[i].Fields, defs[i].Options, kcNone});
  return result;
}

std::vector<TRestructureIndexDef> IndexesOf(const TRestructureIndexDefs& defs) {
  std::vector<TRestructureIndexDef> result;
  for (int i = 0; i < defs.Count(); ++i) result.push_back(defs[i]);
  return result;
}

}  // namespace vellum
