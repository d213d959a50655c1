// TBookImage: the guide's book table built once, frozen, and cloned by every session start.
// TBookShelf: the module's current image, built again in the background when the book's
// folder changes.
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
// A changed book gets a new image, made in one of two ways. Where the change can be applied
// to the image served with the result a fresh build would give (TBookImage::Update: a page
// renamed in its place, a text changed where its page keeps its words and its BLOB chain), the
// changed records are posted into a clone of it, which is frozen as the new image: the cost
// grows with the change (and with the copy of the frozen files), not with the reading of the
// book. Everything else builds the whole book again (TBookImage::Build).
//
// The shelf's worker thread makes every image. A session start never waits for a build of the
// whole book but for the module's first image (there is no other book to give it):
//
//      Serving() / Current() see a change          the worker's round
//      ---------------------------------- wanted_ --> take the files the watch named (or arm
//                                                      the watch and walk the folder), change
//                                                      the image in place or build the book
//                                                      |
//        a change seen during the round <-- Changed()? +--> yes: the image is dropped, and
//        (it may hold pages of two moments)             |        the round starts again,
//                                                      |        comparing the whole folder
//                                                      +--> no: published (current_), or a
//                                                               failure logged, the image kept
//
// Changes coalesce: however many arrive during a round, one more round follows, which reads
// the folder as it is then. Serving() hands the session the image published last (after
// waiting a few milliseconds for a change in place of pages the watch named), and the image
// stays published when a later build fails (the failure is logged); Current() waits for the
// round that covers every change made before the call, as a test or the module's start wants
// it.
//
// Ownership: images are shared (std::shared_ptr) by the shelf and by each in-memory file made
// from them; an image that the shelf has replaced lives on while a session's file still reads
// it, and is freed with the last one. The controller owns the shelf; the shelf owns its worker.
// Thread use: an image never changes once built, so any thread may clone it. The shelf is used
// by every request thread that starts a session: mutex_ guards its state and is never held
// while a folder is read or an image built; watchMutex_ guards the folder watch, which the
// worker arms (a walk of the tree) and polls once a second (when the folder cannot be
// watched, a walk of its fingerprint, and only while sessions start); a session start only
// looks at the watch when no one else holds it, and never walks. The shelf's
// destructor stops a build between two pages and joins the worker. The logs are called on
// the worker (or on the thread of a Start without background), never under mutex_; what
// rounds keep between them (recordOf_, pagesOf_, walkNext_) is the worker's alone.
// Invariants:
//   1. Current() returns an image of the book as its folder held it at some moment after every
//      change that was made before the call (within a second when the folder cannot be
//      watched, see TBookWatch), or nullptr when that book cannot be built: the session then
//      loads the book itself and fails, or not, as it would without an image.
//   2. Serving() returns an image of the book as its folder held it at one moment (never pages
//      of two moments), the newest whole one; nullptr only while no build has succeeded.
//   3. Each build's table name differs from every earlier one and from every session id
//      (session ids hold only letters and digits).
//   4. At most one image is made at a time, on the worker.
//   5. A round that publishes nothing (dropped, or failed) is followed by one that compares the
//      whole folder with the image served, since the changes it took are not in that image.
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
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/BookWatch.h"

namespace vellum {
class TMemoryFileImage;
}

namespace kelvane {

class TRankIndex;
struct TBookPage;

// Where a page of an image came from: its file as the folder walk named it, below the book
// folder, and what the file was when the page was read (taken before the read, so a file
// changed meanwhile differs from it afterwards).
struct TPageFile {
  std::string path;  // below the book folder: "sub/p.txt"
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = -1;
  int64_t modified = 0;  // ns
  int64_t changed = 0;   // ns
  // The file was changed so shortly before its identity was taken that a later change may
  // leave the same identity (the system's file times advance in steps of milliseconds, and
  // a file written again under a new name may get the inode just freed): its page is read
  // again whenever the folder is compared with the image, until an identity taken later says
  // otherwise.
  bool racy = true;
  // The identity of the file at `fullPath` (links followed); false when it has none.
  bool Stat(const std::string& fullPath);
  bool SameFileAs(const TPageFile& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified == other.modified && changed == other.changed;
  }
};

// One page of an image as its file holds it now, for TBookImage::Update.
struct TPageUpdate {
  int32_t record = 0;  // the page's place in the book (its record number)
  TPageFile file;
  std::string pdfName;
  std::string text;
};

class TBookImage {
 public:
  // Builds the image of the book below `moduleFolder` (ending with '/'), in the book encoding,
  // under the table name `tableName`. Raises what a session's book load raises. `stop` is
  // asked and `progress` told between pages (the pages read so far and the page files found).
  static std::shared_ptr<const TBookImage> Build(
      const std::string& moduleFolder, const std::string& encoding, const std::string& tableName,
      const std::function<bool()>& stop = {},
      const std::function<void(size_t pagesDone, size_t pages)>& progress = {});

  // The image of the book with the given pages changed in place, made through the engine: a
  // clone of `base` (the table `tableName`, deleted again) whose changed records are posted
  // with their new names and texts, closed and frozen, with the rank index changed to match
  // (TRankIndex::WithPagesChanged). Equal to what Build makes of the changed folder in every
  // record, key and answer, and in the files' bytes but for what counts their writes (see
  // docs/NOTES.md, "A book image changed in place"). nullptr, with `why`, where a post would
  // not give that: a text that takes another number of BLOB blocks (a fresh load lays the
  // chains one after another) or is shorter (it leaves old bytes past its end), a text whose
  // words change (the word index's tree would not be laid out as a fresh load lays it), or a
  // rank index that cannot follow in place. Pages
  // whose name and text are unchanged only take their new file identity (no table is made
  // when no page changes). `changedPages` gets the paths of the pages changed. Raises what
  // the engine raises.
  static std::shared_ptr<const TBookImage> Update(const TBookImage& base,
                                                  const std::string& encoding,
                                                  const std::string& tableName,
                                                  const std::vector<TPageUpdate>& updates,
                                                  std::vector<std::string>& changedPages,
                                                  std::string& why);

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
  // How long the build (or the update) took.
  std::chrono::microseconds BuildTime() const { return buildTime_; }
  // Whether Update made the image from another.
  bool Updated() const { return updated_; }
  // The pages' files, in record order (record 1 first).
  const std::vector<TPageFile>& PageFiles() const { return pageFiles_; }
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
  // Keeps the three files of the closed table `tableName` as the image's.
  void Freeze(const std::string& tableName);

  std::shared_ptr<const vellum::TMemoryFileImage> files_[3];
  std::shared_ptr<const TRankIndex> rank_;
  int64_t pages_ = 0;
  std::chrono::microseconds buildTime_{0};
  bool updated_ = false;
  std::vector<TPageFile> pageFiles_;
};

// What the shelf did about a change of the book's folder, for the host's log.
struct TBookChange {
  enum class TResult {
    kUpdated,  // pages were changed in place in a copy of the image served (TBookImage::Update)
    kRebuilt,  // a new image was built from the folder
    kFailed,   // the build failed; the image served before (if any) is kept
  };
  TResult result = TResult::kRebuilt;
  int64_t pages = 0;  // pages of the image served now (the kept one when the build failed)
  std::vector<std::string> changedPages;  // kUpdated: the pages changed, below the book folder
  std::chrono::microseconds took{0};
  std::string reason;  // kRebuilt: why not in place ("" for no try); kFailed: why
  bool kept = false;   // kFailed: an image built before is still served
};

// "KelvaneGuide: book change applied: ..." (one line, no newline).
std::string BookChangeLine(const TBookChange& change);

class TBookShelf {
 public:
  // Reports a build's failure (the module appends it to its error file).
  using TFailureLog = std::function<void(const std::string&)>;
  // Reports a build's success: pages and time.
  using TBuildLog = std::function<void(const TBookImage&)>;
  // Reports a build's progress between pages: the pages read so far and the page files found.
  using TProgressLog = std::function<void(size_t pagesDone, size_t pages)>;
  // Reports what every round after the first image did (the host logs each change applied).
  using TChangeLog = std::function<void(const TBookChange&)>;

  TBookShelf(std::string moduleFolder, std::string encoding, TFailureLog onFailure,
             TBuildLog onBuild);
  // Stops a build still running (between two pages) and waits for the worker.
  ~TBookShelf();
  TBookShelf(const TBookShelf&) = delete;
  TBookShelf& operator=(const TBookShelf&) = delete;

  // Builds the first image (module start), on the worker when `background`, and starts the
  // worker, which makes every later image.
  void Start(bool background = false);
  // The image covering every change of the book's folder made before the call, waiting for
  // its build when the folder changed; nullptr when the book cannot be built.
  std::shared_ptr<const TBookImage> Current();
  // The image a session starting now clones, without waiting for a build (but for the
  // module's first image): the newest whole image, kept while a build fails; a change seen
  // is handed to the worker. nullptr while no build has succeeded.
  std::shared_ptr<const TBookImage> Serving();
  // Builds of the whole book tried so far, a failed one too (for checks and tests).
  int Builds();
  // Images made by changing pages in place so far (for checks and tests).
  int Updates();
  // Whether an image is being made now or a change waits for one (for tests and benches).
  bool Busy();
  // Whether an image is served (a build succeeded once); the logs may ask it.
  bool HasImage();
  // Forces the fingerprint fallback of the folder watch (for tests). Requires: before Start.
  void DisableInotify() { watch_.DisableInotify(); }
  // Sets the progress report of every build. Requires: before Start.
  void SetProgressLog(TProgressLog onProgress) { onProgress_ = std::move(onProgress); }
  // Sets the report of each change applied. Requires: before Start.
  void SetChangeLog(TChangeLog onChange) { onChange_ = std::move(onChange); }
  // Whether changes are applied in place where that gives the image a build would (on by
  // default; off, every change builds the image again). Requires: before Start.
  void SetUpdateInPlace(bool inPlace) { inPlace_ = inPlace; }

 private:
  // One round: arms the watch, reads the folder and publishes what it made, unless a change
  // came meanwhile. Requires: mutex_ is not held.
  void Round();
  void Work();
  // Hands a change that the watch has seen to the worker. Requires: mutex_ is held.
  void Want();
  // The round will not be a quick change in place. Requires: mutex_ is not held.
  void NotQuick();
  // The pages of `base` whose files differ from what the folder holds now, each read again;
  // false, with `why`, when the book must be built again (pages came or went, or too many
  // changed). `named`: the entries the watch named, or nullptr to walk the whole folder.
  // Raises when a changed page cannot be read. Runs on the worker.
  bool FindChangedPages(const std::shared_ptr<const TBookImage>& base,
                        const std::vector<std::string>* named, std::vector<TPageUpdate>& updates,
                        bool& walk, std::string& why);
  // Keeps the records of `image`'s page files by their paths (recordOf_). Runs on the worker.
  void NoteRecords(const std::shared_ptr<const TBookImage>& image);
  // The round's image made in place, or nullptr with `why`. Runs on the worker.
  std::shared_ptr<const TBookImage> UpdateInPlace(const std::shared_ptr<const TBookImage>& base,
                                                  bool named,
                                                  const std::vector<std::string>& touched,
                                                  const std::string& tableName,
                                                  std::vector<std::string>& changedPages,
                                                  bool& unchanged, std::string& why);
  // Looks at the watch: `wait` for it when the worker holds it, or skip the look. Returns
  // whether it reports a change. Requires: mutex_ is not held.
  bool LookAtWatch(bool wait, bool mayWalk);

  const std::string moduleFolder_;
  const std::string encoding_;
  const TFailureLog onFailure_;
  const TBuildLog onBuild_;
  TProgressLog onProgress_;
  TChangeLog onChange_;
  bool inPlace_ = true;
  // The worker's: the records of the image `pagesOf_` describes, by page file.
  std::unordered_map<std::string, int32_t> recordOf_;
  std::weak_ptr<const TBookImage> pagesOf_;
  bool walkNext_ = false;  // the next round walks the folder (the last one published nothing)

  std::mutex watchMutex_;
  TBookWatch watch_;  // guarded by watchMutex_

  std::mutex mutex_;                 // guards everything below
  std::condition_variable changed_;  // the worker's wake-up: wanted_ or stopping_
  std::condition_variable done_;     // a round ended (or the shelf stops)
  std::shared_ptr<const TBookImage> current_;
  bool started_ = false;
  bool firstDone_ = false;
  bool lastFailed_ = false;        // the last round that ended failed
  bool wanted_ = false;            // a change waits for a round
  bool busy_ = false;              // a round runs
  bool quick_ = false;             // the round changes pages the watch named (Serving may wait)
  bool startedSincePoll_ = false;  // Serving ran since the worker last looked at the watch
  uint64_t armed_ = 0;             // rounds armed so far
  uint64_t ended_ = 0;             // the last round that ended (published or failed)
  int builds_ = 0;
  int updates_ = 0;
  std::chrono::microseconds lastUpdate_{0};  // the time of the last change in place
  int tables_ = 0;                           // table names given out
  std::atomic<bool> stopping_{false};
  std::thread worker_;
};

}  // namespace kelvane
