// TStream, TMemoryStream: byte streams of the class library.
//
// A stream has a size and a position; Read and Write move the position by the bytes they
// moved. BLOB fields are read and written through a stream the data set makes for them.
// Ownership: whoever made the stream; TMemoryStream owns its bytes.
// Thread use: one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;

  // Reads up to `count` bytes at the position; returns the number read (0 at the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes `count` bytes at the position; returns the number written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Moves the position; returns the new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size() = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  // Reads everything from the position to the end.
  std::string ReadAll();
  // Copies `count` bytes (all from the position when count is 0) from `source`.
  int64_t CopyFrom(TStream& source, int64_t count);
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string bytes) : bytes_(bytes.begin(), bytes.end()) {}

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }

  void Clear();
  void SetSize(int64_t size);
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  std::string AsString() const { return std::string(bytes_.begin(), bytes_.end()); }

 private:
  std::vector<uint8_t> bytes_;
  int64_t position_ = 0;
};

}  // namespace kelvane
