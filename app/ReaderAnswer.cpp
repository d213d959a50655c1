/*
 * Turns the pages a search found into the HTML list sent to the reader. A TReaderAnswer gathers
 * the words to mark when it is made, turns each page added into a list item at once, and puts the
 * list's opening tag around the items only when the answer is asked for. Each item pairs the
 * page's heading with a passage from the text after it, chosen by where the marked words stand.
 * Words marked later therefore reach the list's attributes but not the passages already written.
 */
#include "app/ReaderAnswer.h"

#include <algorithm>

#include "engine/storage/text/TextIndexSettings.h"
#include "engine/storage/text/TextSearch.h"
#include "platform/web/WebEncoding.h"

namespace kelvane {

namespace {

// Already markup, so it is appended after the text around it has been escaped; escaping it too
// would show its letters to the reader.
constexpr std::string_view kEllipsis = "&hellip;";

// The cast keeps bytes from 128 up, negative where char is signed, from counting as blanks;
// control characters do count.
bool Blank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

// The bytes with every run of blanks (line breaks included) made one space, escaped.
std::string Collapsed(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  bool blank = false;
  for (const char c : text) {
    if (Blank(c)) {
      blank = true;
      continue;
    }
    // A space is written only once another character follows, and never first, so blanks at either
    // end vanish: " a \r\n b " becomes "a b".
    if (blank && !plain.empty()) plain += ' ';
    blank = false;
    plain += c;
  }
  return HtmlEscape(plain, false);
}

bool MatchesWord(const TQueryWord& w, std::string_view key) {
  // An empty prefix would match every word, so it matches none. A key shorter than the prefix
  // gives a shorter substr and fails the comparison.
  if (w.prefix) return !w.upper.empty() && key.substr(0, w.upper.size()) == w.upper;
  return key == w.upper;
}

}  // namespace

std::string HeadingMarkup(std::string_view text, const TRankIndex::TPageInfo& page) {
  std::string_view heading;
  // A page without a heading has both offsets 0 and takes the other branch, as does a heading that
  // ends beyond this text.
  if (page.headingStop > page.headingStart && page.headingStop <= text.size()) {
    heading = text.substr(page.headingStart, page.headingStop - page.headingStart);
  } else {
    // No line reads as a heading: the start of the text, up to its first line break.
    size_t first = 0;
    while (first < text.size() && Blank(text[first])) ++first;
    size_t stop = first;
    while (stop < text.size() && text[stop] != '\r' && text[stop] != '\n') ++stop;
    heading = text.substr(first, stop - first);
  }
  // The limit counts stored bytes, before blanks are run together and characters escaped. Past
  // this line heading[kHeadingChars] exists, so the search for a blank can begin there: a word
  // ending exactly at the limit is kept whole.
  if (heading.size() <= kHeadingChars) return Collapsed(heading);
  // Cut after the last whole word that ends within the limit.
  size_t cut = kHeadingChars;
  while (cut > 0 && !Blank(heading[cut])) --cut;
  if (cut == 0) cut = kHeadingChars;  // one word longer than the limit
  std::string markup = Collapsed(heading.substr(0, cut));
  markup += kEllipsis;
  return markup;
}

TPassageRange PassageOf(std::string_view stored, const std::vector<TQueryWord>& words,
                        const vellum::TTextIndexSettings& settings, size_t from) {
  const std::string_view text = vellum::UpToZero(stored);
  // substr throws for a start beyond the text, so a heading end past it is brought back to the
  // text's end.
  from = std::min(from, text.size());
  struct TToken {
    size_t start, end;
    int word;  // the search word it matches, -1 for none
  };
  // Holds every word, matching or not, because the passage is later cut at word bounds. Offsets
  // from the walk count from `from`, which is added back.
  std::vector<TToken> tokens;
  const std::string_view rest = text.substr(from);
  vellum::ForEachUpperWord(settings, rest.data(), rest.size(), false,
                           [&](std::string_view key, size_t start, size_t end) {
                             int matched = -1;
                             // The first search word that matches takes the token, so one token
                             // never counts as two distinct words.
                             for (size_t w = 0; w < words.size() && matched < 0; ++w)
                               if (MatchesWord(words[w], key)) matched = static_cast<int>(w);
                             tokens.push_back({from + start, from + end, matched});
                           });
  if (tokens.empty()) return {from, from};
  std::vector<size_t> hits;
  for (size_t t = 0; t < tokens.size(); ++t)
    if (tokens[t].word >= 0) hits.push_back(t);

  // The window of at most kPassageWindow bytes that holds the most distinct search words, the
  // shortest of those, the first of those; without a search word, the first word.
  size_t windowStart = tokens.front().start, windowEnd = tokens.front().start;
  if (!hits.empty()) {
    // Hits per search word between left and right. Dropping one of two hits of the same word
    // leaves distinct unchanged; dropping the last one lowers it.
    std::vector<uint32_t> inWindow(words.size(), 0);
    size_t distinct = 0, bestDistinct = 0, bestSpan = 0;
    size_t left = 0;
    for (size_t right = 0; right < hits.size(); ++right) {
      if (inWindow[static_cast<size_t>(tokens[hits[right]].word)]++ == 0) ++distinct;
      while (tokens[hits[right]].end - tokens[hits[left]].start > kPassageWindow) {
        if (--inWindow[static_cast<size_t>(tokens[hits[left]].word)] == 0) --distinct;
        ++left;
      }
      const size_t span = tokens[hits[right]].end - tokens[hits[left]].start;
      // Strict comparisons keep the earlier of two equal windows.
      if (distinct > bestDistinct || (distinct == bestDistinct && span < bestSpan)) {
        bestDistinct = distinct;
        bestSpan = span;
        windowStart = tokens[hits[left]].start;
        windowEnd = tokens[hits[right]].end;
      }
    }
  }
  // Context before the window (a third of the room left), the rest after it; a window near the
  // end takes more before it.
  const size_t span = windowEnd - windowStart;
  // With from 50 and a window at 300 to 400, the room is 160 and a third of it 53, so start is 247
  // and end 507. If the text stops at 450, only 203 bytes remain, and start moves back to 190. It
  // never moves before from, which would repeat the heading.
  const size_t room = kPassageChars > span ? kPassageChars - span : 0;
  size_t start = hits.empty() ? windowStart : windowStart - std::min(windowStart - from, room / 3);
  size_t end = std::max(windowEnd, std::min(text.size(), start + kPassageChars));
  if (end - start < kPassageChars) start = end > from + kPassageChars ? end - kPassageChars : from;
  start = std::min(start, windowStart);

  // Whole words: from the first that begins at or after start to the last that ends by end,
  // with the characters glued to them (punctuation) up to the blanks on either side.
  TPassageRange range{end, end};
  // range.start equal to end means no word has been taken yet. A word already under way at start
  // is skipped. When the first word taken runs past end, range.end stays at end and the word is
  // cut there.
  for (const TToken& t : tokens) {
    if (t.start < start) continue;
    if (range.start == end) range.start = t.start;
    if (t.end > end) break;
    range.end = t.end;
  }
  if (range.end < range.start) range.end = range.start;
  while (range.end < end && !Blank(text[range.end])) ++range.end;
  while (range.start > start && !Blank(text[range.start - 1])) --range.start;
  return range;
}

std::string PassageMarkup(std::string_view stored, TPassageRange range, size_t headingStop) {
  const std::string_view text = vellum::UpToZero(stored);
  range.end = std::min(range.end, text.size());
  range.start = std::min(range.start, range.end);
  std::string markup;
  // Text up to headingStop is shown as the link, so it does not count as cut. With a heading
  // ending at 20 and only blanks up to a passage at 22, no ellipsis appears.
  size_t before = range.start >= headingStop ? headingStop : 0;
  while (before < range.start && Blank(text[before])) ++before;
  if (range.start > before) markup += kEllipsis;
  markup += Collapsed(text.substr(range.start, range.end - range.start));
  size_t after = range.end;
  while (after < text.size() && Blank(text[after])) ++after;
  if (after < text.size()) markup += kEllipsis;
  return markup;
}

std::vector<TQueryWord> MarkedWords(const TReaderQuery& query) {
  std::vector<TQueryWord> marked;
  for (const TQueryPart& part : query.parts) {
    if (part.excluded) continue;
    for (const TQueryWord& w : part.words) {
      // Stop words and a bare prefix sign would draw passages to places that say nothing about the
      // search.
      if (w.stop || (w.prefix && w.upper.empty())) continue;
      // A word and the same word as a prefix differ here, so both stay.
      const bool seen = std::any_of(marked.begin(), marked.end(), [&](const TQueryWord& m) {
        return m.upper == w.upper && m.prefix == w.prefix;
      });
      if (!seen) marked.push_back(w);
    }
  }
  return marked;
}

// The query is held by reference and its notes are read in Answer, so it must outlive this object;
// the marked words are copies.
TReaderAnswer::TReaderAnswer(const TReaderQuery& query, bool best, int64_t total, int64_t start)
    : query_(query), best_(best), total_(total), start_(start), marked_(MarkedWords(query)) {}

void TReaderAnswer::AddPage(std::string_view pdfName, std::string_view text,
                            const TRankIndex::TPageInfo& page,
                            const vellum::TTextIndexSettings& settings) {
  items_ += "<li><A href=\"#\" data-pdf=\"";
  items_ += HtmlEscape(pdfName);
  items_ += "\">";
  items_ += HeadingMarkup(text, page);
  items_ += "</A>\r\n<div class=\"searchtext\">";
  // The heading's end serves twice: the passage is looked for after it, and the ellipsis test
  // starts from it.
  items_ +=
      PassageMarkup(text, PassageOf(text, marked_, settings, page.headingStop), page.headingStop);
  items_ += "</div>\r\n</li>\r\n";
}

void TReaderAnswer::AddMarkedWords(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    TQueryWord w;
    w.upper = word;
    // The same letters marked as a prefix do not count as seen, so the whole word is added beside
    // them.
    const bool seen = std::any_of(marked_.begin(), marked_.end(), [&](const TQueryWord& m) {
      return m.upper == w.upper && !m.prefix;
    });
    if (!seen) marked_.push_back(std::move(w));
  }
}

std::string TReaderAnswer::Answer() const {
  // A slice without items still gets a list when total_ is not 0.
  if (total_ == 0 && query_.notes.empty() && suggestions_.empty()) return "KO";
  const auto lines = [](const std::vector<std::string>& texts) {
    std::string joined;
    for (const std::string& text : texts) {
      if (!joined.empty()) joined += '\n';
      joined += text;
    }
    return HtmlEscape(joined);
  };
  std::string words;
  for (const TQueryWord& w : marked_) {
    if (!words.empty()) words += ' ';
    words += w.upper;
    if (w.prefix) words += '*';
  }
  std::string answer = "<ul data-total=\"" + std::to_string(total_) + "\" data-start=\"" +
                       std::to_string(start_) + "\" data-order=\"" + (best_ ? "best" : "book") +
                       "\" data-words=\"" + HtmlEscape(words) + "\"";
  if (!query_.notes.empty()) answer += " data-notes=\"" + lines(query_.notes) + "\"";
  if (!suggestions_.empty()) answer += " data-suggest=\"" + lines(suggestions_) + "\"";
  answer += ">\r\n";
  answer += items_;
  answer += "</ul>\r\n";
  return answer;
}

}  // namespace kelvane
