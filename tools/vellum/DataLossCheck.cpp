/*
 * Walks the old table once with the caller's cursor and groups the values that would be lost by
 * field and reason. FindDataLosses first pairs each old field with its new definition by field
 * number and keeps only the pairs that need reading. For each record, plain values then go through
 * LossOf, whose empty result means no loss, while dropped fields and changes to or from BLOB need
 * only a blank test. The reason text is also part of the grouping key, so putting a record's own
 * value into it would split the counts.
 */
#include "tools/vellum/DataLossCheck.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/ValueConvert.h"
#include "tools/vellum/DefinitionJson.h"
#include "tools/vellum/FieldJson.h"

namespace kelvane {

using namespace vellum;

namespace {

TValueType ValueTypeOf(const TFieldDescriptor& field) {
  return {field.Type, field.SubType, field.Size, field.Decimals};
}

constexpr TValueType kText{ftvString, 0, 0, 0};

// Gives the type as the messages show it, such as "string(5)" or "bcd of 2 decimals".
std::string TypeText(const TFieldDescriptor& field) {
  std::string name = TypeNameOf(field.Type, field.SubType);
  if (field.Type == ftvString || field.Type == ftvBytes || field.Type == ftvVarBytes)
    name += "(" + std::to_string(field.Size) + ")";
  if (field.Type == ftvBcd) name += " of " + std::to_string(field.Decimals) + " decimals";
  return name;
}

// Whether a number lies within the range of an integer type (floats and BCD take any).
bool InRange(double value, uint8_t type) {
  // The bounds lie half a unit outside the type's limits to leave room for rounding: 32767.4 still
  // counts as a smallint, 32767.5 does not.
  switch (type) {
    case ftvSmallInt:
      return value >= -32768.5 && value < 32767.5;
    case ftvWord:
      return value >= -0.5 && value < 65535.5;
    case ftvInteger:
      return value >= -2147483648.5 && value < 2147483647.5;
    case ftvCardinal:
      return value >= -0.5 && value < 4294967295.5;
    case ftvLargeInt:
      // A double has no halves at this size, so the upper bound is 2^63 itself, excluded because
      // the largest 64-bit integer is one less.
      return value >= -9223372036854775808.0 && value < 9223372036854775808.0;
    default:
      return true;
  }
}

// Why the value is not carried over unchanged, or "" when it is.
std::string LossOf(const TFieldDescriptor& from, const TFieldDescriptor& to,
                   const std::string& value) {
  const TValueType source = ValueTypeOf(from), target = ValueTypeOf(to);
  std::string converted, back, before, after;
  // Kept apart from the round trip below because the later reasons differ between a value that
  // converts with a change and one that does not convert at all.
  const bool converts = ConvertValue(source, value, target, converted);
  if (converts && ConvertValue(target, converted, source, back) &&
      ConvertValue(source, value, kText, before) && ConvertValue(source, back, kText, after) &&
      before == after)
    return {};
  if (to.Type == ftvString && to.Size != 0 && ConvertValue(source, value, kText, before) &&
      before.size() > to.Size)
    return "a text longer than " + std::to_string(to.Size) + " characters";
  // The range is tested before lost digits, so the more telling reason wins. 70000 going to a
  // smallint fails value < 32767.5 and is reported as out of range, while 12.25 going to an
  // integer passes and, if it converts, is reported as digits lost.
  if (IsNumberType(to.Type) && IsNumberType(from.Type)) {
    std::string number;
    if (ConvertValue(source, value, TValueType{ftvFloat, 0, 0, 0}, number) &&
        number.size() == sizeof(double)) {
      // The double serves the range test alone; whether the value survived was already settled by
      // comparing the text forms.
      double d = 0;
      std::memcpy(&d, number.data(), sizeof d);
      if (!InRange(d, to.Type)) return "a number outside the range of " + TypeText(to);
    }
    if (converts) return "digits lost as " + TypeText(to);
  }
  if (!converts) return "a value that cannot be converted to " + TypeText(to);
  return "a value that changes when converted to " + TypeText(to);
}

}  // namespace

std::vector<TDataLoss> FindDataLosses(TDataCursor& cursor,
                                      const std::vector<TFieldDescriptor>& fields,
                                      const TTextCodec& codec) {
  // The old fields to read: dropped ones and those whose type, size or decimals change.
  struct TCheck {
    uint16_t number;
    const TFieldDescriptor* target;  // null: dropped
  };
  std::vector<TCheck> checks;
  for (uint16_t n = 1; n <= cursor.FieldCount(); ++n) {
    const TFieldDescriptor& old = cursor.FieldDefinition(n);
    const TFieldDescriptor* target = nullptr;
    for (const TFieldDescriptor& field : fields)
      if (field.FieldNumber == old.FieldNumber) target = &field;
    // A field that differs only in name, or in settings such as its default, stores the same
    // values and needs no reading.
    if (target != nullptr && target->Type == old.Type && target->SubType == old.SubType &&
        target->Size == old.Size && target->Decimals == old.Decimals)
      continue;
    // A BLOB value goes into a BLOB field whole; only its blankness matters elsewhere.
    if (target != nullptr && old.Type == ftvBlob && target->Type == ftvBlob) continue;
    checks.push_back({n, target});
  }
  // Without a field to check, the table is not scanned and the cursor does not move.
  if (checks.empty()) return {};

  std::vector<uint16_t> keyFields;
  const TIndexFile& index = cursor.Table().IndexFile();
  // The primary index sits in slot 0. Its fields name the first record of each loss; without one,
  // keyFields stays empty and the record number is used.
  if (!index.NoPrimaryKey()) {
    const TIndexDescriptor primary = index.ReadIndex(0);
    for (int i = 0; i < primary.FieldCount && i < kMaxIndexFields; ++i)
      keyFields.push_back(primary.FieldNumbers[i]);
  }

  std::vector<TDataLoss> losses;
  std::map<std::pair<uint16_t, std::string>, size_t> seen;  // (field, reason) -> loss
  std::vector<uint8_t> image(static_cast<size_t>(cursor.RecordSize()));
  std::vector<uint8_t> raw;
  // The scan starts at the first record whatever the cursor's position was, and does not restore
  // that position. It ends at the first status other than 0.
  cursor.First();
  for (int32_t status = cursor.GetCurrentRecord(image.data()); status == 0;
       status = cursor.Next(image.data())) {
    for (const TCheck& check : checks) {
      const TFieldDescriptor& old = cursor.FieldDefinition(check.number);
      std::string reason;
      // The copy carries a BLOB value only into a BLOB field, and nothing else into one.
      if (old.Type == ftvBlob || check.target == nullptr || check.target->Type == ftvBlob) {
        raw.assign(std::max<size_t>(old.StoredLength, 8) + 1, 0);
        // A true result means the field is blank, so there is nothing to lose in this record.
        if (cursor.GetField(check.number, image.data(), raw.data())) continue;
        reason = check.target == nullptr
                     ? "is dropped"
                     : "a value that cannot be converted to " + TypeText(*check.target);
      } else {
        std::string value;
        if (!FieldStoredValue(cursor, image.data(), check.number, value)) continue;
        reason = LossOf(old, *check.target, value);
        if (reason.empty()) continue;
      }
      // The index stored is the one the new loss is about to get in the vector. When the pair is
      // already known, emplace leaves the old index in place, and added is false.
      auto [it, added] = seen.emplace(std::make_pair(check.number, reason), losses.size());
      if (added) {
        TDataLoss loss;
        loss.Field = codec.Decode(old.Name.Get());
        loss.Reason = reason;
        loss.Dropped = check.target == nullptr;
        if (keyFields.empty()) {
          loss.FirstKey = "record " + std::to_string(cursor.CurrentRecordNumber());
        } else {
          for (uint16_t key : keyFields) {
            if (!loss.FirstKey.empty()) loss.FirstKey += ", ";
            loss.FirstKey += codec.Decode(cursor.FieldDefinition(key).Name.Get()) + "=" +
                             FieldToText(cursor, image.data(), key, codec);
          }
        }
        losses.push_back(std::move(loss));
      }
      // Runs for new and known losses alike; a new one starts at 0 records and becomes 1 here.
      ++losses[it->second].Records;
    }
    cursor.CloseBlobs();
  }
  return losses;
}

std::string DataLossText(const TDataLoss& loss) {
  const std::string records =
      std::to_string(loss.Records) + (loss.Records == 1 ? " record" : " records");
  // A dropped field gets its own wording, which leaves out Reason.
  if (loss.Dropped)
    return "field \"" + loss.Field + "\" is dropped and holds data in " + records +
           " (the first: " + loss.FirstKey + ")";
  return "field \"" + loss.Field + "\": " + loss.Reason + " in " + records +
         " (the first: " + loss.FirstKey + ")";
}

}  // namespace kelvane
