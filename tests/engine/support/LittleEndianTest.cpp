// The little-endian helpers: the bytes they write whatever the machine's order, and loads
// that give every value back.
#include "engine/support/LittleEndian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace vellum {
namespace {

template <typename T, size_t N>
void ExpectBytes(T value, const std::array<uint8_t, N>& bytes) {
  static_assert(sizeof(T) == N);
  std::array<uint8_t, N + 2> buffer{};
  buffer.fill(0xAA);
  StoreLE(buffer.data() + 1, value);
  for (size_t i = 0; i < N; ++i) EXPECT_EQ(buffer[i + 1], bytes[i]) << "byte " << i;
  EXPECT_EQ(buffer[0], 0xAA);  // nothing outside the value is touched
  EXPECT_EQ(buffer[N + 1], 0xAA);
  EXPECT_EQ(LoadLE<T>(bytes.data()), value);
}

TEST(LittleEndian, NumbersAreStoredLowByteFirst) {
  ExpectBytes<int16_t>(-2, std::array<uint8_t, 2>{0xFE, 0xFF});
  ExpectBytes<uint16_t>(0x0102, std::array<uint8_t, 2>{0x02, 0x01});
  ExpectBytes<int32_t>(-123456789, std::array<uint8_t, 4>{0xEB, 0x32, 0xA4, 0xF8});
  ExpectBytes<uint32_t>(0x01020304u, std::array<uint8_t, 4>{0x04, 0x03, 0x02, 0x01});
  ExpectBytes<int64_t>(0x0102030405060708,
                       std::array<uint8_t, 8>{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
  ExpectBytes<double>(1.0, std::array<uint8_t, 8>{0, 0, 0, 0, 0, 0, 0xF0, 0x3F});
  ExpectBytes<float>(-2.5f, std::array<uint8_t, 4>{0, 0, 0x20, 0xC0});
}

}  // namespace
}  // namespace vellum
