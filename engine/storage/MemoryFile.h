// TMemoryFile: a file that lives only in the memory of the process.
//
// Owned by the registry (TFileList), which keeps it after its last handle is closed, so an
// in-memory table outlives the cursors that used it until it is deleted or the engine stops.
// Thread use: any thread; every operation takes the object's guard.
//
// Invariants:
//   1. The storage is one contiguous block whose capacity is 0 or a multiple of 4,096 bytes
//      (the size rounded up); it only grows, and shrinks only to nothing.
//   2. Bytes of the storage past the size are zero, so a file extended later (by a write past
//      its end or a zero-byte write there) reads zeros in the gap.
//   3. 0 <= size <= capacity and size <= 2,147,483,647: the storage is addressed with signed
//      32-bit sizes, and a write that would grow the file past that fails with -11017 and
//      changes nothing.
//   4. Each handle has its own position; positions may be set negative or past the end,
//      reads there return 0 bytes and writes at a negative position are refused.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "engine/storage/AbstractFile.h"

namespace vellum {

// Growth step of in-memory storage.
inline constexpr int64_t kMemoryFileGrowStep = 4096;
// Largest size of an in-memory file.
inline constexpr int64_t kMemoryFileMaxSize = 2147483647;

class TMemoryFile : public TAbstractFile {
 public:
  TMemoryFile(std::string_view name, bool exclusive, bool temporary);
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

  // Bytes of storage held (0 or a multiple of 4,096).
  int64_t Capacity();

 private:
  struct TFreeStorage {
    void operator()(void* block) const { std::free(block); }
  };

  // Makes the storage cover `bytes` (rounded up to the growth step); 0 or less releases it.
  // False when the memory cannot be had (nothing changes then). Requires: the guard is held.
  bool SetCapacity(int64_t bytes);

  std::unique_ptr<uint8_t, TFreeStorage> storage_;
  int64_t capacity_ = 0;
};

}  // namespace vellum
