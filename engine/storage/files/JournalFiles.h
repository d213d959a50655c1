// The system calls of the journals (TableJournal.h, TableBuild.h), each checked: positioned
// reads and writes that go on after a partial transfer, flushes of files and of their folder,
// and the journal's own lock.
//
// Every function returns whether it succeeded and leaves the system's error number of the call
// that failed in errno (a write cut short by a full disk gives ENOSPC), so that the caller can
// raise with the reason. Writes ask the test fault hook (PhysicalFile.h) first, as the file
// layer's own writes do.
// Ownership: plain functions over descriptors the caller owns. Thread use: any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vellum {

// The whole buffer written at `offset` of `fd` (a file named `path`, for the fault hook).
bool WriteFully(const std::string& path, int fd, const uint8_t* bytes, size_t length,
                int64_t offset);
// Bytes read at `offset`: fewer than asked only at the end of the file; -1 on an error.
int64_t ReadFully(int fd, uint8_t* bytes, size_t length, int64_t offset);
// The folder part of a path, with its "/" ("." for a bare name).
std::string FolderOf(const std::string& path);
// Flushes the folder that holds `path` (fsync), so that a name made or removed in it stays.
bool SyncFolderOf(const std::string& path);
// Opens the file read-only and flushes its data (fdatasync); a missing file is an error.
bool SyncFile(const std::string& path);
// flock(LOCK_EX | LOCK_NB): false with errno EWOULDBLOCK when another description holds it.
bool LockJournal(int fd);
// unlink that counts a missing file as removed.
bool RemoveFile(const std::string& path);

}  // namespace vellum
