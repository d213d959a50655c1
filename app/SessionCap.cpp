#include "app/SessionCap.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "app/BookFiles.h"

namespace kelvane {
namespace {

constexpr uint64_t kPerSessionBytes = 256 * 1024;  // engine session, caches, file headers
constexpr uint64_t kPerPageBytes = 1024;           // record, keys, a BLOB block's rounding
constexpr uint64_t kBlockBytes = 64;
constexpr uint64_t kBlockPayload = 64 - 18;
constexpr int kMaxCap = 1000000;

}  // namespace

uint64_t SessionBookBytes(const std::string& bookFolder) {
  std::vector<std::string> files;
  FindBookFiles(files, bookFolder, "*.txt");
  uint64_t bytes = kPerSessionBytes;
  for (const std::string& path : files) {
    // The text as stored (every line break CR LF), in blocks of 46 payload bytes each.
    const uint64_t stored = ReadPageText(path).size();
    bytes += kPerPageBytes + (stored + kBlockPayload - 1) / kBlockPayload * kBlockBytes;
  }
  return bytes;
}

int DefaultMaxSessions(uint64_t sessionBytes, uint64_t memoryBytes) {
  const uint64_t share = memoryBytes / 4;
  const uint64_t cap = sessionBytes == 0 ? kMaxCap : share / sessionBytes;
  return static_cast<int>(std::clamp<uint64_t>(cap, 1, kMaxCap));
}

uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

}  // namespace kelvane
