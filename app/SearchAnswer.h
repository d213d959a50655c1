// The text of a book search: the filter it sets on the book table and the answer it builds
// from the matching pages.
//
// The answer is an HTML list, one item per matching page: a link that opens the page's PDF
// through the page script, with a first snippet of the page's text, then a block with a
// second snippet. "KO" stands for no match. Every line of the list ends with CR LF:
//
//   <ul >
//   <li><A style="cursor:hand" href="#" onClick="OpenPdfByFileName('page-001.pdf');"> first</A>
//   <div class="searchtext">second</div>
//   </li>
//   ...
//   </ul>
//
// The snippets are cut from the stored text where the search words first occur as one piece
// (letters a-z compared without case), else from its start: up to 50 characters from there
// for the link, up to 250 after those for the block, so the two join up without overlap.
//
// The reader's answer (a request that names an order) is app/ReaderAnswer.h's.
//
// Stateless functions and a plain value (TResultMarkup); any thread may use them.
// Invariants:
//   1. Snippet text reaches the page with &, < and > escaped, so a page's text can never
//      become markup; text without those characters comes out byte for byte.
//   2. The file name is written as a single-quoted script string inside a double-quoted
//      attribute: backslash and single quote take a backslash, bytes below 32 become \xNN
//      (upper-case hex), then &, ", < and > are escaped for the attribute. A name without
//      any of these comes out as it is, in single quotes.
//   3. The filter is always one TEXTSEARCH test over `text` with one string constant: every
//      double quote of the words is doubled and zero bytes are dropped (a zero byte would end
//      the filter text early and can never be part of a word).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// The answer when no page matches.
inline constexpr std::string_view kNoMatchAnswer = "KO";

// Drops every zero byte of the search words.
std::string WithoutZeroBytes(std::string_view words);

// TEXTSEARCH("<words, double quotes doubled>" IN text). Requires: no zero byte in `words`.
std::string SearchFilterOf(std::string_view words);

// The words without leading and trailing blanks and control characters (bytes up to 32),
// letters a-z upper-cased: what the snippet position is looked up with.
std::string SnippetKeyOf(std::string_view words);

// `text` with the letters a-z upper-cased and every other byte kept.
std::string UpperAsciiLetters(std::string_view text);

// `name` as the quoted script string of the link's onClick attribute (invariant 2).
std::string PdfNameArgument(std::string_view name);

// & < > escaped.
std::string HtmlTextEscape(std::string_view text);

// Builds the answer one matching page at a time.
class TResultMarkup {
 public:
  // The plain answer: items in the order they are added.
  explicit TResultMarkup(std::string_view words);

  // Adds the item of one matching page.
  void AddPage(std::string_view pdfName, std::string_view text);
  int PageCount() const { return static_cast<int>(items_.size()); }

  // The whole answer: the list when a page was added, else "KO".
  std::string Answer() const;

 private:
  std::string key_;
  std::vector<std::string> items_;
};

struct TPageHit {
  std::string PdfName;
  std::string Text;
};

// The plain answer for `words` over these matching pages, in their order.
std::string ResultMarkupOf(std::string_view words, const std::vector<TPageHit>& pages);

}  // namespace kelvane
