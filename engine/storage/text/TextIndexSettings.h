// TTextIndexSettings: what a word is for one table.
//
// Three settings decide it: the stop words, which are never indexed nor searched for; the
// space characters, which end a word; and the include characters, which make one up. A
// character in neither set is dropped and the word goes on ("don't" gives "dont"); a
// character in both is a space character. Besides the settings themselves this holds what
// splitting derives from them, computed once when they change: a class for every byte, with
// and without wildcards, and the stop words in the locale's upper case for a byte-wise
// search under language id 0.
//
// Ownership: a value owned by a cursor's word index (TWordIndex). Thread use: one thread.
// Invariants:
//   1. StopWords() is sorted by the locale's case-blind comparison and holds no two words
//      that compare equal under it; each word is at most 255 characters.
//   2. CharClasses(w)[c] is kSplit when c is a space character (and not "*" with wildcards),
//      else kAppend when c is an include character or "*" with wildcards, else kDrop.
//   3. The derived tables always match the current settings and locale.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/text/CharSet.h"
#include "engine/storage/text/TextLocale.h"
#include "engine/support/LanguageStringList.h"

namespace vellum {

class TTextIndexSettings {
 public:
  enum TCharClass : uint8_t { kDrop = 0, kSplit = 1, kAppend = 2 };
  static constexpr int kMaxStopWordLength = 255;

  // The defaults under language id 0.
  TTextIndexSettings();

  // The 22 stop words a table has when it stores none, in upper case.
  static const std::vector<std::string>& DefaultStopWords();

  // Takes the table's locale; the stop words are sorted again under it.
  void SetLocale(uint16_t languageId, uint16_t sortId);
  const TTextLocale& Locale() const { return locale_; }

  // The defaults: the 22 stop words and the two default character sets.
  void UseDefaults();
  // No stop words and two empty sets.
  void Clear();

  // Replaces the stop words; each is cut to 255 characters, duplicates are ignored.
  void SetStopWords(std::vector<std::string> words);
  // Adds one stop word unless an equal one is held.
  void AddStopWord(std::string_view word);
  void SetSpaceChars(const TCharSet& set);
  void SetIncludeChars(const TCharSet& set);

  // Sorted under the table's locale, duplicates ignored.
  const TLanguageStringList& StopWords() const { return stopWords_; }
  const TCharSet& SpaceChars() const { return space_; }
  const TCharSet& IncludeChars() const { return include_; }

  // Whether the word equals a stop word, ignoring case under the locale.
  bool IsStopWord(std::string_view word) const;
  // The same for a word already in the locale's upper case (language id 0 only).
  bool IsUpperStopWord(std::string_view upperWord) const;
  // Whether some stop word begins with the upper-cased prefix (language id 0 only); an empty
  // prefix begins every stop word.
  bool UpperStopWordBegins(std::string_view upperPrefix) const;

  const uint8_t* CharClasses(bool wildcards) const { return classes_[wildcards ? 1 : 0].data(); }

  // Raised by every change, so that what was derived from the settings elsewhere (a prepared
  // search) can tell that it is stale.
  uint64_t Generation() const { return generation_; }

 private:
  void RebuildClasses();
  // The position of the first upper-cased stop word not before the word in byte order.
  size_t FirstUpperStopWordNotBefore(std::string_view upperWord) const;

  TTextLocale locale_;
  TLanguageStringList stopWords_;
  std::vector<std::string> upperStopWords_;  // upper-cased and in byte order, language id 0 only
  TCharSet space_;
  TCharSet include_;
  std::array<std::array<uint8_t, 256>, 2> classes_{};
  uint64_t generation_ = 0;
};

}  // namespace vellum
