// Little-endian loads and stores of fixed-width numbers at byte addresses.
//
// Every multi-byte number in the table files is little-endian. Records are read and written
// field by field through these helpers, so no layout depends on how the compiler packs a
// struct or on the byte order of the machine.
// Thread use: pure functions. Invariants:
//   1. StoreLE(p, v) followed by LoadLE<T>(p) gives back v for every integer and float type.
//   2. Exactly sizeof(T) bytes are touched.
//   3. On a little-endian machine a load or store is one copy of sizeof(T) bytes, so the
//      helpers cost no more than a memcpy in the machine's order.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vellum {

template <typename T>
inline T LoadLE(const uint8_t* p) {
  static_assert(std::is_arithmetic_v<T>);
  if constexpr (std::is_floating_point_v<T>) {
    using U = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    return std::bit_cast<T>(LoadLE<U>(p));
  } else if constexpr (std::endian::native == std::endian::little) {
    // The machine's own order: one load (a byte loop is not always merged into one).
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
  } else {
    using U = std::make_unsigned_t<T>;
    U value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
    return static_cast<T>(value);
  }
}

template <typename T>
inline void StoreLE(uint8_t* p, T value) {
  static_assert(std::is_arithmetic_v<T>);
  if constexpr (std::is_floating_point_v<T>) {
    using U = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    StoreLE<U>(p, std::bit_cast<U>(value));
  } else if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &value, sizeof(T));
  } else {
    using U = std::make_unsigned_t<T>;
    const U bits = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
  }
}

}  // namespace vellum
