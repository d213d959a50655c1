#include "engine/storage/files/TableBuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "engine/storage/files/JournalFiles.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"
#include "engine/support/LittleEndian.h"

namespace vellum {

namespace {

constexpr char kBuildMagic[8] = {'V', 'L', 'M', 'B', 'I', 'L', 'D', '1'};
constexpr char kCommitMagic[8] = {'V', 'L', 'M', 'C', 'O', 'M', 'I', 'T'};
constexpr size_t kCommitSize = 12;
constexpr uint32_t kMaxSteps = 64;
constexpr uint32_t kMaxPath = 4096;

uint32_t Crc(uint32_t crc, const uint8_t* bytes, size_t length) {
  return static_cast<uint32_t>(::crc32(crc, bytes, static_cast<uInt>(length)));
}

[[noreturn]] void RaiseFor(uint16_t code, const std::string& table, const std::string& file,
                           int error) {
  RaiseEngineError(code, {.table = table, .file = file, .systemError = error});
}

std::vector<uint8_t> EncodeSteps(const std::vector<TBuildStep>& steps) {
  std::vector<uint8_t> bytes(kBuildMagic, kBuildMagic + 8);
  auto put32 = [&](uint32_t value) {
    uint8_t four[4];
    StoreLE<uint32_t>(four, value);
    bytes.insert(bytes.end(), four, four + 4);
  };
  auto putText = [&](const std::string& text) {
    put32(static_cast<uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
  };
  put32(static_cast<uint32_t>(steps.size()));
  for (const TBuildStep& step : steps) {
    bytes.push_back(step.kind);
    putText(step.from);
    putText(step.to);
    putText(step.backup);
  }
  put32(Crc(0, bytes.data(), bytes.size()));
  return bytes;
}

// The commit record that follows a build record.
std::array<uint8_t, kCommitSize> CommitRecord(const std::vector<uint8_t>& record) {
  std::array<uint8_t, kCommitSize> commit{};
  std::memcpy(commit.data(), kCommitMagic, 8);
  const uint32_t crc = Crc(Crc(0, record.data() + record.size() - 4, 4), commit.data(), 8);
  StoreLE<uint32_t>(commit.data() + 8, crc);
  return commit;
}

// Reads a build journal: its steps and whether it committed. False when its build record
// was never flushed whole.
bool DecodeJournal(const std::vector<uint8_t>& bytes, std::vector<TBuildStep>& steps,
                   bool& committed) {
  size_t at = 8;
  auto get32 = [&](uint32_t& value) {
    if (at + 4 > bytes.size()) return false;
    value = LoadLE<uint32_t>(bytes.data() + at);
    at += 4;
    return true;
  };
  auto getText = [&](std::string& text) {
    uint32_t length = 0;
    if (!get32(length) || length > kMaxPath || length > bytes.size() - at) return false;
    text.assign(reinterpret_cast<const char*>(bytes.data() + at), length);
    at += length;
    return true;
  };
  uint32_t count = 0;
  if (bytes.size() < 16 || std::memcmp(bytes.data(), kBuildMagic, 8) != 0 || !get32(count) ||
      count > kMaxSteps)
    return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (at >= bytes.size()) return false;
    TBuildStep step;
    const uint8_t kind = bytes[at++];
    if (kind > TBuildStep::Scratch) return false;
    step.kind = static_cast<TBuildStep::TKind>(kind);
    if (!getText(step.from) || !getText(step.to) || !getText(step.backup)) return false;
    steps.push_back(std::move(step));
  }
  uint32_t crc = 0;
  const size_t end = at;
  if (!get32(crc) || crc != Crc(0, bytes.data(), end)) return false;
  const std::vector<uint8_t> record(bytes.begin(), bytes.begin() + static_cast<long>(at));
  const std::array<uint8_t, kCommitSize> commit = CommitRecord(record);
  committed = bytes.size() >= at + kCommitSize &&
              std::memcmp(bytes.data() + at, commit.data(), kCommitSize) == 0;
  return true;
}

bool Exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Links `from` to `backup`, replacing an older backup; nothing when `from` does not exist.
void Backup(const std::string& from, const std::string& backup, const std::string& table) {
  if (backup.empty() || !Exists(from)) return;
  if (!RemoveFile(backup)) RaiseFor(VELLUM_WRITEERR, table, backup, errno);
  if (::link(from.c_str(), backup.c_str()) != 0) RaiseFor(VELLUM_WRITEERR, table, backup, errno);
}

// Makes the steps of a committed build; each may have been made before. False when a "move
// new" step found its name taken by another table (the new files then went instead).
bool MakeSteps(const std::vector<TBuildStep>& steps, const std::string& table) {
  bool whole = true;
  for (const TBuildStep& step : steps) {
    switch (step.kind) {
      case TBuildStep::Move:
        if (!Exists(step.from)) break;  // made before
        Backup(step.to, step.backup, table);
        if (::rename(step.from.c_str(), step.to.c_str()) != 0)
          RaiseFor(VELLUM_WRITEERR, table, step.to, errno);
        break;
      case TBuildStep::MoveNew: {
        if (!Exists(step.from)) break;
        if (::link(step.from.c_str(), step.to.c_str()) != 0) {
          if (errno != EEXIST) RaiseFor(VELLUM_WRITEERR, table, step.to, errno);
          struct stat a {
          }, b{};
          const bool same = ::stat(step.from.c_str(), &a) == 0 &&
                            ::stat(step.to.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                            a.st_ino == b.st_ino;
          if (!same) whole = false;  // another table took the name: ours goes
        }
        if (!RemoveFile(step.from)) RaiseFor(VELLUM_WRITEERR, table, step.from, errno);
        break;
      }
      case TBuildStep::Remove:
        Backup(step.to, step.backup, table);
        if (!RemoveFile(step.to)) RaiseFor(VELLUM_WRITEERR, table, step.to, errno);
        break;
      case TBuildStep::Scratch:
        if (!RemoveFile(step.from)) RaiseFor(VELLUM_WRITEERR, table, step.from, errno);
        break;
    }
  }
  return whole;
}

// Removes what an uncommitted build made.
void RemoveNewFiles(const std::vector<TBuildStep>& steps, const std::string& table) {
  for (const TBuildStep& step : steps)
    if (step.kind != TBuildStep::Remove && !RemoveFile(step.from))
      RaiseFor(VELLUM_WRITEERR, table, step.from, errno);
}

// The mode a new file of this process gets: 0666 less the umask, read without changing it.
mode_t NewFileMode() {
  mode_t mask = 022;
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value);
        break;
      }
    }
    std::fclose(status);
  }
  return 0666 & ~mask;
}

}  // namespace

bool IsBuildJournal(const uint8_t* magic) {
  return std::memcmp(magic, kBuildMagic, 8) == 0;
}

TRecovery SettleBuild(int fd, const std::string& path, const std::string& table) {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> chunk(65536);
  for (int64_t at = 0; bytes.size() < (size_t(1) << 22);) {
    const int64_t got = ReadFully(fd, chunk.data(), chunk.size(), at);
    if (got < 0) RaiseFor(VELLUM_READERR, table, path, errno);
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    at += got;
  }
  std::vector<TBuildStep> steps;
  bool committed = false;
  // A record never flushed whole: no new file was made under it.
  if (!DecodeJournal(bytes, steps, committed)) return TRecovery::Removed;
  if (committed && MakeSteps(steps, table)) {
    if (!SyncFolderOf(path)) RaiseFor(VELLUM_WRITEERR, table, FolderOf(path), errno);
    return TRecovery::Finished;
  }
  RemoveNewFiles(steps, table);
  return TRecovery::Removed;
}

TTableBuild::TTableBuild(std::string journal, std::string table, std::vector<TBuildStep> steps)
    : journal_(std::move(journal)), table_(std::move(table)), steps_(std::move(steps)) {
  record_ = EncodeSteps(steps_);
  const int fd = ::open(journal_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    // A journal there belongs to a write that another opener still has to settle.
    RaiseFor(error == EEXIST ? VELLUM_OSEACCES : VELLUM_WRITEERR, table_, journal_, error);
  }
  descriptor_ = fd;
  const bool written = LockJournal(fd) &&
                       WriteFully(journal_, fd, record_.data(), record_.size(), 0) &&
                       ::fdatasync(fd) == 0 && SyncFolderOf(journal_);
  if (!written) {
    const int error = errno;
    ::unlink(journal_.c_str());  // nothing was made under it
    ::close(fd);
    descriptor_ = -1;
    done_ = true;
    RaiseFor(VELLUM_WRITEERR, table_, journal_, error);
  }
  try {
    for (const TBuildStep& step : steps_) {
      if (step.kind != TBuildStep::Move && step.kind != TBuildStep::MoveNew) continue;
      if (!RemoveFile(step.from)) RaiseFor(VELLUM_WRITEERR, table_, step.from, errno);
      const int made = ::open(step.from.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (made < 0) RaiseFor(VELLUM_WRITEERR, table_, step.from, errno);
      ::close(made);  // empty and never written: its close flushes nothing
    }
  } catch (...) {
    Abandon();
    throw;
  }
}

TTableBuild::~TTableBuild() {
  if (!done_ && !committed_) {
    try {
      Abandon();
    } catch (const std::exception&) {
      // Not lost: the journal stays, and the next opener of the table removes the build.
    }
  }
  if (descriptor_ >= 0) ::close(descriptor_);
}

void TTableBuild::Commit() {
  for (const TBuildStep& step : steps_) {
    if (step.kind != TBuildStep::Move && step.kind != TBuildStep::MoveNew) continue;
    if (step.kind == TBuildStep::MoveNew && Exists(step.to))
      RaiseEngineError(VELLUM_TABLEEXISTS, {.table = table_, .file = step.to});
    if (!SyncFile(step.from)) RaiseFor(VELLUM_WRITEERR, table_, step.from, errno);
    struct stat old {};
    const mode_t mode = step.kind == TBuildStep::Move && ::stat(step.to.c_str(), &old) == 0
                            ? static_cast<mode_t>(old.st_mode & 07777)
                            : NewFileMode();
    if (::chmod(step.from.c_str(), mode) != 0) RaiseFor(VELLUM_WRITEERR, table_, step.from, errno);
  }
  if (!SyncFolderOf(journal_)) RaiseFor(VELLUM_WRITEERR, table_, FolderOf(journal_), errno);
  const std::array<uint8_t, kCommitSize> commit = CommitRecord(record_);
  if (!WriteFully(journal_, descriptor_, commit.data(), commit.size(),
                  static_cast<int64_t>(record_.size())))
    RaiseFor(VELLUM_WRITEERR, table_, journal_, errno);
  // A commit record that reached the file counts once the file is flushed, and a failed flush
  // cannot tell whether it did: from here on the build is finished, here or at the next open.
  committed_ = true;
  if (::fdatasync(descriptor_) != 0) RaiseFor(VELLUM_WRITEERR, table_, journal_, errno);
  if (!MakeSteps(steps_, table_)) {
    // Another table took the name meanwhile: the new files went instead, and so does the build.
    done_ = true;
    RemoveFile(journal_);
    RaiseEngineError(VELLUM_TABLEEXISTS, {.table = table_});
  }
  if (!SyncFolderOf(journal_)) RaiseFor(VELLUM_WRITEERR, table_, FolderOf(journal_), errno);
  if (!RemoveFile(journal_)) RaiseFor(VELLUM_WRITEERR, table_, journal_, errno);
  ::close(descriptor_);
  descriptor_ = -1;
  done_ = true;
}

void TTableBuild::Abandon() {
  if (done_) return;
  RemoveNewFiles(steps_, table_);
  if (!RemoveFile(journal_)) RaiseFor(VELLUM_WRITEERR, table_, journal_, errno);
  done_ = true;
  if (!SyncFolderOf(journal_)) RaiseFor(VELLUM_WRITEERR, table_, FolderOf(journal_), errno);
}

}  // namespace vellum
