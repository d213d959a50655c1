// TDataCursor: the engine's handle on one open table. It keeps a current index (or record-number
// order), an optional key range and an optional record set, a position with beginning- and
// end-of-table flags, a copy of the current record and copies of the field definitions; it
// moves through the records, reads and writes field values in record images, prepares new
// records, and keeps itself in step with changes other cursors and other openers make.
//
// Ownership: the cursor refers to its directory and, while open, to the shared table; it owns
// its current record image, range keys, record sets, field definition copies, word index
// settings and open BLOB values.
// Thread use: one thread at a time (its session's).
//
// Orders. Natural order (current index 255, or 0 when the table has no primary key): positions
// are record numbers and the view set always holds the records in view (the live records, cut
// by a filter's record set). Index order: positions are leaf entries of the current index;
// ordinals are index positions computed from the branch record counts, never by a scan.
//
// Positions:
//
//        First / GoToOrdinal(1)                  Last / GoToOrdinal(count)
//   [BOF] ---------> [record 1] <-> ... <-> [record n] <--------- [EOF]
//     ^   Prior at 1 (stays on 1, BOF)          Next at n (stays on n, EOF)   |
//     +---- no record in view: both flags set (First, Last, any move) --------+
//
// Synchronisation: before every navigation and read the cursor compares the table's change
// counts with the ones it saw (under the table's read lock with StrictChangeDetection); when
// they moved it recomputes the view (SyncView) and goes back to its bookmark. A page or record
// fetch that misses the cache asks the same check (CheckForChanges, once per operation) and,
// when changes were taken in, the navigation step starts again from the bookmark; a record
// fetch outside a step leaves the view marked stale for the next synchronisation. An exclusive
// cursor that is not an exclusive clone, and a cursor on read-only files, never check.
//
// The current page is held by number, not copied: every step fetches it again (a hit in the
// index's cache while nothing changed) and clamps the entry to the page's count, so a page
// that changed under the cursor is never read from a stale copy.
//
// The class has two sides. The read side (opening, indexes, navigation, field access) comes
// first and its invariants are the ones below. The write side (posting, editing, deleting and
// the record locks, DataCursorUpdate.cpp) is the last section of the class, with its own state
// and invariants; it builds on the read side only through SelectSlot (the key layout around key
// operations), RememberChangeCounts (the cursor's own writes taken in), UpdateViewAfterWrite,
// SyncView and the bookmark seek (re-positioning afterwards).
//
// Invariants of the read side:
//   1. bof_ && eof_ exactly when there is no current record; then the record image is zero.
//   2. In index order, when a record is current, currentKey_ is the key of the entry at
//      (page_, entry_) as last read and ordinal_ its index position; in natural order
//      recordNumber_ is a member of the view set and ordinal_ its rank there.
//   3. firstInRange_ and lastInRange_ are both 0 or 1 <= first <= last <= keys in the index.
//   4. The field definition copies are indexed by field number - 1 and never change while open.
//   5. No index page stays pinned between operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/blob/BlobBuffer.h"
#include "engine/storage/cursor/ExpressionOwner.h"
#include "engine/storage/index/IndexFile.h"
#include "engine/storage/restructure/RestructureOptions.h"
#include "engine/storage/session/DataSession.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/table/DataFile.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/storage/table/TableHeader.h"
#include "engine/support/ErrorCodes.h"
#include "engine/support/Locale.h"
#include "engine/support/RecordsBitmap.h"

namespace vellum {

class TWordIndex;
class TCursorWordHost;

constexpr uint8_t kNaturalOrder = 255;

class TDataCursor : public TRecordCursor,
                    public TKeyCursor,
                    public TBlobCursor,
                    public TExpressionOwner {
 public:
  explicit TDataCursor(TDataDirectory& directory);
  ~TDataCursor() override;
  TDataCursor(const TDataCursor&) = delete;
  TDataCursor& operator=(const TDataCursor&) = delete;

  // ---- Settings before opening (VELLUM_TABLEOPEN while open) ----
  void SetTableName(std::string_view name);
  void SetExclusive(bool value);
  void SetExclusiveClone(bool value);
  void SetReadOnly(bool value);
  void SetInMemory(bool value);
  void SetNaturalOrderRequested(bool value);
  // Restructuring and the SQL engine (not checked against the open state by them).
  bool RemapFieldNumbers = false;
  bool KeepAutoIncNumbers = false;
  // Progress of long operations in percent; may be set at any time.
  std::function<void(int percent)> Progress;
  // Restructuring's data-loss callback (RestructureOptions.h); may be set at any time.
  std::function<void(TDataLossKind kind, const std::string& name, bool& askAgain, bool& keepGoing)>
      DataLoss;
  // Asked while an encrypted table is opened (also by restructuring) and the session holds
  // no password that opens it: true to look again (it may have added one), false to give up
  // (VELLUM_NOTSUFFTABLERIGHTS). Unset gives up at once.
  std::function<bool()> PasswordCallback;

  // ---- Whole-table changes (DataCursorRestructure.cpp, see TableRestructure.h) ----
  // The cursor names the table and must be closed (VELLUM_TABLEOPEN), exclusive
  // (VELLUM_NEEDEXCLACCESS) and writable (VELLUM_OSEACCES); it is closed again afterwards.
  void CreateTable(TTableDefinition definition, bool allowPrimaryWithoutFields,
                   const TWordIndexRequest& words, bool overwrite);
  TRestructureResult RestructureTable(TTableDefinition definition, bool allowPrimaryWithoutFields,
                                      int32_t lastAutoInc, const TWordIndexRequest& words,
                                      bool noBackup);

  const std::string& TableName() const { return tableName_; }
  bool IsOpen() const { return open_; }
  bool IsExclusive() const { return exclusive_; }
  bool IsReadOnly() const { return readOnly_; }
  bool IsReadOnlyFiles() const { return readOnlyFiles_; }
  bool IsInMemory() const { return inMemory_; }
  TDataTable& Table() const { return *table_; }

  // ---- Open and close (DataCursorOpen.cpp) ----
  void OpenCursor();
  void CloseCursor();

  // ---- Indexes ----
  // Makes the named index current (case-insensitive; "" is the primary index);
  // VELLUM_INVALIDINDEXNAME when there is none. Re-positions on the record that was current.
  void SetIndex(std::string_view name);
  // Slot 0 to 30, or 255 for record-number order.
  void SetIndexNumber(uint8_t slot);
  uint8_t CurrentIndex() const { return index_; }
  const std::string& CurrentIndexName() const { return indexName_; }
  bool NaturalOrder() const { return natural_; }

  // ---- Navigation (DataCursorNavigate.cpp) ----
  void First();
  void Last();
  // 0 with the record copied into buffer (when given), or VELLUM_EOF (VELLUM_BOF for Prior) with
  // the buffer cleared.
  int32_t Next(uint8_t* buffer = nullptr);
  int32_t Prior(uint8_t* buffer = nullptr);
  void MoveBy(int32_t n);
  // 0, VELLUM_BOF, VELLUM_EOF or VELLUM_NOCURRREC (see the positions above); the buffer is cleared
  // unless 0.
  int32_t GetCurrentRecord(uint8_t* buffer, bool forEdit = false);
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }

  int32_t RecordCount();
  int32_t GetOrdinal();
  // Whether the cursor landed on ordinal n of the view.
  bool GoToOrdinal(int32_t n);

  std::vector<uint8_t> GetBookmark();
  bool GoToBookmark(const std::vector<uint8_t>& bookmark, bool unchecked = false);
  int CompareBookmarks(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const;

  // Not available in natural order (nothing happens). A null image gives an all-zero key;
  // a count of 0 means every key field.
  void SetRange(const uint8_t* lowImage, int lowCount, const uint8_t* highImage, int highCount);
  void CancelRange();
  bool Ranged() const { return ranged_; }
  // The range's low and high keys under the current index's layout (key length bytes each).
  const uint8_t* RangeLowKey() const { return lowKey_.data(); }
  const uint8_t* RangeHighKey() const { return highKey_.data(); }

  // The filter layer's record set: only its members are in view (null: no record set). The
  // builder, when given, recomputes it whenever the view is recomputed. The updater, when
  // given, brings it up to date for one record after this cursor wrote it (image null: the
  // record was deleted), so that a write costs the one record and not a recomputation.
  using TSetRebuild = std::function<void(TRecordsBitmap&)>;
  using TSetUpdate = std::function<void(int32_t record, const uint8_t* image, TRecordsBitmap&)>;
  void SetRecordSet(const TRecordsBitmap* set, TSetRebuild rebuild = nullptr,
                    TSetUpdate update = nullptr);
  bool HasRecordSet() const { return hasSet_; }

  // The records in view as a set of record numbers (sized to the data file's slots): the live
  // records, cut by the record set when there is one. The position does not change.
  void CopyRecordsInView(TRecordsBitmap& set);
  // The stored image of record r into `image` (record size bytes): false, with the image
  // cleared, when r names no slot or a deleted record. The position does not change.
  bool ReadRecordImage(int32_t r, std::vector<uint8_t>& image);

  // Takes in changes and re-positions on the current record.
  void Refresh();
  // A second cursor on the same table with the same index, range and record set, positioned
  // on the same record.
  std::unique_ptr<TDataCursor> CloneCursor();

  // ---- Field access (DataCursorFields.cpp) ----
  // True when the field is blank; otherwise the value bytes are copied into value (the stored
  // length, 4 bytes for a BLOB reference or an auto-increment field). VELLUM_OUTOFRANGE for a bad
  // number.
  bool GetField(uint16_t number, const uint8_t* image, uint8_t* value) override;
  // With value null the field becomes blank (an auto-increment field is left as it is).
  void SetField(uint16_t number, uint8_t* image, const void* value);
  // A new record image (record size bytes) holding the fields' default values.
  void InitRecord(uint8_t* buffer);

  // The image of the current record (record size bytes, zero without a current record).
  const uint8_t* CurrentImage() const { return current_.data(); }
  int32_t CurrentRecordNumber() const { return bof_ && eof_ ? 0 : recordNumber_; }
  uint16_t FieldCount() const override { return fieldCount_; }
  int32_t RecordSize() const { return recordSize_; }
  const TFieldDescriptor& FieldDefinition(uint16_t number) const override;
  // Every field definition in field number order: the copies taken at the open, unchanged
  // until the close (empty while closed).
  std::span<const TFieldDescriptor> FieldDefinitions() const { return fields_; }
  uint16_t LanguageId() const { return languageId_; }
  uint16_t SortId() const { return sortId_; }
  const TCharOrderMap& CharOrderMap() const { return charMap_; }
  bool HasRequiredOrLimits() const { return checkLimits_; }
  bool HasDefaults() const { return hasDefaults_; }
  bool HasAutoIncField() const { return hasAutoInc_; }

  // The BLOB value of a field of the current record, opened (and loaded) on first use.
  TBlobBuffer& OpenBlob(uint16_t number);
  void CloseBlobs() { blobs_.CloseAll(); }
  TBlobBufferList& OpenBlobs() { return blobs_; }

  // The word index settings and upkeep of the table.
  TWordIndex& WordIndex();
  // A key batch of the word index (TWordIndex::BeginKeyBatch) for loading many records: only
  // on an exclusive cursor, not a clone, outside a transaction (10253 otherwise). The kept keys
  // go in when the batch ends, before any other use of the word keys, and at the latest when
  // the cursor closes. keysPerPass: keys sorted and inserted at a time (TWordIndex's
  // kKeyBatchSize by default). Ending a batch that is not open does nothing.
  void BeginWordKeyBatch();
  void BeginWordKeyBatch(size_t keysPerPass);
  void EndWordKeyBatch();

  // ---- Expression owner ----
  void ReadBlobValue(const uint8_t* image, uint16_t number, std::string& value) override;
  bool TextSearchMatch(std::string_view searchText, std::string_view fieldText) override;
  uint32_t TextOccurrences(std::string_view searchText, std::string_view fieldText) override;

  // ---- What the files ask of the cursor ----
  bool CheckForChanges() override;
  int32_t ConsecutiveInRange(int32_t n, TReadDirection direction, int32_t limit) override;
  TBlobFile& CursorBlobFile() override { return table_->BlobFile(); }
  bool CheckForChangesByOthers() override { return CheckForChanges(); }

  // ---- What the write side and the word index use of the read side ----
  // Switches the key layout to a slot without touching the position (the word index and the
  // updates use it around their key operations; the caller switches back).
  void SelectSlot(uint8_t slot);
  // The change counts remembered at the last synchronisation: data, index, BLOB.
  void RememberChangeCounts();
  // The view recomputed from the current index, range and record set.
  void SyncView();
  // The range bounds in the current index (index order).
  void ComputeIndexBounds();
  // The view brought up to date after this cursor's own write of record r (image null: r was
  // deleted) instead of recomputed, when nothing else changed since it was computed.
  void UpdateViewAfterWrite(int32_t r, const uint8_t* image);

  [[noreturn]] void Raise(uint16_t code) const;

 private:
  friend class TCursorWordHost;
  class TSyncScope;

  void RequireClosed() const;
  void MakeIndexCurrent(uint8_t slot);
  void RebuildIndexes();
  bool CountsMoved() const;
  bool WatchesChanges() const { return !((exclusive_ && !exclusiveClone_) || readOnlyFiles_); }
  // Synchronises: true when it re-positioned on the bookmark.
  bool Synchronise(bool& locked);
  // Runs a navigation step; when a fetch took in changes, the view is recomputed, the cursor
  // goes back to the bookmark taken before the step, and the step runs again.
  template <typename Step>
  void Navigate(Step step);

  // Index order positioning.
  bool PositionAtIndexOrdinal(int32_t ordinal);
  bool ReadCurrentEntry();
  bool InView(int32_t recordNumber) const;
  // Index order: a record set with no record in it (no entry is in view).
  bool EmptySet() const;
  // Inserts the keys the word key batch kept under the write lock, and ends the batch with
  // `end`; the index pages are written out and the caches trimmed afterwards.
  void InsertKeptWordKeys(bool end);
  int32_t WalkIndex(int dir, int32_t wanted, bool& ranOff);
  void StepIndex(int32_t n);
  void FirstInIndex();
  void LastInIndex();
  // Natural order.
  void BuildLiveSet(TRecordsBitmap& set);
  // Whether some slot of the data file holds a deleted record: its "Sys Deleted" key (flag 1)
  // sorts after every live record's (flag 0), so the last key of that index tells.
  bool HoldsDeletedRecords();
  void StepNatural(int32_t n);
  void FirstNatural();
  void LastNatural();
  void SetNoRecord();
  // The BLOB value of field `number` of record `record` (0: a new record), whose field bytes
  // in its image begin at `stored`: the one already open, else opened on the chain they name
  // and loaded. Requires: the field is a BLOB field and the table has a BLOB file.
  TBlobBuffer& OpenBlobOfRecord(uint16_t number, int32_t record, const uint8_t* stored);
  void LoadCurrent(TReadDirection direction);
  bool SeekBookmark(const std::vector<uint8_t>& bookmark);
  void FillRangeKey(const uint8_t* image, int count, bool high, std::vector<uint8_t>& key) const;

  // Defaults.
  void StoreDefault(const TFieldDescriptor& field, uint8_t* buffer);

  TDataDirectory* directory_;
  TDataTable* table_ = nullptr;
  std::string tableName_;
  int32_t seenData_ = 0, seenIndex_ = 0, seenBlob_ = 0;
  bool open_ = false;
  bool exclusive_ = false;
  bool exclusiveClone_ = false;
  bool naturalRequested_ = false;
  bool readOnly_ = false;
  bool readOnlyFiles_ = false;
  bool inMemory_ = false;

  std::vector<uint8_t> current_;
  int32_t ordinal_ = 0;
  int32_t page_ = 0;
  int entry_ = 0;
  int32_t recordNumber_ = 0;
  int32_t lastLoaded_ = 0;
  std::string indexName_;
  uint8_t index_ = 0;
  bool natural_ = false;

  bool ranged_ = false;
  std::vector<uint8_t> lowKey_, highKey_;
  int32_t firstInRange_ = 0, lastInRange_ = 0;

  bool hasSet_ = false;
  std::unique_ptr<TRecordsBitmap> filterSet_;
  TSetRebuild rebuildSet_;
  TSetUpdate updateSet_;                  // not handed to clones: they recompute after their writes
  std::unique_ptr<TRecordsBitmap> view_;  // natural order: records in view
  int32_t viewCount_ = 0;
  // Index order with a record set: how many entries in view lie at or before the current
  // position, counted since FirstInIndex (0 when not known), valid while the cursor stands on
  // ordinal rankOrdinal_; rankSetCount_ is the set's size then. Once the rank reaches the
  // set's size no entry ahead is in view, so a step forward ends without reading the rest of
  // the index. Any change of the view (SyncView, a write, a range) forgets the rank.
  int32_t viewRank_ = 0;
  int32_t rankOrdinal_ = 0;
  int32_t rankSetCount_ = 0;

  TSharedFieldDefs fields_;  // the data file's list at the open, shared with it
  uint16_t languageId_ = 0, sortId_ = 0;
  TCharOrderMap charMap_{};
  uint16_t fieldCount_ = 0;
  int32_t recordSize_ = 0;
  bool checkLimits_ = false, hasDefaults_ = false, hasAutoInc_ = false;

  std::vector<uint8_t> currentKey_;
  bool bof_ = true, eof_ = true;

  std::unique_ptr<TCursorWordHost> wordHost_;
  std::unique_ptr<TWordIndex> wordIndex_;
  bool keyBatchCounted_ = false;  // this cursor's open key batch is counted by its table
  TBlobBufferList blobs_;

  bool changesTaken_ = false;
  // A fetch took in changes by another opener since the view was last computed.
  bool viewStale_ = false;
  bool syncing_ = false;
  // The fetches of the running operation have looked for changes by others once already.
  bool checkedInOperation_ = false;
  // The position a navigation step started from, for its restart.
  std::vector<uint8_t> navigationMark_;

  // ==== The write side: posting, editing, deleting, record locks (DataCursorUpdate.cpp) ====
  //
  // Adds, changes and deletes the records of the open table through this cursor, keeping the
  // data file, the BLOB file and every index ("Sys Deleted" and the word index included) in
  // step, and holds the record locks of editing. Everything from here to the end of the class
  // belongs to it; the read side never touches its state.
  //
  // Ownership: owns the edit state (the record held for editing, the optimistic changed flag)
  // and the scratch keys and image of one write; borrows records from the data file for the
  // time of one write. Thread use: the cursor's (its session's) thread, like the read side.
  //
  // Editing under the session's lock protocol:
  //
  //   pessimistic: BeginEdit --AcquireRecordLock--> held --PostUpdate / CancelEdit--> released
  //                (another cursor's BeginEdit, PostUpdate or DeleteRecord of it:
  //                VELLUM_RECLOCKFAILED)
  //   optimistic:  BeginEdit compares images; PostUpdate compares again under the write lock
  //                and holds the record lock only while it writes (VELLUM_KEYORRECDELETED when it
  //                changed)
  //
  // Invariants of the write side:
  //   1. heldRecord_ is 0 or a record this cursor has marked in the table's edited records; an
  //      exclusive cursor, or one on read-only files, takes no record lock and holds none.
  //   2. Every write holds the table's write lock from its first check to its end, and the
  //      lock of the record it writes while it writes it; both are given back on every path,
  //      the write lock last.
  //   3. The checks that can refuse a write (read-only, required and limited fields, pending
  //      BLOB values, a full data file, duplicate keys, a record changed by another) run
  //      before the first key changes: a refused write leaves the table as it was.
  //   4. After every write, through or failed, the key layout is the current index's again
  //      and the cursor is re-positioned (unless that itself fails): the view up to date
  //      (recomputed after a failure) and the current record loaded.
  //   5. recordChanged_ is set only by an optimistic post that found its record changed or
  //      gone, and cleared only by CancelEdit; while set, such a post is refused
  //      (VELLUM_KEYORRECDELETED).
  //   6. keyA_, keyB_ and updateImage_ are scratch of one write: nothing reads them between
  //      writes.
 public:
  // The required, minimum and maximum checks of the fields in number order: VELLUM_REQDERR,
  // VELLUM_MINVALERR or VELLUM_MAXVALERR naming the first failing field. A BLOB field counts as
  // blank unless it has a value (a changed open value of the field decides over the image).
  void CheckRecord(const uint8_t* image);
  // GetCurrentRecord for edit: with the pessimistic protocol the current record is locked;
  // unless the cursor is exclusive the current record must still equal `buffer` (the image
  // read before), else VELLUM_KEYORRECDELETED (and the lock is given back). Then the record is
  // copied into the buffer. The statuses of GetCurrentRecord come back without a lock.
  int32_t BeginEdit(uint8_t* buffer);
  // Stores a new record. The image gets the record's auto-increment number in bytes 5 to 8
  // (unless the cursor keeps the numbers it is given). With `reposition` the cursor moves to
  // the new record. VELLUM_OSEACCES, VELLUM_REQDERR, VELLUM_MINVALERR, VELLUM_MAXVALERR,
  // VELLUM_KEYVIOL, VELLUM_MEMOCORRUPT and VELLUM_TABLEFULL leave the table unchanged.
  void PostInsert(uint8_t* image, bool reposition);
  // Stores the changed current record; the image takes the record's auto-increment number
  // (unless the cursor keeps numbers). Only keys that changed are replaced.
  void PostUpdate(uint8_t* image, bool reposition);
  // Deletes the current record. Unless the record is held by this cursor for editing (or the
  // cursor is exclusive), it must still equal `image` when one is given (VELLUM_KEYORRECDELETED).
  void DeleteRecord(const uint8_t* image, bool reposition);
  // Gives up an edit: the edit lock goes (pessimistic), the changed flag is cleared
  // (optimistic), and the BLOB values opened for the edit are closed unsaved.
  void CancelEdit();
  // Locks record n (0: the current record) for this cursor: nothing for an exclusive cursor
  // or one on read-only files, or when this cursor holds n already (the result is then
  // false). VELLUM_RECLOCKFAILED when another cursor of the table holds it, or its lock cannot be
  // had.
  bool AcquireRecordLock(int32_t n);
  // Releases record n (0: the record this cursor holds; nothing when it holds none).
  void ReleaseRecordLock(int32_t n);
  // The table flush that ends every write; the cursor then remembers the new change counts.
  void FlushAfterWrite(bool blobsChanged, bool indexesChanged);
  // The record this cursor holds locked for editing (0 when none).
  int32_t HeldRecord() const { return heldRecord_; }
  bool RecordChangedFlag() const { return recordChanged_; }
  // The BLOB value of a field of a record image (bytes 1 to 4 name its record: 0 for a new
  // record), opened and loaded on first use; it is saved with the record's next post.
  TBlobBuffer& OpenBlob(uint16_t number, const uint8_t* image);

 private:
  TLockProtocol LockProtocolInUse() const { return table_->Session().LockProtocol(); }
  void RequireWritable() const;
  // Takes in what the write lock or a record lock found changed, as a synchronisation would.
  void ResyncForWrite(bool changed);
  // The index slots that hold a key of every live record, in slot order (primary first,
  // unless the table has no primary key).
  void RecordSlots(std::vector<uint8_t>& slots) const;
  bool FieldIsBlank(const TFieldDescriptor& field, const uint8_t* image);
  int CompareWithLimit(const TFieldDescriptor& field, const uint8_t* image,
                       const std::string& limit);
  // The changed open BLOB values must all belong to one record (`record` when not negative).
  void CheckPendingBlobs(int32_t record) const;
  // Saves the changed open BLOB values into the record with new stamps and closes them.
  bool SaveBlobs(TRecord& record, bool insert);
  // After a write: the view brought up to date (for the one record written, when the write
  // went through: `written` is its number and `writtenImage` its image, null when it was
  // deleted; recomputed otherwise), the cursor on the target (its key, or its record number
  // in natural order) or back on its bookmark, and the current record loaded.
  void RepositionAfterWrite(const uint8_t* target, int32_t targetNumber,
                            const std::vector<uint8_t>& bookmark, bool hadRecord, int32_t written,
                            const uint8_t* writtenImage);

  int32_t heldRecord_ = 0;
  bool recordChanged_ = false;
  std::vector<uint8_t> keyA_, keyB_;
  std::vector<uint8_t> updateImage_;
  // ==== end of the write side ====
};

// The read lock (under strict change detection) is held from the synchronisation before an
// operation until the operation ends; nested operations share the outermost one's.
class TDataCursor::TSyncScope {
 public:
  explicit TSyncScope(TDataCursor& cursor) : cursor_(cursor) {
    if (cursor_.syncing_) return;
    cursor_.syncing_ = true;
    cursor_.checkedInOperation_ = false;
    outer_ = true;
    try {
      Repositioned = cursor_.Synchronise(locked_);
    } catch (...) {
      Release();
      throw;
    }
  }
  ~TSyncScope() { Release(); }
  TSyncScope(const TSyncScope&) = delete;
  TSyncScope& operator=(const TSyncScope&) = delete;
  bool Repositioned = false;

 private:
  void Release() {
    if (!outer_) return;
    outer_ = false;
    cursor_.syncing_ = false;
    if (locked_ && cursor_.table_ != nullptr) {
      locked_ = false;
      cursor_.table_->ReadUnlock();
    }
  }
  TDataCursor& cursor_;
  bool outer_ = false;
  bool locked_ = false;
};

template <typename Step>
inline void TDataCursor::Navigate(Step step) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const bool hadRecord = !(bof_ && eof_);
    const bool bof = bof_, eof = eof_;
    navigationMark_.assign(currentKey_.begin(), currentKey_.end());  // no allocation once grown
    changesTaken_ = false;
    step();
    if (!changesTaken_) return;
    // A fetch took in changes by another opener: the view may be stale; start again from
    // where the step began.
    changesTaken_ = false;
    SyncView();
    if (hadRecord) {
      const std::vector<uint8_t> bookmark = navigationMark_;
      SeekBookmark(bookmark);
      bof_ = bof && !eof ? true : bof_;
      eof_ = eof && !bof ? true : eof_;
    } else {
      SetNoRecord();
    }
  }
  Raise(VELLUM_INDEXCORRUPT);
}

}  // namespace vellum
