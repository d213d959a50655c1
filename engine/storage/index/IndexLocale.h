// The text and number services that index keys borrow from other units: locale upper-casing
// and comparison of key text, and the currency amount of a stored BCD value.
//
// Thread use: pure functions.
// Invariants:
//   1. Under language id 0 text compares byte by byte; upper-casing never changes the length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellum {

// Upper-cases text[0 .. length - 1] in place under the locale.
void UpperLocaleKeyText(uint16_t languageId, uint16_t sortId, uint8_t* text, size_t length);

// Compares two key texts over exactly n bytes under the locale, case respected: -1, 0 or 1.
int CompareLocaleKeyText(uint16_t languageId, uint16_t sortId, const uint8_t* a, const uint8_t* b,
                         int n);

// The value of a stored BCD field as a currency amount: ten-thousandths, rounded.
int64_t BcdKeyAmount(const uint8_t* stored, uint8_t decimals);

}  // namespace vellum
