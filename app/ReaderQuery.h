// TReaderQuery: what a reader typed into the search box, read as the reader's search reads it.
//
// Beyond the words of a plain search (every word must be on the page, a word ending in "*"
// stands for every word it begins, stop words are not searched for), the reader may write:
//   "two words"   a phrase: the words must stand one after another, as the book's word rules
//                 split the text (the characters between them do not matter)
//   -word         leaves out the pages holding the word ("-kern*" those holding a word it begins)
//   -"a phrase"   leaves out the pages holding the phrase
// A minus counts only at the start of a term (after a blank or at the start), so "apt-get" is
// the two words apt and get, as in a plain search. Everything that is not a phrase or an
// exclusion goes to the engine's TEXTSEARCH exactly as typed, so a search without quotes and
// minus signs finds the pages a plain search finds.
//
// What cannot be read as typed is read the nearest sound way and told in a note (a missing
// closing quote closes at the end; "--word" is read as "-word"; a lone "-", an empty phrase, a
// stop word left out and a phrase of stop words only are ignored). A search of more than
// kMaxSearchWords search words is refused with a message.
//
// Words are split and upper-cased with the book table's word rules (ForEachWord under the
// table's settings, wildcards allowed), so they compare with the rank index's words byte for
// byte.
//
// A plain value; any thread. Invariants:
//   1. Every part holds at least one word; a phrase part's words carry their offsets within the
//      phrase (stop words included), the first at 0.
//   2. Error is empty or the only thing the answer says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellum {
class TTextIndexSettings;
}

namespace kelvane {

// At most this many search words (words that are no stop word) in one reader's search.
inline constexpr int kMaxSearchWords = 64;

struct TQueryWord {
  std::string upper;    // upper-cased, without a trailing "*"
  bool prefix = false;  // ended in "*"
  bool stop = false;    // a stop word (never set for a prefix word)
  uint32_t offset = 0;  // its word position within its part
  // Its bytes [start, end) in the typed text (a word cut to 61 characters reaches its end).
  size_t start = 0, end = 0;
  std::string raw;  // those bytes
};

struct TQueryPart {
  bool phrase = false;
  bool excluded = false;
  std::string text;  // as typed (without quotes and minus), for TEXTSEARCH
  std::vector<TQueryWord> words;
};

struct TReaderQuery {
  std::vector<TQueryPart> parts;
  std::vector<std::string> notes;  // in the book encoding
  std::string error;               // non-empty: the answer is this message

  // The text that TEXTSEARCH must find on a page: every part that is not left out, one after
  // another with a blank between; empty when there is none.
  std::string IncludedText() const;
  bool HasPhrase() const;
  bool HasExclusion() const;
};

TReaderQuery ParseReaderQuery(std::string_view typed, const vellum::TTextIndexSettings& settings);

}  // namespace kelvane
