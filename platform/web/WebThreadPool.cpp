/*
 * Runs posted tasks on a fixed set of threads that share one queue under one mutex. Post() queues
 * a task and wakes one thread; Run() takes tasks from the front until Stop() has been called and
 * the queue is empty.
 */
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
  }
  wake_.notify_one();
  return true;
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
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and everything posted has run
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "request thread: %s\n", error.what());
    }
  }
}

}  // namespace kelvane
