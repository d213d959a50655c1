// TAbstractFile: one file of the process, on disk or in memory, shared by every handle on it.
//
// A file object is made, kept and freed by the process-wide registry (TFileList); handlers
// (TFileHandler) hold a handle number on it and never own it. TPhysicalFile reaches a disk
// file, TMemoryFile keeps the bytes in the process.
//
// Thread use: any thread. Every operation takes the object's guard (a re-entrant mutex) for
// its whole run, so a caller may hold the guard across a seek and the read or write after it
// (TFileHandler::EnterFileLock). Lock order: the registry's guard, then a file object's guard,
// never the other way round.
//
// Results: operations that can fail return minus an engine error code (ErrorCodes.h), never
// raise; ReadData and WriteData return a byte count, or -1 when the transfer is refused.
//
// Invariants:
//   1. Handle numbers start at 1 and rise by one for every handle the object gives out; a
//      number is never given out twice by one object.
//   2. HandleCount() equals the number of handle records; FindHandle is -1 while it is 0.
//   3. Locked regions never overlap: a region [start, start + length - 1] is refused when its
//      start lies inside a locked region or a locked region's start lies inside it.
//   4. Regions belong to the object, not to a handle: an overlapping lock fails whichever
//      handle asks.
//   5. An object without handles holds no regions: the last released handle frees them.
//   6. The name is at most 255 characters, trimmed of leading and trailing spaces.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vellum {

// Seek origins of SeekData and TFileHandler::Seek.
inline constexpr int32_t kSeekFromStart = 0;
inline constexpr int32_t kSeekFromCurrent = 1;
inline constexpr int32_t kSeekFromEnd = 2;

// Longest file name the file layer accepts.
inline constexpr size_t kMaxFileNameLength = 255;

// One open handle: its number and its own position (disk files share the operating system's
// one position instead and leave Position at 0).
struct THandleRecord {
  int32_t Number = 0;
  int64_t Position = 0;
};

// One locked byte range; End is the last byte (Start + Length - 1).
struct TRegionRecord {
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Length = 0;
};

class TAbstractFile {
 public:
  TAbstractFile(std::string_view name, bool exclusive, bool temporary);
  virtual ~TAbstractFile();
  TAbstractFile(const TAbstractFile&) = delete;
  TAbstractFile& operator=(const TAbstractFile&) = delete;

  // Index of the handle record with that number, or -1.
  virtual int32_t FindHandle(int32_t number);
  // Size in bytes; -1 when it cannot be learned.
  virtual int64_t GetSize();
  // Creates the file (or empties it) and opens a handle: the new handle number, or minus an
  // engine error code.
  virtual int32_t CreateNew() = 0;
  // Opens one more handle: its number, or minus an engine error code.
  virtual int32_t OpenHandle() = 0;
  // Forgets the handle record; an unknown number changes nothing.
  virtual void ReleaseHandle(int32_t number);
  // 0, or minus an engine error code.
  virtual int32_t RenameTo(std::string_view newName) = 0;
  // 0, or minus an engine error code.
  virtual int32_t Remove() = 0;
  // Bytes read at the handle's position (0 at or past the end), -1 when refused.
  virtual int32_t ReadData(int32_t number, void* buffer, int32_t count) = 0;
  // Bytes written at the handle's position; a count of 0 sets the end of the file there.
  // -1 when refused, or minus an engine error code (VELLUM_OSEINVMEM for an in-memory file that
  // would grow past 2,147,483,647 bytes); a refused write changes nothing.
  virtual int32_t WriteData(int32_t number, const void* buffer, int32_t count) = 0;
  // Success flag.
  virtual bool FlushData(int32_t number) = 0;
  // The new position (origin kSeekFrom*), -1 when refused.
  virtual int64_t SeekData(int32_t number, int32_t origin, int64_t offset) = 0;
  // Success flag; never waits.
  virtual bool LockRegion(int64_t offset, int64_t length);
  // True when a region with exactly that start and length was locked and is now released.
  virtual bool UnlockRegion(int64_t offset, int64_t length);

  // True for a TMemoryFile.
  virtual bool IsInMemory() const = 0;

  // The object's guard (re-entrant). TFileHandler::EnterFileLock/LeaveFileLock use these.
  void Enter() { guard_.lock(); }
  void Leave() { guard_.unlock(); }
  std::recursive_mutex& Guard() { return guard_; }

  std::string Name();
  bool Exclusive();
  bool ReadOnly();
  bool ReadOnlyAttribute();
  bool Temporary();
  uint16_t HandleCount();
  int32_t LastHandleNumber();
  // Requires: no open handle (the registry sets them before the first open or a re-create).
  void SetFlags(bool exclusive, bool temporary);
  // A copy of the locked regions, in locking order.
  std::vector<TRegionRecord> Regions();
  // The system's error number of the last system call of this file that failed (0: none yet;
  // always 0 in memory), for the message of the raise that follows the failure.
  int LastError() {
    std::lock_guard lock(guard_);
    return lastError_;
  }

 protected:
  // Adds a handle record at position 0: its number, or -VELLUM_OSEMFILE when no number or slot is
  // left. Requires: the guard is held.
  int32_t AddHandle();
  // Requires: the guard is held. nullptr for an unknown number.
  THandleRecord* HandleRecord(int32_t number);
  // Region list bookkeeping shared by both kinds. Requires: the guard is held.
  bool RegionIsFree(int64_t start, int64_t end) const;
  bool ValidRegion(int64_t offset, int64_t length) const;
  int32_t FindRegion(int64_t offset, int64_t length) const;

  std::recursive_mutex guard_;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool readOnlyAttribute_ = false;
  bool temporary_ = false;
  std::string name_;
  int64_t size_ = 0;
  std::vector<TRegionRecord> regions_;
  int lastError_ = 0;
  uint16_t handleCount_ = 0;
  std::vector<THandleRecord> handles_;
  int32_t lastHandleNumber_ = 0;
};

}  // namespace vellum
