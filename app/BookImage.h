// TBookImage: the guide's book table built once, frozen, and cloned by every session start.
// TBookShelf: the module's current image, rebuilt when the book's folder changes.
//
// An image is built exactly as a session builds its own book table (TWebUserSession: the same
// definition, restructuring, load order, texts and names), under a table name that no browser
// session can have; the rank index of its pages is built from it (app/RankIndex.h, shared by
// every clone's reader searches), the table is then closed, which writes every page of it out, its
// three in-memory files are frozen (TMemoryFileImage) and the table is deleted again. A session's
// table is then three in-memory files made from the image's (TFileList::CreateFileFromImage):
// named after the session, opened, read, filtered and written like any table of "Memory", with
// the bytes a fresh load gives, and sharing the image's pages until it writes one, so that
// nothing a session does reaches the image or another session.
//
// Ownership: images are shared (std::shared_ptr) by the shelf and by each in-memory file made
// from them; an image that the shelf has replaced lives on while a session's file still reads
// it, and is freed with the last one. The controller owns the shelf.
// Thread use: an image never changes once built, so any thread may clone it. The shelf is used
// by every request thread that starts a session; its mutex serialises the change check and
// the rebuild, so sessions that start after a change wait for the new image. The first image
// is built on a thread of the shelf's own, started by Start, so the host serves (HEAD probes,
// files) while a large book is read; sessions that start meanwhile wait for it. The shelf's
// destructor stops that build between two pages and joins the thread.
// Invariants:
//   1. Current() returns an image of the book as its folder held it at some moment after every
//      change that was made before the call (within a second when the folder cannot be
//      watched, see TBookWatch), or nullptr when that book cannot be built: the session then
//      loads the book itself and fails, or not, as it would without an image.
//   2. Each build's table name differs from every earlier one and from every session id
//      (session ids hold only letters and digits).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/BookWatch.h"

namespace vellum {
class TMemoryFileImage;
}

namespace kelvane {

class TRankIndex;

class TBookImage {
 public:
  // Builds the image of the book below `moduleFolder` (ending with '/'), in the book encoding,
  // under the table name `tableName`. Raises what a session's book load raises. `stop` is
  // asked and `progress` told between pages (the pages read so far and the page files found).
  static std::shared_ptr<const TBookImage> Build(
      const std::string& moduleFolder, const std::string& encoding, const std::string& tableName,
      const std::function<bool()>& stop = {},
      const std::function<void(size_t pagesDone, size_t pages)>& progress = {});

  // Makes the in-memory files of the table `tableName` from the image: true; false when a
  // file of one of those names exists already or the memory cannot be had (then nothing is
  // left behind).
  bool CloneAs(const std::string& tableName) const;

  // Pages (records) in the book.
  int64_t Pages() const { return pages_; }
  // Bytes the image's three files hold.
  int64_t Bytes() const;
  // Bytes of the page tables of one clone, of this image or of an image of `imageBytes`.
  int64_t CloneTableBytes() const;
  static int64_t CloneTableBytesFor(int64_t imageBytes);
  // How long the build took.
  std::chrono::microseconds BuildTime() const { return buildTime_; }
  // Where the words of the book's pages stand, for the readers' searches of every clone.
  const std::shared_ptr<const TRankIndex>& RankIndex() const { return rank_; }

 private:
  // Only Build makes an image.
  struct TBuildKey {
    explicit TBuildKey() = default;
  };

 public:
  explicit TBookImage(TBuildKey) {}

 private:
  std::shared_ptr<const vellum::TMemoryFileImage> files_[3];
  std::shared_ptr<const TRankIndex> rank_;
  int64_t pages_ = 0;
  std::chrono::microseconds buildTime_{0};
};

class TBookShelf {
 public:
  // Reports a build's failure (the module appends it to its error file).
  using TFailureLog = std::function<void(const std::string&)>;
  // Reports a build's success: pages and time.
  using TBuildLog = std::function<void(const TBookImage&)>;
  // Reports a build's progress between pages: the pages read so far and the page files found.
  using TProgressLog = std::function<void(size_t pagesDone, size_t pages)>;

  TBookShelf(std::string moduleFolder, std::string encoding, TFailureLog onFailure,
             TBuildLog onBuild);
  // Stops a first build still running (between two pages) and waits for its thread.
  ~TBookShelf();
  TBookShelf(const TBookShelf&) = delete;
  TBookShelf& operator=(const TBookShelf&) = delete;

  // Builds the first image (module start), on a thread of its own when `background`.
  void Start(bool background = false);
  // The image a session starting now clones, rebuilt first when the book's folder changed;
  // nullptr when the book cannot be built.
  std::shared_ptr<const TBookImage> Current();
  // Images built so far (for checks and tests).
  int Builds();
  // Forces the fingerprint fallback of the folder watch (for tests). Requires: before Start.
  void DisableInotify() { watch_.DisableInotify(); }
  // Sets the progress report of every build. Requires: before Start.
  void SetProgressLog(TProgressLog onProgress) { onProgress_ = std::move(onProgress); }

 private:
  // Requires: mutex_ is held.
  void Rebuild();

  const std::string moduleFolder_;
  const std::string encoding_;
  const TFailureLog onFailure_;
  const TBuildLog onBuild_;
  TProgressLog onProgress_;
  std::mutex mutex_;
  TBookWatch watch_;
  std::shared_ptr<const TBookImage> current_;
  bool started_ = false;
  int builds_ = 0;
  std::atomic<bool> stopping_{false};
  std::condition_variable firstBuilt_;
  bool firstDone_ = false;
  std::thread firstBuild_;
};

}  // namespace kelvane
