/*
 * Turns record images into index key bytes and orders such keys. BuildKey walks the layout's
 * fields and has EncodeKeyValue write each value, which in turn picks one of the fixed-width
 * encoders by field type. CompareKeys later walks the same segments, so both sides must agree on
 * segment widths and on which of them applies a descending order. No state is kept between calls;
 * output goes to the caller's buffers.
 */
#include "engine/storage/index/IndexKey.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/storage/index/IndexLocale.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/Record.h"
#include "engine/support/LittleEndian.h"

namespace vellum {
namespace {

// A number of a record image, which stores every number little-endian.
template <typename T>
T LoadStored(const uint8_t* p) {
  return LoadLE<T>(p);
}

// Fills from the last byte backwards, so out[0] gets the most significant of the bytes kept and
// memcmp then orders unsigned values numerically.
void StoreBigEndian(uint64_t value, int bytes, uint8_t* out) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

int Sign(int value) {
  return (value > 0) - (value < 0);
}

// memcmp with the sign reversed for a descending comparison.
int CompareRaw(const uint8_t* a, const uint8_t* b, int n, bool descending) {
  // Callers may pass a negative rest when a search key ends early; without this test the cast to
  // size_t would make it a huge length.
  if (n <= 0) return 0;
  const int result = Sign(std::memcmp(a, b, static_cast<size_t>(n)));
  return descending ? -result : result;
}

bool IsAutoIncrement(const TKeyField& field) {
  return field.type == ftvInteger && field.subtype == fstAutoInc;
}

}  // namespace

// These widths must match what EncodeKeyValue writes for the same type. A string of size 20 takes
// 21 bytes, the last one a zero, and its segment takes 22 with the null byte.
uint16_t FieldKeyLength(uint8_t type, uint16_t size) {
  switch (type) {
    case ftvString:
      return static_cast<uint16_t>(size + 1);
    case ftvDate:
    case ftvInteger:
    case ftvTime:
    case ftvCardinal:
      return 4;
    case ftvBoolean:
    case ftvSmallInt:
    case ftvWord:
      return 2;
    case ftvFloat:
    case ftvTimeStamp:
    case ftvLargeInt:
    case ftvBcd:
      return 8;
    case ftvExtended:
      return 10;
    case ftvBlob:
      return 0;
    default:
      return size;
  }
}

// Flipping the top bit moves negative values below the others in unsigned order: -1 becomes 7F FF
// FF FF, 0 becomes 80 00 00 00 and 1 becomes 80 00 00 01.
void EncodeInt32Key(int32_t value, uint8_t* out) {
  StoreBigEndian(static_cast<uint32_t>(value) ^ 0x80000000u, 4, out);
}

void EncodeInt16Key(int16_t value, uint8_t* out) {
  StoreBigEndian(static_cast<uint16_t>(value) ^ 0x8000u, 2, out);
}

void EncodeUInt16Key(uint16_t value, uint8_t* out) {
  StoreBigEndian(value, 2, out);
}

void EncodeInt64Key(int64_t value, uint8_t* out) {
  StoreBigEndian(static_cast<uint64_t>(value) ^ 0x8000000000000000ull, 8, out);
}

void EncodeFloatKey(double value, uint8_t* out) {
  StoreBigEndian(std::bit_cast<uint64_t>(value), 8, out);
  // Setting the bit puts 1.0 (3F F0 ...) at BF F0 ..., above all negative numbers. Negative zero
  // also passes this test and gets the same key as zero.
  if (value >= 0.0) {
    out[0] |= 0x80;
  } else {
    // Among negative numbers a larger magnitude has larger bits, so inversion restores their
    // order: -1.0 becomes 40 0F FF ... and -2.0 the smaller 3F FF FF ....
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(~out[i]);
  }
}

// Reverses EncodeInt32Key: the bytes are gathered high to low, then the top bit is flipped back.
int32_t DecodeInt32Key(const uint8_t* in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | in[i];
  return static_cast<int32_t>(value ^ 0x80000000u);
}

void EncodeKeyValue(const TKeyField& field, const uint8_t* stored, bool upperCase,
                    uint16_t languageId, uint16_t sortId, uint8_t* out) {
  switch (field.type) {
    case ftvString: {
      // The stored text is terminated within size + 1 bytes; whatever follows the terminator
      // in the record is not part of the key.
      const size_t length = strnlen(reinterpret_cast<const char*>(stored), field.size);
      std::memcpy(out, stored, length);
      // Text and fill together make size + 1 bytes. With size 10, "abc" is followed by 8 zeros, so
      // equal texts give equal keys whatever the record holds after them.
      std::memset(out + length, 0, field.size + 1u - length);
      if (upperCase && length > 0) UpperLocaleKeyText(languageId, sortId, out, length);
      return;
    }
    case ftvDate:
    case ftvInteger:
    case ftvTime:
      EncodeInt32Key(LoadStored<int32_t>(stored), out);
      return;
    case ftvSmallInt:
      EncodeInt16Key(LoadStored<int16_t>(stored), out);
      return;
    case ftvBoolean:
    case ftvWord:
      EncodeUInt16Key(LoadStored<uint16_t>(stored), out);
      return;
    case ftvCardinal:
      // Unsigned 32-bit values are keyed big-endian so that the index orders them by value.
      StoreBigEndian(LoadStored<uint32_t>(stored), 4, out);
      return;
    case ftvFloat:
    case ftvTimeStamp:
      EncodeFloatKey(LoadStored<double>(stored), out);
      return;
    case ftvExtended: {
      // Sign, 15-bit exponent and 64-bit mantissa, little-endian in the record: reversed to
      // big-endian and treated like a 64-bit float (top bit set when not negative, all bytes
      // inverted when negative).
      for (int i = 0; i < 10; ++i) out[i] = stored[9 - i];
      if ((out[0] & 0x80) == 0) {
        out[0] |= 0x80;
      } else {
        for (int i = 0; i < 10; ++i) out[i] = static_cast<uint8_t>(~out[i]);
      }
      return;
    }
    case ftvLargeInt:
      EncodeInt64Key(LoadStored<int64_t>(stored), out);
      return;
    case ftvBcd:
      EncodeInt64Key(BcdKeyAmount(stored, field.decimals), out);
      return;
    default:
      std::memcpy(out, stored, field.keyLength);
      return;
  }
}

void BuildKey(const TKeyLayout& layout, std::span<const uint8_t> image, uint8_t* key) {
  std::memset(key, 0, layout.keyLength);
  // A descending index already has its whole comparison reversed by CompareKeys, so inverting a
  // descending field here as well would turn it back to ascending.
  const bool invertDescending = layout.languageId == 0 && !layout.descending;
  int offset = 0;
  for (int i = 0; i < layout.fieldCount; ++i) {
    const TKeyField& field = layout.fields[i];
    uint8_t* segment = key + offset;
    // An auto-increment field takes its number through AutoIncOfImage and is marked as having a
    // value without a look at its null flag.
    if (IsAutoIncrement(field)) {
      segment[0] = 1;
      EncodeInt32Key(AutoIncOfImage(image.data()), segment + 1);
    } else if (image[field.offset] != 0) {
      segment[0] = 1;
      EncodeKeyValue(field, image.data() + field.offset + 1, layout.caseInsensitive,
                     layout.languageId, layout.sortId, segment + 1);
    }
    // The inversion covers blank segments too: their null byte becomes 255 against 254 for a
    // value, so blanks come last in a descending field. A string's final zero byte stays as it is.
    if (invertDescending && field.descending) {
      const int inverted = 1 + (field.type == ftvString ? field.size : field.keyLength);
      for (int b = 0; b < inverted; ++b) segment[b] = static_cast<uint8_t>(~segment[b]);
    }
    // The step relies on keyLength being the width EncodeKeyValue wrote; a different value would
    // leave gaps or overwrite the next segment.
    offset += 1 + field.keyLength;
  }
  if (!layout.unique) EncodeInt32Key(AutoIncOfImage(image.data()), key + offset);
}

// The flag is copied as stored, without a null byte before it, so entries group by flag and then
// follow the auto-increment number.
void BuildDeletedKey(std::span<const uint8_t> image, uint8_t* key) {
  key[0] = image[0];
  EncodeInt32Key(AutoIncOfImage(image.data()), key + 1);
}

// An n below the full key length compares only leading bytes, so a search key may stop after some
// fields or within one.
int CompareKeys(const TKeyLayout& layout, const uint8_t* entry, const uint8_t* key, int n) {
  if (layout.slot == kDeletedSlot) return CompareRaw(entry, key, n, false);
  if (layout.slot == kTextSlot) {
    int result = CompareRaw(entry, key, std::min(n, kTextWordOffset), false);
    if (result != 0 || n <= kTextWordOffset) return result;
    const int wordBytes = std::min(n - kTextWordOffset, kTextWordLength);
    if (layout.languageId == 0) {
      // Byte order of the words up to their terminators, as the locale compare does it.
      result = Sign(std::strncmp(reinterpret_cast<const char*>(entry + kTextWordOffset),
                                 reinterpret_cast<const char*>(key + kTextWordOffset),
                                 static_cast<size_t>(wordBytes)));
    } else {
      result = CompareLocaleKeyText(layout.languageId, layout.sortId, entry + kTextWordOffset,
                                    key + kTextWordOffset, wordBytes);
    }
    if (result != 0) return result;
    // The word ends at byte 64, leaving the 4 bytes of the auto-increment number in a 68-byte key.
    // For a shorter n the rest is zero or negative and counts as equal.
    const int tail = kTextWordOffset + kTextWordLength;
    return CompareRaw(entry + tail, key + tail, n - tail, false);
  }
  if (layout.languageId == 0) return CompareRaw(entry, key, n, layout.descending);

  int offset = 0;
  for (int i = 0; i < layout.fieldCount && offset < n; ++i) {
    const TKeyField& field = layout.fields[i];
    // Either flag reverses the field once; both together do not cancel out, which matches
    // BuildKey's choice not to invert under a descending index.
    const bool descending = layout.descending || field.descending;
    int result;
    if (field.type == ftvString) {
      // The null byte is compared apart from the text, because it is not text for the locale;
      // blank and filled fields are already decided here.
      result = CompareRaw(entry + offset, key + offset, 1, descending);
      // A partial key cuts the text: with a key length of 11, offset 0 and n of 5, 4 text bytes
      // are compared.
      const int textBytes = std::min<int>(field.keyLength, n - offset - 1);
      if (result == 0 && textBytes > 0) {
        result = CompareLocaleKeyText(layout.languageId, layout.sortId, entry + offset + 1,
                                      key + offset + 1, textBytes);
        if (descending) result = -result;
      }
      offset += 1 + std::max(textBytes, 0);
    } else {
      const int bytes = std::min<int>(field.keyLength + 1, n - offset);
      result = CompareRaw(entry + offset, key + offset, bytes, descending);
      offset += bytes;
    }
    if (result != 0) return result;
  }
  // What remains after the last field is the auto-increment number of a non-unique key. Only the
  // index's own direction reverses it, so equal values in a descending field still follow
  // ascending numbers.
  return offset < n ? CompareRaw(entry + offset, key + offset, n - offset, layout.descending) : 0;
}

}  // namespace vellum
