// TIdlePool<T, kMaxIdle, kThreadIdle>: objects kept idle for reuse, at most kMaxIdle of them,
// in a list shared by every thread with a small cache per thread in front of it.
//
// The expression node pool and the record-set pool are taken from and given back to for every
// filter and every search; with many readers at once one lock for every take and give made the
// readers queue behind each other. A thread therefore keeps up to kThreadIdle idle objects of
// its own, and meets the shared list's lock only when its cache is empty and the list holds
// objects (it then takes half a cache at once) or when its cache is full (it then gives half).
//
// Ownership: the pool owns its idle objects, which its users made with new; it destroys them
// with delete. An object handed out by TakeIdle belongs to the taker; one given to KeepIdle
// belongs to the pool again, or stays the caller's when the pool refuses it. The objects in a
// thread's cache are destroyed when the thread ends.
// Thread use: every call may come from any thread, and an object may be given back by another
// thread than the one that took it.
// Invariants:
//   1. IdleCount() (the shared list and every thread's cache) never passes kMaxIdle, not even
//      for a moment: an object takes a place in the count before it becomes idle.
//   2. The shared list's capacity is reserved to kMaxIdle up front, so KeepIdle never
//      allocates and cannot throw.
//   3. At most one pool of each T has thread caches (the process's own, made with
//      threadCaches true); other pools, such as a test's, have the shared list alone, and
//      TakeIdle of those gives the most recently kept object.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace vellum {

template <class T, size_t kMaxIdle, size_t kThreadIdle>
class TIdlePool {
  static_assert(kThreadIdle >= 2 && kThreadIdle % 2 == 0 && kThreadIdle <= kMaxIdle);

 public:
  explicit TIdlePool(bool threadCaches) : threadCaches_(threadCaches) { shared_.reserve(kMaxIdle); }
  ~TIdlePool() {
    for (T* object : shared_) delete object;
  }
  TIdlePool(const TIdlePool&) = delete;
  TIdlePool& operator=(const TIdlePool&) = delete;

  // An idle object (its state as it was kept), or null when none is idle.
  T* TakeIdle() {
    T* object = nullptr;
    if (threadCaches_) {
      TThreadCache& cache = tCache;
      if (cache.count == 0 && sharedCount_.load(std::memory_order_relaxed) > 0) {
        // Half a cache at once; when the list looks empty (the other threads' caches hold
        // every idle object) the lock is not taken at all.
        std::lock_guard<std::mutex> guard(lock_);
        const size_t take = std::min(shared_.size(), kThreadIdle / 2);
        for (size_t i = 0; i < take; ++i) {
          cache.objects[cache.count++] = shared_.back();
          shared_.pop_back();
        }
        sharedCount_.store(shared_.size(), std::memory_order_relaxed);
        if (take > 0) cache.idleTotal = &idleTotal_;
      }
      if (cache.count > 0) object = cache.objects[--cache.count];
    } else {
      std::lock_guard<std::mutex> guard(lock_);
      if (!shared_.empty()) {
        object = shared_.back();
        shared_.pop_back();
      }
    }
    if (object != nullptr) idleTotal_.fetch_sub(1, std::memory_order_relaxed);
    return object;
  }

  // Keeps the object idle and answers true, or answers false when kMaxIdle are idle already
  // (the object stays the caller's, to destroy).
  bool KeepIdle(T* object) noexcept {
    size_t idle = idleTotal_.load(std::memory_order_relaxed);
    while (idle < kMaxIdle &&
           !idleTotal_.compare_exchange_weak(idle, idle + 1, std::memory_order_relaxed)) {
    }
    if (idle >= kMaxIdle) return false;
    if (threadCaches_) {
      TThreadCache& cache = tCache;
      if (cache.count == kThreadIdle) {
        // Every object in the list or in a cache has its place in the idle total, which stays
        // within kMaxIdle, so the list stays within its reserved capacity.
        std::lock_guard<std::mutex> guard(lock_);
        for (size_t i = 0; i < kThreadIdle / 2; ++i)
          shared_.push_back(cache.objects[--cache.count]);
        sharedCount_.store(shared_.size(), std::memory_order_relaxed);
      }
      cache.idleTotal = &idleTotal_;
      cache.objects[cache.count++] = object;
      return true;
    }
    std::lock_guard<std::mutex> guard(lock_);
    shared_.push_back(object);
    return true;
  }

  // Idle objects, those in the threads' caches included.
  size_t IdleCount() const { return idleTotal_.load(std::memory_order_relaxed); }

  // Destroys the idle objects of the shared list and of the calling thread's cache; the
  // other threads' caches keep theirs until those threads end.
  void DropIdle() {
    std::vector<T*> dropped;
    {
      std::lock_guard<std::mutex> guard(lock_);
      dropped.swap(shared_);
      shared_.reserve(kMaxIdle);
      sharedCount_.store(0, std::memory_order_relaxed);
    }
    if (threadCaches_) {
      TThreadCache& cache = tCache;
      while (cache.count > 0) dropped.push_back(cache.objects[--cache.count]);
    }
    idleTotal_.fetch_sub(dropped.size(), std::memory_order_relaxed);
    for (T* object : dropped) delete object;
  }

 private:
  // The idle objects one thread keeps; destroyed when the thread ends, and the places they
  // held in the idle total go with them.
  struct TThreadCache {
    T* objects[kThreadIdle] = {};
    size_t count = 0;
    std::atomic<size_t>* idleTotal = nullptr;

    ~TThreadCache() {
      for (size_t i = 0; i < count; ++i) delete objects[i];
      if (idleTotal != nullptr) idleTotal->fetch_sub(count, std::memory_order_relaxed);
    }
  };
  static inline thread_local TThreadCache tCache;

  std::mutex lock_;
  std::vector<T*> shared_;  // capacity kMaxIdle, reserved up front
  // shared_'s size as of its last change by a thread cache (read without the lock, as a hint).
  std::atomic<size_t> sharedCount_{0};
  std::atomic<size_t> idleTotal_{0};
  const bool threadCaches_;
};

}  // namespace vellum
