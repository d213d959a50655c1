/*
 * Adds and removes whole records of a table while keeping record slots, index keys, BLOB chains,
 * words and the record count in step. Both directions take their index list from KeyedSlots and
 * build each key from the record image. Posting runs its checks first, then saves the BLOB chains,
 * because the image must hold their block numbers before it is stored. Removal works the other
 * way: keys, words and chains go while the image still describes them, and the slot is freed
 * afterwards.
 */
#include "engine/storage/TableRecordWriter.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/FieldTypes.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"

namespace vellum {

// ---- Keys ---------------------------------------------------------------------------------

// The slots that hold keys of every live record: the primary index when it has key fields and
// every secondary index.
std::vector<int> KeyedSlots(TTableAccess& access) {
  std::vector<int> slots;
  if (access.HasKeyFields(kPrimaryIndexSlot)) slots.push_back(kPrimaryIndexSlot);
  // Secondary indexes are numbered from 1, so a table with primary key fields and two secondary
  // indexes yields the primary slot, 1 and 2.
  for (int s = 1; s <= access.Index().SecondaryCount(); ++s) slots.push_back(s);
  return slots;
}

// 9729 with the index's name when a unique index of the list already holds the record's key.
void CheckUniqueKeys(TTableAccess& access, std::span<const int> slots, const uint8_t* image) {
  std::vector<uint8_t> key(kMaxKeyLength + 4);
  const std::span<const uint8_t> view(image, static_cast<size_t>(access.Data().RecordSize()));
  for (int slot : slots) {
    TKeyCursor cursor = access.CursorFor(slot);
    // A layout without fields gives no key to compare. InsertKeys and DeleteKeys skip the same
    // slots, so the three stay consistent.
    if (cursor.Layout.fieldCount == 0) continue;
    BuildKey(cursor.Layout, view, key.data());
    if (access.Index().KeyExists(cursor, key.data())) {
      const std::string index = access.Index().IndexName(slot);
      RaiseEngineError(VELLUM_KEYVIOL, {.table = access.TableName(), .index = index});
    }
  }
}

// This loop does no duplicate check of its own; PostTableRecord first passes the same slots and
// image to CheckUniqueKeys.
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

// The keys to delete are rebuilt from the image, so it must still hold the values they were
// inserted with.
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
  // A record that is absent or already deleted is left alone, so the record count is not lowered
  // twice for it.
  if (record.get() == nullptr || record->Deleted()) return;
  std::vector<int> slots = KeyedSlots(access);
  std::erase_if(
      slots, [&](int s) { return std::find(rebuilt.begin(), rebuilt.end(), s) != rebuilt.end(); });
  DeleteKeys(access, slots, record->Image());
  if (removeWords && access.HasWordIndex()) {
    // The record is current only while its words are removed. Both the normal and the exception
    // path clear it, so the access does not keep a pointer beyond the hold on the record.
    access.SetCurrentRecord(record.get());
    try {
      access.Words().RemoveRecordWords(record->Image());
    } catch (...) {
      access.SetCurrentRecord(nullptr);
      throw;
    }
    access.SetCurrentRecord(nullptr);
  }
  for (const TFieldDescriptor& f : access.Fields()) {
    if (f.Type != ftvBlob || IsBlankField(record->Image(), f)) continue;
    // A BLOB field holds a flag byte, the first block number at offset 1 and the stamp at offset
    // 5, the layout PostTableRecord writes.
    int32_t first = LoadLE<int32_t>(record->Image() + f.Offset + 1);
    access.Table().BlobFile().FreeChain(&access, first, false,
                                        LoadLE<int32_t>(record->Image() + f.Offset + 5));
  }
  const std::span<const uint8_t> view(record->Image(), static_cast<size_t>(data.RecordSize()));
  // The view looks at the live image, so this key must be built before FreeRecord and the new one
  // after it. ReplaceKey needs both to move the record's entry.
  uint8_t oldKey[kDeletedKeyLength];
  BuildDeletedKey(view, oldKey);
  data.FreeRecord(record.get());
  uint8_t newKey[kDeletedKeyLength];
  BuildDeletedKey(view, newKey);
  TKeyCursor deleted = access.CursorFor(kDeletedSlot);
  access.Index().ReplaceKey(deleted, oldKey, newKey, n);
  access.Index().DecRecordCount();
}

// ---- Posting a copied record into the new table -----------------------------------------

// Required fields (9732); then the unique keys; then BLOB chains, the slot, every key and the
// words. Nothing of the new table changes when a check fails.
int32_t PostTableRecord(TTableAccess& target, std::vector<uint8_t>& image,
                        std::vector<TRecordBlob>& blobs) {
  TDataFile& data = target.Data();
  for (const TFieldDescriptor& f : target.Fields()) {
    if (!f.Required || IsAutoIncField(f)) continue;
    bool present = !IsBlankField(image.data(), f);
    // The BLOB slot in the image is filled only further down, so presence is judged by the value
    // to be stored; an empty one counts as missing.
    if (f.Type == ftvBlob)
      present = std::any_of(blobs.begin(), blobs.end(), [&](const TRecordBlob& b) {
        return b.field->FieldNumber == f.FieldNumber && !b.value.empty();
      });
    if (!present) {
      const std::string field = f.Name.Get();
      RaiseEngineError(VELLUM_REQDERR, {.table = target.TableName(), .field = field});
    }
  }
  const std::vector<int> slots = KeyedSlots(target);
  CheckUniqueKeys(target, slots, image.data());
  for (TRecordBlob& blob : blobs) {
    uint8_t* slot = image.data() + blob.field->Offset;
    // Clears the flag, block number and stamp (1 + 4 + 4 bytes), so no reference the image arrived
    // with survives. An empty value keeps these zeros.
    std::memset(slot, 0, 9);
    if (blob.value.empty()) continue;
    // First block 0 makes SaveBlob allocate a new chain.
    TBlobBuffer buffer(target, 0, blob.field->FieldNumber, 0, 0);
    buffer.SetBlobLength(static_cast<int32_t>(blob.value.size()));
    buffer.WriteBytes(0, reinterpret_cast<const uint8_t*>(blob.value.data()),
                      static_cast<int32_t>(blob.value.size()));
    // SaveBlob writes the stamp into each block of the chain, so it has to be set before the save.
    buffer.SetStamp(data.NextBlobStamp());
    buffer.SaveBlob();
    slot[0] = 1;
    // The first block number is known only after SaveBlob has allocated it.
    StoreLE<int32_t>(slot + 1, buffer.FirstBlock());
    StoreLE<int32_t>(slot + 5, buffer.Stamp());
  }
  THeldRecord record(data, data.AllocateRecord(nullptr));
  const int32_t n = record->RecordNumber;
  // The copy below starts after the record header, so the auto-increment number is taken from the
  // image here and set separately.
  const int32_t autoInc = LoadLE<int32_t>(image.data() + 5);
  data.ClearRecord(record.get(), false);
  std::memcpy(record->Image() + kRecordHeaderSize, image.data() + kRecordHeaderSize,
              static_cast<size_t>(data.RecordSize() - kRecordHeaderSize));
  record->SetAutoIncNumber(autoInc);
  record->Modified = true;
  // Copies the stored record back, so the keys and words below are built from exactly what the
  // slot holds, including its new header.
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
