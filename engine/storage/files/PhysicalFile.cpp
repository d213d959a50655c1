/*
 * Carries out opens, reads, writes, renames and region locks on one disk file with POSIX and Linux
 * calls, and turns errno values into engine codes. Opening or creating stats the path, opens it,
 * takes the flock and only then publishes the descriptor and adds a handle; reads, writes, flushes
 * and seeks then need both that descriptor and a known handle number. Handle-returning calls give
 * a negative engine code on failure, while the data calls give -1 or a short count and leave the
 * errno in lastError_. Methods hold the object's guard from their first line, since descriptor,
 * handle count, regions and last error change together.
 */
#include "engine/storage/files/PhysicalFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "engine/support/ErrorCodes.h"

namespace vellum {

// Gives the positive code; the file methods negate it through OSErrorCodeOf. EWOULDBLOCK is what a
// non-waiting flock reports when another opener holds the file, so a sharing conflict reads as
// access denied.
int32_t OSErrorToEngineCode(int osError) {
  switch (osError) {
    case ENOENT:
    case ENOTDIR:
      return VELLUM_OSENOENT;
    case EMFILE:
    case ENFILE:
      return VELLUM_OSEMFILE;
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK:
    case EISDIR:
      return VELLUM_OSEACCES;
    case EBADF:
      return VELLUM_OSEBADF;
    case ENOMEM:
      return VELLUM_OSENOMEM;
    case ENODEV:
    case ENXIO:
      return VELLUM_OSENODEV;
    case EXDEV:
      return VELLUM_OSENOTSAM;
    default:
      return VELLUM_OSUNKNOWN;
  }
}

namespace {

// A function-local static is built on first use, so a hook can be set even during static
// initialization.
TWriteFaultHook& FaultHook() {
  static TWriteFaultHook hook;
  return hook;
}
// Lets each write skip the std::function with one relaxed load when no hook is set. Relaxed order
// is enough because the hook changes only while no other thread uses the engine.
std::atomic<bool> faultHookSet{false};

}  // namespace

void SetWriteFaultHook(TWriteFaultHook hook) {
  faultHookSet = static_cast<bool>(hook);
  FaultHook() = std::move(hook);
}

TWriteFault InjectedWriteFault(std::string_view path) {
  if (!faultHookSet.load(std::memory_order_relaxed)) return TWriteFault::None;
  return FaultHook()(path);
}

namespace {

int32_t OSErrorCodeOf(int error) {
  return -OSErrorToEngineCode(error);
}

// A file whose mode grants writing to no one carries the read-only attribute. The mode, not
// access(2), decides, so the attribute reads the same for every user, root included.
bool HasReadOnlyAttribute(const struct stat& status) {
  return (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

TPhysicalFile::TPhysicalFile(std::string_view name, bool exclusive, bool temporary)
    : TAbstractFile(name, exclusive, temporary) {}

TPhysicalFile::~TPhysicalFile() {
  std::lock_guard lock(guard_);
  CloseDescriptor();
}

namespace {

// Kept per thread, so a failure on another thread cannot replace the number before it is reported.
// Failed() sets it; reads, writes, flushes and seeks touch only lastError_.
thread_local int lastSystemError = 0;

}  // namespace

int LastSystemError() {
  return lastSystemError;
}

void ClearLastSystemError() {
  lastSystemError = 0;
}

// Must run straight after the failing call, before anything else can change errno. ENOENT, for
// example, comes back as -VELLUM_OSENOENT, which callers tell from a handle number by its sign.
int32_t TPhysicalFile::Failed() {
  lastError_ = errno;
  lastSystemError = lastError_;
  return OSErrorCodeOf(lastError_);
}

void TPhysicalFile::CloseDescriptor() {
  if (descriptor_ >= 0) ::close(descriptor_);  // the system drops its flock and range locks
  descriptor_ = -1;
  regions_.clear();
}

int TPhysicalFile::Descriptor() {
  std::lock_guard lock(guard_);
  return descriptor_;
}

int64_t TPhysicalFile::GetSize() {
  std::lock_guard lock(guard_);
  struct stat status {};
  // The descriptor is asked first because it still answers for a temporary file whose name is
  // already unlinked.
  if (descriptor_ >= 0) return ::fstat(descriptor_, &status) == 0 ? status.st_size : -1;
  return ::stat(name_.c_str(), &status) == 0 ? status.st_size : -1;
}

int32_t TPhysicalFile::OpenHandle() {
  std::lock_guard lock(guard_);
  if (descriptor_ >= 0) return AddHandle();

  struct stat status {};
  if (::stat(name_.c_str(), &status) != 0) return Failed();
  if (S_ISDIR(status.st_mode)) return -VELLUM_OSEACCES;
  readOnlyAttribute_ = HasReadOnlyAttribute(status);
  // The attribute forces a read-only open even for root, whom the system would let open the file
  // for writing.
  readOnly_ = readOnlyAttribute_;

  int fd = ::open(name_.c_str(), (readOnly_ ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0 && !readOnly_) {
    // Read and write refused: settle for reading, with the same sharing.
    fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) readOnly_ = true;
  }
  if (fd < 0) return Failed();
  if (::flock(fd, (exclusive_ ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    // The result is taken before the close, which may overwrite errno.
    const int32_t result = Failed();
    ::close(fd);
    return result;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  // If the unlink fails, unlinked_ stays false and Remove still deletes the file by name.
  if (temporary_) unlinked_ = ::unlink(name_.c_str()) == 0;
  descriptor_ = fd;
  const int32_t number = AddHandle();
  // Without a handle no later release would close the descriptor, so it is closed here.
  if (number < 0) CloseDescriptor();
  return number;
}

int32_t TPhysicalFile::CreateNew() {
  std::lock_guard lock(guard_);
  if (descriptor_ >= 0) return -VELLUM_OSEACCES;

  struct stat status {};
  if (::stat(name_.c_str(), &status) == 0) {
    // Checked by hand because root could open a file with no write bits for writing and empty it.
    // When stat fails, the open below decides and reports the error.
    if (S_ISDIR(status.st_mode) || HasReadOnlyAttribute(status)) return -VELLUM_OSEACCES;
  }
  const int fd = ::open(name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Failed();
  // Unshared: take the exclusive lock before emptying, so a file another opener holds is
  // refused with its content intact.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd, 0) != 0) {
    const int32_t result = Failed();
    ::close(fd);
    return result;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  // Cleared because the same object may have unlinked an earlier temporary file, and this create
  // gives the name a file again.
  unlinked_ = false;
  if (temporary_) unlinked_ = ::unlink(name_.c_str()) == 0;
  readOnly_ = false;
  readOnlyAttribute_ = false;
  descriptor_ = fd;
  const int32_t number = AddHandle();
  if (number < 0) CloseDescriptor();
  return number;
}

void TPhysicalFile::ReleaseHandle(int32_t number) {
  std::lock_guard lock(guard_);
  // The base class goes first, so that the count tested next no longer includes this handle.
  TAbstractFile::ReleaseHandle(number);
  if (handleCount_ == 0) CloseDescriptor();
}

int32_t TPhysicalFile::RenameTo(std::string_view newName) {
  std::lock_guard lock(guard_);
  const std::string target(newName);
  // An unlinked file has no name on disk to move, so only name_ changes. Otherwise an open
  // descriptor stays valid, since a rename does not affect it.
  if (!unlinked_) {
    // Moving never replaces another file.
    if (::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      // EINVAL or ENOSYS means the file system or kernel lacks the no-replace flag, and the plain
      // rename below takes over. A taken name gives EEXIST, which maps to VELLUM_OSUNKNOWN, the
      // code the fallback returns too.
      if (errno != EINVAL && errno != ENOSYS) return Failed();
      struct stat status {};
      // lstat rather than stat, so a dangling symbolic link also counts as a taken name.
      if (::lstat(target.c_str(), &status) == 0) return -VELLUM_OSUNKNOWN;
      if (::rename(name_.c_str(), target.c_str()) != 0) return Failed();
    }
  }
  name_ = target;
  return 0;
}

int32_t TPhysicalFile::Remove() {
  std::lock_guard lock(guard_);
  if (unlinked_) return 0;
  if (::unlink(name_.c_str()) != 0) return Failed();
  return 0;
}

// Reads at the shared file position until count bytes arrive or the file ends. With 60 bytes left,
// a request for 100 returns 60 and lastError_ 0; an error after 60 bytes also returns 60, but with
// lastError_ set.
int32_t TPhysicalFile::ReadData(int32_t number, void* buffer, int32_t count) {
  std::lock_guard lock(guard_);
  lastError_ = 0;
  if (descriptor_ < 0 || HandleRecord(number) == nullptr || count < 0 ||
      (buffer == nullptr && count > 0))
    return -1;
  auto* bytes = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  while (done < count) {
    const ssize_t got = ::read(descriptor_, bytes + done, static_cast<size_t>(count - done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      lastError_ = errno;
      return done > 0 ? done : -1;
    }
    if (got == 0) break;
    done += static_cast<int32_t>(got);
  }
  return done;
}

int32_t TPhysicalFile::WriteData(int32_t number, const void* buffer, int32_t count) {
  std::lock_guard lock(guard_);
  lastError_ = 0;
  if (descriptor_ < 0 || HandleRecord(number) == nullptr || count < 0 ||
      (buffer == nullptr && count > 0))
    return -1;
  const TWriteFault fault = InjectedWriteFault(name_);
  // A zero-byte write is a cut and cannot be halved, so a Short fault makes it fail with EIO.
  if (fault == TWriteFault::Fail || fault == TWriteFault::NoSpace ||
      (fault == TWriteFault::Short && count == 0)) {
    errno = lastError_ = fault == TWriteFault::NoSpace ? ENOSPC : EIO;
    return -1;
  }
  if (fault == TWriteFault::Short) {
    // A Short write of 4096 bytes puts down 2048 and returns 2048, with lastError_ already EIO.
    count /= 2;
    lastError_ = EIO;
  }
  // Writing zero bytes cuts or extends the file to the current position: at position 512, a
  // 2000-byte file becomes 512 bytes long.
  if (count == 0) {
    // A one-byte write halves to zero; without this return it would fall into the truncation meant
    // for a requested zero.
    if (fault == TWriteFault::Short) return 0;
    const off_t position = ::lseek(descriptor_, 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(descriptor_, position) != 0) {
      lastError_ = errno;
      return -1;
    }
    return 0;
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  int32_t done = 0;
  while (done < count) {
    const ssize_t put = ::write(descriptor_, bytes + done, static_cast<size_t>(count - done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A regular file takes fewer bytes than asked only when it cannot take more.
      lastError_ = put < 0 ? errno : ENOSPC;
      return done > 0 ? done : -1;
    }
    done += static_cast<int32_t>(put);
  }
  return done;
}

bool TPhysicalFile::FlushData(int32_t number) {
  std::lock_guard lock(guard_);
  lastError_ = 0;
  if (descriptor_ < 0 || HandleRecord(number) == nullptr) return false;
  if (::fsync(descriptor_) == 0) return true;
  lastError_ = errno;
  return false;
}

int64_t TPhysicalFile::SeekData(int32_t number, int32_t origin, int64_t offset) {
  std::lock_guard lock(guard_);
  if (descriptor_ < 0 || HandleRecord(number) == nullptr) return -1;
  int whence = SEEK_SET;
  switch (origin) {
    case kSeekFromStart:
      whence = SEEK_SET;
      break;
    case kSeekFromCurrent:
      whence = SEEK_CUR;
      break;
    case kSeekFromEnd:
      whence = SEEK_END;
      break;
    default:
      return -1;
  }
  const off_t position = ::lseek(descriptor_, offset, whence);
  if (position < 0) lastError_ = errno;
  return position;
}

bool TPhysicalFile::LockRegion(int64_t offset, int64_t length) {
  std::lock_guard lock(guard_);
  if (descriptor_ < 0 || !ValidRegion(offset, length)) return false;
  // The end is inclusive: offset 100 and length 10 give 109. Subtracting first lets a region reach
  // the largest int64_t without overflow.
  const int64_t end = offset + (length - 1);
  // Asked before the system, which would grant an overlapping lock on the same descriptor.
  if (!RegionIsFree(offset, end)) return false;
  // Zeroed because open-file-description locks require l_pid to be 0.
  struct flock range {};
  range.l_type = readOnly_ ? F_RDLCK : F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = offset;
  range.l_len = length;
  if (::fcntl(descriptor_, F_OFD_SETLK, &range) != 0) return false;
  // Listed only once the system has granted the lock, so a refusal leaves no stray entry.
  regions_.push_back({.Start = offset, .End = end, .Length = length});
  return true;
}

bool TPhysicalFile::UnlockRegion(int64_t offset, int64_t length) {
  std::lock_guard lock(guard_);
  const int32_t index = FindRegion(offset, length);
  if (descriptor_ < 0 || index < 0) return false;
  struct flock range {};
  range.l_type = F_UNLCK;
  range.l_whence = SEEK_SET;
  range.l_start = offset;
  range.l_len = length;
  // The system lock goes first; if that fails, the region stays listed, and list and system still
  // agree.
  if (::fcntl(descriptor_, F_OFD_SETLK, &range) != 0) return false;
  regions_.erase(regions_.begin() + index);
  return true;
}

}  // namespace vellum
