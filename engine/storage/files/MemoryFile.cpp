/*
 * Keeps a file's bytes as a table of pages that are owned, borrowed from an image or implied
 * zeros, and lets handles read, write, seek and truncate over them. Reads resolve each page
 * through ReadablePage; writes first extend the capacity, then make the touched pages owned
 * through WritablePage, and copy the bytes last. Freeze turns the current pages into an immutable
 * image and leaves the file borrowing from it, so that the next write copies again. The operations
 * take the object's guard before they touch this state; the private helpers expect it to be held.
 */
#include "engine/storage/files/MemoryFile.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/support/ErrorCodes.h"

namespace vellum {
namespace {

constexpr size_t kPageBytes = static_cast<size_t>(kMemoryFileGrowStep);

// Rounds up to whole pages: 0 bytes need 0 pages, 4,096 need 1 and 4,097 need 2.
size_t PagesFor(int64_t bytes) {
  return static_cast<size_t>((bytes + kMemoryFileGrowStep - 1) / kMemoryFileGrowStep);
}

// Calls visit(page index, offset in the page, bytes) for each page's piece of
// [position, position + count), in order.
template <class Visit>
void ForEachPiece(int64_t position, int64_t count, Visit visit) {
  // Position 4,000 with count 5,000 gives the pieces (0, 4000, 96), (1, 0, 4096) and (2, 0, 808).
  // A count of 0 visits nothing.
  while (count > 0) {
    const size_t index = static_cast<size_t>(position / kMemoryFileGrowStep);
    const size_t offset = static_cast<size_t>(position % kMemoryFileGrowStep);
    const size_t piece = std::min<size_t>(kPageBytes - offset, static_cast<size_t>(count));
    visit(index, offset, piece);
    position += static_cast<int64_t>(piece);
    count -= static_cast<int64_t>(piece);
  }
}

}  // namespace

namespace {

// The division rounds down, so the buffer must hold whole pages; bytes after the last whole page
// would not reach the image. The pages are allocated without zeroing because the copy fills each
// one completely.
std::vector<std::shared_ptr<const TMemoryPage>> PagesOf(const std::vector<uint8_t>& bytes) {
  std::vector<std::shared_ptr<const TMemoryPage>> pages(bytes.size() / kPageBytes);
  for (size_t i = 0; i < pages.size(); ++i) {
    auto page = std::make_shared_for_overwrite<TMemoryPage>();
    std::memcpy(page->Bytes, bytes.data() + i * kPageBytes, kPageBytes);
    pages[i] = std::move(page);
  }
  return pages;
}

// One shared read-only page stands in for every null page of an image, so a gap costs no storage
// of its own.
const TMemoryPage& ZeroPage() {
  static const TMemoryPage zeros{};
  return zeros;
}

}  // namespace

TMemoryFileImage::TMemoryFileImage(std::vector<uint8_t> bytes, int64_t size, uint32_t contentMark)
    : pages_(PagesOf(bytes)), size_(size), contentMark_(contentMark) {}

TMemoryFileImage::TMemoryFileImage(std::vector<std::shared_ptr<const TMemoryPage>> pages,
                                   int64_t size, uint32_t contentMark)
    : pages_(std::move(pages)), size_(size), contentMark_(contentMark) {}

const uint8_t* TMemoryFileImage::Page(int64_t index) const {
  const std::shared_ptr<const TMemoryPage>& page = pages_[static_cast<size_t>(index)];
  return page != nullptr ? page->Bytes : ZeroPage().Bytes;
}

TMemoryFile::TMemoryFile(std::string_view name, bool exclusive, bool temporary)
    : TAbstractFile(name, exclusive, temporary) {}

TMemoryFile::TMemoryFile(std::string_view name, bool exclusive, bool temporary,
                         std::shared_ptr<const TMemoryFileImage> image)
    : TAbstractFile(name, exclusive, temporary), image_(std::move(image)) {
  // A null image leaves the defaults: an empty file with no pages and a mark of 0.
  if (image_ == nullptr) return;
  contentMark_ = image_->ContentMark();
  basePages_ = static_cast<size_t>(image_->PageCount());
  pageCount_ = basePages_;
  size_ = image_->Size();
}

TMemoryFile::~TMemoryFile() = default;

const uint8_t* TMemoryFile::ReadablePage(size_t index) const {
  // An owned page comes first, since it holds what was written over the image's page. The size
  // test also covers the page table not being made yet.
  if (index < pages_.size() && pages_[index] != nullptr) return pages_[index]->Bytes;
  if (index < basePages_) return image_->Page(static_cast<int64_t>(index));
  return nullptr;
}

uint8_t* TMemoryFile::WritablePage(size_t index) {
  // SetCapacity leaves an empty page table empty, so the first write makes it here, at full
  // capacity.
  if (pages_.size() < pageCount_) pages_.resize(pageCount_);
  std::shared_ptr<TMemoryPage>& page = pages_[index];
  if (page == nullptr) {
    // The image's bytes are copied because a write may cover only part of the page, and the rest
    // must still read as before.
    if (index < basePages_) {
      page = std::make_shared_for_overwrite<TMemoryPage>();
      std::memcpy(page->Bytes, image_->Page(static_cast<int64_t>(index)), kPageBytes);
    } else {
      page = std::make_shared<TMemoryPage>();  // zero-filled
    }
  }
  return page->Bytes;
}

bool TMemoryFile::SetCapacity(int64_t bytes) {
  if (bytes <= 0) {
    pages_.clear();
    pages_.shrink_to_fit();
    image_.reset();
    basePages_ = 0;
    pageCount_ = 0;
    return true;
  }
  const size_t wanted = PagesFor(bytes);
  // Capacity does not shrink here; a smaller request keeps the pages there are.
  if (wanted <= pageCount_) return true;
  try {
    if (!pages_.empty()) pages_.resize(wanted);  // new pages read as zeros until written
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Set only after the resize has succeeded, so a failed growth leaves the old capacity in force.
  pageCount_ = wanted;
  return true;
}

// Truncating to 5,000 gives page 1 and offset 904: bytes 904 to 4,095 of page 1 are zeroed and
// pages from 2 on are dropped. Copying page 1 from the image may raise std::bad_alloc, and this
// happens before any page is dropped. The capacity stays as it was.
void TMemoryFile::ClearTail(int64_t from) {
  const size_t first = static_cast<size_t>(from / kMemoryFileGrowStep);
  const size_t offset = static_cast<size_t>(from % kMemoryFileGrowStep);
  size_t firstWhole = first;
  if (offset != 0) {
    // The page that holds the new end keeps its head; only a page with bytes to clear is
    // copied from the image.
    if (ReadablePage(first) != nullptr)
      std::memset(WritablePage(first) + offset, 0, kPageBytes - offset);
    firstWhole = first + 1;
  }
  // Whole pages past the end read as zeros again and give their memory back.
  for (size_t i = firstWhole; i < pages_.size(); ++i) pages_[i].reset();
  // Without this limit, the dropped pages would show the image's old bytes again once the file is
  // extended.
  basePages_ = std::min(basePages_, firstWhole);
  if (basePages_ == 0) image_.reset();
}

int64_t TMemoryFile::GetSize() {
  std::lock_guard lock(guard_);
  return size_;
}

int64_t TMemoryFile::Capacity() {
  std::lock_guard lock(guard_);
  return static_cast<int64_t>(pageCount_) * kMemoryFileGrowStep;
}

// Counts owned pages, not the size: the result is 0 right after Freeze, whatever the file holds.
int64_t TMemoryFile::OwnedBytes() {
  std::lock_guard lock(guard_);
  int64_t owned = 0;
  for (const std::shared_ptr<TMemoryPage>& page : pages_)
    if (page != nullptr) owned += kMemoryFileGrowStep;
  return owned;
}

std::shared_ptr<const TMemoryFileImage> TMemoryFile::Freeze() {
  std::lock_guard lock(guard_);
  const size_t count = PagesFor(size_);
  std::vector<std::shared_ptr<const TMemoryPage>> pages(count);
  // Picks pages in the same order as ReadablePage; an entry left null stays a page of zeros in the
  // image.
  for (size_t i = 0; i < count; ++i) {
    if (i < pages_.size() && pages_[i] != nullptr)
      pages[i] = pages_[i];
    else if (i < basePages_)
      pages[i] = image_->SharedPage(static_cast<int64_t>(i));
  }
  // The last step that can raise: until here no member has changed, so a failure leaves the file
  // as it was.
  auto frozen = std::make_shared<const TMemoryFileImage>(std::move(pages), size_, contentMark_);
  // Pages past the size read as zeros (invariant 2), so the file goes on from the image alone.
  pages_.clear();
  // The image now holds the pages the file owned. With the page table empty, the next write has to
  // copy from the image instead of changing its pages.
  image_ = frozen;
  basePages_ = count;
  return frozen;
}

uint32_t TMemoryFile::ContentMark() {
  std::lock_guard lock(guard_);
  return contentMark_;
}

void TMemoryFile::SetContentMark(uint32_t mark) {
  std::lock_guard lock(guard_);
  contentMark_ = mark;
}

int32_t TMemoryFile::CreateNew() {
  std::lock_guard lock(guard_);
  contentMark_ = 0;
  // Also lets go of the image, so a re-created file reads none of the earlier content.
  SetCapacity(0);
  size_ = 0;
  return AddHandle();
}

int32_t TMemoryFile::OpenHandle() {
  std::lock_guard lock(guard_);
  return AddHandle();
}

int32_t TMemoryFile::RenameTo(std::string_view newName) {
  std::lock_guard lock(guard_);
  name_ = std::string(newName);
  return 0;
}

int32_t TMemoryFile::Remove() {
  return 0;
}

int32_t TMemoryFile::ReadData(int32_t number, void* buffer, int32_t count) {
  std::lock_guard lock(guard_);
  THandleRecord* handle = HandleRecord(number);
  if (handle == nullptr || count < 0 || (buffer == nullptr && count > 0)) return -1;
  const int64_t position = handle->Position;
  // A position past the end must stop here, or the subtraction below would give a negative count.
  if (position < 0 || position > size_) return 0;
  const int32_t done = static_cast<int32_t>(std::min<int64_t>(count, size_ - position));
  uint8_t* out = static_cast<uint8_t*>(buffer);
  ForEachPiece(position, done, [&](size_t index, size_t offset, size_t piece) {
    const uint8_t* page = ReadablePage(index);
    if (page != nullptr) {
      std::memcpy(out, page + offset, piece);
    } else {
      std::memset(out, 0, piece);
    }
    out += piece;
  });
  handle->Position += done;
  return done;
}

int32_t TMemoryFile::WriteData(int32_t number, const void* buffer, int32_t count) {
  std::lock_guard lock(guard_);
  THandleRecord* handle = HandleRecord(number);
  if (handle == nullptr || count < 0 || (buffer == nullptr && count > 0)) return -1;
  const int64_t position = handle->Position;
  if (position < 0) return -1;
  // Subtracting on this side avoids overflow in position + count, as a handle may stand at any
  // 64-bit position. With a count of 10, the last position accepted is 2,147,483,637.
  if (position > kMemoryFileMaxSize - count) return -VELLUM_OSEINVMEM;
  // Whatever follows changes the content (or fails part way): the mark no longer holds.
  contentMark_ = 0;

  if (count == 0) {
    // A zero-byte write sets the end of the file at the position.
    if (position == 0) {
      SetCapacity(0);
    } else if (position < size_) {
      // Keep the bytes past the end zero so that a later extension reads zeros.
      try {
        ClearTail(position);
      } catch (const std::bad_alloc&) {
        return -VELLUM_OSENOMEM;
      }
    } else if (!SetCapacity(position)) {
      return -VELLUM_OSENOMEM;
    }
    // The handle's position stays where it is; only the end of the file moves.
    size_ = position;
    return 0;
  }

  const int64_t end = position + count;
  // Kept so that the capacity can be put back if a page allocation fails below.
  const size_t oldPages = pageCount_;
  if (!SetCapacity(end)) return -VELLUM_OSENOMEM;
  // Every page the write touches becomes the file's own before a byte changes, so a write
  // that runs out of memory changes nothing that can be read.
  const size_t firstPage = static_cast<size_t>(position / kMemoryFileGrowStep);
  // Uses the last byte written, not the end: 4,096 bytes at position 0 touch page 0 alone.
  const size_t lastPage = static_cast<size_t>((end - 1) / kMemoryFileGrowStep);
  try {
    for (size_t i = firstPage; i <= lastPage; ++i) WritablePage(i);
  } catch (const std::bad_alloc&) {
    // Undoes the growth only. Pages below the old capacity that were already made owned may stay,
    // as they hold the same bytes that were read before.
    pageCount_ = oldPages;
    if (pages_.size() > oldPages) pages_.resize(oldPages);
    return -VELLUM_OSENOMEM;
  }
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  ForEachPiece(position, count, [&](size_t index, size_t offset, size_t piece) {
    std::memcpy(pages_[index]->Bytes + offset, in, piece);
    in += piece;
  });
  // A write inside the file must not shorten it.
  size_ = std::max(size_, end);
  handle->Position = end;
  return count;
}

// There is no storage behind the pages to flush to, so any handle number succeeds.
bool TMemoryFile::FlushData(int32_t) {
  return true;
}

int64_t TMemoryFile::SeekData(int32_t number, int32_t origin, int64_t offset) {
  std::lock_guard lock(guard_);
  THandleRecord* handle = HandleRecord(number);
  if (handle == nullptr) return -1;
  int64_t base = 0;
  switch (origin) {
    case kSeekFromStart:
      base = 0;
      break;
    case kSeekFromCurrent:
      base = handle->Position;
      break;
    case kSeekFromEnd:
      // A negative offset steps back from the end: -10 in a file of 100 bytes gives position 90.
      base = size_;
      break;
    default:
      return -1;
  }
  int64_t position = 0;
  // A sum that does not fit in 64 bits is refused before the handle is touched, so its old
  // position holds.
  if (__builtin_add_overflow(base, offset, &position)) return -1;
  handle->Position = position;
  return position;
}

}  // namespace vellum
