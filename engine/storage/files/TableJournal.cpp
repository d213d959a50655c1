/*
 * Keeps an undo journal beside a table's files so that a failed or interrupted write can be put
 * back. Write and BeforeReplace start the journal when needed, save original blocks as checksummed
 * records and flush them before table bytes change. Commit flushes the changed files and then
 * deletes the journal; RollBack copies the records back and restores the old sizes. A batch holds
 * writes in memory so that many can share one journal flush. Creation journals mark files to
 * delete, and swap journals list moves that RollBack completes instead of undoing.
 */
#include "engine/storage/files/TableJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "engine/storage/files/AbstractFile.h"
#include "engine/storage/files/FileHandler.h"
#include "engine/storage/files/PhysicalFile.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"
#include "engine/support/LittleEndian.h"

namespace vellum {

namespace {

constexpr char kMagic[8] = {'V', 'L', 'M', 'J', 'R', 'N', 'L', '1'};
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

bool WriteAll(const std::string& path, int fd, const uint8_t* bytes, size_t length,
              int64_t offset) {
  // The hook is asked once per call, however many pwrite calls the loop needs.
  const TWriteFault fault = InjectedWriteFault(path);
  if (fault == TWriteFault::Fail || fault == TWriteFault::NoSpace) return false;
  if (fault == TWriteFault::Short) {
    // Half of it lands, and the write reports the failure.
    const ssize_t put = ::pwrite(fd, bytes, length / 2, offset);
    (void)put;
    return false;
  }
  while (length > 0) {
    const ssize_t put = ::pwrite(fd, bytes, length, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    length -= static_cast<size_t>(put);
    offset += put;
  }
  return true;
}

// Bytes read; fewer than asked only at the end of the file; -1 on an error.
int64_t ReadAll(int fd, uint8_t* bytes, size_t length, int64_t offset) {
  int64_t done = 0;
  while (length > 0) {
    const ssize_t got = ::pread(fd, bytes, length, offset);
    if (got < 0 && errno == EINTR) continue;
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
  // "/data/t.db" gives "/data/", and a bare "t.db" gives ".".
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// Flushes the folder entry of a file made or removed in it.
bool SyncFolder(const std::string& path) {
  // Flushing a file does not promise that its directory entry is on disk, so the folder is opened
  // and flushed itself.
  const int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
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

}  // namespace

TTableJournal::TTableJournal(std::string path, std::array<TFileHandler*, kFiles> files)
    : path_(std::move(path)), files_(files) {}

TTableJournal::~TTableJournal() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void TTableJournal::Fail(int slot) {
  // Set before raising, so that a later Commit refuses to make a partial write final. A slot out
  // of range, or one without a file, is reported under the journal's path.
  failed_ = true;
  const TFileHandler* file = slot >= 0 && slot < kFiles ? files_[size_t(slot)] : nullptr;
  RaiseEngineError(VELLUM_WRITEERR, {.table = file != nullptr ? file->FileName : path_});
}

void TTableJournal::Begin() {
  // A journal left by a writer that died while others kept the table open is not ours to
  // overwrite: it waits for an opener that holds the table alone.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    RaiseEngineError(errno == EEXIST ? VELLUM_OSEACCES : VELLUM_WRITEERR, {.table = path_});
  }
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  for (int slot = 0; slot < kFiles; ++slot) {
    TFileHandler* file = files_[size_t(slot)];
    TFileState& state = state_[size_t(slot)];
    state = TFileState{};
    // Sizes are measured before the first change. A slot without an open file gets -1, which makes
    // Save skip it and RollBack leave it alone.
    state.originalSize =
        file != nullptr && file->IsOpen && file->File != nullptr ? file->File->GetSize() : -1;
    StoreLE<int64_t>(header + 8 + 8 * slot, state.originalSize);
  }
  StoreLE<uint32_t>(header + 32, Crc(0, header, 32));
  if (!WriteAll(path_, fd, header, sizeof header, 0)) {
    ::close(fd);
    ::unlink(path_.c_str());
    RaiseEngineError(VELLUM_WRITEERR, {.table = path_});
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
  // Bytes past the original end need no saving, since RollBack cuts them off. A size of -1 or 0
  // leaves nothing to save.
  const int64_t limit = std::min(offset + length, state.originalSize);
  if (offset >= limit) return;
  TFileHandler* file = files_[size_t(slot)];
  const int source = DescriptorOf(file);
  if (source < 0) Fail(slot);
  std::vector<uint8_t> record;
  // Runs of blocks not saved yet become one record each.
  for (int64_t block = offset / kBlock; block * kBlock < limit;) {
    if (state.savedBlocks.count(block) != 0) {
      ++block;
      continue;
    }
    int64_t last = block;
    // The run grows while the next block starts below the limit, is not saved yet and keeps the
    // data within kMaxRecordBytes. From block 0 it can reach block 255.
    while ((last + 1) * kBlock < limit && state.savedBlocks.count(last + 1) == 0 &&
           (last + 2 - block) * kBlock <= kMaxRecordBytes)
      ++last;
    const int64_t from = block * kBlock;
    const int64_t to = std::min((last + 1) * kBlock, state.originalSize);
    const size_t n = static_cast<size_t>(to - from);
    record.assign(kRecordHeaderSize + n, 0);
    // Reads with pread, so the file position shared by the table's handles does not move.
    if (ReadAll(source, record.data() + kRecordHeaderSize, n, from) != static_cast<int64_t>(n))
      Fail(slot);
    record[0] = static_cast<uint8_t>(slot);
    StoreLE<int64_t>(record.data() + 4, from);
    StoreLE<uint32_t>(record.data() + 12, static_cast<uint32_t>(n));
    const uint32_t crc = Crc(Crc(0, record.data(), 16), record.data() + kRecordHeaderSize, n);
    StoreLE<uint32_t>(record.data() + 16, crc);
    if (!WriteAll(path_, descriptor_, record.data(), record.size(), end_)) Fail(slot);
    end_ += static_cast<int64_t>(record.size());
    synced_ = false;
    // Marked only once the record is written. A block must not be saved twice: the second copy
    // would hold changed bytes, and RollBack would write it over the original.
    for (int64_t b = block; b <= last; ++b) state.savedBlocks.insert(b);
    block = last + 1;
  }
}

void TTableJournal::SyncJournal() {
  if (synced_) return;
  if (::fdatasync(descriptor_) != 0) RaiseEngineError(VELLUM_WRITEERR, {.table = path_});
  // The folder is flushed once per journal, because later records change only the file's contents
  // and length.
  if (!folderSynced_ && !SyncFolder(path_)) RaiseEngineError(VELLUM_WRITEERR, {.table = path_});
  folderSynced_ = true;
  synced_ = true;
}

void TTableJournal::Send(int slot, int64_t offset, const uint8_t* bytes, int32_t count) {
  TFileHandler* file = files_[size_t(slot)];
  if (file == nullptr || file->File == nullptr) Fail(slot);
  TAbstractFile& object = *file->File;
  // Held across the seek, the write and the seek back, so that no other handle moves the shared
  // position in between.
  std::lock_guard lock(object.Guard());
  const int64_t position = object.SeekData(file->Handle, kSeekFromCurrent, 0);
  if (object.SeekData(file->Handle, kSeekFromStart, offset) != offset) Fail(slot);
  const int32_t done = object.WriteData(file->Handle, bytes, count);
  // A held write goes to its own offset, after which the caller's position is put back.
  object.SeekData(file->Handle, kSeekFromStart, position);
  // A result below -1 is a negated engine code and is raised as it is; -1 and short counts become
  // a write error.
  if (done < -1) RaiseEngineError(static_cast<uint16_t>(-done), {.table = file->FileName});
  if (done != count) Fail(slot);
}

void TTableJournal::Write(int slot, const void* buffer, int32_t count) {
  TFileHandler* file = files_[size_t(slot)];
  if (file == nullptr || file->File == nullptr || count < 0) Fail(slot);
  // Covers exceptions that do not come through Fail, such as those from Begin and SyncJournal, so
  // that failed_ is set for them too.
  TFailureMark mark(failed_);
  // Begin must come before Save, which relies on the original sizes it measures.
  if (!Active()) Begin();
  TAbstractFile& object = *file->File;
  // The calls below take the object's guard again, so it has to be one that the same thread can
  // lock twice.
  std::lock_guard lock(object.Guard());
  const int64_t position = object.SeekData(file->Handle, kSeekFromCurrent, 0);
  if (position < 0) Fail(slot);
  TFileState& state = state_[size_t(slot)];
  if (count == 0) {
    // A cut: everything from the position to the original end is saved, and nothing held may
    // land beyond the cut afterwards.
    Drain();
    // With an original size of 10000 and a cut at 3000, blocks 0 to 2 are saved, bytes 0 to 9999.
    // At or past the original end the length is 0 and nothing is saved.
    Save(slot, position, std::max<int64_t>(state.originalSize - position, 0));
    SyncJournal();
    state.written = true;
    const int32_t done = object.WriteData(file->Handle, nullptr, 0);
    if (done != 0) Fail(slot);
    return;
  }
  Save(slot, position, count);
  // Set before the write is tried; Commit flushes the slots marked this way.
  state.written = true;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  // The original blocks are in the journal by now but not flushed. The new bytes wait in held_,
  // and the table file keeps its old ones until Drain.
  if (batchDepth_ > 0) {
    held_.push_back({slot, position, std::vector<uint8_t>(bytes, bytes + count)});
    // The position moves as if the bytes were written.
    if (object.SeekData(file->Handle, kSeekFromStart, position + count) != position + count)
      Fail(slot);
    return;
  }
  SyncJournal();
  const int32_t done = object.WriteData(file->Handle, bytes, count);
  if (done < -1) RaiseEngineError(static_cast<uint16_t>(-done), {.table = file->FileName});
  if (done != count) Fail(slot);
}

void TTableJournal::BeforeReplace(int slot) {
  TFileHandler* file = files_[size_t(slot)];
  if (file == nullptr || file->File == nullptr) Fail(slot);
  TFailureMark mark(failed_);
  if (!Active()) Begin();
  // Held writes must land before the contents are replaced, or they would later overwrite the new
  // contents.
  Drain();
  // The whole original file is saved, since the replacement does not pass through Write.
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
  if (failed_) RaiseEngineError(VELLUM_WRITEERR, {.table = path_});
  Drain();
  for (int slot = 0; slot < kFiles; ++slot) {
    if (!state_[size_t(slot)].written) continue;
    const int fd = DescriptorOf(files_[size_t(slot)]);
    // The changed files must be on disk while the journal still exists; once it is gone, nothing
    // can restore the old bytes.
    if (fd < 0 || ::fdatasync(fd) != 0) Fail(slot);
  }
  ::close(descriptor_);
  descriptor_ = -1;
  // Removing the journal is what makes the write final. Until then, RollBack would undo it.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    RaiseEngineError(VELLUM_WRITEERR, {.table = path_});
  for (TFileState& state : state_) state = TFileState{};
}

TTableJournal::TBatch::TBatch(TTableJournal* journal)
    : journal_(journal), exceptions_(std::uncaught_exceptions()) {
  // Batches nest: the depth is counted, and only the outermost one to end sends or drops the held
  // writes.
  if (journal_ != nullptr) ++journal_->batchDepth_;
}

// Drain can raise an engine error, so the destructor must be allowed to throw.
TTableJournal::TBatch::~TBatch() noexcept(false) {
  if (journal_ == nullptr) return;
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

void TTableJournal::BeginCreation(const std::string& path,
                                  const std::array<bool, kFiles>& existed) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) RaiseEngineError(VELLUM_WRITEERR, {.table = path});
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  // RollBack deletes a file marked -2 and leaves one marked -1 alone.
  for (int slot = 0; slot < kFiles; ++slot)
    StoreLE<int64_t>(header + 8 + 8 * slot, existed[size_t(slot)] ? -1 : -2);
  StoreLE<uint32_t>(header + 32, Crc(0, header, 32));
  // The header and the folder entry are flushed before this returns, so a crash during the
  // creation leaves a journal that RollBack can read.
  const bool written = WriteAll(path, fd, header, sizeof header, 0) && ::fdatasync(fd) == 0;
  ::close(fd);
  if (!written || !SyncFolder(path)) {
    ::unlink(path.c_str());
    RaiseEngineError(VELLUM_WRITEERR, {.table = path});
  }
}

void TTableJournal::AdoptCreation(const std::array<bool, kFiles>& existed) {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (descriptor_ < 0) RaiseEngineError(VELLUM_WRITEERR, {.table = path_});
  for (int slot = 0; slot < kFiles; ++slot) {
    TFileState& state = state_[size_t(slot)];
    state = TFileState{};
    // A created file has no original bytes to save; an existing one takes no part.
    state.originalSize = existed[size_t(slot)] ? -1 : 0;
    // Commit flushes the created files before it removes the journal.
    state.written = !existed[size_t(slot)] && files_[size_t(slot)] != nullptr;
  }
  end_ = kHeaderSize;
  // The header and folder entry count as flushed because BeginCreation did both before returning.
  synced_ = true;
  folderSynced_ = true;
}

namespace {

constexpr char kSwapMagic[8] = {'V', 'L', 'M', 'S', 'W', 'A', 'P', '1'};

// The number of moves made before one failed (all of them on success).
size_t MakeMoves(const std::vector<std::pair<std::string, std::string>>& moves, bool again) {
  for (size_t i = 0; i < moves.size(); ++i) {
    const auto& [from, to] = moves[i];
    // An empty source stands for a deletion of the target; a target that is already gone counts as
    // done.
    if (from.empty()) {
      if (::unlink(to.c_str()) != 0 && errno != ENOENT) return i;
    } else if (::rename(from.c_str(), to.c_str()) != 0) {
      // Made again after a crash: a move that was made before has no source any more.
      if (!(again && errno == ENOENT)) return i;
    }
  }
  return moves.size();
}

// The moves of a swap journal; false when it was never flushed whole.
bool ReadSwap(int fd, std::vector<std::pair<std::string, std::string>>& moves) {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> chunk(65536);
  for (int64_t at = 0;;) {
    const int64_t got = ReadAll(fd, chunk.data(), chunk.size(), at);
    if (got <= 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    at += got;
  }
  // The smallest swap journal is 12 bytes: 8 of magic and 4 of CRC, with no moves.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), kSwapMagic, 8) != 0) return false;
  const size_t end = bytes.size() - 4;
  if (LoadLE<uint32_t>(bytes.data() + end) != Crc(0, bytes.data(), end)) return false;
  size_t at = 8;
  auto take = [&](std::string& text) {
    if (at + 4 > end) return false;
    const uint32_t length = LoadLE<uint32_t>(bytes.data() + at);
    at += 4;
    // at never exceeds end, so the subtraction cannot wrap, whereas adding a large length to at
    // might.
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

}  // namespace

void TTableJournal::Swap(const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& moves) {
  // After the magic, each name is stored as a 4-byte length and its bytes, with a CRC at the end.
  // One move from "a" to "b" takes 8 + 5 + 5 + 4 = 22 bytes.
  std::vector<uint8_t> bytes(kSwapMagic, kSwapMagic + 8);
  auto put = [&](const std::string& text) {
    uint8_t length[4];
    StoreLE<uint32_t>(length, static_cast<uint32_t>(text.size()));
    bytes.insert(bytes.end(), length, length + 4);
    bytes.insert(bytes.end(), text.begin(), text.end());
  };
  for (const auto& [from, to] : moves) {
    put(from);
    put(to);
  }
  uint8_t crc[4];
  StoreLE<uint32_t>(crc, Crc(0, bytes.data(), bytes.size()));
  bytes.insert(bytes.end(), crc, crc + 4);
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) RaiseEngineError(VELLUM_WRITEERR, {.table = path});
  const bool written = WriteAll(path, fd, bytes.data(), bytes.size(), 0) && ::fdatasync(fd) == 0;
  ::close(fd);
  if (!written || !SyncFolder(path)) {
    ::unlink(path.c_str());
    RaiseEngineError(VELLUM_WRITEERR, {.table = path});
  }
  // The journal is already flushed here, so a crash between two moves leaves a list from which
  // RollBack can finish them.
  const size_t made = MakeMoves(moves, false);
  // After a partial run the journal stays, because the files are then a mix of old and new and
  // only the remaining moves complete the set.
  if (made < moves.size()) {
    // Refused before anything moved (another file system, say): the old table stands.
    if (made == 0) ::unlink(path.c_str());
    RaiseEngineError(VELLUM_WRITEERR, {.table = path});
  }
  // The folders of the targets are flushed while the journal still stands; a crash before its
  // removal just makes the moves again.
  for (const auto& move : moves) SyncFolder(move.second);
  ::unlink(path.c_str());
}

bool TTableJournal::RollBack(const std::string& path,
                             const std::array<std::string, kFiles>& files) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // False means there was no journal; true means that one was found and dealt with.
    if (errno == ENOENT) return false;
    RaiseEngineError(VELLUM_WRITEERR, {.table = path});
  }
  struct TCloser {
    int fd;
    ~TCloser() {
      if (fd >= 0) ::close(fd);
    }
  };
  TCloser journal{fd};
  auto fail = [&]() { RaiseEngineError(VELLUM_WRITEERR, {.table = path}); };

  uint8_t magic[8] = {};
  if (ReadAll(fd, magic, sizeof magic, 0) == 8 && std::memcmp(magic, kSwapMagic, 8) == 0) {
    // A swap is finished, not undone: the new table was whole before its first move.
    std::vector<std::pair<std::string, std::string>> moves;
    // A swap journal that is not whole belongs to a swap that made no move yet, so it is simply
    // removed.
    if (ReadSwap(fd, moves)) {
      if (MakeMoves(moves, true) < moves.size()) fail();
      for (const auto& move : moves) SyncFolder(move.second);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail();
    SyncFolder(path);
    return true;
  }
  uint8_t header[kHeaderSize];
  const bool headerWhole = ReadAll(fd, header, sizeof header, 0) == kHeaderSize &&
                           std::memcmp(header, kMagic, sizeof kMagic) == 0 &&
                           LoadLE<uint32_t>(header + 32) == Crc(0, header, 32);
  // With a header that is not whole there is nothing to undo: table bytes change only after the
  // journal is flushed, header included.
  if (headerWhole) {
    std::array<TCloser, kFiles> targets{TCloser{-1}, TCloser{-1}, TCloser{-1}};
    std::array<int64_t, kFiles> sizes{};
    for (int slot = 0; slot < kFiles; ++slot) {
      sizes[size_t(slot)] = LoadLE<int64_t>(header + 8 + 8 * slot);
      if (sizes[size_t(slot)] == -2) {
        // Made by the write: it goes.
        if (::unlink(files[size_t(slot)].c_str()) != 0 && errno != ENOENT) fail();
        continue;
      }
      if (sizes[size_t(slot)] < 0) continue;
      targets[size_t(slot)].fd = ::open(files[size_t(slot)].c_str(), O_RDWR | O_CLOEXEC);
      if (targets[size_t(slot)].fd < 0) fail();
    }
    std::vector<uint8_t> bytes;
    for (int64_t at = kHeaderSize;;) {
      uint8_t head[kRecordHeaderSize];
      if (ReadAll(fd, head, sizeof head, at) != kRecordHeaderSize) break;
      const int slot = head[0];
      const int64_t offset = LoadLE<int64_t>(head + 4);
      const uint32_t length = LoadLE<uint32_t>(head + 12);
      // Tested before the checksum because the slot indexes targets and the length sizes the
      // buffer.
      if (slot >= kFiles || length == 0 || length > kMaxRecordBytes || offset < 0) break;
      bytes.resize(length);
      if (ReadAll(fd, bytes.data(), length, at + kRecordHeaderSize) != int64_t(length)) break;
      // A record that fails its checksum ends the replay. Table writes wait for the journal flush,
      // so a record cut short by a crash covers bytes that were not changed yet.
      if (Crc(Crc(0, head, 16), bytes.data(), length) != LoadLE<uint32_t>(head + 16)) break;
      const int target = targets[size_t(slot)].fd;
      if (target < 0 || !WriteAll(files[size_t(slot)], target, bytes.data(), length, offset))
        fail();
      at += kRecordHeaderSize + int64_t(length);
    }
    for (int slot = 0; slot < kFiles; ++slot) {
      const int target = targets[size_t(slot)].fd;
      if (target < 0) continue;
      // Cuts off what the write appended. This comes after the records, which have already
      // refilled a file that had been cut shorter.
      if (::ftruncate(target, sizes[size_t(slot)]) != 0 || ::fdatasync(target) != 0) fail();
    }
  }
  // The journal goes last, when the restored files are flushed. A crash before this point repeats
  // the rollback, which writes the same bytes and sizes again.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail();
  SyncFolder(path);
  return true;
}

}  // namespace vellum
