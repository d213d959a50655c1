#include "app/RankIndex.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <numeric>
#include <unordered_map>

#include "engine/storage/text/TextIndexSettings.h"
#include "engine/storage/text/TextSearch.h"

namespace kelvane {

namespace {

using vellum::TTextIndexSettings;

constexpr int kHeadLines = 6;             // lines looked at for the heading and running lines
constexpr size_t kTitleLineBytes = 100;   // a title line is at most this long ...
constexpr uint32_t kTitleLineWords = 12;  // ... and holds at most this many words

void AppendVarint(std::vector<uint8_t>& out, uint32_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

bool Blank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

// One line of a page: its bytes [start, stop) without the blanks at either end (empty when
// start == stop).
struct TLine {
  uint32_t start;
  uint32_t stop;
  bool Empty() const { return start == stop; }
};

// The lines of a text: a line ends at CR LF, a lone CR or a lone LF.
void LinesOf(std::string_view text, std::vector<TLine>& lines) {
  lines.clear();
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = at;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    size_t first = at, last = end;
    while (first < last && Blank(text[first])) ++first;
    while (last > first && Blank(text[last - 1])) --last;
    lines.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(last)});
    if (end >= text.size()) break;
    at = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  while (!lines.empty() && lines.back().Empty()) lines.pop_back();
}

uint64_t LineHash(std::string_view line) {
  uint64_t h = 1469598103934665603ull;
  for (const char c : line) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return h;
}

// Whether a line says something of its own: a word that is no number (digits only, or a lone
// short Roman numeral such as a front-matter page number).
bool ReadsAsHeading(const TTextIndexSettings& settings, std::string_view line) {
  int words = 0;
  bool wordy = false;
  bool roman = true;
  vellum::ForEachWord(settings, line.data(), line.size(), false,
                      [&](const char* word, int n, size_t, size_t) {
                        ++words;
                        bool digits = true;
                        for (int i = 0; i < n; ++i) {
                          const char c = word[i];
                          if (c < '0' || c > '9') digits = false;
                          if (!std::strchr("ivxlcdmIVXLCDM", c) || c == '\0') roman = false;
                        }
                        if (!digits) wordy = true;
                        if (n > 7) roman = false;
                      });
  if (!wordy) return false;
  return !(words == 1 && roman);
}

}  // namespace

std::array<bool, 256> WordPartBreaks(const TTextIndexSettings& settings) {
  std::array<bool, 256> breaks{};
  const uint8_t* classes = settings.CharClasses(false);
  const std::array<uint8_t, 256>& upper = settings.Locale().upper;
  std::array<bool, 256> capital{};
  for (int c = 0; c < 256; ++c)
    if (upper[static_cast<size_t>(c)] != c) capital[upper[static_cast<size_t>(c)]] = true;
  for (int c = 0; c < 256; ++c) {
    const size_t i = static_cast<size_t>(c);
    if (classes[i] == TTextIndexSettings::kDrop) breaks[i] = true;
    const bool letter = upper[i] != c || capital[i] || (c >= 192 && c != 215 && c != 247);
    if (classes[i] == TTextIndexSettings::kAppend && c >= 128 && !letter) breaks[i] = true;
  }
  return breaks;
}

std::vector<std::string> WordParts(const TTextIndexSettings& settings,
                                   const std::array<bool, 256>& breaks, std::string_view raw) {
  std::vector<std::string> parts;
  bool broken = false;
  for (const char c : raw)
    if (breaks[static_cast<uint8_t>(c)]) broken = true;
  if (!broken) return parts;
  const uint8_t* classes = settings.CharClasses(false);
  const uint8_t* upperMap = settings.Locale().upper.data();
  std::string part;
  for (const char c : raw) {
    const uint8_t b = static_cast<uint8_t>(c);
    if (breaks[b]) {
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else if (classes[b] == TTextIndexSettings::kAppend &&
               part.size() < static_cast<size_t>(vellum::TWordList::kMaxWordLength)) {
      part += static_cast<char>(upperMap[b]);
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

namespace {

// The hashes of a page's first kHeadLines distinct non-empty lines, in the order they stand.
void HeadLineHashes(std::string_view text, std::vector<TLine>& lines, std::vector<uint64_t>& out) {
  LinesOf(text, lines);
  out.clear();
  for (const TLine& line : lines) {
    if (line.Empty()) continue;
    const uint64_t h = LineHash(text.substr(line.start, line.stop - line.start));
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
    if (out.size() >= kHeadLines) break;
  }
}

int32_t RunningThreshold(int32_t pages) {
  return std::max<int32_t>(3, (pages + 9) / 10);
}

// A page's indexed words (upper-cased, cut as the keys are, no stop word), each with the bytes
// of its first occurrence on the page that holds a part break ("" when none does): what
// decides the word's keys and, where the page holds its first such occurrence, its parts.
std::map<std::string, std::string> IndexedWordsOf(const TTextIndexSettings& settings,
                                                  const std::array<bool, 256>& breaks,
                                                  std::string_view text) {
  std::map<std::string, std::string> words;
  const uint8_t* upperMap = settings.Locale().upper.data();
  vellum::ForEachWord(settings, text.data(), text.size(), false,
                      [&](const char* word, int n, size_t start, size_t end) {
                        std::string key(static_cast<size_t>(n), '\0');
                        for (int i = 0; i < n; ++i)
                          key[static_cast<size_t>(i)] =
                              static_cast<char>(upperMap[static_cast<uint8_t>(word[i])]);
                        if (settings.IsUpperStopWord(key)) return;
                        std::string& firstBroken = words[key];
                        if (!firstBroken.empty()) return;
                        const std::string_view raw = text.substr(start, end - start);
                        for (const char c : raw)
                          if (breaks[static_cast<uint8_t>(c)]) {
                            firstBroken = raw;
                            break;
                          }
                      });
  return words;
}

// The running lines' hashes: lines that stand among the first lines of many pages.
class TRunningLines {
 public:
  void AddPage(std::string_view text, std::vector<TLine>& lines) {
    HeadLineHashes(text, lines, seen_);
    for (const uint64_t h : seen_) ++pagesOf_[h];
    ++pages_;
  }
  // Fixes the running lines; `counts` gets every head line's hash with its pages, by hash.
  void Finish(std::vector<std::pair<uint64_t, int32_t>>& counts) {
    counts.assign(pagesOf_.begin(), pagesOf_.end());
    std::sort(counts.begin(), counts.end());
    pagesOf_.clear();
    From(counts, pages_);
  }
  // The running lines of a book of `pages` pages whose head lines stand on `counts` pages.
  void From(const std::vector<std::pair<uint64_t, int32_t>>& counts, int32_t pages) {
    pages_ = pages;
    const int32_t threshold = RunningThreshold(pages);
    running_.clear();
    for (const auto& [hash, holding] : counts)
      if (holding >= threshold) running_.push_back(hash);
  }
  bool Running(std::string_view line) const {
    return std::binary_search(running_.begin(), running_.end(), LineHash(line));
  }
  const std::vector<uint64_t>& Hashes() const { return running_; }

 private:
  std::unordered_map<uint64_t, int32_t> pagesOf_;
  std::vector<uint64_t> running_;  // ascending
  std::vector<uint64_t> seen_;
  int32_t pages_ = 0;
};

}  // namespace

// Builds the vocabulary and the postings page by page. Words get ids in the order they are
// first met; Finish sorts them into byte order and joins their postings into one array.
class TRankIndexBuilder {
 public:
  TRankIndexBuilder(const TTextIndexSettings& settings, int32_t recordSlots)
      : settings_(settings),
        index_(std::make_shared<TRankIndex>()),
        breaks_(WordPartBreaks(settings)) {
    index_->pages_.resize(static_cast<size_t>(std::max(recordSlots, 0)) + 1);
    table_.assign(1024, 0);
  }

  void AddPage(int32_t record, std::string_view text, const TRunningLines& running) {
    if (record < 1 || record >= static_cast<int32_t>(index_->pages_.size())) return;
    TRankIndex::TPageInfo& page = index_->pages_[static_cast<size_t>(record)];
    ++index_->bookPages_;

    // The page's words: every word takes a position; the indexed ones are kept with it.
    tokenStarts_.clear();
    tokenIndexed_.clear();
    hits_.clear();
    uint32_t position = 0;
    vellum::ForEachUpperWord(settings_, text.data(), text.size(), false,
                             [&](std::string_view key, size_t start, size_t end) {
                               const bool indexed = !settings_.IsUpperStopWord(key);
                               tokenStarts_.push_back(static_cast<uint32_t>(start));
                               tokenIndexed_.push_back(indexed);
                               if (indexed) {
                                 const uint32_t id = WordId(key);
                                 hits_.push_back({id, position});
                                 if (!states_[id].partsDone)
                                   AddParts(id, text.substr(start, end - start));
                               }
                               ++position;
                             });
    page.length = position;

    // The heading and the title lines, as word positions.
    LinesOf(text, lines_);
    int looked = 0;
    bool headed = false;
    page.titlesBegin = static_cast<uint32_t>(index_->titleLines_.size());
    for (size_t l = 0; l < lines_.size(); ++l) {
      const TLine& line = lines_[l];
      if (line.Empty()) continue;
      const std::string_view bytes = text.substr(line.start, line.stop - line.start);
      bool title = false;
      if (!headed && looked < kHeadLines) {
        ++looked;
        if (!running.Running(bytes) && ReadsAsHeading(settings_, bytes)) {
          headed = true;
          title = true;
          page.headingStart = line.start;
          page.headingStop = line.stop;
          WordsOfLine(line, page.headingFirst, page.headingEnd);
        }
      }
      if (!title) {
        const bool alone =
            (l == 0 || lines_[l - 1].Empty()) && (l + 1 == lines_.size() || lines_[l + 1].Empty());
        title = alone && bytes.size() <= kTitleLineBytes && !running.Running(bytes) &&
                ReadsAsHeading(settings_, bytes);
      }
      if (!title) continue;
      TRankIndex::TTitleLine titleLine{};
      WordsOfLine(line, titleLine.first, titleLine.end);
      if (titleLine.end - titleLine.first > kTitleLineWords &&
          !(headed && line.start == page.headingStart))
        continue;
      for (uint32_t p = titleLine.first; p < titleLine.end; ++p)
        if (tokenIndexed_[p]) ++titleLine.indexed;
      if (titleLine.indexed > 0) index_->titleLines_.push_back(titleLine);
    }
    page.titlesEnd = static_cast<uint32_t>(index_->titleLines_.size());

    // Each word's entry for this page: its positions, grouped by word.
    std::sort(hits_.begin(), hits_.end(), [](const THit& a, const THit& b) {
      return a.word != b.word ? a.word < b.word : a.position < b.position;
    });
    for (size_t i = 0; i < hits_.size();) {
      const uint32_t word = hits_[i].word;
      size_t j = i;
      scratch_.clear();
      uint32_t last = 0, inHeading = 0;
      for (; j < hits_.size() && hits_[j].word == word; ++j) {
        const uint32_t p = hits_[j].position;
        AppendVarint(scratch_, p - last);
        last = p;
        if (p >= page.headingFirst && p < page.headingEnd) ++inHeading;
      }
      const uint32_t count = static_cast<uint32_t>(j - i);
      TWordState& state = states_[word];
      std::vector<uint8_t>& out = state.postings;
      AppendVarint(out, static_cast<uint32_t>(record - state.lastRecord));
      AppendVarint(out, count);
      AppendVarint(out, inHeading);
      AppendVarint(out, static_cast<uint32_t>(scratch_.size()));
      out.insert(out.end(), scratch_.begin(), scratch_.end());
      state.lastRecord = record;
      ++state.pages;
      state.occurrences += count;
      i = j;
    }
  }

  // After AddPage of one page alone: the page as the index keeps it, its title lines, and for
  // each of its words the entry AddPage made (the record number first).
  const TRankIndex::TPageInfo& PageInfo(int32_t record) const {
    return index_->pages_[static_cast<size_t>(record)];
  }
  const std::vector<TRankIndex::TTitleLine>& TitleLines() const { return index_->titleLines_; }
  template <typename Visit>
  void ForEachEntry(Visit visit) const {
    for (uint32_t id = 0; id < states_.size(); ++id) visit(KeyOf(id), states_[id].postings);
  }

  std::shared_ptr<const TRankIndex> Finish(std::vector<std::pair<uint64_t, int32_t>> headLines) {
    TRankIndex& index = *index_;
    index.headLines_ = std::move(headLines);
    std::vector<uint32_t> order(states_.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [this](uint32_t a, uint32_t b) { return KeyOf(a) < KeyOf(b); });
    size_t bytes = 0;
    for (const TWordState& state : states_) bytes += state.postings.size();
    auto postings = std::make_shared<std::vector<uint8_t>>();
    postings->reserve(bytes);
    index.words_.reserve(order.size());
    index.wordChars_.reserve(chars_.size());
    for (const uint32_t id : order) {
      TWordState& state = states_[id];
      const std::string_view key = KeyOf(id);
      index.words_.push_back({static_cast<uint32_t>(index.wordChars_.size()),
                              static_cast<uint16_t>(key.size()), state.pages, state.occurrences,
                              postings->size()});
      index.wordChars_.append(key);
      postings->insert(postings->end(), state.postings.begin(), state.postings.end());
      std::vector<uint8_t>().swap(state.postings);
    }
    index.postings_ = std::move(postings);
    index.shared_.resize(index.words_.size());
    for (size_t w = 1; w < index.words_.size(); ++w) {
      const std::string_view a = index.Word(static_cast<int32_t>(w - 1));
      const std::string_view b = index.Word(static_cast<int32_t>(w));
      size_t n = 0;
      while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
      index.shared_[w] = static_cast<uint8_t>(n);
    }
    for (size_t d = 1; d <= TRankIndex::kRunDepths; ++d) {
      std::vector<int32_t>& ends = index.runEnds_[d - 1];
      const int32_t count = static_cast<int32_t>(index.words_.size());
      ends.assign(index.words_.size(), count);
      for (int32_t w = count - 1; w >= 0; --w) {
        // The run of w goes on through w + 1 when w + 1 shares d bytes with it.
        const bool goesOn = w + 1 < count && index.shared_[static_cast<size_t>(w) + 1] >= d;
        ends[static_cast<size_t>(w)] = goesOn ? ends[static_cast<size_t>(w) + 1] : w + 1;
      }
    }
    uint64_t words = 0;
    for (size_t r = 1; r < index.pages_.size(); ++r) words += index.pages_[r].length;
    index.averageLength_ =
        index.bookPages_ > 0 ? static_cast<double>(words) / index.bookPages_ : 0.0;
    index.titleLines_.shrink_to_fit();
    // The parts, with the words' final numbers.
    std::vector<uint32_t> finalId(order.size());
    for (uint32_t i = 0; i < order.size(); ++i) finalId[order[i]] = i;
    std::sort(parts_.begin(), parts_.end(), [&](const TBuildPart& a, const TBuildPart& b) {
      const std::string_view x = std::string_view(partChars_).substr(a.text, a.length);
      const std::string_view y = std::string_view(partChars_).substr(b.text, b.length);
      return x != y ? x < y : finalId[a.word] < finalId[b.word];
    });
    index.partChars_ = std::move(partChars_);
    index.parts_.reserve(parts_.size());
    for (const TBuildPart& part : parts_)
      index.parts_.push_back({part.text, part.length, static_cast<int32_t>(finalId[part.word])});
    return index_;
  }

 private:
  struct THit {
    uint32_t word;
    uint32_t position;
  };
  struct TWordState {
    uint32_t text;
    uint16_t length;
    bool partsDone = false;  // its parts were looked for (in its first occurrence)
    int32_t lastRecord = 0;
    uint32_t pages = 0;
    uint64_t occurrences = 0;
    std::vector<uint8_t> postings;
  };

  struct TBuildPart {
    uint32_t text;
    uint16_t length;
    uint32_t word;
  };

  // The parts of a word from the bytes it was split from, at its first occurrence with a break
  // (occurrences differ only in the characters the rules drop, and the first such one tells
  // where a reader sees the word's parts). A word never met with a break keeps none.
  void AddParts(uint32_t id, std::string_view raw) {
    const std::vector<std::string> parts = WordParts(settings_, breaks_, raw);
    if (parts.empty()) return;
    states_[id].partsDone = true;
    for (const std::string& part : parts) {
      if (part.size() >= KeyOf(id).size()) continue;  // the word itself
      parts_.push_back(
          {static_cast<uint32_t>(partChars_.size()), static_cast<uint16_t>(part.size()), id});
      partChars_ += part;
    }
  }

  std::string_view KeyOf(uint32_t id) const {
    const TWordState& s = states_[id];
    return std::string_view(chars_).substr(s.text, s.length);
  }

  // The positions [first, end) of the words that begin inside the line.
  void WordsOfLine(const TLine& line, uint32_t& first, uint32_t& end) const {
    first = static_cast<uint32_t>(
        std::lower_bound(tokenStarts_.begin(), tokenStarts_.end(), line.start) -
        tokenStarts_.begin());
    end = static_cast<uint32_t>(
        std::lower_bound(tokenStarts_.begin(), tokenStarts_.end(), line.stop) -
        tokenStarts_.begin());
  }

  // The id of an upper-cased word, made on its first use (open addressing over the ids).
  uint32_t WordId(std::string_view key) {
    uint64_t h = 1469598103934665603ull;
    for (const char c : key) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    size_t mask = table_.size() - 1;
    for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
      const uint32_t entry = table_[slot];
      if (entry == 0) break;
      if (KeyOf(entry - 1) == key) return entry - 1;
    }
    const uint32_t id = static_cast<uint32_t>(states_.size());
    TWordState state;
    state.text = static_cast<uint32_t>(chars_.size());
    state.length = static_cast<uint16_t>(key.size());
    chars_.append(key);
    states_.push_back(std::move(state));
    if ((states_.size() + 1) * 2 > table_.size()) {
      table_.assign(table_.size() * 2, 0);
      mask = table_.size() - 1;
      for (uint32_t existing = 0; existing < states_.size(); ++existing) {
        uint64_t g = 1469598103934665603ull;
        for (const char c : KeyOf(existing)) g = (g ^ static_cast<uint8_t>(c)) * 1099511628211ull;
        size_t slot = g & mask;
        while (table_[slot] != 0) slot = (slot + 1) & mask;
        table_[slot] = existing + 1;
      }
    } else {
      size_t slot = h & mask;
      while (table_[slot] != 0) slot = (slot + 1) & mask;
      table_[slot] = id + 1;
    }
    return id;
  }

  const TTextIndexSettings& settings_;
  std::shared_ptr<TRankIndex> index_;
  std::string chars_;
  std::vector<TWordState> states_;
  std::vector<uint32_t> table_;  // id + 1, 0 for an empty slot; a power of two
  std::vector<uint32_t> tokenStarts_;
  std::vector<bool> tokenIndexed_;
  std::vector<THit> hits_;
  std::vector<TLine> lines_;
  std::vector<uint8_t> scratch_;
  std::array<bool, 256> breaks_;
  std::string partChars_;
  std::vector<TBuildPart> parts_;
};

std::shared_ptr<const TRankIndex> TRankIndex::Build(const TTextIndexSettings& settings,
                                                    int32_t recordSlots, const TPageSource& pages) {
  TRunningLines running;
  std::vector<TLine> lines;
  int32_t record = 0;
  std::string text;
  while (pages.next(record, text)) running.AddPage(text, lines);
  std::vector<std::pair<uint64_t, int32_t>> headLines;
  running.Finish(headLines);
  pages.restart();
  TRankIndexBuilder builder(settings, recordSlots);
  while (pages.next(record, text)) builder.AddPage(record, text, running);
  return builder.Finish(std::move(headLines));
}

int32_t TRankIndex::Find(std::string_view upperWord) const {
  const auto it = std::lower_bound(
      words_.begin(), words_.end(), upperWord, [this](const TWordEntry& e, std::string_view key) {
        return std::string_view(wordChars_).substr(e.text, e.length) < key;
      });
  if (it == words_.end() || Word(static_cast<int32_t>(it - words_.begin())) != upperWord) return -1;
  return static_cast<int32_t>(it - words_.begin());
}

std::pair<int32_t, int32_t> TRankIndex::FindPrefix(std::string_view upperPrefix) const {
  const auto less = [this](const TWordEntry& e, std::string_view key) {
    return std::string_view(wordChars_).substr(e.text, e.length) < key;
  };
  const auto first = std::lower_bound(words_.begin(), words_.end(), upperPrefix, less);
  auto end = first;
  // Every word from the first one not below the prefix, while it begins with it.
  const auto begins = [&](const TWordEntry& e) {
    const std::string_view w = std::string_view(wordChars_).substr(e.text, e.length);
    return w.substr(0, upperPrefix.size()) == upperPrefix;
  };
  end = std::partition_point(first, words_.end(), begins);
  return {static_cast<int32_t>(first - words_.begin()), static_cast<int32_t>(end - words_.begin())};
}

std::pair<const uint8_t*, const uint8_t*> TRankIndex::EntriesOf(int32_t word) const {
  if (!patched_.empty()) {
    const auto found = std::lower_bound(
        patched_.begin(), patched_.end(), word,
        [](const std::pair<int32_t, std::vector<uint8_t>>& p, int32_t w) { return p.first < w; });
    if (found != patched_.end() && found->first == word)
      return {found->second.data(), found->second.data() + found->second.size()};
  }
  const size_t w = static_cast<size_t>(word);
  const std::vector<uint8_t>& all = *postings_;
  const uint64_t start = words_[w].postings;
  const uint64_t stop = w + 1 < words_.size() ? words_[w + 1].postings : all.size();
  return {all.data() + start, all.data() + stop};
}

TRankIndex::TPostingCursor TRankIndex::Postings(int32_t word) const {
  const auto [first, end] = EntriesOf(word);
  return TPostingCursor(first, end, words_[static_cast<size_t>(word)].pages);
}

std::vector<int32_t> TRankIndex::WordsWithPart(std::string_view upperPrefix) const {
  const auto partOf = [this](const TPart& p) {
    return std::string_view(partChars_).substr(p.text, p.length);
  };
  auto at = std::lower_bound(parts_.begin(), parts_.end(), upperPrefix,
                             [&](const TPart& p, std::string_view key) { return partOf(p) < key; });
  std::vector<int32_t> words;
  for (; at != parts_.end() && partOf(*at).substr(0, upperPrefix.size()) == upperPrefix; ++at)
    words.push_back(at->word);
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

bool TRankIndex::TPostingCursor::Next(TPosting& posting) {
  if (left_ == 0 || at_ >= end_) return false;
  --left_;
  record_ += static_cast<int32_t>(ReadVarint(at_, end_));
  posting.record = record_;
  posting.count = ReadVarint(at_, end_);
  posting.headingCount = ReadVarint(at_, end_);
  const uint32_t bytes = ReadVarint(at_, end_);
  posting.positions = at_;
  at_ = std::min(at_ + bytes, end_);
  posting.positionsEnd = at_;
  return true;
}

std::vector<std::string> TRankIndex::SuggestionsFor(
    std::string_view upperWord, const std::function<std::vector<std::string>()>& compute) const {
  const std::string key(upperWord);
  {
    std::lock_guard lock(cacheMutex_);
    const auto found = cache_.find(key);
    if (found != cache_.end()) return found->second;
  }
  std::vector<std::string> words = compute();  // outside the lock: a walk of the vocabulary
  std::lock_guard lock(cacheMutex_);
  if (cache_.emplace(key, words).second) {
    cacheOrder_.push_back(key);
    if (cacheOrder_.size() > kCachedWords) {
      cache_.erase(cacheOrder_.front());
      cacheOrder_.pop_front();
    }
  }
  return words;
}

// Changes pages in place where the result is what Build makes of the changed book. The
// vocabulary stays as it is, since every page keeps its words, and so do the parts, since the
// first occurrence with a break of each word on the changed pages keeps its bytes (a word's
// parts come from its first such occurrence in the book). The running lines stay, which the
// head lines' counts tell, so the heading and title lines of every other page stay too. What
// changes is each changed page's own analysis (length, heading, title lines, its entry in
// each of its words' postings, which AddPage makes for the page alone) and what sums over
// pages (occurrences, the average length).
std::shared_ptr<const TRankIndex> TRankIndex::WithPagesChanged(const TRankIndex& base,
                                                               const TTextIndexSettings& settings,
                                                               std::vector<TPageChange> changes,
                                                               std::string& why) {
  std::sort(changes.begin(), changes.end(),
            [](const TPageChange& a, const TPageChange& b) { return a.record < b.record; });
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].record < 1 || changes[i].record > base.RecordSlots() ||
        (i > 0 && changes[i].record == changes[i - 1].record)) {
      why = "the rank index has no page " + std::to_string(changes[i].record);
      return nullptr;
    }
  }
  const std::array<bool, 256> breaks = WordPartBreaks(settings);
  for (const TPageChange& change : changes) {
    const auto before = IndexedWordsOf(settings, breaks, change.before);
    const auto after = IndexedWordsOf(settings, breaks, change.after);
    if (before.size() != after.size() ||
        !std::equal(before.begin(), before.end(), after.begin(),
                    [](const auto& a, const auto& b) { return a.first == b.first; })) {
      why = "the words of page " + std::to_string(change.record) + " change";
      return nullptr;
    }
    if (before != after) {
      why = "the parts of a word of page " + std::to_string(change.record) + " may change";
      return nullptr;
    }
  }

  // The head lines' counts, and the running lines they give.
  std::vector<std::pair<uint64_t, int32_t>> counts = base.headLines_;
  std::vector<TLine> lines;
  std::vector<uint64_t> hashes;
  const auto count = [&](std::string_view text, int32_t step) {
    HeadLineHashes(text, lines, hashes);
    for (const uint64_t h : hashes) {
      auto at = std::lower_bound(counts.begin(), counts.end(), std::make_pair(h, INT32_MIN));
      if (at == counts.end() || at->first != h) at = counts.insert(at, {h, 0});
      at->second += step;
    }
  };
  for (const TPageChange& change : changes) {
    count(change.before, -1);
    count(change.after, +1);
  }
  std::erase_if(counts, [](const auto& c) { return c.second <= 0; });
  TRunningLines was, running;
  was.From(base.headLines_, base.bookPages_);
  running.From(counts, base.bookPages_);
  if (was.Hashes() != running.Hashes()) {
    why = "the running lines change";
    return nullptr;
  }

  auto index = std::make_shared<TRankIndex>();
  index->wordChars_ = base.wordChars_;
  index->words_ = base.words_;
  index->shared_ = base.shared_;
  for (size_t d = 0; d < kRunDepths; ++d) index->runEnds_[d] = base.runEnds_[d];
  index->pages_ = base.pages_;
  index->partChars_ = base.partChars_;
  index->parts_ = base.parts_;
  index->bookPages_ = base.bookPages_;
  index->headLines_ = std::move(counts);

  // Each changed page analysed alone: its page entry, title lines and word entries (the
  // entry's bytes after its record number).
  struct TEntry {
    int32_t word;
    int32_t record;
    uint32_t count;
    std::vector<uint8_t> body;
  };
  std::vector<TEntry> entries;
  std::vector<std::vector<TTitleLine>> titles(changes.size());
  for (size_t c = 0; c < changes.size(); ++c) {
    TRankIndexBuilder one(settings, base.RecordSlots());
    one.AddPage(changes[c].record, changes[c].after, running);
    index->pages_[static_cast<size_t>(changes[c].record)] = one.PageInfo(changes[c].record);
    titles[c] = one.TitleLines();
    bool found = true;
    one.ForEachEntry([&](std::string_view key, const std::vector<uint8_t>& entry) {
      const int32_t word = base.Find(key);
      if (word < 0) found = false;
      const uint8_t* at = entry.data();
      const uint8_t* end = at + entry.size();
      ReadVarint(at, end);  // the record number
      const uint8_t* body = at;
      const uint32_t tf = ReadVarint(at, end);
      entries.push_back({word, changes[c].record, tf, std::vector<uint8_t>(body, end)});
    });
    if (!found) {
      why = "a word of page " + std::to_string(changes[c].record) + " is not in the index";
      return nullptr;
    }
  }
  std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) {
    return a.word != b.word ? a.word < b.word : a.record < b.record;
  });

  // Title lines: every page's own, in record order.
  index->titleLines_.reserve(base.titleLines_.size() + 16);
  size_t changed = 0;
  for (size_t r = 1; r < index->pages_.size(); ++r) {
    TPageInfo& page = index->pages_[r];
    const uint32_t begin = static_cast<uint32_t>(index->titleLines_.size());
    if (changed < changes.size() && static_cast<size_t>(changes[changed].record) == r) {
      index->titleLines_.insert(index->titleLines_.end(), titles[changed].begin(),
                                titles[changed].end());
      ++changed;
    } else {
      const TPageInfo& old = base.pages_[r];
      index->titleLines_.insert(index->titleLines_.end(),
                                base.titleLines_.begin() + old.titlesBegin,
                                base.titleLines_.begin() + old.titlesEnd);
    }
    page.titlesBegin = begin;
    page.titlesEnd = static_cast<uint32_t>(index->titleLines_.size());
  }

  // Postings: the words no changed page holds keep the entries they share with the base; each
  // word a changed page holds gets its entries anew in patched_, the changed pages' entries in
  // place of the old ones, with their record numbers' differences.
  index->postings_ = base.postings_;
  index->patched_ = base.patched_;
  for (size_t e = 0; e < entries.size();) {
    const int32_t w = entries[e].word;
    auto [at, end] = base.EntriesOf(w);
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(end - at) + 16);
    int32_t record = 0;
    int64_t occurrences = static_cast<int64_t>(base.words_[static_cast<size_t>(w)].occurrences);
    for (uint32_t left = base.words_[static_cast<size_t>(w)].pages; left > 0 && at < end; --left) {
      const uint8_t* entryStart = at;
      const uint32_t delta = ReadVarint(at, end);
      record += static_cast<int32_t>(delta);
      const uint32_t tf = ReadVarint(at, end);
      ReadVarint(at, end);  // in the heading
      const uint32_t bytes = ReadVarint(at, end);
      at = std::min(at + bytes, end);
      if (e < entries.size() && entries[e].word == w && entries[e].record == record) {
        AppendVarint(out, delta);
        out.insert(out.end(), entries[e].body.begin(), entries[e].body.end());
        occurrences += static_cast<int64_t>(entries[e].count) - tf;
        ++e;
      } else {
        out.insert(out.end(), entryStart, at);
      }
    }
    if (e < entries.size() && entries[e].word == w) {
      why =
          "the postings of a word of page " + std::to_string(entries[e].record) + " do not hold it";
      return nullptr;
    }
    index->words_[static_cast<size_t>(w)].occurrences = static_cast<uint64_t>(occurrences);
    auto slot = std::lower_bound(index->patched_.begin(), index->patched_.end(), w,
                                 [](const std::pair<int32_t, std::vector<uint8_t>>& p,
                                    int32_t word) { return p.first < word; });
    if (slot != index->patched_.end() && slot->first == w)
      slot->second = std::move(out);
    else
      index->patched_.insert(slot, {w, std::move(out)});
  }

  uint64_t words = 0;
  for (size_t r = 1; r < index->pages_.size(); ++r) words += index->pages_[r].length;
  index->averageLength_ =
      index->bookPages_ > 0 ? static_cast<double>(words) / index->bookPages_ : 0.0;
  return index;
}

bool TRankIndex::operator==(const TRankIndex& other) const {
  const auto sameWord = [](const TWordEntry& a, const TWordEntry& b) {
    return a.text == b.text && a.length == b.length && a.pages == b.pages &&
           a.occurrences == b.occurrences;
  };
  // Where each word's entries are kept differs between a patched index and a fresh one; what
  // they hold must not.
  const auto sameEntries = [&] {
    if (words_.size() != other.words_.size()) return false;
    for (int32_t w = 0; w < WordCount(); ++w) {
      const auto [a, aEnd] = EntriesOf(w);
      const auto [b, bEnd] = other.EntriesOf(w);
      if (!std::equal(a, aEnd, b, bEnd)) return false;
    }
    return true;
  };
  const auto samePage = [](const TPageInfo& a, const TPageInfo& b) {
    return a.length == b.length && a.headingFirst == b.headingFirst &&
           a.headingEnd == b.headingEnd && a.headingStart == b.headingStart &&
           a.headingStop == b.headingStop && a.titlesBegin == b.titlesBegin &&
           a.titlesEnd == b.titlesEnd;
  };
  const auto sameTitle = [](const TTitleLine& a, const TTitleLine& b) {
    return a.first == b.first && a.end == b.end && a.indexed == b.indexed;
  };
  const auto samePart = [](const TPart& a, const TPart& b) {
    return a.text == b.text && a.length == b.length && a.word == b.word;
  };
  for (size_t d = 0; d < kRunDepths; ++d)
    if (runEnds_[d] != other.runEnds_[d]) return false;
  return wordChars_ == other.wordChars_ &&
         std::equal(words_.begin(), words_.end(), other.words_.begin(), other.words_.end(),
                    sameWord) &&
         shared_ == other.shared_ && sameEntries() &&
         std::equal(pages_.begin(), pages_.end(), other.pages_.begin(), other.pages_.end(),
                    samePage) &&
         std::equal(titleLines_.begin(), titleLines_.end(), other.titleLines_.begin(),
                    other.titleLines_.end(), sameTitle) &&
         partChars_ == other.partChars_ &&
         std::equal(parts_.begin(), parts_.end(), other.parts_.begin(), other.parts_.end(),
                    samePart) &&
         bookPages_ == other.bookPages_ && averageLength_ == other.averageLength_ &&
         headLines_ == other.headLines_;
}

size_t TRankIndex::MemoryBytes() const {
  size_t patchedBytes = 0;
  for (const auto& [word, entries] : patched_) patchedBytes += entries.capacity() + 32;
  size_t runs = 0;
  for (const std::vector<int32_t>& ends : runEnds_) runs += ends.capacity() * sizeof(int32_t);
  return wordChars_.capacity() + words_.capacity() * sizeof(TWordEntry) + shared_.capacity() +
         runs + (postings_ ? postings_->capacity() : 0) + patchedBytes +
         pages_.capacity() * sizeof(TPageInfo) + titleLines_.capacity() * sizeof(TTitleLine) +
         partChars_.capacity() + parts_.capacity() * sizeof(TPart) +
         headLines_.capacity() * sizeof(headLines_[0]);
}

}  // namespace kelvane
