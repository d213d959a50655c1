/*
 * Implements the copying helpers of TStream on top of the virtual Read and Write, and a memory
 * stream over a byte vector. The helpers work in 64 KB chunks from the current position and leave
 * the streams where the last transfer ended. In the memory stream the position may lie past the
 * end: reading there gives 0 and writing there grows the vector.
 */
#include "platform/dataset/Stream.h"

#include <algorithm>
#include <cstring>

#include "platform/dataset/Exception.h"

namespace kelvane {

std::string TStream::ReadAll() {
  std::string result;
  char chunk[65536];
  for (;;) {
    const int64_t got = Read(chunk, sizeof chunk);
    if (got <= 0) break;
    result.append(chunk, static_cast<size_t>(got));
  }
  return result;
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  char chunk[65536];
  int64_t copied = 0;
  const bool all = count == 0;
  while (all || copied < count) {
    // The last chunk is cut to what remains: a count of 100000 asks for 65536 bytes and then
    // 34464.
    const int64_t want =
        all ? static_cast<int64_t>(sizeof chunk) : std::min<int64_t>(sizeof chunk, count - copied);
    const int64_t got = source.Read(chunk, want);
    if (got <= 0) {
      // A source that ends early is an error only when a count was asked for; the chunks written
      // before it stay in the target.
      if (!all) throw Exception("Stream read error");
      break;
    }
    if (Write(chunk, got) != got) throw Exception("Stream write error");
    copied += got;
  }
  return copied;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || position_ >= Size()) return 0;
  const int64_t got = std::min(count, Size() - position_);
  std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(got));
  position_ += got;
  return got;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Growing fills any gap with zeros: with size 4 and position 10, writing 2 bytes gives size 12
  // and zeros at 4 to 9. A write inside the data overwrites and keeps the tail.
  if (position_ + count > Size()) bytes_.resize(static_cast<size_t>(position_ + count));
  std::memcpy(bytes_.data() + position_, buffer, static_cast<size_t>(count));
  position_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == soCurrent) base = position_;
  if (origin == soEnd) base = Size();
  position_ = std::max<int64_t>(0, base + offset);
  return position_;
}

void TMemoryStream::Clear() {
  bytes_.clear();
  position_ = 0;
}

void TMemoryStream::SetSize(int64_t size) {
  bytes_.resize(static_cast<size_t>(std::max<int64_t>(0, size)));
  position_ = std::min(position_, Size());
}

}  // namespace kelvane
