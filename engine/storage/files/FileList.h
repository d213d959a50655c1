// TFileList: the process-wide registry of file objects, disk and in-memory.
//
// Ownership: the registry owns every file object in it. There is one instance for the
// process, made by StartFileList when the engine starts and freed by StopFileList when it
// stops, with every file object and so every in-memory file in it. Handlers must be closed
// before the registry stops.
// Thread use: any thread. Each operation holds the registry's guard (re-entrant) for its run,
// and takes a file object's guard inside it, never the other way round. A lookup by name is one
// probe of a hash table keyed by the name's comparison form, so the guard is held for a time
// that does not grow with the number of files; the opens, renames and deletes of disk files
// still make their operating-system call under it, so that no other thread sees a disk file
// half made.
//
// Results: 0 or a handle number on success, minus an engine error code on failure; a failed
// operation leaves the registry as it was.
//
// Matching: a file matches a name when it is of the requested kind and the names are equal
// once both are trimmed of leading and trailing spaces: case-insensitively (windows-1252
// letters) for in-memory files, byte for byte for disk files, whose file system decides.
// An in-memory file and a disk file of the same name are different files. A name that is
// empty after trimming or longer than 255 characters matches nothing and is refused with
// VELLUM_OSENOENT.
//
// Invariants:
//   1. At most one file object per kind and name.
//   2. A disk file object without handles stays only when a copy left it; the registry's
//      close frees a disk object with its last handle.
//   3. A non-temporary in-memory file stays, with its content, until it is deleted or the
//      registry stops; a temporary one leaves with its last close through the registry.
//   4. byName_ holds exactly one entry per file object, under the key NameKey(name, kind) of
//      the object's current name; files_ owns exactly the objects byName_ points to.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/storage/files/AbstractFile.h"

namespace vellum {

class TMemoryFileImage;

// Bytes moved per step of a copy.
inline constexpr int32_t kCopyChunkSize = 65536;

// Progress of a copy: the caller's data and the percentage done (0 to 100).
using TProgressCallback = void (*)(void* callbackData, int32_t percentage);

class TFileList {
 public:
  TFileList();
  // Frees every file object (closing disk files, releasing in-memory storage).
  ~TFileList();
  TFileList(const TFileList&) = delete;
  TFileList& operator=(const TFileList&) = delete;

  // Creates (or re-creates empty) a file, exclusive: the handle number; `file` is set to the
  // file object on success. -VELLUM_OSEACCES when the file has open handles.
  int32_t CreateFile(std::string_view name, bool inMemory, bool temporary, TAbstractFile*& file);

  // Opens a handle: the handle number; on success `file`, `readOnly` and `readOnlyAttribute`
  // report the file object and its flags. -VELLUM_OSENOENT for an in-memory name never created,
  // -VELLUM_OSEACCES when the file is open and it or the request is exclusive.
  int32_t OpenFile(std::string_view name, bool inMemory, bool temporary, bool exclusive,
                   TAbstractFile*& file, bool& readOnly, bool& readOnlyAttribute);

  // Closes one handle of a file object of that kind: 0; -VELLUM_OSENOENT when the object is not in
  // the registry or has no handles, -VELLUM_OSEBADF when it has no handle of that number.
  int32_t CloseFile(TAbstractFile* file, bool inMemory, int32_t handle);

  // 0; -VELLUM_OSEACCES when the file has open handles, -VELLUM_OSENOENT for an in-memory name not
  // in the registry. A disk name not in the registry is renamed on disk.
  int32_t RenameFile(std::string_view name, bool inMemory, std::string_view newName);

  // 0; -VELLUM_OSEACCES when the file has open handles, -VELLUM_OSENOENT for an in-memory name not
  // in the registry. A disk name not in the registry is deleted on disk.
  int32_t DeleteFile(std::string_view name, bool inMemory);

  // True when a matching file is in the registry, or, for a disk name, when the name exists
  // on disk and is not a directory.
  bool FileExists(std::string_view name, bool inMemory);

  // Copies the whole content of `source` (through its open handle `sourceHandle`) into a new
  // file `targetName`, 65,536 bytes at a time, each chunk deflated on its own (zlib level 9)
  // when `compress` is set. The callback, when given, gets `callbackData` and the rounded
  // percentage of source bytes read whenever it reached the last reported one plus
  // `progressStep`. A disk target is flushed at the end (its flush is part of the copy). The
  // target is left in the registry without handles. 0, or minus a code:
  // VELLUM_OSEACCES when the target is open, VELLUM_READERR when the source cannot be read,
  // VELLUM_WRITEERR when the target cannot be written, VELLUM_COMPRESS when a chunk cannot be
  // deflated.
  int32_t CopyOut(TAbstractFile* source, int32_t sourceHandle, int32_t progressStep,
                  TProgressCallback callback, void* callbackData, bool compress,
                  std::string_view targetName, bool targetInMemory);

  // The mirror of CopyOut: the content of the file `sourceName` (opened exclusively, left in
  // the registry without handles) replaces the content of `target` through its open handle
  // `targetHandle`, inflating the deflated chunks one after the other when `compress` is set.
  // The target ends where the copied content ends. 0, or minus a code: those of OpenFile,
  // VELLUM_READERR, VELLUM_WRITEERR, VELLUM_UNCOMPRESS when the source does not inflate.
  int32_t CopyIn(TAbstractFile* target, int32_t targetHandle, int32_t progressStep,
                 TProgressCallback callback, void* callbackData, bool compress,
                 std::string_view sourceName, bool sourceInMemory);
  // The system's error number of the read or write that failed the calling thread's last
  // CopyOut or CopyIn (0 when that copy failed otherwise, or did not fail).
  static int LastCopyError();

  // Makes a new in-memory file `name` whose content is the image's (shared until the file
  // writes a page, see TMemoryFile), left in the registry without handles, not temporary.
  // 0; -VELLUM_OSENOENT for a name refused, -VELLUM_OSEACCES when an in-memory file of that name
  // exists.
  int32_t CreateFileFromImage(std::string_view name, std::shared_ptr<const TMemoryFileImage> image);

  // The content of the in-memory file `name` as an image of its own; nullptr when there is no
  // such file or the memory cannot be had.
  std::shared_ptr<const TMemoryFileImage> FreezeFile(std::string_view name);

  // The content mark of the in-memory file `name` (see TMemoryFile::ContentMark); 0 when there
  // is no such file. Setting it on a file that does not exist does nothing.
  uint32_t ContentMark(std::string_view name);
  void SetContentMark(std::string_view name, uint32_t mark);

  // Number of file objects in the registry (for checks and tests).
  size_t Count();

 private:
  // The matching file object, or nullptr. Requires: the guard is held.
  TAbstractFile* Find(std::string_view trimmedName, bool inMemory) const;
  // Whether the registry holds that object, of that kind. Requires: the guard is held.
  bool Holds(const TAbstractFile* file, bool inMemory) const;
  // Takes ownership of a new object under its name. Raises std::bad_alloc (nothing changes).
  // Requires: the guard is held, no object of that name and kind is in the registry.
  void Insert(std::unique_ptr<TAbstractFile> file);
  // Frees the object. Requires: the guard is held, Holds(file).
  void Erase(TAbstractFile* file);

  std::recursive_mutex guard_;
  std::unordered_map<const TAbstractFile*, std::unique_ptr<TAbstractFile>> files_;
  std::unordered_map<std::string, TAbstractFile*> byName_;
};

// The name as the registry keeps it: trimmed of leading and trailing spaces.
std::string_view TrimFileName(std::string_view name);
// True when two trimmed names are the same file name for that kind.
bool SameFileName(std::string_view a, std::string_view b, bool inMemory);
// The comparison form of a trimmed name: two names are the same file name of a kind exactly
// when their keys are equal. The kind is part of the key.
std::string NameKey(std::string_view trimmedName, bool inMemory);

// Makes the process's registry when there is none (a second start keeps the one there is).
void StartFileList();
// Frees the process's registry with every file object in it; nothing when there is none.
void StopFileList();
// The process's registry; nullptr before StartFileList and after StopFileList.
TFileList* FileList();

}  // namespace vellum
