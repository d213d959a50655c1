/*
 * Converts between packed decimal digits and an int64 count of ten-thousandths. Reading builds an
 * unsigned magnitude digit by digit, scales or rounds it to four decimals and applies the sign
 * last. Writing peels digits off from the least significant end and packs them in reverse order.
 */
#include "engine/storage/table/BcdValue.h"

#include <cstring>
#include <limits>

namespace vellum {

int64_t BcdToCurrency(const uint8_t* stored) {
  const int precision = stored[0] > kBcdMaxDigits ? kBcdMaxDigits : stored[0];
  const bool negative = (stored[1] & 0x80) != 0;
  int scale = stored[1] & 0x3F;
  if (scale > precision) scale = precision;
  // Digits of the amount in ten-thousandths: the integer digits and the first four decimals;
  // the fifth decimal rounds.
  const int kept = precision - scale + (scale < 4 ? scale : 4);
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t amount = 0;
  bool overflow = false;
  auto digit = [&](int i) {
    const uint8_t byte = stored[2 + i / 2];
    const int d = (i % 2 == 0) ? byte >> 4 : byte & 0x0F;
    return d > 9 ? 9 : d;
  };
  for (int i = 0; i < kept; ++i) {
    if (amount > (kLimit - 9) / 10) overflow = true;
    if (!overflow) amount = amount * 10 + static_cast<uint64_t>(digit(i));
  }
  // Missing decimals are filled with zeros: 123.45 is stored with scale 2 and gathered as 12345,
  // and two passes make it 1234500.
  for (int s = scale; s < 4 && !overflow; ++s) {
    if (amount > kLimit / 10)
      overflow = true;
    else
      amount *= 10;
  }
  // Rounding works on the magnitude, so -1.23455 gathers 12345, sees the fifth decimal 5 and
  // becomes -12346.
  if (!overflow && scale > 4 && digit(kept) >= 5) ++amount;
  if (overflow || amount > kLimit)
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return negative ? -static_cast<int64_t>(amount) : static_cast<int64_t>(amount);
}

void CurrencyToBcd(int64_t amount, uint8_t* stored) {
  std::memset(stored, 0, kBcdStoredLength);
  const bool negative = amount < 0;
  // Negated as unsigned because the smallest int64 has no positive counterpart and negating it as
  // signed would overflow.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
  char digits[24];
  int count = 0;
  while (magnitude > 0 || count < 5) {  // at least one integer digit and four decimals
    digits[count++] = static_cast<char>(magnitude % 10);
    magnitude /= 10;
  }
  stored[0] = static_cast<uint8_t>(count);
  stored[1] = static_cast<uint8_t>((negative ? 0x80 : 0) | 4);
  for (int i = 0; i < count; ++i) {
    const uint8_t d = static_cast<uint8_t>(digits[count - 1 - i]);
    stored[2 + i / 2] |= (i % 2 == 0) ? static_cast<uint8_t>(d << 4) : d;
  }
}

}  // namespace vellum
