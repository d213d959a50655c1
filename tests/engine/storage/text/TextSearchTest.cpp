#include "engine/storage/text/TextSearch.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/text/CharSet.h"
#include "engine/storage/text/TextIndexSettings.h"
#include "engine/storage/text/WordList.h"

namespace vellum {
namespace {

std::vector<std::pair<std::string, uint32_t>> Split(const TTextIndexSettings& settings,
                                                    std::string_view text, bool wildcards) {
  TWordList words;
  SplitWords(settings, text.data(), text.size(), wildcards, words);
  std::vector<std::pair<std::string, uint32_t>> out;
  for (int i = 0; i < words.Count(); ++i)
    out.emplace_back(std::string(words.Word(i)), words.Occurrences(i));
  return out;
}

bool Match(const TTextIndexSettings& settings, std::string_view search, std::string_view text) {
  TTextSearch s;
  s.Prepare(settings, search);
  return s.Matches(text);
}

uint32_t Occurs(const TTextIndexSettings& settings, std::string_view search,
                std::string_view text) {
  TTextSearch s;
  s.Prepare(settings, search);
  return s.Occurrences(text);
}

TEST(CharSetTest, BitLayoutAndStringForms) {
  TCharSet set =
      TCharSet::FromString(std::string("\x00\x01"
                                       "A\xff",
                                       4));
  // Character c is bit c mod 8 of byte c div 8.
  EXPECT_EQ(set.bits[0], 0x03);
  EXPECT_EQ(set.bits[8], 0x02);  // 'A' = 65
  EXPECT_EQ(set.bits[31], 0x80);
  // Character 0 is a member but is never listed.
  EXPECT_TRUE(set.Contains(0));
  EXPECT_EQ(set.ToString(), std::string("\x01"
                                        "A\xff"));
  EXPECT_EQ(TCharSet::FromString(set.ToString()).ToString(), set.ToString());
}

TEST(CharSetTest, DefaultsAreTheListedCharacters) {
  std::string space;
  for (int c = 1; c <= 31; ++c) space.push_back(char(c));
  space += " *+,-./:;<=>\\`";
  EXPECT_EQ(space.size(), 45u);
  EXPECT_EQ(DefaultSpaceChars(), TCharSet::FromString(space));

  std::string include = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
  for (int c = 128; c <= 254; ++c) include.push_back(char(c));
  EXPECT_EQ(include.size(), 190u);
  EXPECT_EQ(DefaultIncludeChars(), TCharSet::FromString(include));
  EXPECT_FALSE(DefaultSpaceChars().Contains(0));
  EXPECT_FALSE(DefaultIncludeChars().Contains(0));
}

TEST(SplitWordsTest, DefaultSettings) {
  const TTextIndexSettings settings;
  using W = std::vector<std::pair<std::string, uint32_t>>;
  struct Case {
    std::string text;
    bool wildcards;
    W words;
  } cases[] = {
      {"The cat's cat-flap, at 5pm.", false,
       W{{"5pm", 1}, {"at", 1}, {"cat", 1}, {"cats", 1}, {"flap", 1}, {"The", 1}}},
      // Two spellings of one word: the first is kept, the count is 2.
      {"Cat and CAT", false, W{{"and", 1}, {"Cat", 2}}},
      {"don't", false, W{{"dont", 1}}},
      {"ca* dog", false, W{{"ca", 1}, {"dog", 1}}},
      {"ca* dog", true, W{{"ca*", 1}, {"dog", 1}}},
      {"c*t", true, W{{"c*t", 1}}},
      {"", false, W{}},
      {" ,.;\x01\x1f ", false, W{}},
      // Character 0 is in neither set: dropped, and the word goes on.
      {std::string("ab\0cd", 5), false, W{{"abcd", 1}}},
      // Byte 255 is in neither default set either.
      {"x\xffy z\xe9", false, W{{"xy", 1}, {"z\xe9", 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(settings, c.text, c.wildcards), c.words) << c.text;
}

TEST(SplitWordsTest, LongWordsKeepTheirFirst61Characters) {
  const TTextIndexSettings settings;
  std::string seventy(70, 'q');
  seventy[65] = 'z';
  auto words = Split(settings, seventy + " " + std::string(61, 'q') + "zz", false);
  // Both runs share their first 61 characters and so are one word.
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].first, std::string(61, 'q'));
  EXPECT_EQ(words[0].second, 2u);
}

TEST(SplitWordsTest, CountStopsAt65535) {
  const TTextIndexSettings settings;
  std::string text;
  for (int i = 0; i < 70000; ++i) text += "ab ";
  auto words = Split(settings, text, false);
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].second, 65535u);
}

TEST(SplitWordsTest, UpperFormsAndFind) {
  const TTextIndexSettings settings;
  TWordList words;
  const std::string text = "zebra Apple apple mango M\xe9lange";
  SplitWords(settings, text.data(), text.size(), false, words);
  ASSERT_EQ(words.Count(), 4);
  EXPECT_EQ(words.UpperWord(0), "APPLE");
  EXPECT_EQ(words.UpperWord(2), "M\xc9LANGE");
  int position = -1;
  EXPECT_TRUE(words.Find("APPLE", position));
  EXPECT_EQ(position, 0);
  EXPECT_FALSE(words.Find("banana", position));
  EXPECT_EQ(position, 1);  // where it would go
  position = 0;
  EXPECT_TRUE(words.FindPrefix("ma", 2, position));
  EXPECT_EQ(words.Word(position), "mango");
  position = 0;
  EXPECT_FALSE(words.FindPrefix("", 0, position));  // length 0: whole words, none is empty
}

TEST(SplitWordsTest, CustomSetsAndBothSets) {
  TTextIndexSettings settings;
  settings.Clear();
  settings.SetSpaceChars(TCharSet::FromString("|a"));
  settings.SetIncludeChars(TCharSet::FromString("abc*"));
  // 'a' is in both sets and separates; 'x' is in neither and is dropped; '*' is an include
  // character here, so it stays in words even without wildcards.
  EXPECT_EQ(Split(settings, "bxc|cab|b*c", false), (std::vector<std::pair<std::string, uint32_t>>{
                                                       {"b", 1}, {"b*c", 1}, {"bc", 1}, {"c", 1}}));
}

TEST(TextSearchTest, MatchTable) {
  const TTextIndexSettings settings;
  struct Case {
    std::string search;
    std::string text;
    bool expected;
  } cases[] = {
      {"cat dog", "the dog chased a cat", true},
      {"cat dog", "the dog chased a mouse", false},
      {"DOG Cat", "dog, cat", true},
      {"ca*", "a catalogue", true},
      {"ca*", "a dog", false},
      {"cat*", "ca", false},  // a word shorter than the prefix does not begin with it
      // A stop word alone matches every record, an empty text too.
      {"the", "nothing in common", true},
      {"the", "", true},
      {"", "anything", true},
      {"the cat", "no felines", false},
      // A lone "*" leaves an empty prefix and matches no word.
      {"*", "anything at all", false},
      {"cat *", "cat", false},
      // "*" inside a word is kept and cannot occur in a text split without wildcards.
      {"c*t", "cat c t", false},
      {"dont", "don't", true},
      {"don't", "dont", true},
      // The field text ends at its first zero byte.
      {"dog", std::string("cat\0dog", 7), false},
      {std::string(70, 'x'), std::string(61, 'x') + "yyy", true},
      {"\xe9t\xe9", "\xc9T\xc9 chaud", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Match(settings, c.search, c.text), c.expected) << c.search << " / " << c.text;
}

TEST(TextSearchTest, OccurrencesTable) {
  const TTextIndexSettings settings;
  struct Case {
    const char* search;
    const char* text;
    uint32_t expected;
  } cases[] = {
      {"cat", "cat cat dog", 2},
      {"cat*", "cat catalog dog", 2},
      {"cat cat", "cat cat dog", 2},  // a search word given twice counts once
      {"cat dog", "Cat cat DOG", 3},
      {"the cat", "the cat the", 1},  // stop words add nothing
      {"ca* cat", "cat", 2},          // a prefix word and a word are two search words
      {"*", "cat", 0},
      {"", "cat", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Occurs(settings, c.search, c.text), c.expected) << c.search << " / " << c.text;
}

TEST(TextSearchTest, UnderACollationWordsCompareByTheLocale) {
  TTextIndexSettings settings;
  settings.SetLocale(1033, 0);  // English (USA): case and accents ignored
  EXPECT_TRUE(settings.IsStopWord("The"));
  struct Case {
    const char* search;
    const char* text;
    bool match;
    uint32_t occurrences;
  } cases[] = {
      {"cafe", "Caf\xe9 CAFE", true, 2},  // one word in two spellings
      {"caf*", "caf\xe9 cafeteria", true, 2},
      {"resume dog", "r\xe9sum\xe9", false, 1},
      {"the", "x", true, 0},
      {"*", "x", false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Match(settings, c.search, c.text), c.match) << c.search << " / " << c.text;
    EXPECT_EQ(Occurs(settings, c.search, c.text), c.occurrences) << c.search << " / " << c.text;
  }
  TWordList words;
  const std::string text = "Caf\xe9 cafe CAFE";
  SplitWords(settings, text.data(), text.size(), false, words);
  ASSERT_EQ(words.Count(), 1);
  EXPECT_EQ(words.Word(0), "Caf\xe9");  // the first spelling met
  EXPECT_EQ(words.Occurrences(0), 3u);
}

// How far the word index answers a search as the test does: the filter's rule.
TEST(TextSearchTest, IndexAnswerTakesOnlyWhatTheKeysAnswerAsTheTestDoes) {
  using A = TIndexAnswer;
  struct Case {
    std::string search;
    A bytewise;  // under language id 0
    A locale;    // under English (USA)
  };
  const std::vector<Case> cases = {
      {"", A::kEveryText, A::kEveryText},
      {" ,.;- ", A::kEveryText, A::kEveryText},
      {"The AND of", A::kEveryText, A::kEveryText},
      {"'", A::kEveryText, A::kEveryText},  // a dropped character makes no word
      {"*", A::kNoText, A::kNoText},
      {"cat *", A::kNoText, A::kNoText},
      {"cat", A::kKeys, A::kTest},
      {"cat the dog", A::kKeys, A::kTest},
      {"ca*", A::kKeys, A::kTest},
      {"an*", A::kTest, A::kTest},  // begins the stop words AN and AND
      {"A*", A::kTest, A::kTest},
      {"wh*", A::kTest, A::kTest},
      {"whe*", A::kTest, A::kTest},  // WHEN
      {"whx*", A::kKeys, A::kTest},
      {"ands*", A::kKeys, A::kTest},  // longer than every stop word it starts like
      {"an* cat", A::kNarrow, A::kTest},
      {std::string(70, 'x'), A::kKeys, A::kTest},
      {std::string(61, 'x') + "*", A::kKeys, A::kTest},  // the "*" is cut off
      {"caf\xE9 don't", A::kKeys, A::kTest},
  };
  TTextIndexSettings bytewise;
  TTextIndexSettings locale;
  locale.SetLocale(1033, 0);
  for (const Case& c : cases) {
    TTextSearch search;
    search.Prepare(bytewise, c.search);
    EXPECT_EQ(search.IndexAnswer(), c.bytewise) << c.search;
    search.Prepare(locale, c.search);
    EXPECT_EQ(search.IndexAnswer(), c.locale) << c.search;
  }
  // The stop words are the table's: without AN and AND, "an*" is answered by its keys.
  bytewise.SetStopWords({"THE"});
  TTextSearch search;
  search.Prepare(bytewise, "an*");
  EXPECT_EQ(search.IndexAnswer(), A::kKeys);
  search.Prepare(bytewise, "th*");
  EXPECT_EQ(search.IndexAnswer(), A::kTest);
}

TEST(TextSearchTest, PreparedSearchNoticesChangedSettings) {
  TTextIndexSettings settings;
  TTextSearch search;
  search.Prepare(settings, "cat");
  EXPECT_TRUE(search.PreparedFor(settings, "cat"));
  EXPECT_FALSE(search.PreparedFor(settings, "cats"));
  settings.AddStopWord("cat");
  EXPECT_FALSE(search.PreparedFor(settings, "cat"));
  search.Prepare(settings, "cat");
  EXPECT_TRUE(search.Matches("dog"));  // only a stop word is left
}

// A plain model of the word rules: split into a map of upper-cased words, then test.
struct TModel {
  const TTextIndexSettings& settings;

  std::map<std::string, uint32_t> Words(std::string_view text, bool wildcards) const {
    std::map<std::string, uint32_t> words;
    std::string w;
    auto flush = [&] {
      if (w.empty()) return;
      std::string u = w;
      for (char& c : u) c = char(settings.Locale().upper[uint8_t(c)]);
      uint32_t& n = words[u];
      if (n < 65535) ++n;
      w.clear();
    };
    for (char ch : text) {
      const uint8_t c = uint8_t(ch);
      const bool star = wildcards && c == '*';
      if (settings.SpaceChars().Contains(c) && !star) {
        flush();
      } else if (settings.IncludeChars().Contains(c) || star) {
        if (w.size() < 61) w.push_back(ch);
      }
    }
    flush();
    return words;
  }

  // Returns the match flag and the occurrence count.
  std::pair<bool, uint32_t> Search(std::string_view search, std::string_view text) const {
    search = UpToZero(search);
    text = UpToZero(text);
    auto s = Words(search, true);
    auto t = Words(text, false);
    bool match = true;
    uint32_t count = 0;
    for (const auto& [word, unused] : s) {
      if (word.back() == '*') {
        std::string prefix = word.substr(0, word.size() - 1);
        bool any = false;
        for (const auto& [tw, n] : t)
          if (!prefix.empty() && tw.compare(0, prefix.size(), prefix) == 0 &&
              tw.size() >= prefix.size()) {
            any = true;
            count += n;
          }
        if (!any) match = false;
      } else if (!settings.IsStopWord(word)) {
        auto it = t.find(word);
        if (it == t.end())
          match = false;
        else
          count += it->second;
      }
    }
    return {match, count};
  }
};

TEST(TextSearchTest, RandomTextsAgreeWithAPlainModel) {
  std::mt19937 rng(20261222);
  // Few letters make words repeat and share prefixes; round 3 uses many first letters, more
  // than the byte search takes, so the word-by-word walk is checked too.
  const std::string fewLetters = "aAbBcC\xe9\xc9-. ,'*\x01";
  const std::string manyLetters = "abcdefghijABCDEFGHIJ -'*";
  for (int round = 0; round < 4; ++round) {
    const std::string& alphabet = round == 3 ? manyLetters : fewLetters;
    TTextIndexSettings settings;
    if (round == 1) settings.SetStopWords({"ab", "C"});
    if (round == 2) {
      // Custom sets: the apostrophe separates, the comma makes words, '*' is included.
      settings.SetSpaceChars(TCharSet::FromString(" '-"));
      settings.SetIncludeChars(TCharSet::FromString("aAbBcC\xe9\xc9,*"));
    }
    const TModel model{settings};
    TTextSearch search;
    auto randomText = [&](int maxLength) {
      std::string s;
      const int n = int(rng() % unsigned(maxLength));
      for (int i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
      return s;
    };
    for (int i = 0; i < 3000; ++i) {
      const std::string text = randomText(80);
      const std::string query = randomText(round == 3 ? 30 : 12);
      search.Prepare(settings, query);
      const auto [match, count] = model.Search(query, text);
      ASSERT_EQ(search.Matches(text), match)
          << "round " << round << " search '" << query << "' text '" << text << "'";
      ASSERT_EQ(search.Occurrences(text), count)
          << "round " << round << " search '" << query << "' text '" << text << "'";
    }
  }
}

}  // namespace
}  // namespace vellum
