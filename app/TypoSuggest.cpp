#include "app/TypoSuggest.h"

#include <algorithm>
#include <array>
#include <tuple>

#include "engine/storage/text/TextIndexSettings.h"
#include "engine/storage/text/WordList.h"

namespace kelvane {

int EditDistance(std::string_view a, std::string_view b) {
  constexpr int kFar = kMaxEdits + 1;
  const size_t n = a.size(), m = b.size();
  if ((n > m ? n - m : m - n) > static_cast<size_t>(kMaxEdits)) return kFar;
  // Three rows of the table: two back for a swap of neighbours.
  std::vector<int> before(m + 1), previous(m + 1), row(m + 1);
  for (size_t j = 0; j <= m; ++j) previous[j] = static_cast<int>(j);
  for (size_t i = 1; i <= n; ++i) {
    row[0] = static_cast<int>(i);
    int lowest = row[0];
    for (size_t j = 1; j <= m; ++j) {
      const int change = a[i - 1] == b[j - 1] ? 0 : 1;
      int d = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d = std::min(d, before[j - 2] + 1);
      row[j] = d;
      lowest = std::min(lowest, d);
    }
    if (lowest > kMaxEdits) return kFar;  // every later row is at least as far
    std::swap(before, previous);
    std::swap(previous, row);
  }
  return std::min(previous[m], kFar);
}

std::vector<std::string> SimilarWords(const TRankIndex& index, std::string_view upperWord,
                                      size_t limit) {
  struct TCandidate {
    int distance;
    uint32_t pages;
    int32_t word;
  };
  std::vector<TCandidate> found;
  // The vocabulary is sorted, so neighbouring words share their beginnings: the rows of the
  // distance table for a shared beginning are kept from the word before, and a beginning whose
  // row is already more than two edits away everywhere rules out every word that has it,
  // which are one run of the vocabulary, passed over at once.
  constexpr int kWord = vellum::TWordList::kMaxWordLength;
  constexpr int kFar = kMaxEdits + 1;
  constexpr size_t kEdits = kMaxEdits;
  const size_t m = std::min<size_t>(upperWord.size(), kWord);
  const std::string_view typed = upperWord.substr(0, m);
  int rows[kWord + 1][kWord + 1];
  for (size_t j = 0; j <= m; ++j) rows[0][j] = static_cast<int>(j);
  size_t valid = 0;  // rows 1 .. valid hold the beginning of the word before
  for (int32_t w = 0; w < index.WordCount();) {
    const std::string_view word = index.Word(w).substr(0, kWord);
    size_t depth = std::min<size_t>(valid, index.SharedWithPrevious(w));
    bool ruledOut = false;
    for (; depth < word.size(); ++depth) {
      // Only the cells within two of the diagonal can be two edits or fewer: the band is
      // computed, and the cells just outside it read as too far.
      const size_t i = depth + 1;
      int* row = rows[i];
      const int* up = rows[i - 1];
      const size_t lo = i > kEdits ? i - kEdits : 0;
      const size_t hi = std::min(m, i + kEdits);
      int lowest = kFar;
      if (lo == 0) {
        row[0] = std::min(static_cast<int>(i), kFar);
        lowest = row[0];
      } else if (lo - 1 <= m) {
        row[lo - 1] = kFar;
      }
      for (size_t j = std::max<size_t>(lo, 1); j <= hi; ++j) {
        const int change = word[i - 1] == typed[j - 1] ? 0 : 1;
        int d = std::min({up[j] + 1, row[j - 1] + 1, up[j - 1] + change});
        if (i > 1 && j > 1 && word[i - 1] == typed[j - 2] && word[i - 2] == typed[j - 1])
          d = std::min(d, rows[i - 2][j - 2] + 1);
        row[j] = std::min(d, kFar);
        lowest = std::min(lowest, row[j]);
      }
      if (hi + 1 <= m) row[hi + 1] = kFar;
      if (lowest > kMaxEdits) {
        ruledOut = true;
        ++depth;
        break;
      }
    }
    valid = depth;
    if (ruledOut) {
      // Every word that begins with the first `depth` characters of this one is as far: they
      // follow it, each sharing at least that many with the one before.
      w = index.EndOfRun(w, depth);
      valid = depth - 1;  // the row that ruled out belongs to the stem, not to what follows
      continue;
    }
    const size_t length = word.size();
    if ((length > m ? length - m : m - length) <= kEdits) {
      const int d = rows[length][m];
      if (d >= 1 && d <= kMaxEdits) found.push_back({d, index.Pages(w), w});
    }
    ++w;
  }
  std::sort(found.begin(), found.end(), [](const TCandidate& x, const TCandidate& y) {
    return std::tie(x.distance, y.pages, x.word) < std::tie(y.distance, x.pages, y.word);
  });
  std::vector<std::string> words;
  for (size_t i = 0; i < found.size() && words.size() < limit; ++i)
    words.emplace_back(index.Word(found[i].word));
  return words;
}

namespace {

// The suggested word in the letter case of the typed one: all small, a capital first, or as
// the book's upper case gives it.
std::string InCaseOf(std::string_view typed, const std::string& upper,
                     const vellum::TTextIndexSettings& settings) {
  const std::array<uint8_t, 256>& up = settings.Locale().upper;
  std::array<uint8_t, 256> down{};
  for (int c = 0; c < 256; ++c) down[static_cast<size_t>(c)] = static_cast<uint8_t>(c);
  for (int c = 255; c >= 0; --c)
    if (up[static_cast<size_t>(c)] != c) down[up[static_cast<size_t>(c)]] = static_cast<uint8_t>(c);
  bool anyLower = false;
  for (const char c : typed)
    if (up[static_cast<uint8_t>(c)] != static_cast<uint8_t>(c)) anyLower = true;
  if (!anyLower) return upper;
  const bool capital =
      !typed.empty() && down[static_cast<uint8_t>(typed[0])] != static_cast<uint8_t>(typed[0]);
  std::string word = upper;
  for (size_t i = capital ? 1 : 0; i < word.size(); ++i)
    word[i] = static_cast<char>(down[static_cast<uint8_t>(word[i])]);
  return word;
}

}  // namespace

std::vector<std::string> SuggestedSearches(const TRankIndex& index, const TReaderQuery& query,
                                           std::string_view typed,
                                           const vellum::TTextIndexSettings& settings) {
  // The unknown words, with the words offered for each (at most three looked up).
  struct TUnknown {
    const TQueryWord* word;
    std::vector<std::string> similar;
  };
  std::vector<TUnknown> unknown;
  bool anySimilar = false;
  for (const TQueryPart& part : query.parts) {
    if (part.excluded) continue;
    for (const TQueryWord& w : part.words) {
      if (w.stop || w.prefix || index.Find(w.upper) >= 0) continue;
      if (unknown.size() >= kMaxSuggestions) break;
      TUnknown u{&w, index.SuggestionsFor(w.upper, [&] { return SimilarWords(index, w.upper); })};
      anySimilar = anySimilar || !u.similar.empty();
      unknown.push_back(std::move(u));
    }
  }
  std::vector<std::string> searches;
  if (!anySimilar) return searches;
  // Replaced from the last word backwards, so that the earlier words' places stay.
  std::sort(unknown.begin(), unknown.end(),
            [](const TUnknown& a, const TUnknown& b) { return a.word->start > b.word->start; });
  for (size_t k = 0; k < kMaxSuggestions; ++k) {
    std::string search(typed);
    for (const TUnknown& u : unknown) {
      if (u.similar.empty() || u.word->end > search.size()) continue;
      const std::string& replacement = u.similar[std::min(k, u.similar.size() - 1)];
      const std::string_view was = typed.substr(u.word->start, u.word->end - u.word->start);
      search.replace(u.word->start, u.word->end - u.word->start,
                     InCaseOf(was, replacement, settings));
    }
    if (search != typed && std::find(searches.begin(), searches.end(), search) == searches.end())
      searches.push_back(std::move(search));
  }
  return searches;
}

}  // namespace kelvane
