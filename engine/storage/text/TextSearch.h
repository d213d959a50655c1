// Splitting texts into words, and the text search on one record's text.
//
// SplitWords turns a text into its word list under a table's settings. TTextSearch is a
// search text split once: it answers whether a record's text holds every search word
// (TEXTSEARCH) and how often the search words occur in it (TEXTOCCURS).
//
// A search word that ends in "*" stands for every word that begins with the characters
// before it and is never a stop word; a lone "*" leaves an empty prefix and matches no word.
// Stop words among the search words are ignored, so a search text that is empty or holds
// only stop words matches every text.
//
// Under language id 0 Matches does not build the text's word list. It searches the text, 16
// bytes at a time, for the bytes that can begin a search word still missing, passes those
// that do not begin a word or whose next character fits no missing word, upper-cases the
// rest of such a word into a fixed buffer and compares it with the missing words, and stops
// as soon as none is missing. Words are equal there exactly when their upper-cased bytes are,
// and the sorted list keeps all words with one prefix together, so the answer is the one the
// sorted list would give. Under other locales it splits the text and searches the list.
//
// The word index holds, for each record, the distinct words of its text upper-cased, except
// the stop words. IndexAnswer says how far those keys give exactly the answer the test on each
// record's text gives, so that a search answered through them never differs from the same
// search answered record by record:
//   - A search text with no search word (empty, only spaces or dropped characters, only stop
//     words) matches every text, and one with a lone "*" matches none: neither needs a key.
//   - A search word is answered by its keys only under language id 0. There words are equal
//     when their upper-cased bytes are, in the test and in the keys alike. Under any other
//     locale the test compares words at the collation's primary strength with case ignored,
//     while keys compare the upper-cased words with their case level, and letters without a
//     capital part the two: "strasse" finds a text holding "straße", but STRASSE is not the
//     key STRAßE.
//   - A prefix word is answered by its keys only when it begins no stop word: "an*" finds a
//     text holding "and" because the test sees every word of the text, stop words included,
//     while the index never holds a stop word.
//   - Everything else (a word cut to 61 characters, a word of characters from 128 up, a word
//     whose dropped characters were taken out) is split the same way in the text and in the
//     search, so the keys agree.
//
// Ownership: TTextSearch refers to the settings it was prepared with, which must outlive
// its use and stay unchanged, and owns a reusable word list. Thread use: one thread.
// Invariants:
//   1. Words are 1 to 61 characters; a longer run keeps its first 61 characters.
//   2. Matches and Occurrences read the text only up to its first zero byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/text/TextIndexSettings.h"
#include "engine/storage/text/WordList.h"

namespace vellum {

// Walks length bytes of text word by word, in order, as the word rules split it: calls
// visit(word, n, start, end) for each word, where word holds its first n characters (1 to 61,
// the characters in neither set left out, as they stand in the text: not upper-cased), start
// is the offset of its first character and end the offset just past its last character (a
// word longer than 61 characters reaches to its real end; characters in neither set at its
// edges lie outside). With wildcards, "*" is part of a word even when it is a space
// character. SplitWords is this walk with every word added to a list, so the two never
// disagree on what a word is.
template <typename Visit>
void ForEachWord(const TTextIndexSettings& settings, const char* text, size_t length,
                 bool wildcards, Visit&& visit) {
  constexpr int kMaxWord = TWordList::kMaxWordLength;
  const uint8_t* classes = settings.CharClasses(wildcards);
  const uint8_t* const begin = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* const end = begin + length;
  const uint8_t* p = begin;
  char word[kMaxWord];
  while (p < end) {
    // Before a word, space characters and characters in neither set are both passed over.
    while (p < end && classes[*p] != TTextIndexSettings::kAppend) ++p;
    if (p == end) break;
    const uint8_t* const first = p;
    const uint8_t* last = p;
    int n = 0;
    for (; p < end; ++p) {
      const uint8_t k = classes[*p];
      if (k == TTextIndexSettings::kAppend) {
        // A word keeps its first 61 characters; the rest of it is dropped, not split off.
        if (n < kMaxWord) word[n++] = char(*p);
        last = p;
      } else if (k == TTextIndexSettings::kSplit) {
        break;
      }
    }
    visit(static_cast<const char*>(word), n, size_t(first - begin), size_t(last + 1 - begin));
  }
}

// The same walk with each word upper-cased byte by byte with the locale's map (its key form
// under language id 0): visit(upperWord, start, end), upperWord a view of at most 61 bytes
// valid for the call.
template <typename Visit>
void ForEachUpperWord(const TTextIndexSettings& settings, const char* text, size_t length,
                      bool wildcards, Visit&& visit) {
  const uint8_t* upperMap = settings.Locale().upper.data();
  ForEachWord(settings, text, length, wildcards,
              [&](const char* word, int n, size_t start, size_t end) {
                char upper[TWordList::kMaxWordLength];
                for (int i = 0; i < n; ++i) upper[i] = char(upperMap[uint8_t(word[i])]);
                visit(std::string_view(upper, size_t(n)), start, end);
              });
}

// Splits length bytes of text into words. With wildcards, "*" is part of a word even when
// it is a space character. The list is reset first.
void SplitWords(const TTextIndexSettings& settings, const char* text, size_t length, bool wildcards,
                TWordList& words);

// The text up to its first zero byte.
std::string_view UpToZero(std::string_view text);

// How far the word index answers a search exactly (see above).
enum class TIndexAnswer : uint8_t {
  kNoText,     // a lone "*" among the search words: no text matches, no key is needed
  kEveryText,  // no search word: every text matches, no key is needed
  kKeys,       // the keys of every search word give the answer
  kNarrow,     // the keys of some search words narrow the records; the test decides the rest
  kTest,       // no search word is answered by keys: the test on every record
};

class TTextSearch {
 public:
  // One search word as the test uses it.
  struct TSearchWord {
    bool prefix;    // ended in "*": matches words beginning with the rest
    bool stopWord;  // ignored by the tests (never set for a prefix word)
    bool keyed;     // the word index answers this word exactly
    // Its keys, looked up as those of a prefix, find every text holding it, also when the
    // text's keys were split past a zero byte (see MemoIndexAnswer).
    bool keyedAsPrefix;
    std::string word;             // spelling without a trailing "*"
    std::string upper;            // the same in the locale's upper-case map
    std::vector<uint8_t> starts;  // the bytes a text word matching it can begin with
  };

  // Splits the search text (up to its first zero byte) under the settings.
  void Prepare(const TTextIndexSettings& settings, std::string_view searchText);
  // Whether this object was prepared for exactly this settings object and search text.
  bool PreparedFor(const TTextIndexSettings& settings, std::string_view searchText) const;

  // The search words in sorted order.
  const std::vector<TSearchWord>& Words() const { return words_; }
  // True when some search word is not a stop word.
  bool HasSearchWords() const { return active_ > 0; }
  // How far the word index answers this search exactly. Requires: Prepare was called.
  TIndexAnswer IndexAnswer() const;
  // The same over a memo field whose keys may have been split past a zero byte (the search
  // reads a memo up to its first zero byte; the keys hold the words of the whole value, where
  // the zero byte is dropped and the word before it goes on into the bytes after it, so
  // "beta\0gamma" gives the key BETAGAMMA). The keys then only narrow, each search word looked
  // up as a prefix, and only when the word begins no stop word (the word it grew into may be
  // one, which the index leaves out): never kKeys.
  TIndexAnswer MemoIndexAnswer() const;

  // TEXTSEARCH on one text. Requires: Prepare was called.
  bool Matches(std::string_view fieldText);
  // TEXTOCCURS on one text: the sum over the search words of the counts of the text words
  // they match, each text word counted at most 65,535 times. Requires: Prepare was called.
  uint32_t Occurrences(std::string_view fieldText);

 private:
  bool MatchesBytewise(std::string_view text) const;

  const TTextIndexSettings* settings_ = nullptr;
  uint64_t generation_ = 0;
  std::string searchText_;
  std::vector<TSearchWord> words_;
  int active_ = 0;           // words that are not stop words
  int keyed_ = 0;            // words the word index answers exactly
  int keyedAsPrefix_ = 0;    // words whose keys as a prefix find every text holding them
  bool impossible_ = false;  // a lone "*": nothing can match
  TWordList textWords_;
};

}  // namespace vellum
