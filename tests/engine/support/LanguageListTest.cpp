/*
 * Pins down the fixed table of languages and its lookups by position, id and name. A language id
 * combines with a sort id into a locale id, and names are matched without regard to case. Lookups
 * that find nothing return -1, 0 or an empty text according to what they look up. Since 0 is also
 * the id of ANSI Standard and of the default sort order, only IsLanguageName and IsSortName tell a
 * miss from a real 0.
 */
#include "engine/support/LanguageList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vellum {
namespace {

using ::testing::ElementsAre;

TEST(LanguageList, FixedOrderAndIds) {
  const auto list = LanguageList();
  // Stops here on a wrong size, since the fixed positions below reach up to 98.
  ASSERT_EQ(list.size(), 99u);
  EXPECT_EQ(list[0].Name, "ANSI Standard");
  EXPECT_EQ(list[0].LanguageId, 0);
  EXPECT_EQ(list[28].Name, "English (USA)");
  EXPECT_EQ(list[28].LanguageId, 1033);
  EXPECT_EQ(list[48].Name, "German (Standard)");
  EXPECT_EQ(list[52].Name, "German (Liechtenstein)");
  EXPECT_EQ(list[52].LanguageId, 5127);
  EXPECT_EQ(list[65].Name, "Portuguese (Standard)");
  EXPECT_EQ(list[65].LanguageId, 2070);
  EXPECT_EQ(list[98].Name, "Vietnamese");
  EXPECT_EQ(list[98].LanguageId, 1066);

  std::set<uint16_t> ids;
  std::set<std::string_view> names;
  for (const TLanguageEntry& entry : list) {
    ids.insert(entry.LanguageId);
    names.insert(entry.Name);
  }
  // No id or name occurs twice, so a lookup by either has one possible answer.
  EXPECT_EQ(ids.size(), 99u);
  EXPECT_EQ(names.size(), 99u);
}

TEST(LanguageList, MakeIds) {
  // The second number is shifted left by 10 bits: 1 * 1024 + 7 = 1031.
  EXPECT_EQ(MakeLanguageId(7, 1), 1031);   // German (Standard)
  EXPECT_EQ(MakeLanguageId(10, 3), 3082);  // Spanish (Modern)
  // The sort id sits above the low 16 bits: 1 * 65536 + 1031 = 66567.
  EXPECT_EQ(MakeLocaleId(1031, 1), 66567u);
  EXPECT_EQ(MakeLocaleId(1033, 0), 1033u);
  EXPECT_EQ(LanguageIdOfLocale(66567), 1031);
  EXPECT_EQ(SortIdOfLocale(66567), 1);
}

TEST(LanguageList, NameLookupsIgnoreCase) {
  EXPECT_TRUE(IsLanguageName("german (swiss)"));
  EXPECT_EQ(LanguageIdOfName("GERMAN (SWISS)"), 2055);
  EXPECT_EQ(LanguageIdOfName("Ukranian"), 1058);
  EXPECT_EQ(LanguageIdOfName("ansi standard"), 0);
  EXPECT_TRUE(IsLanguageName("ANSI STANDARD"));

  EXPECT_FALSE(IsLanguageName("Klingon"));
  EXPECT_EQ(LanguageIdOfName("Klingon"), 0);
  EXPECT_FALSE(IsLanguageName(""));
  // The whole name must match; the start of several listed names is not enough.
  EXPECT_FALSE(IsLanguageName("German"));
  EXPECT_FALSE(IsLanguageName(std::string(300, 'A')));

  EXPECT_EQ(LanguageNameOfId(3098), "Serbian (Cyrillic)");
  EXPECT_EQ(LanguageNameOfId(1041), "");
  EXPECT_EQ(LanguagePosition(1066), 98);
  EXPECT_EQ(LanguagePosition(1041), -1);
}

TEST(LanguageList, SortNames) {
  EXPECT_THAT(SortNamesOfLanguage(LanguagePosition(1033)), ElementsAre("Default Order"));
  EXPECT_THAT(SortNamesOfLanguage(LanguagePosition(2055)),
              ElementsAre("Default Order", "German Phone Book Order"));
  for (int position = 0; position < kLanguageCount; ++position) {
    // Positions 48 to 52 run from German (Standard) to German (Liechtenstein), the languages with
    // a phone book order.
    const size_t expected = (position >= 48 && position <= 52) ? 2 : 1;
    EXPECT_EQ(SortNamesOfLanguage(position).size(), expected) << position;
  }
  // Valid positions are 0 to 98; one step outside on either side gives an empty list.
  EXPECT_TRUE(SortNamesOfLanguage(-1).empty());
  EXPECT_TRUE(SortNamesOfLanguage(99).empty());

  EXPECT_TRUE(IsSortName(2055, "german phone book order"));
  EXPECT_EQ(SortIdOfName(2055, "GERMAN PHONE BOOK ORDER"), 1);
  EXPECT_EQ(SortIdOfName(2055, "Default Order"), 0);
  EXPECT_TRUE(IsSortName(0, "Default Order"));
  EXPECT_FALSE(IsSortName(1033, "German Phone Book Order"));
  EXPECT_EQ(SortIdOfName(1033, "German Phone Book Order"), 0);
  EXPECT_FALSE(IsSortName(1041, "Default Order"));  // not a listed language
  EXPECT_FALSE(IsSortName(1031, std::string(300, 'x')));

  EXPECT_EQ(SortNameOfId(1031, 1), "German Phone Book Order");
  EXPECT_EQ(SortNameOfId(1033, 1), "");
  EXPECT_TRUE(LanguageHasSortId(5127, 1));
  EXPECT_FALSE(LanguageHasSortId(1033, 1));
  EXPECT_FALSE(LanguageHasSortId(1031, 2));
}

}  // namespace
}  // namespace vellum
