/*
 * Puts single records into a table and takes them out again, keeping the indexes, BLOB chains,
 * word index and record count in step with the data file. Both directions work from the raw record
 * image: the affected index slots are listed, a key is built from the image for each, and the
 * index is then queried or changed. Posting runs its field and key checks first and only then
 * writes. Removal takes keys, words and chains away while the image still holds the values they
 * came from, and frees the record last.
 */
#include "engine/storage/restructure/TableRecordWriter.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/ValueConvert.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"
#include "engine/support/LittleEndian.h"
#include "engine/support/Locale.h"

namespace vellum {

// ---- Keys ---------------------------------------------------------------------------------

// The slots that hold keys of every live record: the primary index when it has key fields and
// every secondary index.
std::vector<int> KeyedSlots(TTableAccess& access) {
  // Secondary slots count from 1, so two secondary indexes give 1, 2, with the primary slot in
  // front if it has key fields. CheckUniqueKeys walks this order, so a record that breaks two
  // unique indexes is reported under the first.
  std::vector<int> slots;
  if (access.HasKeyFields(kPrimaryIndexSlot)) slots.push_back(kPrimaryIndexSlot);
  for (int s = 1; s <= access.Index().SecondaryCount(); ++s) slots.push_back(s);
  return slots;
}

// VELLUM_KEYVIOL with the index's name when a unique index of the list already holds the record's
// key.
void CheckUniqueKeys(TTableAccess& access, std::span<const int> slots, const uint8_t* image) {
  std::vector<uint8_t> key(kMaxKeyLength + 4);
  const std::span<const uint8_t> view(image, static_cast<size_t>(access.Data().RecordSize()));
  for (int slot : slots) {
    TKeyCursor cursor = access.CursorFor(slot);
    // A layout without fields gives no key to look up; InsertKeys and DeleteKeys skip the same
    // slots, so the three agree on which indexes hold the record.
    if (cursor.Layout.fieldCount == 0) continue;
    BuildKey(cursor.Layout, view, key.data());
    if (access.Index().KeyExists(cursor, key.data())) {
      const std::string index = access.Index().IndexName(slot);
      RaiseEngineError(VELLUM_KEYVIOL, {.table = access.TableName(), .index = index});
    }
  }
}

// Makes no uniqueness check of its own: PostTableRecord runs CheckUniqueKeys over the same slots
// beforehand.
void InsertKeys(TTableAccess& access, std::span<const int> slots, const uint8_t* image,
                int32_t recordNumber) {
  std::vector<uint8_t> key(kMaxKeyLength + 4);
  const std::span<const uint8_t> view(image, static_cast<size_t>(access.Data().RecordSize()));
  for (int slot : slots) {
    TKeyCursor cursor = access.CursorFor(slot);
    if (cursor.Layout.fieldCount == 0) continue;
    BuildKey(cursor.Layout, view, key.data());
    access.Index().InsertKey(cursor, key.data(), recordNumber);
  }
}

// Finds each entry by rebuilding its key from the image, so the image must still hold the field
// values that were indexed.
void DeleteKeys(TTableAccess& access, std::span<const int> slots, const uint8_t* image) {
  std::vector<uint8_t> key(kMaxKeyLength + 4);
  const std::span<const uint8_t> view(image, static_cast<size_t>(access.Data().RecordSize()));
  for (int slot : slots) {
    TKeyCursor cursor = access.CursorFor(slot);
    if (cursor.Layout.fieldCount == 0) continue;
    BuildKey(cursor.Layout, view, key.data());
    access.Index().DeleteKey(cursor, key.data());
  }
}

// ---- Record removal (a rebuild that found a duplicate) -----------------------------------

// The record's keys leave every index but those just rebuilt, which never got them.
void RemoveTableRecord(TTableAccess& access, int32_t n, std::span<const int> rebuilt,
                       bool removeWords) {
  TDataFile& data = access.Data();
  THeldRecord record(data, data.GetRecord(nullptr, n, TReadDirection::Forward, false, false));
  // A record that is already deleted is left alone, so a second call for the same number does not
  // lower the record count twice.
  if (record.get() == nullptr || record->Deleted()) return;
  std::vector<int> slots = KeyedSlots(access);
  // With secondary slots 1, 2, 3 and a rebuilt list of 2, keys are deleted from 1 and 3, and from
  // the primary if it is keyed.
  std::erase_if(
      slots, [&](int s) { return std::find(rebuilt.begin(), rebuilt.end(), s) != rebuilt.end(); });
  DeleteKeys(access, slots, record->Image());
  if (removeWords && access.HasWordIndex()) {
    access.SetCurrentRecord(record.get());
    try {
      access.Words().RemoveRecordWords(record->Image());
    } catch (...) {
      // The pointer is cleared on the failure path too, because the record is held only for the
      // duration of this function.
      access.SetCurrentRecord(nullptr);
      throw;
    }
    access.SetCurrentRecord(nullptr);
  }
  for (const TFieldDescriptor& f : access.Fields()) {
    if (f.Type != ftvBlob || IsBlankField(record->Image(), f)) continue;
    // A BLOB field's slot is nine bytes: a presence byte, the first block number at +1 and the
    // stamp at +5. With Offset 20 these are bytes 20, 21 to 24 and 25 to 28.
    int32_t first = LoadLE<int32_t>(record->Image() + f.Offset + 1);
    access.Table().BlobFile().FreeChain(&access, first, false,
                                        LoadLE<int32_t>(record->Image() + f.Offset + 5));
  }
  const std::span<const uint8_t> view(record->Image(), static_cast<size_t>(data.RecordSize()));
  uint8_t oldKey[kDeletedKeyLength];
  // The view looks at the held record's own buffer, so the key must be built once before
  // FreeRecord and once after it to get both the old and the new state. The entry is replaced, not
  // dropped, so this index still lists record n.
  BuildDeletedKey(view, oldKey);
  data.FreeRecord(record.get());
  uint8_t newKey[kDeletedKeyLength];
  BuildDeletedKey(view, newKey);
  TKeyCursor deleted = access.CursorFor(kDeletedSlot);
  access.Index().ReplaceKey(deleted, oldKey, newKey, n);
  access.Index().DecRecordCount();
}

// ---- Posting a copied record into the new table -----------------------------------------

// Required fields (VELLUM_REQDERR); then the unique keys; then BLOB chains, the slot, every key and
// the words. Nothing of the new table changes when a check fails.
namespace {

// The value of a field against one limit text: below 0, equal 0, above 1; nothing (0) when
// the text does not convert. Strings compare under the table's locale with case respected;
// numbers as 64-bit floats, dates, times and timestamps by their stored value.
int CompareToLimit(TTableAccess& access, const TFieldDescriptor& f, const uint8_t* value,
                   const std::string& limit) {
  const TValueType text{ftvString, 0, 0, 0};
  if (f.Type == ftvString) {
    // Stored text ends at the first zero byte or, when it fills the field, at StoredLength.
    size_t length = 0;
    while (length < f.StoredLength && value[length] != 0) ++length;
    return CompareLocaleText(access.LanguageId(), access.SortId(),
                             std::string_view(reinterpret_cast<const char*>(value), length), false,
                             0, limit);
  }
  const TValueType own{f.Type, f.SubType, f.Size, f.Decimals};
  const std::string_view stored(reinterpret_cast<const char*>(value), f.StoredLength);
  std::string a, b;
  if (f.Type == ftvDate || f.Type == ftvTime) {
    // A limit that does not convert counts as equal, so it rejects no value.
    if (!ConvertValue(text, limit, own, b)) return 0;
    const int32_t x = LoadLE<int32_t>(value),
                  y = LoadLE<int32_t>(reinterpret_cast<const uint8_t*>(b.data()));
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const TValueType real{f.Type == ftvTimeStamp ? ftvTimeStamp : ftvFloat, 0, 0, 0};
  if (!ConvertValue(own, stored, real, a) || !ConvertValue(text, limit, real, b)) return 0;
  const double x = LoadLE<double>(reinterpret_cast<const uint8_t*>(a.data())),
               y = LoadLE<double>(reinterpret_cast<const uint8_t*>(b.data()));
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

// Returns 0 or the error code, leaving the raising to the caller. Both limits are inclusive: with
// a minimum of 10, a value of 5 compares as -1 and fails, while 10 compares as 0 and passes. Blank
// fields and BLOBs pass, and an empty limit text means no limit.
int CheckValueLimits(TTableAccess& access, const TFieldDescriptor& f, const uint8_t* image) {
  if (f.Type == ftvBlob || IsBlankField(image, f)) return 0;
  // The value follows the field's presence byte.
  const uint8_t* value = image + f.Offset + 1;
  const std::string minimum = f.MinValue.Get();
  if (!minimum.empty() && CompareToLimit(access, f, value, minimum) < 0) return VELLUM_MINVALERR;
  const std::string maximum = f.MaxValue.Get();
  if (!maximum.empty() && CompareToLimit(access, f, value, maximum) > 0) return VELLUM_MAXVALERR;
  return 0;
}

// Returns the new record's number. The image must be laid out for the target and span its full
// record size, and each blob's field must describe a target field, since its offset is applied to
// this image. On return the image matches the stored record, BLOB slots included.
int32_t PostTableRecord(TTableAccess& target, std::vector<uint8_t>& image,
                        std::vector<TRecordBlob>& blobs) {
  TDataFile& data = target.Data();
  for (const TFieldDescriptor& f : target.Fields()) {
    if (IsAutoIncField(f)) continue;
    bool present = !IsBlankField(image.data(), f);
    // For a BLOB the list decides, not the image, because the slot is filled only further down; an
    // empty value counts as missing.
    if (f.Type == ftvBlob)
      present = std::any_of(blobs.begin(), blobs.end(), [&](const TRecordBlob& b) {
        return b.field->FieldNumber == f.FieldNumber && !b.value.empty();
      });
    const int code =
        present ? CheckValueLimits(target, f, image.data()) : (f.Required ? VELLUM_REQDERR : 0);
    if (code != 0) {
      const std::string field = f.Name.Get();
      RaiseEngineError(static_cast<uint16_t>(code), {.table = target.TableName(), .field = field});
    }
  }
  const std::vector<int> slots = KeyedSlots(target);
  CheckUniqueKeys(target, slots, image.data());
  for (TRecordBlob& blob : blobs) {
    uint8_t* slot = image.data() + blob.field->Offset;
    // Wipes whatever the slot held, so an empty value leaves the field blank and not pointing at a
    // chain.
    std::memset(slot, 0, 9);
    if (blob.value.empty()) continue;
    TBlobBuffer buffer(target, 0, blob.field->FieldNumber, 0, 0);
    buffer.SetBlobLength(static_cast<int32_t>(blob.value.size()));
    buffer.WriteBytes(0, reinterpret_cast<const uint8_t*>(blob.value.data()),
                      static_cast<int32_t>(blob.value.size()));
    buffer.SetStamp(data.NextBlobStamp());
    buffer.SaveBlob();
    slot[0] = 1;
    // The first block is read after SaveBlob, and all slots are complete before the image is
    // copied into the record below.
    StoreLE<int32_t>(slot + 1, buffer.FirstBlock());
    StoreLE<int32_t>(slot + 5, buffer.Stamp());
  }
  THeldRecord record(data, data.AllocateRecord(nullptr));
  const int32_t n = record->RecordNumber;
  const int32_t autoInc = AutoIncOfImage(image.data());
  data.ClearRecord(record.get(), false);
  // The copy starts behind the header, so the header of the newly allocated record stays; the
  // auto-increment number is therefore carried over separately.
  std::memcpy(record->Image() + kRecordHeaderSize, image.data() + kRecordHeaderSize,
              static_cast<size_t>(data.RecordSize() - kRecordHeaderSize));
  record->SetAutoIncNumber(autoInc);
  record->Modified = true;
  // Copying back gives the image the new record's header, so the deleted key and the words below
  // are built from what the record really holds.
  std::memcpy(image.data(), record->Image(), static_cast<size_t>(data.RecordSize()));
  InsertKeys(target, slots, image.data(), n);
  uint8_t deletedKey[kDeletedKeyLength];
  BuildDeletedKey(std::span<const uint8_t>(image.data(), image.size()), deletedKey);
  TKeyCursor deleted = target.CursorFor(kDeletedSlot);
  target.Index().InsertKey(deleted, deletedKey, n);
  if (target.HasWordIndex()) target.Words().RebuildRecordWords(image.data(), n);
  target.Index().IncRecordCount();
  return n;
}

}  // namespace vellum
