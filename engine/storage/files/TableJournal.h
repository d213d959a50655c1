// TTableJournal: the rollback journal of one disk table, which makes every write to the table's
// three files take effect whole or not at all, whenever the process dies.
//
// The journal is a fourth file beside the table's, named like it with the extension ".JNL".
// It exists only while a write is in progress: it is made on the first change to any of the
// three files after the last commit, holds the original bytes of every range that changed and
// the sizes the files had, and is deleted at the commit, once the files are flushed. A table
// with no journal is exactly the three files, in their usual format. The same name holds the
// build journal of a table being built anew (TableBuild.h) while that build runs; the first
// eight bytes tell the kinds apart.
//
// Journal file layout (little-endian):
//
//   offset  width  field
//   0       8      magic "VLMJRNL1"
//   8       8      size of the data file (.DAT) before the write
//   16      8      size of the index file (.IDX) before the write
//   24      8      size of the BLOB file (.BLB) before the write
//                  (each size: -1 the file takes no part; -2 the write creates the file,
//                  and a rollback deletes it)
//   32      4      CRC-32 of bytes 0 to 31
//   36      ...    records, one after another:
//                    0   1  file: 0 data, 1 index, 2 BLOB
//                    1   3  zero
//                    4   8  offset of the bytes in the file
//                    12  4  length n of the bytes (1 to 1 MiB)
//                    16  4  CRC-32 of bytes 0 to 15 of the record and of the n bytes
//                    20  n  the bytes as they were before the write
//
// The order of writes to disk (every flush is fdatasync; "before" means the flush returned
// before the next step is issued):
//   1. The journal is created (it must not exist), locked (flock, held until the commit, so
//      that nobody settles a live writer's journal) and its header written; the header is
//      flushed, and then the folder (so that the journal's name survives a crash of the
//      machine too), together with the first records of step 2, before any table byte
//      changes.
//   2. Before a range of a table file changes (a write, or a cut of the file's end), the
//      original bytes of its 4,096-byte blocks that lie below the file's original size and
//      were not saved since the journal was made are appended as records, and the journal is
//      flushed. A write that only appends beyond the original size saves nothing. Inside a
//      batch (TTableJournal::TBatch: the flush of a table's caches) the writes are held back
//      in memory while their originals are appended; the journal is flushed once and then the
//      held writes go out, in their order, when the batch ends or before anything reads or
//      sizes one of the files.
//   3. The commit flushes every table file that was written, then deletes the journal: the
//      deletion is the commit.
// Rollback (Recover: by the next opener that finds the journal unlocked and holds the table
// alone, or by the writer itself after a failure, TDataTable::RollBackWrite): the records are
// read in order up to the end or up to the first one that is cut short or fails its checksum
// (it was never flushed, so no table byte it covers has changed yet); each one's bytes are
// written back; each file is cut to its original size; the files are flushed; the journal is
// deleted. A journal whose header fails its checksum was never flushed, and so no table byte
// changed under it: it is deleted.
//
// A journal "VLMSWAP1" (the swap of a restructuring by copy, written by earlier versions: the
// length (4 bytes) and bytes of a source and of a target per move, a source of length 0
// meaning that the target is deleted, and a CRC-32 of everything before it) is rolled forward:
// every move whose source still exists is made again.
//
// What a journal does not cover: a crash of the machine (not of the process) just after a
// commit may bring the deleted journal back, and its rollback then undoes that last commit
// (the table stays whole). A process that dies while other processes keep the table open
// leaves its journal until an opener holds the table alone; another writer meanwhile gets
// VELLUM_OSEACCES rather than write over it.
//
// Errors: every failing system call raises VELLUM_WRITEERR (VELLUM_READERR for a read of the
// originals) naming the table, with the system's reason and the file in the message.
//
// Ownership: owned by its TDataTable; refers to the table's three file handlers, which the
// table keeps alive while the journal is set on them. Thread use: the table's thread.
// Invariants:
//   1. No byte of a table file below its original size changes before a flushed journal
//      holds that byte's original value.
//   2. Active() exactly while the journal file exists, made by this object, and this object
//      holds its lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vellum {

class TFileHandler;

inline constexpr std::string_view kJournalExtension = ".JNL";

// What settling a table's journal did (TTableJournal::Recover, TDataDirectory::RecoverTable).
enum class TRecovery {
  None,        // there was no journal
  RolledBack,  // a write that did not commit was undone: the table is as it was before it
  Removed,     // a creation or a build that did not commit was removed with its new files
  Finished,    // a build (or swap) that had committed was completed: the table is the new one
  Busy,        // a live writer holds the journal, or others have the table open: left alone
};

class TTableJournal {
 public:
  static constexpr int kFiles = 3;  // data, index, BLOB: the slots of the journal's records

  // The journal at `path` for the table's files; the BLOB handler may be nullptr or closed.
  // `table` names the table in error messages.
  TTableJournal(std::string path, std::array<TFileHandler*, kFiles> files, std::string table);
  // Closes the journal file, leaving it on disk when a write is still in progress.
  ~TTableJournal();
  TTableJournal(const TTableJournal&) = delete;
  TTableJournal& operator=(const TTableJournal&) = delete;

  bool Active() const { return descriptor_ >= 0; }
  const std::string& Path() const { return path_; }

  // Writes `count` bytes at the file's position (count 0 cuts the file there), saving the
  // originals first. Raises VELLUM_WRITEERR with the file's name on any failure; the table file is
  // then unchanged by this call (a held write may fail later, at the batch's end).
  void Write(int slot, const void* buffer, int32_t count);
  // The whole file may be replaced (a copy into it): every original byte is saved.
  void BeforeReplace(int slot);
  // Sends the writes held by a batch: the journal is flushed first.
  void Drain();
  // Flushes the written files and deletes the journal. Nothing when no write is in progress.
  void Commit();
  // Gives the write in progress up: held writes are dropped, and the journal file is closed
  // (its lock released) and left on disk for Recover. Returns whether there was one.
  bool Abandon();

  // Holds writes back for the batch's life, so that one journal flush serves all of them.
  class TBatch {
   public:
    explicit TBatch(TTableJournal* journal);
    ~TBatch() noexcept(false);
    TBatch(const TBatch&) = delete;
    TBatch& operator=(const TBatch&) = delete;

   private:
    TTableJournal* journal_;
    int exceptions_;
  };

  // Before a table's files are created: a journal whose rollback deletes the files that do
  // not exist yet (existed[i] false), flushed with its folder and locked. Returns its
  // descriptor, which AdoptCreation on the journal object of the new table takes over; its
  // first commit ends the creation. VELLUM_OSEACCES when a live writer holds a journal there.
  static int BeginCreation(const std::string& path, const std::array<bool, kFiles>& existed,
                           const std::string& table);
  void AdoptCreation(int descriptor, const std::array<bool, kFiles>& existed);

  // Settles the journal at `path` (of any kind) for the table whose files are named in
  // `files` (data, index, BLOB). A rollback journal is rolled back only when `tableHeld` (the
  // caller is its writer, or holds the table alone) or when the data file's exclusive lock
  // can be had; any journal is left alone (Busy) while another holds its lock. Raises
  // VELLUM_WRITEERR (naming the file) when the journal cannot be settled; it then stays for
  // the next attempt.
  static TRecovery Recover(const std::string& path, const std::array<std::string, kFiles>& files,
                           const std::string& table, bool tableHeld);

 private:
  struct TFileState {
    int64_t originalSize = -1;  // -1: takes no part
    std::unordered_set<int64_t> savedBlocks;
    bool written = false;
  };
  struct THeldWrite {
    int slot;
    int64_t offset;
    std::vector<uint8_t> bytes;
  };

  void Begin();
  // Appends the originals of [offset, offset + length) that still need saving.
  void Save(int slot, int64_t offset, int64_t length);
  void SyncJournal();
  void Send(int slot, int64_t offset, const uint8_t* bytes, int32_t count);
  // Raises `code` for the failed call (errno) on the table file of the slot, or on the
  // journal (slot -1).
  [[noreturn]] void Fail(int slot, uint16_t code);

  std::string path_;
  std::array<TFileHandler*, kFiles> files_;
  std::string table_;
  std::array<TFileState, kFiles> state_;
  int descriptor_ = -1;
  int64_t end_ = 0;     // where the next record goes
  bool synced_ = true;  // nothing appended since the last flush of the journal
  bool folderSynced_ = true;
  bool failed_ = false;  // a write failed: nothing is committed until the table is reopened
  int batchDepth_ = 0;
  std::vector<THeldWrite> held_;
};

}  // namespace vellum
