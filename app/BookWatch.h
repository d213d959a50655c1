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
// With inotify the watch also keeps the names of the entries that the events of the tree's
// folders name, so that the shelf can look at those files alone (TakeFileChanges) instead of
// walking the tree: as long as every event since the last Arm() named an entry that is no
// folder, in a folder that only one path of the tree leads to, no folder of the tree came or
// went, and the watches set stay the watches the tree needs. Any other event (a folder, an
// event of the folder itself or of the way down, a linked page's target, a lost event) leaves
// the names unknown until the next Arm().
//
// Owned by the book shelf (TBookShelf). Thread use: one thread at a time (the shelf's watch
// mutex).
// Invariants:
//   1. While Watching(), the inotify descriptor holds a watch for every folder of the tree as
//      of the last Arm(), or Changed() answers true.
//   2. A change reported once stays reported until the next Arm() or TakeFileChanges().
//   3. While the names are known, every entry changed since the last Arm() (or the last
//      TakeFileChanges) is among them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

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
  // The entries named by the events since the last Arm() or TakeFileChanges(), as paths
  // below the book folder ("sub/p.txt"), each once, into `paths`: true, and the watch goes on
  // from here as if armed again. False when the names are unknown (see above) or the tree is
  // not watched: the caller arms the watch again and walks the tree.
  bool TakeFileChanges(std::vector<std::string>& paths);
  // True when inotify watches the tree; false when Changed() compares fingerprints.
  bool Watching() const { return descriptor_ >= 0; }
  // Forces the fingerprint fallback (for tests).
  void DisableInotify() { inotifyDisabled_ = true; }

 private:
  // Sets the watches; false when one cannot be set.
  bool AddWatches();
  bool AddTreeWatches(const std::string& folder, int depth);
  // What a watch descriptor stands for.
  struct TWatch {
    std::string onlyName;  // the one entry that counts ("" for any entry)
    std::string folder;    // a folder of the tree: its path below the book folder, ending '/'
    bool tree = false;     // a folder of the tree (not the way down, not a linked file)
    bool shared = false;   // two paths lead to it: its events name no one path
  };
  bool AddWatch(const std::string& path, uint32_t mask, TWatch watch);
  void CloseDescriptor();
  // Reads what the queue holds; true when an event that matters is among it.
  bool DrainEvents();
  uint64_t Fingerprint() const;

  const std::string moduleFolder_;
  const std::string bookFolder_;
  bool inotifyDisabled_ = false;
  int descriptor_ = -1;
  std::unordered_map<int, TWatch> watches_;
  bool changed_ = false;
  std::vector<std::string> named_;  // entries the events named since the last Arm or take
  bool unnamed_ = false;            // an event named no entry of one folder

  uint64_t fingerprint_ = 0;
  std::chrono::steady_clock::time_point lastWalk_{};
};

}  // namespace kelvane
