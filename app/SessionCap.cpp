#include "app/SessionCap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "app/BookFiles.h"
#include "app/BookImage.h"
#include "engine/storage/text/TextIndexSettings.h"
#include "engine/storage/text/TextSearch.h"
#include "engine/storage/text/WordList.h"
#include "platform/dataset/Exception.h"

namespace kelvane {
namespace {

constexpr uint64_t kPerSessionBytes = 256 * 1024;  // engine session, caches, file headers
constexpr uint64_t kPerPageBytes = 1024;           // record, keys, a BLOB block's rounding
// A session whose book is a clone: its data module, engine session, file objects and cursor
// (about 60 KiB once opened) and the caches its searches fill (64 KiB by default).
constexpr uint64_t kPerCloneSessionBytes = 128 * 1024;
constexpr uint64_t kBlockBytes = 64;
constexpr uint64_t kBlockPayload = 64 - 18;
constexpr int kMaxCap = 1000000;
// A word key of the text's word index: 68 bytes and 10 of entry in a leaf page that is at
// least half full.
constexpr uint64_t kWordKeyBytes = 2 * (68 + 10);
// The rank index of the reader's searches (app/RankIndex.h): per page its record, per distinct
// word of a page an entry of four varints, per occurrence a position of at most three bytes.
constexpr uint64_t kRankPageBytes = 48;
constexpr uint64_t kRankEntryBytes = 8;
constexpr uint64_t kRankPositionBytes = 3;

// The word keys of one page (its distinct words that are not stop words) and their
// occurrences; the book table's word settings are the engine's defaults.
void WordKeysOf(const std::string& text, uint64_t& keys, uint64_t& occurrences) {
  static thread_local vellum::TTextIndexSettings settings;
  static thread_local vellum::TWordList words;
  vellum::SplitWords(settings, text.data(), text.size(), false, words);
  keys = occurrences = 0;
  for (int i = 0; i < words.Count(); ++i) {
    if (settings.IsUpperStopWord(words.UpperWord(i))) continue;
    ++keys;
    occurrences += words.Occurrences(i);
  }
}

}  // namespace

uint64_t SessionBookBytes(const std::string& bookFolder) {
  // A book that cannot be read here fails each session's load with its own message; the
  // module still starts, and the estimate then counts what it could learn.
  std::vector<std::string> files;
  try {
    FindBookFiles(files, bookFolder, "*.txt");
  } catch (const Exception&) {
    return kPerSessionBytes;
  }
  uint64_t bytes = kPerSessionBytes;
  for (const std::string& path : files) {
    // The text as stored (every line break CR LF), in blocks of 46 payload bytes each.
    uint64_t stored = 0;
    uint64_t keys = 0, occurrences = 0;
    try {
      const std::string text = ReadPageText(path);
      stored = text.size();
      WordKeysOf(text, keys, occurrences);
    } catch (const Exception&) {
      struct stat info;
      if (stat(path.c_str(), &info) == 0) stored = 2 * static_cast<uint64_t>(info.st_size) + 2;
      keys = occurrences = stored / 2;  // at most a word of one character and a space each
    }
    bytes += kPerPageBytes + (stored + kBlockPayload - 1) / kBlockPayload * kBlockBytes +
             keys * kWordKeyBytes + kRankPageBytes + keys * kRankEntryBytes +
             occurrences * kRankPositionBytes;
  }
  return bytes;
}

uint64_t CloneSessionBytes(const TBookImage& image) {
  return kPerCloneSessionBytes + static_cast<uint64_t>(image.CloneTableBytes());
}

uint64_t CloneSessionBytes(uint64_t imageBytes) {
  return kPerCloneSessionBytes +
         static_cast<uint64_t>(TBookImage::CloneTableBytesFor(static_cast<int64_t>(imageBytes)));
}

int DefaultMaxSessions(uint64_t sessionBytes, uint64_t memoryBytes, uint64_t sharedBytes) {
  const uint64_t quarter = memoryBytes / 4;
  const uint64_t share = quarter > sharedBytes ? quarter - sharedBytes : 0;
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
