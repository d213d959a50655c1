// TDataCursor: settings, opening and closing, the current index, synchronisation with other
// cursors and openers, the view (range ordinals and record sets), refresh and clones.
#include <algorithm>
#include <cstring>

#include "engine/storage/blob/BlobFile.h"
#include "engine/storage/cursor/CursorWordHost.h"
#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/session/DataSession.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/storage/text/WordIndex.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"
#include "engine/support/FirstFailure.h"
#include "engine/support/LanguageCharMaps.h"

namespace vellum {

TDataCursor::TDataCursor(TDataDirectory& directory) : directory_(&directory) {}

TDataCursor::~TDataCursor() {
  if (!open_) return;
  try {
    CloseCursor();
  } catch (const std::exception&) {
    // A destructor cannot pass the failure on; the table's own close has already been
    // attempted by CloseCursor, which is all that can be done here.
  }
}

void TDataCursor::Raise(uint16_t code) const {
  RaiseEngineError(code, {.table = tableName_});
}

void TDataCursor::RequireClosed() const {
  if (open_) Raise(VELLUM_TABLEOPEN);
}

void TDataCursor::SetTableName(std::string_view name) {
  RequireClosed();
  tableName_ = std::string(name.substr(0, 255));
}
void TDataCursor::SetExclusive(bool value) {
  RequireClosed();
  exclusive_ = value;
}
void TDataCursor::SetExclusiveClone(bool value) {
  RequireClosed();
  exclusiveClone_ = value;
}
void TDataCursor::SetReadOnly(bool value) {
  RequireClosed();
  readOnly_ = value;
}
void TDataCursor::SetInMemory(bool value) {
  RequireClosed();
  inMemory_ = value;
}
void TDataCursor::SetNaturalOrderRequested(bool value) {
  RequireClosed();
  naturalRequested_ = value;
}

// ---- Open and close ----

void TDataCursor::OpenCursor() {
  if (open_) return;
  TPasswordRequestScope passwordRequest(directory_->Session(), PasswordCallback);
  TDataTable* table = nullptr;
  // An exclusive clone shares the exclusive table that a cursor of this process holds open;
  // the directory refuses any other second open of an exclusive table.
  TDataTable* shared = exclusiveClone_ ? directory_->FindTable(tableName_, inMemory_) : nullptr;
  if (shared != nullptr && shared->IsOpen() && shared->Exclusive()) {
    shared->Open();
    table = shared;
  } else {
    const int32_t result = directory_->OpenTable(tableName_, inMemory_, false, exclusive_, table);
    if (result < 0) Raise(static_cast<uint16_t>(-result));
  }
  table_ = table;
  open_ = true;
  try {
    if (table_->ReadOnly()) readOnly_ = true;
    readOnlyFiles_ = table_->ReadOnlyAttribute();
    if (readOnlyFiles_) readOnly_ = true;
    TDataFile& data = table_->DataFile();

    // The header checks run once, by the table's only opener.
    if (table_->OpenCount() == 1 && !(table_->InTransaction() && table_->WrittenTo())) {
      table_->ReadLock();
      try {
        data.VerifyHeader();
        if (table_->HasBlobs()) table_->BlobFile().VerifyBlobHeader();
        if (!table_->NeedsIndexRebuild()) table_->IndexFile().VerifyHeader(data.FieldDefs());
      } catch (...) {
        table_->ReadUnlock();
        throw;
      }
      table_->ReadUnlock();
    }
    // The table's files were opened with a session password; every opener needs it too.
    if (data.Encrypted()) table_->CheckSessionPassword();

    languageId_ = static_cast<uint16_t>(data.LanguageId());
    sortId_ = static_cast<uint16_t>(data.SortId());
    charMap_ = GetCharOrderMap(languageId_, sortId_);
    fieldCount_ = static_cast<uint16_t>(data.FieldCount());
    recordSize_ = data.RecordSize();
    RememberChangeCounts();
    fields_ = data.SharedFieldDefs();
    checkLimits_ = hasDefaults_ = hasAutoInc_ = false;
    for (const TFieldDescriptor& f : fields_) {
      if (f.Required != 0 || f.MinValue.Length() > 0 || f.MaxValue.Length() > 0)
        checkLimits_ = true;
      if (f.DefaultValue.Length() > 0) hasDefaults_ = true;
      if (IsAutoIncField(f)) hasAutoInc_ = true;
    }

    current_.assign(static_cast<size_t>(recordSize_), 0);
    ordinal_ = 1;
    entry_ = 1;
    page_ = 0;
    recordNumber_ = 0;
    lastLoaded_ = 0;
    ranged_ = false;
    // The range keys are filled when a range is set (FillRangeKey), before anything reads them.
    lowKey_.clear();
    highKey_.clear();
    hasSet_ = false;
    filterSet_.reset();
    rebuildSet_ = nullptr;
    view_ = std::make_unique<TRecordsBitmap>();
    // The word index (and its settings, with the stop words) is made at its first use.
    wordHost_.reset();
    wordIndex_.reset();

    if (table_->NeedsIndexRebuild()) RebuildIndexes();

    index_ = 0;
    indexName_.clear();
    MakeIndexCurrent(naturalRequested_ ? kNaturalOrder : 0);
    SyncView();
    First();
  } catch (...) {
    try {
      CloseCursor();
    } catch (const std::exception&) {
      // The first failure is the one the caller must see.
    }
    throw;
  }
}

void TDataCursor::CloseCursor() {
  if (!open_) return;
  blobs_.CloseAll();
  hasSet_ = false;
  filterSet_.reset();
  rebuildSet_ = nullptr;
  view_.reset();
  lowKey_.clear();
  highKey_.clear();
  current_.clear();
  bof_ = eof_ = true;
  page_ = entry_ = ordinal_ = recordNumber_ = 0;
  // The word index settings are written before the table goes; a failure there still closes
  // the table and then passes on.
  TFirstFailure failure;
  // The pages they go into are flushed at once under the write lock, as every write of a
  // shared table is: the table's last close flushes only an exclusive table.
  failure.Run([&] {
    if (wordIndex_ && (wordIndex_->Changed() || wordIndex_->KeptKeys() > 0) && !readOnly_) {
      table_->WriteLock();
      try {
        wordIndex_->SaveTextIndexSettings();
        table_->FlushTable(false, true, false);
      } catch (...) {
        table_->WriteUnlock();
        throw;
      }
      table_->WriteUnlock();
    }
  });
  // An edit lock still held goes with the cursor.
  failure.Run([&] { ReleaseRecordLock(0); });
  if (keyBatchCounted_) table_->KeyBatchClosed();
  keyBatchCounted_ = false;
  wordIndex_.reset();
  wordHost_.reset();
  TDataTable* table = table_;
  table_ = nullptr;
  open_ = false;
  fields_.clear();
  Layout = TKeyLayout();
  Progress = nullptr;
  directory_->CloseTable(*table, false);
  failure.Rethrow();
}

// A table whose index file was made anew has lost every index definition: its records are
// seen in record-number order, and "Sys Deleted" gets one key per record slot again.
void TDataCursor::RebuildIndexes() {
  TIndexFile& index = table_->IndexFile();
  TDataFile& data = table_->DataFile();
  table_->WriteLock();
  try {
    index.SetNoPrimaryKey(true);
    const TKeyLayout saved = Layout;
    SelectSlot(kDeletedSlot);
    uint8_t key[kDeletedKeyLength];
    const int32_t slots = data.RecordCount();
    for (int32_t n = 1; n <= slots; ++n) {
      TRecord* record = data.GetRecord(nullptr, n, TReadDirection::Forward, false, true);
      BuildDeletedKey(std::span<const uint8_t>(record->Image(), record->RecordSize()), key);
      const bool live = !record->Deleted();
      data.ReleaseRecord(record);
      index.InsertKey(*this, key, n);
      if (live) index.IncRecordCount();
      if (Progress && slots >= 100 && n % (slots / 100) == 0) Progress(n * 100 / slots);
    }
    Layout = saved;
    table_->FlushTable(false, true, false);
    table_->ClearIndexRebuild();
  } catch (...) {
    table_->WriteUnlock();
    throw;
  }
  table_->WriteUnlock();
  RememberChangeCounts();
}

// ---- Indexes ----

void TDataCursor::SelectSlot(uint8_t slot) {
  Layout = table_->IndexFile().KeyLayoutOf(slot, fields_, languageId_, sortId_);
}

void TDataCursor::MakeIndexCurrent(uint8_t slot) {
  TIndexFile& index = table_->IndexFile();
  if (slot != kNaturalOrder && slot != 0 && slot > index.SecondaryCount())
    Raise(VELLUM_INVALIDINDEXNAME);
  index_ = slot;
  natural_ = slot == kNaturalOrder || (slot == 0 && index.NoPrimaryKey());
  if (natural_) {
    SelectSlot(kDeletedSlot);
    indexName_.clear();
  } else {
    SelectSlot(slot);
    indexName_ = index.IndexName(slot);
  }
  currentKey_.assign(natural_ ? 4 : Layout.keyLength, 0);
}

void TDataCursor::SetIndex(std::string_view name) {
  if (!open_) Raise(VELLUM_NOCURRREC);
  if (SameName(name, indexName_) && !natural_) return;
  TIndexFile& index = table_->IndexFile();
  for (int slot = 0; slot <= index.SecondaryCount(); ++slot) {
    if (SameName(index.IndexName(slot), name)) {
      SetIndexNumber(static_cast<uint8_t>(slot));
      return;
    }
  }
  Raise(VELLUM_INVALIDINDEXNAME);
}

void TDataCursor::SetIndexNumber(uint8_t slot) {
  if (!open_) Raise(VELLUM_NOCURRREC);
  TSyncScope sync(*this);
  const bool hadRecord = !(bof_ && eof_);
  const int32_t number = recordNumber_;
  std::vector<uint8_t> image = current_;
  ranged_ = false;  // a range belongs to the keys of the index it was set on
  MakeIndexCurrent(slot);
  SyncView();
  if (!hadRecord) {
    First();
    return;
  }
  std::vector<uint8_t> bookmark;
  if (natural_) {
    bookmark.resize(4);
    std::memcpy(bookmark.data(), &number, 4);
  } else {
    bookmark.resize(Layout.keyLength);
    BuildKey(Layout, image, bookmark.data());
  }
  SeekBookmark(bookmark);
  LoadCurrent(TReadDirection::Forward);
}

// ---- Synchronisation ----

void TDataCursor::RememberChangeCounts() {
  seenData_ = table_->DataFile().Header().ChangeCount;
  seenIndex_ = table_->IndexFile().ChangeCount();
  seenBlob_ = table_->HasBlobs() ? table_->BlobFile().Header().ChangeCount() : 0;
}

bool TDataCursor::CountsMoved() const {
  const int32_t blob = table_->HasBlobs() ? table_->BlobFile().Header().ChangeCount() : 0;
  return seenData_ != table_->DataFile().Header().ChangeCount ||
         seenIndex_ != table_->IndexFile().ChangeCount() || seenBlob_ != blob;
}

bool TDataCursor::Synchronise(bool& locked) {
  if (!WatchesChanges()) return false;
  bool changed = false;
  if (table_->Session().StrictChangeDetection()) {
    changed = table_->ReadLock();
    locked = true;
  }
  if (CountsMoved() || viewStale_) changed = true;
  if (!changed) return false;
  RememberChangeCounts();
  const bool hadRecord = !(bof_ && eof_);
  const std::vector<uint8_t> bookmark = currentKey_;
  SyncView();
  if (hadRecord) {
    SeekBookmark(bookmark);
  } else {
    SetNoRecord();
  }
  LoadCurrent(TReadDirection::Forward);
  return true;
}

bool TDataCursor::CheckForChanges() {
  // Under the table's write lock nobody else writes, and the counts move with this cursor's
  // own write in progress.
  if (!open_ || !WatchesChanges() || table_->WriteLocked()) return false;
  // One look at the other openers' change counts per operation: the misses that follow in
  // the same operation read what that look found.
  if (syncing_) {
    if (checkedInOperation_) return false;
    checkedInOperation_ = true;
  }
  const bool moved = table_->CheckForChanges();
  if (!moved && !CountsMoved()) return false;
  // The counts are taken now so that the fetches that follow do not report the same changes
  // again; the view is recomputed by the step that runs the fetch, or else by the next
  // synchronisation.
  RememberChangeCounts();
  changesTaken_ = true;
  viewStale_ = true;
  return true;
}

// ---- The view ----

void TDataCursor::SyncView() {
  viewStale_ = false;
  viewRank_ = 0;
  if (hasSet_ && rebuildSet_) rebuildSet_(*filterSet_);
  if (natural_) {
    BuildLiveSet(*view_);
    if (hasSet_) view_->IntersectWith(*filterSet_);
    viewCount_ = view_->CountIncluded();
    firstInRange_ = viewCount_ > 0 ? 1 : 0;
    lastInRange_ = viewCount_;
    return;
  }
  ComputeIndexBounds();
  viewCount_ = hasSet_ ? filterSet_->CountIncluded() : 0;
}

void TDataCursor::ComputeIndexBounds() {
  viewRank_ = 0;
  TIndexFile& index = table_->IndexFile();
  const int32_t total = index.KeyCount(*this);
  if (!ranged_) {
    firstInRange_ = total > 0 ? 1 : 0;
    lastInRange_ = total;
  } else if (CompareKeys(Layout, lowKey_.data(), highKey_.data(), Layout.keyLength) > 0) {
    firstInRange_ = lastInRange_ = 0;
  } else {
    const TKeyPosition low = index.FindNotLess(*this, lowKey_.data(), Layout.keyLength);
    const TKeyPosition high = index.FindNotGreater(*this, highKey_.data(), Layout.keyLength);
    firstInRange_ = low.page != 0 && low.keysBefore < total ? low.keysBefore + 1 : 0;
    lastInRange_ = high.page != 0 ? high.keysBefore + 1 : 0;
    if (firstInRange_ == 0 || lastInRange_ < firstInRange_) firstInRange_ = lastInRange_ = 0;
  }
}

void TDataCursor::UpdateViewAfterWrite(int32_t r, const uint8_t* image) {
  // The write held the write lock from its start, which took in what the other openers had
  // done: unless that left the view stale, the one record is all that changed. A record set
  // that can only be rebuilt is rebuilt.
  viewRank_ = 0;
  if (viewStale_ || r < 1 || (hasSet_ && !updateSet_ && rebuildSet_)) {
    SyncView();
    return;
  }
  // Bits past a set's size may be left from earlier use: a record there is not in the set.
  const auto inFilterSet = [&] {
    return hasSet_ && r <= filterSet_->Size() && filterSet_->IsIncluded(r);
  };
  const bool wasInSet = inFilterSet();
  if (hasSet_ && updateSet_) updateSet_(r, image, *filterSet_);
  const bool inSet = inFilterSet();
  if (!natural_) {
    ComputeIndexBounds();
    if (hasSet_) viewCount_ += static_cast<int32_t>(inSet) - static_cast<int32_t>(wasInSet);
    return;
  }
  // A write adds at most the slot it took; the slots past the old size hold nothing else.
  const int32_t slots = table_->DataFile().RecordCount();
  const int32_t oldSize = view_->Size();
  if (slots > oldSize) {
    view_->SetSize(slots);
    for (int32_t s = oldSize + 1; s <= slots; ++s) view_->Exclude(s);
  }
  const bool was = view_->IsIncluded(r);
  const bool now = image != nullptr && (!hasSet_ || inSet);
  if (now) {
    view_->Include(r);
  } else {
    view_->Exclude(r);
  }
  viewCount_ += static_cast<int32_t>(now) - static_cast<int32_t>(was);
  firstInRange_ = viewCount_ > 0 ? 1 : 0;
  lastInRange_ = viewCount_;
}

// The live records are the keys of "Sys Deleted" that begin with deleted flag 0; they come
// first in that index, so the walk stops at the first deleted slot's key.
void TDataCursor::BuildLiveSet(TRecordsBitmap& set) {
  TIndexFile& index = table_->IndexFile();
  const int32_t slots = table_->DataFile().RecordCount();
  set.SetSize(slots);
  set.ExcludeAll();
  int32_t page = index.RootPageNumber(kDeletedSlot);
  for (int level = 0; page != 0; ++level) {
    if (level > kMaxTreeDepth) Raise(VELLUM_INDEXCORRUPT);
    TPinnedPage p(index.FetchPage(kDeletedSlot, page, false));
    if (p->Count() == 0) Raise(VELLUM_INDEXCORRUPT);
    if (p->IsLeaf()) break;
    page = p->Pointer(1);
  }
  const int32_t pageLimit = index.PageWalkLimit(kDeletedSlot);
  for (int32_t pages = 0; page != 0; ++pages) {
    if (pages >= pageLimit) Raise(VELLUM_INDEXCORRUPT);
    TPinnedPage p(index.FetchPage(kDeletedSlot, page, false));
    for (int pos = 1; pos <= p->Count(); ++pos) {
      if (p->Key(pos)[0] != 0) return;
      set.Include(p->Pointer(pos));
    }
    page = p->Next;
  }
}

bool TDataCursor::HoldsDeletedRecords() {
  TIndexFile& index = table_->IndexFile();
  int32_t page = index.RootPageNumber(kDeletedSlot);
  for (int level = 0; page != 0; ++level) {
    if (level > kMaxTreeDepth) Raise(VELLUM_INDEXCORRUPT);
    TPinnedPage p(index.FetchPage(kDeletedSlot, page, false));
    if (p->Count() == 0) return false;  // an empty index: no record at all
    if (p->IsLeaf()) return p->Key(p->Count())[0] != 0;
    page = p->Pointer(p->Count());
  }
  return false;
}

void TDataCursor::CopyRecordsInView(TRecordsBitmap& set) {
  if (!open_) Raise(VELLUM_NOCURRREC);
  TSyncScope sync(*this);
  if (natural_ && view_) {
    set.AssignFrom(*view_);
    return;
  }
  const int32_t slots = table_->DataFile().RecordCount();
  if (HoldsDeletedRecords()) {
    BuildLiveSet(set);
  } else {
    set.SetSize(slots);
    set.IncludeAll();
  }
  if (hasSet_) set.IntersectWith(*filterSet_);
}

bool TDataCursor::ReadRecordImage(int32_t r, std::vector<uint8_t>& image) {
  if (!open_) Raise(VELLUM_NOCURRREC);
  TSyncScope sync(*this);
  image.assign(static_cast<size_t>(recordSize_), 0);
  TDataFile& data = table_->DataFile();
  if (r < 1 || r > data.RecordCount()) return false;
  TRecord* record = data.GetRecord(this, r, TReadDirection::Forward, false, false);
  if (record == nullptr) record = data.GetRecord(nullptr, r, TReadDirection::Forward, false, false);
  const bool live = !record->Deleted();
  if (live) std::memcpy(image.data(), record->Image(), image.size());
  data.ReleaseRecord(record);
  return live;
}

void TDataCursor::SetRecordSet(const TRecordsBitmap* set, TSetRebuild rebuild, TSetUpdate update) {
  if (!open_) Raise(VELLUM_NOCURRREC);
  TSyncScope sync(*this);
  const bool hadRecord = !(bof_ && eof_);
  const std::vector<uint8_t> bookmark = currentKey_;
  if (set == nullptr) {
    hasSet_ = false;
    filterSet_.reset();
    rebuildSet_ = nullptr;
    updateSet_ = nullptr;
  } else {
    if (!filterSet_) filterSet_ = std::make_unique<TRecordsBitmap>();
    filterSet_->AssignFrom(*set);
    hasSet_ = true;
    rebuildSet_ = std::move(rebuild);
    updateSet_ = std::move(update);
  }
  SyncView();
  if (!hadRecord) {
    First();
    return;
  }
  SeekBookmark(bookmark);
  LoadCurrent(TReadDirection::Forward);
}

void TDataCursor::Refresh() {
  if (!open_) return;
  TSyncScope sync(*this);
  if (sync.Repositioned) return;
  const bool hadRecord = !(bof_ && eof_);
  const std::vector<uint8_t> bookmark = currentKey_;
  SyncView();
  if (hadRecord) {
    SeekBookmark(bookmark);
  } else {
    SetNoRecord();
  }
  LoadCurrent(TReadDirection::Forward);
}

std::unique_ptr<TDataCursor> TDataCursor::CloneCursor() {
  if (!open_) Raise(VELLUM_NOCURRREC);
  // A clone reads the word index itself: the keys a batch kept go in first.
  if (wordIndex_ && wordIndex_->InKeyBatch()) InsertKeptWordKeys(false);
  auto clone = std::make_unique<TDataCursor>(*directory_);
  clone->SetTableName(tableName_);
  clone->SetInMemory(inMemory_);
  clone->SetReadOnly(readOnly_);
  clone->SetExclusive(exclusive_);
  clone->SetExclusiveClone(exclusive_ || exclusiveClone_);
  clone->SetNaturalOrderRequested(naturalRequested_);
  clone->RemapFieldNumbers = RemapFieldNumbers;
  clone->KeepAutoIncNumbers = KeepAutoIncNumbers;
  clone->OpenCursor();
  clone->SetIndexNumber(index_);
  if (ranged_) {
    clone->ranged_ = true;
    clone->lowKey_ = lowKey_;
    clone->highKey_ = highKey_;
  }
  if (hasSet_) {
    clone->filterSet_ = std::make_unique<TRecordsBitmap>();
    clone->filterSet_->AssignFrom(*filterSet_);
    clone->hasSet_ = true;
    clone->rebuildSet_ = rebuildSet_;
  }
  clone->SyncView();
  if (bof_ && eof_) {
    clone->SetNoRecord();
  } else {
    clone->SeekBookmark(currentKey_);
    clone->bof_ = bof_;
    clone->eof_ = eof_;
  }
  clone->LoadCurrent(TReadDirection::Forward);
  return clone;
}

TWordIndex& TDataCursor::WordIndex() {
  if (!open_) Raise(VELLUM_NOCURRREC);
  if (!wordIndex_) {
    wordHost_ = std::make_unique<TCursorWordHost>(*this);
    wordIndex_ = std::make_unique<TWordIndex>(*wordHost_);
  }
  return *wordIndex_;
}

void TDataCursor::BeginWordKeyBatch() {
  BeginWordKeyBatch(TWordIndex::kKeyBatchSize);
}

void TDataCursor::BeginWordKeyBatch(size_t keysPerPass) {
  if (!open_) Raise(VELLUM_NOCURRREC);
  RequireWritable();
  // Kept keys are seen by no one else: no other opener, no clone of this cursor, and no
  // transaction whose rollback could take back keys of records that stay.
  if (!exclusive_ || exclusiveClone_ || table_->InTransaction()) Raise(VELLUM_NEEDEXCLACCESS);
  WordIndex().BeginKeyBatch(keysPerPass);
  if (!keyBatchCounted_) table_->KeyBatchOpened();
  keyBatchCounted_ = true;
}

void TDataCursor::EndWordKeyBatch() {
  if (!open_ || !wordIndex_ || !wordIndex_->InKeyBatch()) return;
  InsertKeptWordKeys(true);
}

void TDataCursor::InsertKeptWordKeys(bool end) {
  if (end) {
    // The batch is over for the table whether or not its last keys go in.
    if (keyBatchCounted_) table_->KeyBatchClosed();
    keyBatchCounted_ = false;
  }
  if (wordIndex_->KeptKeys() == 0) {
    if (end) wordIndex_->EndKeyBatch();
    return;
  }
  // The kept keys go in as the keys of a post do, under the write lock.
  table_->WriteLock();
  std::exception_ptr failure;
  try {
    if (end) {
      wordIndex_->EndKeyBatch();
    } else {
      wordIndex_->InsertKeptKeys();
    }
    // The pages the pass left modified go to the file now, and the index caches back to the
    // session's size: a table that stays open does not keep them all decoded.
    table_->IndexFile().FlushPages(false);
    table_->IndexFile().TrimCaches();
    FlushAfterWrite(false, true);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    table_->WriteUnlock();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vellum
