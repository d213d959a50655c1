// TReaderSearch: the reader's request (a search with ORDER) over one session's book table.
//
//   typed words --ParseReaderQuery--> parts, notes (or a message: the answer)
//     --filter--> TEXTSEARCH(<the parts not left out> IN text)
//                 AND NOT TEXTSEARCH(<a word left out> IN text) ...   (the engine, its word index)
//     --CopyRecordsInView--> the pages found, as a record set
//     --TReaderRanker--> phrases checked, the total, the slice in the order asked for
//     --TReaderAnswer--> the slice's headings and passages (only its pages are read), or, when
//                        nothing was found, the searches offered for misspelt words
//
// When nothing is found, the search words may stand in the book inside longer words, glued to
// characters that the word rules drop or count as word characters ("rxvt(1)" is the word
// RXVT1, "Debian's" DEBIANS, "l’installation" one word): the whole search words of three
// characters or more are searched once more as the beginnings of words and of their parts
// (TReaderRanker::RankWidened), and the answer says so in a note. Otherwise, and when that
// finds nothing either, a search without quotes and minus signs finds exactly the pages of
// the plain search for the same words.
//
// The pages come from the engine's filter; the rank index adds what the word index does not
// keep (counts and positions) to rank them and check phrases. The filter stays on
// the table afterwards, as a plain search's does.
//
// Ownership: refers to the table component (the session's book table, which outlives it) and
// shares the rank index. Thread use: the session's request thread.
// Invariants:
//   1. Answer always returns an answer (the list, "KO" or a message); failures of the class
//      library pass to the caller, which turns them into the answer.
//   2. Only the slice's pages are read from the table (and, for a phrase holding a stop word, the
//      pages whose words stand right for it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/RankIndex.h"
#include "app/ReaderRank.h"

namespace vellum {
class TVellumTable;
}

namespace kelvane {

// Requests may ask for slices of 1 to kMaxSliceCount pages; kDefaultSliceCount without COUNT.
inline constexpr int64_t kDefaultSliceCount = 20;
inline constexpr int64_t kMaxSliceCount = 100;

class TReaderSearch {
 public:
  TReaderSearch(vellum::TVellumTable& table, std::shared_ptr<const TRankIndex> index);

  // The answer for the typed words (no zero byte), the pages [start, start + count) of those
  // found, best match first or in book order.
  std::string Answer(std::string_view words, bool best, int64_t start, int64_t count);

  const TRankIndex& Index() const { return *index_; }

 private:
  // The pages found for the query: the filter set on the table, the ranker's slice.
  TRanking Find(const TReaderQuery& query, bool best, int64_t start, int64_t count,
                const vellum::TTextIndexSettings& settings);
  // The note of an answer that the wider search found: the words it widened.
  static std::string WidenedNote(const TReaderQuery& query);
  // The stored text and PDF name of record r.
  void ReadPage(int32_t record, std::string* pdfName, std::string& text);

  vellum::TVellumTable& table_;
  std::shared_ptr<const TRankIndex> index_;
  TReaderRanker ranker_;
  std::vector<uint8_t> image_;
};

// The rank index of an open book table's pages. `stop`, when set, is asked before each page;
// true stops the build with an exception.
std::shared_ptr<const TRankIndex> BuildRankIndex(vellum::TVellumTable& table,
                                                 const std::function<bool()>& stop = {});

}  // namespace kelvane
