// TPhysicalFile: a disk file reached through the operating system.
//
// Owned by the registry (TFileList). The first handle opens the file; later handles open
// nothing and share the one descriptor, and so its one file position; the last released
// handle closes it.
// Thread use: any thread; every operation takes the object's guard.
//
// Sharing: an exclusive open or any create holds flock(LOCK_EX), a shared open flock(LOCK_SH),
// both without waiting; a refusal is VELLUM_OSEACCES. Byte-range locks: open-file-description locks
// (F_OFD_SETLK, never waiting) keep other descriptors and processes out, and the object's own
// region list keeps its own handles apart, since locks taken through one descriptor never
// conflict with each other. A read-only descriptor takes shared (read) range locks, the only
// kind the system grants it.
// Temporary files are unlinked right after they are opened or created, so the system deletes
// them when the descriptor closes.
//
// Invariants:
//   1. The descriptor is open (>= 0) exactly while the handle count is above 0.
//   2. Every region in the list is also held as a system lock on the descriptor.
//   3. A create never empties a file that another descriptor holds shared or exclusive: the
//      sharing lock is taken before the file is truncated.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "engine/storage/files/AbstractFile.h"

namespace vellum {

// The engine code for an errno value: ENOENT, ENOTDIR VELLUM_OSENOENT; EMFILE, ENFILE
// VELLUM_OSEMFILE; EACCES, EPERM, EBUSY, ETXTBSY, EWOULDBLOCK, EISDIR VELLUM_OSEACCES; EBADF
// VELLUM_OSEBADF; ENOMEM VELLUM_OSENOMEM; ENODEV, ENXIO VELLUM_OSENODEV; EXDEV VELLUM_OSENOTSAM;
// any other VELLUM_OSUNKNOWN.
int32_t OSErrorToEngineCode(int osError);

// Fault injection for tests: the hook, when set, is asked before every write the file layer
// makes to a disk file (table files, backups and journals; a cut of a file counts as a write)
// with the file's name, and its answer happens to that write: it fails (EIO), writes only
// half of its bytes, or finds the disk full (ENOSPC). Set it only while no other thread uses
// the engine.
enum class TWriteFault { None, Fail, Short, NoSpace };
using TWriteFaultHook = std::function<TWriteFault(std::string_view path)>;
void SetWriteFaultHook(TWriteFaultHook hook);
// The hook's answer for a write to `path`; None when no hook is set.
TWriteFault InjectedWriteFault(std::string_view path);

// The system's error number of the last failed system call of an open, a create, a rename or
// a removal of a disk file on this thread (0: none since the last clear), for the message of
// the raise that follows; the registry clears it before each such operation.
int LastSystemError();
void ClearLastSystemError();

class TPhysicalFile : public TAbstractFile {
 public:
  TPhysicalFile(std::string_view name, bool exclusive, bool temporary);
  // Closes the descriptor when it is still open.
  ~TPhysicalFile() override;

  // The size of the open file (fstat) or of the named file (stat); -1 when neither works.
  int64_t GetSize() override;
  // Creates or empties the file for reading and writing, unshared, and opens a handle.
  int32_t CreateNew() override;
  // The first handle opens the file (read-write, or read-only when the file carries the
  // read-only attribute or a read-write open is refused); later ones open nothing.
  int32_t OpenHandle() override;
  // The last handle closes the descriptor; its regions go with it.
  void ReleaseHandle(int32_t number) override;
  // Moves the file; an existing file of the new name is not replaced (VELLUM_OSUNKNOWN).
  int32_t RenameTo(std::string_view newName) override;
  // Deletes the file (a temporary file already unlinked counts as deleted).
  int32_t Remove() override;
  int32_t ReadData(int32_t number, void* buffer, int32_t count) override;
  int32_t WriteData(int32_t number, const void* buffer, int32_t count) override;
  bool FlushData(int32_t number) override;
  int64_t SeekData(int32_t number, int32_t origin, int64_t offset) override;
  bool LockRegion(int64_t offset, int64_t length) override;
  bool UnlockRegion(int64_t offset, int64_t length) override;
  bool IsInMemory() const override { return false; }

  // The descriptor, -1 while the file is closed.
  int Descriptor();

 private:
  // Closes the descriptor and forgets the regions. Requires: the guard is held.
  void CloseDescriptor();
  // Keeps errno as the file's last error: minus its engine code. Requires: the guard is held.
  int32_t Failed();

  int descriptor_ = -1;
  bool unlinked_ = false;  // a temporary file whose name is already gone
};

}  // namespace vellum
