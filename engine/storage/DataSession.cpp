/*
 * Holds what a session keeps between calls (open directories, passwords, the working and private
 * paths) and the engine's start and stop. A session shares one directory object among the openers
 * of a path and counts them; the last close destroys it. The default session exists exactly while
 * the engine is started, so StartEngine has to come before DefaultDataSession, which otherwise
 * raises an error. The current session is a separate pointer for each thread and is never filled
 * in from the default one.
 */
#include "engine/storage/DataSession.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "engine/storage/FileList.h"
#include "engine/support/EngineError.h"

namespace vellum {
namespace {

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// The characters are taken as unsigned because toupper is undefined for negative values, which a
// plain char above 127 can be.
bool SameTextAscii(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::toupper(x) == std::toupper(y);
         });
}

std::string CurrentWorkingDirectory() {
  char buffer[PATH_MAX];
  // A failed call, for instance on a path longer than the buffer, falls back to the relative
  // current directory.
  if (getcwd(buffer, sizeof buffer) == nullptr) return "./";
  return NormalizeDirectoryPath(buffer);
}

std::string TemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset; otherwise the normalised path would be empty.
  return NormalizeDirectoryPath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
}

// The engine's global objects. Guarded by one lock: start and stop may come from any thread.
struct TEngineGlobals {
  std::mutex lock;
  std::unique_ptr<TDataSession> defaultSession;
};

TEngineGlobals& Globals() {
  // Built on first use, which C++ makes thread-safe, so the lock exists before any caller needs
  // it.
  static TEngineGlobals globals;
  return globals;
}

thread_local TDataSession* currentSession = nullptr;

}  // namespace

std::string NormalizeDirectoryPath(const std::string& path) {
  std::string result = Trim(path);
  // An empty path stays empty, because a slash added to it would name the root directory. Callers
  // read empty as not given.
  if (!result.empty() && result.back() != '/') result += '/';
  return result;
}

// --- TDataDirectory --------------------------------------------------------------------------

TDataDirectory::TDataDirectory(TDataSession& session, std::string name, std::string path)
    : session_(session), name_(std::move(name)), path_(std::move(path)) {}

TDataDirectory::~TDataDirectory() = default;

// The directory's tables take part in its transactions through the table layer; the state
// of the directory itself is this flag.
void TDataDirectory::StartTransaction() {
  inTransaction_ = true;
}
void TDataDirectory::Commit() {
  inTransaction_ = false;
}
void TDataDirectory::Rollback() {
  inTransaction_ = false;
}

// --- TDataSession ----------------------------------------------------------------------------

TDataSession::TDataSession(bool server)
    : server_(server),
      workingDirectory_(CurrentWorkingDirectory()),
      privateDirectory_(TemporaryDirectory()) {}

TDataSession::~TDataSession() {
  // Clears only the destroying thread's pointer; any other thread that has this session set must
  // change it first.
  if (currentSession == this) currentSession = nullptr;
}

TDataDirectory& TDataSession::OpenDirectory(const std::string& name, const std::string& path) {
  const bool memory = SameTextAscii(Trim(name), "Memory");
  std::string wanted = NormalizeDirectoryPath(path);
  // Only the Memory directory may keep an empty path; any other name without a path means the
  // working directory.
  if (wanted.empty() && !memory) wanted = workingDirectory_;
  for (const auto& directory : directories_) {
    if (SameTextAscii(Trim(directory->path_), wanted)) {
      ++directory->openCount_;
      // A directory found by path keeps the name it was first opened with; the new name is
      // ignored.
      return *directory;
    }
  }
  // Held by pointer, so references given out earlier stay valid when the vector grows.
  directories_.push_back(std::make_unique<TDataDirectory>(*this, name, wanted));
  directories_.back()->openCount_ = 1;
  return *directories_.back();
}

// Must be called once for each open. A directory this session does not own is ignored, and after
// the last close the caller's reference is dead.
void TDataSession::CloseDirectory(TDataDirectory& directory) {
  auto it = std::find_if(directories_.begin(), directories_.end(),
                         [&](const auto& owned) { return owned.get() == &directory; });
  if (it == directories_.end()) return;
  if (--directory.openCount_ > 0) return;
  directories_.erase(it);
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
  // Setting an empty private path thus selects the working directory.
  return privateDirectory_.empty() ? workingDirectory_ : privateDirectory_;
}

void TDataSession::SetPrivateDirectory(const std::string& path) {
  privateDirectory_ = NormalizeDirectoryPath(path.substr(0, 255));
}

// --- engine start and stop ---------------------------------------------------------------------

void StartEngine() {
  TEngineGlobals& globals = Globals();
  std::lock_guard<std::mutex> guard(globals.lock);
  // A repeated start does nothing. The file list starts before the session is stored, so if it
  // throws, the engine still counts as stopped.
  if (globals.defaultSession) return;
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
    // Taken out under the lock but destroyed after it is released, since the mutex is not
    // recursive and a destructor that asked for the engine's state would block. Of two concurrent
    // stops only one finds a session, so the file list is stopped once.
    session = std::move(globals.defaultSession);
  }
  session.reset();
  // With the registry go its file objects, and so every in-memory table.
  if (had) StopFileList();
}

bool EngineStarted() {
  TEngineGlobals& globals = Globals();
  std::lock_guard<std::mutex> guard(globals.lock);
  return globals.defaultSession != nullptr;
}

// The lock covers only the lookup; the reference is good until StopEngine destroys the session.
TDataSession& DefaultDataSession() {
  TEngineGlobals& globals = Globals();
  std::lock_guard<std::mutex> guard(globals.lock);
  if (!globals.defaultSession) RaiseEngineError(VELLUM_NOTINITIALIZED);
  return *globals.defaultSession;
}

TDataSession* CurrentDataSession() {
  return currentSession;
}
// The pointer is borrowed: the caller keeps ownership, and null clears it.
void SetCurrentDataSession(TDataSession* session) {
  currentSession = session;
}

}  // namespace vellum
