// A fault injector for whole programs, loaded with LD_PRELOAD: it counts the calls a program
// makes that change files (writes, flushes, cuts, renames, links, unlinks, creations, mode
// changes, closes) and makes the N-th of them fail with EIO or ENOSPC, or kills the program
// (SIGKILL) just before it. The fault harness (bench/faults.sh) and the kill harness
// (bench/crash.sh) run the vellum tool under it.
//
// Settings (environment):
//   VELLUM_FAULT_AT=N        the N-th counted call (from 1) takes the fault; unset: none
//   VELLUM_FAULT_ACTION=A    EIO, ENOSPC or kill (EIO by default)
//   VELLUM_FAULT_STICKY=1    every counted call from the N-th on fails, not only the N-th (a
//                            disk that stays full); closes and unlinks still go through
//   VELLUM_FAULT_OPS=a,b     the kinds counted: write, sync, truncate, rename, link, unlink,
//                            create, chmod, close (all of them by default)
//   VELLUM_FAULT_COUNT=PATH  at exit, writes "N" (the number of calls counted) to PATH
// Calls on descriptors 0 to 2 (the terminal, pipes of the harness) are not counted.
// A failed close still closes the descriptor, as the system's close does.
// Thread use: the counter is atomic; the tool is single-threaded anyway.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum { kWrite = 1, kSync = 2, kTruncate = 4, kRename = 8, kLink = 16, kUnlink = 32, kCreate = 64,
       kChmod = 128, kClose = 256, kAll = 511 };

static atomic_long counted;
static long faultAt = -1;
static int faultError = EIO;
static int faultKill = 0;
static int sticky = 0;
static int kinds = kAll;
static const char* countPath = NULL;

static void WriteCount(void) {
  if (countPath == NULL) return;
  FILE* out = fopen(countPath, "w");
  if (out == NULL) return;
  fprintf(out, "%ld\n", atomic_load(&counted));
  fclose(out);
}

__attribute__((constructor)) static void Start(void) {
  const char* at = getenv("VELLUM_FAULT_AT");
  if (at != NULL && *at != '\0') faultAt = atol(at);
  const char* action = getenv("VELLUM_FAULT_ACTION");
  if (action != NULL && strcmp(action, "ENOSPC") == 0) faultError = ENOSPC;
  if (action != NULL && strcmp(action, "kill") == 0) faultKill = 1;
  const char* stay = getenv("VELLUM_FAULT_STICKY");
  sticky = stay != NULL && strcmp(stay, "1") == 0;
  const char* ops = getenv("VELLUM_FAULT_OPS");
  if (ops != NULL && *ops != '\0') {
    static const struct {
      const char* name;
      int kind;
    } names[] = {{"write", kWrite}, {"sync", kSync},     {"truncate", kTruncate},
                 {"rename", kRename}, {"link", kLink},   {"unlink", kUnlink},
                 {"create", kCreate}, {"chmod", kChmod}, {"close", kClose}};
    kinds = 0;
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
      if (strstr(ops, names[i].name) != NULL) kinds |= names[i].kind;
  }
  countPath = getenv("VELLUM_FAULT_COUNT");
  if (countPath != NULL) atexit(WriteCount);
}

// Whether this call of `kind` fails (errno set); kills the process when that is the fault.
static int Faulted(int kind) {
  if ((kinds & kind) == 0) return 0;
  const long n = atomic_fetch_add(&counted, 1) + 1;
  if (faultAt < 1 || n < faultAt) return 0;
  if (n > faultAt && !(sticky && !faultKill && (kind & (kClose | kUnlink)) == 0)) return 0;
  if (faultKill) raise(SIGKILL);
  errno = faultError;
  return 1;
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* buffer, size_t count) {
  if (fd > 2 && Faulted(kWrite)) return -1;
  return REAL(write)(fd, buffer, count);
}
ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  if (fd > 2 && Faulted(kWrite)) return -1;
  return REAL(pwrite)(fd, buffer, count, offset);
}
ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  if (fd > 2 && Faulted(kWrite)) return -1;
  return REAL(pwrite64)(fd, buffer, count, offset);
}
ssize_t writev(int fd, const struct iovec* vector, int count) {
  if (fd > 2 && Faulted(kWrite)) return -1;
  return REAL(writev)(fd, vector, count);
}
int fsync(int fd) {
  if (fd > 2 && Faulted(kSync)) return -1;
  return REAL(fsync)(fd);
}
int fdatasync(int fd) {
  if (fd > 2 && Faulted(kSync)) return -1;
  return REAL(fdatasync)(fd);
}
int ftruncate(int fd, off_t length) {
  if (fd > 2 && Faulted(kTruncate)) return -1;
  return REAL(ftruncate)(fd, length);
}
int ftruncate64(int fd, off64_t length) {
  if (fd > 2 && Faulted(kTruncate)) return -1;
  return REAL(ftruncate64)(fd, length);
}
int rename(const char* from, const char* to) {
  if (Faulted(kRename)) return -1;
  return REAL(rename)(from, to);
}
int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  if (Faulted(kRename)) return -1;
  return REAL(renameat)(fromFolder, from, toFolder, to);
}
int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
  if (Faulted(kRename)) return -1;
  return REAL(renameat2)(fromFolder, from, toFolder, to, flags);
}
int link(const char* from, const char* to) {
  if (Faulted(kLink)) return -1;
  return REAL(link)(from, to);
}
int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
  if (Faulted(kLink)) return -1;
  return REAL(linkat)(fromFolder, from, toFolder, to, flags);
}
int unlink(const char* path) {
  if (Faulted(kUnlink)) return -1;
  return REAL(unlink)(path);
}
int unlinkat(int folder, const char* path, int flags) {
  if (Faulted(kUnlink)) return -1;
  return REAL(unlinkat)(folder, path, flags);
}
int chmod(const char* path, mode_t mode) {
  if (Faulted(kChmod)) return -1;
  return REAL(chmod)(path, mode);
}
int fchmod(int fd, mode_t mode) {
  if (fd > 2 && Faulted(kChmod)) return -1;
  return REAL(fchmod)(fd, mode);
}
int close(int fd) {
  if (fd > 2 && Faulted(kClose)) {
    const int error = errno;
    REAL(close)(fd);
    errno = error;
    return -1;
  }
  return REAL(close)(fd);
}

// A creation counts; an open that creates nothing does not.
static int OpenMode(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, int) : 0;
}
int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const int mode = OpenMode(flags, arguments);
  va_end(arguments);
  if ((flags & O_CREAT) != 0 && Faulted(kCreate)) return -1;
  return REAL(open)(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const int mode = OpenMode(flags, arguments);
  va_end(arguments);
  if ((flags & O_CREAT) != 0 && Faulted(kCreate)) return -1;
  return REAL(open64)(path, flags, mode);
}
int openat(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const int mode = OpenMode(flags, arguments);
  va_end(arguments);
  if ((flags & O_CREAT) != 0 && Faulted(kCreate)) return -1;
  return REAL(openat)(folder, path, flags, mode);
}
