// Shared by the word index tests: the test table's record layout and the randomized check
// that lookups through the word index and the per-record test pick the same records.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/text/TextSearch.h"
#include "engine/storage/text/WordIndex.h"
#include "engine/support/RecordsBitmap.h"

namespace vellum::wordtest {

// Record layout of the test table: field 1 a string of size 40, field 2 a memo.
constexpr uint16_t kTitleOffset = 9;  // null flag, then 41 bytes
constexpr uint16_t kMemoOffset = 51;  // null flag, then block reference and stamp
constexpr size_t kRecordSize = 60;

using TImage = std::array<uint8_t, kRecordSize>;

inline TImage MakeImage(int32_t autoInc, std::string_view title, int32_t memoRef = 0) {
  TImage image{};
  std::memcpy(image.data() + 5, &autoInc, 4);
  if (!title.empty()) {
    image[kTitleOffset] = 1;
    std::memcpy(image.data() + kTitleOffset + 1, title.data(), std::min<size_t>(title.size(), 40));
  }
  if (memoRef != 0) {
    image[kMemoOffset] = 1;
    std::memcpy(image.data() + kMemoOffset + 1, &memoRef, 4);
  }
  return image;
}

template <class Host>
std::set<int32_t> Lookup(TWordIndex& index, Host& table, std::string_view search,
                         const std::set<int32_t>& live, int32_t size, bool* restart = nullptr) {
  TRecordsBitmap set;
  set.SetSize(size);
  for (int32_t r : live) set.Include(r);
  bool again = false;
  index.TextSearchLookup(1, search, set, again);
  if (restart) *restart = again;
  EXPECT_EQ(table.CurrentIndex(), 0);
  std::set<int32_t> out;
  for (int32_t r = 1; r <= size; ++r)
    if (set.IsIncluded(r)) out.insert(r);
  return out;
}

// A randomized corpus: lookups through the index must pick the records that the per-record
// test picks, for every search text that holds a word that is not a stop word.
template <class Host>
void LookupAgreesWithMatch(Host& table, TWordIndex& index, uint16_t language,
                           const std::function<size_t()>& keyCount, int32_t recordCount = 150) {
  const std::vector<std::string> vocabulary = {"apple",
                                               "Apple",
                                               "APPLES",
                                               "apricot",
                                               "the",
                                               "and",
                                               "banana",
                                               "band",
                                               "bandana",
                                               "can't",
                                               "cant",
                                               "x-ray",
                                               "ray",
                                               "r\xe9sum\xe9",
                                               "RESUME",
                                               "zebra",
                                               "z",
                                               "a",
                                               std::string(64, 'q'),
                                               "caf\xe9",
                                               "cafe"};
  std::mt19937 rng(language + 11);
  auto randomText = [&](int maxWords) {
    std::string s;
    const int n = int(rng() % unsigned(maxWords));
    for (int i = 0; i < n; ++i) {
      s += vocabulary[rng() % vocabulary.size()];
      s += " ,.;"[rng() % 4];
    }
    return s.substr(0, 40);
  };
  std::map<int32_t, TImage> records;  // record number -> image
  int32_t nextAutoInc = 1;
  for (int32_t r = 1; r <= recordCount; ++r) {
    records[r] = MakeImage(nextAutoInc++, randomText(7));
    index.IndexRecordWords(records[r].data(), r);
  }
  // Change and delete some, as posts would.
  for (int i = 0; i < recordCount / 2; ++i) {
    const int32_t r = int32_t(1 + rng() % uint32_t(recordCount));
    if (!records.count(r)) continue;
    if (rng() % 4 == 0) {
      index.RemoveRecordWords(records[r].data());
      records.erase(r);
    } else {
      int32_t autoInc;
      std::memcpy(&autoInc, records[r].data() + 5, 4);
      TImage changed = MakeImage(autoInc, randomText(7));
      index.UpdateRecordWords(changed.data(), records[r].data(), r);
      records[r] = changed;
    }
  }
  // The index holds exactly one key per distinct non-stop word of every record.
  size_t expectedKeys = 0;
  for (const auto& [r, image] : records) {
    TWordList words;
    const char* text = reinterpret_cast<const char*>(image.data() + kTitleOffset + 1);
    index.SplitWords(text, image[kTitleOffset] ? strnlen(text, 41) : 0, false, words);
    for (int i = 0; i < words.Count(); ++i)
      if (!index.TextIndexSettings().IsStopWord(words.Word(i))) ++expectedKeys;
  }
  EXPECT_EQ(keyCount(), expectedKeys);

  std::set<int32_t> live;
  for (const auto& [r, image] : records) live.insert(r);
  const std::vector<std::string> searchWords = {
      "apple",  "APP*", "a*",      "ban*", "band",  "cant", "can't", "ray",     "x*", "r\xe9*",
      "resume", "cafe", "caf\xe9", "q*",   "zebra", "the",  "and",   "nothing", "z*", "bandanas"};
  int checked = 0;
  for (int i = 0; i < 400; ++i) {
    std::string search;
    const int n = 1 + int(rng() % 3);
    for (int k = 0; k < n; ++k) search += searchWords[rng() % searchWords.size()] + " ";
    TTextSearch prepared;
    prepared.Prepare(index.TextIndexSettings(), search);
    if (!prepared.HasSearchWords()) continue;
    // A prefix that begins a stop word finds that word in a record's text but never in the
    // index, which holds no stop words (PrefixOfAStopWord shows it); such texts differ.
    const TTextIndexSettings& settings = index.TextIndexSettings();
    bool coversStopWord = false;
    for (const TTextSearch::TSearchWord& w : prepared.Words())
      for (const std::string& stop : settings.StopWords().Items())
        if (w.prefix && !w.word.empty() &&
            settings.Locale().ComparePrefixNoCase(stop.c_str(), w.word.c_str(),
                                                  int(w.word.size())) == 0)
          coversStopWord = true;
    if (coversStopWord) continue;
    std::set<int32_t> matched;
    for (const auto& [r, image] : records) {
      const char* text = reinterpret_cast<const char*>(image.data() + kTitleOffset + 1);
      if (index.TextSearchMatch(search, std::string_view(text, image[kTitleOffset] ? 41 : 0)))
        matched.insert(r);
    }
    ASSERT_EQ(Lookup(index, table, search, live, recordCount), matched)
        << "language " << language << " search '" << search << "'";
    ++checked;
  }
  EXPECT_GT(checked, 300);
}

}  // namespace vellum::wordtest
