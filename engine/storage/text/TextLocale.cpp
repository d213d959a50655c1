/*
 * Hands word comparison and upper-casing to the locale services under the ids that Assign stored,
 * and fills the byte map that callers read directly.
 */
#include "engine/storage/text/TextLocale.h"

#include "engine/support/Locale.h"

namespace vellum {

void TTextLocale::Assign(uint16_t language, uint16_t sort) {
  languageId = language;
  sortId = sort;
  upper[0] = 0;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int c = 1; c < 256; ++c) upper[c] = UpperLocaleChar(language, sort, uint8_t(c));
}

int TTextLocale::CompareNoCase(const char* a, const char* b) const {
  return CompareLocaleText(languageId, sortId, a, true, 0, b);
}

int TTextLocale::ComparePrefixNoCase(const char* item, const char* prefix, int length) const {
  return CompareLocaleText(languageId, sortId, item, true, length, prefix);
}

void TTextLocale::UpperText(char* text) const {
  UpperLocaleText(languageId, sortId, text);
}

void TTextLocale::UpperText(char* text, size_t length) const {
  UpperLocaleText(languageId, sortId, text, length);
}

}  // namespace vellum
