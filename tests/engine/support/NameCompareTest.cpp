// The three name rules: what each calls the same, that each comparison agrees with its
// comparison form over every pair of bytes, and that the rules nest (exact, ASCII, locale).
#include "engine/support/NameCompare.h"

#include <gtest/gtest.h>

#include <string>

namespace vellum {
namespace {

TEST(NameCompare, WhatEachRuleCallsTheSame) {
  struct {
    std::string a;
    std::string b;
    bool exact;
    bool ascii;
    bool locale;
  } cases[] = {
      {"book", "book", true, true, true},
      {"book", "BOOK", false, true, true},
      {"Book.dat", "BOOK.DAT", false, true, true},
      {"book", "book ", false, false, false},  // nothing is trimmed
      {"book", "boo", false, false, false},
      {"", "", true, true, true},
      // ete / ETE with acute accents, as the engine's names are: windows-1252 bytes.
      {"\xE9t\xE9", "\xC9T\xC9", false, false, true},
      {"\xE9t\xE9", "\xC9t\xE9", false, false, true},
      {"\x9A\x9C\x9E\xFF", "\x8A\x8C\x8E\x9F", false, false, true},  // s, oe, z with caron, y
      {"\xF7", "\xD7", false, false, false},  // division and multiplication signs: no letters
      {"@[`{", "@[`{", true, true, true},
      {"`", "@", false, false, false},  // the neighbours of the letters do not fold
      {"{", "[", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameTextExact(c.a, c.b), c.exact) << c.a << " | " << c.b;
    EXPECT_EQ(SameTextAscii(c.a, c.b), c.ascii) << c.a << " | " << c.b;
    EXPECT_EQ(SameTextLocale(c.a, c.b), c.locale) << c.a << " | " << c.b;
    EXPECT_EQ(SameTextLocale(c.b, c.a), c.locale) << c.b << " | " << c.a;
  }
}

TEST(NameCompare, ComparisonsAgreeWithTheirFormsAndNest) {
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      const std::string a = {'n', static_cast<char>(x)};
      const std::string b = {'N', static_cast<char>(y)};
      const bool exact = SameTextExact(a.substr(1), b.substr(1));
      const bool ascii = SameTextAscii(a, b);
      const bool locale = SameTextLocale(a, b);
      ASSERT_EQ(ascii, UpperAsciiText(a) == UpperAsciiText(b)) << x << " " << y;
      ASSERT_EQ(locale, UpperLocaleName(a) == UpperLocaleName(b)) << x << " " << y;
      ASSERT_TRUE(!exact || ascii) << x << " " << y;
      ASSERT_TRUE(!ascii || locale) << x << " " << y;
    }
  }
}

}  // namespace
}  // namespace vellum
