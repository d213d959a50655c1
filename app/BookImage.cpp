#include "app/BookImage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "app/BookFiles.h"
#include "app/BookTable.h"
#include "app/RankIndex.h"
#include "app/ReaderSearch.h"
#include "app/UserSessionUnit.h"
#include "engine/storage/blob/BlobLayout.h"
#include "engine/storage/files/FileList.h"
#include "engine/storage/files/MemoryFile.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/text/WordIndex.h"
#include "platform/dataset/Exception.h"

namespace kelvane {
namespace {

constexpr std::string_view kTableExtensions[] = {vellum::kDataExtension, vellum::kIndexExtension,
                                                 vellum::kBlobExtension};

std::string MemoryFileName(const std::string& tableName, size_t file) {
  return vellum::TableFileName("", tableName, kTableExtensions[file]);
}

// The word rules of the book table, as its word index and the rank index split texts.
const vellum::TTextIndexSettings& WordRulesOf(vellum::TVellumTable& table) {
  vellum::TWordIndex& words = table.Cursor().WordIndex();
  words.LoadTextIndexSettings();
  return words.TextIndexSettings();
}

// A file changed less than this before its identity was taken counts as racy (TPageFile).
constexpr int64_t kRacyNanoseconds = 2'000'000'000;

void FillIdentity(TPageFile& file, const struct stat& info) {
  file.device = static_cast<uint64_t>(info.st_dev);
  file.inode = static_cast<uint64_t>(info.st_ino);
  file.size = static_cast<int64_t>(info.st_size);
  file.modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  file.changed = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  file.racy = now - std::max(file.changed, file.modified) < kRacyNanoseconds;
}

}  // namespace

bool TPageFile::Stat(const std::string& fullPath) {
  struct stat info;
  if (stat(fullPath.c_str(), &info) != 0) {
    *this = TPageFile{path};
    return false;
  }
  FillIdentity(*this, info);
  return true;
}

void TBookImage::Freeze(const std::string& tableName) {
  // A freeze copies no byte (the table's pages become the image's, and a clone's unwritten
  // pages stay those of the image it came from), so it holds the registry's lock, which every
  // session start's clone takes too, only while it makes the files' page tables.
  vellum::TFileList* const registry = vellum::FileList();
  for (size_t file = 0; file < 3; ++file) {
    files_[file] =
        registry != nullptr ? registry->FreezeFile(MemoryFileName(tableName, file)) : nullptr;
    if (files_[file] == nullptr)
      throw Exception("The book image's file " + MemoryFileName(tableName, file) +
                      " could not be kept in memory.");
  }
}

std::shared_ptr<const TBookImage> TBookImage::Build(
    const std::string& moduleFolder, const std::string& encoding, const std::string& tableName,
    const std::function<bool()>& stop,
    const std::function<void(size_t pagesDone, size_t pages)>& progress) {
  const auto started = std::chrono::steady_clock::now();
  auto image = std::make_shared<TBookImage>(TBuildKey());
  // The module's destructor closes and deletes the table on every path; the frozen files hold
  // its pages and stay.
  std::unique_ptr<TWebUserSession> module = TComponent::CreateUnowned<TWebUserSession>();
  module->BookPath = moduleFolder;
  module->BookEncoding = encoding;
  module->LoadProgress = progress;
  module->StopLoad = stop;
  // Each page file's identity is taken before any page is read: a file changed after it then
  // differs from it, and its page is read again by the next change in place.
  const std::string root = moduleFolder + "/" + kBookPagesFolder;
  module->LoadFiles = [&](const std::vector<std::string>& files) {
    image->pageFiles_.resize(files.size());
    for (size_t page = 0; page < files.size(); ++page) {
      TPageFile& file = image->pageFiles_[page];
      const std::string& path = files[page];
      file.path = path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path;
      file.Stat(path);
    }
  };
  module->LoadBook(tableName);
  image->pages_ = module->BookTable->RecordCount();
  image->rank_ = BuildRankIndex(*module->BookTable, stop);
  // The last close writes out every cached page, header and definition.
  module->BookTable->Close();
  image->Freeze(tableName);
  module.reset();
  image->buildTime_ = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  return image;
}

std::shared_ptr<const TBookImage> TBookImage::Update(const TBookImage& base,
                                                     const std::string& encoding,
                                                     const std::string& tableName,
                                                     const std::vector<TPageUpdate>& updates,
                                                     std::vector<std::string>& changedPages,
                                                     std::string& why) {
  const auto started = std::chrono::steady_clock::now();
  changedPages.clear();
  auto image = std::make_shared<TBookImage>(TBuildKey());
  for (size_t file = 0; file < 3; ++file) image->files_[file] = base.files_[file];
  image->rank_ = base.rank_;
  image->pages_ = base.pages_;
  image->pageFiles_ = base.pageFiles_;
  image->updated_ = true;
  for (const TPageUpdate& update : updates) {
    if (update.record < 1 || static_cast<size_t>(update.record) > base.pageFiles_.size()) {
      why = "the image has no page " + std::to_string(update.record);
      return nullptr;
    }
    image->pageFiles_[static_cast<size_t>(update.record) - 1] = update.file;
  }

  // The module's destructor closes and deletes the clone on every path.
  std::unique_ptr<TWebUserSession> module = TComponent::CreateUnowned<TWebUserSession>();
  module->BookEncoding = encoding;
  if (!module->LoadBookFromImage(tableName, base))
    throw Exception("The book image could not be cloned as " + tableName + ".");
  vellum::TVellumTable& table = *module->BookTable;
  struct TEdit {
    const TPageUpdate* update;
    bool name;
    bool text;
    std::string oldText;
  };
  std::vector<TEdit> edits;
  for (const TPageUpdate& update : updates) {
    table.SetRecNo(update.record);
    if (table.FieldByName("id").AsInteger() != update.record)
      throw Exception("The book image's record " + std::to_string(update.record) +
                      " is not its page " + std::to_string(update.record) + ".");
    TEdit edit{&update, table.FieldByName("pdfname").AsString() != update.pdfName, false,
               table.FieldByName("text").AsString()};
    edit.text = edit.oldText != update.text;
    if (!edit.name && !edit.text) continue;
    // A text rewritten into its chain leaves the chain where a fresh load puts it only when
    // it takes as many blocks; and the bytes past its end in the last block are zero, as a
    // fresh load leaves them, only when it is no shorter (a shorter one leaves the old bytes).
    if (edit.text && (update.text.size() < edit.oldText.size() ||
                      vellum::BlocksForLength(static_cast<int64_t>(edit.oldText.size()),
                                              kBookTableBlobBlockSize) !=
                          vellum::BlocksForLength(static_cast<int64_t>(update.text.size()),
                                                  kBookTableBlobBlockSize))) {
      why = "the text of " + update.file.path +
            (update.text.size() < edit.oldText.size() ? " is shorter"
                                                      : " takes another number of BLOB blocks");
      return nullptr;
    }
    edits.push_back(std::move(edit));
  }
  if (edits.empty()) {
    // Only the files' identities changed: the same table and rank index.
    module.reset();
    image->buildTime_ = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    return image;
  }
  std::vector<TRankIndex::TPageChange> texts;
  for (const TEdit& edit : edits)
    if (edit.text) texts.push_back({edit.update->record, edit.oldText, edit.update->text});
  if (!texts.empty()) {
    std::string rankWhy;
    image->rank_ = TRankIndex::WithPagesChanged(*base.rank_, WordRulesOf(table), texts, rankWhy);
    if (image->rank_ == nullptr) {
      why = rankWhy;
      return nullptr;
    }
  }
  for (const TEdit& edit : edits) {
    table.SetRecNo(edit.update->record);
    table.Edit();
    if (edit.name) table.FieldByName("pdfname").SetAsString(edit.update->pdfName);
    if (edit.text) table.FieldByName("text").SetAsString(edit.update->text);
    table.Post();
    changedPages.push_back(edit.update->file.path);
  }
  table.Close();
  image->Freeze(tableName);
  module.reset();
  image->buildTime_ = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  return image;
}

bool TBookImage::CloneAs(const std::string& tableName) const {
  vellum::TFileList* const registry = vellum::FileList();
  if (registry == nullptr) return false;
  for (size_t file = 0; file < 3; ++file) {
    if (registry->CreateFileFromImage(MemoryFileName(tableName, file), files_[file]) == 0) continue;
    // Only the files this call made go again.
    for (size_t made = 0; made < file; ++made)
      registry->DeleteFile(MemoryFileName(tableName, made), true);
    return false;
  }
  return true;
}

int64_t TBookImage::Bytes() const {
  int64_t bytes = 0;
  for (const auto& file : files_) bytes += file->PageCount() * vellum::kMemoryFileGrowStep;
  return bytes;
}

int64_t TBookImage::CloneTableBytes() const {
  return CloneTableBytesFor(Bytes());
}

int64_t TBookImage::CloneTableBytesFor(int64_t imageBytes) {
  // One page-table entry for every 4,096 bytes of the three files.
  return (imageBytes + vellum::kMemoryFileGrowStep - 1) / vellum::kMemoryFileGrowStep *
         static_cast<int64_t>(sizeof(std::shared_ptr<vellum::TMemoryPage>));
}

namespace {

// How often the worker looks at the folder when no session start hands it a change: the
// fingerprint of a folder that cannot be watched is taken no more often than this.
constexpr std::chrono::seconds kWatchPoll{1};
// How long a session start that sees a change waits for the pages the watch named to be
// changed in place, so that it starts on the changed book; never longer, whatever the worker
// does (a build of the whole book is not waited for at all).
constexpr std::chrono::milliseconds kUpdateWait{40};
// More pages changed at once than this are built again rather than changed in place.
constexpr size_t kMaxPagesInPlace = 64;

std::string PageList(const std::vector<std::string>& pages) {
  std::string list;
  for (size_t i = 0; i < pages.size() && i < 3; ++i) list += (i > 0 ? ", " : "") + pages[i];
  if (pages.size() > 3) list += " and " + std::to_string(pages.size() - 3) + " more";
  return list;
}

std::string Milliseconds(std::chrono::microseconds took) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(took.count()) / 1000.0);
  return text;
}

}  // namespace

std::string BookChangeLine(const TBookChange& change) {
  const std::string pages = std::to_string(change.pages) + (change.pages == 1 ? " page" : " pages");
  switch (change.result) {
    case TBookChange::TResult::kUpdated:
      return "KelvaneGuide: book change applied: " + std::to_string(change.changedPages.size()) +
             (change.changedPages.size() == 1 ? " page" : " pages") + " changed in place (" +
             PageList(change.changedPages) + ") in " + Milliseconds(change.took) + ", " + pages;
    case TBookChange::TResult::kRebuilt:
      return "KelvaneGuide: book change applied: the image was built again (" + pages + ") in " +
             Milliseconds(change.took) + (change.reason.empty() ? "" : ": " + change.reason);
    case TBookChange::TResult::kFailed:
    default:
      return "KelvaneGuide: book change not applied: " + change.reason +
             (change.kept ? " New sessions keep the image of " + pages +
                                " built before, until the book's folder changes again."
                          : " There is no image: every new session reads the book itself.");
  }
}

TBookShelf::TBookShelf(std::string moduleFolder, std::string encoding, TFailureLog onFailure,
                       TBuildLog onBuild)
    : moduleFolder_(std::move(moduleFolder)),
      encoding_(std::move(encoding)),
      onFailure_(std::move(onFailure)),
      onBuild_(std::move(onBuild)),
      watch_(moduleFolder_) {}

TBookShelf::~TBookShelf() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  done_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void TBookShelf::Start(bool background) {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    wanted_ = background;  // the worker's first round then builds the first image
  }
  if (!background) Round();
  worker_ = std::thread([this] { Work(); });
}

bool TBookShelf::LookAtWatch(bool wait, bool mayWalk) {
  std::unique_lock lock(watchMutex_, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    // The worker arms the watch or looks at it: any change is its to see.
    return false;
  }
  return mayWalk ? watch_.Changed() : watch_.Seen();
}

void TBookShelf::NotQuick() {
  {
    std::lock_guard lock(mutex_);
    if (!quick_) return;
    quick_ = false;
  }
  // Session starts that wait for a change in place wait no longer.
  done_.notify_all();
}

void TBookShelf::Want() {
  if (wanted_) return;
  wanted_ = true;
  changed_.notify_one();
}

std::shared_ptr<const TBookImage> TBookShelf::Serving() {
  {
    std::lock_guard lock(mutex_);
    if (!started_) return nullptr;
  }
  const bool seen = LookAtWatch(/*wait=*/false, /*mayWalk=*/false);
  std::unique_lock lock(mutex_);
  // Sessions that start while the first image is built wait for it, rather than each reading
  // the whole book itself meanwhile.
  done_.wait(lock, [this] { return firstDone_ || stopping_; });
  startedSincePoll_ = true;
  if (seen) Want();
  // A change of a few pages the watch named is made in place within a few milliseconds: the
  // session waits for it a little, and starts on the changed book. A build is not waited for.
  // On a book whose last change in place took longer than the wait, it waits for nothing.
  const uint64_t covering = wanted_ ? armed_ + 1 : busy_ ? armed_ : ended_;
  if (ended_ < covering && lastUpdate_ <= kUpdateWait)
    done_.wait_for(lock, kUpdateWait,
                   [&] { return ended_ >= covering || stopping_ || (busy_ && !quick_); });
  return current_;
}

std::shared_ptr<const TBookImage> TBookShelf::Current() {
  {
    std::lock_guard lock(mutex_);
    if (!started_) return nullptr;
  }
  const bool seen = LookAtWatch(/*wait=*/true, /*mayWalk=*/true);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return firstDone_ || stopping_; });
  if (seen) Want();
  // A change the watch reports came after the last round was armed, so the next round covers
  // it; with none, the round running (armed after every change made before this call) or the
  // last one that ended does.
  const uint64_t covering = wanted_ ? armed_ + 1 : busy_ ? armed_ : ended_;
  done_.wait(lock, [&] { return ended_ >= covering || stopping_; });
  return lastFailed_ ? nullptr : current_;
}

int TBookShelf::Builds() {
  std::lock_guard lock(mutex_);
  return builds_;
}

int TBookShelf::Updates() {
  std::lock_guard lock(mutex_);
  return updates_;
}

bool TBookShelf::Busy() {
  std::lock_guard lock(mutex_);
  return busy_ || wanted_;
}

bool TBookShelf::HasImage() {
  std::lock_guard lock(mutex_);
  return current_ != nullptr;
}

void TBookShelf::Work() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!wanted_) {
      changed_.wait_for(lock, kWatchPoll, [this] { return stopping_ || wanted_; });
      if (stopping_) break;
      if (!wanted_) {
        // The worker looks for a change itself, so that the image follows the folder even
        // while no session starts, and an unwatched folder's fingerprint is walked here, not
        // by a request: once a second while sessions start (they cannot walk it), and not
        // at all while none does.
        const bool mayWalk = startedSincePoll_;
        startedSincePoll_ = false;
        lock.unlock();
        const bool seen = LookAtWatch(/*wait=*/true, mayWalk);
        lock.lock();
        if (seen) wanted_ = true;
        continue;
      }
    }
    lock.unlock();
    Round();
    lock.lock();
  }
}

void TBookShelf::NoteRecords(const std::shared_ptr<const TBookImage>& image) {
  if (pagesOf_.lock() == image) return;
  const std::vector<TPageFile>& pages = image->PageFiles();
  recordOf_.clear();
  recordOf_.reserve(pages.size());
  for (size_t page = 0; page < pages.size(); ++page)
    recordOf_.emplace(pages[page].path, static_cast<int32_t>(page + 1));
  pagesOf_ = image;
}

bool TBookShelf::FindChangedPages(const std::shared_ptr<const TBookImage>& base,
                                  const std::vector<std::string>* named,
                                  std::vector<TPageUpdate>& updates, bool& walk, std::string& why) {
  updates.clear();
  walk = false;
  const std::vector<TPageFile>& pages = base->PageFiles();
  const std::string root = moduleFolder_ + "/" + kBookPagesFolder;
  std::vector<std::pair<int32_t, TPageFile>> changed;
  if (named != nullptr) {
    NoteRecords(base);
    // What the folder walk would make of each entry named, where that needs no walk: a
    // regular file (no link) in a folder of the book is a page of its folder's listing when
    // its name matches, at the same place as before when it was a page; anything else that
    // can change the walk (a folder, a link, a page file that came or went) needs the walk.
    for (const std::string& path : *named) {
      const std::string full = root + path;
      struct stat entry;
      const bool exists = lstat(full.c_str(), &entry) == 0;
      const auto page = recordOf_.find(path);
      if (page == recordOf_.end()) {
        if (!exists) continue;  // a file that came and went
        const size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (S_ISDIR(entry.st_mode) || S_ISLNK(entry.st_mode) ||
            MatchesFileMask(name, kBookPageMask)) {
          walk = true;
          return false;
        }
        continue;  // no page: a page written under another name first, say
      }
      if (!exists || !S_ISREG(entry.st_mode)) {
        walk = true;
        return false;
      }
      // The page is read again whatever its identity says: the event says it was written.
      TPageFile file{path};
      FillIdentity(file, entry);
      changed.emplace_back(page->second, std::move(file));
    }
  } else {
    std::vector<std::string> found;
    FindBookFiles(found, root, kBookPageMask);
    if (found.size() != pages.size()) {
      const size_t more = found.size() > pages.size() ? found.size() - pages.size() : 0;
      const size_t fewer = pages.size() > found.size() ? pages.size() - found.size() : 0;
      why = more > 0 ? std::to_string(more) + (more == 1 ? " page" : " pages") + " more"
                     : std::to_string(fewer) + (fewer == 1 ? " page" : " pages") + " fewer";
      return false;
    }
    for (size_t page = 0; page < found.size(); ++page) {
      TPageFile file{found[page].compare(0, root.size(), root) == 0
                         ? found[page].substr(root.size())
                         : found[page]};
      file.Stat(found[page]);
      // A page under another name at the same place is that page renamed.
      if (file.path != pages[page].path || !file.SameFileAs(pages[page]) || pages[page].racy)
        changed.emplace_back(static_cast<int32_t>(page + 1), std::move(file));
    }
  }
  if (changed.size() > kMaxPagesInPlace) {
    why = std::to_string(changed.size()) + " pages changed at once";
    return false;
  }
  for (auto& [record, file] : changed) {
    TBookPage page = ReadBookPage(root + file.path, encoding_);
    updates.push_back({record, std::move(file), std::move(page.PdfName), std::move(page.Text)});
  }
  return true;
}

std::shared_ptr<const TBookImage> TBookShelf::UpdateInPlace(
    const std::shared_ptr<const TBookImage>& base, bool named,
    const std::vector<std::string>& touched, const std::string& tableName,
    std::vector<std::string>& changedPages, bool& unchanged, std::string& why) {
  unchanged = false;
  std::vector<TPageUpdate> updates;
  try {
    bool walk = false;
    bool found = FindChangedPages(base, named ? &touched : nullptr, updates, walk, why);
    if (!found && walk) {
      NotQuick();
      {
        std::lock_guard watchLock(watchMutex_);
        watch_.Arm();
      }
      found = FindChangedPages(base, nullptr, updates, walk, why);
    }
    if (!found) return nullptr;
    if (updates.empty()) {
      unchanged = true;
      return base;
    }
    std::shared_ptr<const TBookImage> image =
        TBookImage::Update(*base, encoding_, tableName, updates, changedPages, why);
    if (image && pagesOf_.lock() == base) {
      // A renamed page keeps its record under its new name.
      for (const TPageUpdate& update : updates) {
        const std::string& before = base->PageFiles()[static_cast<size_t>(update.record) - 1].path;
        if (before == update.file.path) continue;
        recordOf_.erase(before);
        recordOf_[update.file.path] = update.record;
      }
      pagesOf_ = image;
    }
    return image;
  } catch (const std::exception& error) {
    // The build that follows reads every page and fails, or not, as it will.
    why = error.what();
    return nullptr;
  }
}

void TBookShelf::Round() {
  uint64_t round = 0;
  bool first = false;
  std::string tableName;
  std::shared_ptr<const TBookImage> base;
  {
    std::lock_guard lock(mutex_);
    wanted_ = false;
    busy_ = true;
    round = ++armed_;
    first = !firstDone_;
    base = current_;
    quick_ = inPlace_ && base != nullptr;
    tableName = "_KelvaneBookImage" + std::to_string(++tables_);
  }
  // The watch is armed before the folder is read, so a change made during the round shows in
  // the next Changed(); a change in place takes the entries it named instead, which leaves it
  // armed as well.
  std::vector<std::string> touched;
  bool named = false;
  {
    std::lock_guard watchLock(watchMutex_);
    named = inPlace_ && base != nullptr && !walkNext_ && watch_.TakeFileChanges(touched);
    if (!named) watch_.Arm();
  }
  if (!named) NotQuick();
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<const TBookImage> image;
  std::string failure, whyBuilt;
  std::vector<std::string> changedPages;
  bool unchanged = false;
  if (inPlace_ && base != nullptr)
    image = UpdateInPlace(base, named, touched, tableName, changedPages, unchanged, whyBuilt);
  if (image == nullptr) {
    NotQuick();
    {
      std::lock_guard lock(mutex_);
      ++builds_;
      if (inPlace_ && base != nullptr) tableName = "_KelvaneBookImage" + std::to_string(++tables_);
    }
    try {
      image = TBookImage::Build(
          moduleFolder_, encoding_, tableName, [this] { return stopping_.load(); }, onProgress_);
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  // A change during the round may have given the build pages of two moments: it is dropped
  // and the folder read again, so that no session ever gets a mixed book.
  const bool again = !stopping_ && LookAtWatch(/*wait=*/true, /*mayWalk=*/true);
  TBookChange change;
  {
    std::lock_guard lock(mutex_);
    quick_ = false;
    if (stopping_) {
      busy_ = false;
      done_.notify_all();
      return;  // a build stopped by the module's stop is no failure of the book
    }
    // A round that publishes nothing has taken changes that the served image lacks: the next
    // one compares the whole folder with it, not only what the watch names from now on.
    walkNext_ = again || image == nullptr;
    if (again) {
      busy_ = false;
      wanted_ = true;
      return;
    }
    if (image) current_ = image;
    if (image && image->Updated() && !changedPages.empty()) {
      ++updates_;
      lastUpdate_ = image->BuildTime();
    }
    lastFailed_ = image == nullptr;
    change.result = image == nullptr   ? TBookChange::TResult::kFailed
                    : image->Updated() ? TBookChange::TResult::kUpdated
                                       : TBookChange::TResult::kRebuilt;
    change.kept = current_ != nullptr;
    change.pages = current_ ? current_->Pages() : 0;
  }
  // Sessions start on the new image from here on; the round ends for those who wait for it
  // (Current) once its logs are written. Nothing is told when the folder holds what the image
  // holds, or only the files' identities changed.
  if (!unchanged && !(image && image->Updated() && changedPages.empty())) {
    change.took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    change.reason = image ? whyBuilt : failure;
    change.changedPages = std::move(changedPages);
    if (image) {
      if (onBuild_) onBuild_(*image);
    } else if (onFailure_) {
      onFailure_(failure);
    }
    if (!first && onChange_) onChange_(change);
  }
  // The next change in place finds its pages' records at once.
  if (image && inPlace_) NoteRecords(image);
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
    ended_ = round;
    firstDone_ = true;
  }
  done_.notify_all();
}

}  // namespace kelvane
