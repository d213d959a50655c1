// TDataCursor: the write side. Checking a record, adding, changing and deleting records,
// cancelling an edit, the record locks of editing, and the flush that ends every write.
//
// Every write keeps the data file, the BLOB file, every index (the primary and secondary ones,
// "Sys Deleted" with one key per used record slot, and the word index) consistent with each
// other, in a fixed order: keys first, then the record, then its words, then its BLOB values,
// then the flush. The refusals (read-only, required and limited fields, pending BLOB values
// of another record, a full data file, a duplicate key, a record changed by another) are all
// found before the first key changes, so a refused write leaves the table as it was.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "engine/storage/blob/BlobFile.h"
#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/table/BcdValue.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/storage/table/ValueConvert.h"
#include "engine/storage/text/WordIndex.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"
#include "engine/support/FirstFailure.h"
#include "engine/support/LittleEndian.h"

namespace vellum {

namespace {

// The auto-increment number after `last`, wrapping from the largest to 1 as the data file
// gives them out.
int32_t AutoIncAfter(int32_t last) {
  return last == std::numeric_limits<int32_t>::max() ? 1 : last + 1;
}

// Types whose minimum and maximum compare by value.
bool ComparesByValue(uint8_t type) {
  switch (type) {
    case ftvDate:
    case ftvSmallInt:
    case ftvInteger:
    case ftvFloat:
    case ftvBcd:
    case ftvTime:
    case ftvTimeStamp:
    case ftvWord:
    case ftvCardinal:
    case ftvExtended:
    case ftvLargeInt:
      return true;
    default:
      return false;
  }
}

// The value of stored bytes of an ordered type; an 80-bit float holds every 64-bit integer
// exactly.
long double ValueOf(uint8_t type, const uint8_t* v) {
  switch (type) {
    case ftvSmallInt:
      return LoadLE<int16_t>(v);
    case ftvWord:
      return LoadLE<uint16_t>(v);
    case ftvDate:
    case ftvTime:
    case ftvInteger:
      return LoadLE<int32_t>(v);
    case ftvCardinal:
      return LoadLE<uint32_t>(v);
    case ftvLargeInt:
      return static_cast<long double>(LoadLE<int64_t>(v));
    case ftvFloat:
    case ftvTimeStamp:
      return LoadLE<double>(v);
    case ftvExtended: {
      long double x = 0;
      std::memcpy(&x, v, 10);
      return x;
    }
    case ftvBcd:
      return BcdToDouble(v);
    default:
      return 0;
  }
}

}  // namespace

// ---- Checks ----

void TDataCursor::RequireWritable() const {
  if (!open_) Raise(VELLUM_NOCURRREC);
  if (readOnly_) Raise(VELLUM_OSEACCES);
}

bool TDataCursor::FieldIsBlank(const TFieldDescriptor& field, const uint8_t* image) {
  if (field.Type == ftvBlob) {
    // A value written into an open BLOB is the field's value from the next post on.
    for (size_t i = 0; i < blobs_.Count(); ++i) {
      const TBlobBuffer& value = blobs_[i];
      if (value.FieldNumber() == field.FieldNumber && value.Modified()) return value.Length() == 0;
    }
  }
  return GetField(field.FieldNumber, image, nullptr);
}

// -1, 0 or 1 as the field's value lies below, at or above the limit; 0 when the limit is no
// value of the field's type (nothing to check then).
int TDataCursor::CompareWithLimit(const TFieldDescriptor& field, const uint8_t* image,
                                  const std::string& limit) {
  if (field.Type == ftvString) {
    const char* text = reinterpret_cast<const char*>(image + field.Offset + 1);
    const std::string_view value(text, strnlen(text, field.StoredLength));
    return CompareLocaleText(languageId_, sortId_, value, false, 0, limit);
  }
  if (!ComparesByValue(field.Type)) return 0;
  // The limit text is converted as a default value of the field would be, CURRENT_DATE and
  // its kin included.
  updateImage_.assign(static_cast<size_t>(recordSize_), 0);
  TFieldDescriptor asDefault = field;
  asDefault.DefaultValue.Set(limit);
  long double bound = 0;
  const uint8_t* value = nullptr;
  if (IsAutoIncField(field)) {
    int64_t number = 0;
    std::string text(limit);
    char* end = nullptr;
    number = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0') return 0;
    bound = static_cast<long double>(number);
    value = image + kAutoIncOffset;
  } else {
    StoreDefault(asDefault, updateImage_.data());
    if (updateImage_[field.Offset] == 0) return 0;
    bound = ValueOf(field.Type, updateImage_.data() + field.Offset + 1);
    value = image + field.Offset + 1;
  }
  const long double actual = ValueOf(field.Type, value);
  return (actual > bound) - (actual < bound);
}

void TDataCursor::CheckRecord(const uint8_t* image) {
  if (!open_) Raise(VELLUM_NOCURRREC);
  if (!checkLimits_) return;
  for (const TFieldDescriptor& field : fields_) {
    const bool required = field.Required != 0;
    const std::string minimum = field.MinValue.Get();
    const std::string maximum = field.MaxValue.Get();
    if (!required && minimum.empty() && maximum.empty()) continue;
    const std::string name = field.Name.Get();
    const bool blank = FieldIsBlank(field, image);
    if (blank) {
      if (required) RaiseEngineError(VELLUM_REQDERR, {.table = tableName_, .field = name});
      // A blank value lies neither below nor above a limit.
      continue;
    }
    if (field.Type == ftvBlob) continue;
    if (!minimum.empty() && CompareWithLimit(field, image, minimum) < 0)
      RaiseEngineError(VELLUM_MINVALERR, {.table = tableName_, .field = name});
    if (!maximum.empty() && CompareWithLimit(field, image, maximum) > 0)
      RaiseEngineError(VELLUM_MAXVALERR, {.table = tableName_, .field = name});
  }
}

void TDataCursor::CheckPendingBlobs(int32_t record) const {
  int32_t owner = record;
  for (size_t i = 0; i < blobs_.Count(); ++i) {
    const TBlobBuffer& value = blobs_[i];
    if (!value.Modified()) continue;
    if (owner < 0) owner = value.RecordNumber();
    if (value.RecordNumber() != owner) Raise(VELLUM_MEMOCORRUPT);
  }
}

void TDataCursor::RecordSlots(std::vector<uint8_t>& slots) const {
  slots.clear();
  TIndexFile& index = table_->IndexFile();
  if (!index.NoPrimaryKey()) slots.push_back(0);
  for (int slot = 1; slot <= index.SecondaryCount(); ++slot)
    slots.push_back(static_cast<uint8_t>(slot));
}

// ---- Record locks ----

bool TDataCursor::AcquireRecordLock(int32_t n) {
  if (!open_) Raise(VELLUM_NOCURRREC);
  if (exclusive_ || readOnlyFiles_) return false;
  if (n == 0) n = CurrentRecordNumber();
  if (n != 0 && n == heldRecord_) return false;
  TRecordsBitmap& edited = table_->EditedRecords();
  // Another cursor of this table edits the record.
  if (n != 0 && edited.IsIncluded(n)) Raise(VELLUM_RECLOCKFAILED);
  const bool changes = table_->LockRecord(n);  // VELLUM_RECLOCKFAILED for n = 0
  if (n > edited.Size()) edited.SetSize(std::max(n, edited.Size() * 2));
  edited.Include(n);
  if (heldRecord_ == 0) heldRecord_ = n;
  if (changes || (WatchesChanges() && CountsMoved())) ResyncForWrite(true);
  return true;
}

void TDataCursor::ReleaseRecordLock(int32_t n) {
  if (!open_ || exclusive_ || readOnlyFiles_) return;
  if (n == 0) n = heldRecord_;
  if (n == 0) return;
  // The marks go first, so that a lock byte that cannot be released is not asked again.
  table_->EditedRecords().Exclude(n);
  if (heldRecord_ == n) heldRecord_ = 0;
  table_->UnlockRecord(n);
}

// ---- Synchronisation around writes ----

void TDataCursor::ResyncForWrite(bool changed) {
  if (!WatchesChanges()) return;
  if (!changed && !CountsMoved() && !viewStale_) return;
  RememberChangeCounts();
  const bool hadRecord = !(bof_ && eof_);
  const std::vector<uint8_t> bookmark = currentKey_;
  SyncView();
  if (hadRecord)
    SeekBookmark(bookmark);
  else
    SetNoRecord();
  LoadCurrent(TReadDirection::Forward);
}

void TDataCursor::FlushAfterWrite(bool blobsChanged, bool /*indexesChanged*/) {
  // The headers are written even when unchanged: their raised change counts are how the
  // other openers and the other cursors learn of the write.
  if (!exclusive_) {
    table_->FlushTable(false, true, false, blobsChanged);
  } else {
    // Nobody else reads an exclusive table's files: the write waits for the table's flush
    // or close, and only the change counts move (for the exclusive clones of this cursor).
    table_->DataFile().MarkHeaderChanged();
    table_->IndexFile().MarkHeaderChanged();
    if (blobsChanged && table_->HasBlobs()) table_->BlobFile().MarkBlobHeaderChanged();
  }
  RememberChangeCounts();
}

void TDataCursor::RepositionAfterWrite(const uint8_t* target, int32_t targetNumber,
                                       const std::vector<uint8_t>& bookmark, bool hadRecord,
                                       int32_t written, const uint8_t* writtenImage) {
  if (written > 0) {
    UpdateViewAfterWrite(written, writtenImage);
  } else {
    SyncView();
  }
  if (target != nullptr) {
    std::vector<uint8_t> key;
    if (natural_) {
      key.resize(4);
      std::memcpy(key.data(), &targetNumber, 4);
    } else {
      key.resize(Layout.keyLength);
      BuildKey(Layout, std::span<const uint8_t>(target, static_cast<size_t>(recordSize_)),
               key.data());
    }
    SeekBookmark(key);
  } else if (hadRecord) {
    SeekBookmark(bookmark);
  } else {
    SetNoRecord();
  }
  LoadCurrent(TReadDirection::Forward);
}

// ---- BLOB values of the record being written ----

TBlobBuffer& TDataCursor::OpenBlob(uint16_t number, const uint8_t* image) {
  if (!open_) Raise(VELLUM_NOCURRREC);
  const TFieldDescriptor& field = FieldDefinition(number);
  if (field.Type != ftvBlob || !table_->HasBlobs()) Raise(VELLUM_OUTOFRANGE);
  const int32_t record = LoadLE<int32_t>(image + 1);
  return OpenBlobOfRecord(number, record, image + field.Offset);
}

// Every changed open value gets a new change stamp and is saved into its chain (an emptied
// one frees its chain); the record's BLOB field then names the chain and carries the stamp.
bool TDataCursor::SaveBlobs(TRecord& record, bool insert) {
  if (!table_->HasBlobs()) return false;
  TDataFile& data = table_->DataFile();
  bool changed = false;
  for (size_t i = 0; i < blobs_.Count(); ++i) {
    TBlobBuffer* value = &blobs_[i];
    if (!value->Modified()) continue;
    const TFieldDescriptor& field = FieldDefinition(value->FieldNumber());
    uint8_t* at = record.Image() + field.Offset;
    const int32_t stamp = data.NextBlobStamp();
    value->SetStamp(stamp);
    // A new record owns no chain yet: a value opened from the image of another record is
    // written into a chain of its own, never into that record's.
    std::unique_ptr<TBlobBuffer> fresh;
    if (insert && value->FirstBlock() != 0) {
      fresh =
          std::make_unique<TBlobBuffer>(*this, record.RecordNumber, value->FieldNumber(), 0, stamp);
      fresh->WriteBytes(0, value->Data(), value->Length());
      value = fresh.get();
    }
    int32_t first = 0;
    if (value->Length() == 0) {
      value->FreeBlob();
    } else {
      value->SaveBlob();
      first = value->FirstBlock();
    }
    // An empty value is stored blank: null flag and value bytes zero.
    std::memset(at, 0, static_cast<size_t>(field.StoredLength) + 1);
    if (first != 0) {
      at[0] = 1;
      StoreLE(at + 1, first);
      StoreLE(at + 5, stamp);
    }
    changed = true;
  }
  blobs_.CloseAll();
  record.Modified = true;
  return changed;
}

// ---- Editing ----

int32_t TDataCursor::BeginEdit(uint8_t* buffer) {
  if (!open_) Raise(VELLUM_NOCURRREC);
  TSyncScope sync(*this);
  if (bof_ || eof_) return GetCurrentRecord(buffer, false);
  if (!exclusive_) {
    const bool pessimistic = LockProtocolInUse() == lpPessimistic;
    if (pessimistic) AcquireRecordLock(0);
    if (buffer != nullptr) {
      LoadCurrent(TReadDirection::Forward);
      if (bof_ || eof_ ||
          std::memcmp(current_.data(), buffer, static_cast<size_t>(recordSize_)) != 0) {
        if (pessimistic) ReleaseRecordLock(0);
        Raise(VELLUM_KEYORRECDELETED);
      }
    }
  }
  return GetCurrentRecord(buffer, false);
}

void TDataCursor::CancelEdit() {
  if (!open_) return;
  // Values written into open BLOBs belong to the edit that is given up.
  blobs_.CloseAll();
  if (LockProtocolInUse() == lpPessimistic)
    ReleaseRecordLock(0);
  else
    recordChanged_ = false;
}

// ---- Adding a record ----

void TDataCursor::PostInsert(uint8_t* image, bool reposition) {
  RequireWritable();
  CheckPendingBlobs(-1);
  CheckRecord(image);
  TDataFile& data = table_->DataFile();
  TIndexFile& index = table_->IndexFile();

  const bool changes = table_->WriteLock();
  const TKeyLayout saved = Layout;
  const bool hadRecord = !(bof_ && eof_);
  std::vector<uint8_t> bookmark;
  TFirstFailure failure;
  int32_t n = 0;
  bool locked = false;
  TRecord* record = nullptr;
  try {
    ResyncForWrite(changes);
    bookmark = currentKey_;
    // The slot the record will take: the head of the free chain, or a new slot at the end
    // (always at the end while the primary index has no key fields).
    const TDataFileHeader& header = data.Header();
    const bool atEnd = header.FirstFreeRecord == 0 || index.NoPrimaryKey();
    n = atEnd ? header.NextRecordNumber : header.FirstFreeRecord;
    int32_t oldAutoInc = 0;
    if (atEnd) {
      if (n > kMaxRecordNumber ||
          data.SlotOffset(n) + data.RecordSize() > static_cast<int64_t>(kMaxDataFileSize))
        Raise(VELLUM_TABLEFULL);
    } else {
      TRecord* slot = data.GetRecord(nullptr, n, TReadDirection::Forward, false, false);
      const bool sound = slot->Deleted() && slot->Link() >= 0 &&
                         slot->Link() < header.NextRecordNumber && slot->Link() != n;
      oldAutoInc = slot->AutoIncNumber();
      data.ReleaseRecord(slot);
      if (!sound) Raise(VELLUM_FILECORRUPT);
    }
    locked = AcquireRecordLock(n);
    if (!KeepAutoIncNumbers) SetAutoIncOfImage(image, AutoIncAfter(data.LastAutoInc()));
    const std::span<const uint8_t> given(image, static_cast<size_t>(recordSize_));

    // Duplicates: every unique index, and with kept numbers "Sys Deleted" (one live record per
    // auto-increment number).
    std::vector<uint8_t> slots;
    RecordSlots(slots);
    keyA_.assign(kMaxKeyLength, 0);
    keyB_.assign(kMaxKeyLength, 0);
    for (uint8_t slot : slots) {
      SelectSlot(slot);
      BuildKey(Layout, given, keyA_.data());
      if (index.KeyExists(*this, keyA_.data()))
        RaiseEngineError(VELLUM_KEYVIOL, {.table = tableName_, .index = index.IndexName(slot)});
    }
    SelectSlot(kDeletedSlot);
    BuildDeletedKey(given, keyA_.data());
    keyA_[0] = 0;
    if (KeepAutoIncNumbers && index.KeyExists(*this, keyA_.data()))
      RaiseEngineError(VELLUM_KEYVIOL,
                       {.table = tableName_, .index = index.IndexName(kDeletedSlot)});

    // From here on the table changes.
    for (uint8_t slot : slots) {
      SelectSlot(slot);
      BuildKey(Layout, given, keyA_.data());
      index.InsertKey(*this, keyA_.data(), n);
    }
    SelectSlot(kDeletedSlot);
    record = data.AllocateRecord(nullptr);
    if (record->RecordNumber != n) Raise(VELLUM_FILECORRUPT);
    BuildDeletedKey(given, keyA_.data());
    keyA_[0] = 0;
    if (atEnd) {
      index.InsertKey(*this, keyA_.data(), n);
    } else {
      // The reused slot's key carried its deleted flag and the number of its last record.
      keyB_[0] = 1;
      EncodeInt32Key(oldAutoInc, keyB_.data() + 1);
      index.ReplaceKey(*this, keyB_.data(), keyA_.data(), n);
    }
    const int32_t autoInc = AutoIncOfImage(image);
    if (KeepAutoIncNumbers) {
      data.ClearRecord(record, false);
      if (autoInc > data.LastAutoInc()) data.SetLastAutoInc(autoInc);
    } else {
      data.ClearRecord(record, true);  // takes the number the image was given
    }
    std::memcpy(record->Image() + kRecordHeaderSize, image + kRecordHeaderSize,
                static_cast<size_t>(recordSize_ - kRecordHeaderSize));
    record->SetAutoIncNumber(autoInc);
    // BLOB fields hold only the chains saved with this post (a reference copied from another
    // record's image would share that record's chain).
    if (table_->HasBlobs()) {
      for (const TFieldDescriptor& field : fields_)
        if (field.Type == ftvBlob)
          std::memset(record->Image() + field.Offset, 0,
                      static_cast<size_t>(field.StoredLength) + 1);
    }
    record->Modified = true;
    index.IncRecordCount();
    SelectSlot(saved.slot);
    WordIndex().IndexRecordWords(record->Image(), n);
    const bool blobsChanged = SaveBlobs(*record, true);
    std::memcpy(current_.data(), record->Image(), static_cast<size_t>(recordSize_));
    std::memcpy(image, record->Image(), static_cast<size_t>(recordSize_));
    data.ReleaseRecord(record);
    record = nullptr;
    FlushAfterWrite(blobsChanged, true);
  } catch (...) {
    failure.KeepCurrent();
  }
  if (record != nullptr) data.ReleaseRecord(record);
  Layout = saved;
  // After a failure the cursor goes back to where it stood (the view recomputed, since a write
  // that failed half-way leaves its changes in the caches).
  failure.Run([&] {
    RepositionAfterWrite(!failure.Failed() && reposition ? current_.data() : nullptr, n, bookmark,
                         hadRecord, failure.Failed() ? 0 : n, current_.data());
  });
  if (locked) failure.Run([&] { ReleaseRecordLock(n); });
  failure.Run([&] { table_->WriteUnlock(); });
  failure.Rethrow();
}

// ---- Changing the current record ----

void TDataCursor::PostUpdate(uint8_t* image, bool reposition) {
  RequireWritable();
  const int32_t n = CurrentRecordNumber();
  if (n == 0) Raise(VELLUM_NOCURRREC);
  CheckPendingBlobs(n);
  CheckRecord(image);
  TDataFile& data = table_->DataFile();
  TIndexFile& index = table_->IndexFile();
  const bool optimistic = LockProtocolInUse() == lpOptimistic;
  std::vector<uint8_t> kept;
  if (optimistic) kept = current_;

  const bool changes = table_->WriteLock();
  const TKeyLayout saved = Layout;
  std::vector<uint8_t> bookmark = currentKey_;
  TFirstFailure failure;
  bool locked = false;
  bool succeeded = false;
  TRecord* record = nullptr;
  try {
    ResyncForWrite(changes);
    bookmark = currentKey_;
    // The record the edit began on must still be the current one.
    if (CurrentRecordNumber() != n) {
      if (optimistic) recordChanged_ = true;
      Raise(VELLUM_KEYORRECDELETED);
    }
    if (!exclusive_) {
      if (optimistic) {
        if (recordChanged_ || kept != current_) {
          recordChanged_ = true;
          Raise(VELLUM_KEYORRECDELETED);
        }
        locked = AcquireRecordLock(0);
      } else if (heldRecord_ != n) {
        // A post without an edit lock takes it for the time of the write.
        locked = AcquireRecordLock(0);
      }
    }
    record = data.GetRecord(nullptr, n, TReadDirection::Forward, false, false);
    if (record->Deleted()) Raise(VELLUM_KEYORRECDELETED);
    const uint8_t* old = record->Image();
    if (!KeepAutoIncNumbers) SetAutoIncOfImage(image, record->AutoIncNumber());
    const std::span<const uint8_t> given(image, static_cast<size_t>(recordSize_));
    const std::span<const uint8_t> stored(old, static_cast<size_t>(recordSize_));

    std::vector<uint8_t> slots;
    RecordSlots(slots);
    if (KeepAutoIncNumbers) slots.push_back(kDeletedSlot);
    keyA_.assign(kMaxKeyLength, 0);
    keyB_.assign(kMaxKeyLength, 0);
    auto buildKeys = [&](uint8_t slot) {
      SelectSlot(slot);
      if (slot == kDeletedSlot) {
        BuildDeletedKey(stored, keyA_.data());
        BuildDeletedKey(given, keyB_.data());
        keyB_[0] = keyA_[0];
      } else {
        BuildKey(Layout, stored, keyA_.data());
        BuildKey(Layout, given, keyB_.data());
      }
      return CompareKeys(Layout, keyA_.data(), keyB_.data(), Layout.keyLength) != 0;
    };
    for (uint8_t slot : slots) {
      if (buildKeys(slot) && index.KeyExists(*this, keyB_.data()))
        RaiseEngineError(VELLUM_KEYVIOL, {.table = tableName_, .index = index.IndexName(slot)});
    }

    // From here on the table changes.
    bool indexesChanged = false;
    for (uint8_t slot : slots) {
      if (!buildKeys(slot)) continue;
      index.ReplaceKey(*this, keyA_.data(), keyB_.data(), n);
      indexesChanged = true;
    }
    const int32_t autoInc = AutoIncOfImage(image);
    if (KeepAutoIncNumbers && autoInc > data.LastAutoInc()) data.SetLastAutoInc(autoInc);
    SelectSlot(saved.slot);
    if (WordIndex().UpdateRecordWords(image, old, n)) indexesChanged = true;

    // The record's BLOB fields keep their chains unless a value saved below replaces them.
    updateImage_.assign(old, old + recordSize_);
    std::memcpy(record->Image() + kRecordHeaderSize, image + kRecordHeaderSize,
                static_cast<size_t>(recordSize_ - kRecordHeaderSize));
    if (table_->HasBlobs()) {
      for (const TFieldDescriptor& field : fields_)
        if (field.Type == ftvBlob)
          std::memcpy(record->Image() + field.Offset, updateImage_.data() + field.Offset,
                      static_cast<size_t>(field.StoredLength) + 1);
    }
    record->SetAutoIncNumber(autoInc);
    record->Modified = true;
    const bool blobsChanged = SaveBlobs(*record, false);
    std::memcpy(current_.data(), record->Image(), static_cast<size_t>(recordSize_));
    std::memcpy(image, record->Image(), static_cast<size_t>(recordSize_));
    data.ReleaseRecord(record);
    record = nullptr;
    FlushAfterWrite(blobsChanged, indexesChanged);
    succeeded = true;
  } catch (...) {
    failure.KeepCurrent();
  }
  if (record != nullptr) data.ReleaseRecord(record);
  Layout = saved;
  // The edit lock ends with a post that went through; one taken for this post alone ends
  // with the post in any case. After a failure a pessimistic edit goes on, still locked.
  const bool release = optimistic ? locked : (succeeded ? heldRecord_ == n || locked : locked);
  if (release) failure.Run([&] { ReleaseRecordLock(n); });
  failure.Run([&] {
    RepositionAfterWrite(!failure.Failed() && reposition ? current_.data() : nullptr, n, bookmark,
                         true, failure.Failed() ? 0 : n, current_.data());
  });
  failure.Run([&] { table_->WriteUnlock(); });
  failure.Rethrow();
}

// ---- Deleting the current record ----

void TDataCursor::DeleteRecord(const uint8_t* image, bool reposition) {
  (void)reposition;  // the cursor moves to the nearest remaining record either way
  RequireWritable();
  const int32_t before = CurrentRecordNumber();
  if (before == 0) Raise(VELLUM_NOCURRREC);
  TDataFile& data = table_->DataFile();
  TIndexFile& index = table_->IndexFile();

  const bool changes = table_->WriteLock();
  const TKeyLayout saved = Layout;
  std::vector<uint8_t> bookmark = currentKey_;
  TFirstFailure failure;
  int32_t n = 0;
  bool locked = false;
  bool heldHere = false;
  TRecord* record = nullptr;
  try {
    ResyncForWrite(changes);
    bookmark = currentKey_;
    n = CurrentRecordNumber();
    if (n != before) Raise(VELLUM_KEYORRECDELETED);
    if (n == heldRecord_) {
      heldHere = true;
    } else {
      if (table_->EditedRecords().IsIncluded(n)) Raise(VELLUM_RECLOCKFAILED);
      if (!exclusive_ && image != nullptr &&
          std::memcmp(current_.data(), image, static_cast<size_t>(recordSize_)) != 0)
        Raise(VELLUM_KEYORRECDELETED);
      locked = AcquireRecordLock(n);
    }
    record = data.GetRecord(nullptr, n, TReadDirection::Forward, false, false);
    if (record->Deleted()) Raise(VELLUM_KEYORRECDELETED);
    const std::span<const uint8_t> stored(record->Image(), static_cast<size_t>(recordSize_));

    // The record's BLOB values are read before anything changes: their words go with them.
    blobs_.CloseAll();
    const bool hasBlobs = table_->HasBlobs();
    if (hasBlobs) {
      for (const TFieldDescriptor& field : fields_) {
        if (field.Type != ftvBlob || record->Image()[field.Offset] == 0) continue;
        OpenBlob(field.FieldNumber, record->Image()).KeepLoadedCopy();
      }
    }

    std::vector<uint8_t> slots;
    RecordSlots(slots);
    keyA_.assign(kMaxKeyLength, 0);
    keyB_.assign(kMaxKeyLength, 0);
    for (uint8_t slot : slots) {
      SelectSlot(slot);
      BuildKey(Layout, stored, keyA_.data());
      index.DeleteKey(*this, keyA_.data());  // VELLUM_INDEXCORRUPT when the index does not hold it
    }
    SelectSlot(kDeletedSlot);
    BuildDeletedKey(stored, keyA_.data());
    keyA_[0] = 0;
    std::memcpy(keyB_.data(), keyA_.data(), kDeletedKeyLength);
    keyB_[0] = 1;
    index.ReplaceKey(*this, keyA_.data(), keyB_.data(), n);
    index.DecRecordCount();
    SelectSlot(saved.slot);
    WordIndex().RemoveRecordWords(record->Image());
    bool blobsChanged = false;
    if (hasBlobs) {
      for (size_t i = 0; i < blobs_.Count(); ++i) {
        TBlobBuffer& value = blobs_[i];
        const TFieldDescriptor& field = FieldDefinition(value.FieldNumber());
        value.FreeBlob();
        std::memset(record->Image() + field.Offset, 0, static_cast<size_t>(field.StoredLength) + 1);
        blobsChanged = true;
      }
      blobs_.CloseAll();
    }
    data.FreeRecord(record);
    std::memcpy(current_.data(), record->Image(), static_cast<size_t>(recordSize_));
    data.ReleaseRecord(record);
    record = nullptr;
    FlushAfterWrite(blobsChanged, true);
  } catch (...) {
    failure.KeepCurrent();
  }
  if (record != nullptr) data.ReleaseRecord(record);
  Layout = saved;
  failure.Run(
      [&] { RepositionAfterWrite(nullptr, 0, bookmark, true, failure.Failed() ? 0 : n, nullptr); });
  if (locked || heldHere) failure.Run([&] { ReleaseRecordLock(n); });
  failure.Run([&] { table_->WriteUnlock(); });
  failure.Rethrow();
}

}  // namespace vellum
