// TReaderRanker: which pages a reader's search finds beyond what TEXTSEARCH finds (its phrases
// and the phrases it leaves out), how well each matches, and the slice of them one answer shows.
//
// Input: the pages the engine found for the query's TEXTSEARCH part (every word of the parts
// that are not left out) and its single words left out, as a record set; the query; the book's
// rank index. The phrases are checked here, from the words' positions: the words of a phrase
// must stand at the positions they stand at in the phrase. Positions of stop words are not kept,
// so a phrase that holds a stop word is checked once more in the page's text, word by word.
//
// Relevance (ORDER=best), for the terms of the query (its distinct search words that are not
// left out, a prefix word standing for every word it begins, stop words not counted), over a
// book of N pages whose average length is avgLen words:
//
//   score = Σ_t bm25_t  +  P · near · Σ_t idf_t  +  T · title · Σ_t idf_t
//
//   idf_t    = ln(1 + (N - df_t + 0.5) / (df_t + 0.5)), df_t the pages holding the term
//   bm25_t   = idf_t · f · (k1 + 1) / (f + k1 · (1 - b + b · length / avgLen)),
//              f = tf + (H - 1) · tf_heading: an occurrence in the page's heading counts H times
//   near     = (min(1, (span_q + 1) / span_p) + adjacent) / 2, for queries of two terms or
//              more (0 otherwise): span_p the fewest consecutive word positions of the page
//              that hold every term, span_q the same over the typed query; adjacent the share
//              of the query's neighbouring terms that also stand next to each other on the
//              page, at their distance in the query or one more (one word between, such as a
//              stop word, does not part them)
//   title    = the best title line of the page (its heading, or a short line standing alone):
//              (terms on the line / terms)^C · (the line's words that are terms / its words
//              that are no stop word); 1 when the line reads as the query
//
// with k1 = 1.2, b = 0.75, H = 3, P = 1, T = 2, C = 3 (kRankConstants). Equal scores keep
// book order. ORDER=book keeps book order throughout.
//
// Ownership: refers to its rank index, which must outlive it. The arrays of a search are the
// calling thread's (TScratch), kept between searches. Thread use: one thread at a time (a
// session's), any thread.
// Invariants:
//   1. Total() counts every page of the record set that passes the phrase checks; the slice is
//      the pages [start, start + count) of those in the chosen order.
//   2. The order is total: score descending, then record number ascending.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/RankIndex.h"
#include "app/ReaderQuery.h"

namespace vellum {
class TRecordsBitmap;
}

namespace kelvane {

// The wider search widens whole search words of this many characters or more (shorter ones
// begin too many words to mean one), and marks at most this many of the book's words for each.
inline constexpr size_t kMinWidenedWord = 3;
inline constexpr size_t kMarkedPerWord = 8;
// Words of the search that stand this many more positions apart on the page than in the
// search (a stop word between them) still stand together.
inline constexpr uint32_t kNearSlack = 1;

struct TRankConstants {
  double k1 = 1.2;
  double b = 0.75;
  double heading = 3.0;  // H
  double near = 1.0;     // P
  double title = 2.0;    // T
  double cover = 3.0;    // C: the title line's share of the terms counts to this power
};
inline constexpr TRankConstants kRankConstants{};

// One page of the slice.
struct TRankedPage {
  int32_t record = 0;
  double score = 0;
};

struct TRanking {
  int64_t total = 0;
  std::vector<TRankedPage> slice;
};

class TReaderRanker {
 public:
  // Reads the stored text of a record, for the phrases that hold stop words.
  using TTextReader = std::function<void(int32_t record, std::string& text)>;

  explicit TReaderRanker(const TRankIndex& index, TRankConstants constants = kRankConstants)
      : index_(index), constants_(constants) {}

  // Ranks the pages of `found` (record numbers) for the query. `best`: relevance, else book
  // order. `settings` are the book table's word rules (for the text checks).
  TRanking Rank(const TReaderQuery& query, const vellum::TRecordsBitmap& found, bool best,
                int64_t start, int64_t count, const vellum::TTextIndexSettings& settings,
                const TTextReader& readText);
  // The wider search of a query that found nothing: every whole search word of three
  // characters or more stands also for the words it begins and the words with a part that it
  // begins (RankIndex.h), and a typed word glued by punctuation ("l'installation", whose
  // apostrophe the rules drop) stands for its parts of three characters or more so; the pages
  // are found here, from the index: those holding every search word of the parts not left out
  // and none of the single words left out.
  TRanking RankWidened(const TReaderQuery& query, bool best, int64_t start, int64_t count,
                       const vellum::TTextIndexSettings& settings, const TTextReader& readText);
  // The words of the book that the last widened search took for its search words (upper
  // case, at most a few per word), for the page to mark.
  const std::vector<std::string>& WidenedWords() const { return widenedWords_; }

 private:
  struct TTerm {
    std::string upper;
    bool prefix = false;
    std::vector<int32_t> words;  // its words in the index, ascending
    bool scored = false;         // a search word of a part that is not left out
    bool leftOut = false;        // a single word left out
    uint32_t queryPosition = 0;  // where it first stands in the query (scored terms)
    double idf = 0;
  };
  struct TPhraseWord {
    int32_t term;  // -1: a stop word, checked in the text
    uint32_t offset;
    std::string upper;
    bool prefix;
  };
  struct TPhrase {
    bool excluded;
    bool needsText;
    std::vector<TPhraseWord> words;
  };
  struct THit {
    uint32_t position;
    uint32_t term;
  };

  // `settings` only for the widened terms (a typed word glued by punctuation stands for its parts).
  void MakeTerms(const TReaderQuery& query, bool widened,
                 const vellum::TTextIndexSettings* settings = nullptr);
  TRanking RankCandidates(bool best, int64_t start, int64_t count,
                          const vellum::TTextIndexSettings& settings, const TTextReader& readText);
  // Pass one: counts per term and page; pass two: every hit's position, per page in order.
  void CollectHits();
  bool PhraseAt(size_t candidate, const TPhrase& phrase) const;
  static bool PhraseInText(const std::string& text, const TPhrase& phrase,
                           const vellum::TTextIndexSettings& settings);
  double Score(size_t candidate) const;
  double Nearness(size_t candidate) const;
  double TitleMatch(size_t candidate) const;

  const TRankIndex& index_;
  const TRankConstants constants_;

  std::vector<TTerm> terms_;
  std::vector<uint32_t> scoredTerms_;  // in query order
  struct TBigram {
    uint32_t first, second;  // neighbouring scored terms of the query ...
    uint32_t gap;            // ... this many positions apart in it
  };
  std::vector<TBigram> bigrams_;
  uint32_t querySpan_ = 0;
  double idfSum_ = 0;
  std::vector<TPhrase> phrases_;

  // The arrays of one search. They grow with the book and the search, so they are kept per
  // thread (a request thread serves many sessions, one search at a time) rather than per
  // session: a session that searched holds none of them. Set by each public call.
  struct TScratch {
    std::vector<int32_t> candidates;      // record numbers, ascending
    std::vector<int32_t> slotOf;          // record number -> candidate, -1 when none
    std::vector<uint32_t> counts;         // [term * candidates + candidate]: tf
    std::vector<uint32_t> headingCounts;  // the same in the heading
    std::vector<uint32_t> hitStart;       // per candidate, its hits in hits (candidates + 1)
    std::vector<THit> hits;
    std::vector<uint32_t> pageStamp;  // per record number: the prefix term that counted it
    uint32_t stamp = 0;
  };
  static TScratch& ThreadScratch();
  // Gives back what a large search grew beyond a bound; the arrays indexed by record number stay.
  static void TrimScratch(TScratch& scratch);
  TScratch* s_ = nullptr;
  std::vector<std::string> widenedWords_;
  mutable std::vector<uint32_t> termCounts_;  // per term, for one page's nearness or titles
};

}  // namespace kelvane
