// TWebApplication, TWebSessionList: browser sessions and the list that holds them.
//
// One TWebApplication per browser session, owned by the session list; the session owns its
// forms and the application's user data module and frees them when it ends. A session is used
// by one request at a time: whoever got it from CreateSessionLocked or FindSessionLocked holds
// its lock until UnlockSession; a request takes it through LockSession, whose guard
// (TLockedSession) waits a bounded time and unlocks it when it goes.
// Thread use: the list is shared by every request thread and its expiry thread; a session's
//   own members are touched only by the thread holding its lock.
//
//   session states:  CreateSessionLocked -> [locked] -- UnlockSession --> [idle]
//                     [idle] -- FindSessionLocked, LockSession --> [locked]
//                     [locked] -- LockSession past its wait --> still [locked], caller Busy
//                     [locked] -- TerminateAndRedirect, UnlockSession --> freed
//                     [idle] -- SessionTimeout without a request --> freed
//                     any -- Clear (server stop) --> freed
// Invariants:
//   1. A locked session is never freed, by expiry or otherwise, until it is unlocked.
//   2. Session ids are unique among live sessions: a letter, then letters and digits, with at
//      least 128 bits drawn from the operating system's random source.
//   3. A session is freed outside the list's mutex, so a slow user data destructor holds up
//      no other session.
//   4. Once a session is terminated or expired, FindSessionLocked no longer returns it, also
//      to callers that were waiting for it.
//   5. With a session cap, no more than that many sessions live at once.
//   6. byAge_ holds every live session once, ordered by its last lock or unlock, the oldest
//      first, so expiry looks only at the sessions that are due.
//   7. LockSession never waits longer than the wait it is given; only FindSessionLocked with
//      timeoutMs 0 waits without limit.
//   8. After the expiry thread's round that freed sessions (or that follows a terminated
//      session's release), the heap's free pages go back to the system (malloc_trim), so
//      that resident memory falls back once readers leave.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kelvane {

class TWebAppForm;

// The base of the application's per-session data module (UserData).
class TWebUserSessionBase {
 public:
  virtual ~TWebUserSessionBase() = default;
};

class TWebApplication {
 public:
  explicit TWebApplication(std::string sessionId);
  ~TWebApplication();
  TWebApplication(const TWebApplication&) = delete;
  TWebApplication& operator=(const TWebApplication&) = delete;

  const std::string& SessionId() const { return sessionId_; }

  // The application's data module for this session; the session frees it when it ends.
  TWebUserSessionBase* UserData() const { return userData_.get(); }
  void SetUserData(std::unique_ptr<TWebUserSessionBase> data) { userData_ = std::move(data); }

  // Ends the session once the current request is answered, and makes that answer a redirect
  // to `url`.
  void TerminateAndRedirect(const std::string& url);
  bool Terminated() const { return terminated_; }
  const std::string& RedirectURL() const { return redirectURL_; }

  // The form the session shows; set by the framework when the session starts.
  TWebAppForm* ActiveForm() const { return activeForm_.get(); }
  void SetActiveForm(std::unique_ptr<TWebAppForm> form);

  // The sequence number of the page the browser was last sent (0 before the first one).
  int TrackID() const { return trackID_; }
  int NextTrackID() { return ++trackID_; }

 private:
  friend class TWebSessionList;
  const std::string sessionId_;
  std::unique_ptr<TWebAppForm> activeForm_;
  std::unique_ptr<TWebUserSessionBase> userData_;
  std::string redirectURL_;
  bool terminated_ = false;
  int trackID_ = 0;
  // Guarded by the list's mutex:
  bool locked_ = false;
  bool gone_ = false;
  std::chrono::steady_clock::time_point lastAccess_;
  std::list<TWebApplication*>::iterator agePosition_;
};

class TWebSessionList;

// How long a request waits for its session while another request holds it, by default.
inline constexpr std::chrono::milliseconds kDefaultSessionLockWait{10000};

// What LockSession found: the session locked for the caller, no live session of that id (also
// one that ended while the caller waited), or the session still held by another request when
// the wait ran out.
enum class TSessionLockState { Locked, NoSession, Busy };

// A session locked for one request; unlocks it when the guard goes or on Release. Move-only;
// a moved-from guard holds nothing. Used by one thread, like the session it holds.
class TLockedSession {
 public:
  TLockedSession() = default;
  TLockedSession(TLockedSession&& other) noexcept;
  TLockedSession& operator=(TLockedSession&& other) noexcept;
  ~TLockedSession() { Release(); }
  TLockedSession(const TLockedSession&) = delete;
  TLockedSession& operator=(const TLockedSession&) = delete;

  // The session, or nullptr unless the state is Locked (and not yet released).
  TWebApplication* Get() const { return session_; }
  explicit operator bool() const { return session_ != nullptr; }
  TSessionLockState State() const { return state_; }
  // Unlocks the session now (UnlockSession); does nothing when none is held.
  void Release();

 private:
  friend class TWebSessionList;
  TLockedSession(TWebSessionList* list, TWebApplication* session, TSessionLockState state)
      : list_(list), session_(session), state_(state) {}
  TWebSessionList* list_ = nullptr;
  TWebApplication* session_ = nullptr;
  TSessionLockState state_ = TSessionLockState::NoSession;
};

class TWebSessionList {
 public:
  // `timeout` without a request ends a session; zero means sessions never expire.
  // `maxSessions` caps the live sessions; zero means no cap.
  explicit TWebSessionList(std::chrono::milliseconds timeout, int maxSessions = 0);
  ~TWebSessionList();
  TWebSessionList(const TWebSessionList&) = delete;
  TWebSessionList& operator=(const TWebSessionList&) = delete;

  // Makes a session with a new id and returns it locked for the caller, or nullptr when the
  // cap of live sessions is reached.
  TWebApplication* CreateSessionLocked();
  // The same, the session held by its guard: an empty guard (NoSession) at the cap.
  TLockedSession CreateSession();

  // Returns the session `id`, locked for the caller, or nullptr when no live session has
  // that id. While another request holds it, waits: without limit for timeoutMs 0, else up
  // to timeoutMs milliseconds (then nullptr).
  TWebApplication* FindSessionLocked(const std::string& id, int timeoutMs);

  // The session `id` locked for the caller's scope. While another request holds it, waits up
  // to `wait` (none for zero or less), then gives up with the state Busy; request threads use
  // this, so that one slow request cannot hold every other request of its session for good.
  TLockedSession LockSession(const std::string& id, std::chrono::milliseconds wait);

  // Releases a session got from CreateSessionLocked or FindSessionLocked; exactly once per
  // session got. A terminated session is freed here.
  void UnlockSession(TWebApplication* session);

  int Count() const;

  // Starts the thread that ends idle sessions.
  void StartExpiry();
  // Stops that thread and frees every session. Requires: no session is locked.
  void Clear();

 private:
  void ExpiryLoop();
  // FindSessionLocked and LockSession: waits without limit when `wait` is null.
  TWebApplication* Acquire(const std::string& id, const std::chrono::milliseconds* wait,
                           TSessionLockState& state);
  // Requires: mutex_ held.
  void Touch(TWebApplication& session);
  std::shared_ptr<TWebApplication> Remove(
      std::map<std::string, std::shared_ptr<TWebApplication>>::iterator position);

  const std::chrono::milliseconds timeout_;
  const size_t maxSessions_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::condition_variable stopExpiry_;
  std::map<std::string, std::shared_ptr<TWebApplication>> sessions_;
  std::list<TWebApplication*> byAge_;
  bool stopping_ = false;
  bool freedSinceTrim_ = false;  // a terminated session was freed since the last trim
  std::thread expiry_;
};

// A new session id: a letter, then 22 letters or digits, from getrandom (about 137 bits).
std::string NewSessionId();

}  // namespace kelvane
