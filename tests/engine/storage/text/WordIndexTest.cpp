#include "engine/storage/text/WordIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/text/TextIndexParameters.h"
#include "engine/storage/text/WordIndexFixtures.h"
#include "engine/support/EngineError.h"
#include "engine/support/LanguageCharMaps.h"
#include "engine/support/Locale.h"
#include "engine/support/RecordsBitmap.h"
#include "tests/engine/storage/ErrorCodeOf.h"

namespace vellum {
namespace {

using testing::CodeOf;

using namespace vellum::wordtest;
using TKey = std::array<uint8_t, kWordKeyLength>;

// The cursor and index file as the word index sees them: an ordered map of word keys under
// the index file's "Sys Text" comparison, a page store for the parameter chain, and the
// cursor's open BLOB values.
class TFakeTable : public TWordIndexHost {
 public:
  explicit TFakeTable(uint16_t language = 0, uint16_t sort = 0)
      : language_(language),
        sort_(sort),
        order_(GetCharOrderMap(language, sort)),
        keys_(TKeyLess{this}) {}

  struct TPage {
    uint8_t type = 0;
    int32_t next = 0;
    TParameterData data{};
  };

  // "Sys Text" key order: field bytes, then the word by the locale with case respected,
  // then the auto-increment number.
  int CompareKeys(const TKey& a, const TKey& b) const {
    int c = CompareBytes(a.data(), b.data(), 3, false);
    if (c != 0) return c;
    c = CompareLocaleText(language_, sort_,
                          std::string_view(reinterpret_cast<const char*>(a.data() + 3), 61), false,
                          61, std::string_view(reinterpret_cast<const char*>(b.data() + 3), 61));
    if (c != 0) return c;
    return CompareBytes(a.data() + 64, b.data() + 64, 4, false);
  }
  struct TKeyLess {
    const TFakeTable* table;
    bool operator()(const TKey& a, const TKey& b) const { return table->CompareKeys(a, b) < 0; }
  };

  // TWordIndexHost
  std::string_view TableName() const override { return "book"; }
  uint16_t LanguageId() const override { return language_; }
  uint16_t SortId() const override { return sort_; }
  const TCharOrderMap& CharOrderMap() const override { return order_; }
  std::vector<TTextField> TextIndexFields() const override { return fields; }
  uint8_t CurrentIndex() const override { return current; }
  void SetCurrentIndex(uint8_t slot) override { current = slot; }
  void InsertKey(const uint8_t* key, int32_t recordNumber) override {
    EXPECT_EQ(current, kWordIndexSlot);
    TKey k;
    std::memcpy(k.data(), key, k.size());
    EXPECT_TRUE(keys_.emplace(k, recordNumber).second) << "duplicate key " << Word(k);
    log.push_back("+" + Word(k));
  }
  bool DeleteKey(const uint8_t* key) override {
    EXPECT_EQ(current, kWordIndexSlot);
    TKey k;
    std::memcpy(k.data(), key, k.size());
    log.push_back("-" + Word(k));
    return keys_.erase(k) == 1;
  }
  bool ScanKeyRange(const uint8_t* low, const uint8_t* high, TRecordsBitmap& set) override {
    EXPECT_EQ(current, kWordIndexSlot);
    ++scans;
    if (restartAfterScans >= 0 && scans > restartAfterScans) return false;
    TKey lo, hi;
    std::memcpy(lo.data(), low, lo.size());
    std::memcpy(hi.data(), high, hi.size());
    if (CompareKeys(lo, hi) > 0) return true;
    for (auto it = keys_.lower_bound(lo); it != keys_.end() && CompareKeys(it->first, hi) <= 0;
         ++it)
      set.Include(it->second);
    return true;
  }
  void OpenBlobValues(uint16_t field, std::vector<TOpenBlobValue>& values) override {
    values.clear();
    for (const TBlob& b : blobs)
      if (b.field == field) values.push_back({b.field, b.changed, b.current, b.loaded});
  }
  void ReadBlobValue(const uint8_t* image, uint16_t field, std::string& value) override {
    EXPECT_EQ(field, 2);
    int32_t ref = 0;
    std::memcpy(&ref, image + kMemoOffset + 1, 4);
    value = image[kMemoOffset] ? store.at(ref) : std::string();
  }

  // TParameterPages
  int32_t FirstParameterPage() override { return firstParameterPage; }
  void SetFirstParameterPage(int32_t page) override { firstParameterPage = page; }
  int32_t AllocatePage() override {
    pages[nextPage] = TPage{};
    return nextPage++;
  }
  void ReadPage(int32_t page, uint8_t& type, int32_t& next, TParameterData& data) override {
    if (page == 0 || !pages.count(page)) RaiseEngineError(VELLUM_INDEXCORRUPT, {.table = "book"});
    const TPage& p = pages.at(page);
    type = p.type;
    next = p.next;
    data = p.data;
  }
  void WritePage(int32_t page, uint8_t type, int32_t next, const TParameterData& data) override {
    pages.at(page) = TPage{type, next, data};
    ++pageWrites;
  }

  // The words of the index as "WORD@autoinc#record", in key order.
  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    for (const auto& [k, record] : keys_) {
      const uint32_t v =
          (uint32_t(k[64]) << 24 | uint32_t(k[65]) << 16 | uint32_t(k[66]) << 8 | uint32_t(k[67])) ^
          0x80000000u;
      out.push_back(Word(k) + "@" + std::to_string(int32_t(v)) + "#" + std::to_string(record));
    }
    return out;
  }
  const std::map<TKey, int32_t, TKeyLess>& RawKeys() const { return keys_; }

  static std::string Word(const TKey& k) {
    return std::string(reinterpret_cast<const char*>(k.data() + 3),
                       strnlen(reinterpret_cast<const char*>(k.data() + 3), 61));
  }

  struct TBlob {
    uint16_t field;
    bool changed;
    std::string current;
    std::string loaded;
  };

  std::vector<TTextField> fields = {{1, 1, 0, kTitleOffset, 41}, {2, 3, 22, kMemoOffset, 8}};
  uint8_t current = 0;
  std::vector<std::string> log;
  std::vector<TBlob> blobs;
  std::map<int32_t, std::string> store;
  std::map<int32_t, TPage> pages;
  int32_t nextPage = 1;
  int32_t firstParameterPage = 0;
  int pageWrites = 0;
  int scans = 0;
  int restartAfterScans = -1;

 private:
  uint16_t language_;
  uint16_t sort_;
  TCharOrderMap order_;
  std::map<TKey, int32_t, TKeyLess> keys_;
};

TEST(WordIndexTest, KeysOfANewRecord) {
  TFakeTable table;
  TWordIndex index(table);
  const TImage image = MakeImage(7, "Cat and CAT");
  index.IndexRecordWords(image.data(), 3);
  // "and" is a stop word; Cat and CAT are one word whose key holds CAT.
  EXPECT_EQ(table.Keys(), (std::vector<std::string>{"CAT@7#3"}));
  const TKey& key = table.RawKeys().begin()->first;
  TKey expected{};
  expected[0] = 1;
  expected[2] = 1;  // field 1, big-endian
  std::memcpy(expected.data() + 3, "CAT", 3);
  expected[64] = 0x80;  // 7 as a key value: top bit inverted
  expected[67] = 0x07;
  EXPECT_EQ(key, expected);
  EXPECT_EQ(table.current, 0) << "the current index is restored";
}

TEST(WordIndexTest, SeventyCharacterWordIsKeyedByItsFirst61) {
  TFakeTable table;
  table.fields = {{2, 3, 22, kMemoOffset, 8}};
  table.blobs.push_back({2, true, std::string(70, 'w') + " ok", ""});
  TWordIndex index(table);
  const TImage image = MakeImage(1, "");
  index.IndexRecordWords(image.data(), 1);
  EXPECT_EQ(table.Keys(), (std::vector<std::string>{"OK@1#1", std::string(61, 'W') + "@1#1"}));
}

TEST(WordIndexTest, UpdateTouchesOnlyTheWordsThatDiffer) {
  TFakeTable table;
  TWordIndex index(table);
  const TImage before = MakeImage(5, "red blue");
  const TImage after = MakeImage(5, "blue green");
  index.IndexRecordWords(before.data(), 2);
  table.log.clear();
  EXPECT_TRUE(index.UpdateRecordWords(after.data(), before.data(), 2));
  EXPECT_EQ(table.log, (std::vector<std::string>{"-RED", "+GREEN"}));
  EXPECT_EQ(table.Keys(), (std::vector<std::string>{"BLUE@5#2", "GREEN@5#2"}));

  // Same words in another case and order, or only stop words added: no key changes.
  table.log.clear();
  const TImage same = MakeImage(5, "GREEN the Blue");
  EXPECT_FALSE(index.UpdateRecordWords(same.data(), after.data(), 2));
  EXPECT_TRUE(table.log.empty());
  // Both blank: nothing to do.
  const TImage blank = MakeImage(5, "");
  EXPECT_FALSE(index.UpdateRecordWords(blank.data(), blank.data(), 2));
  // To blank: every word goes.
  EXPECT_TRUE(index.UpdateRecordWords(blank.data(), same.data(), 2));
  EXPECT_TRUE(table.Keys().empty());
}

TEST(WordIndexTest, UpdateWithANewAutoIncNumberRekeysEveryWord) {
  TFakeTable table;
  TWordIndex index(table);
  const TImage before = MakeImage(5, "red blue");
  const TImage after = MakeImage(9, "blue");
  index.IndexRecordWords(before.data(), 2);
  EXPECT_TRUE(index.UpdateRecordWords(after.data(), before.data(), 2));
  EXPECT_EQ(table.Keys(), (std::vector<std::string>{"BLUE@9#2"}));
}

TEST(WordIndexTest, RemoveTakesEveryKeyAndAMissingKeyIsCorruption) {
  TFakeTable table;
  TWordIndex index(table);
  const TImage a = MakeImage(1, "alpha beta");
  const TImage b = MakeImage(2, "beta gamma");
  index.IndexRecordWords(a.data(), 1);
  index.IndexRecordWords(b.data(), 2);
  index.RemoveRecordWords(a.data());
  EXPECT_EQ(table.Keys(), (std::vector<std::string>{"BETA@2#2", "GAMMA@2#2"}));
  EXPECT_EQ(CodeOf([&] { index.RemoveRecordWords(a.data()); }), VELLUM_INDEXCORRUPT);
  EXPECT_EQ(table.current, 0) << "restored on failure too";
}

TEST(WordIndexTest, MemoWordsFollowTheOpenValues) {
  TFakeTable table;
  TWordIndex index(table);
  const TImage image = MakeImage(4, "title");
  // A new record: only changed open values are indexed.
  table.blobs = {{2, true, "memo words", ""}, {2, false, "never indexed", "never indexed"}};
  index.IndexRecordWords(image.data(), 8);
  EXPECT_EQ(table.Keys(), (std::vector<std::string>{"TITLE@4#8", "MEMO@4#8", "WORDS@4#8"}));

  // An update with the memo not changed does not split it.
  table.blobs = {{2, false, "memo words", "memo words"}};
  table.log.clear();
  EXPECT_FALSE(index.UpdateRecordWords(image.data(), image.data(), 8));
  EXPECT_TRUE(table.log.empty());

  // A changed memo: the loaded bytes are the old text.
  table.blobs = {{2, true, "memo text", "memo words"}};
  EXPECT_TRUE(index.UpdateRecordWords(image.data(), image.data(), 8));
  EXPECT_EQ(table.log, (std::vector<std::string>{"-WORDS", "+TEXT"}));

  // Delete: the values as loaded give the words to remove.
  table.blobs = {{2, false, "", "memo text"}};
  index.RemoveRecordWords(image.data());
  EXPECT_TRUE(table.Keys().empty());
}

TEST(WordIndexTest, RebuildReadsMemosFromTheBlobFile) {
  TFakeTable table;
  TWordIndex index(table);
  table.store[77] = "stored memo";
  const TImage image = MakeImage(3, "head", 77);
  const TImage noMemo = MakeImage(6, "");
  index.RebuildRecordWords(image.data(), 5);
  index.RebuildRecordWords(noMemo.data(), 6);
  EXPECT_EQ(table.Keys(), (std::vector<std::string>{"HEAD@3#5", "MEMO@3#5", "STORED@3#5"}));
}

TEST(WordIndexTest, SettingsLoadDefaultsThenSaveAndReload) {
  TFakeTable table;
  {
    TWordIndex index(table);
    index.LoadTextIndexSettings();
    EXPECT_EQ(index.TextIndexSettings().StopWords().Items(),
              TTextIndexSettings::DefaultStopWords());
    EXPECT_EQ(index.TextIndexSettings().SpaceChars(), DefaultSpaceChars());
    EXPECT_FALSE(index.Changed());
    index.SaveTextIndexSettings();  // nothing changed: nothing written
    EXPECT_EQ(table.pageWrites, 0);
    EXPECT_EQ(table.firstParameterPage, 0);

    TLanguageStringList words;
    words.SetSorted(true);
    words.Add("zeta");
    words.Add("Alpha");
    words.Add("ALPHA");
    index.SetTextIndexSettings(&words, TCharSet::FromString(" ;"), TCharSet::FromString("abc"));
    // Set settings stay: a load afterwards does not read the old ones back.
    index.LoadTextIndexSettings();
    EXPECT_TRUE(index.Changed());
    index.SaveTextIndexSettings();
    EXPECT_FALSE(index.Changed());
  }
  EXPECT_NE(table.firstParameterPage, 0);
  TWordIndex reopened(table);
  reopened.LoadTextIndexSettings();
  const TTextIndexSettings& s = reopened.TextIndexSettings();
  EXPECT_EQ(s.StopWords().Items(), (std::vector<std::string>{"Alpha", "zeta"}));
  EXPECT_EQ(s.SpaceChars(), TCharSet::FromString(" ;"));
  EXPECT_EQ(s.IncludeChars(), TCharSet::FromString("abc"));
  EXPECT_EQ(table.current, 0);

  // No stop words given: none at all.
  reopened.SetTextIndexSettings(nullptr, DefaultSpaceChars(), DefaultIncludeChars());
  EXPECT_EQ(reopened.TextIndexSettings().StopWords().Count(), 0);
}

// Walks a chain's pages under the no-straddle rule and returns where every item starts.
struct TItemAt {
  int32_t page;
  size_t offset;
  size_t size;
};

TEST(TextIndexParametersTest, DefaultsPinnedByteForByte) {
  TFakeTable table;
  TTextIndexSettings settings;
  WriteTextIndexParameters(table, settings);
  ASSERT_EQ(table.pages.size(), 1u);
  const TFakeTable::TPage& page = table.pages.at(table.firstParameterPage);
  EXPECT_EQ(page.type, 4);
  EXPECT_EQ(page.next, 0);
  std::vector<uint8_t> expected = {22, 0, 0, 0};
  for (const std::string& w : TTextIndexSettings::DefaultStopWords()) {
    expected.insert(expected.end(), {uint8_t(w.size()), 0, 0, 0});
    expected.insert(expected.end(), w.begin(), w.end());
  }
  expected.insert(expected.end(), {32, 0, 0, 0});
  // Space set: 1-32, 42-47, 58-62, 92, 96.
  const uint8_t space[32] = {0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0xFC, 0x00, 0x7C,
                             0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00};
  expected.insert(expected.end(), space, space + 32);
  expected.insert(expected.end(), {32, 0, 0, 0});
  // Include set: 48-57, 65-90, 95, 97-122, 128-254.
  uint8_t include[32] = {0,    0,    0,    0,    0,    0,    0xFF, 0x03,
                         0xFE, 0xFF, 0xFF, 0x87, 0xFE, 0xFF, 0xFF, 0x07};
  std::fill(include + 16, include + 32, 0xFF);
  include[31] = 0x7F;
  expected.insert(expected.end(), include, include + 32);
  ASSERT_LE(expected.size(), page.data.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), page.data.begin()));
  EXPECT_TRUE(std::all_of(page.data.begin() + ptrdiff_t(expected.size()), page.data.end(),
                          [](uint8_t b) { return b == 0; }));
}

TEST(TextIndexParametersTest, ThousandStopWordsSpanPagesWithoutStraddling) {
  TFakeTable table;
  TTextIndexSettings settings;
  std::vector<std::string> words;
  std::mt19937 rng(3);
  for (int i = 0; i < 1000; ++i) {
    std::string w = "W" + std::to_string(i);
    w.append(rng() % 12, char('A' + i % 26));  // uneven lengths move the page ends around
    words.push_back(w);
  }
  settings.SetStopWords(words);
  WriteTextIndexParameters(table, settings);
  ASSERT_GE(table.pages.size(), 3u);

  // Re-read every item under the rule: each lies wholly inside its page, and whenever an
  // item moved on to the next page the one before left less room than it needed.
  int32_t page = table.firstParameterPage;
  size_t offset = 0;
  int pagesSeen = 1;
  auto take = [&](size_t size) -> const uint8_t* {
    if (offset + size > size_t(kParameterDataSize)) {
      page = table.pages.at(page).next;
      EXPECT_NE(page, 0);
      EXPECT_EQ(table.pages.at(page).type, 4);
      offset = 0;
      ++pagesSeen;
    }
    const uint8_t* at = table.pages.at(page).data.data() + offset;
    offset += size;
    EXPECT_LE(offset, size_t(kParameterDataSize));
    return at;
  };
  int32_t count;
  std::memcpy(&count, take(4), 4);
  ASSERT_EQ(count, 1000);
  std::vector<std::string> read;
  for (int i = 0; i < count; ++i) {
    int32_t length;
    std::memcpy(&length, take(4), 4);
    const uint8_t* bytes = take(size_t(length));
    read.emplace_back(reinterpret_cast<const char*>(bytes), size_t(length));
  }
  EXPECT_EQ(read, settings.StopWords().Items());
  EXPECT_EQ(pagesSeen, int(table.pages.size()));

  TTextIndexSettings back;
  ASSERT_TRUE(ReadTextIndexParameters(table, back));
  EXPECT_EQ(back.StopWords().Items(), settings.StopWords().Items());
  EXPECT_EQ(back.SpaceChars(), settings.SpaceChars());
  EXPECT_EQ(back.IncludeChars(), settings.IncludeChars());

  // A shorter list reuses the first page; the rest of the old chain stays linked, unread.
  const auto oldSecond = table.pages.at(table.pages.at(table.firstParameterPage).next);
  TTextIndexSettings shorter;
  WriteTextIndexParameters(table, shorter);
  EXPECT_EQ(table.pages.size(), size_t(pagesSeen));
  EXPECT_EQ(table.pages.at(table.pages.at(table.firstParameterPage).next).data, oldSecond.data);
  ASSERT_TRUE(ReadTextIndexParameters(table, back));
  EXPECT_EQ(back.StopWords().Items(), TTextIndexSettings::DefaultStopWords());
}

TEST(TextIndexParametersTest, DamagedChainsRaiseIndexCorrupt) {
  auto prepared = [](TFakeTable& table) {
    TTextIndexSettings settings;
    std::vector<std::string> words;
    for (int i = 0; i < 600; ++i) words.push_back("STOPWORD" + std::to_string(i));
    settings.SetStopWords(words);
    WriteTextIndexParameters(table, settings);
  };
  struct Case {
    const char* what;
    std::function<void(TFakeTable&)> damage;
  } cases[] = {
      {"page of another type", [](TFakeTable& t) { t.pages.at(t.firstParameterPage).type = 3; }},
      {"negative length",
       [](TFakeTable& t) {
         std::memset(t.pages.at(t.firstParameterPage).data.data() + 4, 0xFF, 4);
       }},
      {"length above a page",
       [](TFakeTable& t) {
         const int32_t big = 4084;
         std::memcpy(t.pages.at(t.firstParameterPage).data.data() + 4, &big, 4);
       }},
      {"chain ends early", [](TFakeTable& t) { t.pages.at(t.firstParameterPage).next = 0; }},
      {"chain comes back",
       [](TFakeTable& t) {
         const int32_t second = t.pages.at(t.firstParameterPage).next;
         t.pages.at(second).next = t.firstParameterPage;
         // Make the second page's data demand a third page.
         std::fill(t.pages.at(second).data.begin(), t.pages.at(second).data.end(), 0x01);
       }},
  };
  for (const Case& c : cases) {
    TFakeTable table;
    prepared(table);
    c.damage(table);
    TTextIndexSettings settings;
    EXPECT_EQ(CodeOf([&] { ReadTextIndexParameters(table, settings); }), VELLUM_INDEXCORRUPT)
        << c.what;
  }
}

TEST(WordIndexTest, LookupExamples) {
  TFakeTable table;
  TWordIndex index(table);
  const char* texts[] = {"cat dog", "the cat", "catalog", "Dog days"};
  std::set<int32_t> live;
  for (int i = 0; i < 4; ++i) {
    const TImage image = MakeImage(100 + i, texts[i]);
    index.IndexRecordWords(image.data(), i + 1);
    live.insert(i + 1);
  }
  EXPECT_EQ(Lookup(index, table, "cat dog", live, 4), (std::set<int32_t>{1}));
  EXPECT_EQ(Lookup(index, table, "ca*", live, 4), (std::set<int32_t>{1, 2, 3}));
  EXPECT_EQ(Lookup(index, table, "DOG", live, 4), (std::set<int32_t>{1, 4}));
  // Only stop words, nothing, or a lone "*": no record, although TEXTSEARCH is true for
  // every record with the first two.
  EXPECT_TRUE(Lookup(index, table, "the", live, 4).empty());
  EXPECT_TRUE(index.TextSearchMatch("the", "anything"));
  EXPECT_TRUE(Lookup(index, table, "", live, 4).empty());
  EXPECT_TRUE(Lookup(index, table, "*", live, 4).empty());
  // Records outside the set stay outside.
  EXPECT_EQ(Lookup(index, table, "cat", {2, 3}, 4), (std::set<int32_t>{2}));

  bool restart = false;
  table.restartAfterScans = table.scans + 1;  // the second word's scan meets a change
  Lookup(index, table, "cat dog", live, 4, &restart);
  EXPECT_TRUE(restart);
}

TEST(WordIndexTest, PrefixOfAStopWord) {
  // The record test looks for a prefix among all words of the text, stop words included;
  // the index holds no stop words, so there only the other words can match.
  TFakeTable table;
  TWordIndex index(table);
  const TImage image = MakeImage(1, "and zebra");
  index.IndexRecordWords(image.data(), 1);
  EXPECT_TRUE(index.TextSearchMatch("an*", "and zebra"));
  EXPECT_TRUE(Lookup(index, table, "an*", {1}, 1).empty());
  EXPECT_EQ(Lookup(index, table, "ze*", {1}, 1), (std::set<int32_t>{1}));
  // So a filter takes the keys for "ze*" but tests "an*" on each record; over the memo field
  // the keys only narrow (the test reads a memo up to its first zero byte, the keys do not).
  EXPECT_EQ(index.TextSearchAnswer(1, "an*"), TIndexAnswer::kTest);
  EXPECT_EQ(index.TextSearchAnswer(1, "ze*"), TIndexAnswer::kKeys);
  EXPECT_EQ(index.TextSearchAnswer(2, "ze*"), TIndexAnswer::kNarrow);
  EXPECT_EQ(index.TextSearchAnswer(2, "the"), TIndexAnswer::kEveryText);
  TRecordsBitmap set;
  set.SetSize(1);
  set.IncludeAll();
  bool restart = false;
  index.TextSearchNarrow(1, "an* zebra", set, restart);  // only "zebra" is looked up
  EXPECT_TRUE(set.IsIncluded(1));
  index.TextSearchNarrow(1, "an* zebu", set, restart);
  EXPECT_FALSE(set.IsIncluded(1));
}

TEST(WordIndexTest, RandomLookupsAgreeWithTheRecordTest) {
  TFakeTable table(0, 0);
  TWordIndex index(table);
  LookupAgreesWithMatch(table, index, 0, [&] { return table.RawKeys().size(); });
}

TEST(WordIndexTest, RandomLookupsAgreeWithTheRecordTestUnderACollation) {
  // English (USA): accents are ignored, so cafe equals caf\xe9.
  TFakeTable table(1033, 0);
  TWordIndex index(table);
  LookupAgreesWithMatch(table, index, 1033, [&] { return table.RawKeys().size(); });
}

}  // namespace
}  // namespace vellum
