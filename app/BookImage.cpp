#include "app/BookImage.h"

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

TBookShelf::TBookShelf(std::string moduleFolder, std::string encoding, TFailureLog onFailure,
                       TBuildLog onBuild)
    : moduleFolder_(std::move(moduleFolder)),
      encoding_(std::move(encoding)),
      onFailure_(std::move(onFailure)),
      onBuild_(std::move(onBuild)),
      watch_(moduleFolder_) {}

TBookShelf::~TBookShelf() {
  stopping_ = true;
  if (firstBuild_.joinable()) firstBuild_.join();
}

void TBookShelf::Start(bool background) {
  std::unique_lock lock(mutex_);
  if (started_) return;
  started_ = true;
  if (!background) {
    Rebuild();
    firstDone_ = true;
    return;
  }
  firstBuild_ = std::thread([this] {
    std::lock_guard buildLock(mutex_);
    Rebuild();
    firstDone_ = true;
    firstBuilt_.notify_all();
  });
}

std::shared_ptr<const TBookImage> TBookShelf::Current() {
  std::unique_lock lock(mutex_);
  if (!started_) return nullptr;
  // Sessions that start while the first image is built wait for it, rather than each reading
  // the whole book itself meanwhile.
  firstBuilt_.wait(lock, [this] { return firstDone_; });
  if (watch_.Changed()) Rebuild();
  return current_;
}

int TBookShelf::Builds() {
  std::lock_guard lock(mutex_);
  return builds_;
}

void TBookShelf::Rebuild() {
  // The watch is armed before the folder is read, so a change made during a build shows in
  // the next Changed(). Such a build may hold pages of two moments, so it is made again, a few
  // times at most: under a stream of changes the last one is served, and the next session
  // start builds again.
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    watch_.Arm();
    current_.reset();
    const std::string tableName = "_KelvaneBookImage" + std::to_string(++builds_);
    try {
      current_ = TBookImage::Build(
          moduleFolder_, encoding_, tableName, [this] { return stopping_.load(); }, onProgress_);
    } catch (const std::exception& error) {
      // A build stopped by the module's stop is no failure of the book.
      if (onFailure_ && !stopping_) onFailure_(error.what());
      return;
    }
    if (!watch_.Changed()) break;
  }
  if (onBuild_) onBuild_(*current_);
}

}  // namespace kelvane
