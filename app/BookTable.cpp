/*
 * Supplies the word lists and character sets of the book table's word index, built in code from
 * byte ranges.
 */
#include "app/BookTable.h"

namespace kelvane {

const std::vector<std::string>& BookStopWords() {
  // Built once, on the first call; the returned reference stays valid for later callers.
  static const std::vector<std::string> words = {
      "A",  "AN",   "AND", "BE",   "FOR", "HOW", "IN",   "IS",   "IT",    "OF",  "ON",
      "OR", "THAT", "THE", "THIS", "TO",  "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
  return words;
}

// Starts at 1, leaving out the zero byte: 31 control bytes and 14 printable characters make 45.
std::string BookSpaceChars() {
  std::string chars;
  for (int c = 1; c <= 31; ++c) chars.push_back(static_cast<char>(c));
  chars += " *+,-./:;<=>\\`";
  return chars;
}

std::string BookIncludeChars() {
  std::string chars;
  for (char c = '0'; c <= '9'; ++c) chars.push_back(c);
  for (char c = 'A'; c <= 'Z'; ++c) chars.push_back(c);
  chars.push_back('_');
  for (char c = 'a'; c <= 'z'; ++c) chars.push_back(c);
  for (int c = 128; c <= 254; ++c) chars.push_back(static_cast<char>(c));
  return chars;
}

}  // namespace kelvane
