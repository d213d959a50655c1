/*
 * Turns an engine object's file requests into calls on the process registry and on the shared file
 * object behind its handle, and turns negative results into raised errors. Open and Create take a
 * file object and a handle from the registry, the transfers use that pair, and Close gives it
 * back. While a journal is attached, writes go to it, and operations that need the file's full
 * content drain it first. ReadAt and WriteAt join a seek and a transfer under the file object's
 * guard, which Seek, Read and Write do not take themselves.
 */
#include "engine/storage/files/FileHandler.h"

#include "engine/storage/files/PhysicalFile.h"
#include "engine/storage/files/TableJournal.h"
#include "engine/support/EngineError.h"

namespace vellum {

TFileHandler::TFileHandler(std::string_view fileName, bool inMemory, bool exclusive, bool temporary)
    : InMemory(inMemory), FileName(fileName), Exclusive(exclusive), Temporary(temporary) {}

TFileHandler::~TFileHandler() {
  Close();
}

void TFileHandler::Raise(int32_t code) const {
  RaiseEngineError(static_cast<uint16_t>(code), {.table = FileName});
}

// The registry clears the system error at the start of an open or a create, so the value read here
// belongs to the refused call. In-memory files report 0, because a system error has no bearing on
// them.
void TFileHandler::RaiseRefusal(int32_t code) const {
  RaiseEngineError(static_cast<uint16_t>(code),
                   {.table = FileName, .systemError = InMemory ? 0 : LastSystemError()});
}

void TFileHandler::RaiseFailure(int32_t code) const {
  const int error = File != nullptr ? File->LastError() : 0;
  RaiseEngineError(static_cast<uint16_t>(code),
                   {.table = ErrorTableName(), .file = FileName, .systemError = error});
}

// Close asks FileList() directly instead, since it also runs from the destructor, where a raise
// would end the program.
TFileList& TFileHandler::Registry() const {
  TFileList* registry = FileList();
  if (registry == nullptr) Raise(VELLUM_NOTINITIALIZED);
  return *registry;
}

void TFileHandler::Open() {
  if (IsOpen) return;
  if (!Exists()) Raise(VELLUM_OSENOENT);
  // The results go into locals first, so a refused open leaves the handler's fields as they were.
  TAbstractFile* file = nullptr;
  bool readOnly = false;
  bool readOnlyAttribute = false;
  const int32_t handle = Registry().OpenFile(FileName, InMemory, Temporary, Exclusive, file,
                                             readOnly, readOnlyAttribute);
  if (handle < 0) RaiseRefusal(-handle);
  File = file;
  Handle = handle;
  ReadOnly = readOnly;
  ReadOnlyAttribute = readOnlyAttribute;
  IsOpen = true;
}

void TFileHandler::Close() {
  Journal = nullptr;
  if (Handle != 0 && File != nullptr) {
    // A registry stopped under an open handler has freed the file object already.
    if (TFileList* registry = FileList()) registry->CloseFile(File, InMemory, Handle);
  }
  File = nullptr;
  Handle = 0;
  IsOpen = false;
}

void TFileHandler::Create() {
  TAbstractFile* file = nullptr;
  // The registry refuses a name that still has handles, so a handler already open under FileName
  // raises here and keeps the handle it has.
  const int32_t handle = Registry().CreateFile(FileName, InMemory, Temporary, file);
  if (handle < 0) RaiseRefusal(-handle);
  File = file;
  Handle = handle;
  ReadOnly = false;
  ReadOnlyAttribute = false;
  IsOpen = true;
}

void TFileHandler::Delete() {
  // The registry refuses while the file has handles, this handler's own included, so Close comes
  // first.
  const int32_t result = Registry().DeleteFile(FileName, InMemory);
  if (result < 0) Raise(-result);
}

void TFileHandler::Rename(std::string_view newName) {
  const int32_t result = Registry().RenameFile(FileName, InMemory, newName);
  if (result < 0) Raise(-result);
  // Taken only after the registry has renamed the file, so a refused rename leaves the handler on
  // the old name.
  FileName = std::string(newName);
}

void TFileHandler::CopyToFile(int32_t progressStep, TProgressCallback callback, void* callbackData,
                              bool compress, std::string_view targetName, bool targetInMemory) {
  if (!IsOpen) return;
  if (Journal != nullptr) Journal->Drain();
  const int32_t result = Registry().CopyOut(File, Handle, progressStep, callback, callbackData,
                                            compress, targetName, targetInMemory);
  if (result < 0) {
    const int error = Registry().LastCopyError();
    RaiseEngineError(static_cast<uint16_t>(-result),
                     {.table = ErrorTableName(),
                      .file = result == -VELLUM_READERR ? std::string_view(FileName) : targetName,
                      .systemError = error});
  }
}

void TFileHandler::CopyFromFile(int32_t progressStep, TProgressCallback callback,
                                void* callbackData, bool compress, std::string_view sourceName,
                                bool sourceInMemory) {
  if (!IsOpen) return;
  // CopyIn writes to the file object directly, past Journal->Write, so the journal has to hear of
  // the replacement before the first byte changes.
  if (Journal != nullptr) Journal->BeforeReplace(JournalSlot);
  const int32_t result = Registry().CopyIn(File, Handle, progressStep, callback, callbackData,
                                           compress, sourceName, sourceInMemory);
  if (result < 0) {
    const int error = Registry().LastCopyError();
    RaiseEngineError(static_cast<uint16_t>(-result),
                     {.table = ErrorTableName(),
                      .file = result == -VELLUM_READERR ? sourceName : std::string_view(FileName),
                      .systemError = error});
  }
}

int32_t TFileHandler::Read(void* buffer, int32_t count, bool allowShort) {
  if (File == nullptr) Raise(VELLUM_READERR);
  if (Journal != nullptr) Journal->Drain();
  const int32_t done = File->ReadData(Handle, buffer, count);
  // A result below -1 is a negated engine code, while -1 is a plain failure that becomes
  // VELLUM_READERR. With a count of 512, a result of 100 raises too unless allowShort is set.
  if (done < -1) RaiseFailure(-done);
  if (done < 0 || (done < count && !allowShort)) RaiseFailure(VELLUM_READERR);
  return done;
}

void TFileHandler::Write(const void* buffer, int32_t count) {
  if (File == nullptr) Raise(VELLUM_WRITEERR);
  if (Journal != nullptr) {
    Journal->Write(JournalSlot, buffer, count);
    return;
  }
  const int32_t done = File->WriteData(Handle, buffer, count);
  if (done < -1) RaiseFailure(-done);
  if (done < count || done < 0) RaiseFailure(VELLUM_WRITEERR);
}

bool TFileHandler::SeekTo(int64_t offset) {
  // A failed seek answers -1, which a request for offset -1 would take for success.
  return offset >= 0 && Seek(kSeekFromStart, offset) == offset;
}

int32_t TFileHandler::ReadAt(int64_t offset, void* buffer, int32_t count, bool allowShort) {
  int32_t done;
  {
    const TFileLockScope lock(*this);
    if (!SeekTo(offset)) RaiseFailure(VELLUM_READERR);
    // Read is told to accept a short count so that the shortage is raised below, after the guard
    // is released and without a system error, since a short count is not a failed call.
    done = Read(buffer, count, true);
  }
  if (done < count && !allowShort)
    RaiseEngineError(VELLUM_READERR, {.table = ErrorTableName(), .file = FileName});
  return done;
}

void TFileHandler::WriteAt(int64_t offset, const void* buffer, int32_t count) {
  const TFileLockScope lock(*this);
  if (!SeekTo(offset)) RaiseFailure(VELLUM_WRITEERR);
  Write(buffer, count);
}

void TFileHandler::Flush() {
  if (File == nullptr) return;
  if (Journal != nullptr) Journal->Drain();
  if (!File->FlushData(Handle)) RaiseFailure(VELLUM_WRITEERR);
}

bool TFileHandler::LockRegion(bool lock, int64_t offset, int64_t length) {
  if (File == nullptr) return false;
  return lock ? File->LockRegion(offset, length) : File->UnlockRegion(offset, length);
}

int64_t TFileHandler::Seek(int32_t origin, int64_t offset) {
  if (File == nullptr) return 0;
  // Only a seek from the end depends on the file's length, which held-back writes may still
  // extend.
  if (Journal != nullptr && origin == kSeekFromEnd) Journal->Drain();
  return File->SeekData(Handle, origin, offset);
}

int64_t TFileHandler::GetSize() {
  if (File == nullptr) return 0;
  if (Journal != nullptr) Journal->Drain();
  // Held across the three seeks, because a disk file's handles share one position.
  std::lock_guard lock(File->Guard());
  // From position 100 in a file of 4,096 bytes the seeks answer 100, then 4,096, and the last one
  // returns to 100.
  const int64_t position = File->SeekData(Handle, kSeekFromCurrent, 0);
  const int64_t size = File->SeekData(Handle, kSeekFromEnd, 0);
  File->SeekData(Handle, kSeekFromStart, position);
  return size;
}

bool TFileHandler::Exists() {
  return Registry().FileExists(FileName, InMemory);
}

void TFileHandler::EnterFileLock() {
  if (File != nullptr) File->Enter();
}

void TFileHandler::LeaveFileLock() {
  if (File != nullptr) File->Leave();
}

}  // namespace vellum
