// TDataSession, TDataDirectory: one engine session and the databases it has open.
//
// A TDataSession holds the settings a session component hands it when it activates (lock
// retries, buffer flushing, cache limits, the private folder) and owns the TDataDirectory
// objects it has open. A directory is one open database: a folder on disk, or the in-memory
// database "Memory" (empty path), with the tables open in it.
//
// Engine start and stop: the engine's process-wide objects (the default engine session among
// them) exist between StartEngine and StopEngine. StartEngine runs at the first activation of a
// session component; StopEngine when the default session deactivates, at shut-down at the
// latest.
//
// Ownership: the session owns its directories; a directory owns its open tables (TDataTable)
// and refers back to its session.
// Thread use: a session and everything below it is used by one thread at a time. The current
// engine session is per thread (SetCurrentDataSession), so sessions of different threads never
// see each other as current.
// Invariants:
//   1. Directory paths end with "/" or are empty (only for the in-memory database).
//   2. A directory is in its session's list exactly while its open count is above 0.
//   3. Settings hold their documented ranges: the private folder ends with "/".
//   4. A directory holds at most one table object per trimmed name (any case) and kind (disk
//      or in memory); a table object stays in the list while it is open or in a transaction.
//      In memory "any case" is the registry's rule for in-memory files (windows-1252 letters,
//      engine/support/NameCompare.h), so one file never has two table objects; on disk it is
//      ASCII letters.
//   5. While the directory is in a transaction, every writable table of it is too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vellum {

class TDataSession;
class TDataTable;
struct TTableDefinition;

enum TLockProtocol : uint8_t { lpPessimistic = 0, lpOptimistic = 1 };

class TDataDirectory {
 public:
  TDataDirectory(TDataSession& session, std::string name, std::string path);
  ~TDataDirectory();
  TDataDirectory(const TDataDirectory&) = delete;
  TDataDirectory& operator=(const TDataDirectory&) = delete;

  TDataSession& Session() const { return session_; }
  const std::string& Name() const { return name_; }
  const std::string& Path() const { return path_; }
  bool IsMemory() const { return path_.empty(); }
  int OpenCount() const { return openCount_; }
  bool InTransaction() const { return inTransaction_; }

  // ---- Tables ----
  // Results are 0 or minus an engine code (-VELLUM_OSEACCES when the table is in use as described);
  // failures of the files themselves raise from OpenTable and CreateTable.
  //
  // Opens the table (sharing the table object of an earlier open of the same name and kind):
  // -VELLUM_OSEACCES when it is open and it or the request is exclusive. Inside a transaction a
  // newly opened table joins the transaction.
  int32_t OpenTable(const std::string& name, bool inMemory, bool temporary, bool exclusive,
                    TDataTable*& table);
  // Closes one open of the table; the object is freed once it is neither open nor in a
  // transaction.
  void CloseTable(TDataTable& table, bool discard);
  // Creates the table's files from a checked definition (CheckTableDefinition): the table comes
  // back open, exclusively. -VELLUM_OSEACCES when a table of that name and kind is open.
  int32_t CreateTable(const std::string& name, bool inMemory, bool temporary,
                      const TTableDefinition& definition, TDataTable*& table);
  int32_t DeleteTable(const std::string& name, bool inMemory);
  // Renames the table's files. A new name holding a "/" (or any name in memory) is used as it
  // is, any other is placed in the directory; with `toBackup` the files take the backup
  // extensions (an existing disk file of such a name is deleted first).
  int32_t RenameTable(const std::string& name, const std::string& newName, bool toBackup,
                      bool inMemory);
  // Whether the table's data file exists in the directory (of that kind).
  bool TableExists(const std::string& name, bool inMemory) const;
  // A free table name for a temporary table: the first five digits of the current thread's
  // identifier, a running number from 0 and ".DAT".
  std::string TempTableName(bool inMemory) const;
  std::string TempTableName(bool inMemory, int64_t threadId) const;
  int TableCount() const { return static_cast<int>(tables_.size()); }
  TDataTable& Table(int index) const { return *tables_.at(index); }
  // The table object of that name and kind, or nullptr.
  TDataTable* FindTable(const std::string& name, bool inMemory) const;

  // ---- Transactions over every table of the directory ----
  // Requires (checked by the caller): not in a transaction for Start, in one for Commit and
  // Rollback. A failing start rolls every table back and passes the error on; a commit ends
  // the transaction also when a step fails.
  void StartTransaction();
  void Commit(bool forceHeader = false, bool forceFlush = false);
  void Rollback();

 private:
  friend class TDataSession;
  // Tables that are neither open nor in a transaction are closed and freed.
  void FreeClosedTables();
  // Rolls back, closes and frees every table (the directory's last close).
  void CloseAllTables();
  void RemoveTable(TDataTable* table);

  TDataSession& session_;
  std::string name_;
  std::string path_;
  std::vector<std::unique_ptr<TDataTable>> tables_;
  int openCount_ = 0;
  bool inTransaction_ = false;
};

class TDataSession {
 public:
  explicit TDataSession(bool server = false);
  ~TDataSession();
  TDataSession(const TDataSession&) = delete;
  TDataSession& operator=(const TDataSession&) = delete;

  // Opens (or reuses, raising its open count) the directory of that path. The name "Memory"
  // (any case) with no path is the in-memory database; any other name without a path is the
  // session's working directory.
  TDataDirectory& OpenDirectory(const std::string& name, const std::string& path);
  // Lowers the open count; at 0 the directory's tables are closed and it is freed.
  void CloseDirectory(TDataDirectory& directory);
  int DirectoryCount() const { return static_cast<int>(directories_.size()); }
  TDataDirectory& Directory(int index) const { return *directories_.at(index); }

  // Table passwords, compared case-sensitively.
  void AddPassword(const std::string& password);
  void RemovePassword(const std::string& password);
  void RemoveAllPasswords() { passwords_.clear(); }
  bool HasPassword(const std::string& password) const;
  const std::vector<std::string>& Passwords() const { return passwords_; }
  // The request of the cursor now opening a table, asked when an encrypted table's password
  // is not among the session's: true to look again (the callback may have added it), false
  // to give up. Empty outside an opening; set and restored by TPasswordRequestScope.
  std::function<bool()> PasswordRequest;

  bool Server() const { return server_; }
  const std::string& WorkingDirectory() const { return workingDirectory_; }
  // The private folder, or the working directory when it is empty.
  std::string PrivateDirectory() const;
  void SetPrivateDirectory(const std::string& path);  // trimmed, "/" appended
  int16_t ProgressSteps() const { return progressSteps_; }
  void SetProgressSteps(int16_t steps) { progressSteps_ = steps; }
  bool ForceBufferFlush() const { return forceBufferFlush_; }
  void SetForceBufferFlush(bool value) { forceBufferFlush_ = value; }
  // Durable writes (default on): disk tables opened from now on journal their writes, so that
  // each write takes effect whole or not at all when the process dies (TableJournal.h). Off,
  // for bulk loads: a process that dies mid-write may leave a table that cannot be opened or
  // whose indexes disagree with its records, and loses every record not yet flushed.
  bool DurableWrites() const { return durableWrites_; }
  void SetDurableWrites(bool value) { durableWrites_ = value; }
  bool StrictChangeDetection() const { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool value) { strictChangeDetection_ = value; }
  uint8_t LockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(uint8_t value) { lockRetryCount_ = value; }
  int16_t LockWaitTime() const { return lockWaitTime_; }
  void SetLockWaitTime(int16_t value) { lockWaitTime_ = value; }
  TLockProtocol LockProtocol() const { return lockProtocol_; }
  void SetLockProtocol(TLockProtocol value) { lockProtocol_ = value; }
  bool Local() const { return !remote_; }
  void SetLocal() { remote_ = false; }

  int32_t DataCacheBytes = 16384;
  int32_t DataCacheRecords = 8192;
  int32_t IndexCacheBytes = 16384;
  int32_t BlobCacheBytes = 32768;
  int32_t BlobCacheBlocks = 8192;

 private:
  bool server_;
  std::vector<std::unique_ptr<TDataDirectory>> directories_;
  std::string workingDirectory_;
  std::string privateDirectory_;
  int16_t progressSteps_ = 20;
  std::vector<std::string> passwords_;
  bool forceBufferFlush_ = false;
  bool durableWrites_ = true;
  bool strictChangeDetection_ = false;
  uint8_t lockRetryCount_ = 15;
  int16_t lockWaitTime_ = 100;
  TLockProtocol lockProtocol_ = lpPessimistic;
  bool remote_ = false;
};

// --- the engine's process-wide objects -------------------------------------------------------

// Makes the engine's global objects and the default engine session; nothing when started.
void StartEngine();
// Frees them again (and with the file registry every in-memory table); nothing when stopped.
void StopEngine();
bool EngineStarted();
// The default engine session. Raises VELLUM_NOTINITIALIZED when the engine is not started.
TDataSession& DefaultDataSession();

// The engine session that engine calls of this thread work in (null before any is made
// current on the thread).
TDataSession* CurrentDataSession();
void SetCurrentDataSession(TDataSession* session);

// Trims blanks and adds a trailing "/" to a non-empty path.
std::string NormalizeDirectoryPath(const std::string& path);

// Sets the session's PasswordRequest for one opening and restores the one before.
class TPasswordRequestScope {
 public:
  TPasswordRequestScope(TDataSession& session, std::function<bool()> request)
      : session_(session), saved_(std::move(session.PasswordRequest)) {
    session_.PasswordRequest = std::move(request);
  }
  ~TPasswordRequestScope() { session_.PasswordRequest = std::move(saved_); }
  TPasswordRequestScope(const TPasswordRequestScope&) = delete;
  TPasswordRequestScope& operator=(const TPasswordRequestScope&) = delete;

 private:
  TDataSession& session_;
  std::function<bool()> saved_;
};

}  // namespace vellum
