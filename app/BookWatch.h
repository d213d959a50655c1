// TBookWatch: tells cheaply whether the book's folder tree may have changed.
//
// The book is the tree of page files below <module>/files/book/txt. Arm() notes the tree as it
// is now; Changed() then answers whether anything in it may differ since, without walking the
// tree at every call:
//   - With inotify, Arm() sets a watch on every folder of the tree (links followed, folders
//     whose names begin with "." left out, as the book load leaves them out), on the target of
//     every linked file, and on each folder on the way down from the module's folder, which
//     reports only the entry that leads to the book (so the module's own error file does not
//     count). Changed() is one non-blocking read of the watch's queue: events are queued by
//     the call that makes the change, so a change made before Changed() is always seen.
//   - When a watch cannot be set (no inotify, too many watches), Arm() takes a fingerprint of
//     the tree (every entry's name, kind, size, times and mode), and Changed() takes it again
//     when the last one is a second old or more, and answers whether it differs: a change is
//     then seen within a second.
// A change that happened while the tree was being armed or read is reported by the next
// Changed(), never lost; an unchanged tree may be reported changed (an event that changed
// nothing visible), which only costs a rebuild.
//
// Owned by the book shelf (TBookShelf). Thread use: one thread at a time (the shelf's watch
// mutex).
// Invariants:
//   1. While Watching(), the inotify descriptor holds a watch for every folder of the tree as
//      of the last Arm(), or Changed() answers true.
//   2. A change reported once stays reported until the next Arm().
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace kelvane {

class TBookWatch {
 public:
  // `moduleFolder` ends with '/'; the tree is moduleFolder + "files/book/txt".
  explicit TBookWatch(std::string moduleFolder);
  ~TBookWatch();
  TBookWatch(const TBookWatch&) = delete;
  TBookWatch& operator=(const TBookWatch&) = delete;

  // Starts watching afresh. Call it before the tree is read for a new book, so that a change
  // made while the book is read is reported by the next Changed().
  void Arm();
  // Whether the tree may have changed since the last Arm().
  bool Changed();
  // The same answer without a walk of the tree: with inotify as Changed(); without, only a
  // change that an earlier Changed() found (so the caller never pays for a fingerprint).
  bool Seen();
  // True when inotify watches the tree; false when Changed() compares fingerprints.
  bool Watching() const { return descriptor_ >= 0; }
  // Forces the fingerprint fallback (for tests).
  void DisableInotify() { inotifyDisabled_ = true; }

 private:
  // Sets the watches; false when one cannot be set.
  bool AddWatches();
  bool AddTreeWatches(const std::string& folder, int depth);
  bool AddWatch(const std::string& path, uint32_t mask, std::string onlyName);
  void CloseDescriptor();
  // Reads what the queue holds; true when an event that matters is among it.
  bool DrainEvents();
  uint64_t Fingerprint() const;

  const std::string moduleFolder_;
  const std::string bookFolder_;
  bool inotifyDisabled_ = false;
  int descriptor_ = -1;
  // Watch descriptor -> the one entry name that counts for it ("" for any entry).
  std::unordered_map<int, std::string> watches_;
  bool changed_ = false;
  uint64_t fingerprint_ = 0;
  std::chrono::steady_clock::time_point lastWalk_{};
};

}  // namespace kelvane
