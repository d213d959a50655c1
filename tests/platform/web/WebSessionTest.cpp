/*
 * Checks how sessions are named, locked, ended, expired and capped. A session is created locked,
 * passes from holder to holder by its id, and is freed at the unlock after it was ended, by idle
 * expiry, or by clearing the list. It can be locked in two ways: as a raw pointer that must be
 * given back with UnlockSession, or through a TLockedSession guard that unlocks by itself. Tests
 * with several threads show that one is blocked by a wait on its future that times out, and a
 * counting user data object shows when a session is freed.
 */
#include "platform/web/WebSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <set>
#include <thread>

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// A user data module that tells when it is freed.
class TProbeUserData : public TWebUserSessionBase {
 public:
  // The counter must outlive the list, which is why the tests declare it first: locals are
  // destroyed in reverse order.
  explicit TProbeUserData(std::atomic<int>& freed) : freed_(freed) {}
  ~TProbeUserData() override { ++freed_; }

 private:
  std::atomic<int>& freed_;
};

// Polls up to 500 times at 10 ms, about five seconds, and returns as soon as the condition holds.
// The check after the loop covers a change during the last sleep.
bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(SessionId, LetterThenLettersAndDigitsAndUnique) {
  // One letter plus 22 letters or digits, 23 characters in all; regex_match demands that the whole
  // id fits.
  const std::regex form("[A-Za-z][A-Za-z0-9]{22}");
  std::set<std::string> seen;
  std::set<char> firstLetters;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = NewSessionId();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
    firstLetters.insert(id[0]);
  }
  // 2000 draws over 52 first letters: every one of them shows up unless the draw is biased.
  EXPECT_GT(firstLetters.size(), 45u);
}

TEST(SessionList, FindWaitsWhileAnotherRequestHoldsTheSession) {
  TWebSessionList list(0ms);
  TWebApplication* session = list.CreateSessionLocked();
  const std::string id = session->SessionId();
  std::atomic<bool> released{false};
  auto waiter = std::async(std::launch::async, [&] {
    TWebApplication* again = list.FindSessionLocked(id, 0);
    // Read directly after the lock is gained. The main thread sets the flag before it unlocks, so
    // false here would mean that the session was handed out while still held.
    const bool afterRelease = released.load();
    if (again != nullptr) list.UnlockSession(again);
    return again != nullptr && afterRelease;
  });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  released = true;
  list.UnlockSession(session);
  EXPECT_TRUE(waiter.get()) << "the waiter got the session only after it was unlocked";

  TWebApplication* held = list.FindSessionLocked(id, 0);
  ASSERT_NE(held, nullptr);
  // The limit is in milliseconds, and the call runs on a second thread because this one holds the
  // session.
  auto timed = std::async(std::launch::async, [&] { return list.FindSessionLocked(id, 50); });
  EXPECT_EQ(timed.get(), nullptr) << "a time-limited wait gives up";
  list.UnlockSession(held);
  // An unknown id gives null just like a wait that ran out, so this call cannot tell the two
  // apart; LockSession can, through its state.
  EXPECT_EQ(list.FindSessionLocked("Nosuchsession", 0), nullptr);
}

// The request threads' lock: a guard that waits a bounded time and unlocks when it goes.
TEST(SessionList, LockSessionWaitsABoundedTimeAndItsGuardUnlocks) {
  TWebSessionList list(0ms);
  TLockedSession created = list.CreateSession();
  ASSERT_TRUE(created);
  const std::string id = created.Get()->SessionId();

  // Held by another request past the wait: Busy, and the holder keeps it.
  auto busy = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    TLockedSession locked = list.LockSession(id, 50ms);
    return std::make_pair(locked.State(), std::chrono::steady_clock::now() - start);
  });
  const auto [state, waited] = busy.get();
  EXPECT_EQ(state, TSessionLockState::Busy);
  EXPECT_GE(waited, 50ms);
  // Zero means the opposite of what it means for FindSessionLocked, where it waits without limit.
  EXPECT_EQ(list.LockSession(id, 0ms).State(), TSessionLockState::Busy) << "zero: no wait";
  EXPECT_EQ(created.Get()->SessionId(), id);

  // Released within the wait: the waiter gets it.
  auto waiter = std::async(std::launch::async, [&] {
    TLockedSession locked = list.LockSession(id, 10s);
    // The state is copied out before the guard ends with the lambda, which leaves the session free
    // for the next block.
    return locked.State();
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  // Unlocks ahead of the end of the scope and leaves the guard empty, so its destructor has
  // nothing more to unlock.
  created.Release();
  EXPECT_FALSE(created);
  EXPECT_EQ(waiter.get(), TSessionLockState::Locked);

  // Each guard unlocks as it goes, also a moved one, exactly once.
  {
    TLockedSession first = list.LockSession(id, 0ms);
    ASSERT_EQ(first.State(), TSessionLockState::Locked);
    TLockedSession moved = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_TRUE(moved);
    // Still busy, so neither the move nor the emptied guard gave up the lock.
    EXPECT_EQ(list.LockSession(id, 0ms).State(), TSessionLockState::Busy);
  }
  // The temporary guard locks and unlocks within this statement. That it gets the lock shows that
  // the moved guard let go at the end of its block.
  EXPECT_EQ(list.LockSession(id, 0ms).State(), TSessionLockState::Locked);
  EXPECT_EQ(list.LockSession("Nosuchsession", 10ms).State(), TSessionLockState::NoSession);

  // A session that ends while a request waits for it is no session to that request.
  TLockedSession held = list.LockSession(id, 0ms);
  ASSERT_TRUE(held);
  auto late = std::async(std::launch::async, [&] { return list.LockSession(id, 10s).State(); });
  EXPECT_EQ(late.wait_for(50ms), std::future_status::timeout);
  // Ending only marks the session. It stays usable for its holder until the release, which frees
  // it and wakes the waiter with NoSession.
  held.Get()->TerminateAndRedirect("/");
  held.Release();
  EXPECT_EQ(late.get(), TSessionLockState::NoSession);
  EXPECT_EQ(list.Count(), 0);
}

TEST(SessionList, TerminatedSessionIsFreedWithItsUserDataAtUnlock) {
  std::atomic<int> freed{0};
  TWebSessionList list(0ms);
  TWebApplication* session = list.CreateSessionLocked();
  const std::string id = session->SessionId();
  session->SetUserData(std::make_unique<TProbeUserData>(freed));

  // A request that waits for the session while it is being ended gets nothing.
  auto waiter = std::async(std::launch::async, [&] { return list.FindSessionLocked(id, 0); });
  // Gives the waiter time to block. Should it come late, it finds no session and gets null as
  // well, so the result does not hang on the timing.
  std::this_thread::sleep_for(50ms);
  session->TerminateAndRedirect("/home");
  // Must be read before the unlock, which frees the session and leaves the pointer dangling.
  EXPECT_EQ(session->RedirectURL(), "/home");
  list.UnlockSession(session);
  EXPECT_EQ(waiter.get(), nullptr);
  EXPECT_EQ(freed.load(), 1);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.FindSessionLocked(id, 0), nullptr);
}

TEST(SessionList, IdleSessionsExpireAndLockedOnesDoNot) {
  std::atomic<int> freed{0};
  TWebSessionList list(150ms);
  list.StartExpiry();
  TWebApplication* idle = list.CreateSessionLocked();
  idle->SetUserData(std::make_unique<TProbeUserData>(freed));
  const std::string idleId = idle->SessionId();
  list.UnlockSession(idle);
  // Never unlocked until the end of the test, so only the first session can expire before that.
  TWebApplication* busy = list.CreateSessionLocked();
  busy->SetUserData(std::make_unique<TProbeUserData>(freed));

  ASSERT_TRUE(WaitFor([&] { return freed.load() == 1; })) << "the idle session was not freed";
  EXPECT_EQ(list.FindSessionLocked(idleId, 0), nullptr);
  // More than twice the 150 ms limit, so a list that ignored the lock would have freed the second
  // session by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(freed.load(), 1) << "a locked session must not expire";
  EXPECT_EQ(list.Count(), 1);
  list.UnlockSession(busy);
  // Once unlocked, it falls under the idle limit like any other.
  ASSERT_TRUE(WaitFor([&] { return freed.load() == 2; }));
}

TEST(SessionList, CapRefusesNewSessionsUntilOneEnds) {
  TWebSessionList list(0ms, 2);
  TWebApplication* a = list.CreateSessionLocked();
  TWebApplication* b = list.CreateSessionLocked();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  list.UnlockSession(b);
  // Unlocking one session frees no place: the cap counts the sessions that exist, locked or not.
  // The refusal is an immediate null, not a wait.
  EXPECT_EQ(list.CreateSessionLocked(), nullptr);
  a->TerminateAndRedirect("");
  // The place becomes free here and not at the call that ended the session.
  list.UnlockSession(a);
  TWebApplication* c = list.CreateSessionLocked();
  ASSERT_NE(c, nullptr);
  list.UnlockSession(c);
  EXPECT_EQ(list.Count(), 2);
}

TEST(SessionList, ClearFreesEverySession) {
  std::atomic<int> freed{0};
  TWebSessionList list(0ms);
  for (int i = 0; i < 3; ++i) {
    TWebApplication* session = list.CreateSessionLocked();
    session->SetUserData(std::make_unique<TProbeUserData>(freed));
    // Each session is given back first, so none is held when Clear runs.
    list.UnlockSession(session);
  }
  list.Clear();
  EXPECT_EQ(freed.load(), 3);
  EXPECT_EQ(list.Count(), 0);
}

TEST(SessionList, ManyThreadsTakeTurnsOnOneSession) {
  TWebSessionList list(0ms);
  TWebApplication* session = list.CreateSessionLocked();
  const std::string id = session->SessionId();
  list.UnlockSession(session);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        TWebApplication* held = list.FindSessionLocked(id, 0);
        // A thread that leaves early adds fewer than its 200 turns, which the total at the end
        // would reveal.
        if (held == nullptr) return;
        // The counter goes above 1 only if two threads are between lock and unlock at once. Both
        // counters are atomic so that they stay reliable even when the lock fails.
        if (++inside != 1) ++overlaps;
        held->NextTrackID();  // not atomic: only safe under the session's lock
        --inside;
        list.UnlockSession(held);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  TWebApplication* held = list.FindSessionLocked(id, 0);
  ASSERT_NE(held, nullptr);
  // 8 threads with 200 turns each make 1600. Increments lost to a race would leave the number
  // lower.
  EXPECT_EQ(held->TrackID(), 1600);
  list.UnlockSession(held);
}

}  // namespace
}  // namespace kelvane
