// TDataTable: one open table of a directory: its data, index and BLOB files, its open count
// and flags, and the protocol by which its openers share it: read, write, record and
// transaction locks, change detection through the three headers' change counts, flushing,
// and the table's part in its directory's transactions.
//
// Every cursor that opens the same table in the same directory of the same session shares the
// one TDataTable; other sessions of the process and other processes (for disk tables) open the
// same files through their own TDataTable and coordinate with this one through the lock bytes
// and regions of the files and the change counts of their headers.
//
// Ownership: owned by its directory (TDataDirectory), which it refers back to. Owns its three
// file handlers; the file objects behind them belong to the process registry (TFileList), so an
// in-memory table outlives its TDataTable.
// Thread use: one thread at a time (the thread of the directory's session).
//
// Lock layout (the byte ranges live in the files, see DataFile.h, IndexFile.h, BlobLayout.h):
//
//   read lock (two, independent)  one random read slot in the index file, and one in the BLOB
//                                 file when the table has BLOB fields
//   write lock                    the data file's write byte (unless the transaction lock
//                                 holds it), the index file's write region, the BLOB file's
//                                 write region; the write regions cover every read slot
//   record lock n                 the data file's lock byte of record n
//   transaction lock              the data file's write byte, from the start of a directory
//                                 transaction to its end
//
// Transaction states:
//
//   outside --TDataDirectory::StartTransaction--> in transaction (transaction lock held;
//      ^                                          FlushTable only raises change counts, so no
//      |                                          change reaches the files)
//      +--- Commit: write lock, FlushTable outside the transaction, unlocks
//      +--- Rollback: DiscardBuffers with re-read, unlock
//
// Invariants:
//   1. The files are open exactly while IsOpen(); OpenCount() counts the opens not yet closed,
//      and a table stays open with no opens left only while it is in a transaction.
//   2. A table opened exclusively, or whose files carry the read-only attribute, takes no
//      locks; an exclusive table makes no change checks either.
//   3. Inside a transaction nothing of the table is written to its files: every cache reports
//      this opener as write-locked, so a full cache grows instead of flushing, and a change
//      check neither reads the headers nor drops the caches (nobody else can write while the
//      transaction lock is held).
//   4. Every record number in LockedRecords() has its lock byte held by this opener; a record
//      marked for release stays locked until the transaction lock ends.
//   5. A read lock is never held together with the write lock: taking the write lock hands
//      the read slots back (they lie inside the write regions) and releasing it takes them
//      again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/storage/blob/BlobFile.h"
#include "engine/storage/files/TableJournal.h"
#include "engine/storage/index/IndexFile.h"
#include "engine/storage/table/DataFile.h"
#include "engine/storage/table/TableCipher.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/support/RecordsBitmap.h"

namespace vellum {

class TDataDirectory;
class TDataSession;

// File extensions of a table and of its backup copies.
inline constexpr std::string_view kDataExtension = ".DAT";
inline constexpr std::string_view kIndexExtension = ".IDX";
inline constexpr std::string_view kBlobExtension = ".BLB";
inline constexpr std::string_view kDataBackupExtension = ".DBK";
inline constexpr std::string_view kIndexBackupExtension = ".IBK";
inline constexpr std::string_view kBlobBackupExtension = ".BBK";

// Initial size of the table's record sets.
inline constexpr int32_t kTableRecordSetSize = 8192;

// The file name of a table file: the folder (empty or ending in "/") followed by the table
// name trimmed of blanks, whose ".DAT" ending (any case) is replaced by the extension; a name
// without that ending gets the extension appended.
std::string TableFileName(std::string_view folder, std::string_view tableName,
                          std::string_view extension);

class TDataTable {
 public:
  // A closed table of the directory with the name as given.
  TDataTable(TDataDirectory& directory, std::string name, bool inMemory, bool temporary,
             bool exclusive);
  // Closes the files without flushing (the directory closes its tables properly first).
  ~TDataTable();
  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  // ---- Opening and closing ----
  // Raises the open count; the first open opens the files. A missing index file is made anew
  // (empty) and NeedsIndexRebuild() is set. Any failure closes what was opened, leaves the
  // open count as it was and passes the error on.
  void Open();
  // Lowers the open count. The last close (outside a transaction) flushes an exclusive,
  // writable table (a temporary table closed with `discard` drops its buffers instead),
  // releases every lock this opener holds and closes the files.
  void Close(bool discard);
  // Creates the three files anew (an in-memory table of that name is emptied) from a checked
  // definition (CheckTableDefinition) and leaves the table open, exclusively, with open count 1.
  // Requires: the table is closed.
  void Create(const TTableDefinition& definition);
  // Deletes the data and index files, and the BLOB file when it exists. Requires: closed.
  void Delete();
  // Renames the files of the table that exist; see TDataDirectory::RenameTable. The table
  // object keeps its name. Requires: closed.
  void Rename(std::string_view newName, bool toBackup);

  // ---- Index backups (restructuring) ----
  // Flushes the table and copies the index file into the backup file (".IBK", same kind).
  void BackupIndex();
  // Unless `keepCurrent`, copies the backup back into the index file; with `deleteBackup`
  // the backup file is deleted when it exists.
  void RestoreIndex(bool keepCurrent, bool deleteBackup);

  // ---- Buffers ----
  // Nothing for a read-only table. Inside a transaction only the change counts are raised and
  // the headers marked changed. Otherwise the data, index and BLOB files write their changed
  // records, pages and blocks, their headers (with `forceHeader` the data and index headers
  // even when unchanged; the BLOB header with `forceBlobHeader`) and definitions; the
  // operating system flushes a file that was written when `forceFlush` or the session's
  // ForceBufferFlush is set; with `trim` the caches shrink to their limits.
  void FlushTable(bool trim, bool forceHeader, bool forceFlush, bool forceBlobHeader = false);
  // ---- Atomic writes (disk tables) ----
  // A writable disk table opened while the session's DurableWrites is set journals its
  // writes (TableJournal.h): everything written between two flushes of the table takes
  // effect whole or not at all, and the end of FlushTable is the commit. Inside an atomic
  // write (BeginAtomicWrite to the matching EndAtomicWrite, nested) the flushes commit
  // nothing, so that an operation of several flushes (a rebuild of indexes, a restructuring
  // in place) commits once, at its end. EndAtomicWrite with `commit` clear (after a failure)
  // leaves the journal for the next opener's rollback.
  void BeginAtomicWrite() { ++atomicDepth_; }
  void EndAtomicWrite(bool commit);
  bool Journaled() const { return journal_ != nullptr; }
  // Undoes this opener's write in progress, atomic or not: every cached change is dropped, and
  // whatever reached the files is rolled back through the journal at once (the files of a
  // creation are deleted), so that the files are as they were at the last commit. The headers
  // are then read again; other cached definitions are not, so a caller that changed
  // definitions closes the table afterwards. Without a journal only the caches are dropped.
  // Raises VELLUM_WRITEERR when the rollback cannot be made; the journal then stays for the next
  // opener. Requires: the table is open, or was created, by this object.
  void RollBackWrite();
  // Settles what a write left in the journal of the disk table `name` in `folder`
  // (TTableJournal::Recover): the first opener does it at open; a caller that reports what it
  // found (the tool) does it before. Busy while another opener or a live writer holds it.
  static TRecovery RecoverFiles(std::string_view folder, std::string_view name);

  // Drops cached records, index pages and BLOB blocks without writing; with `trim` the caches
  // shrink to their limits, with `reRead` the three headers are read again.
  void DiscardBuffers(bool trim, bool reRead);
  // Empties the data, every index and the BLOB file.
  void EmptyTable();
  // Takes in changes by other openers: drops the caches whose file's change count moved.
  // True when anything moved. False at once for an exclusive table and under the transaction
  // or the write lock.
  bool CheckForChanges();

  // ---- Locks ----
  // Read lock `which` (0 or 1): no-op (false) when it, the transaction lock or the write lock
  // is held. Otherwise takes the read slots (VELLUM_LOCKTIMEOUT when none can be had) and checks
  // for changes: the check's result.
  bool ReadLock(int which = 0);
  // Gives read lock `which` back; VELLUM_UNLOCKFAILED when a slot cannot be released.
  void ReadUnlock(int which = 0);
  // No-op (false) when held. Takes the write byte (unless the transaction lock holds it) and
  // the write regions; VELLUM_LOCKTIMEOUT when one cannot be had. Outside the transaction lock the
  // result is that of the change check that follows.
  bool WriteLock();
  // Releases in the opposite order; VELLUM_LOCKTIMEOUT on failure.
  void WriteUnlock();
  // Locks record n's lock byte, retrying LockRetryCount times LockWaitTime milliseconds apart
  // (VELLUM_RECLOCKFAILED for n = 0 or when the record stays locked). No-op for an exclusive table,
  // and under the transaction lock for a record this opener holds. True when changes by others were
  // taken in on the way.
  bool LockRecord(int32_t n);
  // Releases a record this opener locked (VELLUM_UNLOCKFAILED otherwise, or when the byte cannot be
  // released); under the transaction lock the record is only marked for release.
  void UnlockRecord(int32_t n);
  // Takes the data file's write byte (unless exclusive) and checks for changes: the check's
  // result; VELLUM_LOCKTIMEOUT when the byte cannot be had.
  bool TransactionLock();
  // Releases the write byte (VELLUM_LOCKTIMEOUT on failure) and then the records marked for
  // release.
  void TransactionUnlock();

  // ---- The table's part in its directory's transactions ----
  // Flushes an exclusive table, writes the temporary indexes' pages, enters the transaction
  // state and takes the transaction lock.
  void StartTransaction();
  // Commit, first step: the write lock (under the transaction lock).
  void CommitLock() { WriteLock(); }
  // Commit, second step: FlushTable outside the transaction state and the temporary indexes'
  // pages.
  void CommitWrite(bool forceHeader, bool forceFlush);
  // Commit, last step (also after a failed step): leaves the transaction state and releases
  // the write and transaction locks.
  void EndTransaction();
  // Leaves the transaction state, discards the buffers and reads the headers again, drops the
  // temporary indexes' pages and releases the transaction lock.
  void Rollback();

  // ---- State ----
  TDataDirectory& Directory() const { return directory_; }
  TDataSession& Session() const;
  const std::string& Name() const { return name_; }
  int32_t OpenCount() const { return openCount_; }
  bool IsOpen() const { return open_; }
  bool Exclusive() const { return exclusive_; }
  bool ReadOnly() const { return readOnly_; }
  bool ReadOnlyAttribute() const { return readOnlyAttribute_; }
  bool InMemory() const { return inMemory_; }
  bool Temporary() const { return temporary_; }
  bool InTransaction() const { return inTransaction_; }
  // Word-key batches open on cursors of this table (TDataCursor::BeginWordKeyBatch). While one
  // is open a transaction is refused: its rollback could take back held keys of records
  // written before it began.
  void KeyBatchOpened() { ++keyBatches_; }
  void KeyBatchClosed() { --keyBatches_; }
  // Whether every memo value whose words are in the word index holds no zero byte, so that
  // the keys of a memo are exactly the words a text search reads in it (a search reads a memo
  // up to its first zero byte; its keys are split from the whole value, where a zero byte is
  // dropped and the word goes on). Known only for an in-memory table: one that held no record
  // when it opened, or whose data file kept the mark of its last close (also through an image
  // frozen from it); a disk table, which other processes may write, never knows it. Any memo
  // value with a zero byte that goes into the word index clears it until the table reopens.
  bool MemoWordsExact() const { return memoWordsExact_.load(std::memory_order_relaxed); }
  void NoteMemoWithZeroByte() { memoWordsExact_.store(false, std::memory_order_relaxed); }
  bool NeedsIndexRebuild() const { return indexRebuild_; }
  // The first cursor that rebuilt what a new index file lacked clears the flag.
  void ClearIndexRebuild() { indexRebuild_ = false; }
  bool WrittenTo() const { return writtenTo_; }
  bool HasBlobs() const;
  bool ReadLocked(int which = 0) const { return readLocks_[which & 1].held; }
  bool WriteLocked() const { return writeLocked_; }
  bool TransactionLocked() const { return transactionLocked_; }
  // Records whose lock bytes this opener holds; records one of its cursors holds for editing;
  // records marked for release when the transaction lock ends.
  const TRecordsBitmap& LockedRecords() const { return lockedRecords_; }
  // Each set has no storage until a record is first marked in it (the edited set when it is
  // first asked for, as only a cursor's edits ask); a set without storage includes nothing.
  TRecordsBitmap& EditedRecords() {
    if (editedRecords_.Size() == 0) editedRecords_.SetSize(kTableRecordSetSize);
    return editedRecords_;
  }
  const TRecordsBitmap& ReleaseMarkedRecords() const { return releaseMarked_; }

  // The files. Requires: the table is open (the BLOB file is open only with BLOB fields).
  TDataFile& DataFile() { return *dataFile_; }
  TIndexFile& IndexFile() { return *indexFile_; }
  TBlobFile& BlobFile() { return *blobFile_; }
  // The three change counts as this opener holds them (0 for a missing BLOB file).
  int32_t DataChangeCount() const;
  int32_t IndexChangeCount() const;
  int32_t BlobChangeCount() const;

  // The names of the table's files.
  std::string FileName(std::string_view extension) const;

  // Takes the flags for a new open of a closed table.
  void SetOpenFlags(bool inMemory, bool temporary, bool exclusive);

  // The key of an encrypted table: derived once per open from the session password that
  // matches the header's verifier. Without one among the session's passwords the session's
  // PasswordRequest is asked until one matches; when it gives up, VELLUM_NOTSUFFTABLERIGHTS is
  // raised. Requires: the data file's header is read.
  void ResolveKey();
  // Whether the open table is encrypted and its key was derived from this password.
  bool KeyIsPassword(std::string_view password) const {
    return key_ != nullptr && key_->IsPassword(password);
  }
  // For a cursor opening an open encrypted table: the session must still hold the table's
  // password (asked for as ResolveKey does), else VELLUM_NOTSUFFTABLERIGHTS.
  void CheckSessionPassword();

 private:
  class TDataOwner;
  class TIndexOwner;
  class TBlobOwner;
  void SetKey(std::unique_ptr<TTableKey> key);
  TTableCipher* CipherOf(TCipherFile file);
  friend class TDataOwner;
  friend class TIndexOwner;
  friend class TBlobOwner;

  struct TReadLockState {
    bool held = false;
    bool suspended = false;  // handed back while the write lock is held
    int32_t indexSlot = 0;
    int32_t blobSlot = 0;
  };

  [[noreturn]] void Raise(uint16_t code) const;
  bool TakesLocks() const { return !exclusive_ && !readOnlyAttribute_; }
  // Whether the caches must keep every change in memory: write lock or transaction.
  bool HoldsWrites() const { return writeLocked_ || transactionLocked_ || inTransaction_; }
  void MakeFiles();
  void CloseFiles();
  bool TakeReadSlots(TReadLockState& state);
  bool GiveReadSlots(TReadLockState& state);
  // Takes back the read locks handed back for the write lock.
  void RestoreReadLocks();
  bool ChangesByOthers();
  void ReleaseAllLocks();
  static void TrackRecord(TRecordsBitmap& set, int32_t n);

  TDataDirectory& directory_;
  std::string name_;
  int32_t openCount_ = 0;
  bool open_ = false;
  bool exclusive_;
  bool readOnly_ = false;
  bool readOnlyAttribute_ = false;
  bool inMemory_;
  bool temporary_;
  std::unique_ptr<TDataOwner> dataOwner_;
  std::unique_ptr<TIndexOwner> indexOwner_;
  std::unique_ptr<TBlobOwner> blobOwner_;
  std::unique_ptr<TTableKey> key_;
  std::unique_ptr<TTableFileCipher> dataCipher_;
  std::unique_ptr<TTableFileCipher> indexCipher_;
  std::unique_ptr<TTableFileCipher> blobCipher_;
  std::unique_ptr<TDataFile> dataFile_;
  std::unique_ptr<TIndexFile> indexFile_;
  std::unique_ptr<TBlobFile> blobFile_;
  bool indexRebuild_ = false;
  // See MemoWordsExact. Atomic: cursors of other threads read it while one writes.
  std::atomic<bool> memoWordsExact_{false};
  TRecordsBitmap lockedRecords_;
  TRecordsBitmap editedRecords_;
  TRecordsBitmap releaseMarked_;
  TReadLockState readLocks_[2];
  bool writeLocked_ = false;
  bool writeByteHeld_ = false;
  bool transactionLocked_ = false;
  bool inTransaction_ = false;
  int keyBatches_ = 0;
  bool writtenTo_ = false;
  // Set while the files' writes are journaled; destroyed after the files are closed.
  std::unique_ptr<TTableJournal> journal_;
  int atomicDepth_ = 0;
  bool rollbackPending_ = false;  // an atomic write failed: its journal must not be committed
  bool filesGone_ = false;        // a creation was rolled back: no file is left to write

  // Settles a journal left by a writer that died, when nobody else has the table open.
  void RecoverJournal();
  void AttachJournal();
};

}  // namespace vellum
