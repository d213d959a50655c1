// Words of the book for a word that it does not hold: the help a reader gets when a search
// finds no page.
//
// A word is offered when it is within two edits of the typed one, an edit being one character
// put in, taken out, changed, or two neighbouring characters swapped (the optimal string
// alignment distance, over the upper-cased bytes). Closer words come first, and among words as
// close, those on more pages; ties in byte order. Words are the rank index's vocabulary (the
// book's word-index words), so every word offered finds pages.
//
// Stateless functions; any thread.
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

inline constexpr int kMaxEdits = 2;
inline constexpr size_t kMaxSuggestions = 3;

// The optimal string alignment distance of a and b, or kMaxEdits + 1 when it is larger.
int EditDistance(std::string_view a, std::string_view b);

// Up to `limit` words of the vocabulary within two edits of the upper-cased word (not the word
// itself), closest first, then the most frequent.
std::vector<std::string> SimilarWords(const TRankIndex& index, std::string_view upperWord,
                                      size_t limit = kMaxSuggestions);

// Up to three searches like the typed one (the words offered for each unknown word kept in the
// rank index's cache for the next reader who types it), each with every word the book does not hold
// (a whole search word of a part that is not left out) replaced by one of its similar words,
// written in the letter case the reader typed it in; none when no such word has one.
std::vector<std::string> SuggestedSearches(const TRankIndex& index, const TReaderQuery& query,
                                           std::string_view typed,
                                           const vellum::TTextIndexSettings& settings);

}  // namespace kelvane
