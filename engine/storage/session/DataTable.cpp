#include "engine/storage/session/DataTable.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include "engine/storage/files/FileList.h"
#include "engine/storage/session/DataSession.h"
#include "engine/support/EngineError.h"
#include "engine/support/FirstFailure.h"
#include "engine/support/NameCompare.h"

namespace vellum {
namespace {

// Blanks are spaces alone; tabs stay. Text of nothing but spaces gives an empty view. The result
// points into the caller's text and must not outlive it.
std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// The length test comes first because the subtraction below would wrap around for a shorter name.
bool EndsWithDataExtension(std::string_view name) {
  if (name.size() < kDataExtension.size()) return false;
  const std::string_view tail = name.substr(name.size() - kDataExtension.size());
  return SameTextAscii(tail, kDataExtension);
}

// The mark an in-memory table's data file keeps from a close that knew its memos' word keys
// exact (TDataTable::MemoWordsExact).
constexpr uint32_t kMarkMemoWordsExact = 1;

// For work that cannot go on without the file registry. Close asks FileList() itself and tolerates
// null there, so a close does not raise for that reason.
TFileList& Registry() {
  TFileList* registry = FileList();
  if (registry == nullptr) RaiseEngineError(VELLUM_NOTINITIALIZED);
  return *registry;
}

struct TTableFileKind {
  std::string_view extension;
  std::string_view backupExtension;
};

// Delete and Rename walk the files in this order and stop at the first failure.
constexpr TTableFileKind kTableFiles[] = {{kDataExtension, kDataBackupExtension},
                                          {kIndexExtension, kIndexBackupExtension},
                                          {kBlobExtension, kBlobBackupExtension}};

}  // namespace

// The folder is put in front as it is, so it must end with "/" or be empty. A data extension on
// the name is cut off first: folder "/db/" with the name "Orders", or "Orders" plus the data
// extension in any case, gives "/db/Orders" plus the extension asked for.
std::string TableFileName(std::string_view folder, std::string_view tableName,
                          std::string_view extension) {
  std::string_view base = TrimBlanks(tableName);
  if (EndsWithDataExtension(base)) base.remove_suffix(kDataExtension.size());
  std::string name(folder);
  name += base;
  name += extension;
  return name;
}

// ---- What the three files ask of their table ----------------------------------------------

class TDataTable::TDataOwner : public TDataFileOwner {
 public:
  // The table owns its adapters, so the reference stays valid for their whole life. Session
  // settings are looked up at each call, not copied here.
  explicit TDataOwner(TDataTable& table) : table_(table) {}
  std::string_view TableName() const override { return table_.name_; }
  int32_t DataCacheBytes() const override { return table_.Session().DataCacheBytes; }
  int32_t DataCacheRecords() const override { return table_.Session().DataCacheRecords; }
  bool ForceBufferFlush() const override { return table_.Session().ForceBufferFlush(); }
  bool StrictChangeDetection() const override { return table_.Session().StrictChangeDetection(); }
  bool IsExclusive() const override { return table_.exclusive_; }
  bool IsWriteLocked() const override { return table_.HoldsWrites(); }
  bool WrittenTo() const override { return table_.writtenTo_; }
  void MarkWrittenTo() override { table_.writtenTo_ = true; }
  // Answers false while the index file is missing or closed, as it is when Open opens the data
  // file, which comes first.
  bool PrimaryIndexHasNoKeyFields() const override {
    return table_.indexFile_ != nullptr && table_.indexFile_->IsOpen &&
           table_.indexFile_->NoPrimaryKey();
  }
  // May do more than return a pointer: the first call for an encrypted table resolves the key,
  // which can run the session's password request or raise.
  TTableCipher* Cipher() override { return table_.CipherOf(TCipherFile::Data); }

 private:
  TDataTable& table_;
};

class TDataTable::TIndexOwner : public TIndexFileOwner {
 public:
  explicit TIndexOwner(TDataTable& table) : table_(table) {}
  std::string TableName() const override { return table_.name_; }
  int32_t IndexCacheBytes() const override { return table_.Session().IndexCacheBytes; }
  bool StrictChangeDetection() const override { return table_.Session().StrictChangeDetection(); }
  bool ForceBufferFlush() const override { return table_.Session().ForceBufferFlush(); }
  std::string PrivateDirectory() const override { return table_.Session().PrivateDirectory(); }
  bool WriteLockedHere() const override { return table_.HoldsWrites(); }
  void MarkWritten() override { table_.writtenTo_ = true; }
  // The encryption flag lives in the data file, so the answer is false once that file is closed.
  // This is why the data file is opened before the index and closed after it.
  bool Encrypted() const override {
    return table_.dataFile_ != nullptr && table_.dataFile_->IsOpen && table_.dataFile_->Encrypted();
  }
  // Call this only while Encrypted() is true: for a plain table CipherOf gives null, which is
  // dereferenced here.
  void Encipher(uint8_t* bytes, size_t count, int64_t fileOffset) override {
    table_.CipherOf(TCipherFile::Index)->Encipher(bytes, count, fileOffset);
  }
  void Decipher(uint8_t* bytes, size_t count, int64_t fileOffset) override {
    table_.CipherOf(TCipherFile::Index)->Decipher(bytes, count, fileOffset);
  }

 private:
  TDataTable& table_;
};

class TDataTable::TBlobOwner : public TBlobTable {
 public:
  explicit TBlobOwner(TDataTable& table) : table_(table) {}
  std::string_view TableName() const override { return table_.name_; }
  TBlobCacheLimits BlobCacheLimits() const override {
    return {.BlobCacheBytes = table_.Session().BlobCacheBytes,
            .BlobCacheBlocks = table_.Session().BlobCacheBlocks};
  }
  bool StrictChangeDetection() const override { return table_.Session().StrictChangeDetection(); }
  bool IsExclusive() const override { return table_.exclusive_; }
  bool IsWriteLocked() const override { return table_.HoldsWrites(); }
  bool WrittenTo() const override { return table_.writtenTo_; }
  void MarkWrittenTo() override { table_.writtenTo_ = true; }
  bool Encrypted() const override {
    return table_.dataFile_ != nullptr && table_.dataFile_->IsOpen && table_.dataFile_->Encrypted();
  }
  TTableCipher* Cipher() override { return table_.CipherOf(TCipherFile::Blob); }

 private:
  TDataTable& table_;
};

// ---- Construction -----------------------------------------------------------------------------

TDataTable::TDataTable(TDataDirectory& directory, std::string name, bool inMemory, bool temporary,
                       bool exclusive)
    : directory_(directory),
      name_(std::move(name)),
      exclusive_(exclusive),
      inMemory_(inMemory),
      temporary_(temporary),
      dataOwner_(std::make_unique<TDataOwner>(*this)),
      indexOwner_(std::make_unique<TIndexOwner>(*this)),
      blobOwner_(std::make_unique<TBlobOwner>(*this)) {
  // The three record sets take their 8,192 records at the first record they mark (a table
  // that is only read, as most are, never needs them).
}

// Closes the files without the flush and the explicit unlocking that Close does; changes that must
// be kept need a Close first.
TDataTable::~TDataTable() {
  CloseFiles();
}

TDataSession& TDataTable::Session() const {
  return directory_.Session();
}

void TDataTable::Raise(uint16_t code) const {
  RaiseEngineError(code, {.table = name_});
}

// For the in-memory database the directory path is empty, so the result is the bare table name
// with the extension.
std::string TDataTable::FileName(std::string_view extension) const {
  return TableFileName(directory_.Path(), name_, extension);
}

// MakeFiles hands these flags to the new file objects, so they have to be set before the open that
// makes them.
void TDataTable::SetOpenFlags(bool inMemory, bool temporary, bool exclusive) {
  inMemory_ = inMemory;
  temporary_ = temporary;
  exclusive_ = exclusive;
}

// MakeFiles makes a blob file object for every table, but it is opened or created only when there
// are blob fields; being open is therefore what tells.
bool TDataTable::HasBlobs() const {
  return blobFile_ != nullptr && blobFile_->IsOpen;
}

int32_t TDataTable::DataChangeCount() const {
  return dataFile_ != nullptr ? dataFile_->Header().ChangeCount : 0;
}
int32_t TDataTable::IndexChangeCount() const {
  return indexFile_ != nullptr && indexFile_->IsOpen ? indexFile_->ChangeCount() : 0;
}
int32_t TDataTable::BlobChangeCount() const {
  return HasBlobs() ? blobFile_->Header().ChangeCount() : 0;
}

// Grows the set in large steps so that marking rising record numbers seldom resizes it. With the
// first size of 8,192: record 5 in an empty set gives 8,192, record 8,193 then gives 16,384, and
// record 40,000 after that gives 40,000, as doubling would not reach it.
void TDataTable::TrackRecord(TRecordsBitmap& set, int32_t n) {
  if (n > set.Size()) set.SetSize(std::max({n, set.Size() * 2, kTableRecordSetSize}));
  set.Include(n);
}

// ---- Opening and closing ----------------------------------------------------------------------

void TDataTable::MakeFiles() {
  // Clears the journal, the atomic depth and the key of an earlier opening too. Create must
  // therefore set its key after this call, not before.
  CloseFiles();
  dataFile_ = std::make_unique<TDataFile>(*dataOwner_);
  dataFile_->FileName = FileName(kDataExtension);
  dataFile_->InMemory = inMemory_;
  dataFile_->Exclusive = exclusive_;
  dataFile_->Temporary = temporary_;
  indexFile_ =
      std::make_unique<TIndexFile>(*indexOwner_, FileName(kIndexExtension), inMemory_, exclusive_);
  indexFile_->Temporary = temporary_;
  blobFile_ = std::make_unique<TBlobFile>(*blobOwner_, FileName(kBlobExtension), inMemory_,
                                          exclusive_, temporary_);
}

void TDataTable::CloseFiles() {
  if (indexFile_ != nullptr) indexFile_->Close();
  if (blobFile_ != nullptr) blobFile_->Close();
  if (dataFile_ != nullptr) dataFile_->Close();
  // A journal still in progress stays on disk for the next opener to roll back.
  journal_.reset();
  atomicDepth_ = 0;
  rollbackPending_ = false;
  filesGone_ = false;
  SetKey(nullptr);
}

// ---- The rollback journal ---------------------------------------------------------------------

TRecovery TDataTable::RecoverFiles(std::string_view folder, std::string_view name) {
  const std::string journal = TableFileName(folder, name, kJournalExtension);
  if (::access(journal.c_str(), F_OK) != 0) return TRecovery::None;
  // A rollback journal is rolled back only under the data file's exclusive lock (Recover
  // takes it): an opener that holds the table, in this process or another, may be the writer
  // whose journal it is. A build journal is settled once its builder's lock is gone.
  return TTableJournal::Recover(
      journal,
      {TableFileName(folder, name, kDataExtension), TableFileName(folder, name, kIndexExtension),
       TableFileName(folder, name, kBlobExtension)},
      std::string(name), false);
}

void TDataTable::RecoverJournal() {
  if (inMemory_ || temporary_) return;
  RecoverFiles(directory_.Path(), name_);
}

void TDataTable::RollBackWrite() {
  atomicDepth_ = 0;
  rollbackPending_ = false;
  if (!open_ && dataFile_ == nullptr) return;
  // Nothing cached reaches the files any more.
  DiscardBuffers(false, false);
  if (journal_ != nullptr && journal_->Abandon()) {
    TTableJournal::Recover(
        journal_->Path(),
        {FileName(kDataExtension), FileName(kIndexExtension), FileName(kBlobExtension)}, name_,
        true);
  }
  // The files hold the table as it was: the headers are read again. A rolled-back creation
  // leaves no files, and nothing may be written to them until the table is closed.
  if (::access(FileName(kDataExtension).c_str(), F_OK) == 0)
    DiscardBuffers(false, true);
  else
    filesGone_ = true;
}

void TDataTable::AttachJournal() {
  journal_.reset();
  if (inMemory_ || temporary_ || readOnly_ || !Session().DurableWrites()) return;
  journal_ = std::make_unique<TTableJournal>(
      FileName(kJournalExtension),
      std::array<TFileHandler*, TTableJournal::kFiles>{
          dataFile_.get(), indexFile_.get(), blobFile_->IsOpen ? blobFile_.get() : nullptr},
      name_);
  dataFile_->Journal = journal_.get();
  dataFile_->JournalSlot = 0;
  indexFile_->Journal = journal_.get();
  indexFile_->JournalSlot = 1;
  if (blobFile_->IsOpen) {
    blobFile_->Journal = journal_.get();
    blobFile_->JournalSlot = 2;
  }
}

void TDataTable::EndAtomicWrite(bool commit) {
  // A failed inner write spoils the outer one. At depth 2, an inner end with false followed by an
  // outer end with true reaches depth 0 with the mark still set, so nothing is flushed or
  // committed.
  if (!commit) rollbackPending_ = true;
  if (atomicDepth_ > 0) --atomicDepth_;
  // Inner ends stop here, and so does a table without a journal, whose changes wait in the caches
  // for another flush.
  if (atomicDepth_ > 0 || journal_ == nullptr) return;
  if (rollbackPending_) return;  // the journal stays: the next opener rolls the write back
  FlushTable(false, false, false);
}

// ---- The key of an encrypted table ------------------------------------------------------------

void TDataTable::SetKey(std::unique_ptr<TTableKey> key) {
  // The ciphers are built from the key, so the old ones go before it is replaced. A null key
  // leaves the table with no ciphers at all.
  dataCipher_.reset();
  indexCipher_.reset();
  blobCipher_.reset();
  key_ = std::move(key);
  if (key_ == nullptr) return;
  dataCipher_ = std::make_unique<TTableFileCipher>(*key_, TCipherFile::Data);
  indexCipher_ = std::make_unique<TTableFileCipher>(*key_, TCipherFile::Index);
  blobCipher_ = std::make_unique<TTableFileCipher>(*key_, TCipherFile::Blob);
}

// Gives null for a plain table. The key of an encrypted one is found at the first request and not
// at the open itself; ResolveKey either sets it or raises, so the switch below finds the ciphers
// made.
TTableCipher* TDataTable::CipherOf(TCipherFile file) {
  if (key_ == nullptr) {
    if (dataFile_ == nullptr || !dataFile_->Encrypted()) return nullptr;
    ResolveKey();
  }
  switch (file) {
    case TCipherFile::Data:
      return dataCipher_.get();
    case TCipherFile::Index:
      return indexCipher_.get();
    case TCipherFile::Blob:
      return blobCipher_.get();
  }
  return nullptr;
}

void TDataTable::ResolveKey() {
  const std::string verifier = dataFile_->Header().PasswordVerifier.Get();
  TDataSession& session = Session();
  // Tries each session password against the verifier and asks the request callback once none fits.
  // The callback runs after the walk over the list has ended, so it may add to that list.
  // Answering true without adding a fitting password leads to being asked again; false, or no
  // callback, raises.
  for (;;) {
    for (const std::string& password : session.Passwords()) {
      std::unique_ptr<TTableKey> key = TTableKey::ForVerifier(password, verifier);
      if (key != nullptr) {
        SetKey(std::move(key));
        return;
      }
    }
    if (!session.PasswordRequest || !session.PasswordRequest()) Raise(VELLUM_NOTSUFFTABLERIGHTS);
  }
}

// Leaves the key alone and asks whether the session still holds a password that fits it: a
// password can have been removed since the key was resolved. The loop follows the same pattern as
// ResolveKey.
void TDataTable::CheckSessionPassword() {
  if (dataFile_ == nullptr || !dataFile_->Encrypted()) return;
  TDataSession& session = Session();
  for (;;) {
    for (const std::string& password : session.Passwords())
      if (KeyIsPassword(password)) return;
    if (!session.PasswordRequest || !session.PasswordRequest()) Raise(VELLUM_NOTSUFFTABLERIGHTS);
  }
}

void TDataTable::Open() {
  // Counted before the work and taken back on failure, so a failed open leaves the count as it
  // was. Further opens of an open table do nothing but count.
  ++openCount_;
  if (open_) return;
  try {
    MakeFiles();
    RecoverJournal();
    dataFile_->Open();
    try {
      indexFile_->Open();
    } catch (const EVellumEngineError& e) {
      // A missing index can be rebuilt from the records, so it is the one failure handled here;
      // any other goes to the outer handler.
      if (e.ErrorCode != VELLUM_OSENOENT) throw;
      // The index file is made anew, empty; the cursor rebuilds the indexes from the records.
      indexFile_->CreateIndexFile();
      // The new file was made exclusively; a shared table reopens it shared. A temporary file
      // would not survive the close, and a temporary table is its opener's alone anyway.
      if (!temporary_) {
        indexFile_->Close();
        indexFile_->Open();
      }
      indexRebuild_ = true;
    }
    if (dataFile_->BlobFieldCount() > 0) {
      // The block size is kept in the data file's header, and the blob file has to know it before
      // it is opened.
      blobFile_->SetBlockSize(dataFile_->Header().BlobBlockSize);
      blobFile_->Open();
    }
  } catch (...) {
    // Puts the table back to its unopened state, so that a later Open starts again from MakeFiles.
    CloseFiles();
    --openCount_;
    indexRebuild_ = false;
    throw;
  }
  // One read-only file makes the whole table read-only, since a write may touch all of them. The
  // attribute is kept apart from the wider readOnly_, which also counts files that are read-only
  // for another reason.
  readOnlyAttribute_ = dataFile_->ReadOnlyAttribute || indexFile_->ReadOnlyAttribute ||
                       (blobFile_->IsOpen && blobFile_->ReadOnlyAttribute);
  readOnly_ = readOnlyAttribute_ || dataFile_->ReadOnly || indexFile_->ReadOnly ||
              (blobFile_->IsOpen && blobFile_->ReadOnly);
  AttachJournal();
  if (inMemory_) {
    // The mark is taken up, not left: whatever this opening does to the word index (a
    // reindex writes the index file alone), only its own last close may mark the file again.
    const std::string dataName = FileName(kDataExtension);
    // A table without records has no memos whose word keys could be wrong, so it counts as exact
    // without a mark.
    memoWordsExact_ = dataFile_->RecordCount() == 0 ||
                      (Registry().ContentMark(dataName) & kMarkMemoWordsExact) != 0;
    Registry().SetContentMark(dataName, 0);
  } else {
    memoWordsExact_ = false;
  }
  open_ = true;
}

void TDataTable::Close(bool discard) {
  // The count may already be 0: a table whose last close fell inside a transaction stays open, and
  // calling Close again after the transaction does the postponed work.
  if (openCount_ > 0) --openCount_;
  if (openCount_ > 0 || inTransaction_ || !open_) return;
  // Each step runs even when an earlier one failed, so a failing flush still ends with the locks
  // released and the files closed. The error is passed on at the very end, when the state has been
  // reset.
  TFirstFailure failure;
  failure.Run([&] {
    // The contents of a temporary table being discarded are dropped unwritten; any other writable
    // exclusive table is written out here.
    if (exclusive_ && !readOnly_) {
      if (temporary_ && discard)
        DiscardBuffers(false, false);
      else
        FlushTable(true, false, false);
    }
  });
  failure.Run([&] { ReleaseAllLocks(); });
  CloseFiles();
  // After the last write of the close: the mark holds until the file is written again.
  if (TFileList* registry = FileList();
      registry != nullptr && inMemory_ && MemoWordsExact() && !failure.Failed())
    registry->SetContentMark(FileName(kDataExtension), kMarkMemoWordsExact);
  open_ = false;
  indexRebuild_ = false;
  writtenTo_ = false;
  failure.Rethrow();
}

void TDataTable::ReleaseAllLocks() {
  bool released = true;
  if (TakesLocks() && dataFile_ != nullptr && dataFile_->IsOpen) {
    // Record numbers start at 1. A failing unlock is remembered, not raised, so the remaining
    // locks are still given up.
    for (int32_t n = 1; n <= lockedRecords_.Size(); ++n)
      if (lockedRecords_.IsIncluded(n) && !dataFile_->UnlockRecordByte(n)) released = false;
  }
  lockedRecords_.ExcludeAll();
  // Emptied before TransactionUnlock runs below, which would otherwise unlock the same record
  // bytes a second time.
  releaseMarked_.ExcludeAll();
  editedRecords_.ExcludeAll();
  for (TReadLockState& state : readLocks_) {
    // Has to be cleared before WriteUnlock runs below: that call takes suspended read locks again,
    // which would leave slots held after a release of everything.
    state.suspended = false;
    if (state.held && !GiveReadSlots(state)) released = false;
    state.held = false;
  }
  if (writeLocked_) WriteUnlock();
  if (transactionLocked_) TransactionUnlock();
  if (!released) Raise(VELLUM_UNLOCKFAILED);
}

void TDataTable::Create(const TTableDefinition& definition) {
  exclusive_ = true;
  MakeFiles();
  // New files replace whatever a journal left would have restored. The creation is itself
  // a write in progress: until its first commit, a rollback deletes the files it made.
  std::array<bool, TTableJournal::kFiles> existed{};
  const bool journaled = !inMemory_ && !temporary_ && Session().DurableWrites();
  int creation = -1;  // the creation journal's descriptor, until the journal object takes it
  if (journaled) {
    int slot = 0;
    for (std::string_view extension : {kDataExtension, kIndexExtension, kBlobExtension})
      existed[size_t(slot++)] = ::access(FileName(extension).c_str(), F_OK) == 0;
    creation = TTableJournal::BeginCreation(FileName(kJournalExtension), existed, name_);
  } else if (!inMemory_ && !temporary_) {
    ::unlink(FileName(kJournalExtension).c_str());
  }
  try {
    if (definition.Encrypted) SetKey(TTableKey::ForNewPassword(definition.Password));
    dataFile_->CreateData(definition);
    indexFile_->CreateIndexFile();
    indexFile_->StorePrimaryIndex(definition.PrimaryIndex);
    for (const TIndexDescriptor& index : definition.SecondaryIndexes)
      indexFile_->AppendIndex(index);
    if (definition.HasTextIndex) indexFile_->ReplaceIndex(kTextSlot, definition.TextIndex);
    if (dataFile_->BlobFieldCount() > 0) {
      blobFile_->SetBlockSize(definition.BlobBlockSize);
      blobFile_->Create();
    }
  } catch (...) {
    CloseFiles();
    if (creation >= 0) {
      // The creation is undone now: the files it made go with its journal. Should that fail
      // too, the journal stays and the next opener removes them.
      ::close(creation);
      TFirstFailure undo;
      undo.KeepCurrent();
      undo.Run([&] {
        TTableJournal::Recover(
            FileName(kJournalExtension),
            {FileName(kDataExtension), FileName(kIndexExtension), FileName(kBlobExtension)}, name_,
            true);
      });
      undo.Rethrow();
    }
    throw;
  }
  openCount_ = 1;
  open_ = true;
  readOnly_ = false;
  readOnlyAttribute_ = false;
  indexRebuild_ = false;
  AttachJournal();
  if (journal_ != nullptr && creation >= 0)
    journal_->AdoptCreation(creation, existed);
  else if (creation >= 0)
    ::close(creation);
}

void TDataTable::Delete() {
  TFileList& registry = Registry();
  // A journal left behind could be rolled back into a later table of the same name. The result is
  // ignored because there is often no journal.
  if (!inMemory_) ::unlink(FileName(kJournalExtension).c_str());
  for (const TTableFileKind& kind : kTableFiles) {
    const std::string name = FileName(kind.extension);
    // A table without blob fields has no blob file, so its absence is no error. The other two are
    // deleted without asking, and a negative result is raised as its engine code.
    if (kind.extension == kBlobExtension && !registry.FileExists(name, inMemory_)) continue;
    const int32_t result = registry.DeleteFile(name, inMemory_);
    if (result < 0) Raise(static_cast<uint16_t>(-result));
  }
}

// Moves the files alone; name_ is unchanged, so FileName still gives the old names afterwards.
void TDataTable::Rename(std::string_view newName, bool toBackup) {
  TFileList& registry = Registry();
  // A new name with a folder of its own is used as it is; so is any name in memory.
  const bool ownFolder = inMemory_ || newName.find('/') != std::string_view::npos;
  const std::string folder = ownFolder ? std::string() : directory_.Path();
  for (const TTableFileKind& kind : kTableFiles) {
    const std::string from = FileName(kind.extension);
    if (!registry.FileExists(from, inMemory_)) continue;
    const std::string to =
        TableFileName(folder, newName, toBackup ? kind.backupExtension : kind.extension);
    // Only a backup on disk replaces an existing file. For a plain rename the registry's
    // RenameFile decides what an existing target means.
    if (toBackup && !inMemory_ && registry.FileExists(to, false)) {
      const int32_t removed = registry.DeleteFile(to, false);
      if (removed < 0) Raise(static_cast<uint16_t>(-removed));
    }
    const int32_t result = registry.RenameFile(from, inMemory_, to);
    if (result < 0) Raise(static_cast<uint16_t>(-result));
  }
}

// ---- Index backups ----------------------------------------------------------------------------

void TDataTable::BackupIndex() {
  // Brings changes still held in the caches into the files before the index is copied.
  FlushTable(false, false, false);
  indexFile_->CopyToFile(0, nullptr, nullptr, false, FileName(kIndexBackupExtension), inMemory_);
}

void TDataTable::RestoreIndex(bool keepCurrent, bool deleteBackup) {
  const std::string backup = FileName(kIndexBackupExtension);
  // The backup is deleted after the copy, so an exception while copying leaves it in place. With
  // both flags true nothing is restored and the backup is just cleared away.
  if (!keepCurrent) indexFile_->CopyFromFile(0, nullptr, nullptr, false, backup, inMemory_);
  if (deleteBackup) {
    TFileList& registry = Registry();
    if (registry.FileExists(backup, inMemory_)) {
      const int32_t result = registry.DeleteFile(backup, inMemory_);
      if (result < 0) Raise(static_cast<uint16_t>(-result));
    }
  }
}

// ---- Buffers ----------------------------------------------------------------------------------

void TDataTable::FlushTable(bool trim, bool forceHeader, bool forceFlush, bool forceBlobHeader) {
  if (readOnly_ || filesGone_) return;
  const bool blobs = HasBlobs();
  if (inTransaction_) {
    // The changes stay in the caches until the commit; the raised counts tell this opener's
    // cursors that the table moved.
    dataFile_->MarkHeaderChanged();
    indexFile_->MarkHeaderChanged();
    if (blobs) blobFile_->MarkBlobHeaderChanged();
    return;
  }
  const bool osFlush = forceFlush || Session().ForceBufferFlush();

  {
    // One journal flush serves every write of the flush: they are held back until it ends.
    TTableJournal::TBatch batch(journal_.get());
    bool wrote = dataFile_->FlushRecords();
    wrote = dataFile_->WriteHeader(forceHeader) || wrote;
    wrote = dataFile_->WriteFieldDefs() || wrote;
    if (wrote && osFlush) dataFile_->Flush();
    if (trim) dataFile_->TrimRecords();

    wrote = indexFile_->FlushPages(false);
    wrote = indexFile_->WriteHeader(forceHeader) || wrote;
    if (wrote && osFlush) indexFile_->Flush();
    if (trim) indexFile_->TrimCaches();

    if (blobs) {
      wrote = blobFile_->FlushBlocks();
      wrote = blobFile_->WriteBlobHeader(forceBlobHeader) || wrote;
      if (wrote && osFlush) blobFile_->Flush();
      if (trim) blobFile_->TrimBlocks();
    }
  }
  // The files now hold the table's whole state: the end of the write in progress.
  if (journal_ != nullptr && atomicDepth_ == 0 && !rollbackPending_) journal_->Commit();
}

void TDataTable::DiscardBuffers(bool trim, bool reRead) {
  const bool blobs = HasBlobs();
  dataFile_->DropRecords();
  indexFile_->DropPages(false);
  if (blobs) blobFile_->DropBlocks();
  if (trim) {
    dataFile_->TrimRecords();
    indexFile_->TrimCaches();
    if (blobs) blobFile_->TrimBlocks();
  }
  // The headers in memory may already count changes that were just dropped, so they are read back
  // from the files. Close passes false because the files are closed right after.
  if (reRead) {
    dataFile_->ReadHeader();
    indexFile_->HeaderChanged(true);
    if (blobs) blobFile_->ReadBlobHeader();
  }
}

void TDataTable::EmptyTable() {
  dataFile_->EmptyData();
  indexFile_->EmptyIndexes();
  if (HasBlobs()) blobFile_->EmptyBlobs();
}

bool TDataTable::ChangesByOthers() {
  bool changed = false;
  // A changed index header is taken to cover the data file too, whose own check is then skipped;
  // its header is therefore read explicitly. The blob file is checked separately in both cases.
  // Cached records and pages are dropped unwritten, so this must not run while the opener has
  // changes of its own pending.
  if (indexFile_->HeaderChanged()) {
    indexFile_->DropPages(false);
    dataFile_->ReadHeader();
    dataFile_->DropRecords();
    changed = true;
  } else if (dataFile_->HeaderChanged()) {
    dataFile_->DropRecords();
    changed = true;
  }
  if (HasBlobs() && blobFile_->BlobHeaderChanged()) {
    blobFile_->DropBlocks();
    changed = true;
  }
  return changed;
}

bool TDataTable::CheckForChanges() {
  // Nobody else writes an exclusive table, nor any table while this opener holds the
  // transaction lock or the write lock (which took in the others' changes when it was
  // taken); reading the headers then would only throw away this opener's own unwritten
  // changes, whose headers already count further than the files.
  if (exclusive_ || transactionLocked_ || writeLocked_) return false;
  return ChangesByOthers();
}

// ---- Locks ------------------------------------------------------------------------------------

bool TDataTable::TakeReadSlots(TReadLockState& state) {
  // Takes both slots or neither. Slot 0 means that the lock was not had; a blobSlot of 0 in a held
  // state means a table without blobs.
  state.indexSlot = indexFile_->LockRead();
  if (state.indexSlot == 0) return false;
  state.blobSlot = 0;
  if (HasBlobs()) {
    state.blobSlot = blobFile_->LockBlobRead();
    if (state.blobSlot == 0) {
      indexFile_->UnlockRead(state.indexSlot);
      state.indexSlot = 0;
      return false;
    }
  }
  return true;
}

bool TDataTable::GiveReadSlots(TReadLockState& state) {
  // The index slot is released first, and the blob slot even if that failed.
  bool released = indexFile_->UnlockRead(state.indexSlot);
  if (state.blobSlot != 0) released = blobFile_->UnlockBlobRead(state.blobSlot) && released;
  state.indexSlot = 0;
  state.blobSlot = 0;
  return released;
}

// The lowest bit of the number picks one of two independent read locks; LockRecord uses number 1.
// The result tells whether others changed the table, not whether the lock was taken: false also
// comes back when it was already held or a stronger lock covers it.
bool TDataTable::ReadLock(int which) {
  if (!TakesLocks()) return false;
  TReadLockState& state = readLocks_[which & 1];
  if (state.held || transactionLocked_ || writeLocked_) return false;
  if (!TakeReadSlots(state)) Raise(VELLUM_LOCKTIMEOUT);
  state.held = true;
  return CheckForChanges();
}

void TDataTable::ReadUnlock(int which) {
  TReadLockState& state = readLocks_[which & 1];
  // A read lock handed back for the write lock is given up for good.
  state.suspended = false;
  if (!state.held) return;
  // Cleared before the release, so a failing unlock is not tried again later.
  state.held = false;
  if (!GiveReadSlots(state)) Raise(VELLUM_UNLOCKFAILED);
}

bool TDataTable::WriteLock() {
  if (!TakesLocks() || writeLocked_) return false;
  // This opener's read slots lie inside the write regions and would keep its own write lock
  // out: they are handed back for the time of the write lock.
  for (TReadLockState& state : readLocks_) {
    if (!state.held) continue;
    GiveReadSlots(state);
    state.held = false;
    state.suspended = true;
  }
  // The transaction lock already holds the write byte. writeByteHeld_ records who took it, so that
  // WriteUnlock leaves the transaction's byte alone.
  const bool takeByte = !transactionLocked_;
  bool tookByte = false;
  bool tookIndex = false;
  // Stops at the first lock not had. The blob lock comes last, so when it fails only the two
  // before it have to be undone.
  const bool locked = [&] {
    if (takeByte && !(tookByte = dataFile_->LockWriteByte())) return false;
    if (!(tookIndex = indexFile_->LockWrite())) return false;
    return !HasBlobs() || blobFile_->LockBlobWrite();
  }();
  if (!locked) {
    if (tookIndex) indexFile_->UnlockWrite();
    if (tookByte) dataFile_->UnlockWriteByte();
    RestoreReadLocks();
    Raise(VELLUM_LOCKTIMEOUT);
  }
  writeByteHeld_ = tookByte;
  writeLocked_ = true;
  // Asks ChangesByOthers directly, as CheckForChanges answers false once writeLocked_ is set.
  // Under the transaction lock the check is left out: others' changes were taken in when that lock
  // was taken, and this opener's own may still be unwritten.
  return transactionLocked_ ? false : ChangesByOthers();
}

void TDataTable::RestoreReadLocks() {
  for (TReadLockState& state : readLocks_) {
    if (!state.suspended) continue;
    // Cleared before the attempt, so a lock that times out here is given up and not tried again at
    // the next write unlock.
    state.suspended = false;
    if (!TakeReadSlots(state)) Raise(VELLUM_LOCKTIMEOUT);
    state.held = true;
  }
}

void TDataTable::WriteUnlock() {
  if (!writeLocked_) return;
  bool released = true;
  // Releases in the reverse order of WriteLock. Each call stands before the "&&", so one failure
  // does not keep the rest locked, and the flags are reset before the error is raised.
  if (HasBlobs()) released = blobFile_->UnlockBlobWrite() && released;
  released = indexFile_->UnlockWrite() && released;
  if (writeByteHeld_) released = dataFile_->UnlockWriteByte() && released;
  writeLocked_ = false;
  writeByteHeld_ = false;
  if (!released) Raise(VELLUM_LOCKTIMEOUT);
  RestoreReadLocks();
}

bool TDataTable::LockRecord(int32_t n) {
  if (exclusive_) return false;
  if (n == 0) Raise(VELLUM_RECLOCKFAILED);
  if (!TakesLocks()) return false;
  // Within a transaction a record lock lasts to its end, even after UnlockRecord, so the record is
  // still held.
  if (transactionLocked_ && lockedRecords_.IsIncluded(n)) return false;
  TReadLockState& state = readLocks_[1];
  const bool readLockFirst = !Session().StrictChangeDetection();
  bool changes = false;
  bool tookRead = false;
  if (readLockFirst) {
    // Only a read lock taken here is given back here; one the caller already held stays through
    // the wait. Under the write or transaction lock ReadLock takes nothing, and tookRead stays
    // false.
    const bool heldBefore = state.held;
    changes = ReadLock(1);
    tookRead = !heldBefore && state.held;
  }
  // With the session's defaults of 15 retries and 100 ms, the sixteenth failure raises after 15
  // waits, about 1.5 seconds. A negative wait counts as 0.
  const int32_t retries = Session().LockRetryCount();
  const int32_t wait = std::max<int32_t>(0, Session().LockWaitTime());
  int32_t failures = 0;
  while (!dataFile_->LockRecordByte(n)) {
    // Writers get their chance while this opener waits.
    if (tookRead) ReadUnlock(1);
    if (++failures > retries) Raise(VELLUM_RECLOCKFAILED);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    // ReadLock stands first so that it runs each time, and a change seen in any round is still
    // reported.
    if (tookRead) changes = ReadLock(1) || changes;
  }
  // The record lock keeps its holder's place from here; the read slot would only keep
  // writers (this opener among them) out.
  if (tookRead) ReadUnlock(1);
  TrackRecord(lockedRecords_, n);
  return changes;
}

void TDataTable::UnlockRecord(int32_t n) {
  if (!TakesLocks()) return;
  if (n <= 0 || !lockedRecords_.IsIncluded(n)) Raise(VELLUM_UNLOCKFAILED);
  // The record stays locked until the transaction ends, so that no other opener can lock it while
  // its changes are uncommitted. TransactionUnlock releases the marked ones.
  if (transactionLocked_) {
    TrackRecord(releaseMarked_, n);
    return;
  }
  lockedRecords_.Exclude(n);
  if (!dataFile_->UnlockRecordByte(n)) Raise(VELLUM_UNLOCKFAILED);
}

// Takes just the data file's write byte, which keeps other writers out. Readers take their slots
// in the index and blob files and can go on until WriteLock takes those regions.
bool TDataTable::TransactionLock() {
  if (transactionLocked_) return false;
  if (!exclusive_) {
    if (!dataFile_->LockWriteByte()) Raise(VELLUM_LOCKTIMEOUT);
  }
  // The check runs before the lock counts as held: under it, checks are skipped.
  bool changes = false;
  try {
    changes = CheckForChanges();
  } catch (...) {
    if (!exclusive_) dataFile_->UnlockWriteByte();
    throw;
  }
  transactionLocked_ = true;
  return changes;
}

void TDataTable::TransactionUnlock() {
  if (!transactionLocked_) return;
  transactionLocked_ = false;
  const bool released = exclusive_ || dataFile_->UnlockWriteByte();
  bool recordsReleased = true;
  // Releases the records whose unlocking was put off; those never unlocked by their holder stay
  // locked beyond the transaction. Errors are raised after the loop, so one failure does not stop
  // the others.
  for (int32_t n = 1; n <= releaseMarked_.Size(); ++n) {
    if (!releaseMarked_.IsIncluded(n)) continue;
    lockedRecords_.Exclude(n);
    if (!dataFile_->UnlockRecordByte(n)) recordsReleased = false;
  }
  releaseMarked_.ExcludeAll();
  if (!released) Raise(VELLUM_LOCKTIMEOUT);
  if (!recordsReleased) Raise(VELLUM_UNLOCKFAILED);
}

// ---- Transactions -----------------------------------------------------------------------------

void TDataTable::StartTransaction() {
  if (keyBatches_ > 0) Raise(VELLUM_NEEDEXCLACCESS);
  // Writes earlier changes out while inTransaction_ is still false. A rollback throws the caches
  // away, and changes from before the transaction would go with them.
  if (exclusive_) FlushTable(false, false, false);
  indexFile_->FlushPages(true);
  // Set before the lock is taken, so if the lock fails the table still counts as in a transaction
  // until Rollback clears it.
  inTransaction_ = true;
  TransactionLock();
}

void TDataTable::CommitWrite(bool forceHeader, bool forceFlush) {
  // FlushTable merely marks headers while this is set, so it is lifted for the real write. It is
  // set again on success and on failure: the locks are still held, and either EndTransaction or
  // Rollback has to follow.
  inTransaction_ = false;
  try {
    FlushTable(false, forceHeader, forceFlush);
    indexFile_->FlushPages(true);
  } catch (...) {
    inTransaction_ = true;
    throw;
  }
  inTransaction_ = true;
}

void TDataTable::EndTransaction() {
  inTransaction_ = false;
  TFirstFailure failure;
  // The write lock goes first, while the transaction still holds the write byte; that byte is
  // given back last. The second step runs even if the first fails.
  failure.Run([&] { WriteUnlock(); });
  failure.Run([&] { TransactionUnlock(); });
  failure.Rethrow();
}

void TDataTable::Rollback() {
  inTransaction_ = false;
  TFirstFailure failure;
  // Runs while the locks are still held, so the headers are read back before another writer can
  // change them.
  failure.Run([&] {
    DiscardBuffers(true, true);
    indexFile_->DropPages(true);
  });
  failure.Run([&] {
    WriteUnlock();
    TransactionUnlock();
  });
  failure.Rethrow();
}

}  // namespace vellum
