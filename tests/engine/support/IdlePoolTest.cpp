#include "engine/support/IdlePool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace vellum {
namespace {

// Counts the objects alive, so that a test sees each one destroyed exactly once: neither
// lost in a thread's cache nor deleted twice (the sanitizer run catches the second).
struct TCounted {
  static inline std::atomic<int> alive{0};
  TCounted() { alive.fetch_add(1); }
  ~TCounted() { alive.fetch_sub(1); }
};

constexpr size_t kMax = 16;
using TPool = TIdlePool<TCounted, kMax, 4>;

// One pool with thread caches per object type: the process's own pool, here a test's.
TPool& ThreadCachedPool() {
  static TPool pool(true);
  return pool;
}

// Takes an idle object or makes one.
TCounted* Take(TPool& pool) {
  TCounted* object = pool.TakeIdle();
  return object != nullptr ? object : new TCounted();
}

// Gives it back, or destroys it when the pool is full.
void Give(TPool& pool, TCounted* object) {
  if (!pool.KeepIdle(object)) delete object;
}

TEST(IdlePool, SharedListAloneGivesTheLastKeptAndHoldsTheLimit) {
  TPool pool(false);
  std::vector<TCounted*> objects;
  for (size_t i = 0; i < kMax + 3; ++i) objects.push_back(new TCounted());
  for (TCounted* object : objects) Give(pool, object);
  EXPECT_EQ(pool.IdleCount(), kMax);
  EXPECT_EQ(TCounted::alive.load(), static_cast<int>(kMax));
  EXPECT_EQ(pool.TakeIdle(), objects[kMax - 1]);
  Give(pool, objects[kMax - 1]);
  pool.DropIdle();
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_EQ(pool.TakeIdle(), nullptr);
  EXPECT_EQ(TCounted::alive.load(), 0);
}

// Threads take and give back at once, objects also move from the thread that took them to
// another that gives them back; the idle count never passes the limit at any moment (a
// watcher reads it all along), each thread's cache goes with the thread, and every object is
// destroyed once.
TEST(IdlePool, ThreadCachesHoldTheLimitAndGoWithTheirThreads) {
  TPool& pool = ThreadCachedPool();
  constexpr int kThreads = 8;
  std::atomic<bool> running{true};
  std::atomic<size_t> highest{0};
  std::thread watcher([&] {
    while (running.load()) {
      const size_t idle = pool.IdleCount();
      if (idle > highest.load()) highest.store(idle);
    }
  });
  std::vector<std::vector<TCounted*>> handed(kThreads);
  std::barrier allHolding(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        std::vector<TCounted*>& mine = handed[t];
        for (int i = 0; i < 6; ++i) mine.push_back(Take(pool));
        allHolding.arrive_and_wait();
        // Every thread gives back what its neighbour took.
        for (TCounted* object : handed[(t + 1) % kThreads]) Give(pool, object);
        allHolding.arrive_and_wait();
        mine.clear();
        allHolding.arrive_and_wait();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  running.store(false);
  watcher.join();
  EXPECT_LE(highest.load(), kMax);
  // The threads' caches are gone with them; what is left is the shared list.
  EXPECT_EQ(TCounted::alive.load(), static_cast<int>(pool.IdleCount()));

  // This thread's own cache counts among the idle objects, and DropIdle destroys it with the
  // shared list.
  std::vector<TCounted*> mine;
  for (int i = 0; i < 3; ++i) mine.push_back(Take(pool));
  for (TCounted* object : mine) Give(pool, object);
  EXPECT_GE(pool.IdleCount(), 3u);
  EXPECT_EQ(TCounted::alive.load(), static_cast<int>(pool.IdleCount()));
  pool.DropIdle();
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_EQ(TCounted::alive.load(), 0);
}

}  // namespace
}  // namespace vellum
