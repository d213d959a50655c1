#include "engine/storage/text/TextSearch.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellum {

namespace {
constexpr int kMaxWord = TWordList::kMaxWordLength;
}

std::string_view UpToZero(std::string_view text) {
  if (text.empty()) return text;  // an empty view may have no data pointer at all
  const void* zero = std::memchr(text.data(), 0, text.size());
  if (zero == nullptr) return text;
  return text.substr(0, size_t(static_cast<const char*>(zero) - text.data()));
}

void SplitWords(const TTextIndexSettings& settings, const char* text, size_t length, bool wildcards,
                TWordList& words) {
  words.Reset(settings.Locale());
  ForEachWord(settings, text, length, wildcards,
              [&words](const char* word, int n, size_t, size_t) { words.AddWord(word, n); });
  words.EndWords();
}

void TTextSearch::Prepare(const TTextIndexSettings& settings, std::string_view searchText) {
  settings_ = &settings;
  generation_ = settings.Generation();
  searchText_.assign(searchText);
  words_.clear();
  active_ = 0;
  keyed_ = 0;
  keyedAsPrefix_ = 0;
  impossible_ = false;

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
    w.keyed = false;
    w.keyedAsPrefix = false;
    if (!w.stopWord) {
      ++active_;
      // An empty prefix compares as a whole word with the empty text, which no word is.
      if (w.prefix && w.word.empty()) impossible_ = true;
      // Keys and test agree on a word under language id 0, unless it is a prefix that can
      // reach a stop word, which a text holds and the index does not.
      w.keyed = locale.Bytewise() && !(w.prefix && settings.UpperStopWordBegins(w.upper));
      if (w.keyed) ++keyed_;
      w.keyedAsPrefix = locale.Bytewise() && !settings.UpperStopWordBegins(w.upper);
      if (w.keyedAsPrefix) ++keyedAsPrefix_;
    }
    words_.push_back(std::move(w));
  }

  // The bytes that can begin each search word: include characters whose upper case is the
  // word's first character.
  const uint8_t* classes = settings.CharClasses(false);
  for (TSearchWord& w : words_) {
    if (w.stopWord || w.upper.empty()) continue;
    for (int c = 0; c < 256; ++c)
      if (classes[c] == TTextIndexSettings::kAppend && locale.upper[c] == uint8_t(w.upper[0]))
        w.starts.push_back(uint8_t(c));
  }
}

TIndexAnswer TTextSearch::IndexAnswer() const {
  if (impossible_) return TIndexAnswer::kNoText;
  if (active_ == 0) return TIndexAnswer::kEveryText;
  if (keyed_ == active_) return TIndexAnswer::kKeys;
  return keyed_ > 0 ? TIndexAnswer::kNarrow : TIndexAnswer::kTest;
}

TIndexAnswer TTextSearch::MemoIndexAnswer() const {
  if (impossible_) return TIndexAnswer::kNoText;
  if (active_ == 0) return TIndexAnswer::kEveryText;
  return keyedAsPrefix_ > 0 ? TIndexAnswer::kNarrow : TIndexAnswer::kTest;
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

namespace {

// The bytes that can begin one of the search words still missing. With few of them the text
// is searched for them block by block; with more (count not above 0) it is walked word by
// word. While every missing word has two characters or more, their upper-cased second
// characters let a candidate whose next byte fits none be passed at once.
struct TCandidates {
  static constexpr int kMax = 8;
  TCharSet set;
  uint8_t bytes[kMax];
  int count = 0;
  TCharSet seconds;
  bool useSeconds = true;

  void Add(const std::vector<uint8_t>& starts, const uint8_t* upper, int length) {
    if (length < 2)
      useSeconds = false;
    else
      seconds.Include(upper[1]);
    for (uint8_t c : starts) {
      if (set.Contains(c)) continue;
      set.Include(c);
      if (count >= 0 && count < kMax)
        bytes[count++] = c;
      else
        count = -1;
    }
  }
  bool Searchable() const { return count > 0; }
#if defined(__SSE2__)
  __m128i wanted[kMax];
  // Broadcasts every candidate byte once, not at every search.
  void Broadcast() {
    for (int i = 0; i < count; ++i) wanted[i] = _mm_set1_epi8(char(bytes[i]));
  }
#else
  void Broadcast() {}
#endif
};

// The first byte from p on that is a candidate, or end.
const uint8_t* NextCandidate(const TCandidates& candidates, const uint8_t* p, const uint8_t* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: compare with every candidate byte and take the first hit.
  const __m128i* wanted = candidates.wanted;
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hits = _mm_cmpeq_epi8(block, wanted[0]);
    for (int i = 1; i < candidates.count; ++i)
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, wanted[i]));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return p + __builtin_ctz(unsigned(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p)
    if (candidates.set.Contains(*p)) return p;
  return end;
}

}  // namespace

bool TTextSearch::MatchesBytewise(std::string_view text) const {
  // The search words still missing; the walk ends as soon as there are none.
  struct TPending {
    const uint8_t* upper;
    int length;
    bool prefix;
    const std::vector<uint8_t>* starts;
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
                          w.prefix, &w.starts};
  }
  TCandidates candidates;
  for (int i = 0; i < missing; ++i)
    candidates.Add(*pending[i].starts, pending[i].upper, pending[i].length);
  candidates.Broadcast();

  const uint8_t* classes = settings_->CharClasses(false);
  const uint8_t* upperMap = settings_->Locale().upper.data();
  const uint8_t* const begin = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* const end = begin + text.size();
  const uint8_t* p = begin;
  uint8_t word[kMaxWord];
  while (p < end) {
    if (candidates.Searchable()) {
      // Jump to the next byte that could begin a search word. It begins a word when the
      // bytes before it, past any dropped ones, start the text or end in a space character.
      p = NextCandidate(candidates, p, end);
      if (p == end) break;
      if (candidates.useSeconds) {
        // A word of one character, or one whose second character begins no missing word's
        // second, matches none of them (whether p begins its word or not).
        if (p + 1 == end) break;
        const uint8_t k = classes[p[1]];
        if (k == TTextIndexSettings::kSplit) {
          ++p;
          continue;
        }
        if (k == TTextIndexSettings::kAppend && !candidates.seconds.Contains(upperMap[p[1]])) {
          p += 2;
          while (p < end && classes[*p] != TTextIndexSettings::kSplit) ++p;
          continue;
        }
      }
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
      if (!candidates.set.Contains(*p)) {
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
        // Search only for what is still missing.
        candidates = TCandidates();
        for (int k = 0; k < missing; ++k)
          candidates.Add(*pending[k].starts, pending[k].upper, pending[k].length);
        candidates.Broadcast();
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
