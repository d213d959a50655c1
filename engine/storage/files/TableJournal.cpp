#include "engine/storage/files/TableJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "engine/storage/files/AbstractFile.h"
#include "engine/storage/files/FileHandler.h"
#include "engine/storage/files/JournalFiles.h"
#include "engine/storage/files/PhysicalFile.h"
#include "engine/storage/files/TableBuild.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"
#include "engine/support/LittleEndian.h"

namespace vellum {

namespace {

constexpr char kMagic[8] = {'V', 'L', 'M', 'J', 'R', 'N', 'L', '1'};
constexpr char kSwapMagic[8] = {'V', 'L', 'M', 'S', 'W', 'A', 'P', '1'};
// Eight bytes of magic, three 8-byte sizes at offsets 8, 16 and 24, and at 32 a CRC over the first
// 32 bytes.
constexpr int kHeaderSize = 36;
// The slot is in byte 0, followed by three zero bytes; the file offset is at 4, the data length at
// 12, and at 16 a CRC over the first 16 bytes and the data.
constexpr int kRecordHeaderSize = 20;
constexpr int64_t kBlock = 4096;
// Room for 256 blocks. It bounds the buffer Save builds, and RollBack takes a greater length as
// the end of the usable records.
constexpr int64_t kMaxRecordBytes = int64_t(1) << 20;

// Passing an earlier result as crc continues that checksum, which lets a record's CRC cover the
// bytes on both sides of its own field.
uint32_t Crc(uint32_t crc, const uint8_t* bytes, size_t length) {
  return static_cast<uint32_t>(::crc32(crc, bytes, static_cast<uInt>(length)));
}

// The descriptor of a handler's disk file, -1 when it has none.
int DescriptorOf(TFileHandler* file) {
  if (file == nullptr || !file->IsOpen || file->File == nullptr) return -1;
  // A file object that is not a TPhysicalFile gives -1, and Save and Commit treat that as a
  // failure.
  auto* physical = dynamic_cast<TPhysicalFile*>(file->File);
  return physical == nullptr ? -1 : physical->Descriptor();
}

// Sets the flag when the scope is left by an exception.
class TFailureMark {
 public:
  explicit TFailureMark(bool& failed) : failed_(failed), exceptions_(std::uncaught_exceptions()) {}
  ~TFailureMark() {
    // Compared with the count at construction, so an exception already in flight then does not set
    // the flag.
    if (std::uncaught_exceptions() > exceptions_) failed_ = true;
  }
  TFailureMark(const TFailureMark&) = delete;
  TFailureMark& operator=(const TFailureMark&) = delete;

 private:
  bool& failed_;
  int exceptions_;
};

// Closes a descriptor at the end of a scope.
struct TCloser {
  int fd = -1;
  TCloser() = default;
  explicit TCloser(int descriptor) : fd(descriptor) {}
  ~TCloser() {
    if (fd >= 0) ::close(fd);
  }
  TCloser(const TCloser&) = delete;
  TCloser& operator=(const TCloser&) = delete;
};

// Raises `code` for a failed system call on `file` with the system's error number.
[[noreturn]] void RaiseFor(uint16_t code, const std::string& table, const std::string& file,
                           int error) {
  RaiseEngineError(code, {.table = table, .file = file, .systemError = error});
}

}  // namespace

TTableJournal::TTableJournal(std::string path, std::array<TFileHandler*, kFiles> files,
                             std::string table)
    : path_(std::move(path)), files_(files), table_(std::move(table)) {}

TTableJournal::~TTableJournal() {
  if (descriptor_ >= 0) ::close(descriptor_);  // the journal stays for the next opener
}

void TTableJournal::Fail(int slot, uint16_t code) {
  const int error = errno;
  failed_ = true;
  const TFileHandler* file = slot >= 0 && slot < kFiles ? files_[size_t(slot)] : nullptr;
  RaiseFor(code, table_, file != nullptr ? file->FileName : path_, error);
}

void TTableJournal::Begin() {
  // A journal left by a writer that died while others kept the table open is not ours to
  // overwrite: it waits for an opener that holds the table alone.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    RaiseFor(error == EEXIST ? VELLUM_OSEACCES : VELLUM_WRITEERR, table_, path_, error);
  }
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  for (int slot = 0; slot < kFiles; ++slot) {
    TFileHandler* file = files_[size_t(slot)];
    TFileState& state = state_[size_t(slot)];
    state = TFileState{};
    state.originalSize =
        file != nullptr && file->IsOpen && file->File != nullptr ? file->File->GetSize() : -1;
    StoreLE<int64_t>(header + 8 + 8 * slot, state.originalSize);
  }
  StoreLE<uint32_t>(header + 32, Crc(0, header, 32));
  if (!LockJournal(fd) || !WriteFully(path_, fd, header, sizeof header, 0)) {
    const int error = errno;
    ::unlink(path_.c_str());  // nothing of the table changed under it
    ::close(fd);
    RaiseFor(VELLUM_WRITEERR, table_, path_, error);
  }
  descriptor_ = fd;
  end_ = kHeaderSize;
  // The header and the folder entry are flushed with the first records, before any table
  // byte changes.
  synced_ = false;
  folderSynced_ = false;
}

void TTableJournal::Save(int slot, int64_t offset, int64_t length) {
  TFileState& state = state_[size_t(slot)];
  const int64_t limit = std::min(offset + length, state.originalSize);
  if (offset >= limit) return;
  TFileHandler* file = files_[size_t(slot)];
  const int source = DescriptorOf(file);
  if (source < 0) {
    errno = EBADF;
    Fail(slot, VELLUM_WRITEERR);
  }
  std::vector<uint8_t> record;
  // Runs of blocks not saved yet become one record each.
  for (int64_t block = offset / kBlock; block * kBlock < limit;) {
    if (state.savedBlocks.count(block) != 0) {
      ++block;
      continue;
    }
    int64_t last = block;
    while ((last + 1) * kBlock < limit && state.savedBlocks.count(last + 1) == 0 &&
           (last + 2 - block) * kBlock <= kMaxRecordBytes)
      ++last;
    const int64_t from = block * kBlock;
    const int64_t to = std::min((last + 1) * kBlock, state.originalSize);
    const size_t n = static_cast<size_t>(to - from);
    record.assign(kRecordHeaderSize + n, 0);
    const int64_t got = ReadFully(source, record.data() + kRecordHeaderSize, n, from);
    if (got != static_cast<int64_t>(n)) {
      if (got >= 0) errno = EIO;  // the file is shorter than its size a moment ago
      Fail(slot, VELLUM_READERR);
    }
    record[0] = static_cast<uint8_t>(slot);
    StoreLE<int64_t>(record.data() + 4, from);
    StoreLE<uint32_t>(record.data() + 12, static_cast<uint32_t>(n));
    const uint32_t crc = Crc(Crc(0, record.data(), 16), record.data() + kRecordHeaderSize, n);
    StoreLE<uint32_t>(record.data() + 16, crc);
    if (!WriteFully(path_, descriptor_, record.data(), record.size(), end_))
      Fail(-1, VELLUM_WRITEERR);
    end_ += static_cast<int64_t>(record.size());
    synced_ = false;
    for (int64_t b = block; b <= last; ++b) state.savedBlocks.insert(b);
    block = last + 1;
  }
}

void TTableJournal::SyncJournal() {
  if (synced_) return;
  if (::fdatasync(descriptor_) != 0) Fail(-1, VELLUM_WRITEERR);
  if (!folderSynced_ && !SyncFolderOf(path_)) Fail(-1, VELLUM_WRITEERR);
  folderSynced_ = true;
  synced_ = true;
}

void TTableJournal::Send(int slot, int64_t offset, const uint8_t* bytes, int32_t count) {
  TFileHandler* file = files_[size_t(slot)];
  if (file == nullptr || file->File == nullptr) {
    errno = EBADF;
    Fail(slot, VELLUM_WRITEERR);
  }
  TAbstractFile& object = *file->File;
  std::lock_guard lock(object.Guard());
  const int64_t position = object.SeekData(file->Handle, kSeekFromCurrent, 0);
  if (object.SeekData(file->Handle, kSeekFromStart, offset) != offset) {
    errno = object.LastError();
    Fail(slot, VELLUM_WRITEERR);
  }
  const int32_t done = object.WriteData(file->Handle, bytes, count);
  const int error = object.LastError();
  object.SeekData(file->Handle, kSeekFromStart, position);
  errno = error;
  if (done < -1) Fail(slot, static_cast<uint16_t>(-done));
  if (done != count) Fail(slot, VELLUM_WRITEERR);
}

void TTableJournal::Write(int slot, const void* buffer, int32_t count) {
  TFileHandler* file = files_[size_t(slot)];
  if (file == nullptr || file->File == nullptr || count < 0) {
    errno = EBADF;
    Fail(slot, VELLUM_WRITEERR);
  }
  TFailureMark mark(failed_);
  if (!Active()) Begin();
  TAbstractFile& object = *file->File;
  std::lock_guard lock(object.Guard());
  const int64_t position = object.SeekData(file->Handle, kSeekFromCurrent, 0);
  if (position < 0) {
    errno = object.LastError();
    Fail(slot, VELLUM_WRITEERR);
  }
  TFileState& state = state_[size_t(slot)];
  if (count == 0) {
    // A cut: everything from the position to the original end is saved, and nothing held may
    // land beyond the cut afterwards.
    Drain();
    Save(slot, position, std::max<int64_t>(state.originalSize - position, 0));
    SyncJournal();
    state.written = true;
    const int32_t done = object.WriteData(file->Handle, nullptr, 0);
    if (done != 0) {
      errno = object.LastError();
      Fail(slot, VELLUM_WRITEERR);
    }
    return;
  }
  Save(slot, position, count);
  state.written = true;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  if (batchDepth_ > 0) {
    held_.push_back({slot, position, std::vector<uint8_t>(bytes, bytes + count)});
    // The position moves as if the bytes were written.
    if (object.SeekData(file->Handle, kSeekFromStart, position + count) != position + count) {
      errno = object.LastError();
      Fail(slot, VELLUM_WRITEERR);
    }
    return;
  }
  SyncJournal();
  const int32_t done = object.WriteData(file->Handle, bytes, count);
  errno = object.LastError();
  if (done < -1) Fail(slot, static_cast<uint16_t>(-done));
  if (done != count) Fail(slot, VELLUM_WRITEERR);
}

void TTableJournal::BeforeReplace(int slot) {
  TFileHandler* file = files_[size_t(slot)];
  if (file == nullptr || file->File == nullptr) {
    errno = EBADF;
    Fail(slot, VELLUM_WRITEERR);
  }
  TFailureMark mark(failed_);
  if (!Active()) Begin();
  Drain();
  Save(slot, 0, state_[size_t(slot)].originalSize);
  SyncJournal();
  state_[size_t(slot)].written = true;
}

void TTableJournal::Drain() {
  if (held_.empty()) return;
  TFailureMark mark(failed_);
  // The undo records must be on disk before the first held write reaches a table file.
  SyncJournal();
  std::vector<THeldWrite> held;
  // Emptied before sending, so writes left over after an exception are not sent by a later Drain.
  // They go out in the order they were made, so the later of two overlapping writes wins.
  held.swap(held_);
  for (const THeldWrite& write : held)
    Send(write.slot, write.offset, write.bytes.data(), static_cast<int32_t>(write.bytes.size()));
}

void TTableJournal::Commit() {
  if (!Active()) return;
  // After a failed write the files may hold part of it: only a rollback mends them.
  if (failed_) {
    errno = 0;
    Fail(-1, VELLUM_WRITEERR);
  }
  TFailureMark mark(failed_);
  Drain();
  for (int slot = 0; slot < kFiles; ++slot) {
    if (!state_[size_t(slot)].written) continue;
    const int fd = DescriptorOf(files_[size_t(slot)]);
    if (fd < 0) errno = EBADF;
    if (fd < 0 || ::fdatasync(fd) != 0) Fail(slot, VELLUM_WRITEERR);
  }
  // The journal goes while its lock is still held, so that nobody settles it in between.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) Fail(-1, VELLUM_WRITEERR);
  ::close(descriptor_);  // flushed or unlinked: its close flushes nothing
  descriptor_ = -1;
  for (TFileState& state : state_) state = TFileState{};
}

bool TTableJournal::Abandon() {
  held_.clear();
  batchDepth_ = 0;
  for (TFileState& state : state_) state = TFileState{};
  failed_ = false;
  if (descriptor_ < 0) return false;
  ::close(descriptor_);  // the journal itself stays on disk for the rollback
  descriptor_ = -1;
  return true;
}

TTableJournal::TBatch::TBatch(TTableJournal* journal)
    : journal_(journal), exceptions_(std::uncaught_exceptions()) {
  // Batches nest: the depth is counted, and only the outermost one to end sends or drops the held
  // writes.
  if (journal_ != nullptr) ++journal_->batchDepth_;
}

TTableJournal::TBatch::~TBatch() noexcept(false) {
  if (journal_ == nullptr || journal_->batchDepth_ == 0) return;
  --journal_->batchDepth_;
  if (journal_->batchDepth_ > 0) return;
  // Left by an exception of its own (not one that was already in flight when it began, as when
  // a table is closed while its cursor unwinds).
  if (std::uncaught_exceptions() > exceptions_) {
    // The batch failed: its held writes are dropped, as a failed write would have been. The
    // journal still covers everything that reached the files.
    journal_->held_.clear();
    return;
  }
  journal_->Drain();
}

int TTableJournal::BeginCreation(const std::string& path, const std::array<bool, kFiles>& existed,
                                 const std::string& table) {
  // New files replace whatever a journal left would have restored, unless its writer lives.
  if (const int old = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); old >= 0) {
    TCloser closer(old);
    if (!LockJournal(old)) RaiseFor(VELLUM_OSEACCES, table, path, errno);
    if (!RemoveFile(path)) RaiseFor(VELLUM_WRITEERR, table, path, errno);
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) RaiseFor(VELLUM_WRITEERR, table, path, errno);
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  for (int slot = 0; slot < kFiles; ++slot)
    StoreLE<int64_t>(header + 8 + 8 * slot, existed[size_t(slot)] ? -1 : -2);
  StoreLE<uint32_t>(header + 32, Crc(0, header, 32));
  const bool written = LockJournal(fd) && WriteFully(path, fd, header, sizeof header, 0) &&
                       ::fdatasync(fd) == 0 && SyncFolderOf(path);
  if (!written) {
    const int error = errno;
    ::unlink(path.c_str());
    ::close(fd);
    RaiseFor(VELLUM_WRITEERR, table, path, error);
  }
  return fd;
}

void TTableJournal::AdoptCreation(int descriptor, const std::array<bool, kFiles>& existed) {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = descriptor;
  for (int slot = 0; slot < kFiles; ++slot) {
    TFileState& state = state_[size_t(slot)];
    state = TFileState{};
    // A created file has no original bytes to save; an existing one takes no part.
    state.originalSize = existed[size_t(slot)] ? -1 : 0;
    state.written = !existed[size_t(slot)] && files_[size_t(slot)] != nullptr;
  }
  end_ = kHeaderSize;
  synced_ = true;
  folderSynced_ = true;
  failed_ = false;
}

namespace {

// The moves of a swap journal; false when it was never flushed whole.
bool ReadSwap(int fd, std::vector<std::pair<std::string, std::string>>& moves) {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> chunk(65536);
  for (int64_t at = 0;;) {
    const int64_t got = ReadFully(fd, chunk.data(), chunk.size(), at);
    if (got < 0) return false;
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    at += got;
  }
  if (bytes.size() < 12 || std::memcmp(bytes.data(), kSwapMagic, 8) != 0) return false;
  const size_t end = bytes.size() - 4;
  if (LoadLE<uint32_t>(bytes.data() + end) != Crc(0, bytes.data(), end)) return false;
  size_t at = 8;
  auto take = [&](std::string& text) {
    if (at + 4 > end) return false;
    const uint32_t length = LoadLE<uint32_t>(bytes.data() + at);
    at += 4;
    if (length > end - at) return false;
    text.assign(reinterpret_cast<const char*>(bytes.data() + at), length);
    at += length;
    return true;
  };
  while (at < end) {
    std::pair<std::string, std::string> move;
    if (!take(move.first) || !take(move.second)) return false;
    moves.push_back(std::move(move));
  }
  return true;
}

// Rolls a swap journal forward: every move whose source still exists is made again.
void FinishSwap(int fd, const std::string& path, const std::string& table) {
  std::vector<std::pair<std::string, std::string>> moves;
  if (!ReadSwap(fd, moves)) return;  // never flushed whole: nothing moved
  for (const auto& [from, to] : moves) {
    if (from.empty()) {
      if (!RemoveFile(to)) RaiseFor(VELLUM_WRITEERR, table, to, errno);
    } else if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      RaiseFor(VELLUM_WRITEERR, table, to, errno);
    }
  }
  if (!SyncFolderOf(path)) RaiseFor(VELLUM_WRITEERR, table, FolderOf(path), errno);
}

// Writes back what a rollback journal saved and cuts the files to their sizes. Requires: the
// header's checksum holds.
void RollBackRecords(int fd, const std::string& path, const uint8_t* header,
                     const std::array<std::string, 3>& files, const std::string& table) {
  constexpr int kFiles = TTableJournal::kFiles;
  std::array<TCloser, kFiles> targets;
  std::array<int64_t, kFiles> sizes{};
  for (int slot = 0; slot < kFiles; ++slot) {
    const std::string& name = files[size_t(slot)];
    sizes[size_t(slot)] = LoadLE<int64_t>(header + 8 + 8 * slot);
    if (sizes[size_t(slot)] == -2) {
      // Made by the write: it goes.
      if (!RemoveFile(name)) RaiseFor(VELLUM_WRITEERR, table, name, errno);
      continue;
    }
    if (sizes[size_t(slot)] < 0) continue;
    targets[size_t(slot)].fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    if (targets[size_t(slot)].fd < 0) RaiseFor(VELLUM_WRITEERR, table, name, errno);
  }
  std::vector<uint8_t> bytes;
  for (int64_t at = kHeaderSize;;) {
    uint8_t head[kRecordHeaderSize];
    const int64_t got = ReadFully(fd, head, sizeof head, at);
    if (got < 0) RaiseFor(VELLUM_READERR, table, path, errno);
    if (got != kRecordHeaderSize) break;
    const int slot = head[0];
    const int64_t offset = LoadLE<int64_t>(head + 4);
    const uint32_t length = LoadLE<uint32_t>(head + 12);
    if (slot >= kFiles || length == 0 || length > kMaxRecordBytes || offset < 0) break;
    bytes.resize(length);
    const int64_t read = ReadFully(fd, bytes.data(), length, at + kRecordHeaderSize);
    if (read < 0) RaiseFor(VELLUM_READERR, table, path, errno);
    if (read != int64_t(length)) break;
    if (Crc(Crc(0, head, 16), bytes.data(), length) != LoadLE<uint32_t>(head + 16)) break;
    const int target = targets[size_t(slot)].fd;
    const std::string& name = files[size_t(slot)];
    if (target < 0) RaiseFor(VELLUM_WRITEERR, table, name, EBADF);
    if (!WriteFully(name, target, bytes.data(), length, offset))
      RaiseFor(VELLUM_WRITEERR, table, name, errno);
    at += kRecordHeaderSize + int64_t(length);
  }
  for (int slot = 0; slot < kFiles; ++slot) {
    const int target = targets[size_t(slot)].fd;
    if (target < 0) continue;
    const std::string& name = files[size_t(slot)];
    if (::ftruncate(target, sizes[size_t(slot)]) != 0 || ::fdatasync(target) != 0)
      RaiseFor(VELLUM_WRITEERR, table, name, errno);
  }
}

}  // namespace

TRecovery TTableJournal::Recover(const std::string& path,
                                 const std::array<std::string, kFiles>& files,
                                 const std::string& table, bool tableHeld) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return TRecovery::None;
    RaiseFor(VELLUM_WRITEERR, table, path, errno);
  }
  TCloser journal(fd);
  // Its writer's lock: a live writer's journal is not settled under it.
  if (!LockJournal(fd)) {
    if (errno == EWOULDBLOCK) return TRecovery::Busy;
    RaiseFor(VELLUM_WRITEERR, table, path, errno);
  }
  uint8_t magic[8] = {};
  const int64_t got = ReadFully(fd, magic, sizeof magic, 0);
  if (got < 0) RaiseFor(VELLUM_READERR, table, path, errno);

  TRecovery outcome = TRecovery::RolledBack;
  if (got == 8 && std::memcmp(magic, kSwapMagic, 8) == 0) {
    // A swap is finished, not undone: the new table was whole before its first move.
    FinishSwap(fd, path, table);
    outcome = TRecovery::Finished;
  } else if (got == 8 && IsBuildJournal(magic)) {
    outcome = SettleBuild(fd, path, table);
  } else {
    // A rollback journal undoes writes under which other openers may have read: it is rolled
    // back only by its writer or by an opener that holds the table alone.
    TCloser dataLock;
    if (!tableHeld) {
      dataLock.fd = ::open(files[0].c_str(), O_RDONLY | O_CLOEXEC);
      if (dataLock.fd < 0 && errno != ENOENT) RaiseFor(VELLUM_WRITEERR, table, files[0], errno);
      // A creation that died before the data file was made: nobody can hold what is not there.
      if (dataLock.fd >= 0 && ::flock(dataLock.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return TRecovery::Busy;
        RaiseFor(VELLUM_WRITEERR, table, files[0], errno);
      }
    }
    uint8_t header[kHeaderSize];
    const int64_t read = ReadFully(fd, header, sizeof header, 0);
    if (read < 0) RaiseFor(VELLUM_READERR, table, path, errno);
    const bool headerWhole = read == kHeaderSize && std::memcmp(header, kMagic, 8) == 0 &&
                             LoadLE<uint32_t>(header + 32) == Crc(0, header, 32);
    if (headerWhole) {
      bool created = false;
      for (int slot = 0; slot < kFiles; ++slot)
        created = created || LoadLE<int64_t>(header + 8 + 8 * slot) == -2;
      RollBackRecords(fd, path, header, files, table);
      if (created) outcome = TRecovery::Removed;
    }
  }
  if (!RemoveFile(path)) RaiseFor(VELLUM_WRITEERR, table, path, errno);
  if (!SyncFolderOf(path)) RaiseFor(VELLUM_WRITEERR, table, FolderOf(path), errno);
  return outcome;
}

}  // namespace vellum
