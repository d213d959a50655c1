/*
 * Checks the character order maps, which hold the 256 byte values arranged in a locale's collation
 * order, and the neighbour searches that run on them. CompareLocaleChar serves as the measure of
 * order, and CharOrderPosition reads a map backwards, from byte to place. A search gets locale,
 * sort id and map together, so the map has to be the one built for that locale. The cache tests
 * compare stored maps with freshly built ones and count one entry per locale.
 */
#include "engine/support/LanguageCharMaps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "engine/support/LanguageList.h"

namespace vellum {
namespace {

constexpr uint16_t kGerman = 1031;

// With 256 entries, seeing all 256 values also proves that none occurs twice.
bool IsPermutation(const TCharOrderMap& map) {
  std::vector<bool> seen(256, false);
  for (uint8_t c : map) seen[c] = true;
  return std::all_of(seen.begin(), seen.end(), [](bool s) { return s; });
}

// The cast keeps bytes from 0x80 up positive where char is signed; '\xF6' must be 246, not -10.
int PositionIn(const TCharOrderMap& map, char c) {
  return CharOrderPosition(map, static_cast<uint8_t>(c));
}

TEST(CharOrderMap, AnsiStandardIsTheIdentity) {
  const TCharOrderMap map = BuildCharOrderMap(0, 0);
  for (int k = 0; k < 256; ++k) EXPECT_EQ(map[k], k);
}

// For every listed locale: a permutation of the 256 byte values, in the locale's order.
TEST(CharOrderMap, EveryLocaleGivesAnOrderedPermutation) {
  for (const TLanguageEntry& entry : LanguageList()) {
    // Sort ids are tried from 0 until the first one not offered: German runs 0 and 1, English
    // (USA) only 0.
    for (uint16_t sort = 0; LanguageHasSortId(entry.LanguageId, sort); ++sort) {
      const TCharOrderMap map = BuildCharOrderMap(entry.LanguageId, sort);
      ASSERT_TRUE(IsPermutation(map)) << entry.Name;
      for (int k = 0; k + 1 < 256; ++k) {
        // Zero is allowed because different bytes can compare equal, such as a and á in German.
        ASSERT_LE(CompareLocaleChar(entry.LanguageId, sort, static_cast<char>(map[k]),
                                    static_cast<char>(map[k + 1])),
                  0)
            << entry.Name << " sort " << sort << " at " << k;
      }
    }
  }
}

// By byte value A (65) and B (66) would both precede a (97); German order keeps the two cases of a
// letter together.
TEST(CharOrderMap, GermanLettersInterleaveCases) {
  const TCharOrderMap map = BuildCharOrderMap(kGerman, 0);
  EXPECT_LT(PositionIn(map, 'a'), PositionIn(map, 'A'));
  EXPECT_LT(PositionIn(map, 'A'), PositionIn(map, 'b'));
  EXPECT_LT(PositionIn(map, 'b'), PositionIn(map, 'B'));
  EXPECT_LT(PositionIn(map, '\xF6'), PositionIn(map, 'p'));  // ö among the o's
  EXPECT_LT(PositionIn(map, '9'), PositionIn(map, 'a'));
}

TEST(CharOrderMap, NeighboursSkipEqualCharacters) {
  const TCharOrderMap identity = BuildCharOrderMap(0, 0);
  uint8_t next = 0;
  EXPECT_TRUE(NextHigherChar(0, 0, identity, 'a', next));
  EXPECT_EQ(next, 'b');
  EXPECT_TRUE(NextLowerChar(0, 0, identity, 'a', next));
  EXPECT_EQ(next, '`');
  // The 7 is a marker: a search that finds no neighbour must leave the output as it was.
  next = 7;
  EXPECT_FALSE(NextHigherChar(0, 0, identity, 255, next));
  EXPECT_FALSE(NextLowerChar(0, 0, identity, 0, next));
  EXPECT_EQ(next, 7);
  EXPECT_TRUE(IsLowestChar(0, 0, identity, 0));
  EXPECT_TRUE(IsHighestChar(0, 0, identity, 255));
  EXPECT_FALSE(IsHighestChar(0, 0, identity, 254));

  // German: á (0xE1) and â (0xE2) compare equal to a, so the next higher character of a is
  // past them and compares greater.
  const TCharOrderMap german = BuildCharOrderMap(kGerman, 0);
  ASSERT_TRUE(NextHigherChar(kGerman, 0, german, 'a', next));
  EXPECT_NE(next, 0xE1);
  EXPECT_NE(next, 0xE2);
  EXPECT_EQ(CompareLocaleChar(kGerman, 0, static_cast<char>(next), 'a'), 1);
  EXPECT_GT(CharOrderPosition(german, next), CharOrderPosition(german, 0xE2));
  // Several bytes equal to a could stand before b, so the comparison is checked and not a
  // particular byte.
  ASSERT_TRUE(NextLowerChar(kGerman, 0, german, 'b', next));
  EXPECT_EQ(CompareLocaleChar(kGerman, 0, static_cast<char>(next), 'b'), -1);
  EXPECT_TRUE(IsLowestChar(kGerman, 0, german, german[0]));
  EXPECT_FALSE(IsLowestChar(kGerman, 0, german, 'a'));
  EXPECT_FALSE(NextHigherChar(kGerman, 0, german, german[255], next));
}

TEST(LanguageCharMapsList, CachesOneEntryPerLocale) {
  TLanguageCharMapsList cache;
  EXPECT_EQ(cache.Count(), 0u);
  const TCharOrderMap first = cache.GetCharOrderMap(kGerman, 1);
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_EQ(cache.GetCharOrderMap(kGerman, 1), first);
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_EQ(first, BuildCharOrderMap(kGerman, 1));
  EXPECT_EQ(cache.GetCharOrderMap(0, 0), BuildCharOrderMap(0, 0));
  EXPECT_EQ(cache.Count(), 2u);
  EXPECT_EQ(GetCharOrderMap(kGerman, 1), first);  // the process-wide cache
}

TEST(LanguageCharMapsList, ConcurrentRequestsBuildOnce) {
  TLanguageCharMapsList cache;
  constexpr int kThreads = 8;
  // Sized before the threads start, so each can write its own element without the vector moving.
  std::vector<TCharOrderMap> maps(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { maps[t] = cache.GetCharOrderMap(1049, 0); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_TRUE(IsPermutation(maps[0]));
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(maps[t], maps[0]);
}

}  // namespace
}  // namespace vellum
