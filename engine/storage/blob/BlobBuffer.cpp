/*
 * Holds one BLOB value in memory and moves it to and from a chain of linked blocks in the BLOB
 * file. LoadBlob fills value_, reads and writes then work on value_ alone, and SaveBlob puts it
 * back over the old chain, adding blocks or freeing the tail as needed. modified_ marks changes
 * not yet saved. A save can create or drop the chain, so the first block number must be taken
 * again afterwards. TBlobBufferList owns the open buffers.
 */
#include "engine/storage/blob/BlobBuffer.h"

#include <algorithm>
#include <cstring>

#include "engine/support/EngineError.h"

namespace vellum {

TBlobBuffer::TBlobBuffer(TBlobCursor& cursor, int32_t recordNumber, uint16_t fieldNumber,
                         int32_t firstBlock, int32_t stamp)
    : cursor_(&cursor),
      stamp_(stamp),
      recordNumber_(recordNumber),
      fieldNumber_(fieldNumber),
      firstBlock_(firstBlock) {}

void TBlobBuffer::LoadBlob() {
  TBlobFile& file = cursor_->CursorBlobFile();
  // Block number 0 means that no value is stored, so the buffer becomes empty without reading the
  // file.
  if (firstBlock_ == 0) {
    value_.clear();
    value_.shrink_to_fit();
    length_ = 0;
    modified_ = false;
    return;
  }
  // A fetch that took in changes by others starts the load again from the first block.
  while (!LoadOnce(file)) {
  }
  modified_ = false;
}

bool TBlobBuffer::LoadOnce(TBlobFile& file) {
  if (firstBlock_ < 1 || firstBlock_ > file.BlockCount()) file.RaiseBlob(VELLUM_MEMOCORRUPT);
  // The length follows the value also when the read fails part way.
  struct TFollowLength {
    TBlobBuffer& buffer;
    ~TFollowLength() { buffer.length_ = static_cast<int32_t>(buffer.value_.size()); }
  } follow{*this};
  return file.ReadValue(cursor_, firstBlock_, stamp_, value_);
}

void TBlobBuffer::SetBlobLength(int32_t n) {
  if (n < 0) cursor_->CursorBlobFile().RaiseBlob(VELLUM_INVALIDBLOBLEN);
  // An unchanged length leaves modified_ alone, which is why WriteBytes sets the flag itself.
  if (n == length_) return;
  modified_ = true;
  if (n == 0) {
    value_.clear();
    value_.shrink_to_fit();
  } else {
    // Growth adds zeros and shrinking cuts the end: going from 10 to 15 adds five zero bytes.
    value_.resize(static_cast<size_t>(n), 0);
  }
  length_ = n;
}

void TBlobBuffer::SaveBlob() {
  TBlobFile& file = cursor_->CursorBlobFile();
  // An empty value has no chain at all, not a chain with one empty block.
  if (length_ == 0) {
    FreeBlob();
    return;
  }
  const int32_t dataSize = BlockDataSize(file.BlockSize());
  TBlockPin current;
  int32_t oldTotal = 0;
  if (firstBlock_ != 0) {
    if (firstBlock_ < 1 || firstBlock_ > file.BlockCount()) file.RaiseBlob(VELLUM_MEMOCORRUPT);
    TBlock* first = nullptr;
    // A fetch can come back empty once and is tried again; a second failure is treated as
    // corruption.
    for (int attempt = 0; attempt < 2 && first == nullptr; ++attempt) {
      first = file.GetBlock(cursor_, firstBlock_, 1, false);
    }
    if (first == nullptr) file.RaiseBlob(VELLUM_MEMOCORRUPT);
    current.Reset(first);
    // Must be read before totalLength is overwritten below, since it tells how many old blocks can
    // be reused.
    oldTotal = current->totalLength;
  } else {
    current.Reset(file.AllocateBlock(cursor_));
    firstBlock_ = current->number;
  }
  current->stamp = stamp_;
  current->totalLength = length_;
  current->previous = 0;
  // Blocks of the old chain still ahead, for reading them in one batch.
  int32_t oldAhead = BlocksForLength(oldTotal, file.BlockSize()) - 1;
  int32_t written = 0;
  for (;;) {
    // With 500 data bytes per block, a length of 1,200 is written as 500, 500 and 200.
    const int32_t take = std::min(dataSize, length_ - written);
    current->WriteData(0, value_.data() + written, take);
    current->used = static_cast<uint16_t>(take);
    written += take;
    if (written >= length_) break;
    TBlock* following = nullptr;
    if (current->next != 0) {
      const int32_t nextNumber = current->next;
      if (nextNumber < 1 || nextNumber > file.BlockCount()) file.RaiseBlob(VELLUM_MEMOCORRUPT);
      for (int attempt = 0; attempt < 2 && following == nullptr; ++attempt) {
        // The old chain may run on after oldAhead has reached 0, so at least one block is
        // requested.
        following = file.GetBlock(cursor_, nextNumber, std::max(oldAhead, 1), true);
      }
      if (following == nullptr) file.RaiseBlob(VELLUM_MEMOCORRUPT);
      --oldAhead;
    } else {
      following = file.AllocateBlock(cursor_);
    }
    TBlockPin next(following);
    current->next = next->number;
    current->modified = true;
    next->previous = current->number;
    next->stamp = stamp_;
    // Only the first block carries the total length; a reused block may still hold another value
    // here.
    next->totalLength = 0;
    next->modified = true;
    // Detach hands the pin over, so the next block stays pinned while the finished one is let go.
    current.Reset(next.Detach());
  }
  if (written != length_) file.RaiseBlob(VELLUM_ENDOFBLOB);
  if (current->next != 0) {
    // The old value was longer: its tail goes to the free chain.
    int32_t tail = current->next;
    file.FreeChain(cursor_, tail, true, stamp_);
    current->next = 0;
    current->modified = true;
  }
  current.Reset();
  modified_ = false;
}

// Drops only the stored chain; value_ and length_ keep their contents.
void TBlobBuffer::FreeBlob() {
  cursor_->CursorBlobFile().FreeChain(cursor_, firstBlock_, true, stamp_);
  firstBlock_ = 0;
  modified_ = false;
}

void TBlobBuffer::KeepLoadedCopy() {
  copy_ = value_;
  copyLength_ = length_;
}

int32_t TBlobBuffer::ReadBytes(int32_t offset, uint8_t* dest, int32_t count) const {
  if (offset < 0 || count <= 0 || offset >= length_) return 0;
  // With length 10, a read of 5 bytes at offset 8 returns 2.
  const int32_t n = std::min(count, length_ - offset);
  std::memcpy(dest, value_.data() + offset, static_cast<size_t>(n));
  return n;
}

void TBlobBuffer::WriteBytes(int32_t offset, const uint8_t* src, int32_t count) {
  // The sum is taken in 64 bits, so the 32-bit additions below cannot overflow.
  if (offset < 0 || count < 0 || static_cast<int64_t>(offset) + count > INT32_MAX) {
    cursor_->CursorBlobFile().RaiseBlob(VELLUM_INVALIDBLOBLEN);
  }
  if (count == 0) return;
  // A write past the end leaves a gap of zeros: at length 10, 4 bytes at offset 20 give length 24
  // with bytes 10 to 19 zero.
  if (offset + count > length_) SetBlobLength(offset + count);
  std::memcpy(value_.data() + offset, src, static_cast<size_t>(count));
  modified_ = true;
}

TBlobBuffer* TBlobBufferList::Find(int32_t recordNumber, uint16_t fieldNumber) const {
  for (const auto& buffer : buffers_) {
    if (buffer->RecordNumber() == recordNumber && buffer->FieldNumber() == fieldNumber) {
      return buffer.get();
    }
  }
  return nullptr;
}

TBlobBuffer& TBlobBufferList::Open(TBlobCursor& cursor, int32_t recordNumber, uint16_t fieldNumber,
                                   int32_t firstBlock, int32_t stamp) {
  if (buffers_.size() >= kMaxOpenBlobs) cursor.CursorBlobFile().RaiseBlob(VELLUM_OPENBLOBLIMIT);
  // No check is made for a buffer with the same record and field; Find would return the earlier
  // one. The list holds pointers, so the returned reference stays valid as more buffers are added.
  buffers_.push_back(
      std::make_unique<TBlobBuffer>(cursor, recordNumber, fieldNumber, firstBlock, stamp));
  return *buffers_.back();
}

// Destroys the buffer without calling SaveBlob, so changes must be saved first. A pointer not in
// the list is ignored.
void TBlobBufferList::Close(TBlobBuffer* buffer) {
  auto it = std::find_if(buffers_.begin(), buffers_.end(),
                         [buffer](const auto& owned) { return owned.get() == buffer; });
  if (it != buffers_.end()) buffers_.erase(it);
}

}  // namespace vellum
