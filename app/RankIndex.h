// TRankIndex: where each word of each page of one book stands, for ranking the pages a search
// finds, checking its phrases and offering words for a misspelt one.
//
// The engine's word index answers which pages hold a word; it keeps no count and no place. A
// reader's search needs both for every page it ranks, and reading thousands of page texts per
// search would cost more than the search itself, so this index keeps them, built once from the
// book table when its book is loaded (the shared image's, or a session's own) and never changed
// afterwards; a changed book gets an index of its own, built again or, where that gives the
// same index, made from the old one with the changed pages (WithPagesChanged). Its words are the
// word index's: the table's word rules split each page's text (ForEachWord, the walk SplitWords
// makes), the words are upper-cased byte by byte with the table's upper-case map and cut to 61
// characters, and stop words are left out. So a page holds a word here exactly when the word index
// has that word's key for it, and the number of pages holding a word is the number of its keys.
//
// Positions count every word of a page from 0, stop words included, so that two words with one
// stop word between them stand two apart, as they do in the text.
//
// The page's heading is its first line that reads as one: the first non-empty line among the
// page's first six that holds a word other than a number (digits, or a lone short Roman
// numeral) and that is no running line. A running line is one that stands among the first six
// lines of at least a tenth of the pages, and of three pages at least ("Debian Reference" over
// every page, a chapter's name): it says nothing of the page it stands on. Title lines are the
// heading and every other short line (at most 100 bytes and 12 words) that stands alone between
// empty lines, as section titles do; a search that is one of them is most likely looking for
// that page.
//
// A word's parts: the book's rules keep in one word what a reader sees as several, where the
// characters between them are dropped ("rxvt(1)" is the word RXVT1, "Debian's" DEBIANS) or are
// punctuation of the upper half of the code page that the rules count as word characters
// ("l’installation", "«pass»"). For every word made so, the index keeps the runs of letters and
// digits between those characters as its parts (RXVT and 1; L and INSTALLATION; PASS), so that a
// search that found nothing can look for its words among them (WordsWithPart).
//
// Layout (all in memory, built by Build):
//   vocabulary   words in byte order (the key order under language id 0), so the words that
//                begin with a prefix are one run; per word its pages (df), its occurrences in
//                the book and the start of its postings
//   postings     per word, one entry per page holding it, in record order:
//                  varint  record number minus the previous entry's (the first: itself)
//                  varint  count of the word in the page (tf, at least 1)
//                  varint  count of those in the page's heading
//                  varint  bytes of the positions that follow
//                  tf varints  positions, each the difference to the one before (the first: itself)
//   pages        per record number: words (positions) in the page, the heading's positions and
//                bytes, and its title lines
//   parts        (part, word) pairs in byte order of the parts
//   head lines   (hash, pages) of every line that stands among the first six non-empty lines
//                of a page, by hash: the running lines, and whether a change makes new ones
//
// Ownership: a value shared read-only (std::shared_ptr<const TRankIndex>) by the book image and
// by every session that searches its book. Thread use: immutable once built, but for the cache
// of suggestions (its own lock); any thread reads.
// Invariants:
//   1. Words() is sorted by bytes, without duplicates; each word is 1 to 61 bytes.
//   2. A word's postings hold exactly Pages(word) entries, in ascending record order, each with
//      tf >= 1 ascending positions below the page's Length().
//   3. Page(r) exists for every record number 1 to RecordSlots(); a record the book does not
//      hold (a deleted one) has an empty page.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vellum {
class TTextIndexSettings;
}

namespace kelvane {

class TRankIndex {
 public:
  // One title line of a page: its words' positions [first, end), and how many of them are no
  // stop word.
  struct TTitleLine {
    uint32_t first;
    uint32_t end;
    uint32_t indexed;
  };
  // One page as the index keeps it.
  struct TPageInfo {
    uint32_t length = 0;  // words, stop words included
    // The heading: its words' positions [headingFirst, headingEnd) and its bytes
    // [headingStart, headingStop) in the stored text; all 0 when the page has none.
    uint32_t headingFirst = 0, headingEnd = 0;
    uint32_t headingStart = 0, headingStop = 0;
    uint32_t titlesBegin = 0, titlesEnd = 0;  // its title lines in TitleLines()
  };
  // One entry of a word's postings, decoded.
  struct TPosting {
    int32_t record = 0;
    uint32_t count = 0;                  // tf
    uint32_t headingCount = 0;           // of those, in the heading
    const uint8_t* positions = nullptr;  // `count` delta-coded varints
    const uint8_t* positionsEnd = nullptr;
  };

  // Reads a word's postings in order. A value that refers into its index.
  class TPostingCursor {
   public:
    TPostingCursor() = default;
    TPostingCursor(const uint8_t* at, const uint8_t* end, uint32_t entries)
        : at_(at), end_(end), left_(entries) {}
    // The next entry; false after the last.
    bool Next(TPosting& posting);

   private:
    const uint8_t* at_ = nullptr;
    const uint8_t* end_ = nullptr;
    uint32_t left_ = 0;
    int32_t record_ = 0;
  };

  // Where the texts come from: fills the next page's record number (ascending) and text,
  // false after the last page. Called twice over the whole book (the first pass finds the
  // running lines); `restart` starts it again from the first page.
  struct TPageSource {
    std::function<bool(int32_t& record, std::string& text)> next;
    std::function<void()> restart;
  };

  // Builds the index of the pages under the word rules of `settings` (language id 0: words
  // compare as their upper-cased bytes). recordSlots is the highest record number a page can
  // have. Requires: a byte-wise locale.
  static std::shared_ptr<const TRankIndex> Build(const vellum::TTextIndexSettings& settings,
                                                 int32_t recordSlots, const TPageSource& pages);

  // One page's text before and after a change, for WithPagesChanged.
  struct TPageChange {
    int32_t record = 0;
    std::string_view before;
    std::string_view after;
  };
  // The index of the book with the pages' texts changed, equal (operator==) to what Build
  // makes of the changed book; nullptr with `why` when that cannot be had in place: a page's
  // words change (and with them the word index's keys), a word's parts may come from other
  // bytes, or the running lines change. Costs a copy of the index and the changed pages'
  // analysis. Requires: the records are pages of `base`, each once, and `settings` the word
  // rules it was built under.
  static std::shared_ptr<const TRankIndex> WithPagesChanged(
      const TRankIndex& base, const vellum::TTextIndexSettings& settings,
      std::vector<TPageChange> changes, std::string& why);
  // Every member equal (an index changed in place against the index built afresh).
  bool operator==(const TRankIndex& other) const;

  // Words of the vocabulary (upper-cased, no stop word).
  int32_t WordCount() const { return static_cast<int32_t>(words_.size()); }
  std::string_view Word(int32_t word) const {
    const TWordEntry& e = words_[static_cast<size_t>(word)];
    return std::string_view(wordChars_).substr(e.text, e.length);
  }
  // Pages holding the word (its document frequency) and its occurrences in the whole book.
  uint32_t Pages(int32_t word) const { return words_[static_cast<size_t>(word)].pages; }
  uint64_t Occurrences(int32_t word) const { return words_[static_cast<size_t>(word)].occurrences; }
  // How many leading bytes the word shares with the word before it in the vocabulary (0 for
  // the first).
  uint8_t SharedWithPrevious(int32_t word) const { return shared_[static_cast<size_t>(word)]; }
  // The first word after `word` that does not begin with its first `length` bytes (a word
  // shorter than that ends its run at once).
  int32_t EndOfRun(int32_t word, size_t length) const {
    if (length >= 1 && length <= kRunDepths && Word(word).size() >= length)
      return runEnds_[length - 1][static_cast<size_t>(word)];
    int32_t next = word + 1;
    while (next < WordCount() && SharedWithPrevious(next) >= length) ++next;
    return next;
  }
  // The word's position in the vocabulary, or -1.
  int32_t Find(std::string_view upperWord) const;
  // The run [first, end) of words that begin with the upper-cased prefix (every word for an
  // empty prefix).
  std::pair<int32_t, int32_t> FindPrefix(std::string_view upperPrefix) const;
  TPostingCursor Postings(int32_t word) const;
  // The words (ascending, each once) that have a part beginning with the upper-cased prefix.
  std::vector<int32_t> WordsWithPart(std::string_view upperPrefix) const;

  // Pages the book holds, their words on average, and the highest record number.
  int32_t BookPages() const { return bookPages_; }
  double AverageLength() const { return averageLength_; }
  int32_t RecordSlots() const { return static_cast<int32_t>(pages_.size()) - 1; }
  // Requires: 1 <= record <= RecordSlots().
  const TPageInfo& Page(int32_t record) const { return pages_[static_cast<size_t>(record)]; }
  const std::vector<TTitleLine>& TitleLines() const { return titleLines_; }

  // Bytes the index holds (for the report and the session estimate).
  size_t MemoryBytes() const;

  // The words offered for a word the book does not hold (`compute` finds them: a walk of the
  // whole vocabulary), kept for the next reader who types it. This cache is the one part of the
  // index that changes, under a lock of its own; it keeps the last kCachedWords words asked for.
  static constexpr size_t kCachedWords = 512;
  std::vector<std::string> SuggestionsFor(
      std::string_view upperWord, const std::function<std::vector<std::string>()>& compute) const;

 private:
  struct TWordEntry {
    uint32_t text;  // offset of its bytes in wordChars_
    uint16_t length;
    uint32_t pages;
    uint64_t occurrences;
    uint64_t postings;  // offset of its first entry in *postings_ (unless it is patched)
  };
  friend class TRankIndexBuilder;

  std::string wordChars_;
  std::vector<TWordEntry> words_;
  std::vector<uint8_t> shared_;  // per word: the leading bytes it shares with the one before
  // Per word and length 1 to kRunDepths: EndOfRun, for the short beginnings whose runs are long.
  static constexpr size_t kRunDepths = 3;
  std::vector<int32_t> runEnds_[kRunDepths];
  // The entries of every word one after another (words_[w].postings is where w's begin),
  // shared with the indexes patched from this one (WithPagesChanged), which keep the entries of
  // the words they changed in patched_ instead (by word, ascending).
  std::shared_ptr<const std::vector<uint8_t>> postings_;
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> patched_;
  // The entries of a word: [first, second).
  std::pair<const uint8_t*, const uint8_t*> EntriesOf(int32_t word) const;
  std::vector<TPageInfo> pages_;  // by record number; entry 0 unused
  std::vector<TTitleLine> titleLines_;
  std::string partChars_;
  struct TPart {
    uint32_t text;
    uint16_t length;
    int32_t word;
  };
  std::vector<TPart> parts_;  // by part bytes, then word
  int32_t bookPages_ = 0;
  double averageLength_ = 0;
  mutable std::mutex cacheMutex_;
  mutable std::unordered_map<std::string, std::vector<std::string>> cache_;
  mutable std::deque<std::string> cacheOrder_;           // oldest first
  std::vector<std::pair<uint64_t, int32_t>> headLines_;  // (line hash, pages), by hash
};

// The bytes that split a word into parts (see above): characters the word rules drop, and word
// characters from 128 up that are no letter (punctuation, symbols, the no-break space). A letter
// has a case partner under the table's upper-case map or lies at 192 and up (but for the signs
// of multiplication and division at 215 and 247, which the Latin code pages share).
std::array<bool, 256> WordPartBreaks(const vellum::TTextIndexSettings& settings);
// The parts of a word as the bytes it was split from stand (`raw`), upper-cased: none when no
// break stands in it.
std::vector<std::string> WordParts(const vellum::TTextIndexSettings& settings,
                                   const std::array<bool, 256>& breaks, std::string_view raw);

// Reads one varint (7 bits a byte, low bits first) at `at`; `at` moves past it. Stops at `end`.
inline uint32_t ReadVarint(const uint8_t*& at, const uint8_t* end) {
  uint32_t value = 0;
  for (int shift = 0; at < end && shift < 35; shift += 7) {
    const uint8_t byte = *at++;
    value |= static_cast<uint32_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

}  // namespace kelvane
