// The stored form of a table's word-index settings: a chain of parameter pages.
//
// The chain starts at the page named by the "Sys Text" descriptor's parameter page field;
// each page's next-page field names the next page, 0 at the end. Every page is of type 4 and
// its 4,083 data bytes (page offsets 13 to 4,095) hold items written one after the other:
//
//   | item                       | width | meaning                                     |
//   |----------------------------|-------|---------------------------------------------|
//   | stop word count n          | 4     | signed 32-bit little-endian                 |
//   | n times: word length L     | 4     | signed 32-bit, 0 to 255                     |
//   |          word characters   | L     | the word as stored in the list              |
//   | space set length           | 4     | signed 32-bit, always 32                    |
//   | space set                  | 32    | TCharSet bytes (CharSet.h)                  |
//   | include set length         | 4     | signed 32-bit, always 32                    |
//   | include set                | 32    | TCharSet bytes                              |
//
// An item (a 4-byte length or a value) never straddles two pages: an item of s bytes that
// does not fit at the current offset o (o + s > 4,083) goes to offset 0 of the next page of
// the chain. The rest of every page is zero. Pages of an earlier, longer chain beyond the
// last page written stay linked with their old content and are never read.
//
// Ownership: the functions own nothing; TParameterPages is implemented by the owner of the
// index file pages (the cursor, over its table's index file). Thread use: the cursor's.
// Invariants:
//   1. Reading what WriteTextIndexParameters wrote gives back equal settings.
//   2. A page that is not of type 4, an item length below 0 or above 4,083, a chain that
//      ends before the last item, or a chain that comes back to a page raises VELLUM_INDEXCORRUPT.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/storage/text/TextIndexSettings.h"

namespace vellum {

constexpr int kParameterDataSize = 4083;
constexpr uint8_t kParameterPageType = 4;

using TParameterData = std::array<uint8_t, kParameterDataSize>;

// The parameter chain of the word index as its owner offers it.
class TParameterPages {
 public:
  virtual ~TParameterPages() = default;
  // The first page of the chain, 0 when there is none. The owner fetches it again for as long
  // as the fetch reports that changes by another opener were taken in.
  virtual int32_t FirstParameterPage() = 0;
  // Makes page the first of the chain (the descriptor changes, the header is marked changed).
  virtual void SetFirstParameterPage(int32_t page) = 0;
  // A new empty page of the word index; its number.
  virtual int32_t AllocatePage() = 0;
  // Copies out a page's type, next page and data bytes. Page 0 raises VELLUM_INDEXCORRUPT.
  virtual void ReadPage(int32_t page, uint8_t& type, int32_t& next, TParameterData& data) = 0;
  // Sets a page's type, next page and data bytes and marks it modified.
  virtual void WritePage(int32_t page, uint8_t type, int32_t next, const TParameterData& data) = 0;
};

// The data bytes of the pages the settings take, in chain order. A single item larger than
// a page raises VELLUM_INDEXCORRUPT (table named for the message).
std::vector<TParameterData> EncodeTextIndexParameters(const TTextIndexSettings& settings,
                                                      std::string_view table = {});

// Writes the settings from the first page on: reuses the pages the chain has, allocates and
// links new ones when it is too short, allocates the first page when there is none.
void WriteTextIndexParameters(TParameterPages& pages, const TTextIndexSettings& settings,
                              std::string_view table = {});

// Reads the chain into settings (whose locale is already the table's): false, with the
// settings untouched, when the table has no chain; otherwise the stop words and both sets
// are replaced by the stored ones.
bool ReadTextIndexParameters(TParameterPages& pages, TTextIndexSettings& settings,
                             std::string_view table = {});

}  // namespace vellum
