/*
 * Exercises a string list whose order and notion of equal items come from a locale. Items are put
 * in place by Add when the list is sorted, or later by Sort, and the duplicates setting decides
 * whether an equal item is ignored, kept or refused. Find and FindPrefix report a position through
 * a reference even when they fail. FindPrefix also moves its start past a match, which lets
 * repeated calls walk a run of items.
 */
#include "engine/support/LanguageStringList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dataset/Exception.h"

namespace vellum {
namespace {

using ::testing::ElementsAre;

constexpr uint16_t kGerman = 1031;

TEST(LanguageStringList, SortedAddIgnoresEqualItemsUnderTheLocale) {
  TLanguageStringList list(kGerman, 0);
  list.SetSorted(true);
  // Of seven words four remain: APFEL and Äpfel equal apfel, and Zebra equals zebra. The spelling
  // added first is the one kept.
  for (const char* word : {"zebra", "Birne", "apfel", "APFEL", "\xC4pfel", "\xD6l", "Zebra"})
    list.Add(word);
  EXPECT_THAT(list.Items(), ElementsAre("apfel", "Birne", "\xD6l", "zebra"));

  int index = -1;
  EXPECT_TRUE(list.Find("BIRNE", index));
  EXPECT_EQ(index, 1);
  EXPECT_TRUE(list.Find("ol", index));  // Öl, marks and case ignored
  EXPECT_EQ(index, 2);
  // A failed search gives the place where the text would be inserted: Kiwi between Birne at 1 and
  // Öl at 2, zzz at the end, the empty text at 0.
  EXPECT_FALSE(list.Find("Kiwi", index));
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(list.Find("zzz", index));
  EXPECT_EQ(index, 4);
  EXPECT_FALSE(list.Find("", index));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(list.IndexOf("ZEBRA"), 3);
  EXPECT_EQ(list.IndexOf("Kiwi"), -1);
}

TEST(LanguageStringList, AnsiStandardSortsUpperCasedBytes) {
  TLanguageStringList list;
  for (const char* word : {"b", "\xE9t\xE9", "A", "c", "_x"}) list.Add(word);
  list.Sort();
  // '_' (95) sorts after the capitals once both sides are upper-cased; é (0xC9 upper) last.
  EXPECT_THAT(list.Items(), ElementsAre("A", "b", "c", "_x", "\xE9t\xE9"));
}

TEST(LanguageStringList, ChangingTheLocaleResorts) {
  TLanguageStringList list;
  list.SetSorted(true);
  list.Add("b");
  list.Add("\xC4pfel");
  // By bytes Ä (0xC4) comes after every ASCII letter; German reads it as a form of a and moves it
  // to the front.
  EXPECT_THAT(list.Items(), ElementsAre("b", "\xC4pfel"));
  list.SetLocale(kGerman, 0);
  EXPECT_THAT(list.Items(), ElementsAre("\xC4pfel", "b"));
}

TEST(LanguageStringList, DuplicatesSetting) {
  TLanguageStringList accept;
  accept.SetDuplicates(TDuplicates::dupAccept);
  accept.SetSorted(true);
  for (const char* word : {"b", "a", "A", "a", "c"}) accept.Add(word);
  // The three items equal to a stand in the order they were added.
  EXPECT_THAT(accept.Items(), ElementsAre("a", "A", "a", "b", "c"));
  int index = -1;
  EXPECT_TRUE(accept.Find("A", index));
  EXPECT_EQ(index, 0);  // the first equal item

  TLanguageStringList refuse;
  refuse.SetDuplicates(TDuplicates::dupError);
  refuse.SetSorted(true);
  refuse.Add("a");
  EXPECT_THROW(refuse.Add("A"), kelvane::Exception);
  EXPECT_EQ(refuse.Count(), 1);
}

// Collects the positions of all matches. The loop ends because each match moves start forward, and
// a miss returns false.
std::vector<int> WalkPrefix(const TLanguageStringList& list, const char* prefix, int length) {
  std::vector<int> found;
  int start = 0;
  int index = -1;
  while (list.FindPrefix(prefix, start, length, index)) found.push_back(index);
  return found;
}

// A prefix is shared by several items even when duplicates are ignored: the search must reach
// the first of them, not stop at whichever equal item the bisection meets first.
TEST(LanguageStringList, FindPrefixWalksEveryItemWithThePrefixUnderIgnoredDuplicates) {
  TLanguageStringList list(kGerman, 0);
  list.SetSorted(true);
  for (const char* word : {"a", "ab", "abc", "ABD", "abe", "abf", "abg", "b", "ba"}) list.Add(word);
  ASSERT_EQ(list.Count(), 9);
  EXPECT_THAT(WalkPrefix(list, "ab", 2), ElementsAre(1, 2, 3, 4, 5, 6));
  // Only the first two characters of the prefix count, so "abx" finds the same items as "ab".
  EXPECT_THAT(WalkPrefix(list, "abx", 2), ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_THAT(WalkPrefix(list, "b", 1), ElementsAre(7, 8));
  EXPECT_THAT(WalkPrefix(list, "c", 1), ElementsAre());

  TLanguageStringList ansi;
  ansi.SetSorted(true);
  for (const char* word : {"ab", "abc", "abd", "b"}) ansi.Add(word);
  EXPECT_THAT(WalkPrefix(ansi, "AB", 2), ElementsAre(0, 1, 2));

  int start = 2;
  int index = -1;
  EXPECT_TRUE(ansi.FindPrefix("ab", start, 2, index));  // searching from a start position
  EXPECT_EQ(index, 2);
  EXPECT_EQ(start, 3);
  start = 1;
  // On a miss start stays unchanged and the index does not fall below it, although "aa" would sort
  // before item 0.
  EXPECT_FALSE(ansi.FindPrefix("aa", start, 2, index));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(start, 1);
  start = 50;
  EXPECT_FALSE(ansi.FindPrefix("ab", start, 2, index));  // a start past the end
  EXPECT_EQ(index, 4);
}

TEST(LanguageStringList, EmptyList) {
  TLanguageStringList list(kGerman, 1);
  list.SetSorted(true);
  int index = -1;
  EXPECT_FALSE(list.Find("x", index));
  EXPECT_EQ(index, 0);
  int start = 0;
  EXPECT_FALSE(list.FindPrefix("x", start, 1, index));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(list.IndexOf("x"), -1);
}

}  // namespace
}  // namespace vellum
