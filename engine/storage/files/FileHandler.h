// TFileHandler: an engine object's way to one file, through a handle on a shared file object.
//
// Data, index and BLOB files derive from it. The handler does not own the file object: the
// process registry (FileList()) does. Set FileName, InMemory, Exclusive and Temporary before
// Open or Create; the open reports ReadOnly and ReadOnlyAttribute.
// TFileLockScope: holds a handler's file object's guard for one scope (it owns nothing).
//
// Thread use: one thread at a time per handler; the file object behind it is shared, so a
// caller that seeks and then reads or writes holds the file object's guard across both,
// because all handles of a disk file share one file position. ReadAt and WriteAt do exactly
// that; a caller that needs more under one guard holds a TFileLockScope.
// Failures raise EVellumEngineError with the code and the file name as the table name; a read,
// write, seek or flush that fails names ErrorTableName() instead (a data, index or BLOB file
// names its table there), and carries the system's reason and the file's path.
//
// State:
//
//     closed --Open / Create--> open --Close (or destruction)--> closed
//
// Invariants:
//   1. IsOpen is true exactly while Handle is not 0 and File is set.
//   2. Destroying an open handler closes its handle.
//   3. ReadAt and WriteAt release the file object's guard on every path, a raise included,
//      and transfer nothing unless the seek landed on the offset asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/storage/files/AbstractFile.h"
#include "engine/storage/files/FileList.h"

namespace vellum {

class TTableJournal;

class TFileHandler {
 public:
  TFileHandler() = default;
  TFileHandler(std::string_view fileName, bool inMemory, bool exclusive, bool temporary);
  virtual ~TFileHandler();
  TFileHandler(const TFileHandler&) = delete;
  TFileHandler& operator=(const TFileHandler&) = delete;

  // Nothing when already open. Raises VELLUM_OSENOENT when the file does not exist (before any file
  // is touched), otherwise the registry's code when the open fails.
  virtual void Open();
  // Closes the handle when one is held; never raises.
  virtual void Close();
  // Creates the file (empty, exclusive) and opens it.
  virtual void Create();
  // Deletes the file of this name and kind.
  virtual void Delete();
  // Renames the file; the handler takes the new name.
  virtual void Rename(std::string_view newName);
  // Copies the open file's content into the file `targetName` (see TFileList::CopyOut);
  // nothing while the handler is closed.
  virtual void CopyToFile(int32_t progressStep, TProgressCallback callback, void* callbackData,
                          bool compress, std::string_view targetName, bool targetInMemory);
  // Replaces the open file's content with that of `sourceName` (see TFileList::CopyIn);
  // nothing while the handler is closed.
  virtual void CopyFromFile(int32_t progressStep, TProgressCallback callback, void* callbackData,
                            bool compress, std::string_view sourceName, bool sourceInMemory);
  // Reads up to `count` bytes at the handle's position: the count read. Raises VELLUM_READERR when
  // no file is attached, or fewer bytes came back and `allowShort` is false.
  virtual int32_t Read(void* buffer, int32_t count, bool allowShort);
  // Writes `count` bytes at the handle's position (0 sets the end of the file there). Raises
  // VELLUM_WRITEERR when no file is attached or fewer bytes were written, or the file's own code
  // (VELLUM_OSEINVMEM for an in-memory file grown past 2,147,483,647 bytes).
  virtual void Write(const void* buffer, int32_t count);
  // Positioned transfers, under the file object's guard from the seek to the end of the
  // transfer. ReadAt reads up to `count` bytes at `offset`: the count read. It raises
  // VELLUM_READERR when the offset is negative or the seek fails or lands elsewhere, when Read
  // raises, or when fewer bytes came back and `allowShort` is false. WriteAt writes `count` bytes
  // at `offset` (0 bytes set the end of the file there); it raises VELLUM_WRITEERR when the offset
  // is negative or the seek fails or lands elsewhere, or what Write raises.
  int32_t ReadAt(int64_t offset, void* buffer, int32_t count, bool allowShort);
  void WriteAt(int64_t offset, const void* buffer, int32_t count);
  // Raises VELLUM_WRITEERR when the file reports failure.
  virtual void Flush();

  // Locks the region when `lock` is set, unlocks it otherwise: the success flag (false when
  // no file is attached). Never waits.
  bool LockRegion(bool lock, int64_t offset, int64_t length);
  // The new position (origin kSeekFrom*); 0 when no file is attached.
  int64_t Seek(int32_t origin, int64_t offset);
  // The file's size; the handle's position is the same afterwards. 0 when no file is
  // attached.
  int64_t GetSize();
  // The registry's exists for FileName and InMemory.
  bool Exists();
  // Take and release the file object's guard (re-entrant); nothing when no file is attached.
  void EnterFileLock();
  void LeaveFileLock();

  bool InMemory = false;
  TAbstractFile* File = nullptr;  // not owned
  std::string FileName;
  int32_t Handle = 0;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyAttribute = false;
  bool IsOpen = false;
  bool Temporary = false;
  // The rollback journal of the disk table this file belongs to, while its writes are
  // journaled (not owned; see TableJournal.h), and the file's slot in it. Writes, cuts and
  // copies into the file then go through the journal, and reads, sizes and flushes first send
  // the writes a batch holds back.
  TTableJournal* Journal = nullptr;
  int JournalSlot = 0;

 protected:
  // Raises `code` with the file name as the table name.
  [[noreturn]] void Raise(int32_t code) const;
  // Raises `code` for an open or a create the registry refused, with the file name as the
  // table name and the system's reason when a system call refused it.
  [[noreturn]] void RaiseRefusal(int32_t code) const;
  // Raises `code` for a transfer of the file that failed: the table is ErrorTableName(), and
  // the message ends with the system's reason (the file object's last error) and the file.
  [[noreturn]] void RaiseFailure(int32_t code) const;
  // The table name that ReadAt and WriteAt give their own failures (a seek that missed, a
  // short read): the file name unless a derived file names its table.
  virtual std::string ErrorTableName() const { return FileName; }

 private:
  // Moves the handle to `offset` from the start: whether it is there now.
  bool SeekTo(int64_t offset);
  // The process registry; raises VELLUM_NOTINITIALIZED when the engine has not started it.
  TFileList& Registry() const;
};

// Holds the guard of the handler's file object from construction to destruction (nothing
// when no file is attached at construction), so a raise between the two releases it.
class TFileLockScope {
 public:
  explicit TFileLockScope(const TFileHandler& handler) : file_(handler.File) {
    if (file_ != nullptr) file_->Enter();
  }
  ~TFileLockScope() {
    if (file_ != nullptr) file_->Leave();
  }
  TFileLockScope(const TFileLockScope&) = delete;
  TFileLockScope& operator=(const TFileLockScope&) = delete;

 private:
  TAbstractFile* const file_;
};

}  // namespace vellum
