// Index keys: how a key is built from a record image and how two keys compare.
//
// A key of an index with key fields is one segment per key field, in key order, and, for an
// index that is not unique, the record's auto-increment number as a 4-byte key value, so that
// equal field values keep the order in which their records were made. A segment is one null
// byte (1 when the field has a value, 0 when it is blank) followed by the field's key length
// of value bytes, all zero when the field is blank. Value bytes are big-endian so that keys
// compare byte by byte:
//
// | Field type                      | Key value bytes                                           |
// |---------------------------------|-----------------------------------------------------------|
// | 1 string                        | the text (upper-cased by the locale when the index is     |
// |                                 | case-insensitive), zero-filled to size + 1 bytes          |
// | 2 date, 6 integer, 10 time      | signed 32-bit, big-endian, top bit inverted               |
// | 5 signed 16-bit                 | big-endian, top bit inverted                              |
// | 4 boolean, 12 word              | unsigned 16-bit, big-endian                               |
// | 13 unsigned 32-bit              | big-endian                                                |
// | 7 float, 11 timestamp           | 64-bit float big-endian; top bit set when >= 0, all bytes |
// |                                 | inverted when negative                                    |
// | 14 80-bit float                 | the 10 bytes big-endian, treated like the 64-bit float    |
// | 8 BCD                           | the currency amount (signed 64-bit ten-thousandths),      |
// |                                 | big-endian, top bit inverted                              |
// | 18 signed 64-bit                | big-endian, top bit inverted                              |
// | 9, 15 bytes                     | the stored bytes as they are                              |
//
// Under language id 0 a descending key field of an ascending index has its segment inverted
// (every byte XOR 255): for a string the null byte and the first size bytes, otherwise the
// null byte and every value byte. Under any other language nothing is inverted and the
// comparison reverses the field instead.
//
// The two system indexes have keys of their own: "Sys Deleted" (slot 31) is the deleted flag
// followed by the auto-increment number (5 bytes); "Sys Text" (slot 32) is 1, the field
// number (unsigned 16-bit), the word (61 bytes, upper-cased, zero-padded) and the
// auto-increment number (68 bytes).
//
// Thread use: pure functions over caller-owned buffers.
// Invariants:
//   1. For keys built under one layout, CompareKeys orders them as the index orders its
//      records; under language id 0 that is plain byte order (reversed for a descending index).
//   2. A key is exactly TKeyLayout::keyLength bytes; the buffer is cleared before the segments
//      are written, so bytes of a blank field and padding are zero.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vellum {

constexpr int kMaxKeyFieldBytes = 522;  // sum of (field key length + 1) over the key fields
constexpr int kMaxKeyLength = 526;      // with the auto-increment number of a non-unique index
constexpr int kMaxKeyFields = 16;
constexpr int kDeletedSlot = 31;  // "Sys Deleted"
constexpr int kTextSlot = 32;     // "Sys Text"
constexpr int kDeletedKeyLength = 5;
constexpr int kTextKeyLength = 68;
constexpr int kTextWordOffset = 3;
constexpr int kTextWordLength = 61;

// One key field as the key builder sees it.
struct TKeyField {
  uint8_t type = 0;
  uint8_t subtype = 0;
  uint16_t size = 0;       // declared size of string and byte fields, 0 otherwise
  uint16_t keyLength = 0;  // value bytes in the key (FieldKeyLength), not counting the null byte
  uint16_t offset = 0;     // offset of the field's null flag in the record image; 5 for auto-inc
  uint8_t decimals = 0;    // scale of a BCD field
  bool descending = false;
};

// Everything a key operation needs about the current index: the descriptor's flags, the
// table's locale and the key fields.
struct TKeyLayout {
  uint8_t slot = 0;
  uint16_t keyLength = 0;
  bool descending = false;
  bool caseInsensitive = false;
  bool unique = true;
  uint8_t compression = 0;
  bool noCounts = false;
  uint16_t languageId = 0;
  uint16_t sortId = 0;
  uint8_t fieldCount = 0;
  std::array<TKeyField, kMaxKeyFields> fields{};

  // The comparison is one memcmp over the key (system indexes 31 and any index under
  // language id 0).
  bool ComparesBytes() const {
    return slot == kDeletedSlot || (slot != kTextSlot && languageId == 0);
  }
};

// Value bytes one field contributes to a key besides its null byte; 0 for a BLOB (never
// indexable).
uint16_t FieldKeyLength(uint8_t type, uint16_t size);

// Writes the key value of one stored value (`stored` points at the value bytes after the null
// flag) into out[0 .. FieldKeyLength - 1]. Strings are copied up to their terminator and
// zero-filled; case-insensitive strings are upper-cased under the locale.
void EncodeKeyValue(const TKeyField& field, const uint8_t* stored, bool upperCase,
                    uint16_t languageId, uint16_t sortId, uint8_t* out);

// Convenience encoders used by the system keys and by searches built from plain values.
void EncodeInt32Key(int32_t value, uint8_t* out);
void EncodeInt16Key(int16_t value, uint8_t* out);
void EncodeUInt16Key(uint16_t value, uint8_t* out);
void EncodeInt64Key(int64_t value, uint8_t* out);
void EncodeFloatKey(double value, uint8_t* out);
int32_t DecodeInt32Key(const uint8_t* in);

// The key of `image` under `layout` (layout.keyLength bytes into `key`).
// Requires: layout.fieldCount > 0 and every field's offset + 1 + stored length within the image.
void BuildKey(const TKeyLayout& layout, std::span<const uint8_t> image, uint8_t* key);

// The "Sys Deleted" key of a record image: its deleted flag and its auto-increment number.
void BuildDeletedKey(std::span<const uint8_t> image, uint8_t* key);

// Entry key compared with search key over n bytes: -1, 0 or 1.
int CompareKeys(const TKeyLayout& layout, const uint8_t* entry, const uint8_t* key, int n);

}  // namespace vellum
