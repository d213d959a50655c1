#include "engine/storage/index/IndexLocale.h"

#include "engine/storage/table/BcdValue.h"
#include "engine/support/Locale.h"

namespace vellum {

void UpperLocaleKeyText(uint16_t languageId, uint16_t sortId, uint8_t* text, size_t length) {
  UpperLocaleText(languageId, sortId, reinterpret_cast<char*>(text), length);
}

int CompareLocaleKeyText(uint16_t languageId, uint16_t sortId, const uint8_t* a, const uint8_t* b,
                         int n) {
  // Key text is zero-padded to its full width, so a view of n bytes holds the whole text.
  const std::string_view left(reinterpret_cast<const char*>(a), static_cast<size_t>(n));
  const std::string_view right(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
  return CompareLocaleText(languageId, sortId, left, false, n, right);
}

int64_t BcdKeyAmount(const uint8_t* stored, uint8_t /*decimals*/) {
  // The stored form carries its own scale; the field's decimals only limit what is stored.
  return BcdToCurrency(stored);
}

}  // namespace vellum
