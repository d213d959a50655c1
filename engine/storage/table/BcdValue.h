// The stored form of a BCD field (type 8) and its conversion to a currency amount.
//
// Stored form, 34 bytes:
//
// | Offset | Width | Meaning                                                                |
// |--------|-------|------------------------------------------------------------------------|
// | 0      | 1     | precision: number of digits held, 0 to 64 (0 is the value zero)        |
// | 1      | 1     | bit 7: the value is negative; bits 0 to 5: scale (digits after the     |
// |        |       | decimal point), at most the precision                                   |
// | 2      | 32    | the digits, two per byte, high nibble first, most significant first;   |
// |        |       | nibbles after the last digit are zero                                   |
//
// Thread use: pure functions.
// Invariants:
//   1. BcdToCurrency(CurrencyToBcd(c)) == c for every amount c.
//   2. A malformed value (a nibble above 9, a scale above the precision) converts as far as its
//      digits allow and never reads outside its 34 bytes.
#pragma once

#include <cstdint>

namespace vellum {

constexpr int kBcdStoredLength = 34;
constexpr int kBcdMaxDigits = 64;

// The value in ten-thousandths, rounded half away from zero; clamped to the int64 range.
int64_t BcdToCurrency(const uint8_t* stored);
// The stored form of a currency amount (scale 4).
void CurrencyToBcd(int64_t amount, uint8_t* stored);

}  // namespace vellum
