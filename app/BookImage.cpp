#include "app/BookImage.h"

#include <cstdio>
#include <utility>

#include "app/RankIndex.h"
#include "app/ReaderSearch.h"
#include "app/UserSessionUnit.h"
#include "engine/storage/files/FileList.h"
#include "engine/storage/files/MemoryFile.h"
#include "engine/storage/session/DataTable.h"
#include "platform/dataset/Exception.h"

namespace kelvane {
namespace {

constexpr std::string_view kTableExtensions[] = {vellum::kDataExtension, vellum::kIndexExtension,
                                                 vellum::kBlobExtension};

std::string MemoryFileName(const std::string& tableName, size_t file) {
  return vellum::TableFileName("", tableName, kTableExtensions[file]);
}

}  // namespace

std::shared_ptr<const TBookImage> TBookImage::Build(
    const std::string& moduleFolder, const std::string& encoding, const std::string& tableName,
    const std::function<bool()>& stop,
    const std::function<void(size_t pagesDone, size_t pages)>& progress) {
  const auto started = std::chrono::steady_clock::now();
  auto image = std::make_shared<TBookImage>(TBuildKey());
  // The module's destructor closes and deletes the table on every path; the frozen files are
  // copies and stay.
  std::unique_ptr<TWebUserSession> module = TComponent::CreateUnowned<TWebUserSession>();
  module->BookPath = moduleFolder;
  module->BookEncoding = encoding;
  module->LoadProgress = progress;
  module->StopLoad = stop;
  module->LoadBook(tableName);
  image->pages_ = module->BookTable->RecordCount();
  image->rank_ = BuildRankIndex(*module->BookTable, stop);
  // The last close writes out every cached page, header and definition.
  module->BookTable->Close();
  vellum::TFileList* const registry = vellum::FileList();
  for (size_t file = 0; file < 3; ++file) {
    if (registry != nullptr)
      image->files_[file] = registry->FreezeFile(MemoryFileName(tableName, file));
    if (image->files_[file] == nullptr)
      throw Exception("The book image's file " + MemoryFileName(tableName, file) +
                      " could not be kept in memory.");
  }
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
         static_cast<int64_t>(sizeof(std::unique_ptr<vellum::TMemoryPage>));
}

namespace {

// How often the worker looks at the folder when no session start hands it a change: the
// fingerprint of a folder that cannot be watched is taken no more often than this.
constexpr std::chrono::seconds kWatchPoll{1};

std::string Milliseconds(std::chrono::microseconds took) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(took.count()) / 1000.0);
  return text;
}

}  // namespace

std::string BookChangeLine(const TBookChange& change) {
  const std::string pages = std::to_string(change.pages) + (change.pages == 1 ? " page" : " pages");
  switch (change.result) {
    case TBookChange::TResult::kRebuilt:
      return "KelvaneGuide: book change applied: the image was built again (" + pages + ") in " +
             Milliseconds(change.took);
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
  if (seen) Want();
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
        // Nobody started a session: the worker looks for a change itself, so that the image
        // follows the folder and the folder's fingerprint is walked here, not by a request.
        lock.unlock();
        const bool seen = LookAtWatch(/*wait=*/true, /*mayWalk=*/true);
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

void TBookShelf::Round() {
  uint64_t round = 0;
  bool first = false;
  std::string tableName;
  {
    std::lock_guard lock(mutex_);
    wanted_ = false;
    busy_ = true;
    round = ++armed_;
    first = !firstDone_;
    tableName = "_KelvaneBookImage" + std::to_string(++builds_);
  }
  // The watch is armed before the folder is read, so a change made during the round shows in
  // the next Changed().
  {
    std::lock_guard watchLock(watchMutex_);
    watch_.Arm();
  }
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<const TBookImage> image;
  std::string failure;
  try {
    image = TBookImage::Build(
        moduleFolder_, encoding_, tableName, [this] { return stopping_.load(); }, onProgress_);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // A change during the round may have given the build pages of two moments: it is dropped
  // and the folder read again, so that no session ever gets a mixed book.
  const bool again = !stopping_ && LookAtWatch(/*wait=*/true, /*mayWalk=*/true);
  TBookChange change;
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
    if (stopping_) {
      done_.notify_all();
      return;  // a build stopped by the module's stop is no failure of the book
    }
    if (again) {
      wanted_ = true;
      return;
    }
    if (image) current_ = image;
    lastFailed_ = image == nullptr;
    ended_ = round;
    firstDone_ = true;
    change.result = image ? TBookChange::TResult::kRebuilt : TBookChange::TResult::kFailed;
    change.kept = current_ != nullptr;
    change.pages = current_ ? current_->Pages() : 0;
  }
  done_.notify_all();
  change.took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  change.reason = failure;
  if (image) {
    if (onBuild_) onBuild_(*image);
  } else if (onFailure_) {
    onFailure_(failure);
  }
  if (!first && onChange_) onChange_(change);
}

}  // namespace kelvane
