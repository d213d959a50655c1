/*
 * Keeps the live browser sessions and lends each to one request at a time. A map by id owns them
 * and a list orders them by last use; one mutex guards both, along with the lock flags. A request
 * creates or acquires a session, works on it without the mutex, and hands it back through
 * UnlockSession, which removes it if it was terminated. A background thread removes idle ones. An
 * ended session is marked gone, so requests still waiting for it give up.
 */
#include "platform/web/WebSession.h"

#include <malloc.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include "platform/dataset/Exception.h"
#include "platform/web/WebForm.h"

namespace kelvane {

namespace {

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop carries
// on after what is already filled; other errors raise.
void FillRandom(unsigned char* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    const ssize_t got = getrandom(buffer + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Exception("The system's random source failed");
    }
    filled += static_cast<size_t>(got);
  }
}

}  // namespace

std::string NewSessionId() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kLetters = 52;
  constexpr unsigned kSymbols = 62;
  constexpr size_t kLength = 23;
  std::string id;
  unsigned char pool[64];
  while (id.size() < kLength) {
    FillRandom(pool, sizeof pool);
    for (const unsigned char byte : pool) {
      if (id.size() == kLength) break;
      // Bytes past the largest multiple of the alphabet size are dropped so that every
      // symbol is equally likely.
      const unsigned range = id.empty() ? kLetters : kSymbols;
      // For the first letter the limit is 256 - 48 = 208, for later symbols 256 - 8 = 248. In a
      // later place byte 250 is dropped and byte 63 gives index 1, 'B'.
      const unsigned limit = 256 - 256 % range;
      if (byte >= limit) continue;
      id.push_back(kAlphabet[byte % range]);
    }
  }
  return id;
}

TWebApplication::TWebApplication(std::string sessionId) : sessionId_(std::move(sessionId)) {}

// Defined here because the header only declares TWebAppForm, and deleting it through unique_ptr
// needs the full type.
TWebApplication::~TWebApplication() = default;

// Only marks the session; it stays usable for the rest of the request, until UnlockSession removes
// it.
void TWebApplication::TerminateAndRedirect(const std::string& url) {
  terminated_ = true;
  redirectURL_ = url;
}

void TWebApplication::SetActiveForm(std::unique_ptr<TWebAppForm> form) {
  activeForm_ = std::move(form);
}

TWebSessionList::TWebSessionList(std::chrono::milliseconds timeout, int maxSessions)
    : timeout_(timeout), maxSessions_(maxSessions > 0 ? static_cast<size_t>(maxSessions) : 0) {}

TWebSessionList::~TWebSessionList() {
  Clear();
}

// splice moves the list node without copying it, so agePosition_ stays valid and byAge_ stays
// sorted by lastAccess_.
void TWebSessionList::Touch(TWebApplication& session) {
  session.lastAccess_ = std::chrono::steady_clock::now();
  byAge_.splice(byAge_.end(), byAge_, session.agePosition_);
}

// The caller should drop the returned pointer only after leaving the mutex, as it may be the last
// owner and run the session's destructors.
std::shared_ptr<TWebApplication> TWebSessionList::Remove(
    std::map<std::string, std::shared_ptr<TWebApplication>>::iterator position) {
  std::shared_ptr<TWebApplication> session = std::move(position->second);
  session->gone_ = true;
  byAge_.erase(session->agePosition_);
  sessions_.erase(position);
  return session;
}

// The cap check, id check and insertion share one hold of the mutex, so two requests cannot both
// take the last place. The session enters the list already locked, so expiry cannot remove it
// before the caller has it.
TWebApplication* TWebSessionList::CreateSessionLocked() {
  std::lock_guard lock(mutex_);
  if (maxSessions_ != 0 && sessions_.size() >= maxSessions_) return nullptr;
  std::string id;
  do {
    id = NewSessionId();
  } while (sessions_.count(id) != 0);
  auto session = std::make_shared<TWebApplication>(id);
  session->locked_ = true;
  session->lastAccess_ = std::chrono::steady_clock::now();
  session->agePosition_ = byAge_.insert(byAge_.end(), session.get());
  TWebApplication* result = session.get();
  sessions_.emplace(id, std::move(session));
  return result;
}

TLockedSession TWebSessionList::CreateSession() {
  TWebApplication* session = CreateSessionLocked();
  return TLockedSession(
      this, session, session != nullptr ? TSessionLockState::Locked : TSessionLockState::NoSession);
}

TWebApplication* TWebSessionList::Acquire(const std::string& id,
                                          const std::chrono::milliseconds* wait,
                                          TSessionLockState& state) {
  state = TSessionLockState::NoSession;
  std::unique_lock lock(mutex_);
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return nullptr;
  // The copy keeps the session alive while this thread waits, even if it ends meanwhile.
  const std::shared_ptr<TWebApplication> session = found->second;
  // gone_ is part of the condition so that waiters also wake when the session ends, not only when
  // it is unlocked.
  auto available = [&] { return !session->locked_ || session->gone_; };
  if (wait == nullptr) {
    released_.wait(lock, available);
  } else if (!released_.wait_for(lock, std::max(*wait, std::chrono::milliseconds(0)), available)) {
    state = TSessionLockState::Busy;
    return nullptr;
  }
  if (session->gone_) return nullptr;
  session->locked_ = true;
  Touch(*session);
  state = TSessionLockState::Locked;
  return session.get();
}

// Here 0 or less waits without limit, whereas LockSession with a wait of 0 gives up at once.
TWebApplication* TWebSessionList::FindSessionLocked(const std::string& id, int timeoutMs) {
  TSessionLockState state;
  if (timeoutMs <= 0) return Acquire(id, nullptr, state);
  const std::chrono::milliseconds wait(timeoutMs);
  return Acquire(id, &wait, state);
}

TLockedSession TWebSessionList::LockSession(const std::string& id, std::chrono::milliseconds wait) {
  TSessionLockState state;
  TWebApplication* session = Acquire(id, &wait, state);
  return TLockedSession(this, session, state);
}

TLockedSession::TLockedSession(TLockedSession&& other) noexcept
    : list_(other.list_), session_(other.session_), state_(other.state_) {
  // Leaves a single guard to unlock the session. state_ is not reset, so test a moved-from guard
  // by Get, not State.
  other.session_ = nullptr;
}

TLockedSession& TLockedSession::operator=(TLockedSession&& other) noexcept {
  if (this != &other) {
    Release();
    list_ = other.list_;
    session_ = other.session_;
    state_ = other.state_;
    other.session_ = nullptr;
  }
  return *this;
}

void TLockedSession::Release() {
  if (session_ == nullptr) return;
  TWebApplication* const session = session_;
  session_ = nullptr;
  list_->UnlockSession(session);
}

void TWebSessionList::UnlockSession(TWebApplication* session) {
  std::shared_ptr<TWebApplication> ended;
  {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(session->SessionId());
    if (found == sessions_.end() || found->second.get() != session || !session->locked_) {
      throw std::logic_error("UnlockSession of a session that is not locked");
    }
    session->locked_ = false;
    // Idle time counts from the end of the request, not its start.
    Touch(*session);
    if (session->terminated_) {
      ended = Remove(found);
      freedSinceTrim_ = true;
    }
  }
  // Waiters for all sessions share this condition variable, so waking just one could pick a thread
  // whose session is still held.
  released_.notify_all();
  // `ended` frees the session here, outside the mutex (unless a waiter still holds a copy;
  // the last copy frees it then).
}

int TWebSessionList::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(sessions_.size());
}

void TWebSessionList::StartExpiry() {
  if (timeout_.count() <= 0 || expiry_.joinable()) return;
  stopping_ = false;
  expiry_ = std::thread([this] { ExpiryLoop(); });
}

void TWebSessionList::ExpiryLoop() {
  // A quarter of the time-out, kept between 20 ms and 1 s: 2 s gives 500 ms and 20 minutes gives 1
  // s. An idle session can therefore outlive its time-out by about one period.
  const auto period = std::clamp<std::chrono::milliseconds>(
      timeout_ / 4, std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    stopExpiry_.wait_for(lock, period, [this] { return stopping_; });
    if (stopping_) break;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<TWebApplication>> ended;
    // Oldest first; a session held by a request past its time-out is passed over.
    for (auto it = byAge_.begin(); it != byAge_.end() && now - (*it)->lastAccess_ >= timeout_;) {
      // Step past the node first, since Remove erases it and would invalidate the iterator.
      TWebApplication* session = *it++;
      if (!session->locked_) ended.push_back(Remove(sessions_.find(session->SessionId())));
    }
    if (ended.empty() && !freedSinceTrim_) continue;
    freedSinceTrim_ = false;
    lock.unlock();
    released_.notify_all();
    ended.clear();  // frees the sessions outside the mutex
    // A session's book is many small blocks spread over the heap; free() keeps the pages
    // they stood on, so without a trim the host stays at its peak for good.
    malloc_trim(0);
    lock.lock();
  }
}

void TWebSessionList::Clear() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so the expiry thread cannot miss it between testing the flag and going
    // to sleep. The join below runs without the mutex, which the loop needs in order to finish.
    stopping_ = true;
  }
  stopExpiry_.notify_all();
  if (expiry_.joinable()) expiry_.join();
  // Declared outside the locked block, so the sessions are released at the end of the function,
  // after the mutex is free again.
  std::map<std::string, std::shared_ptr<TWebApplication>> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, session] : sessions_) session->gone_ = true;
    ended.swap(sessions_);
    byAge_.clear();
  }
  released_.notify_all();
}

}  // namespace kelvane
