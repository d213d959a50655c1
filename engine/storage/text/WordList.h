// TWordList: the distinct words of one text, sorted, each with its occurrence count.
//
// SplitWords fills it; the index upkeep, the lookup and the per-record text tests read it.
// Two words that differ only in case (under the table's locale) are one word, and the
// spelling met first is the one kept. Positions are 0-based in sorted order.
//
// Storage is reused: Reset keeps the character arena, the entry array and the hash table, so
// a list that splits text after text allocates only while it grows past its largest text.
// Under language id 0 duplicates are merged through a hash of the upper-cased bytes while
// words arrive and the entries are sorted once at the end; under any other locale each word
// is placed by binary search with the locale's comparison as it arrives.
//
// Ownership: owns its storage; refers to the TTextLocale it was reset with, which must
// outlive its use. Thread use: one thread at a time.
// Invariants:
//   1. After EndWords the entries are in ascending order by CompareNoCase and pairwise
//      different under it.
//   2. Every word is 1 to 61 characters; every count is 1 to 65,535.
//   3. Each entry's spelling and upper-cased form are zero-terminated inside the arena.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/text/TextLocale.h"

namespace vellum {

class TWordList {
 public:
  static constexpr int kMaxWordLength = 61;
  static constexpr uint32_t kMaxCount = 65535;

  TWordList() = default;

  // Empties the list for words under the locale; storage is kept.
  void Reset(const TTextLocale& locale);

  // Adds one occurrence of a word (1 to 61 characters). Requires: Reset was called and
  // EndWords has not been called since.
  void AddWord(const char* word, int length);
  // Finishes a run of AddWord calls: the entries are sorted from here on.
  void EndWords();

  int Count() const { return int(entries_.size()); }
  // The spelling met first, as a zero-terminated view.
  std::string_view Word(int position) const;
  // The word upper-cased byte by byte with the locale's map (the key form under language
  // id 0); zero-terminated.
  std::string_view UpperWord(int position) const;
  uint32_t Occurrences(int position) const { return entries_[position].count; }

  // Binary search ignoring case: found flag; position is the first equal word or where the
  // word would be inserted.
  bool Find(std::string_view word, int& position) const;
  // The same search from position (in: where to start, out: the first word found or the
  // insertion point), comparing only the first length characters. Length 0 compares whole
  // words, so it finds only a word equal to prefix.
  bool FindPrefix(std::string_view prefix, int length, int& position) const;
  // Whether the word at position begins with prefix (length characters), ignoring case.
  bool BeginsWith(int position, std::string_view prefix, int length) const;

  // Removes the word at position.
  void Remove(int position);

 private:
  struct Entry {
    uint32_t offset;  // spelling at offset, upper-cased form at offset + length + 1
    uint16_t length;
    uint32_t count;
    uint32_t hash;
    uint64_t head;  // first 8 upper-cased bytes, big-endian, zero-padded: orders most pairs
  };

  const char* Spelling(const Entry& e) const { return chars_.data() + e.offset; }
  const char* Upper(const Entry& e) const { return chars_.data() + e.offset + e.length + 1; }
  void Append(const char* word, int length, const uint8_t* upper, uint32_t hash, uint64_t head);
  void GrowTable();
  // Zero-terminated copy of a view into scratch_ for the locale's comparisons.
  const char* Terminated(std::string_view text) const;
  int Compare(const Entry& e, const char* word, int length) const;

  const TTextLocale* locale_ = nullptr;
  std::string chars_;
  std::vector<Entry> entries_;
  void InvalidateTable();

  // Hash slots: generation << 32 | entry index + 1; a slot of another generation is empty.
  // Power-of-two size.
  std::vector<uint64_t> table_;
  uint32_t generation_ = 1;
  mutable std::string scratch_;
  bool sorted_ = true;
};

}  // namespace vellum
