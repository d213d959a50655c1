// Name comparisons: the three rules by which the engine says whether two names or keywords
// are the same, each written once and named after what it does.
//
//   rule                      equal bytes                           used for
//   SameTextAscii             a-z and A-Z pairwise; every other     the engine's own keywords
//   (form: UpperAsciiText)    byte only itself                      (TRUE, CURRENT_DATE, filter
//                                                                   words, "Memory", ".DAT"),
//                                                                   language and sort names,
//                                                                   directory paths, session
//                                                                   and database names
//   SameTextLocale            windows-1252 letters folded as        names the engine keeps:
//   (form: UpperLocaleName)   language id 0 maps them: a-z, à-þ     field and index names,
//                             but ÷, and š œ ž ÿ to their capitals  in-memory file and table
//                             (µ, ß, ƒ have none and stay)          names
//   SameTextExact             byte for byte                         disk file names (the file
//                                                                   system decides)
//
// None of the rules trims: callers trim first where their names are trimmed.
// Ownership: none; plain functions on the caller's text.
// Thread use: any thread; nothing is kept between calls.
// Invariants:
//   1. For each rule with a form, Same(a, b) == (Form(a) == Form(b)), so a lookup keyed by
//      the form finds exactly what the comparison matches.
//   2. Every rule keeps the length: texts of different lengths are never the same.
//   3. Texts the same by SameTextExact are the same by SameTextAscii, and those are the same
//      by SameTextLocale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vellum {

// The capital of an ASCII letter; every other byte is itself.
constexpr char UpperAsciiChar(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperAsciiChar(a[i]) != UpperAsciiChar(b[i])) return false;
  return true;
}

// The comparison form of SameTextAscii: ASCII letters upper-cased.
std::string UpperAsciiText(std::string_view text);

// The capital of a windows-1252 letter under language id 0; every other byte is itself.
uint8_t UpperLocaleNameChar(uint8_t c);

bool SameTextLocale(std::string_view a, std::string_view b);

// The comparison form of SameTextLocale: windows-1252 letters upper-cased.
std::string UpperLocaleName(std::string_view name);

constexpr bool SameTextExact(std::string_view a, std::string_view b) {
  return a == b;
}

}  // namespace vellum
