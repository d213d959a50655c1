// TWebThreadPool: the framework's request threads.
//
// Owned by the framework's server object. Post() may be called from any thread; the tasks
// run on the pool's threads in the order posted.
//
// A thread that finishes a task looks for the next one for a short while (kSpin) before it
// sleeps, unless another thread looks already: waking a sleeping thread costs tens of
// microseconds on a virtual machine, more than a short search takes, and a reader's next
// request, or another reader's, often comes within that while. A task posted while a thread
// looks is taken by it without a wake-up.
// Invariants:
//   1. Stop() runs every task posted before it, then joins the threads; Post() after Stop()
//      returns false and runs nothing.
//   2. A task that throws is reported on standard error; the thread goes on.
//   3. At most one thread looks at a time; a task is never left while every thread sleeps (a
//      looking thread takes the lock and checks once more before it sleeps).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvane {

class TWebThreadPool {
 public:
  explicit TWebThreadPool(int threads);
  ~TWebThreadPool();
  TWebThreadPool(const TWebThreadPool&) = delete;
  TWebThreadPool& operator=(const TWebThreadPool&) = delete;

  bool Post(std::function<void()> task);
  void Stop();

 private:
  static constexpr std::chrono::microseconds kSpin{100};

  void Run();
  // Looks for a posted task for up to kSpin without the lock: true when there may be one.
  bool Look();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<size_t> posted_{0};  // tasks_.size(), readable without the lock
  std::atomic<int> looking_{0};    // threads in Look()
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kelvane
