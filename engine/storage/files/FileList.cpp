/*
 * Keeps one shared file object per name and kind, in memory or on disk, and hands out handles on
 * it. One table owns the objects and a second finds them by name key; both change only under the
 * registry's guard, which is taken before a file object's own guard. That guard must be
 * re-entrant, because the copies hold it while they call CreateFile or OpenFile. Operations answer
 * negated engine codes instead of raising, and running out of memory becomes such a code where a
 * function catches it. StartFileList and StopFileList make and end the one process-wide registry
 * that FileList() hands out.
 */
#include "engine/storage/files/FileList.h"

#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <new>

#include "engine/storage/files/MemoryFile.h"
#include "engine/storage/files/PhysicalFile.h"
#include "engine/support/ErrorCodes.h"
#include "engine/support/NameCompare.h"

namespace vellum {
namespace {

// Expects a name that TrimFileName has already shortened, so a name of spaces alone arrives empty
// and is refused.
bool ValidName(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.size() <= kMaxFileNameLength;
}

std::unique_ptr<TAbstractFile> MakeFile(std::string_view name, bool inMemory, bool exclusive,
                                        bool temporary) {
  if (inMemory) return std::make_unique<TMemoryFile>(name, exclusive, temporary);
  return std::make_unique<TPhysicalFile>(name, exclusive, temporary);
}

// Releases a handle on its file object directly (not through the registry's close), so the
// object stays in the registry without handles.
class THandleRelease {
 public:
  THandleRelease(TAbstractFile* file, int32_t handle) : file_(file), handle_(handle) {}
  ~THandleRelease() { file_->ReleaseHandle(handle_); }
  THandleRelease(const THandleRelease&) = delete;
  THandleRelease& operator=(const THandleRelease&) = delete;

 private:
  TAbstractFile* file_;
  int32_t handle_;
};

// Reports copy progress in steps of `step` percent.
class TProgress {
 public:
  TProgress(int32_t step, TProgressCallback callback, void* data, int64_t size)
      : step_(step), callback_(callback), data_(data), size_(size) {}

  // Rounds to a whole percentage and reports once it is at least one step past the last report.
  // With a size of 1,000 and a step of 25, the first 100 bytes give 10 and stay silent; 200 more
  // give 30, which is reported, and the next report waits for 55. An empty file counts as 100 at
  // once, which also avoids a division by zero.
  void Advance(int64_t bytes) {
    done_ += bytes;
    if (callback_ == nullptr) return;
    int64_t percentage = 100;
    if (size_ > 0)
      percentage = std::llround(static_cast<double>(done_) * 100.0 / static_cast<double>(size_));
    if (percentage > 100) percentage = 100;
    if (percentage >= last_ + step_) {
      last_ = static_cast<int32_t>(percentage);
      callback_(data_, last_);
    }
  }

 private:
  int32_t step_;
  TProgressCallback callback_;
  void* data_;
  int64_t size_;
  int64_t done_ = 0;
  int32_t last_ = 0;
};

// Deflates one chunk on its own, level 9: the compressed length, or -1.
int64_t DeflateChunk(const uint8_t* in, int32_t count, std::vector<uint8_t>& out) {
  // The length goes in as the room in the output buffer and comes back as the bytes used. The
  // buffer must have compressBound of the chunk size, or data that does not shrink would fail
  // here.
  uLongf length = static_cast<uLongf>(out.size());
  if (compress2(out.data(), &length, in, static_cast<uLong>(count), 9) != Z_OK) return -1;
  return static_cast<int64_t>(length);
}

}  // namespace

// Strips spaces only, not tabs, and keeps those inside: "  a b " becomes "a b". The result points
// into the caller's text, so it must not outlive it.
std::string_view TrimFileName(std::string_view name) {
  const size_t first = name.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::string_view();
  const size_t last = name.find_last_not_of(' ');
  return name.substr(first, last - first + 1);
}

bool SameFileName(std::string_view a, std::string_view b, bool inMemory) {
  return inMemory ? SameTextLocale(a, b) : SameTextExact(a, b);
}

// The prefix keeps the two kinds apart in one table: "Orders" on disk has the key "DOrders", while
// the in-memory key is "M" and the name's UpperLocaleName form.
std::string NameKey(std::string_view trimmedName, bool inMemory) {
  // The key's form follows SameFileName, so one probe finds what the comparison matches.
  return (inMemory ? "M" : "D") +
         (inMemory ? UpperLocaleName(trimmedName) : std::string(trimmedName));
}

TFileList::TFileList() = default;

TFileList::~TFileList() {
  std::lock_guard lock(guard_);
  // The name index goes first, because it holds plain pointers to the objects that the second
  // table owns.
  byName_.clear();
  files_.clear();
}

// The caller holds the guard and passes a trimmed name; an untrimmed one would give a key that no
// entry has.
TAbstractFile* TFileList::Find(std::string_view trimmedName, bool inMemory) const {
  const auto found = byName_.find(NameKey(trimmedName, inMemory));
  return found == byName_.end() ? nullptr : found->second;
}

bool TFileList::Holds(const TAbstractFile* file, bool inMemory) const {
  return file != nullptr && file->IsInMemory() == inMemory && files_.count(file) > 0;
}

// Callers have looked the name up first. For a name already present, emplace would keep the old
// entry, and the new object would be owned but never found by name.
void TFileList::Insert(std::unique_ptr<TAbstractFile> file) {
  TAbstractFile* const object = file.get();
  const auto named = byName_.emplace(NameKey(object->Name(), object->IsInMemory()), object);
  try {
    files_.emplace(object, std::move(file));
  } catch (...) {
    // Keeps invariant 4 when the second table cannot grow; the caller sees the same failure.
    byName_.erase(named.first);
    throw;
  }
}

void TFileList::Erase(TAbstractFile* file) {
  // The key is built from the object's own name, so this has to happen before the next line
  // destroys the object.
  byName_.erase(NameKey(file->Name(), file->IsInMemory()));
  files_.erase(file);
}

// Objects without handles count too, such as an in-memory file that is closed but still keeps its
// content.
size_t TFileList::Count() {
  std::lock_guard lock(guard_);
  return files_.size();
}

int32_t TFileList::CreateFile(std::string_view name, bool inMemory, bool temporary,
                              TAbstractFile*& file) try {
  std::lock_guard lock(guard_);
  // Clears what an earlier call left, so that a system error read after a refusal belongs to this
  // call.
  ClearLastSystemError();
  const std::string_view trimmed = TrimFileName(name);
  if (!ValidName(trimmed)) return -VELLUM_OSENOENT;
  if (TAbstractFile* found = Find(trimmed, inMemory)) {
    std::lock_guard fileLock(found->Guard());
    // A file in use is never emptied under its users; without handles, the existing object is
    // reused for the new file.
    if (found->HandleCount() > 0) return -VELLUM_OSEACCES;
    const bool wasExclusive = found->Exclusive();
    const bool wasTemporary = found->Temporary();
    // A created file is exclusive until its handles are gone. The old flags are kept aside because
    // a failed creation leaves the object registered as it was.
    found->SetFlags(true, temporary);
    const int32_t handle = found->CreateNew();
    if (handle < 0) {
      found->SetFlags(wasExclusive, wasTemporary);
      return handle;
    }
    file = found;
    return handle;
  }
  std::unique_ptr<TAbstractFile> made = MakeFile(trimmed, inMemory, true, temporary);
  const int32_t handle = made->CreateNew();
  if (handle < 0) return handle;
  TAbstractFile* const object = made.get();
  // Registered only after the file was created, so a failed creation leaves no entry behind.
  Insert(std::move(made));
  file = object;
  return handle;
} catch (const std::bad_alloc&) {
  // A function's own catch block runs after its locals are destroyed, so the guards are already
  // released here.
  return -VELLUM_OSENOMEM;
}

int32_t TFileList::OpenFile(std::string_view name, bool inMemory, bool temporary, bool exclusive,
                            TAbstractFile*& file, bool& readOnly, bool& readOnlyAttribute) try {
  std::lock_guard lock(guard_);
  ClearLastSystemError();
  const std::string_view trimmed = TrimFileName(name);
  if (!ValidName(trimmed)) return -VELLUM_OSENOENT;
  TAbstractFile* target = Find(trimmed, inMemory);
  int32_t handle = 0;
  if (target != nullptr) {
    std::lock_guard fileLock(target->Guard());
    if (target->HandleCount() > 0) {
      // Sharing needs both sides to agree: a second shared open gets another handle, but an
      // exclusive request, or an exclusive holder, is refused.
      if (target->Exclusive() || exclusive) return -VELLUM_OSEACCES;
      handle = target->OpenHandle();
    } else {
      const bool wasExclusive = target->Exclusive();
      const bool wasTemporary = target->Temporary();
      // With no handles left, the flags of the last user no longer matter and this request sets
      // them; they return only if the open fails.
      target->SetFlags(exclusive, temporary);
      handle = target->OpenHandle();
      if (handle < 0) target->SetFlags(wasExclusive, wasTemporary);
    }
    if (handle < 0) return handle;
  } else {
    // An in-memory file exists only as a registry entry, so a missing entry means there is no such
    // file. A disk file may exist without one and gets its object now.
    if (inMemory) return -VELLUM_OSENOENT;
    auto made = std::make_unique<TPhysicalFile>(trimmed, exclusive, temporary);
    handle = made->OpenHandle();
    if (handle < 0) return handle;
    target = made.get();
    Insert(std::move(made));
  }
  file = target;
  readOnly = target->ReadOnly();
  readOnlyAttribute = target->ReadOnlyAttribute();
  return handle;
} catch (const std::bad_alloc&) {
  return -VELLUM_OSENOMEM;
}

// Closing the last handle drops a disk file's object, or a temporary in-memory file with its
// content. Any other in-memory file stays registered, since its object is the only place its
// content lives.
int32_t TFileList::CloseFile(TAbstractFile* file, bool inMemory, int32_t handle) {
  std::lock_guard lock(guard_);
  if (!Holds(file, inMemory)) return -VELLUM_OSENOENT;
  {
    std::lock_guard fileLock(file->Guard());
    if (file->HandleCount() == 0) return -VELLUM_OSENOENT;
    if (file->FindHandle(handle) < 0) return -VELLUM_OSEBADF;
    file->ReleaseHandle(handle);
    if (file->HandleCount() > 0) return 0;
    // A temporary in-memory file is looked for by no one after its last close: it goes, and
    // its storage with it, as a temporary disk file does.
    if (inMemory && !file->Temporary()) return 0;
  }
  // The block above has ended, so the object's guard is released before Erase destroys the object
  // that contains it.
  Erase(file);
  return 0;
}

int32_t TFileList::RenameFile(std::string_view name, bool inMemory, std::string_view newName) {
  std::lock_guard lock(guard_);
  const std::string_view trimmed = TrimFileName(name);
  const std::string_view trimmedNew = TrimFileName(newName);
  if (!ValidName(trimmed) || !ValidName(trimmedNew)) return -VELLUM_OSENOENT;
  TAbstractFile* const found = Find(trimmed, inMemory);
  // Finding the same object under both names is allowed: an in-memory name that changes only in
  // ways its key ignores is still a rename, not a clash.
  TAbstractFile* const clash = Find(trimmedNew, inMemory);
  if (found != nullptr) {
    std::lock_guard fileLock(found->Guard());
    if (found->HandleCount() > 0) return -VELLUM_OSEACCES;
    // A move never replaces another file, in memory or on disk.
    if (clash != nullptr && clash != found) return -VELLUM_OSUNKNOWN;
    // The name index follows the rename; the new key is made before anything changes.
    std::string newKey = NameKey(trimmedNew, inMemory);
    const std::string oldKey = NameKey(trimmed, inMemory);
    // Room in the table is made before the file is renamed, so the insert that follows the rename
    // does not have to rehash.
    if (newKey != oldKey) byName_.reserve(byName_.size() + 1);
    const int32_t result = found->RenameTo(trimmedNew);
    if (result < 0) return result;
    if (newKey != oldKey) {
      byName_.erase(oldKey);
      byName_.emplace(std::move(newKey), found);
    }
    return result;
  }
  if (inMemory) return -VELLUM_OSENOENT;
  if (clash != nullptr) return -VELLUM_OSUNKNOWN;
  // The registry has no object for this disk file, so a passing one does the rename and is never
  // registered. The clash test above sees only registered targets; one that exists solely on disk
  // is for RenameTo to detect.
  TPhysicalFile onDisk(trimmed, false, false);
  return onDisk.RenameTo(trimmedNew);
}

int32_t TFileList::DeleteFile(std::string_view name, bool inMemory) {
  std::lock_guard lock(guard_);
  const std::string_view trimmed = TrimFileName(name);
  if (!ValidName(trimmed)) return -VELLUM_OSENOENT;
  if (TAbstractFile* found = Find(trimmed, inMemory)) {
    {
      std::lock_guard fileLock(found->Guard());
      if (found->HandleCount() > 0) return -VELLUM_OSEACCES;
      const int32_t result = found->Remove();
      // A file that could not be removed keeps its entry, so the registry still matches what
      // exists.
      if (result < 0) return result;
    }
    // Erase waits until the inner block has released the object's guard, because the guard is
    // destroyed with the object.
    Erase(found);
    return 0;
  }
  if (inMemory) return -VELLUM_OSENOENT;
  TPhysicalFile onDisk(trimmed, false, false);
  return onDisk.Remove();
}

bool TFileList::FileExists(std::string_view name, bool inMemory) {
  const std::string_view trimmed = TrimFileName(name);
  if (!ValidName(trimmed)) return false;
  {
    std::lock_guard lock(guard_);
    // A registered file counts as existing without a look at the disk.
    if (Find(trimmed, inMemory) != nullptr) return true;
  }
  // The file system answers for itself; the registry's guard is not held for it.
  if (inMemory) return false;
  // The system call needs a terminated string, which a view into the caller's text does not
  // promise.
  const std::string path(trimmed);
  struct stat status {};
  // A directory of this name is not a file, and a failed query for whatever reason answers false.
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

namespace {

// The system's error number behind the last failed copy of this thread (0: none).
thread_local int lastCopyError = 0;

}  // namespace

// The value is kept per thread, so it must be read on the thread that ran the copy, before that
// thread starts another.
int TFileList::LastCopyError() {
  return lastCopyError;
}

int32_t TFileList::CopyOut(TAbstractFile* source, int32_t sourceHandle, int32_t progressStep,
                           TProgressCallback callback, void* callbackData, bool compress,
                           std::string_view targetName, bool targetInMemory) try {
  std::lock_guard lock(guard_);
  if (source == nullptr || !Holds(source, source->IsInMemory())) return -VELLUM_OSENOENT;
  std::lock_guard sourceLock(source->Guard());
  if (source->FindHandle(sourceHandle) < 0) return -VELLUM_OSEBADF;
  lastCopyError = 0;

  // Both buffers are allocated before the target is created, so running out of memory here leaves
  // no target behind. The second is sized for the worst case of one compressed chunk.
  std::vector<uint8_t> chunk(kCopyChunkSize);
  std::vector<uint8_t> packed(compress ? compressBound(kCopyChunkSize) : 0);
  const std::string_view trimmedTarget = TrimFileName(targetName);
  // Must be noted before CreateFile, which registers the target either way; a failed copy uses it
  // to remove only an object that this call added.
  const bool targetWasKept =
      ValidName(trimmedTarget) && Find(trimmedTarget, targetInMemory) != nullptr;

  TAbstractFile* target = nullptr;
  // Copying a file onto itself is refused here, because the source's open handle makes CreateFile
  // answer VELLUM_OSEACCES.
  const int32_t targetHandle = CreateFile(targetName, targetInMemory, false, target);
  if (targetHandle < 0) {
    lastCopyError = LastSystemError();
    return targetHandle;
  }

  int32_t result = 0;
  {
    // The inner block ends this handle before the cleanup below may erase the target, since the
    // release still uses the object.
    THandleRelease release(target, targetHandle);
    const int64_t size = source->SeekData(sourceHandle, kSeekFromEnd, 0);
    // The source is read from its start wherever the caller's handle stood, and that earlier
    // position is not restored.
    source->SeekData(sourceHandle, kSeekFromStart, 0);
    // The callback runs while the registry's guard and the source's guard are held, so registry
    // calls from other threads wait until the copy ends.
    TProgress progress(progressStep, callback, callbackData, size);
    for (;;) {
      // A read shorter than a chunk ends the loop. When the size is an exact multiple of the chunk
      // size, one more read returns 0, writes nothing and ends it.
      const int32_t got = source->ReadData(sourceHandle, chunk.data(), kCopyChunkSize);
      if (got < 0) {
        lastCopyError = source->LastError();
        result = -VELLUM_READERR;
        break;
      }
      if (got > 0) {
        const uint8_t* bytes = chunk.data();
        int64_t length = got;
        if (compress) {
          length = DeflateChunk(chunk.data(), got, packed);
          if (length < 0) {
            result = -VELLUM_COMPRESS;
            break;
          }
          bytes = packed.data();
        }
        const int32_t count = static_cast<int32_t>(length);
        if (target->WriteData(targetHandle, bytes, count) != count) {
          lastCopyError = target->LastError();
          result = -VELLUM_WRITEERR;
          break;
        }
      }
      // Counts source bytes, not compressed ones, because the total was taken from the source.
      progress.Advance(got);
      if (got < kCopyChunkSize) break;
    }
    // A copy on disk is a copy only once the system has it: its flush is the copy's last
    // write, and a failure there fails the copy.
    if (result == 0 && !targetInMemory && !target->FlushData(targetHandle)) {
      lastCopyError = target->LastError();
      result = -VELLUM_WRITEERR;
    }
  }
  if (result < 0 && !targetWasKept) {
    // The target this copy made leaves again; a disk file keeps what was written.
    if (Holds(target, targetInMemory)) Erase(target);
  }
  // After success the target stays registered without handles, so an in-memory copy can be opened
  // by name later.
  return result;
} catch (const std::bad_alloc&) {
  return -VELLUM_OSENOMEM;
}

int32_t TFileList::CopyIn(TAbstractFile* target, int32_t targetHandle, int32_t progressStep,
                          TProgressCallback callback, void* callbackData, bool compress,
                          std::string_view sourceName, bool sourceInMemory) try {
  std::lock_guard lock(guard_);
  if (target == nullptr || !Holds(target, target->IsInMemory())) return -VELLUM_OSENOENT;
  std::lock_guard targetLock(target->Guard());
  if (target->FindHandle(targetHandle) < 0) return -VELLUM_OSEBADF;
  lastCopyError = 0;

  std::vector<uint8_t> chunk(kCopyChunkSize);
  std::vector<uint8_t> unpacked(compress ? kCopyChunkSize : 0);

  TAbstractFile* source = nullptr;
  bool readOnly = false;
  bool readOnlyAttribute = false;
  // The source is opened exclusively, so a file that has handles is refused. That also rules out
  // the target as its own source, since the target holds a handle.
  const int32_t sourceHandle =
      OpenFile(sourceName, sourceInMemory, false, true, source, readOnly, readOnlyAttribute);
  if (sourceHandle < 0) {
    lastCopyError = LastSystemError();
    return sourceHandle;
  }
  // Declared before the source's lock, so on every return the lock goes first and the handle after
  // it, both still under the registry's guard. The object itself stays registered, which keeps an
  // in-memory source's content.
  THandleRelease release(source, sourceHandle);
  std::lock_guard sourceLock(source->Guard());

  const int64_t size = source->SeekData(sourceHandle, kSeekFromEnd, 0);
  source->SeekData(sourceHandle, kSeekFromStart, 0);
  // The target is overwritten in place from its start, so a failure partway leaves new content in
  // front of what remains of the old.
  if (target->SeekData(targetHandle, kSeekFromStart, 0) != 0) return -VELLUM_WRITEERR;
  TProgress progress(progressStep, callback, callbackData, size);

  z_stream inflater{};
  if (compress && inflateInit(&inflater) != Z_OK) return -VELLUM_UNCOMPRESS;
  // Ends the inflater on every return below. It is declared after a successful inflateInit and
  // does nothing for a plain copy, which never initialized the stream.
  struct TInflaterEnd {
    z_stream* stream;
    bool active;
    ~TInflaterEnd() {
      if (active) inflateEnd(stream);
    }
  } inflaterEnd{&inflater, compress};

  // A failed transfer keeps its file's system error for the raise that follows.
  auto readFailed = [&] {
    lastCopyError = source->LastError();
    return -VELLUM_READERR;
  };
  auto writeFailed = [&] {
    lastCopyError = target->LastError();
    return -VELLUM_WRITEERR;
  };
  for (;;) {
    const int32_t got = source->ReadData(sourceHandle, chunk.data(), kCopyChunkSize);
    if (got < 0) return readFailed();
    if (!compress) {
      if (got > 0 && target->WriteData(targetHandle, chunk.data(), got) != got)
        return writeFailed();
    } else {
      // The source is a run of deflate streams, one per chunk of the original; each knows
      // its own end, so they inflate one after the other across read boundaries.
      inflater.next_in = chunk.data();
      inflater.avail_in = static_cast<uInt>(got);
      // One chunk of input can expand to more than one output buffer, so each turn offers an empty
      // buffer and writes out what it received until the input is used up.
      while (inflater.avail_in > 0) {
        inflater.next_out = unpacked.data();
        inflater.avail_out = static_cast<uInt>(unpacked.size());
        const int status = inflate(&inflater, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) return -VELLUM_UNCOMPRESS;
        const int32_t produced = static_cast<int32_t>(unpacked.size() - inflater.avail_out);
        if (produced > 0 && target->WriteData(targetHandle, unpacked.data(), produced) != produced)
          return writeFailed();
        // The reset prepares for the next chunk's stream and keeps the unread input. It also sets
        // total_in back to 0, on which the check after the loop relies: a value above 0 there
        // means a stream began and did not end.
        if (status == Z_STREAM_END && inflateReset(&inflater) != Z_OK) return -VELLUM_UNCOMPRESS;
      }
      // Input is used up, but a stream may still hold output for a full buffer.
      for (;;) {
        // With no input left, Z_BUF_ERROR only says that nothing more can be produced, so it is
        // accepted here, unlike above. A turn that yields no bytes ends the loop.
        inflater.next_out = unpacked.data();
        inflater.avail_out = static_cast<uInt>(unpacked.size());
        const int status = inflate(&inflater, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
          return -VELLUM_UNCOMPRESS;
        const int32_t produced = static_cast<int32_t>(unpacked.size() - inflater.avail_out);
        if (produced > 0 && target->WriteData(targetHandle, unpacked.data(), produced) != produced)
          return writeFailed();
        if (status == Z_STREAM_END && inflateReset(&inflater) != Z_OK) return -VELLUM_UNCOMPRESS;
        if (produced == 0) break;
      }
    }
    // Counts the bytes read from the source, which are compressed bytes when inflating, to match
    // the size measured above.
    progress.Advance(got);
    if (got < kCopyChunkSize) break;
  }
  // A stream cut short is not a valid copy.
  if (compress && inflater.total_in > 0) return -VELLUM_UNCOMPRESS;
  // The target ends where the copied content ends, whatever it held before.
  if (target->WriteData(targetHandle, nullptr, 0) != 0) return writeFailed();
  return 0;
} catch (const std::bad_alloc&) {
  return -VELLUM_OSENOMEM;
}

int32_t TFileList::CreateFileFromImage(std::string_view name,
                                       std::shared_ptr<const TMemoryFileImage> image) try {
  const std::string_view trimmed = TrimFileName(name);
  if (!ValidName(trimmed) || image == nullptr) return -VELLUM_OSENOENT;
  // The file is made before the guard is taken: its page table is the one part of a clone
  // whose size grows with the book.
  auto made = std::make_unique<TMemoryFile>(trimmed, false, false, std::move(image));
  std::lock_guard lock(guard_);
  // Unlike CreateFile, this refuses any registered name, even one without handles. The lock was
  // declared after the new object, so the guard is released before a refused object is destroyed.
  if (Find(trimmed, true) != nullptr) return -VELLUM_OSEACCES;
  Insert(std::move(made));
  return 0;
} catch (const std::bad_alloc&) {
  return -VELLUM_OSENOMEM;
}

std::shared_ptr<const TMemoryFileImage> TFileList::FreezeFile(std::string_view name) try {
  const std::string_view trimmed = TrimFileName(name);
  if (!ValidName(trimmed)) return nullptr;
  std::lock_guard lock(guard_);
  TAbstractFile* const found = Find(trimmed, true);
  if (found == nullptr) return nullptr;
  // The cast holds because in-memory entries are only ever made as TMemoryFile. A null result can
  // mean a bad name, no such file or no memory, and the caller cannot tell which.
  return static_cast<TMemoryFile*>(found)->Freeze();
} catch (const std::bad_alloc&) {
  return nullptr;
}

uint32_t TFileList::ContentMark(std::string_view name) {
  const std::string_view trimmed = TrimFileName(name);
  if (!ValidName(trimmed)) return 0;
  std::lock_guard lock(guard_);
  TAbstractFile* const found = Find(trimmed, true);
  // A mark of 0 cannot be told apart from a missing file.
  return found == nullptr ? 0 : static_cast<TMemoryFile*>(found)->ContentMark();
}

void TFileList::SetContentMark(std::string_view name, uint32_t mark) {
  const std::string_view trimmed = TrimFileName(name);
  if (!ValidName(trimmed)) return;
  std::lock_guard lock(guard_);
  TAbstractFile* const found = Find(trimmed, true);
  // A missing file is passed over silently, so a caller that must know has to check for the file
  // itself.
  if (found != nullptr) static_cast<TMemoryFile*>(found)->SetContentMark(mark);
}

namespace {

// A local static is built on first use, so the lock works even when another file's static
// initialization starts the registry.
std::mutex& StartLock() {
  static std::mutex lock;
  return lock;
}

// Owns the registry and is touched only under StartLock; other code goes through the atomic
// pointer below, which needs no lock.
std::unique_ptr<TFileList>& Instance() {
  static std::unique_ptr<TFileList> instance;
  return instance;
}

std::atomic<TFileList*> current{nullptr};

}  // namespace

void StartFileList() {
  std::lock_guard lock(StartLock());
  // A second start keeps the running registry, so pointers and handles already given out stay
  // valid.
  if (Instance()) return;
  Instance() = std::make_unique<TFileList>();
  // Published only once the registry is fully built, so a reader sees either null or a usable
  // object.
  current.store(Instance().get());
}

void StopFileList() {
  std::lock_guard lock(StartLock());
  // Cleared before the registry is destroyed, so later callers get null. A pointer fetched earlier
  // is dead after the reset, so its users must have finished by then.
  current.store(nullptr);
  Instance().reset();
}

// Null before the start and after the stop, so callers test the result before using it.
TFileList* FileList() {
  return current.load();
}

}  // namespace vellum
