/*
 * Keeps a file's bytes in one heap block and serves reads, writes and seeks through numbered
 * handles. Each transfer looks up its handle, works at that handle's position and moves the
 * position on; a write first grows the block through SetCapacity. The block, its size and the
 * positions are shared between handles, so the operations on them run under guard_, and
 * SetCapacity relies on its caller holding it.
 */
#include "engine/storage/MemoryFile.h"

#include <algorithm>
#include <cstring>

#include "engine/support/ErrorCodes.h"

namespace vellum {

TMemoryFile::TMemoryFile(std::string_view name, bool exclusive, bool temporary)
    : TAbstractFile(name, exclusive, temporary) {}

TMemoryFile::~TMemoryFile() = default;

bool TMemoryFile::SetCapacity(int64_t bytes) {
  if (bytes <= 0) {
    storage_.reset();
    capacity_ = 0;
    return true;
  }
  // Rounds up to whole steps: 1 and 4,096 both give 4,096, while 4,097 gives 8,192.
  const int64_t rounded =
      (bytes + kMemoryFileGrowStep - 1) / kMemoryFileGrowStep * kMemoryFileGrowStep;
  if (rounded <= capacity_) return true;
  // realloc lets large blocks grow in place (remapped pages), so growing 4,096 bytes at a time
  // while appending does not copy the whole block each step.
  void* grown = std::realloc(storage_.get(), static_cast<size_t>(rounded));
  // A failed realloc leaves the old block intact and storage_ still owns it, so the contents
  // survive.
  if (grown == nullptr) return false;
  (void)storage_.release();
  // realloc has already disposed of the old block, so the pointer is released rather than freed a
  // second time here.
  storage_.reset(static_cast<uint8_t*>(grown));
  // realloc leaves the added bytes undefined. This needs the old capacity_, so it must run before
  // the update below.
  std::memset(storage_.get() + capacity_, 0, static_cast<size_t>(rounded - capacity_));
  capacity_ = rounded;
  return true;
}

int64_t TMemoryFile::GetSize() {
  std::lock_guard lock(guard_);
  return size_;
}

int64_t TMemoryFile::Capacity() {
  std::lock_guard lock(guard_);
  return capacity_;
}

int32_t TMemoryFile::CreateNew() {
  std::lock_guard lock(guard_);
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
  if (position < 0 || position > size_) return 0;
  // With size 100 and position 90, a count of 20 reads 10 bytes; at position 100 it reads none.
  const int32_t done = static_cast<int32_t>(std::min<int64_t>(count, size_ - position));
  if (done > 0) std::memcpy(buffer, storage_.get() + position, static_cast<size_t>(done));
  handle->Position += done;
  return done;
}

int32_t TMemoryFile::WriteData(int32_t number, const void* buffer, int32_t count) {
  std::lock_guard lock(guard_);
  THandleRecord* handle = HandleRecord(number);
  if (handle == nullptr || count < 0 || (buffer == nullptr && count > 0)) return -1;
  const int64_t position = handle->Position;
  if (position < 0) return -1;
  // Subtracting from the limit avoids overflow in position + count, since a seek can set a very
  // large position.
  if (position > kMemoryFileMaxSize - count) return -VELLUM_OSEINVMEM;

  if (count == 0) {
    // A zero-byte write sets the end of the file at the position.
    if (position == 0) {
      SetCapacity(0);
    } else if (position < size_) {
      // Keep the bytes past the end zero so that a later extension reads zeros.
      std::memset(storage_.get() + position, 0, static_cast<size_t>(size_ - position));
    } else if (position > capacity_ && !SetCapacity(position)) {
      return -VELLUM_OSENOMEM;
    }
    // The handle's position stays where it is. Between the old size and the capacity only this
    // number changes, as the bytes there are already zero.
    size_ = position;
    return 0;
  }

  const int64_t end = position + count;
  if (end > capacity_ && !SetCapacity(end)) return -VELLUM_OSENOMEM;
  std::memcpy(storage_.get() + position, buffer, static_cast<size_t>(count));
  // Overwriting inside the file keeps its size: at size 100, 10 bytes at 20 leave 100, but at 95
  // they make it 105.
  size_ = std::max(size_, end);
  handle->Position = end;
  return count;
}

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
      base = size_;
      break;
    default:
      return -1;
  }
  int64_t position = 0;
  // On overflow the handle keeps its old position.
  if (__builtin_add_overflow(base, offset, &position)) return -1;
  handle->Position = position;
  return position;
}

}  // namespace vellum
