/*
 * Wraps POSIX calls for positioned transfers, flushes, a lock and removal, so that a caller gets a
 * plain result and finds the reason for a failure in errno. Transfers use pread and pwrite, which
 * leave the descriptor's own position alone. The functions keep no state between calls.
 */
#include "engine/storage/files/JournalFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "engine/storage/files/PhysicalFile.h"

namespace vellum {

bool WriteFully(const std::string& path, int fd, const uint8_t* bytes, size_t length,
                int64_t offset) {
  const TWriteFault fault = InjectedWriteFault(path);
  if (fault == TWriteFault::Fail || fault == TWriteFault::NoSpace) {
    errno = fault == TWriteFault::NoSpace ? ENOSPC : EIO;
    return false;
  }
  if (fault == TWriteFault::Short) {
    // Half of it lands, and the write reports the failure.
    const ssize_t put = ::pwrite(fd, bytes, length / 2, offset);
    (void)put;
    errno = EIO;
    return false;
  }
  // Goes on after what each pwrite took: if 60 of 100 bytes land, the next call writes 40 at
  // offset + 60.
  while (length > 0) {
    const ssize_t put = ::pwrite(fd, bytes, length, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    if (put == 0) {
      errno = ENOSPC;  // a regular file takes fewer bytes only when it cannot take more
      return false;
    }
    bytes += put;
    length -= static_cast<size_t>(put);
    offset += put;
  }
  return true;
}

int64_t ReadFully(int fd, uint8_t* bytes, size_t length, int64_t offset) {
  int64_t done = 0;
  while (length > 0) {
    const ssize_t got = ::pread(fd, bytes, length, offset);
    if (got < 0 && errno == EINTR) continue;
    // An error discards the count so far: the caller gets -1, not a partial length.
    if (got < 0) return -1;
    if (got == 0) break;
    bytes += got;
    length -= static_cast<size_t>(got);
    offset += got;
    done += got;
  }
  return done;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Keeping the slash makes "/a" give "/" rather than an empty path.
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

bool SyncFolderOf(const std::string& path) {
  const int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  // close may overwrite errno, so the reason fsync left is carried across it.
  const int error = errno;
  ::close(fd);  // read-only: its close flushes nothing
  errno = error;
  return synced;
}

bool SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fdatasync(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  return synced;
}

bool LockJournal(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // LOCK_NB makes a held lock fail at once; only a call interrupted by a signal is repeated.
    if (errno != EINTR) return false;
  }
}

bool RemoveFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace vellum
