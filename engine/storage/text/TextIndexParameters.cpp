/*
 * Turns a table's word-index settings into page payloads and back. Writing lays all items out in
 * memory first, then walks the stored chain, overwriting the pages it already has and linking new
 * ones where it runs out. Reading follows the next-page links and takes the items in the order in
 * which they were put. Both sides decide on a page break by the same test without storing any mark
 * for it, so a change to the order or size of items on one side must be made on the other too.
 */
#include "engine/storage/text/TextIndexParameters.h"

#include <cstring>
#include <string>
#include <unordered_set>

#include "engine/support/EngineError.h"
#include "engine/support/LittleEndian.h"

namespace vellum {

namespace {

[[noreturn]] void Corrupt(std::string_view table) {
  RaiseEngineError(VELLUM_INDEXCORRUPT, {.table = table, .index = "Sys Text"});
}

// Lays items out over page payloads under the no-straddle rule.
class TItemWriter {
 public:
  explicit TItemWriter(std::string_view table) : table_(table) { pages_.emplace_back(); }

  void Put(const void* bytes, size_t size) {
    if (size > size_t(kParameterDataSize)) Corrupt(table_);
    // An exact fit stays: a 4-byte length at offset 4,079 ends at 4,083. At offset 4,081 it would
    // end at 4,085, so it opens a new page, and the two bytes left over remain zero because new
    // payloads start out zeroed.
    if (offset_ + size > size_t(kParameterDataSize)) {
      pages_.emplace_back();
      offset_ = 0;
    }
    // An empty item moves nothing and may come with a null pointer, which memcpy must not be
    // given.
    if (size) std::memcpy(pages_.back().data() + offset_, bytes, size);
    offset_ += size;
  }
  void PutInt(int32_t value) {
    uint8_t bytes[4];
    StoreLE(bytes, value);
    Put(bytes, 4);
  }
  std::vector<TParameterData> Take() { return std::move(pages_); }

 private:
  std::string_view table_;
  std::vector<TParameterData> pages_;
  size_t offset_ = 0;
};

// Reads items back page by page, following the chain.
class TItemReader {
 public:
  TItemReader(TParameterPages& pages, int32_t first, std::string_view table)
      : pages_(pages), table_(table) {
    Load(first);
  }

  // The pointer leads into the reader's single page buffer, so it holds only until a later call
  // loads the next page; callers copy the bytes out first. Size must not exceed 4,083, since just
  // one page is loaded per item. TakeLength enforces that for stored lengths.
  const uint8_t* Take(size_t size) {
    if (offset_ + size > size_t(kParameterDataSize)) {
      if (next_ == 0) Corrupt(table_);  // the chain ends before the last item
      Load(next_);
    }
    const uint8_t* bytes = data_.data() + offset_;
    offset_ += size;
    return bytes;
  }
  int32_t TakeInt() { return LoadLE<int32_t>(Take(4)); }
  // A length item: 0 to 4,083.
  size_t TakeLength() {
    const int32_t length = TakeInt();
    if (length < 0 || length > kParameterDataSize) Corrupt(table_);
    return size_t(length);
  }

 private:
  void Load(int32_t page) {
    // A chain that comes back to a page it passed would never end.
    if (!visited_.insert(page).second) Corrupt(table_);
    uint8_t type = 0;
    // ReadPage overwrites next_ with this page's link; the page number was passed by value, so
    // Load(next_) still reads the intended page.
    pages_.ReadPage(page, type, next_, data_);
    if (type != kParameterPageType) Corrupt(table_);
    offset_ = 0;
  }

  TParameterPages& pages_;
  std::string_view table_;
  TParameterData data_{};
  int32_t next_ = 0;
  size_t offset_ = 0;
  std::unordered_set<int32_t> visited_;
};

TCharSet SetFromBytes(const uint8_t* bytes, size_t length) {
  TCharSet set;
  // A stored length below 32 leaves the remaining characters out of the set (16 bytes cover
  // characters 0 to 127), and bytes past 32 are ignored.
  std::memcpy(set.bits.data(), bytes, std::min<size_t>(length, TCharSet::kBytes));
  return set;
}

}  // namespace

// The 22 default stop words have 62 characters, so with the default sets the items take 4 + 88 +
// 62 + 72 = 226 bytes, well within one page.
std::vector<TParameterData> EncodeTextIndexParameters(const TTextIndexSettings& settings,
                                                      std::string_view table) {
  TItemWriter writer(table);
  const TLanguageStringList& words = settings.StopWords();
  writer.PutInt(words.Count());
  for (int i = 0; i < words.Count(); ++i) {
    const std::string& word = words[i];
    const size_t length = std::min<size_t>(word.size(), kParameterDataSize);
    writer.PutInt(int32_t(length));
    writer.Put(word.data(), length);
  }
  writer.PutInt(TCharSet::kBytes);
  writer.Put(settings.SpaceChars().bits.data(), TCharSet::kBytes);
  writer.PutInt(TCharSet::kBytes);
  writer.Put(settings.IncludeChars().bits.data(), TCharSet::kBytes);
  return writer.Take();
}

void WriteTextIndexParameters(TParameterPages& pages, const TTextIndexSettings& settings,
                              std::string_view table) {
  const std::vector<TParameterData> payloads = EncodeTextIndexParameters(settings, table);
  int32_t page = pages.FirstParameterPage();
  int32_t next = 0;
  if (page == 0) {
    page = pages.AllocatePage();
    pages.SetFirstParameterPage(page);
  } else {
    uint8_t type = 0;
    TParameterData old;
    // Only the link is wanted here; the old data is about to be replaced.
    pages.ReadPage(page, type, next, old);
  }
  // There is at least one payload, because the writer starts with a page. With three payloads and
  // a chain of two pages, both are reused, and the third is allocated before the second is
  // written, so that the second can carry its number.
  for (size_t i = 0; i < payloads.size(); ++i) {
    const bool last = i + 1 == payloads.size();
    // Continue on the chain's next page, or on a new page linked from this one.
    if (!last && next == 0) next = pages.AllocatePage();
    // The last page keeps the link it was read with, so a later, longer write finds the pages
    // behind it and reuses them.
    pages.WritePage(page, kParameterPageType, next, payloads[i]);
    if (last) break;
    page = next;
    uint8_t type = 0;
    TParameterData old;
    pages.ReadPage(page, type, next, old);
  }
}

bool ReadTextIndexParameters(TParameterPages& pages, TTextIndexSettings& settings,
                             std::string_view table) {
  const int32_t first = pages.FirstParameterPage();
  if (first == 0) return false;
  TItemReader reader(pages, first, table);
  const int32_t count = reader.TakeInt();
  std::vector<std::string> words;
  for (int32_t i = 0; i < count; ++i) {
    const size_t length = reader.TakeLength();
    const uint8_t* bytes = reader.Take(length);
    words.emplace_back(reinterpret_cast<const char*>(bytes), length);
  }
  size_t length = reader.TakeLength();
  const TCharSet space = SetFromBytes(reader.Take(length), length);
  length = reader.TakeLength();
  const TCharSet include = SetFromBytes(reader.Take(length), length);
  // The settings change only from here on, after the last item was read, so a corrupt chain raises
  // with the old settings still whole.
  settings.SetStopWords(std::move(words));
  settings.SetSpaceChars(space);
  settings.SetIncludeChars(include);
  return true;
}

}  // namespace vellum
