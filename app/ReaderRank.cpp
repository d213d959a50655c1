/*
 * Turns a parsed query into terms, finds their occurrences in the rank index, checks phrases,
 * scores the pages and cuts out one slice. Both public searches follow the same path: point s_ at
 * the thread's arrays, build the terms, fill the ascending candidate list, then hand over to
 * RankCandidates. That step maps records to candidates, collects the hits and runs the phrase and
 * score methods, which read the hits of one candidate at a time. The scratch arrays outlive a
 * search, so the record map must be back at -1 when it ends.
 */
#include "app/ReaderRank.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>
#include <type_traits>

#include "engine/storage/text/TextIndexSettings.h"
#include "engine/storage/text/TextSearch.h"
#include "engine/support/RecordsBitmap.h"

namespace kelvane {

namespace {

// The record numbers of a set, ascending.
void RecordsOf(const vellum::TRecordsBitmap& set, std::vector<int32_t>& records) {
  records.clear();
  const uint32_t* bits = set.Bits();
  const int32_t size = set.Size();
  for (int32_t word = 0; word * 32 < size; ++word) {
    uint32_t w = bits[word];
    while (w != 0) {
      // Bit 0 of the first word is record 1, so bit 3 of the second word is record 32 + 3 + 1 =
      // 36.
      const int32_t r = word * 32 + __builtin_ctz(w) + 1;
      // The last word can reach past the set's size; bits there are no records.
      if (r > size) break;
      records.push_back(r);
      // Clears the lowest set bit, so the loop runs once per record and not once per bit.
      w &= w - 1;
    }
  }
}

}  // namespace

// Builds everything the later steps need to know of the query: distinct terms, phrases,
// neighbouring pairs and the query's own span. All of it is reset first, since one ranker serves
// many searches.
void TReaderRanker::MakeTerms(const TReaderQuery& query, bool widened,
                              const vellum::TTextIndexSettings* settings) {
  terms_.clear();
  scoredTerms_.clear();
  bigrams_.clear();
  phrases_.clear();
  querySpan_ = 0;
  idfSum_ = 0;

  widenedWords_.clear();
  // Finds or adds the term of a word. The key is the spelling together with the prefix flag, so
  // "kern" and "kern*" are two terms. It returns an index because adding a term can move the
  // vector and leave references dangling.
  const auto termOf = [&](const TQueryWord& w, bool excludedWord) -> uint32_t {
    for (uint32_t i = 0; i < terms_.size(); ++i)
      if (terms_[i].upper == w.upper && terms_[i].prefix == w.prefix) return i;
    TTerm term;
    term.upper = w.upper;
    term.prefix = w.prefix;
    const bool wide = widened && !excludedWord && !w.prefix && w.upper.size() >= kMinWidenedWord;
    if (w.prefix || wide) {
      // A lone "*" stands for no word at all.
      if (!w.upper.empty()) {
        // The range is half open and its numbers rise, so the list is already in the order the
        // union below needs.
        const auto [first, end] = index_.FindPrefix(w.upper);
        for (int32_t id = first; id < end; ++id) term.words.push_back(id);
      }
      if (wide) {
        const std::vector<int32_t> parted = index_.WordsWithPart(w.upper);
        std::vector<int32_t> joined;
        // Both lists must be ascending here; a word found both ways is then kept once.
        std::set_union(term.words.begin(), term.words.end(), parted.begin(), parted.end(),
                       std::back_inserter(joined));
        term.words = std::move(joined);
        // The bound limits only the words to mark; the search itself uses all of them.
        for (size_t i = 0; i < term.words.size() && i < kMarkedPerWord; ++i)
          widenedWords_.emplace_back(index_.Word(term.words[i]));
      }
    } else if (const int32_t id = index_.Find(w.upper); id >= 0) {
      // A word the book does not hold leaves the list empty, but the term stays: the wider search
      // then finds no page, as it must when a search word is missing.
      term.words.push_back(id);
    }
    terms_.push_back(std::move(term));
    return static_cast<uint32_t>(terms_.size() - 1);
  };

  // The scored terms in the order typed, each with its position in the query (the words of
  // one part, stop words included, stand next to each other, and so do the parts).
  std::vector<std::pair<uint32_t, uint32_t>> typed;  // (query position, term)
  // Position in the query at which the current part begins. For red "to be" blue the parts begin
  // at 0, 1 and 3, so blue stands at 3.
  uint32_t base = 0;
  for (const TQueryPart& part : query.parts) {
    TPhrase phrase{part.excluded, false, {}};
    for (const TQueryWord& w : part.words) {
      if (w.stop) {
        if (part.phrase) {
          // The stop word keeps its offset, so the phrase's length is right, but only the page's
          // text can confirm it.
          phrase.words.push_back({-1, w.offset, w.upper, false});
          phrase.needsText = true;
        }
        continue;
      }
      // A typed word glued by punctuation stands for its longer parts in the wider search.
      std::vector<TQueryWord> standsFor;
      // Phrases are kept whole here, since their words must match position by position.
      if (widened && settings != nullptr && !part.excluded && !part.phrase && !w.prefix) {
        for (std::string& piece : WordParts(*settings, WordPartBreaks(*settings), w.raw)) {
          if (piece.size() < kMinWidenedWord) continue;
          // Each piece copies the offset of the word it was cut from, so pieces of one word share
          // a query position and lie 0 apart.
          TQueryWord each = w;
          each.upper = std::move(piece);
          standsFor.push_back(std::move(each));
        }
      }
      // Without a long enough piece the word stands for itself, so it is never lost from the
      // search.
      if (standsFor.empty()) standsFor.push_back(w);
      for (const TQueryWord& one : standsFor) {
        const uint32_t t = termOf(one, part.excluded && !part.phrase);
        if (part.phrase)
          phrase.words.push_back({static_cast<int32_t>(t), one.offset, one.upper, one.prefix});
        // Words left out are terms too, though not scored ones: a single word marks pages to
        // remove, and a phrase needs the hits of its words for the position check.
        if (part.excluded) {
          if (!part.phrase) terms_[t].leftOut = true;
          continue;
        }
        TTerm& term = terms_[t];
        // A repeated word is scored once, at its first position, while `typed` below records every
        // occurrence.
        if (!term.scored) {
          term.scored = true;
          term.queryPosition = base + one.offset;
          scoredTerms_.push_back(t);
        }
        typed.push_back({base + one.offset, t});
      }
    }
    if (part.phrase) phrases_.push_back(std::move(phrase));
    // The last word's offset plus one is the part's length, stop words included.
    base += part.words.empty() ? 0 : part.words.back().offset + 1;
  }
  // Pairs of the same term are skipped. Positions never fall along `typed`, so the unsigned
  // difference cannot wrap.
  for (size_t i = 1; i < typed.size(); ++i)
    if (typed[i].second != typed[i - 1].second)
      bigrams_.push_back(
          {typed[i - 1].second, typed[i].second, typed[i].first - typed[i - 1].first});

  // The fewest consecutive positions of the query that hold every scored term.
  if (scoredTerms_.size() >= 2) {
    // Tries each typed word as the start of a window and stops at the first position where all
    // terms are in. With one stop word between two search words they stand at 0 and 2, which gives
    // a span of 3. The start at the first word always succeeds, so the initial maximum never
    // remains.
    querySpan_ = UINT32_MAX;
    for (size_t i = 0; i < typed.size(); ++i) {
      std::vector<bool> seen(terms_.size(), false);
      size_t distinct = 0;
      for (size_t j = i; j < typed.size(); ++j) {
        if (!seen[typed[j].second]) {
          seen[typed[j].second] = true;
          if (++distinct == scoredTerms_.size()) {
            querySpan_ = std::min(querySpan_, typed[j].first - typed[i].first + 1);
            break;
          }
        }
      }
    }
  }
}

// Lays all hits out in one array, grouped by candidate: the first pass counts them, a running sum
// turns the counts into start places, the second pass writes them. Needs slotOf to be filled for
// the current candidates.
void TReaderRanker::CollectHits() {
  const size_t candidates = s_->candidates.size();
  const size_t terms = terms_.size();
  s_->counts.assign(terms * candidates, 0);
  s_->headingCounts.assign(terms * candidates, 0);
  s_->hitStart.assign(candidates + 1, 0);
  const double pages = index_.BookPages();
  if (s_->pageStamp.size() != s_->slotOf.size()) s_->pageStamp.assign(s_->slotOf.size(), 0);

  TRankIndex::TPosting p;
  for (size_t t = 0; t < terms; ++t) {
    TTerm& term = terms_[t];
    const bool several = term.words.size() > 1;
    // A new stamp makes all earlier page marks stale without clearing the array. When the counter
    // wraps to 0 it would equal never-stamped entries, so the array is cleared and counting
    // resumes at 1.
    if (several && ++s_->stamp == 0) {
      std::fill(s_->pageStamp.begin(), s_->pageStamp.end(), 0);
      s_->stamp = 1;
    }
    // One word's page count comes straight from the index. With several words a page may hold more
    // than one of them and must count once, so these pages are counted below.
    uint32_t df = several ? 0 : (term.words.empty() ? 0 : index_.Pages(term.words[0]));
    for (const int32_t word : term.words) {
      TRankIndex::TPostingCursor cursor = index_.Postings(word);
      while (cursor.Next(p)) {
        const size_t r = static_cast<size_t>(p.record);
        if (r >= s_->slotOf.size()) continue;
        // Counted before the candidate test, so the term's rarity is that of the whole book and
        // does not depend on which pages were found.
        if (several && s_->pageStamp[r] != s_->stamp) {
          s_->pageStamp[r] = s_->stamp;
          ++df;
        }
        const int32_t c = s_->slotOf[r];
        if (c < 0) continue;
        s_->counts[t * candidates + static_cast<size_t>(c)] += p.count;
        s_->headingCounts[t * candidates + static_cast<size_t>(c)] += p.headingCount;
        // Stored one place further on, so the running sum yields starts: hits of 2, 0 and 3 give
        // 0, 2, 0, 3 and then 0, 2, 2, 5. The second candidate's range, 2 to 2, is empty.
        s_->hitStart[static_cast<size_t>(c) + 1] += p.count;
      }
    }
    // The 1 inside the logarithm keeps the weight above zero even for a term on every page. With
    // 100 pages and 9 holding the term it is ln(1 + 91.5 / 9.5), about 2.36.
    term.idf = std::log(1.0 + (pages - df + 0.5) / (df + 0.5));
  }
  for (size_t c = 0; c < candidates; ++c) s_->hitStart[c + 1] += s_->hitStart[c];
  s_->hits.resize(s_->hitStart[candidates]);
  // The next free place of each candidate; the last entry of hitStart is the total and starts no
  // range.
  std::vector<uint32_t> fill(s_->hitStart.begin(), s_->hitStart.end() - 1);
  for (size_t t = 0; t < terms; ++t) {
    const TTerm& term = terms_[t];
    for (const int32_t word : term.words) {
      TRankIndex::TPostingCursor cursor = index_.Postings(word);
      while (cursor.Next(p)) {
        const size_t r = static_cast<size_t>(p.record);
        // Must pass over the same postings as the first pass, or the hits would overrun the places
        // counted for them.
        if (r >= s_->slotOf.size() || s_->slotOf[r] < 0) continue;
        uint32_t& at = fill[static_cast<size_t>(s_->slotOf[r])];
        const uint8_t* in = p.positions;
        uint32_t position = 0;
        for (uint32_t k = 0; k < p.count; ++k) {
          // Positions are stored as distances from the one before: 5, 3, 4 stand for 5, 8, 12.
          position += ReadVarint(in, p.positionsEnd);
          s_->hits[at++] = {position, static_cast<uint32_t>(t)};
        }
      }
    }
  }
  // Hits were written term by term, so each page's range has to be put in position order; the
  // binary searches and the sliding window depend on it. One position can carry several terms, as
  // when "kern*" and "kernel" both match a word.
  for (size_t c = 0; c < candidates; ++c)
    std::sort(s_->hits.begin() + s_->hitStart[c], s_->hits.begin() + s_->hitStart[c + 1],
              [](const THit& a, const THit& b) {
                return a.position != b.position ? a.position < b.position : a.term < b.term;
              });
}

// Tests the phrase at each hit of its first word that is no stop word, the anchor. True means only
// that the indexed words fit; a phrase with needsText set still has to pass PhraseInText.
bool TReaderRanker::PhraseAt(size_t candidate, const TPhrase& phrase) const {
  const auto first = s_->hits.begin() + s_->hitStart[candidate];
  const auto last = s_->hits.begin() + s_->hitStart[candidate + 1];
  const TPhraseWord* anchor = nullptr;
  uint32_t lastOffset = 0;
  for (const TPhraseWord& w : phrase.words) {
    if (w.term >= 0 && anchor == nullptr) anchor = &w;
    // Stop words count here, so one at the end still needs room on the page.
    lastOffset = std::max(lastOffset, w.offset);
  }
  if (anchor == nullptr) return true;  // stop words only: the text decides
  const uint32_t length = index_.Page(s_->candidates[candidate]).length;
  const auto holds = [&](uint32_t position, int32_t term) {
    auto at = std::lower_bound(first, last, position,
                               [](const THit& h, uint32_t p) { return h.position < p; });
    // Several terms may share the position, so all hits there are looked at.
    for (; at != last && at->position == position; ++at)
      if (static_cast<int32_t>(at->term) == term) return true;
    return false;
  };
  for (auto h = first; h != last; ++h) {
    // An anchor nearer to the page's start than its offset leaves no room for the words before it,
    // and the subtraction below would wrap.
    if (static_cast<int32_t>(h->term) != anchor->term || h->position < anchor->offset) continue;
    const uint32_t start = h->position - anchor->offset;
    // For a word followed by a stop word, a hit at position 9 of a 10-word page fails: 9 + 1 is
    // past the last position.
    if (start + lastOffset >= length) continue;
    bool all = true;
    for (const TPhraseWord& w : phrase.words) {
      // The anchor is told apart by its address, not its term, so a word repeated in the phrase is
      // still checked at its other place.
      if (w.term < 0 || &w == anchor) continue;
      if (!holds(start + w.offset, w.term)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

// Splits the stored text by the same word rules and tries the phrase at every word. Stop words are
// among the keys, so the offsets of the phrase apply directly.
bool TReaderRanker::PhraseInText(const std::string& text, const TPhrase& phrase,
                                 const vellum::TTextIndexSettings& settings) {
  std::vector<std::string> keys;
  const std::string_view stored = vellum::UpToZero(text);
  vellum::ForEachUpperWord(settings, stored.data(), stored.size(), false,
                           [&](std::string_view key, size_t, size_t) { keys.emplace_back(key); });
  uint32_t lastOffset = 0;
  for (const TPhraseWord& w : phrase.words) lastOffset = std::max(lastOffset, w.offset);
  // Adding the offset, instead of subtracting it from the size, keeps a text shorter than the
  // phrase from wrapping.
  for (size_t start = 0; start + lastOffset < keys.size(); ++start) {
    bool all = true;
    for (const TPhraseWord& w : phrase.words) {
      const std::string& key = keys[start + w.offset];
      // An empty prefix, from a lone "*", matches nothing here, just as it gets no words from the
      // index.
      const bool match = w.prefix ? !w.upper.empty() && key.compare(0, w.upper.size(), w.upper) == 0
                                  : key == w.upper;
      if (!match) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

// Averages two shares: how tightly the page holds all scored terms, and how many neighbouring
// pairs of the query it repeats in order. Relies on at least two scored terms and on hits sorted
// by position.
double TReaderRanker::Nearness(size_t candidate) const {
  const size_t needed = scoredTerms_.size();
  const auto first = s_->hits.begin() + s_->hitStart[candidate];
  const auto last = s_->hits.begin() + s_->hitStart[candidate + 1];
  // The fewest consecutive positions holding every scored term: a window over the hits.
  std::vector<uint32_t>& inWindow = termCounts_;
  inWindow.assign(terms_.size(), 0);
  size_t distinct = 0;
  uint32_t best = UINT32_MAX;
  auto left = first;
  for (auto right = first; right != last; ++right) {
    if (!terms_[right->term].scored) continue;
    if (inWindow[right->term]++ == 0) ++distinct;
    // While the window holds every term, its width is noted and its left end moves in. Each hit
    // enters and leaves once, so the cost grows only with the page's hits.
    while (distinct == needed) {
      if (terms_[left->term].scored) {
        best = std::min(best, right->position - left->position + 1);
        if (--inWindow[left->term] == 0) --distinct;
      }
      ++left;
    }
  }
  // Some scored term is not on the page, so there is nothing to measure.
  if (best == UINT32_MAX) return 0;
  // One word more than the search's own span, a stop word between two search words ("survive
  // the interrupted connection" for "survive interrupted"), still counts as together.
  const uint32_t slack = querySpan_ + kNearSlack;
  // A query span of 2 gives a slack of 3; a page whose tightest window is 6 wide then gets 3 / 6 =
  // 0.5.
  const double span = best <= slack ? 1.0 : static_cast<double>(slack) / best;
  size_t adjacent = 0;
  for (const TBigram& bigram : bigrams_) {
    const uint32_t a = bigram.first, b = bigram.second, gap = bigram.gap;
    bool found = false;
    for (auto h = first; h != last && !found; ++h) {
      if (h->term != a) continue;
      const uint32_t wanted = h->position + gap;
      auto at = std::lower_bound(h, last, wanted,
                                 [](const THit& x, uint32_t p) { return x.position < p; });
      // The second word may stand at its distance in the query or up to kNearSlack positions
      // further, never before that.
      for (; at != last && at->position <= wanted + kNearSlack; ++at)
        if (at->term == b) found = true;
    }
    if (found) ++adjacent;
  }
  const double share = bigrams_.empty() ? 0 : static_cast<double>(adjacent) / bigrams_.size();
  // With a span share of 0.5 and one of two pairs found, the result is (0.5 + 0.5) / 2 = 0.5.
  return (span + share) / 2;
}

// Scores each title line by the terms it covers and by how little else it holds, and keeps the
// best line. A page without title lines gets 0.
double TReaderRanker::TitleMatch(size_t candidate) const {
  if (scoredTerms_.empty()) return 0;
  const TRankIndex::TPageInfo& page = index_.Page(s_->candidates[candidate]);
  const auto first = s_->hits.begin() + s_->hitStart[candidate];
  const auto last = s_->hits.begin() + s_->hitStart[candidate + 1];
  const std::vector<TRankIndex::TTitleLine>& lines = index_.TitleLines();
  // The same buffer as in Nearness; neither method keeps anything in it between calls, so each
  // clears it before counting.
  std::vector<uint32_t>& onLine = termCounts_;
  onLine.resize(terms_.size());
  double best = 0;
  for (uint32_t l = page.titlesBegin; l < page.titlesEnd; ++l) {
    const TRankIndex::TTitleLine& line = lines[l];
    std::fill(onLine.begin(), onLine.end(), 0u);
    size_t terms = 0;
    uint32_t positions = 0;
    uint32_t previous = UINT32_MAX;
    auto h = std::lower_bound(first, last, line.first,
                              [](const THit& x, uint32_t p) { return x.position < p; });
    for (; h != last && h->position < line.end; ++h) {
      if (!terms_[h->term].scored) continue;
      if (onLine[h->term] == 0) {
        onLine[h->term] = 1;
        ++terms;
      }
      // Several terms can hit one word, which must count as one word of the line.
      if (h->position != previous) {
        ++positions;
        previous = h->position;
      }
    }
    const double cover = static_cast<double>(terms) / scoredTerms_.size();
    const double purity = std::min(1.0, static_cast<double>(positions) / line.indexed);
    // A line of 4 indexed words holding 2 of 3 terms at 2 positions gets (2/3)^3 * 2/4, about
    // 0.15. The power makes a missing term cost far more than its plain share.
    best = std::max(best, std::pow(cover, constants_.cover) * purity);
  }
  return best;
}

// Needs the counts and hits from CollectHits and the idfSum_ set by RankCandidates.
double TReaderRanker::Score(size_t candidate) const {
  const size_t candidates = s_->candidates.size();
  const double length = index_.Page(s_->candidates[candidate]).length;
  const double average = index_.AverageLength() > 0 ? index_.AverageLength() : 1.0;
  // The length correction: with the default constants a page of average length gives 1.2, one
  // twice as long 1.2 * (0.25 + 1.5) = 2.1, so long pages need more occurrences for the same
  // score.
  const double norm = constants_.k1 * (1 - constants_.b + constants_.b * length / average);
  double score = 0;
  for (const uint32_t t : scoredTerms_) {
    const size_t at = t * candidates + candidate;
    if (s_->counts[at] == 0) continue;
    // Heading occurrences are already in the plain count, hence the minus 1: a single occurrence,
    // in the heading, gives 1 + 2 * 1 = 3.
    const double f = s_->counts[at] + (constants_.heading - 1) * s_->headingCounts[at];
    score += terms_[t].idf * f * (constants_.k1 + 1) / (f + norm);
  }
  // Scaling by the idf sum keeps this bonus and the title's in proportion to the word scores,
  // whether the terms are rare or common.
  if (scoredTerms_.size() >= 2) score += constants_.near * Nearness(candidate) * idfSum_;
  score += constants_.title * TitleMatch(candidate) * idfSum_;
  return score;
}

TReaderRanker::TScratch& TReaderRanker::ThreadScratch() {
  thread_local TScratch scratch;
  return scratch;
}

void TReaderRanker::TrimScratch(TScratch& scratch) {
  // 8 MiB per array, which is 2,097,152 entries of four bytes.
  constexpr size_t kKeptBytes = size_t(8) << 20;
  const auto trim = [](auto& v) {
    // Swapping with an empty vector frees the memory; clear() would keep the capacity.
    if (v.capacity() * sizeof(v[0]) > kKeptBytes) std::decay_t<decltype(v)>().swap(v);
  };
  trim(scratch.candidates);
  trim(scratch.counts);
  trim(scratch.headingCounts);
  trim(scratch.hitStart);
  trim(scratch.hits);
}

TRanking TReaderRanker::Rank(const TReaderQuery& query, const vellum::TRecordsBitmap& found,
                             bool best, int64_t start, int64_t count,
                             const vellum::TTextIndexSettings& settings,
                             const TTextReader& readText) {
  // Set anew in each search, because the session may be served by another thread than last time.
  s_ = &ThreadScratch();
  MakeTerms(query, false);
  RecordsOf(found, s_->candidates);
  // Records past the index (none in a book that did not change) have no words to rank by.
  const size_t slots = static_cast<size_t>(index_.RecordSlots()) + 1;
  // slotOf has one entry per record slot, so a higher number would index past its end.
  s_->candidates.erase(
      std::remove_if(s_->candidates.begin(), s_->candidates.end(),
                     [slots](int32_t r) { return static_cast<size_t>(r) >= slots; }),
      s_->candidates.end());
  return RankCandidates(best, start, count, settings, readText);
}

TRanking TReaderRanker::RankWidened(const TReaderQuery& query, bool best, int64_t start,
                                    int64_t count, const vellum::TTextIndexSettings& settings,
                                    const TTextReader& readText) {
  s_ = &ThreadScratch();
  MakeTerms(query, true, &settings);
  // The pages of each term, ascending: those of every scored term (intersected), less those of
  // every single word left out. Without a scored term no page is found this way. The lists cost
  // what the terms' postings hold, not the book's size.
  const int32_t slots = index_.RecordSlots();
  const auto pagesOf = [&](const TTerm& term) {
    std::vector<int32_t> pages;
    TRankIndex::TPosting p;
    for (const int32_t word : term.words) {
      TRankIndex::TPostingCursor cursor = index_.Postings(word);
      while (cursor.Next(p))
        if (p.record >= 1 && p.record <= slots) pages.push_back(p.record);
    }
    // The pages of several words arrive one list after another, so they are sorted and cleared of
    // repeats; the set operations below need ascending lists.
    if (term.words.size() > 1) {
      std::sort(pages.begin(), pages.end());
      pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    }
    return pages;
  };
  std::vector<int32_t> in;
  bool first = true;
  for (const TTerm& term : terms_) {
    // Once the intersection is empty no further term can add a page, so its postings are not read.
    if (!term.scored || (!first && in.empty())) continue;
    std::vector<int32_t> pages = pagesOf(term);
    if (first) {
      in = std::move(pages);
      first = false;
    } else {
      std::vector<int32_t> both;
      std::set_intersection(in.begin(), in.end(), pages.begin(), pages.end(),
                            std::back_inserter(both));
      in = std::move(both);
    }
  }
  for (const TTerm& term : terms_) {
    if (!term.leftOut || in.empty()) continue;
    const std::vector<int32_t> out = pagesOf(term);
    std::vector<int32_t> kept;
    std::set_difference(in.begin(), in.end(), out.begin(), out.end(), std::back_inserter(kept));
    in = std::move(kept);
  }
  // Still ascending, as the book order and the order of equal scores require. Phrases have not
  // been looked at yet; that follows in RankCandidates.
  s_->candidates = std::move(in);
  return RankCandidates(best, start, count, settings, readText);
}

TRanking TReaderRanker::RankCandidates(bool best, int64_t start, int64_t count,
                                       const vellum::TTextIndexSettings& settings,
                                       const TTextReader& readText) {
  TRanking ranking;
  const size_t slots = static_cast<size_t>(index_.RecordSlots()) + 1;
  // Filled only when the size differs; otherwise all entries are already -1 from the search
  // before.
  if (s_->slotOf.size() != slots) s_->slotOf.assign(slots, -1);
  for (size_t c = 0; c < s_->candidates.size(); ++c)
    s_->slotOf[static_cast<size_t>(s_->candidates[c])] = static_cast<int32_t>(c);
  // Every slot goes back to -1 on the way out, also when reading a text raises: the next search
  // of this thread relies on it.
  struct TSlotsBack {
    TScratch& s;
    ~TSlotsBack() {
      // Reads the candidate list to know which entries to reset, so the list must stay unchanged
      // until here and may be trimmed only afterwards.
      for (const int32_t r : s.candidates) s.slotOf[static_cast<size_t>(r)] = -1;
      TrimScratch(s);
    }
  } slotsBack{*s_};

  // Book order without phrases needs no positions, so the postings are not read at all.
  const bool needHits = best || !phrases_.empty();
  if (needHits) CollectHits();
  idfSum_ = 0;
  for (const uint32_t t : scoredTerms_) idfSum_ += terms_[t].idf;

  // The phrases: by the words' positions, then in the text where a stop word stands in one.
  std::vector<uint32_t> kept;
  kept.reserve(s_->candidates.size());
  std::string text;
  for (size_t c = 0; c < s_->candidates.size(); ++c) {
    bool keep = true;
    bool textRead = false;
    for (const TPhrase& phrase : phrases_) {
      bool present = PhraseAt(c, phrase);
      // The position check comes first because it is cheap; the text is read only for pages that
      // pass it, and once per page however many phrases need it.
      if (present && phrase.needsText) {
        if (!textRead) {
          readText(s_->candidates[c], text);
          textRead = true;
        }
        present = PhraseInText(text, phrase, settings);
      }
      // Drops the page in two cases: a wanted phrase is absent, or a phrase to leave out is
      // present.
      if (present == phrase.excluded) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(static_cast<uint32_t>(c));
  }
  ranking.total = static_cast<int64_t>(kept.size());

  // With 25 pages, a start of 20 and a count of 10 the slice is 20 to 25. A start past the end or
  // a negative count gives an empty slice, while the total stays right.
  const int64_t from = std::clamp<int64_t>(start, 0, ranking.total);
  const int64_t to = std::clamp<int64_t>(from + std::max<int64_t>(count, 0), from, ranking.total);
  if (best) {
    std::vector<double> scores(s_->candidates.size(), 0.0);
    for (const uint32_t c : kept) scores[c] = Score(c);
    const auto before = [&](uint32_t a, uint32_t b) {
      // Candidates are in record order, so comparing their indexes settles equal scores by book
      // order and makes the slices of successive calls fit together.
      return scores[a] != scores[b] ? scores[a] > scores[b] : a < b;
    };
    // Sorted from the very beginning up to `to`: the pages before the slice must be placed too, or
    // it would not be known which ones belong in it.
    std::partial_sort(kept.begin(), kept.begin() + to, kept.end(), before);
    for (int64_t i = from; i < to; ++i)
      ranking.slice.push_back(
          {s_->candidates[kept[static_cast<size_t>(i)]], scores[kept[static_cast<size_t>(i)]]});
  } else {
    // `kept` was filled in candidate order, so it is in book order without sorting.
    for (int64_t i = from; i < to; ++i)
      ranking.slice.push_back({s_->candidates[kept[static_cast<size_t>(i)]], 0.0});
  }

  return ranking;
}

}  // namespace kelvane
