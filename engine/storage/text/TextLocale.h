// TTextLocale: a table's locale as the word index uses it.
//
// Words are compared without regard to case under the table's locale, and upper-cased for
// their index keys. Under language id 0 both come down to one upper-case map per byte
// (case mapping is per character and keeps the length), so the map is taken from the locale
// services once, when the locale is assigned, and splitting and comparing words afterwards
// makes no call into them. Under any other language id the comparison is a collation and
// goes to the locale services on every call.
//
// Ownership: a value held by the word index settings of a cursor. Thread use: read-only
// after Assign; one cursor's thread.
// Invariants:
//   1. upper[c] is the byte UpperLocaleText gives for the one-character text c (upper[0] = 0).
//   2. Under language id 0, CompareNoCase(a, b) == 0 exactly when a and b map to the same
//      bytes, and the order is that of the mapped bytes with a shorter word first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vellum {

struct TTextLocale {
  uint16_t languageId = 0;
  uint16_t sortId = 0;
  std::array<uint8_t, 256> upper{};

  TTextLocale() { Assign(0, 0); }
  TTextLocale(uint16_t language, uint16_t sort) { Assign(language, sort); }

  // Takes the ids and builds the upper-case map through the locale services.
  void Assign(uint16_t language, uint16_t sort);

  bool Bytewise() const { return languageId == 0; }

  // −1, 0 or 1 for the zero-terminated words a and b, ignoring case.
  int CompareNoCase(const char* a, const char* b) const;
  // −1, 0 or 1 comparing the first length characters of item and prefix, ignoring case.
  // Length 0 compares the whole texts. An item shorter than length orders before the prefix.
  int ComparePrefixNoCase(const char* item, const char* prefix, int length) const;
  // Upper-cases the zero-terminated text in place under the locale; the length stays.
  void UpperText(char* text) const;
  // Upper-cases exactly length bytes in place.
  void UpperText(char* text, size_t length) const;
};

}  // namespace vellum
