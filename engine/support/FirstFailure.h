// TFirstFailure: runs every step of a clean-up and passes on the first failure among them.
//
// A close, a rollback or the end of a write has several steps that must all run (flush, give
// back the locks, close the files) even when one of them fails. The first failure is the one
// the caller gets, once every step has had its turn; later ones arise from the same trouble
// and go with it.
//
//   TFirstFailure failure;
//   failure.Run([&] { FlushTable(); });       // may raise
//   failure.Run([&] { ReleaseAllLocks(); });  // runs anyway
//   CloseFiles();                             // cannot raise
//   failure.Rethrow();                        // the flush's failure, else the release's
//
// Ownership: holds the kept failure (an exception_ptr) until it is re-raised or dropped.
// Thread use: a local of one thread.
// Invariants:
//   1. Run never raises: whatever its step raises is kept when nothing was kept yet and
//      dropped otherwise.
//   2. Once kept, a failure is never replaced; Rethrow raises it and nothing else, and does
//      nothing when every step went through.
#pragma once

#include <exception>

namespace vellum {

class TFirstFailure {
 public:
  TFirstFailure() = default;
  TFirstFailure(const TFirstFailure&) = delete;
  TFirstFailure& operator=(const TFirstFailure&) = delete;

  // Runs one step; its failure is kept when it is the first (the failure itself is meant to
  // be re-raised by Rethrow, so every kind is caught here).
  template <typename F>
  void Run(F&& step) noexcept {
    try {
      step();
    } catch (...) {
      KeepCurrent();
    }
  }

  // Requires: called inside a catch block. Keeps the exception being handled, when it is the
  // first: for a step written as its own try block.
  void KeepCurrent() noexcept {
    if (!failure_) failure_ = std::current_exception();
  }

  bool Failed() const { return static_cast<bool>(failure_); }

  // Raises the kept failure; nothing when every step went through.
  void Rethrow() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::exception_ptr failure_;
};

}  // namespace vellum
