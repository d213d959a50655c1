/*
 * Holds the stop words and character sets of a table and keeps the lookup tables derived from them
 * in step. Stop words enter through AddStopWord, also when the whole list is replaced, and changes
 * to the character sets end in RebuildClasses. Under a byte-wise locale a lookup upper-cases the
 * word and searches a second, byte-ordered list; under other locales it uses the main list's own
 * search. One call may raise the generation several times, so it can only be compared for
 * equality, not used to count changes.
 */
#include "engine/storage/text/TextIndexSettings.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace vellum {

namespace {

std::string UpperBytes(const TTextLocale& locale, std::string_view word) {
  std::string upper(word);
  // The cast keeps bytes from 128 up from becoming negative indexes where char is signed.
  for (char& c : upper) c = char(locale.upper[uint8_t(c)]);
  return upper;
}

// Byte order of two upper-cased texts, a shorter text first when one begins the other.
int CompareUpper(std::string_view a, std::string_view b) {
  // memcmp compares bytes as unsigned. "AN" and "AND" agree over two bytes, so the lengths decide
  // and "AN" comes first. Insertion and search must share this order.
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

TTextIndexSettings::TTextIndexSettings() {
  UseDefaults();
}

const std::vector<std::string>& TTextIndexSettings::DefaultStopWords() {
  static const std::vector<std::string> words = {
      "A",  "AN",   "AND", "BE",   "FOR", "HOW", "IN",   "IS",   "IT",    "OF",  "ON",
      "OR", "THAT", "THE", "THIS", "TO",  "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
  return words;
}

void TTextIndexSettings::SetLocale(uint16_t languageId, uint16_t sortId) {
  if (languageId == locale_.languageId && sortId == locale_.sortId) return;
  // The new locale has to be in place before the words are added again, since both the sorting and
  // the upper-casing use it. Words that become equal under it merge into one.
  locale_.Assign(languageId, sortId);
  std::vector<std::string> words = stopWords_.Items();
  SetStopWords(std::move(words));
}

void TTextIndexSettings::UseDefaults() {
  SetStopWords(DefaultStopWords());
  space_ = DefaultSpaceChars();
  include_ = DefaultIncludeChars();
  RebuildClasses();
}

void TTextIndexSettings::Clear() {
  SetStopWords({});
  space_.Clear();
  include_.Clear();
  RebuildClasses();
}

void TTextIndexSettings::SetStopWords(std::vector<std::string> words) {
  // Raised here as well as in AddStopWord, because replacing the words by an empty list adds
  // nothing and would otherwise go unnoticed.
  ++generation_;
  stopWords_.Clear();
  stopWords_.SetLocale(locale_.languageId, locale_.sortId);
  stopWords_.SetDuplicates(TDuplicates::dupIgnore);
  stopWords_.SetSorted(true);
  upperStopWords_.clear();
  for (const std::string& word : words) AddStopWord(word);
}

void TTextIndexSettings::AddStopWord(std::string_view word) {
  // Cutting comes before the comparison, so two long words that share their first 255 characters
  // count as one.
  if (word.size() > size_t(kMaxStopWordLength)) word = word.substr(0, kMaxStopWordLength);
  // The count shows whether the list ignored the word as a duplicate; in that case the upper-cased
  // list and the generation must stay as they are.
  const int count = stopWords_.Count();
  stopWords_.Add(word);
  if (stopWords_.Count() == count) return;  // an equal word is held
  ++generation_;
  if (locale_.Bytewise()) {
    std::string upper = UpperBytes(locale_, word);
    auto at = std::lower_bound(
        upperStopWords_.begin(), upperStopWords_.end(), upper,
        [](const std::string& a, const std::string& b) { return CompareUpper(a, b) < 0; });
    upperStopWords_.insert(at, std::move(upper));
  }
}

bool TTextIndexSettings::IsStopWord(std::string_view word) const {
  if (stopWords_.Count() == 0) return false;
  if (locale_.Bytewise()) return IsUpperStopWord(UpperBytes(locale_, word));
  int position = 0;
  return stopWords_.Find(word, position);
}

size_t TTextIndexSettings::FirstUpperStopWordNotBefore(std::string_view upperWord) const {
  // The same binary search without folding again.
  size_t low = 0, high = upperStopWords_.size();
  // Words before low sort before upperWord, and those from high on do not. Among the 22 default
  // words "TH" gives 12, the place of "THAT", while "WX" gives 22, one past the end, so callers
  // check the result against the size.
  while (low < high) {
    const size_t middle = (low + high) / 2;
    if (CompareUpper(upperStopWords_[middle], upperWord) < 0)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

bool TTextIndexSettings::IsUpperStopWord(std::string_view upperWord) const {
  const size_t at = FirstUpperStopWordNotBefore(upperWord);
  return at < upperStopWords_.size() && upperStopWords_[at] == upperWord;
}

bool TTextIndexSettings::UpperStopWordBegins(std::string_view upperPrefix) const {
  // In byte order the words that begin with the prefix follow it directly.
  const size_t at = FirstUpperStopWordNotBefore(upperPrefix);
  // "TH" and "TA" both land on "THAT", but only "TH" begins it. An empty prefix lands on position
  // 0 and is refused only when the list is empty.
  return at < upperStopWords_.size() && upperStopWords_[at].starts_with(upperPrefix);
}

void TTextIndexSettings::SetSpaceChars(const TCharSet& set) {
  space_ = set;
  RebuildClasses();
}

void TTextIndexSettings::SetIncludeChars(const TCharSet& set) {
  include_ = set;
  RebuildClasses();
}

void TTextIndexSettings::RebuildClasses() {
  ++generation_;
  for (int wildcards = 0; wildcards < 2; ++wildcards) {
    for (int c = 0; c < 256; ++c) {
      const bool star = wildcards && c == '*';
      uint8_t k = kDrop;
      // The space set is tested first, so a character in both sets splits. With the default sets
      // "*" splits in the plain table and is appended in the wildcard table, while an apostrophe,
      // in neither set, stays kDrop in both.
      if (space_.Contains(uint8_t(c)) && !star)
        k = kSplit;
      else if (include_.Contains(uint8_t(c)) || star)
        k = kAppend;
      classes_[wildcards][c] = k;
    }
  }
}

}  // namespace vellum
