// The reader's answer: one slice of the pages a search found, in the order asked for, as an
// HTML list that the page script dresses (it makes the real links and marks the words).
//
//   <ul data-total="4949" data-start="0" data-order="best" data-words="NETWORK CONFIG*">
//   <li><A href="#" data-pdf="page-001.pdf">The page's heading</A>
//   <div class="searchtext">&hellip;a passage where the search words stand together&hellip;</div>
//   </li>
//   ...
//   </ul>
//
// Every line ends with CR LF. The list's attributes:
//   data-total    the pages found (every one, not only this slice)
//   data-start    the place of the first item among them (0-based)
//   data-order    "best" or "book"
//   data-words    the words to mark, upper-cased under the book's rules, a prefix word with its
//                 "*" (the words of the parts left out are not among them)
//   data-notes    what the search read otherwise than it was typed, one note a line (optional)
//   data-suggest  when nothing was found: up to three searches with a misspelt word replaced by
//                 a word of the book, one a line (optional)
// An answer that found nothing and has neither notes nor suggestions is "KO", as the plain
// answer's.
//
// The link text is the page's heading (see RankIndex.h) with its blanks run together, cut after
// a whole word at about 100 characters; a page without one shows the start of its text. The
// passage is about 260 characters of the page's text cut at whole words, where the most
// distinct search words stand closest together (within 200 characters), taken from the text
// after the heading, with the blanks and line breaks run together; a page whose text there holds
// none of them (a search of stop words only, or of words left out) shows its opening text.
// "&hellip;" stands where the text was cut.
//
// Stateless functions and a plain builder; any thread.
// Invariants:
//   1. Page text reaches the answer with &, < and > escaped, and attribute values with ", ', &,
//      < and > escaped: no text of a page or a search can become markup.
//   2. The link text and the passage begin and end at word boundaries (or the text's ends).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/RankIndex.h"
#include "app/ReaderQuery.h"

namespace vellum {
class TTextIndexSettings;
}

namespace kelvane {

inline constexpr size_t kHeadingChars = 100;
inline constexpr size_t kPassageChars = 260;
inline constexpr size_t kPassageWindow = 200;

// The page's link text (escaped markup).
std::string HeadingMarkup(std::string_view text, const TRankIndex::TPageInfo& page);

// The bytes [start, end) of the page's passage for the search words (upper-cased; `prefix` per
// word), taken from the text after `from` (the heading's end: the heading is the link).
struct TPassageRange {
  size_t start = 0;
  size_t end = 0;
};
TPassageRange PassageOf(std::string_view text, const std::vector<TQueryWord>& words,
                        const vellum::TTextIndexSettings& settings, size_t from);
// The passage as escaped markup, with "&hellip;" where the text was cut: after it when text
// follows, before it when text other than the heading's comes before (the bytes up to
// `headingStop` are shown as the link).
std::string PassageMarkup(std::string_view text, TPassageRange range, size_t headingStop = 0);

// The words the page marks: the distinct search words of the parts not left out.
std::vector<TQueryWord> MarkedWords(const TReaderQuery& query);

class TReaderAnswer {
 public:
  TReaderAnswer(const TReaderQuery& query, bool best, int64_t total, int64_t start);
  // Adds the next page of the slice.
  void AddPage(std::string_view pdfName, std::string_view text, const TRankIndex::TPageInfo& page,
               const vellum::TTextIndexSettings& settings);
  // More words of the book to mark (upper-cased, whole words).
  void AddMarkedWords(const std::vector<std::string>& words);
  // Searches to offer when nothing was found.
  void SetSuggestions(std::vector<std::string> searches) { suggestions_ = std::move(searches); }
  std::string Answer() const;

 private:
  const TReaderQuery& query_;
  const bool best_;
  const int64_t total_, start_;
  std::vector<TQueryWord> marked_;
  std::vector<std::string> suggestions_;
  std::string items_;
};

}  // namespace kelvane
