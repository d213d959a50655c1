/*
 * Tells whether the book folder below the module folder has changed, and where possible which
 * files, from inotify events or, when the tree cannot be watched, by comparing fingerprints of it.
 * Arm drops all earlier state and sets the starting point; Changed, Seen and TakeFileChanges then
 * drain the event queue into changed_, named_ and unnamed_. A change stays reported until
 * TakeFileChanges hands over a complete list of names or Arm is called again. Nothing here locks,
 * so callers must take turns.
 */
#include "app/BookWatch.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace kelvane {
namespace {

// A tree deeper than this is not watched folder by folder; the fingerprint takes over.
constexpr int kMaxDepth = 64;
// More entry names than this between two takes are not kept: the tree is walked instead.
constexpr size_t kMaxNamed = 4096;

constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                   IN_MOVE_SELF;
constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

struct TDirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The names in a folder but "." and "..", in the order the system gives them.
std::vector<std::string> EntriesOf(const std::string& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, TDirCloser> dir(opendir(folder.c_str()));
  // A folder that cannot be opened counts as empty.
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

// All eight bytes go in, lowest first: 0x0102 is mixed as 02, 01 and six zeros.
uint64_t Mix(uint64_t hash, uint64_t value) {
  // FNV-1a over the value's bytes.
  for (int i = 0; i < 8; ++i) {
    hash ^= (value >> (8 * i)) & 0xFF;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// The length closes each name, so "ab", "c" and "a", "bc" are mixed as different byte sequences.
uint64_t MixText(uint64_t hash, const std::string& text) {
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return Mix(hash, text.size());
}

// The change time catches a file whose size and modification time were put back after a rewrite.
uint64_t MixStat(uint64_t hash, const struct stat& info) {
  hash = Mix(hash, info.st_mode);
  hash = Mix(hash, static_cast<uint64_t>(info.st_size));
  hash = Mix(hash, static_cast<uint64_t>(info.st_ino));
  hash = Mix(hash, static_cast<uint64_t>(info.st_mtim.tv_sec));
  hash = Mix(hash, static_cast<uint64_t>(info.st_mtim.tv_nsec));
  hash = Mix(hash, static_cast<uint64_t>(info.st_ctim.tv_sec));
  return Mix(hash, static_cast<uint64_t>(info.st_ctim.tv_nsec));
}

uint64_t FingerprintTree(const std::string& folder, int depth, uint64_t hash) {
  if (depth > kMaxDepth) return hash;
  for (const std::string& name : EntriesOf(folder)) {
    const std::string path = folder + name;
    struct stat info;
    // Mixed before the stat, so that an entry without a reachable target, such as a dangling link,
    // still counts by its name.
    hash = MixText(hash, name);
    if (stat(path.c_str(), &info) != 0) continue;
    hash = MixStat(hash, info);
    if (S_ISDIR(info.st_mode) && name[0] != '.')
      hash = FingerprintTree(path + "/", depth + 1, hash);
  }
  return hash;
}

}  // namespace

TBookWatch::TBookWatch(std::string moduleFolder)
    : moduleFolder_(std::move(moduleFolder)), bookFolder_(moduleFolder_ + "files/book/txt/") {}

TBookWatch::~TBookWatch() {
  CloseDescriptor();
}

void TBookWatch::CloseDescriptor() {
  if (descriptor_ >= 0) close(descriptor_);
  descriptor_ = -1;
  watches_.clear();
}

// Call it before reading the folder: a change made during the reading is then reported by a later
// look, where arming afterwards would miss it.
void TBookWatch::Arm() {
  CloseDescriptor();
  changed_ = false;
  named_.clear();
  unnamed_ = false;
  if (!inotifyDisabled_) {
    descriptor_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // A partly watched tree would miss changes silently, so one failed watch gives up all of them
    // for the fingerprint.
    if (descriptor_ >= 0 && !AddWatches()) CloseDescriptor();
  }
  if (!Watching()) {
    fingerprint_ = Fingerprint();
    lastWalk_ = std::chrono::steady_clock::now();
  }
}

bool TBookWatch::AddWatch(const std::string& path, uint32_t mask, TWatch watch) {
  const int descriptor = inotify_add_watch(descriptor_, path.c_str(), mask);
  if (descriptor < 0) return errno == ENOENT || errno == ENOTDIR;  // nothing there to watch
  // A link may lead twice to one folder: the same watch then counts for any entry, and its
  // events name no one path.
  auto [where, added] = watches_.emplace(descriptor, watch);
  if (!added) {
    if (where->second.onlyName != watch.onlyName) where->second.onlyName.clear();
    where->second.shared = true;
  }
  return true;
}

// A missing step is no failure, since the watch on its parent reports when it appears. Folders
// created later get no watch of their own until the next Arm.
bool TBookWatch::AddWatches() {
  // The way down: each folder reports only the entry that leads on to the book.
  const char* const steps[] = {"files", "book", "txt"};
  std::string folder = moduleFolder_;
  for (const char* step : steps) {
    if (!AddWatch(folder, kFolderEvents | IN_ONLYDIR, {.onlyName = step})) return false;
    folder += std::string(step) + "/";
  }
  return AddTreeWatches(bookFolder_, 0);
}

bool TBookWatch::AddTreeWatches(const std::string& folder, int depth) {
  if (depth > kMaxDepth) return false;
  // The watch comes before the listing: an entry created in between is then either listed or
  // reported. The stored folder is relative, "" for the book folder itself and "sub/" for one
  // below it.
  if (!AddWatch(folder, kFolderEvents | IN_ONLYDIR,
                {.folder = folder.substr(bookFolder_.size()), .tree = true}))
    return false;
  for (const std::string& name : EntriesOf(folder)) {
    const std::string path = folder + name;
    struct stat link;
    struct stat info;
    // lstat tells whether the entry is a link, stat what it leads to; a link to a folder is
    // therefore walked as a folder.
    if (lstat(path.c_str(), &link) != 0 || stat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (name[0] != '.' && !AddTreeWatches(path + "/", depth + 1)) return false;
    } else if (S_ISLNK(link.st_mode)) {
      // A linked page changes where its target lives, which no folder watch of ours sees.
      if (!AddWatch(path, kFileEvents, {})) return false;
    }
  }
  return true;
}

bool TBookWatch::DrainEvents() {
  // Aligned because events are read in place, and large enough for an event with the longest file
  // name, which a read needs to succeed.
  alignas(inotify_event) char buffer[8192];
  bool matters = false;
  for (;;) {
    const ssize_t got = read(descriptor_, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        // The queue cannot be read: assume a change, of anything.
        matters = true;
        unnamed_ = true;
      }
      break;
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // The length includes the name's padding: "p.txt" is padded to 16 bytes, so with the 16-byte
      // header the next event starts 32 bytes on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // Tested before the lookup, because an overflow event belongs to no watch; events were lost,
      // so the names kept are incomplete.
      if (event->mask & IN_Q_OVERFLOW) {
        matters = true;
        unnamed_ = true;
        continue;
      }
      if (event->mask & IN_IGNORED) continue;
      const auto watch = watches_.find(event->wd);
      if (watch == watches_.end()) continue;
      const TWatch& what = watch->second;
      const bool self = (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
      const std::string name = event->len > 0 ? std::string(event->name) : std::string();
      if (!(what.onlyName.empty() || (!name.empty() && what.onlyName == name) || self)) continue;
      matters = true;
      // Only a plain entry of a singly reached book folder can be named, "sub/" and "p.txt" giving
      // "sub/p.txt". Folder events, events on the watched object itself and names past the limit
      // leave the list incomplete.
      if (what.tree && !what.shared && !self && !name.empty() && !(event->mask & IN_ISDIR) &&
          named_.size() < kMaxNamed) {
        // A file written in many pieces names itself once per piece.
        std::string path = what.folder + name;
        if (named_.empty() || named_.back() != path) named_.push_back(std::move(path));
      } else {
        unnamed_ = true;
      }
    }
  }
  return matters;
}

// Returns false when the names cannot account for every change; changed_ and unnamed_ then stay
// set, and the caller must arm again and walk the folder. On success the watches stay in place,
// and an empty list means nothing happened.
bool TBookWatch::TakeFileChanges(std::vector<std::string>& paths) {
  paths.clear();
  if (!Watching()) return false;
  if (DrainEvents()) changed_ = true;
  if (unnamed_) return false;
  paths.swap(named_);
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  changed_ = false;
  return true;
}

// Without inotify this may walk the whole tree, at most once a second, so a change can go
// unreported for that long.
bool TBookWatch::Changed() {
  if (changed_) return true;
  if (Watching()) {
    changed_ = DrainEvents();
    return changed_;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - lastWalk_ < std::chrono::seconds(1)) return false;
  lastWalk_ = now;
  changed_ = Fingerprint() != fingerprint_;
  return changed_;
}

// Never walks the tree: without inotify it repeats what the last Changed found.
bool TBookWatch::Seen() {
  if (changed_ || !Watching()) return changed_;
  changed_ = DrainEvents();
  return changed_;
}

uint64_t TBookWatch::Fingerprint() const {
  uint64_t hash = 14695981039346656037ULL;
  struct stat info;
  // A missing book folder mixes in a zero, so that its appearing later changes the fingerprint.
  hash = stat(bookFolder_.c_str(), &info) == 0 ? MixStat(hash, info) : Mix(hash, 0);
  return FingerprintTree(bookFolder_, 0, hash);
}

}  // namespace kelvane
