// TCharSet: a set of 8-bit characters, 256 bits in 32 bytes.
//
// The word index keeps two of them per table (the space characters that separate words and
// the include characters that make them up); they are stored as these 32 bytes in the
// table's parameter pages, so the layout below is on-disk.
//
//   byte c div 8, bit c mod 8 (least significant bit first) = character c is a member
//
// Ownership: a plain value type. Thread use: none of its own.
// Invariants:
//   1. The 32 bytes are the whole state; two sets are equal when their bytes are.
//   2. Building from a string adds every byte of it, character 0 included; turning a set back
//      into a string lists the members 1 to 255 in ascending order and never character 0.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellum {

struct TCharSet {
  static constexpr int kBytes = 32;

  std::array<uint8_t, kBytes> bits{};

  constexpr bool Contains(uint8_t c) const { return (bits[c >> 3] >> (c & 7)) & 1; }
  constexpr void Include(uint8_t c) { bits[c >> 3] |= uint8_t(1u << (c & 7)); }
  constexpr void Exclude(uint8_t c) { bits[c >> 3] &= uint8_t(~(1u << (c & 7))); }
  constexpr void IncludeRange(int first, int last) {
    for (int c = first; c <= last; ++c) Include(uint8_t(c));
  }
  constexpr void Clear() { bits.fill(0); }
  constexpr bool IsEmpty() const {
    for (uint8_t b : bits)
      if (b) return false;
    return true;
  }
  constexpr bool operator==(const TCharSet&) const = default;

  static constexpr TCharSet FromString(std::string_view text) {
    TCharSet set;
    for (char c : text) set.Include(uint8_t(c));
    return set;
  }
  std::string ToString() const {
    std::string text;
    for (int c = 1; c < 256; ++c)
      if (Contains(uint8_t(c))) text.push_back(char(c));
    return text;
  }
};

// The characters that separate words when a table stores no settings of its own: the
// control characters 1 to 31, the blank, * + , - . / : ; < = > \ and the grave accent.
constexpr TCharSet DefaultSpaceChars() {
  TCharSet set;
  set.IncludeRange(1, 32);
  set.IncludeRange(42, 47);
  set.IncludeRange(58, 62);
  set.Include(92);
  set.Include(96);
  return set;
}

// The characters that make up words by default: digits, letters, the underscore and the
// upper half of the code page but for 255.
constexpr TCharSet DefaultIncludeChars() {
  TCharSet set;
  set.IncludeRange('0', '9');
  set.IncludeRange('A', 'Z');
  set.Include('_');
  set.IncludeRange('a', 'z');
  set.IncludeRange(128, 254);
  return set;
}

}  // namespace vellum
