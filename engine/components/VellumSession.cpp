/*
 * Implements the component layer between an application and the storage engine: sessions register
 * in one process-wide list, and databases resolve their session through it by name. Opening a
 * database finds the session, checks for name clashes, enters the global session lock, which
 * activates the session when needed, and then asks the engine session for a directory. Closing
 * runs the other way: data sets first, then the directory, and on deactivation the engine session
 * last. Sessions() raises until StartComponents has run and again after StopComponents, so code
 * that can run during shutdown tests the holder first. Settings are kept in the components and
 * copied to the engine on activation, so they can be set at any time before it.
 */
#include "engine/components/VellumSession.h"

#include <algorithm>

#include "engine/support/EngineError.h"
#include "engine/support/NameCompare.h"
#include "platform/dataset/Exception.h"

namespace vellum {

using kelvane::DatabaseError;
using kelvane::TComponent;

const char* const kEngineVersion = "3.30";

namespace {

// Empty before StartComponents and after StopComponents; destructors test it to learn whether the
// list can still be reached.
std::unique_ptr<TVellumSessionList>& SessionListHolder() {
  static std::unique_ptr<TVellumSessionList> list;
  return list;
}

// Separators are "/" on this platform: a "\" from a caller becomes "/".
std::string NormalizeSeparators(std::string name) {
  // For example, "data\sales" becomes "data/sales", so both spellings compare equal as database
  // names.
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// The session list's index key: the comparison form of the ASCII rule by which session
// names compare.
std::string NameKey(const std::string& name) {
  return UpperAsciiText(name);
}

bool NamesAFolder(const std::string& name) {
  // Expects a name that has been through NormalizeSeparators, since only "/" is looked for:
  // "data/sales" is a folder, "sales" is not.
  return name.find('/') != std::string::npos;
}

// Holds a session's lock for a scope.
class TSessionGuard {
 public:
  // If AcquireSession throws, this destructor does not run; AcquireSession therefore gives back
  // its own count and lock before it rethrows.
  explicit TSessionGuard(TVellumSession& session) : session_(session) { session_.AcquireSession(); }
  ~TSessionGuard() { session_.ReleaseSession(); }
  TSessionGuard(const TSessionGuard&) = delete;
  TSessionGuard& operator=(const TSessionGuard&) = delete;

 private:
  TVellumSession& session_;
};

}  // namespace

// --- the session list -------------------------------------------------------------------------

TVellumSessionList::TVellumSessionList() = default;
TVellumSessionList::~TVellumSessionList() = default;

void TVellumSessionList::AddSession(TVellumSession& session) {
  std::lock_guard<std::mutex> guard(listLock_);
  // The first session to join takes the default role. StartComponents makes its session right
  // after the list, so that session gets it.
  if (default_ == nullptr) {
    default_ = &session;
    session.isDefault_ = true;
  }
  const auto entry = sessions_.insert(sessions_.end(), &session);
  try {
    byName_.emplace(NameKey(session.SessionName()), std::make_pair(++joined_, &session));
  } catch (...) {
    sessions_.erase(entry);  // the list and its index stay one; the caller sees the failure
    throw;
  }
  session.listEntry_ = entry;
  session.inList_ = true;
}

// Requires listLock_ to be held by the caller. Sessions whose names differ only in ASCII case
// share a key, so the entry is picked by session pointer, not by name alone.
void TVellumSessionList::IndexErase(TVellumSession& session, const std::string& name) {
  const auto [first, last] = byName_.equal_range(NameKey(name));
  for (auto it = first; it != last; ++it) {
    if (it->second.second == &session) {
      byName_.erase(it);
      return;
    }
  }
}

void TVellumSessionList::RemoveSession(TVellumSession& session) {
  std::lock_guard<std::mutex> guard(listLock_);
  // Makes a second removal harmless, and covers a session that was refused in AfterConstruction
  // and never joined; listEntry_ means nothing for either.
  if (!session.inList_) return;
  IndexErase(session, session.SessionName());
  sessions_.erase(session.listEntry_);
  if (default_ == &session) default_ = nullptr;
  session.inList_ = false;
}

// Runs after sessionName_ has changed, so the old name must be passed in to find the old entry.
// The joining number moves along: if sessions joined as 1 and 2 and the second is renamed to the
// first one's name, a lookup still finds number 1.
void TVellumSessionList::Renamed(TVellumSession& session, const std::string& oldName) {
  std::lock_guard<std::mutex> guard(listLock_);
  if (!session.inList_) return;
  uint64_t joining = 0;
  const auto [first, last] = byName_.equal_range(NameKey(oldName));
  for (auto it = first; it != last; ++it) {
    if (it->second.second == &session) {
      joining = it->second.first;
      byName_.erase(it);
      break;
    }
  }
  byName_.emplace(NameKey(session.SessionName()), std::make_pair(joining, &session));
}

TVellumSession* TVellumSessionList::FindSession(const std::string& name) const {
  std::lock_guard<std::mutex> guard(listLock_);
  if (name.empty()) return default_;
  // Entries with equal keys come in no useful order from the unordered map, so the lowest joining
  // number is searched for: of (5, x) and (2, y), y is returned.
  const auto [first, last] = byName_.equal_range(NameKey(name));
  TVellumSession* earliest = nullptr;
  uint64_t joining = 0;
  for (auto it = first; it != last; ++it) {
    if (earliest == nullptr || it->second.first < joining) {
      earliest = it->second.second;
      joining = it->second.first;
    }
  }
  return earliest;
}

TVellumSession& TVellumSessionList::SessionByName(const std::string& name) const {
  TVellumSession* session = FindSession(name);
  if (session == nullptr) DatabaseError("Session name " + name + " is not valid.");
  return *session;
}

int TVellumSessionList::Count() const {
  std::lock_guard<std::mutex> guard(listLock_);
  return static_cast<int>(sessions_.size());
}

std::vector<std::string> TVellumSessionList::SessionNames() const {
  std::lock_guard<std::mutex> guard(listLock_);
  std::vector<std::string> names;
  for (const TVellumSession* session : sessions_) names.push_back(session->SessionName());
  return names;
}

int TVellumSessionList::TakeAutoNumber() {
  std::lock_guard<std::mutex> guard(listLock_);
  // The lowest number not taken: every number below nextAutoNumber_ is taken or free.
  if (freeAutoNumbers_.empty()) return nextAutoNumber_++;
  // With 0, 1 and 2 given out and 1 freed, the next calls return 1 and then 3.
  const int number = freeAutoNumbers_.top();
  freeAutoNumbers_.pop();
  return number;
}

void TVellumSessionList::FreeAutoNumber(int number) {
  std::lock_guard<std::mutex> guard(listLock_);
  // The test drops -1, the mark of a session without a number, and numbers never given out.
  // Duplicates are not detected, so a number must be given back once only, or two sessions could
  // receive it.
  if (number >= 0 && number < nextAutoNumber_) freeAutoNumbers_.push(number);
}

void StartComponents() {
  auto& holder = SessionListHolder();
  if (holder) return;
  // The holder is filled before the default session is made, because a session joins through
  // Sessions(), which raises while the holder is empty.
  holder = std::make_unique<TVellumSessionList>();
  holder->defaultOwned_ = TComponent::CreateUnowned<TVellumSession>();
  holder->defaultOwned_->SetName("DefaultSession");
  holder->defaultOwned_->SetSessionName("Default");
}

void StopComponents() {
  auto& holder = SessionListHolder();
  if (!holder) return;
  // Sessions still alive belong to their owners; they are only deactivated here, the
  // default session last.
  std::vector<TVellumSession*> sessions;
  {
    // The pointers are copied out so that listLock_, which is not re-entrant, is free while
    // sessions deactivate and run code that may look up the list.
    std::lock_guard<std::mutex> guard(holder->listLock_);
    sessions.assign(holder->sessions_.begin(), holder->sessions_.end());
  }
  // Reverse joining order puts the default session at the end. The others need it until then:
  // Deactivate hands the current engine session back to it, and its own deactivation stops the
  // engine.
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) (*it)->SetActive(false);
  // Done while the holder is still set, so the destructor can leave the list and give back its
  // number in the normal way.
  holder->defaultOwned_.reset();
  {
    std::lock_guard<std::mutex> guard(holder->listLock_);
    // Sessions that outlive the list must not use their listEntry_ any more; with inList_ false
    // their later renames and destruction leave the list alone.
    for (TVellumSession* session : holder->sessions_) session->inList_ = false;
  }
  holder.reset();
}

TVellumSessionList& Sessions() {
  auto& holder = SessionListHolder();
  if (!holder) RaiseEngineError(VELLUM_NOTINITIALIZED);
  return *holder;
}

// --- TVellumSession ---------------------------------------------------------------------------

TVellumSession::TVellumSession(TComponent* owner) : TComponent(owner) {}

// An owner that already has an automatic session accepts no further session. The check comes
// before joining, so a refused session never appears in the list.
void TVellumSession::AfterConstruction() {
  if (TComponent* owner = Owner()) {
    for (int i = 0; i < owner->ComponentCount(); ++i) {
      auto* other = dynamic_cast<TVellumSession*>(owner->Components(i));
      if (other != nullptr && other != this && other->autoSessionName_)
        DatabaseError("This auto-session already exists.");
    }
  }
  Sessions().AddSession(*this);
}

TVellumSession::~TVellumSession() {
  // Deactivate takes the global lock through Sessions(), which raises without a list.
  if (SessionListHolder()) Deactivate();
  // Databases of other owners bound to this session go back to the default session.
  const std::vector<TVellumDatabase*> bound = databases_;
  for (TVellumDatabase* database : bound)
    if (database->Owner() != this) database->SessionGone();
  // Leave the list before the number is free again: a new session that takes the number
  // must never find this one under the same name.
  if (inList_ && SessionListHolder()) Sessions().RemoveSession(*this);
  if (autoNumber_ >= 0 && SessionListHolder()) Sessions().FreeAutoNumber(autoNumber_);
  // Owned databases unlink themselves from databases_ in their destructors, so they are destroyed
  // here, while that member still exists, and not after this body ends.
  DestroyComponents();
}

// While the component loads, SetActive only records the wish in streamedActive_; it is carried out
// here. Names are handed out before activation, so the owner's components already refer to this
// session when it starts.
void TVellumSession::Loaded() {
  TComponent::Loaded();
  if (autoSessionName_) GiveNameToOwnerComponents();
  if (streamedActive_) {
    streamedActive_ = false;
    SetActive(true);
  }
}

// On removal a database is dropped from databases_, so no dangling pointer stays there. On
// insertion an automatic session gives its name to a new component of the same owner; a database
// is also linked at once, while other components just receive the name.
void TVellumSession::Notification(TComponent& component, kelvane::TOperation operation) {
  if (&component == this) return;
  auto* database = dynamic_cast<TVellumDatabase*>(&component);
  if (operation == kelvane::opRemove) {
    if (database != nullptr) RemoveDatabase(*database);
    return;
  }
  if (!autoSessionName_ || component.Owner() != Owner()) return;
  if (auto* named = dynamic_cast<ISessionNamed*>(&component)) {
    if (database != nullptr)
      database->BindToSession(*this);
    else
      named->SetSessionName(sessionName_);
  }
}

void TVellumSession::SetName(const std::string& name) {
  // The automatic name contains the component name, so it is rebuilt here with the same number and
  // passed on to the owner's components.
  TComponent::SetName(name);
  if (autoSessionName_) {
    MakeAutoName();
    GiveNameToOwnerComponents();
  }
}

void TVellumSession::CheckInactive() const {
  if (Active()) DatabaseError("Cannot perform this operation on an active session.");
}

void TVellumSession::SetAutoSessionName(bool value) {
  if (value == autoSessionName_) return;
  CheckInactive();
  if (value) {
    // Becoming automatic is refused when the owner holds any other session, since the automatic
    // one names all session-aware components there and a second would compete for them.
    if (TComponent* owner = Owner()) {
      for (int i = 0; i < owner->ComponentCount(); ++i) {
        auto* other = dynamic_cast<TVellumSession*>(owner->Components(i));
        if (other != nullptr && other != this)
          DatabaseError("The active auto-session can be the only active session.");
      }
    }
    std::lock_guard<std::recursive_mutex> guard(Sessions().SessionLock());
    autoNumber_ = Sessions().TakeAutoNumber();
    autoSessionName_ = true;
    MakeAutoName();
    GiveNameToOwnerComponents();
  } else {
    Sessions().FreeAutoNumber(autoNumber_);
    autoNumber_ = -1;
    autoSessionName_ = false;
  }
}

void TVellumSession::MakeAutoName() {
  naming_ = true;
  // Numbers start at 0 and names at 1: a component named "Session1" with autoNumber_ 0 gets the
  // session name "Session1_1".
  ChangeSessionName(Name() + "_" + std::to_string(autoNumber_ + 1));
  naming_ = false;
}

void TVellumSession::ChangeSessionName(std::string name) {
  // The old name is kept because the list's index entry is filed under it and can be found only
  // with it.
  std::string oldName = std::move(sessionName_);
  sessionName_ = std::move(name);
  if (inList_ && SessionListHolder()) Sessions().Renamed(*this, oldName);
}

void TVellumSession::GiveNameToOwnerComponents() {
  TComponent* owner = Owner();
  if (owner == nullptr) return;
  for (int i = 0; i < owner->ComponentCount(); ++i) {
    TComponent* component = owner->Components(i);
    auto* named = dynamic_cast<ISessionNamed*>(component);
    // Skipping components that already have the name also keeps SetSessionName from being called
    // on them without need.
    if (named == nullptr || SameTextAscii(named->SessionName(), sessionName_)) continue;
    // Databases go through BindToSession because it moves the link as well as the name, and it
    // does not demand a closed database as SetSessionName does.
    if (auto* database = dynamic_cast<TVellumDatabase*>(component))
      database->BindToSession(*this);
    else
      named->SetSessionName(sessionName_);
  }
}

void TVellumSession::SetSessionName(const std::string& name) {
  // The comparison is exact while FindSession ignores ASCII case, so changing "main" to "Main"
  // passes: the lookup finds this same session, which is allowed. An empty name is accepted here
  // and refused later by Activate.
  if (name == sessionName_) return;
  if (autoSessionName_ && !naming_)
    DatabaseError("Cannot perform this operation on the active auto-session.");
  CheckInactive();
  if (!name.empty()) {
    TVellumSession* other = SessionListHolder() ? Sessions().FindSession(name) : nullptr;
    if (other != nullptr && other != this)
      DatabaseError("Session name " + name + " already exists.");
  }
  ChangeSessionName(name);
}

void TVellumSession::SetActive(bool active) {
  if (IsLoading()) {
    streamedActive_ = active;
    return;
  }
  if (active == Active()) return;
  if (active)
    Activate();
  else
    Deactivate();
}

void TVellumSession::Activate() {
  std::lock_guard<std::recursive_mutex> guard(Sessions().SessionLock());
  // Tested again under the lock, since AcquireSession calls this method directly and SetActive
  // tests before the lock is held.
  if (Active()) return;
  // Runs before the name check, so a handler can still supply a missing session name.
  if (OnStartup) OnStartup(*this);
  if (sessionName_.empty()) DatabaseError("Session name is missing.");
  try {
    if (!isDefault_) {
      // Every other session relies on the engine that the default session starts, so the default
      // one is activated first. It stays active even if this activation fails afterwards.
      TVellumSession* defaultSession = Sessions().DefaultSession();
      if (defaultSession == nullptr) RaiseEngineError(VELLUM_NOTINITIALIZED);
      defaultSession->SetActive(true);
    }
    if (isDefault_) {
      // The default session uses the engine's own default data session and holds only a pointer to
      // it; other sessions create and own theirs.
      StartEngine();
      engineSession_ = &DefaultDataSession();
    } else {
      ownEngineSession_ = std::make_unique<TDataSession>();
      engineSession_ = ownEngineSession_.get();
    }
    TDataSession& engine = *engineSession_;
    engine.SetPrivateDirectory(privateDir_);
    engine.SetStrictChangeDetection(strictChangeDetection_);
    engine.SetForceBufferFlush(forceBufferFlush_);
    engine.SetLockRetryCount(lockRetryCount_);
    engine.SetLockWaitTime(static_cast<int16_t>(lockWaitTime_));
    engine.SetLockProtocol(lockProtocol_);
    engine.SetProgressSteps(static_cast<int16_t>(progressSteps_));
    // The cache sizes are plain fields without setters, so a change made while the session is
    // active reaches the engine only at the next activation.
    engine.DataCacheBytes = DataCacheBytes;
    engine.DataCacheRecords = DataCacheRecords;
    engine.IndexCacheBytes = IndexCacheBytes;
    engine.BlobCacheBytes = BlobCacheBytes;
    engine.BlobCacheBlocks = BlobCacheBlocks;
    // Remote access is not part of this engine: a remote session cannot connect.
    if (sessionType_ == stRemote)
      RaiseEngineError(VELLUM_REMOTECONNECT, {.server = remoteAddress_});
    engine.SetLocal();
    SetCurrentDataSession(engineSession_);
  } catch (...) {
    // engineSession_ may already be set at this point, which makes Active() true; Deactivate
    // returns the session to inactive. If the failure came before it was set, Deactivate returns
    // at once.
    Deactivate();
    throw;
  }
}

void TVellumSession::Deactivate() {
  std::lock_guard<std::recursive_mutex> guard(Sessions().SessionLock());
  if (engineSession_ == nullptr) return;
  SetCurrentDataSession(engineSession_);
  // A copy, because freeing a temporary database takes it out of databases_.
  const std::vector<TVellumDatabase*> databases = databases_;
  // engineSession_ stays set until this loop ends: a closing database returns its directory to the
  // engine only while its session is active. An exception from a Close leaves the session active.
  for (TVellumDatabase* database : databases) {
    if (database->temporary_ && database->Owner() == this)
      RemoveComponent(*database);
    else
      database->Close();
  }
  engineSession_ = nullptr;
  if (isDefault_) {
    ownEngineSession_.reset();
    SetCurrentDataSession(nullptr);
    StopEngine();
  } else {
    ownEngineSession_.reset();
    // The engine session just freed must not remain the current one, so the default session's
    // takes over, or none if that is not active.
    TVellumSession* defaultSession = Sessions().DefaultSession();
    SetCurrentDataSession(defaultSession != nullptr && defaultSession->Active()
                              ? defaultSession->engineSession_
                              : nullptr);
  }
}

void TVellumSession::AcquireSession() {
  // The count is changed outside the lock, which works because one thread at a time uses a session
  // component. Nested calls only raise the count: two acquires need two releases before the mutex
  // is unlocked.
  if (acquireCount_++ == 0) Sessions().SessionLock().lock();
  try {
    if (!Active())
      Activate();
    else
      SetCurrentDataSession(engineSession_);
  } catch (...) {
    ReleaseSession();
    throw;
  }
}

void TVellumSession::ReleaseSession() {
  // An extra release is ignored, so the mutex is never unlocked more often than it was locked.
  if (acquireCount_ == 0) return;
  if (--acquireCount_ == 0) Sessions().SessionLock().unlock();
}

TDataSession& TVellumSession::EngineSession() const {
  if (engineSession_ == nullptr) DatabaseError("Session " + sessionName_ + " is not active.");
  return *engineSession_;
}

template <class Apply>
void TVellumSession::ApplyToEngine(Apply apply) {
  // The setters below store the value before calling this. An inactive session therefore needs
  // nothing more: Activate passes the stored value on.
  if (!Active()) return;
  TSessionGuard guard(*this);
  apply(*engineSession_);
}

void TVellumSession::SetForceBufferFlush(bool value) {
  forceBufferFlush_ = value;
  ApplyToEngine([&](TDataSession& engine) { engine.SetForceBufferFlush(value); });
}

void TVellumSession::SetLockRetryCount(uint8_t value) {
  lockRetryCount_ = value;
  ApplyToEngine([&](TDataSession& engine) { engine.SetLockRetryCount(value); });
}

void TVellumSession::SetLockWaitTime(uint16_t value) {
  lockWaitTime_ = value;
  ApplyToEngine([&](TDataSession& engine) { engine.SetLockWaitTime(static_cast<int16_t>(value)); });
}

void TVellumSession::SetLockProtocol(TLockProtocol value) {
  lockProtocol_ = value;
  ApplyToEngine([&](TDataSession& engine) { engine.SetLockProtocol(value); });
}

void TVellumSession::SetPrivateDir(const std::string& value) {
  privateDir_ = NormalizeSeparators(value);
  ApplyToEngine([&](TDataSession& engine) { engine.SetPrivateDirectory(privateDir_); });
}

void TVellumSession::SetProgressSteps(uint16_t value) {
  if (value > 100) return;
  progressSteps_ = value;
  ApplyToEngine(
      [&](TDataSession& engine) { engine.SetProgressSteps(static_cast<int16_t>(value)); });
}

void TVellumSession::SetStrictChangeDetection(bool value) {
  strictChangeDetection_ = value;
  ApplyToEngine([&](TDataSession& engine) { engine.SetStrictChangeDetection(value); });
}

void TVellumSession::SetSessionType(TSessionType value) {
  // The session type, like the remote address, is read during Activate, so these settings may
  // change only between activations.
  CheckInactive();
  sessionType_ = value;
}
void TVellumSession::SetRemoteType(TRemoteType value) {
  CheckInactive();
  remoteType_ = value;
}
void TVellumSession::SetRemoteHost(const std::string& value) {
  CheckInactive();
  remoteHost_ = value;
}
void TVellumSession::SetRemoteAddress(const std::string& value) {
  CheckInactive();
  remoteAddress_ = value;
}
void TVellumSession::SetRemotePort(int32_t value) {
  CheckInactive();
  remotePort_ = value;
}
void TVellumSession::SetRemoteService(const std::string& value) {
  CheckInactive();
  remoteService_ = value;
}
void TVellumSession::SetRemoteTrace(bool value) {
  CheckInactive();
  remoteTrace_ = value;
}
void TVellumSession::SetRemoteUser(const std::string& value) {
  CheckInactive();
  remoteUser_ = value;
}
void TVellumSession::SetRemotePassword(const std::string& value) {
  CheckInactive();
  remotePassword_ = value;
}

void TVellumSession::AddDatabase(TVellumDatabase& database) {
  // Linking twice has no effect, so callers need not know whether the database is already listed.
  if (std::find(databases_.begin(), databases_.end(), &database) == databases_.end())
    databases_.push_back(&database);
}

void TVellumSession::RemoveDatabase(TVellumDatabase& database) {
  // Does nothing for an unlisted database, which matters because removal can come from
  // Notification, from rebinding and from the database's destructor.
  databases_.erase(std::remove(databases_.begin(), databases_.end(), &database), databases_.end());
}

TVellumDatabase* TVellumSession::FindDatabase(const std::string& name) const {
  for (TVellumDatabase* database : databases_)
    if (SameTextAscii(database->DatabaseName(), name)) return database;
  return nullptr;
}

// Several shared databases may carry one name. If two owners A and B each have a shared "Main", a
// request for owner B gets B's own and not the first in the list.
TVellumDatabase* TVellumSession::FindDatabaseFor(const std::string& name, TComponent* owner) const {
  for (TVellumDatabase* database : databases_)
    if (database->Owner() == owner && database->HandleShared() &&
        SameTextAscii(database->DatabaseName(), name))
      return database;
  return nullptr;
}

TVellumDatabase& TVellumSession::OpenDatabase(const std::string& name, TComponent* owner) {
  TSessionGuard guard(*this);
  const std::string wanted = NormalizeSeparators(name);
  TVellumDatabase* database = FindDatabaseFor(wanted, owner);
  if (database == nullptr) database = FindDatabase(wanted);
  bool made = false;
  if (database == nullptr) {
    // Being owned by this session, the new database is bound to it in AfterConstruction and so
    // carries its name, by which Open looks the session up.
    database = &TComponent::Create<TVellumDatabase>(*this);
    database->temporary_ = true;
    database->databaseName_ = wanted;
    // An unknown name is taken as a folder: "data\sales" yields a temporary database with name and
    // directory "data/sales". "Memory", in any ASCII case, gets no directory.
    if (!SameTextAscii(wanted, "Memory")) database->directoryPath_ = wanted;
    // Set after creation, because BindToSession resets keepConnection_ to true.
    database->keepConnection_ = keepConnections_;
    made = true;
  }
  try {
    database->Open();
  } catch (...) {
    // Only a database made by this call is freed on failure; one that was found belongs to others
    // and stays.
    if (made) RemoveComponent(*database);
    throw;
  }
  // Counted only after a successful open, so a failed call needs no matching CloseDatabase.
  ++database->useCount_;
  return *database;
}

void TVellumSession::CloseDatabase(TVellumDatabase& database) {
  if (database.useCount_ > 0) --database.useCount_;
  // With two users the first close leaves a count of 1 and returns; the second reaches 0 and goes
  // on, unless the connection is to be kept. The closing_ test matters because data sets closed by
  // Close can arrive here, and freeing the database would destroy it in the middle of that loop.
  if (database.useCount_ > 0 || database.keepConnection_ || database.closing_) return;
  if (database.temporary_ && database.Owner() == this)
    RemoveComponent(database);
  else
    database.Close();
}

// --- TVellumDatabase --------------------------------------------------------------------------

TVellumDatabase::TVellumDatabase(TComponent* owner) : TComponent(owner) {}

void TVellumDatabase::AfterConstruction() {
  if (session_ != nullptr) return;  // the owner's automatic session took it on its insertion
  TComponent* owner = Owner();
  if (owner != nullptr) {
    // Order of choice: the owner's automatic session, then the owner itself if it is a session,
    // then the default session.
    for (int i = 0; i < owner->ComponentCount(); ++i) {
      auto* session = dynamic_cast<TVellumSession*>(owner->Components(i));
      if (session != nullptr && session->AutoSessionName()) {
        BindToSession(*session);
        return;
      }
    }
    if (auto* session = dynamic_cast<TVellumSession*>(owner)) {
      BindToSession(*session);
      return;
    }
  }
  if (TVellumSession* defaultSession = Sessions().DefaultSession()) BindToSession(*defaultSession);
}

TVellumDatabase::~TVellumDatabase() {
  // Closes before unlinking, since Close returns the directory through session_.
  Close();
  if (session_ != nullptr) session_->RemoveDatabase(*this);
}

void TVellumDatabase::BindToSession(TVellumSession& session) {
  if (session_ != &session) {
    if (session_ != nullptr) session_->RemoveDatabase(*this);
    session_ = &session;
    session.AddDatabase(*this);
  }
  // Copied even when the link is unchanged, because a renamed automatic session calls this to
  // refresh the name.
  sessionName_ = session.SessionName();
  keepConnection_ = true;
}

void TVellumDatabase::SessionGone() {
  Close();
  if (session_ != nullptr) session_->RemoveDatabase(*this);
  session_ = nullptr;
  TVellumSession* defaultSession = SessionListHolder() ? Sessions().DefaultSession() : nullptr;
  if (defaultSession != nullptr) BindToSession(*defaultSession);
}

// Carries out a connect request that SetConnected only recorded while the component was loading.
void TVellumDatabase::Loaded() {
  TComponent::Loaded();
  if (streamedConnected_) {
    streamedConnected_ = false;
    SetConnected(true);
  }
}

void TVellumDatabase::CheckClosed() const {
  if (Connected()) DatabaseError("Cannot perform this operation on an open database.");
}

void TVellumDatabase::SetConnected(bool connected) {
  if (IsLoading()) {
    streamedConnected_ = connected;
    return;
  }
  if (connected)
    Open();
  else
    Close();
}

void TVellumDatabase::SetDatabaseName(const std::string& name) {
  const std::string wanted = NormalizeSeparators(name);
  if (wanted == databaseName_) return;
  CheckClosed();
  // Folder names are reserved for the temporary databases made by OpenDatabase; a named database
  // gives its folder through SetDirectory.
  if (!temporary_ && NamesAFolder(wanted))
    DatabaseError("Database name " + wanted + " is not valid.");
  if (session_ != nullptr && !wanted.empty()) {
    TVellumDatabase* other = nullptr;
    for (TVellumDatabase* candidate : session_->databases_)
      if (candidate != this && SameTextAscii(candidate->databaseName_, wanted)) other = candidate;
    // Two databases may share a name only if both are marked shared. Otherwise an idle temporary
    // database of the session, left open by keepConnection_ for instance, gives way, and any other
    // holder of the name is an error.
    if (other != nullptr && !(other->handleShared_ && handleShared_)) {
      if (other->temporary_ && other->useCount_ == 0 && other->Owner() == session_)
        session_->RemoveComponent(*other);
      else
        DatabaseError("Database name " + wanted + " already exists.");
    }
  }
  databaseName_ = wanted;
}

void TVellumDatabase::SetDirectory(const std::string& path) {
  CheckClosed();
  directoryPath_ = NormalizeSeparators(path);
}

void TVellumDatabase::SetRemoteDatabase(const std::string& name) {
  CheckClosed();
  remoteDatabase_ = NormalizeSeparators(name);
}

void TVellumDatabase::SetHandleShared(bool value) {
  CheckClosed();
  handleShared_ = value;
}

void TVellumDatabase::SetKeepConnection(bool value) {
  keepConnection_ = value;
  // Without the wish to keep it, an open connection with no users has no reason to stay; with
  // users, CloseDatabase ends it after the last one.
  if (!value && Connected() && useCount_ == 0) Close();
}

void TVellumDatabase::SetSessionName(const std::string& name) {
  if (name == sessionName_) return;
  CheckClosed();
  // Only the name is stored; Open resolves it. The named session need not exist yet, and session_
  // keeps its old value until then.
  sessionName_ = name;
}

void TVellumDatabase::Open() {
  if (Connected()) return;
  // Runs before the checks, so a handler can still set the database or session name.
  if (BeforeConnect) BeforeConnect(*this);
  if (databaseName_.empty() && !temporary_) DatabaseError("Database name is missing.");
  TVellumSession* session = nullptr;
  try {
    // An empty session name resolves to the default session here; an unknown one raises.
    session = &Sessions().SessionByName(sessionName_);
    if (session != session_) {
      if (session_ != nullptr) session_->RemoveDatabase(*this);
      session_ = session;
      session->AddDatabase(*this);
    }
    // The clash test of SetDatabaseName is repeated, because the database may just have moved to
    // another session and HandleShared may have changed since.
    TVellumDatabase* other = nullptr;
    for (TVellumDatabase* candidate : session->databases_)
      if (candidate != this && SameTextAscii(candidate->databaseName_, databaseName_))
        other = candidate;
    if (other != nullptr && !(other->handleShared_ && handleShared_)) {
      if (other->temporary_ && other->useCount_ == 0 && other->Owner() == session)
        session->RemoveComponent(*other);
      else
        DatabaseError("Database name " + databaseName_ + " already exists.");
    }
  } catch (...) {
    // After an unknown session or a name clash the database is left nameless, so a later Open
    // raises for the missing name until one is set again.
    databaseName_.clear();
    throw;
  }
  // Besides locking, this activates the session when needed, which the EngineSession() call below
  // requires.
  TSessionGuard guard(*session);
  // A shared database opens the same engine directory as its twin: the directory counts both
  // opens, so it stays usable for either until both have closed.
  const std::string name = NamesAFolder(databaseName_) ? std::string() : databaseName_;
  // directory_ is what makes Connected() true; it is assigned last, so a failed open leaves the
  // database closed.
  directory_ = &session->EngineSession().OpenDirectory(name, directoryPath_);
}

void TVellumDatabase::Close() {
  if (!Connected() || closing_) return;
  closing_ = true;
  try {
    // Closing data sets may leave dataSets_, so the loop walks a copy. If one throws, closing_ is
    // cleared and the database stays connected.
    const std::vector<kelvane::TDataSet*> dataSets = dataSets_;
    for (auto it = dataSets.rbegin(); it != dataSets.rend(); ++it) (*it)->Close();
  } catch (...) {
    closing_ = false;
    throw;
  }
  // If the session is no longer active there is no engine session to return the directory to, and
  // only the pointer is dropped.
  if (session_ != nullptr && session_->Active())
    session_->EngineSession().CloseDirectory(*directory_);
  directory_ = nullptr;
  // Clears the holds of all users at once; a CloseDatabase call that still follows finds 0 and
  // does not go below it.
  useCount_ = 0;
  closing_ = false;
}

TDataDirectory& TVellumDatabase::EngineDirectory() const {
  if (directory_ == nullptr) DatabaseError("Cannot perform this operation on a closed database.");
  return *directory_;
}

void TVellumDatabase::StartTransaction() {
  TDataDirectory& directory = EngineDirectory();
  // The state is asked of the engine directory and not stored here. A closed database has already
  // raised in EngineDirectory().
  if (directory.InTransaction())
    DatabaseError("Database " + databaseName_ + " already has an active transaction.");
  directory.StartTransaction();
}

void TVellumDatabase::Commit() {
  TDataDirectory& directory = EngineDirectory();
  if (!directory.InTransaction())
    DatabaseError("Database " + databaseName_ + " has no active transaction.");
  directory.Commit();
}

void TVellumDatabase::Rollback() {
  TDataDirectory& directory = EngineDirectory();
  if (!directory.InTransaction())
    DatabaseError("Database " + databaseName_ + " has no active transaction.");
  directory.Rollback();
}

void TVellumDatabase::AddDataSet(kelvane::TDataSet& dataSet) {
  // Adding twice keeps one entry, so Close closes each data set once.
  if (std::find(dataSets_.begin(), dataSets_.end(), &dataSet) == dataSets_.end())
    dataSets_.push_back(&dataSet);
}

void TVellumDatabase::RemoveDataSet(kelvane::TDataSet& dataSet) {
  dataSets_.erase(std::remove(dataSets_.begin(), dataSets_.end(), &dataSet), dataSets_.end());
}

}  // namespace vellum
