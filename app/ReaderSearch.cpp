/*
 * Answers a reader's search over one book table and builds the rank index that such searches need.
 * Answer parses the words, lets Find filter the table and rank the pages left in view, and falls
 * back to a wider search when the total is zero. Only then are the slice's pages read again, this
 * time with their names, and handed to the answer builder. The searches share the table's cursor
 * and filter, the ranker and one record buffer, so calls on one object must not overlap.
 */
#include "app/ReaderSearch.h"

#include <algorithm>

#include "app/BookTable.h"
#include "app/ReaderAnswer.h"
#include "app/ReaderQuery.h"
#include "app/SearchAnswer.h"
#include "app/TypoSuggest.h"
#include "engine/components/VellumTable.h"
#include "engine/storage/text/WordIndex.h"
#include "engine/support/RecordsBitmap.h"
#include "platform/dataset/Exception.h"

namespace kelvane {

namespace {

constexpr uint16_t kPdfNameField = kBookTableFields[1].Number;
constexpr uint16_t kTextField = kBookTableFields[2].Number;

// Loads the settings before handing them out. The result is a reference, not a copy, so it is
// usable only while the table is.
const vellum::TTextIndexSettings& WordRules(vellum::TVellumTable& table) {
  vellum::TWordIndex& words = table.Cursor().WordIndex();
  words.LoadTextIndexSettings();
  return words.TextIndexSettings();
}

// The filter of the query's words: the parts not left out must be on the page, and none of the
// single words left out (phrases left out are the ranker's); empty when there is no condition.
std::string FilterOf(const TReaderQuery& query) {
  std::string filter;
  const std::string included = query.IncludedText();
  if (!included.empty()) filter = SearchFilterOf(included);
  for (const TQueryPart& part : query.parts) {
    if (!part.excluded || part.phrase) continue;
    if (!filter.empty()) filter += " AND ";
    // With "tar" included and "bz2" left out this gives TEXTSEARCH("tar" IN text) AND NOT
    // TEXTSEARCH("bz2" IN text); with nothing included, the filter starts at NOT.
    filter += "NOT " + SearchFilterOf(part.text);
  }
  return filter;
}

}  // namespace

TReaderSearch::TReaderSearch(vellum::TVellumTable& table, std::shared_ptr<const TRankIndex> index)
    : table_(table), index_(std::move(index)), ranker_(*index_) {}

void TReaderSearch::ReadPage(int32_t record, std::string* pdfName, std::string& text) {
  vellum::TDataCursor& cursor = table_.Cursor();
  text.clear();
  // A record that cannot be read yields empty text and an empty name, so nothing of the previous
  // page is left in the caller's reused strings.
  if (!cursor.ReadRecordImage(record, image_)) {
    if (pdfName != nullptr) pdfName->clear();
    return;
  }
  cursor.ReadBlobValue(image_.data(), kTextField, text);
  if (pdfName == nullptr) return;
  const vellum::TFieldDescriptor& field = cursor.FieldDefinition(kPdfNameField);
  // One byte more than the stored length keeps a zero at the end of a full-length name, where
  // c_str() stops below.
  std::string value(static_cast<size_t>(field.StoredLength) + 1, '\0');
  // A true result is treated as a field without a value.
  if (cursor.GetField(kPdfNameField, image_.data(), reinterpret_cast<uint8_t*>(value.data()))) {
    pdfName->clear();
    return;
  }
  pdfName->assign(value.c_str());
}

TRanking TReaderSearch::Find(const TReaderQuery& query, bool best, int64_t start, int64_t count,
                             const vellum::TTextIndexSettings& settings) {
  const std::string filter = FilterOf(query);
  if (filter.empty()) {
    // Switches off a filter left by an earlier search, which would otherwise still narrow the
    // pages copied below.
    table_.SetFiltered(false);
  } else {
    table_.SetFilter(filter);
    table_.SetFiltered(true);
  }
  vellum::TPooledRecordsBitmap found;
  table_.Cursor().CopyRecordsInView(*found);
  return ranker_.Rank(
      query, *found, best, start, count, settings,
      [this](int32_t record, std::string& text) { ReadPage(record, nullptr, text); });
}

std::string TReaderSearch::WidenedNote(const TReaderQuery& query) {
  std::string words;
  for (const TQueryPart& part : query.parts) {
    if (part.excluded) continue;
    for (const TQueryWord& w : part.words) {
      if (w.stop || w.prefix || w.upper.size() < kMinWidenedWord) continue;
      if (!words.empty()) words += ", ";
      words += "\"" + w.upper + "\"";
    }
  }
  return "No page holds " + words +
         " as written, so the pages are shown where it begins a word or stands inside one.";
}

std::string TReaderSearch::Answer(std::string_view words, bool best, int64_t start, int64_t count) {
  const vellum::TTextIndexSettings& settings = WordRules(table_);
  TReaderQuery query = ParseReaderQuery(words, settings);
  if (!query.error.empty()) return query.error;
  TRanking ranking = Find(query, best, start, count, settings);

  // Nothing found: the words may stand in the book inside longer words (see above).
  bool widened = false;
  // The test is on the total, not the slice, so a start past the last page found does not set off
  // the wider search.
  if (ranking.total == 0) {
    TRanking wider = ranker_.RankWidened(
        query, best, start, count, settings,
        [this](int32_t record, std::string& text) { ReadPage(record, nullptr, text); });
    if (wider.total > 0) {
      query.notes.insert(query.notes.begin(), WidenedNote(query));
      ranking = std::move(wider);
      widened = true;
    }
  }
  TReaderAnswer answer(query, best, ranking.total, start);
  if (widened) answer.AddMarkedWords(ranker_.WidenedWords());
  // The total is by now that of the wider search if it found pages, so suggestions appear only
  // when both searches found none.
  if (ranking.total == 0) answer.SetSuggestions(SuggestedSearches(*index_, query, words, settings));
  std::string pdfName, text;
  for (const TRankedPage& page : ranking.slice) {
    ReadPage(page.record, &pdfName, text);
    answer.AddPage(pdfName, text, index_->Page(page.record), settings);
  }
  return answer.Answer();
}

std::shared_ptr<const TRankIndex> BuildRankIndex(vellum::TVellumTable& table,
                                                 const std::function<bool()>& stop) {
  vellum::TDataCursor& cursor = table.Cursor();
  const vellum::TTextIndexSettings& settings = WordRules(table);
  const int32_t slots = cursor.Table().DataFile().RecordCount();
  std::vector<uint8_t> image;
  int32_t next = 1;
  TRankIndex::TPageSource pages;
  pages.next = [&](int32_t& record, std::string& text) {
    while (next <= slots) {
      if (stop && stop()) throw Exception("The book load was stopped.");
      // Advances before the read, so an unreadable record is passed over: with three slots and the
      // second unreadable, the source gives 1, then 3, then false.
      const int32_t r = next++;
      if (!cursor.ReadRecordImage(r, image)) continue;
      record = r;
      cursor.ReadBlobValue(image.data(), kTextField, text);
      return true;
    }
    return false;
  };
  pages.restart = [&] { next = 1; };
  return TRankIndex::Build(settings, slots, pages);
}

}  // namespace kelvane
