#include "engine/support/NameCompare.h"

#include "engine/support/Locale.h"

namespace vellum {

std::string UpperAsciiText(std::string_view text) {
  std::string form(text);
  for (char& c : form) c = UpperAsciiChar(c);
  return form;
}

// The locale rule is the case map of language id 0 itself, so a name compares here exactly
// as UpperLocaleText(0, 0, ...) upper-cases it for a key.
uint8_t UpperLocaleNameChar(uint8_t c) {
  return UpperLocaleChar(0, 0, c);
}

bool SameTextLocale(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperLocaleNameChar(static_cast<uint8_t>(a[i])) !=
        UpperLocaleNameChar(static_cast<uint8_t>(b[i])))
      return false;
  return true;
}

std::string UpperLocaleName(std::string_view name) {
  std::string form(name);
  UpperLocaleText(0, 0, form);
  return form;
}

}  // namespace vellum
