#include "engine/storage/TextSearch.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellum {

namespace {
constexpr int kMaxWord = TWordList::kMaxWordLength;
}

std::string_view UpToZero(std::string_view text) {
  const void* zero = std::memchr(text.data(), 0, text.size());
  if (zero == nullptr) return text;
  return text.substr(0, size_t(static_cast<const char*>(zero) - text.data()));
}

void SplitWords(const TTextIndexSettings& settings, const char* text, size_t length, bool wildcards,
                TWordList& words) {
  words.Reset(settings.Locale());
  const uint8_t* classes = settings.CharClasses(wildcards);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* const end = p + length;
  char word[kMaxWord];
  while (p < end) {
    // Before a word, space characters and characters in neither set are both passed over.
    while (p < end && classes[*p] != TTextIndexSettings::kAppend) ++p;
    if (p == end) break;
    int n = 0;
    for (; p < end; ++p) {
      const uint8_t k = classes[*p];
      if (k == TTextIndexSettings::kAppend) {
        // A word keeps its first 61 characters; the rest of it is dropped, not split off.
        if (n < kMaxWord) word[n++] = char(*p);
      } else if (k == TTextIndexSettings::kSplit) {
        break;
      }
    }
    words.AddWord(word, n);
  }
  words.EndWords();
}

void TTextSearch::Prepare(const TTextIndexSettings& settings, std::string_view searchText) {
  settings_ = &settings;
  generation_ = settings.Generation();
  searchText_.assign(searchText);
  words_.clear();
  active_ = 0;
  impossible_ = false;
  firstChars_.Clear();

  const std::string_view text = UpToZero(searchText);
  SplitWords(settings, text.data(), text.size(), true, textWords_);
  const TTextLocale& locale = settings.Locale();
  for (int i = 0; i < textWords_.Count(); ++i) {
    const std::string_view spelling = textWords_.Word(i);
    std::string_view upper = textWords_.UpperWord(i);
    TSearchWord w;
    w.prefix = spelling.back() == '*';
    if (w.prefix) {
      w.word.assign(spelling.substr(0, spelling.size() - 1));
      upper.remove_suffix(1);
      w.stopWord = false;
    } else {
      w.word.assign(spelling);
      w.stopWord =
          locale.Bytewise() ? settings.IsUpperStopWord(upper) : settings.IsStopWord(spelling);
    }
    w.upper.assign(upper);
    if (!w.stopWord) {
      ++active_;
      // An empty prefix compares as a whole word with the empty text, which no word is.
      if (w.prefix && w.word.empty()) impossible_ = true;
      if (!w.upper.empty()) firstChars_.Include(uint8_t(w.upper[0]));
    }
    words_.push_back(std::move(w));
  }

  // The bytes that can begin a search word: include characters whose upper case is a first
  // character. When there are few, the text is searched for them block by block.
  candidateCount_ = 0;
  isCandidate_.Clear();
  const uint8_t* classes = settings.CharClasses(false);
  for (int c = 0; c < 256; ++c) {
    if (classes[c] != TTextIndexSettings::kAppend || !firstChars_.Contains(locale.upper[c]))
      continue;
    isCandidate_.Include(uint8_t(c));
    if (candidateCount_ <= kMaxCandidates) {
      if (candidateCount_ < kMaxCandidates) candidates_[candidateCount_] = uint8_t(c);
      ++candidateCount_;
    }
  }
  if (candidateCount_ > kMaxCandidates) candidateCount_ = 0;
}

bool TTextSearch::PreparedFor(const TTextIndexSettings& settings,
                              std::string_view searchText) const {
  return settings_ == &settings && generation_ == settings.Generation() &&
         searchText_ == searchText;
}

bool TTextSearch::Matches(std::string_view fieldText) {
  if (impossible_) return false;
  if (active_ == 0) return true;
  const std::string_view text = UpToZero(fieldText);
  if (settings_->Locale().Bytewise()) return MatchesBytewise(text);

  SplitWords(*settings_, text.data(), text.size(), false, textWords_);
  for (const TSearchWord& w : words_) {
    if (w.stopWord) continue;
    int position = 0;
    const bool found = w.prefix ? textWords_.FindPrefix(w.word, int(w.word.size()), position)
                                : textWords_.Find(w.word, position);
    if (!found) return false;
  }
  return true;
}

const uint8_t* TTextSearch::NextCandidate(const uint8_t* p, const uint8_t* end) const {
#if defined(__SSE2__)
  // Sixteen bytes at a time: compare with every candidate byte and take the first hit.
  __m128i wanted[kMaxCandidates];
  for (int i = 0; i < candidateCount_; ++i) wanted[i] = _mm_set1_epi8(char(candidates_[i]));
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hits = _mm_cmpeq_epi8(block, wanted[0]);
    for (int i = 1; i < candidateCount_; ++i)
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, wanted[i]));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return p + __builtin_ctz(unsigned(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p)
    if (isCandidate_.Contains(*p)) return p;
  return end;
}

bool TTextSearch::MatchesBytewise(std::string_view text) const {
  // The search words still missing; the walk ends as soon as there are none.
  struct TPending {
    const uint8_t* upper;
    int length;
    bool prefix;
  };
  TPending small[16];
  std::vector<TPending> large;
  TPending* pending = small;
  if (active_ > 16) {
    large.resize(size_t(active_));
    pending = large.data();
  }
  int missing = 0;
  for (const TSearchWord& w : words_) {
    if (w.stopWord) continue;
    pending[missing++] = {reinterpret_cast<const uint8_t*>(w.upper.data()), int(w.upper.size()),
                          w.prefix};
  }

  const uint8_t* classes = settings_->CharClasses(false);
  const uint8_t* upperMap = settings_->Locale().upper.data();
  const uint8_t* const begin = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* const end = begin + text.size();
  const uint8_t* p = begin;
  uint8_t word[kMaxWord];
  while (p < end) {
    if (candidateCount_ > 0) {
      // Jump to the next byte that could begin a search word. It begins a word when the
      // bytes before it, past any dropped ones, start the text or end in a space character.
      p = NextCandidate(p, end);
      if (p == end) break;
      const uint8_t* q = p;
      uint8_t before = TTextIndexSettings::kSplit;
      while (q > begin && (before = classes[q[-1]]) == TTextIndexSettings::kDrop) --q;
      if (q > begin && before == TTextIndexSettings::kAppend) {
        ++p;
        while (p < end && classes[*p] != TTextIndexSettings::kSplit) ++p;
        continue;
      }
    } else {
      while (p < end && classes[*p] != TTextIndexSettings::kAppend) ++p;
      if (p == end) break;
      if (!firstChars_.Contains(upperMap[*p])) {
        // No search word begins with this character: pass the word without copying it.
        ++p;
        while (p < end && classes[*p] != TTextIndexSettings::kSplit) ++p;
        continue;
      }
    }
    int n = 0;
    for (; p < end; ++p) {
      const uint8_t k = classes[*p];
      if (k == TTextIndexSettings::kAppend) {
        if (n < kMaxWord) word[n++] = upperMap[*p];
      } else if (k == TTextIndexSettings::kSplit) {
        break;
      }
    }
    for (int i = 0; i < missing;) {
      const TPending& w = pending[i];
      const bool hit = w.prefix ? n >= w.length && std::memcmp(word, w.upper, size_t(w.length)) == 0
                                : n == w.length && std::memcmp(word, w.upper, size_t(n)) == 0;
      if (hit) {
        pending[i] = pending[--missing];
        if (missing == 0) return true;
      } else {
        ++i;
      }
    }
  }
  return false;
}

uint32_t TTextSearch::Occurrences(std::string_view fieldText) {
  const std::string_view text = UpToZero(fieldText);
  SplitWords(*settings_, text.data(), text.size(), false, textWords_);
  uint32_t total = 0;
  for (const TSearchWord& w : words_) {
    if (w.stopWord) continue;
    int position = 0;
    if (w.prefix) {
      // Every word with the prefix, each with its own (capped) count.
      while (textWords_.FindPrefix(w.word, int(w.word.size()), position)) {
        total += textWords_.Occurrences(position);
        ++position;
      }
    } else if (textWords_.Find(w.word, position)) {
      total += textWords_.Occurrences(position);
    }
  }
  return total;
}

}  // namespace vellum
