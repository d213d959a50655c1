/*
 * Checks the functions that treat text according to a locale: comparison, case mapping, and the
 * tests whether a locale can be used. For language id 0 and for unlisted languages comparison goes
 * by byte value; for listed ones the bytes are decoded with the language's code page and then
 * collated. A sort id that a listed language does not offer falls back to the default order in
 * comparisons, but the installation checks refuse it. Results are compared as exactly -1, 0 or 1.
 * One table of cases feeds both the pointer and the view form, and the last test repeats
 * comparisons on many threads.
 */
#include "engine/support/Locale.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/support/EngineError.h"
#include "engine/support/LanguageList.h"

namespace vellum {
namespace {

constexpr uint16_t kGerman = 1031;
// Offered by the German languages; with 1033 it serves as a sort id that does not exist there.
constexpr uint16_t kPhoneBook = 1;
constexpr uint16_t kJapanese = 1041;  // a Windows language the engine does not list

struct CompareCase {
  uint16_t language;
  uint16_t sort;
  const char* a;
  bool ignoreCase;
  // Zero or a negative number compares the whole texts. A positive one is an upper limit: with 3,
  // "abcX" equals "abcY", while "ab" still ends before "abc".
  int32_t length;
  const char* b;
  int expected;
};

// GoogleTest finds this by the argument's type and uses it to describe a failing case. Null texts
// are replaced because streaming a null char pointer is undefined.
void PrintTo(const CompareCase& c, std::ostream* os) {
  *os << c.language << "/" << c.sort << " '" << (c.a ? c.a : "(null)") << "' vs '"
      << (c.b ? c.b : "(null)") << "' ignoreCase=" << c.ignoreCase << " length=" << c.length;
}

// The parameter sets below all run through the one test body of this fixture.
class CompareLocaleTextCases : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareLocaleTextCases, GivesExpectedOrder) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(CompareLocaleText(c.language, c.sort, c.a, c.ignoreCase, c.length, c.b), c.expected);
  // The view form agrees with the zero-terminated one.
  const std::string_view a = c.a ? std::string_view(c.a) : std::string_view();
  // Null becomes an empty view, since a string_view must not be built from a null pointer. The
  // expected result is the same because null compares like an empty text.
  const std::string_view b = c.b ? std::string_view(c.b) : std::string_view();
  EXPECT_EQ(CompareLocaleText(c.language, c.sort, a, c.ignoreCase, c.length, b), c.expected);
}

// Language id 0: bytes as unsigned values, the terminator taking part.
INSTANTIATE_TEST_SUITE_P(
    AnsiStandard, CompareLocaleTextCases,
    ::testing::Values(
        CompareCase{0, 0, "abc", false, 0, "abd", -1}, CompareCase{0, 0, "B", false, 0, "a", -1},
        CompareCase{0, 0, "a", false, 0, "A", 1}, CompareCase{0, 0, "a", true, 0, "A", 0},
        CompareCase{0, 0, "B", true, 0, "a", 1}, CompareCase{0, 0, "ab", false, 0, "abc", -1},
        CompareCase{0, 0, "abc", true, 0, "AB", 1}, CompareCase{0, 0, "abcX", false, 3, "abcY", 0},
        CompareCase{0, 0, "abcX", false, 4, "abcY", -1},
        CompareCase{0, 0, "ab", false, 3, "abc", -1},
        CompareCase{0, 0, "\xE9", false, 0, "z", 1},  // é after z
        CompareCase{0, 0, "\xE9t\xE9", true, 0, "\xC9T\xC9", 0},
        CompareCase{0, 0,
                    "stra\xDF"
                    "e",
                    true, 0, "STRASSE", 1},  // ß stays
        CompareCase{0, 0, "", false, 0, "", 0}, CompareCase{0, 0, nullptr, false, 0, "", 0},
        CompareCase{0, 0, nullptr, true, 0, "a", -1}, CompareCase{0, 0, "a", false, 0, nullptr, 1},
        CompareCase{0, 0, "ab", false, -5, "abc", -1},
        CompareCase{0, 7, "B", false, 0, "a", -1},            // sort ignored
        CompareCase{kJapanese, 0, "B", false, 0, "a", -1}));  // unlisted: bytes

// German: letters before case, marks ignored, punctuation counted; phone book order reads
// umlauts as vowel + e.
INSTANTIATE_TEST_SUITE_P(
    German, CompareLocaleTextCases,
    ::testing::Values(CompareCase{kGerman, 0, "B", false, 0, "a", 1},
                      CompareCase{kGerman, 0, "abc", false, 0, "abd", -1},
                      CompareCase{kGerman, 0, "a", true, 0, "A", 0},
                      CompareCase{kGerman, 0, "a", false, 0, "A", -1},
                      CompareCase{kGerman, 0, "Apfel", false, 0, "apfel", 1},
                      CompareCase{kGerman, 0, "ab", false, 0, "abc", -1},
                      CompareCase{kGerman, 0, "\xE9t\xE9", false, 0, "ete", 0},  // été = ete
                      CompareCase{kGerman, 0, "\xC4pfel", true, 0, "apfel", 0},
                      CompareCase{kGerman, 0, "a-b", false, 0, "ab", -1},
                      CompareCase{kGerman, 0, "abcX", false, 3, "abcY", 0},
                      CompareCase{kGerman, 0, "M\xFCller", true, 0, "Mueller", 1},
                      CompareCase{kGerman, kPhoneBook, "M\xFCller", true, 0, "Mueller", 0},
                      CompareCase{kGerman, kPhoneBook, "M\xFCller", true, 0, "Muller", -1},
                      CompareCase{kGerman, 0, "M\xFCller", true, 0, "Muller", 0},
                      CompareCase{kGerman, 9, "M\xFCller", true, 0, "Mueller", 1},  // default
                      CompareCase{kGerman, 0, nullptr, false, 0, "", 0},
                      CompareCase{kGerman, 0, "", false, 0, "a", -1},
                      CompareCase{2055, kPhoneBook, "M\xFCller", true, 0, "Mueller", 0},
                      CompareCase{1033, kPhoneBook, "M\xFCller", true, 0, "Mueller", 1}));

// Other code pages: the bytes are decoded with the language's code page before collation.
INSTANTIATE_TEST_SUITE_P(CodePages, CompareLocaleTextCases,
                         ::testing::Values(
                             // Russian (windows-1251): а (0xE0) before б (0xE1), Б (0xC1) after а.
                             CompareCase{1049, 0, "\xE0", false, 0, "\xE1", -1},
                             CompareCase{1049, 0, "\xC1", false, 0, "\xE0", 1},
                             CompareCase{1049, 0, "\xE0\xE1", true, 0, "\xC0\xC1", 0},
                             // Greek (windows-1253): α (0xE1) equals Α (0xC1) ignoring case.
                             CompareCase{1032, 0, "\xE1", true, 0, "\xC1", 0},
                             // Swedish: ö (0xF6) sorts after z; German puts it with o.
                             CompareCase{1053, 0, "\xF6", false, 0, "z", 1},
                             CompareCase{kGerman, 0, "\xF6", false, 0, "z", -1},
                             // Czech (windows-1250): ch is a letter between h and i.
                             CompareCase{1029, 0, "ch", false, 0, "h", 1},
                             CompareCase{1029, 0, "ch", false, 0, "i", -1},
                             CompareCase{kGerman, 0, "ch", false, 0, "h", -1}));

TEST(CompareLocaleText, LongTexts) {
  std::string a(1000, 'x');
  std::string b = a;
  // Both ways of comparing are tried, by bytes and by collation. The last character of b is put
  // back at the end of each round so that the next language starts with equal texts.
  for (uint16_t language : {uint16_t{0}, kGerman}) {
    EXPECT_EQ(CompareLocaleText(language, 0, a.c_str(), false, 0, b.c_str()), 0);
    b.back() = 'y';
    EXPECT_EQ(CompareLocaleText(language, 0, a.c_str(), false, 0, b.c_str()), -1);
    // The texts differ only in character 1000, so a limit of 999 stops just before it.
    EXPECT_EQ(CompareLocaleText(language, 0, a, true, 999, b), 0);
    b.back() = 'x';
  }
}

TEST(CompareLocaleText, ViewEndsAtZeroByteLikeTerminatedText) {
  // The length is given because the constructor would otherwise stop at the zero byte and lose the
  // part under test.
  const std::string withZero("ab\0zz", 5);
  for (uint16_t language : {uint16_t{0}, kGerman}) {
    EXPECT_EQ(CompareLocaleText(language, 0, std::string_view(withZero), false, 0, "ab"), 0);
  }
}

// Sort ids a language does not offer use its default order, however many of them come by.
TEST(CompareLocaleText, UnofferedSortIdsUseTheDefaultOrder) {
  for (int sort = 2; sort < 600; ++sort) {
    // In the default order ü counts as u, so the texts first differ at l against e and the result
    // is 1.
    ASSERT_EQ(CompareLocaleText(kGerman, sort,
                                "M\xFC"
                                "ller",
                                true, 0, "Mueller"),
              1)
        << sort;
    // Asked again after every unoffered id, to show that the fallback does not disturb the real
    // phone book order, where ü reads as ue and the texts are equal.
    ASSERT_EQ(CompareLocaleText(kGerman, kPhoneBook,
                                "M\xFC"
                                "ller",
                                true, 0, "Mueller"),
              0);
  }
}

TEST(CompareLocaleChar, Orders) {
  EXPECT_EQ(CompareLocaleChar(0, 0, 'a', 'b'), -1);
  // The same pair gives opposite answers here and under German below: B is 66 and a is 97 as
  // bytes, but a comes before b as a letter.
  EXPECT_EQ(CompareLocaleChar(0, 0, 'B', 'a'), -1);
  EXPECT_EQ(CompareLocaleChar(0, 0, '\xE9', 'z'), 1);
  EXPECT_EQ(CompareLocaleChar(0, 0, 'q', 'q'), 0);
  EXPECT_EQ(CompareLocaleChar(kGerman, 0, 'B', 'a'), 1);
  EXPECT_EQ(CompareLocaleChar(kGerman, 0, 'a', 'A'), -1);    // case respected
  EXPECT_EQ(CompareLocaleChar(kGerman, 0, 'a', '\xE1'), 0);  // á: mark ignored
  EXPECT_EQ(CompareLocaleChar(kGerman, 0, '\xE9', 'z'), -1);
}

TEST(CompareBytes, Rules) {
  // 0x7F and 0x80 tell unsigned from signed comparison: as a signed byte 0x80 would be -128 and
  // sort first.
  const uint8_t low[] = {1, 2, 0x7F};
  const uint8_t high[] = {1, 2, 0x80};
  EXPECT_EQ(CompareBytes(low, high, 3, false), -1);
  EXPECT_EQ(CompareBytes(high, low, 3, false), 1);
  // The last argument reverses the order, so the lower bytes now give 1.
  EXPECT_EQ(CompareBytes(low, high, 3, true), 1);
  EXPECT_EQ(CompareBytes(high, low, 3, true), -1);
  // The first two bytes are equal and the third is not looked at, so the result is 0 in both
  // directions.
  EXPECT_EQ(CompareBytes(low, high, 2, false), 0);
  EXPECT_EQ(CompareBytes(low, high, 2, true), 0);
  EXPECT_EQ(CompareBytes(low, high, 0, false), 0);
  // A null first argument gives 1 and a null second one gives -1. With both null the first
  // decides.
  EXPECT_EQ(CompareBytes(nullptr, high, 3, false), 1);
  EXPECT_EQ(CompareBytes(nullptr, nullptr, 3, true), 1);
  EXPECT_EQ(CompareBytes(low, nullptr, 3, false), -1);
}

TEST(CaseMapping, AnsiStandardFollowsEnglishInWindows1252) {
  // A writable array, because the mapping changes the text in place. The bytes after the letters
  // mix pairs such as à/À and ÿ/Ÿ with characters that must stay: ÷ is no letter, and µ, ß and ƒ
  // have no one-character capital in windows-1252.
  char text[] =
      "abcxyz\xE0\xFE\xF7\xFF\x9A\x9C\x9E\xB5\xDF\x83"
      "09!";
  UpperLocaleText(0, 0, text);
  EXPECT_STREQ(text,
               "ABCXYZ\xC0\xDE\xF7\x9F\x8A\x8C\x8E\xB5\xDF\x83"
               "09!");
  LowerLocaleText(0, 0, text);
  EXPECT_STREQ(text,
               "abcxyz\xE0\xFE\xF7\xFF\x9A\x9C\x9E\xB5\xDF\x83"
               "09!");
  // 0xD7 is the sign ×, which lies among the capitals and must not be shifted with them.
  char capitals[] = "\xC0\xD7\xDE\x8A\x9F";
  LowerLocaleText(0, 0, capitals);
  EXPECT_STREQ(capitals, "\xE0\xD7\xFE\x9A\xFF");
}

// The fixed table of language id 0 is the ICU case mapping of English (USA) in windows-1252.
TEST(CaseMapping, AnsiTablesMatchEnglishUsa) {
  // Compares all 256 byte values, so a change to either mapping that the other does not share
  // shows up with its byte.
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(UpperLocaleChar(0, 0, c), UpperLocaleChar(1033, 0, c)) << c;
    EXPECT_EQ(LowerLocaleChar(0, 0, c), LowerLocaleChar(1033, 0, c)) << c;
  }
}

TEST(CaseMapping, FollowsTheLocale) {
  // Turkish pairs i with İ and ı with I, so the plain ASCII rule would give wrong letters here.
  std::string turkish = "i\xFDI\xDD";  // i ı I İ
  UpperLocaleText(1055, 0, turkish);
  EXPECT_EQ(turkish,
            "\xDDI"
            "I\xDD");
  // Set again because the upper-casing above overwrote the text.
  turkish = "i\xFDI\xDD";
  LowerLocaleText(1055, 0, turkish);
  EXPECT_EQ(turkish, "i\xFD\xFDi");

  // ё lies apart from а to я: its capital is 0x10 lower, not 0x20. The Latin z is mapped in the
  // same call.
  std::string russian = "\xE0\xFF\xB8 z";  // а я ё
  UpperLocaleText(1049, 0, russian);
  EXPECT_EQ(russian, "\xC0\xDF\xA8 Z");

  std::string german =
      "stra\xDF"
      "e";  // ß has no one-character capital: it stays
  UpperLocaleText(kGerman, kPhoneBook, german);
  EXPECT_EQ(german,
            "STRA\xDF"
            "E");
}

TEST(CaseMapping, EdgesKeepLength) {
  // A null pointer is accepted and leaves nothing to do.
  UpperLocaleText(0, 0, static_cast<char*>(nullptr));
  LowerLocaleText(kGerman, 0, static_cast<char*>(nullptr));
  char empty[] = "";
  UpperLocaleText(kGerman, 0, empty);
  EXPECT_STREQ(empty, "");
  // The sized form maps exactly its bytes, zero bytes included.
  char sized[] = {'a', '\0', 'b', 'c'};
  // Three of the four bytes are covered: a and b are mapped, the zero byte between them does not
  // end the work, and c stays small.
  UpperLocaleText(kGerman, 0, sized, 3);
  EXPECT_EQ(std::string(sized, 4), std::string("A\0Bc", 4));
  std::string unlisted = "abc";
  // A language that is not listed still gets its ASCII letters mapped.
  UpperLocaleText(kJapanese, 0, unlisted);
  EXPECT_EQ(unlisted, "ABC");
}

TEST(IsLocaleInstalled, ListedLanguagesAndTheirSortOrders) {
  EXPECT_TRUE(IsLocaleInstalled(0));
  // The phone book order exists for German but not for English (USA), so the same sort id passes
  // here and fails on the next line.
  EXPECT_TRUE(IsLocaleInstalled(MakeLocaleId(kGerman, kPhoneBook)));
  EXPECT_FALSE(IsLocaleInstalled(MakeLocaleId(1033, kPhoneBook)));
  EXPECT_FALSE(IsLocaleInstalled(MakeLocaleId(kGerman, 2)));
  EXPECT_FALSE(IsLocaleInstalled(MakeLocaleId(kJapanese, 0)));
  EXPECT_FALSE(IsLocaleInstalled(0xFFFFFFFFu));
  for (const TLanguageEntry& entry : LanguageList())
    EXPECT_TRUE(IsLocaleInstalled(MakeLocaleId(entry.LanguageId, 0))) << entry.Name;
}

TEST(IsLocaleInstalled, TableLocaleCheckRaises15878) {
  RequireLocaleInstalled(0, 0, "books");
  // With language id 0 the sort id plays no part, so 5 passes.
  RequireLocaleInstalled(0, 5, "books");
  RequireLocaleInstalled(kGerman, kPhoneBook, "books");
  // Two reasons for refusal: a language that is not listed, and a listed one without that sort
  // order.
  for (auto [language, sort] : {std::pair<uint16_t, uint16_t>{kJapanese, 0}, {1033, kPhoneBook}}) {
    try {
      RequireLocaleInstalled(language, sort, "books");
      ADD_FAILURE() << language << "/" << sort << " passed";
    } catch (const EVellumEngineError& e) {
      EXPECT_EQ(e.ErrorCode, VELLUM_CANNOTLOADLDDRV);
      EXPECT_EQ(e.ErrorTableName, "books");
      // The table's name has to reach the message text as well as the field, so that the user sees
      // which table cannot be opened.
      EXPECT_NE(std::string(e.what()).find("'books'"), std::string::npos) << e.what();
    }
  }
}

// Every thread opens its own collators; results do not depend on which thread asks.
TEST(CompareLocaleText, SameResultsOnManyThreads) {
  // The words include pairs that differ only in case, in a mark or in punctuation, and an empty
  // text, where locales disagree or find texts equal.
  const std::vector<std::string> words = {"apfel", "\xC4pfel", "Mueller", "M\xFCller", "zebra",
                                          "Zebra", "a-b",      "ab",      "\xE9t\xE9", ""};
  // Compares every word with every word, with and without case: 10 * 10 * 2 = 200 results in a
  // fixed order, so two tables can be compared as vectors.
  auto table = [&](uint16_t language, uint16_t sort) {
    std::vector<int> results;
    for (const auto& a : words)
      for (const auto& b : words)
        for (bool ignoreCase : {false, true})
          results.push_back(CompareLocaleText(language, sort, a, ignoreCase, 0, b));
    return results;
  };
  const uint16_t locales[][2] = {{0, 0}, {kGerman, 0}, {kGerman, 1}, {1053, 0}};
  std::vector<std::vector<int>> expected;
  // Worked out on this thread before the others start; from then on the expected tables are only
  // read.
  for (const auto& locale : locales) expected.push_back(table(locale[0], locale[1]));

  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each round switches through the four locales, so a thread meets both the first use of a
      // locale and its later reuse.
      for (int round = 0; round < 20; ++round)
        for (size_t l = 0; l < std::size(locales); ++l)
          if (table(locales[l][0], locales[l][1]) != expected[l]) ++mismatches[t];
    });
  }
  // The counters may be read only after the joins, since each thread raises its own without a
  // lock.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vellum
