#include "platform/web/WebThreadPool.h"

#include <cstdio>
#include <exception>

namespace kelvane {

TWebThreadPool::TWebThreadPool(int threads) {
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

TWebThreadPool::~TWebThreadPool() {
  Stop();
}

bool TWebThreadPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    posted_.store(tasks_.size());
  }
  // A looking thread takes it; it checks under the lock before it sleeps, so the task is never
  // left behind.
  if (looking_.load() == 0) wake_.notify_one();
  return true;
}

bool TWebThreadPool::Look() {
  int none = 0;
  if (!looking_.compare_exchange_strong(none, 1)) return false;
  const auto until = std::chrono::steady_clock::now() + kSpin;
  bool found = false;
  for (int i = 0; !found; ++i) {
    found = posted_.load() > 0;
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  looking_.store(0);
  return found;
}

void TWebThreadPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a thread that has just tested the wait condition cannot miss the
    // wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  // Leaves nothing to join when the destructor calls Stop() again.
  threads_.clear();
}

void TWebThreadPool::Run() {
  bool ranTask = false;
  for (;;) {
    // After a task, look for the next one a while before sleeping.
    if (ranTask) Look();
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and everything posted has run
      task = std::move(tasks_.front());
      tasks_.pop_front();
      posted_.store(tasks_.size());
    }
    ranTask = true;
    try {
      task();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "request thread: %s\n", error.what());
    }
  }
}

}  // namespace kelvane
