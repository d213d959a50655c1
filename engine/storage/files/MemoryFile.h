// TMemoryFile: a file that lives only in the memory of the process.
// TMemoryFileImage: the frozen content of an in-memory file, which any number of in-memory
// files may start from and share until they write.
//
// Owned by the registry (TFileList), which keeps a file after its last handle is closed, so an
// in-memory table outlives the cursors that used it until it is deleted or the engine stops.
// An image is shared (std::shared_ptr) by the files made from it and by whoever froze it; it
// never changes once made, so any thread may read it without a lock. Its pages are shared too:
// an image frozen from a file made from another image holds that image's pages wherever the
// file did not write, so a book image made from a clone of the last one costs only the pages
// the clone wrote.
// Thread use: any thread; every operation of a file takes the object's guard.
//
// Storage: the file is a table of 4,096-byte pages. A page is either the file's own, or, while
// the file has not written it, the page of the same number of the image it was made from, or,
// past what the image gives, a page of zeros that holds no memory. The first write to a page
// that the file does not own copies it (copy on write), so a file made from an image costs its
// page table and nothing else until it writes, and nothing it writes reaches the image or any
// other file made from it. The page table itself is made at the first write: a file that is
// only read holds none. Growing only adds pages, so writing n bytes copies O(n) bytes.
//
// Invariants:
//   1. The capacity is 0 or a multiple of 4,096 bytes (the size rounded up, or more after a
//      truncation); it only grows, and shrinks only to nothing. pageCount_ is the capacity in
//      pages; pages_ is empty (the file owns no page) or has pageCount_ entries.
//   2. Bytes of the file past the size read as zero, so a file extended later (by a write past
//      its end or a zero-byte write there) reads zeros in the gap.
//   3. 0 <= size <= capacity and size <= 2,147,483,647: the file is addressed with signed
//      32-bit sizes, and a write that would grow the file past that fails with -VELLUM_OSEINVMEM
//      and changes nothing.
//   4. Each handle has its own position; positions may be set negative or past the end,
//      reads there return 0 bytes and writes at a negative position are refused.
//   5. basePages_ <= the image's page count and <= pageCount_: page i reads from the image
//      exactly when the file owns no page i and i < basePages_.
//   6. The content mark (bits its owner puts on the content, see ContentMark) is 0 after any
//      write, truncation or re-creation: a mark describes content no one changed since.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/storage/files/AbstractFile.h"

namespace vellum {

// Growth step and page size of in-memory storage.
inline constexpr int64_t kMemoryFileGrowStep = 4096;
// Largest size of an in-memory file.
inline constexpr int64_t kMemoryFileMaxSize = 2147483647;

// One page of an in-memory file.
struct TMemoryPage {
  uint8_t Bytes[kMemoryFileGrowStep];
};

class TMemoryFileImage {
 public:
  // The bytes of a file of `size` bytes, laid out in whole pages (`bytes` holds
  // PageCount() * 4,096 bytes, zero past the size).
  TMemoryFileImage(std::vector<uint8_t> bytes, int64_t size, uint32_t contentMark = 0);
  // The pages of a file of `size` bytes (a null page reads as zeros), shared with whoever
  // else holds them: no page of an image ever changes.
  TMemoryFileImage(std::vector<std::shared_ptr<const TMemoryPage>> pages, int64_t size,
                   uint32_t contentMark);

  int64_t Size() const { return size_; }
  // The content mark of the file it was frozen from (see TMemoryFile::ContentMark).
  uint32_t ContentMark() const { return contentMark_; }
  int64_t PageCount() const { return static_cast<int64_t>(pages_.size()); }
  // Requires: 0 <= index < PageCount().
  const uint8_t* Page(int64_t index) const;
  // The page itself, null for a page of zeros. Requires: 0 <= index < PageCount().
  const std::shared_ptr<const TMemoryPage>& SharedPage(int64_t index) const {
    return pages_[static_cast<size_t>(index)];
  }

 private:
  const std::vector<std::shared_ptr<const TMemoryPage>> pages_;
  const int64_t size_;
  const uint32_t contentMark_;
};

class TMemoryFile : public TAbstractFile {
 public:
  TMemoryFile(std::string_view name, bool exclusive, bool temporary);
  // A file whose content starts as the image's.
  TMemoryFile(std::string_view name, bool exclusive, bool temporary,
              std::shared_ptr<const TMemoryFileImage> image);
  ~TMemoryFile() override;

  int64_t GetSize() override;
  // Releases the storage, sets the size to 0 and opens a handle.
  int32_t CreateNew() override;
  // Opens a handle at position 0.
  int32_t OpenHandle() override;
  // Changes the name only.
  int32_t RenameTo(std::string_view newName) override;
  // Does nothing: the registry frees the object.
  int32_t Remove() override;
  int32_t ReadData(int32_t number, void* buffer, int32_t count) override;
  int32_t WriteData(int32_t number, const void* buffer, int32_t count) override;
  bool FlushData(int32_t number) override;
  int64_t SeekData(int32_t number, int32_t origin, int64_t offset) override;
  bool IsInMemory() const override { return true; }

  // Bytes of storage the file addresses (0 or a multiple of 4,096).
  int64_t Capacity();
  // Bytes of pages the file owns (those it wrote since it was made from its image, or all of
  // them): what it costs beyond the image it shares.
  int64_t OwnedBytes();
  // The file's content as an image, the content mark with it. No byte is copied: the pages
  // the file owns become the image's, the pages it read from its own image are shared with
  // that one, and the file goes on from the new image (its next write to a page copies it, as
  // after any image). Costs a page table. Raises std::bad_alloc.
  std::shared_ptr<const TMemoryFileImage> Freeze();

  // A fact about the content that its owner found out and would find again only at a cost
  // (a table marks its data file when it knows its memos' word keys are exact). The mark goes
  // with the file until its content changes, and with an image frozen from it to the files
  // made from that image.
  uint32_t ContentMark();
  void SetContentMark(uint32_t mark);

 private:
  // Makes the file address `bytes` (rounded up to the growth step); 0 or less releases the
  // storage. False when the memory cannot be had (nothing changes then).
  // Requires: the guard is held.
  bool SetCapacity(int64_t bytes);
  // The bytes of page `index` for reading, nullptr for a page of zeros.
  // Requires: the guard is held, index < pageCount_.
  const uint8_t* ReadablePage(size_t index) const;
  // Makes page `index` the file's own (copying it from the image or zero-filled) and returns
  // it, making the page table first. Raises std::bad_alloc. Requires: the guard is held,
  // index < pageCount_.
  uint8_t* WritablePage(size_t index);
  // Zeroes [from, size_) after a truncation to `from`. Requires: the guard is held.
  void ClearTail(int64_t from);

  std::shared_ptr<const TMemoryFileImage> image_;
  uint32_t contentMark_ = 0;
  size_t basePages_ = 0;
  size_t pageCount_ = 0;
  // The file's own pages (null: not owned). Shared pointers, so that Freeze hands them to an
  // image without copying or allocating; a page the file owns is held by nothing else.
  std::vector<std::shared_ptr<TMemoryPage>> pages_;
};

}  // namespace vellum
