/*
 * Keeps the tree of open objects behind the engine: a session owns directories, a directory owns
 * table objects, and each level counts its opens so that several users share one object. Calls
 * come down through OpenDirectory to OpenTable, CreateTable, DeleteTable or RenameTable, which
 * look for an existing table object first. A directory's transaction spans its tables: tables
 * opened while it runs join it, and a table closed meanwhile stays listed until Commit or
 * Rollback. StartEngine must come before DefaultDataSession and TableExists, which raise
 * VELLUM_NOTINITIALIZED otherwise. A lock guards the default session; the directory and table
 * lists take none here.
 */
#include "engine/storage/session/DataSession.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "engine/storage/files/FileList.h"
#include "engine/storage/session/DataTable.h"
#include "engine/support/EngineError.h"
#include "engine/support/FirstFailure.h"
#include "engine/support/NameCompare.h"

namespace vellum {
namespace {

// Strips spaces only, so tabs and line ends stay; a text of nothing but spaces becomes empty.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// Trimmed table names of one kind name the same table object. In memory the rule is the
// registry's for in-memory files (windows-1252 letters folded), so two spellings of one file
// are one table object. On disk ASCII letters fold, as they always have for table names, while
// the registry matches disk names byte for byte.
bool SameTableName(std::string_view a, std::string_view b, bool inMemory) {
  return inMemory ? SameTextLocale(a, b) : SameTextAscii(a, b);
}

std::string CurrentWorkingDirectory() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return "./";
  return NormalizeDirectoryPath(buffer);
}

// A TMPDIR that is set but empty counts as unset and gives "/tmp/".
std::string TemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return NormalizeDirectoryPath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
}

// The engine's global objects. Guarded by one lock: start and stop may come from any thread.
struct TEngineGlobals {
  std::mutex lock;
  std::unique_ptr<TDataSession> defaultSession;
};

// The function-local static is built on first use, and the language makes that safe when threads
// race for it.
TEngineGlobals& Globals() {
  static TEngineGlobals globals;
  return globals;
}

// Each thread has its own pointer, which does not own the session; it stays null until
// SetCurrentDataSession is called on that thread.
thread_local TDataSession* currentSession = nullptr;

// Turns a raised engine error into the result form used by the directory methods: 0 for success, a
// negated error code for failure.
int32_t CodeOf(const EVellumEngineError& error) {
  return -static_cast<int32_t>(error.ErrorCode);
}

}  // namespace

// " /data/db " becomes "/data/db/". An empty path stays empty instead of becoming "/", because
// OpenDirectory and PrivateDirectory read empty as "none given" and fall back to another
// directory.
std::string NormalizeDirectoryPath(const std::string& path) {
  std::string result = Trim(path);
  if (!result.empty() && result.back() != '/') result += '/';
  return result;
}

// --- TDataDirectory --------------------------------------------------------------------------

TDataDirectory::TDataDirectory(TDataSession& session, std::string name, std::string path)
    : session_(session), name_(std::move(name)), path_(std::move(path)) {}

TDataDirectory::~TDataDirectory() = default;

// In-memory and disk tables are separate name spaces: the same name can stand in the list once for
// each kind.
TDataTable* TDataDirectory::FindTable(const std::string& name, bool inMemory) const {
  const std::string wanted = Trim(name);
  for (const auto& table : tables_)
    if (table->InMemory() == inMemory && SameTableName(Trim(table->Name()), wanted, inMemory))
      return table.get();
  return nullptr;
}

// Destroys the table object, so pointers to it are dead afterwards.
void TDataDirectory::RemoveTable(TDataTable* table) {
  std::erase_if(tables_, [&](const auto& owned) { return owned.get() == table; });
}

// Sharing conflicts come back as -VELLUM_OSEACCES, while failures inside the table's own open are
// thrown; callers must handle both. The out parameter is set only on success and is null
// otherwise.
int32_t TDataDirectory::OpenTable(const std::string& name, bool inMemory, bool temporary,
                                  bool exclusive, TDataTable*& table) {
  table = nullptr;
  TDataTable* found = FindTable(name, inMemory);
  if (found != nullptr && found->IsOpen()) {
    // Exclusive use excludes in both directions: an exclusive holder refuses later opens, and an
    // exclusive request is refused while the table is open at all.
    if (found->Exclusive() || exclusive) return -VELLUM_OSEACCES;
    found->Open();  // an open table only counts the open
    table = found;
    return 0;
  }
  const bool isNew = found == nullptr;
  if (isNew) {
    tables_.push_back(std::make_unique<TDataTable>(*this, name, inMemory, temporary, exclusive));
    found = tables_.back().get();
  } else {
    // A listed but closed object is used again and takes the flags of this request, not those of
    // its earlier open.
    found->SetOpenFlags(inMemory, temporary, exclusive);
  }
  try {
    found->Open();
  } catch (...) {
    // An object that was listed before this call stays listed; only the one added here is taken
    // back.
    if (isNew) RemoveTable(found);
    throw;
  }
  // A table opened during a transaction must join it, or its changes would escape the directory's
  // Commit and Rollback. Read-only tables stay out.
  if (inTransaction_ && !found->ReadOnly()) {
    try {
      found->StartTransaction();
    } catch (...) {
      // The close is tried even when the rollback fails, and the caller gets the original error
      // from StartTransaction, not one from the cleanup.
      TFirstFailure cleanup;
      cleanup.Run([&] { found->Rollback(); });
      cleanup.Run([&] { found->Close(false); });
      if (!found->IsOpen()) RemoveTable(found);
      throw;
    }
  }
  table = found;
  return 0;
}

void TDataDirectory::CloseTable(TDataTable& table, bool discard) {
  TDataTable* owned = &table;
  TFirstFailure close;
  close.Run([&] { owned->Close(discard); });
  // With an open count of two, the first close leaves the object listed. A table still in a
  // transaction also stays, since Commit has yet to write it; FreeClosedTables drops it later. A
  // failed close is passed on only after this decision.
  if (!owned->IsOpen() && !owned->InTransaction()) RemoveTable(owned);
  close.Rethrow();
}

int32_t TDataDirectory::CreateTable(const std::string& name, bool inMemory, bool temporary,
                                    const TTableDefinition& definition, TDataTable*& table) {
  table = nullptr;
  TDataTable* found = FindTable(name, inMemory);
  // A table closed by its users but still held by the transaction is refused too, as its changes
  // are not settled yet.
  if (found != nullptr && (found->IsOpen() || found->InTransaction())) return -VELLUM_OSEACCES;
  const bool isNew = found == nullptr;
  if (isNew) {
    tables_.push_back(std::make_unique<TDataTable>(*this, name, inMemory, temporary, true));
    found = tables_.back().get();
  } else {
    found->SetOpenFlags(inMemory, temporary, true);
  }
  try {
    found->Create(definition);
  } catch (...) {
    if (isNew) RemoveTable(found);
    throw;
  }
  table = found;
  return 0;
}

// Engine errors are returned as negative codes; other exceptions pass through. The object leaves
// the list only after the deletion succeeded.
int32_t TDataDirectory::DeleteTable(const std::string& name, bool inMemory) {
  TDataTable* found = FindTable(name, inMemory);
  if (found != nullptr && found->IsOpen()) return -VELLUM_OSEACCES;
  try {
    if (found != nullptr) {
      found->Delete();
      RemoveTable(found);
    } else {
      // An unlisted table is handled through a short-lived object that never enters the list.
      TDataTable(*this, name, inMemory, false, false).Delete();
    }
  } catch (const EVellumEngineError& e) {
    return CodeOf(e);
  }
  return 0;
}

int32_t TDataDirectory::RenameTable(const std::string& name, const std::string& newName,
                                    bool toBackup, bool inMemory) {
  TDataTable* found = FindTable(name, inMemory);
  if (found != nullptr && found->IsOpen()) return -VELLUM_OSEACCES;
  try {
    if (found != nullptr) {
      found->Rename(newName, toBackup);
      // The object is dropped after the rename, so the next open under the new name starts with a
      // fresh one.
      RemoveTable(found);
    } else {
      TDataTable(*this, name, inMemory, false, false).Rename(newName, toBackup);
    }
  } catch (const EVellumEngineError& e) {
    return CodeOf(e);
  }
  return 0;
}

bool TDataDirectory::TableExists(const std::string& name, bool inMemory) const {
  TFileList* registry = FileList();
  if (registry == nullptr) RaiseEngineError(VELLUM_NOTINITIALIZED);
  return registry->FileExists(TableFileName(path_, name, kDataExtension), inMemory);
}

std::string TDataDirectory::TempTableName(bool inMemory) const {
  return TempTableName(inMemory, static_cast<int64_t>(::gettid()));
}

std::string TDataDirectory::TempTableName(bool inMemory, int64_t threadId) const {
  // Negating in unsigned arithmetic is defined even for the lowest int64_t value, where a signed
  // negation would overflow.
  const uint64_t magnitude =
      threadId < 0 ? 0 - static_cast<uint64_t>(threadId) : static_cast<uint64_t>(threadId);
  // Thread 1234567 gives the prefix "12345", so the names tried are "123450", "123451" and so on,
  // each with the data extension, until one does not exist.
  const std::string prefix = std::to_string(magnitude).substr(0, 5);
  for (int64_t number = 0;; ++number) {
    std::string name = prefix + std::to_string(number) + std::string(kDataExtension);
    if (!TableExists(name, inMemory)) return name;
  }
}

void TDataDirectory::FreeClosedTables() {
  TFirstFailure close;
  // The index moves on only when a table is kept, because erasing shifts the next table into the
  // current place.
  for (size_t i = 0; i < tables_.size();) {
    TDataTable* table = tables_[i].get();
    if (table->OpenCount() == 0 && !table->InTransaction()) {
      // A table kept open only for the transaction closes now.
      close.Run([&] { table->Close(false); });
      tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  close.Rethrow();
}

void TDataDirectory::StartTransaction() {
  try {
    for (const auto& table : tables_)
      if (!table->ReadOnly() && !table->InTransaction()) table->StartTransaction();
  } catch (...) {
    // All or nothing: when one table cannot start, those already in a transaction are rolled back
    // and the directory's flag stays unset.
    TFirstFailure rollback;
    for (const auto& table : tables_)
      if (table->InTransaction()) rollback.Run([&] { table->Rollback(); });
    throw;
  }
  inTransaction_ = true;
}

void TDataDirectory::Commit(bool forceHeader, bool forceFlush) {
  // The members are fixed before any work, so each one is ended below whatever happens while
  // locking and writing.
  std::vector<TDataTable*> members;
  for (const auto& table : tables_)
    if (table->InTransaction()) members.push_back(table.get());
  TFirstFailure commit;
  commit.Run([&] {
    // Every table is write-locked before any is written, so readers never see a commit half
    // done.
    for (TDataTable* table : members) table->CommitLock();
    for (TDataTable* table : members) table->CommitWrite(forceHeader, forceFlush);
  });
  // Each member gets its own Run, so EndTransaction is tried for all of them even after a failed
  // lock or write. It must precede FreeClosedTables, which keeps tables that are still in a
  // transaction.
  for (TDataTable* table : members) commit.Run([&] { table->EndTransaction(); });
  inTransaction_ = false;
  commit.Run([&] { FreeClosedTables(); });
  commit.Rethrow();
}

void TDataDirectory::Rollback() {
  TFirstFailure rollback;
  for (const auto& table : tables_)
    if (table->InTransaction()) rollback.Run([&] { table->Rollback(); });
  inTransaction_ = false;
  rollback.Run([&] { FreeClosedTables(); });
  rollback.Rethrow();
}

void TDataDirectory::CloseAllTables() {
  TFirstFailure close;
  // The rollback comes before the loop because it may remove tables from the list being walked.
  if (inTransaction_) close.Run([&] { Rollback(); });
  for (const auto& table : tables_) {
    close.Run([&] {
      while (table->IsOpen()) {
        table->Close(false);
        // A table can remain open with a count of zero while a transaction holds it; without this
        // exit the loop would go on closing it.
        if (table->OpenCount() == 0) break;
      }
    });
  }
  tables_.clear();
  close.Rethrow();
}

// --- TDataSession ----------------------------------------------------------------------------

TDataSession::TDataSession(bool server)
    : server_(server),
      workingDirectory_(CurrentWorkingDirectory()),
      privateDirectory_(TemporaryDirectory()) {}

TDataSession::~TDataSession() {
  // Clears only the calling thread's pointer; another thread that made this session current must
  // reset its own before the session goes.
  if (currentSession == this) currentSession = nullptr;
}

// Directories are matched by path, not by name, so a second name for the same path returns the
// first object with its count raised. Only "Memory" may keep an empty path; other names get the
// working directory.
TDataDirectory& TDataSession::OpenDirectory(const std::string& name, const std::string& path) {
  const bool memory = SameTextAscii(Trim(name), "Memory");
  std::string wanted = NormalizeDirectoryPath(path);
  if (wanted.empty() && !memory) wanted = workingDirectory_;
  for (const auto& directory : directories_) {
    if (SameTextAscii(Trim(directory->path_), wanted)) {
      ++directory->openCount_;
      return *directory;
    }
  }
  directories_.push_back(std::make_unique<TDataDirectory>(*this, name, wanted));
  directories_.back()->openCount_ = 1;
  return *directories_.back();
}

void TDataSession::CloseDirectory(TDataDirectory& directory) {
  auto it = std::find_if(directories_.begin(), directories_.end(),
                         [&](const auto& owned) { return owned.get() == &directory; });
  if (it == directories_.end()) return;
  // Three opens need three closes; only the last one closes the tables.
  if (--directory.openCount_ > 0) return;
  // The directory leaves the session also when closing a table fails; the failure passes on.
  std::unique_ptr<TDataDirectory> closing = std::move(*it);
  directories_.erase(it);
  closing->CloseAllTables();
}

void TDataSession::AddPassword(const std::string& password) {
  if (!HasPassword(password)) passwords_.push_back(password.substr(0, 255));
}

void TDataSession::RemovePassword(const std::string& password) {
  passwords_.erase(std::remove(passwords_.begin(), passwords_.end(), password), passwords_.end());
}

bool TDataSession::HasPassword(const std::string& password) const {
  return std::find(passwords_.begin(), passwords_.end(), password) != passwords_.end();
}

std::string TDataSession::PrivateDirectory() const {
  return privateDirectory_.empty() ? workingDirectory_ : privateDirectory_;
}

void TDataSession::SetPrivateDirectory(const std::string& path) {
  privateDirectory_ = NormalizeDirectoryPath(path.substr(0, 255));
}

// --- engine start and stop ---------------------------------------------------------------------

void StartEngine() {
  TEngineGlobals& globals = Globals();
  std::lock_guard<std::mutex> guard(globals.lock);
  if (globals.defaultSession) return;
  // The registry starts first; if that throws, no default session exists and EngineStarted stays
  // false.
  StartFileList();
  globals.defaultSession = std::make_unique<TDataSession>();
}

void StopEngine() {
  TEngineGlobals& globals = Globals();
  std::unique_ptr<TDataSession> session;
  bool had = false;
  {
    std::lock_guard<std::mutex> guard(globals.lock);
    had = globals.defaultSession != nullptr;
    session = std::move(globals.defaultSession);
  }
  // The session is destroyed outside the lock, which is not recursive, so its teardown may call
  // functions that take it. It also goes before the registry, the reverse of the start order.
  session.reset();
  // With the registry go its file objects, and so every in-memory table.
  if (had) StopFileList();
}

bool EngineStarted() {
  TEngineGlobals& globals = Globals();
  std::lock_guard<std::mutex> guard(globals.lock);
  return globals.defaultSession != nullptr;
}

// The lock covers only the lookup; the reference is valid until StopEngine.
TDataSession& DefaultDataSession() {
  TEngineGlobals& globals = Globals();
  std::lock_guard<std::mutex> guard(globals.lock);
  if (!globals.defaultSession) RaiseEngineError(VELLUM_NOTINITIALIZED);
  return *globals.defaultSession;
}

TDataSession* CurrentDataSession() {
  return currentSession;
}
void SetCurrentDataSession(TDataSession* session) {
  currentSession = session;
}

}  // namespace vellum
