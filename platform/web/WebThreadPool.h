// TWebThreadPool: the framework's request threads.
//
// Owned by the framework's server object. Post() may be called from any thread; the tasks
// run on the pool's threads in the order posted.
// Invariants:
//   1. Stop() runs every task posted before it, then joins the threads; Post() after Stop()
//      returns false and runs nothing.
//   2. A task that throws is reported on standard error; the thread goes on.
#pragma once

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
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kelvane
