// The three on-disk records by which a table describes itself: the data file header
// (TDataFileHeader), one field definition per field (TFieldDescriptor) and one index
// definition per index slot of the index file (TIndexDescriptor).
//
// Each record is a plain value with an exact byte image: Decode reads it from and Encode writes
// it to a buffer of exactly its size, field by field, little-endian. Short strings are one
// length byte followed by a fixed capacity; the bytes after the text are kept as they were read
// (zero for records built from scratch), so decoding and encoding a record gives back the
// bytes it came from.
//
// Ownership: plain values, copied freely. Thread use: no shared state.
//
// Data file (.DAT):
//   | Offset                   | Length                     | Content                     |
//   | 0                        | 127                        | TDataFileHeader             |
//   | 127                      | 768 x fields               | TFieldDescriptor, by number |
//   | 127 + 768 x fields       | record size x record slots | record slots                |
//
// TDataFileHeader, 127 bytes:
//   | Off | W  | Type    | Meaning                                                      |
//   | 0   | 4  | int32   | change count, raised by one at every header write            |
//   | 4   | 4  | uint32  | BLOB block size; 0 means 512                                 |
//   | 8   | 1  | uint8   | format version, always 5                                     |
//   | 9   | 4  | int32   | first free record slot, 0 when none                          |
//   | 13  | 4  | int32   | next record number (record slots + 1)                        |
//   | 17  | 4  | int32   | last auto-increment value given out                          |
//   | 21  | 2  | uint16  | record size                                                  |
//   | 23  | 2  | uint16  | number of fields                                             |
//   | 25  | 2  | int16   | number of BLOB fields                                        |
//   | 27  | 8  | float64 | time of the last header write (days since 1899-12-30 - 693594) |
//   | 35  | 51 | str[50] | table description                                            |
//   | 86  | 1  | uint8   | encrypted flag                                               |
//   | 87  | 16 | str[15] | password verifier of an encrypted table                      |
//   | 103 | 2  | int16   | locale language identifier (0: the engine's byte order)      |
//   | 105 | 2  | int16   | locale sort identifier                                       |
//   | 107 | 2  | int16   | user major version                                           |
//   | 109 | 2  | int16   | user minor version                                           |
//   | 111 | 1  | uint8   | header-changed flag (not interpreted when read)              |
//   | 112 | 4  | int32   | last BLOB change stamp given out                             |
//   | 116 | 8  | int64   | version of the engine that last wrote the header (33000)     |
//   | 124 | 3  | bytes   | reserved, zero                                               |
//
// TFieldDescriptor, 768 bytes:
//   | Off | W   | Type    | Meaning                                                     |
//   | 0   | 2   | uint16  | field number, 1-based, equal to the definition's position   |
//   | 2   | 31  | str[30] | field name                                                  |
//   | 33  | 51  | str[50] | description                                                 |
//   | 84  | 1   | uint8   | type code (FieldTypes.h)                                    |
//   | 85  | 1   | uint8   | subtype code, 0 for none                                    |
//   | 86  | 1   | uint8   | size: declared length of types 1, 9, 15; 0 otherwise        |
//   | 87  | 1   | uint8   | decimals (BCD only)                                         |
//   | 88  | 1   | uint8   | stored length, not counting the null flag                   |
//   | 89  | 1   | uint8   | stored decimals (copy of offset 87)                         |
//   | 90  | 2   | uint16  | offset of the null flag in the record; 5 for auto-increment |
//   | 92  | 1   | uint8   | required flag                                               |
//   | 93  | 1   | uint8   | character case: 0 unchanged, 1 lower, 2 upper               |
//   | 94  | 51  | str[50] | minimum value text                                          |
//   | 145 | 51  | str[50] | maximum value text                                          |
//   | 196 | 51  | str[50] | default value text                                          |
//   | 247 | 1   | uint8   | not-stored flag, always 0 in table files                    |
//   | 248 | 520 | bytes   | reserved, zero                                              |
//
// TIndexDescriptor, 120 bytes (33 slots in the index file header):
//   | Off | W  | Type       | Meaning                                                 |
//   | 0   | 31 | str[30]    | index name; empty for the primary index                 |
//   | 31  | 2  | int16      | key length in bytes                                     |
//   | 33  | 1  | uint8      | descending flag                                         |
//   | 34  | 1  | uint8      | case-insensitive flag                                   |
//   | 35  | 1  | uint8      | unique flag (always 1 for the primary index)            |
//   | 36  | 1  | uint8      | key compression: 0 none, 1 duplicate, 2 trailing, 3 full |
//   | 37  | 1  | uint8      | number of key fields, 0 to 16                           |
//   | 38  | 16 | uint8[16]  | per key field: descending flag                          |
//   | 54  | 32 | uint16[16] | field numbers of the key fields; unused entries 0       |
//   | 86  | 4  | int32      | root page                                               |
//   | 90  | 4  | int32      | first page of the index's free-page list                |
//   | 94  | 1  | uint8      | cleared to 0 whenever a definition is stored            |
//   | 95  | 1  | byte       | reserved, zero                                          |
//   | 96  | 4  | int32      | first parameter page (full-text index only)             |
//   | 100 | 1  | uint8      | no-counts flag                                          |
//   | 101 | 1  | uint8      | temporary flag                                          |
//   | 102 | 18 | bytes      | reserved, zero                                          |
//
// Invariants:
//   1. Encode(Decode(bytes)) == bytes for every byte image of the record's size.
//   2. A short string never holds more than its capacity; Set cuts longer texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellum {

constexpr int32_t kDataHeaderSize = 127;
constexpr int32_t kFieldDescriptorSize = 768;
constexpr int32_t kIndexDescriptorSize = 120;
constexpr uint8_t kDataFileVersion = 5;
constexpr int64_t kEngineWriterVersion = 33000;
constexpr uint32_t kDefaultBlobBlockSize = 512;

constexpr int32_t kMaxFields = 1024;
constexpr int32_t kMaxBlobFields = 128;
constexpr int32_t kMaxSecondaryIndexes = 30;
constexpr int32_t kMaxIndexFields = 16;
constexpr int32_t kMaxRecordSize = 65535;
constexpr int32_t kMinBlobBlockSize = 64;
constexpr int32_t kMaxStringSize = 250;
constexpr int32_t kMaxFieldNameLength = 30;
constexpr int32_t kMaxKeyFieldsLength = 522;  // key bytes before the auto-increment suffix

// Index slots of the index file header.
constexpr int32_t kIndexSlotCount = 33;
constexpr int32_t kPrimaryIndexSlot = 0;
constexpr int32_t kDeletedIndexSlot = 31;
constexpr int32_t kTextIndexSlot = 32;
constexpr std::string_view kDeletedIndexName = "Sys Deleted";
constexpr std::string_view kTextIndexName = "Sys Text";
constexpr int16_t kDeletedIndexKeyLength = 5;
constexpr int16_t kTextIndexKeyLength = 68;

enum TKeyCompression : uint8_t {
  kcNone = 0,
  kcDuplicate = 1,
  kcTrailing = 2,
  kcFull = 3,
};

// A length byte followed by Capacity bytes of text.
template <int Capacity>
struct TShortString {
  static constexpr int kCapacity = Capacity;
  static constexpr int kWidth = Capacity + 1;

  std::array<uint8_t, kWidth> bytes{};  // bytes[0] is the length

  // The text; a length byte above the capacity is read as the capacity.
  std::string Get() const {
    const int length = bytes[0] > Capacity ? Capacity : bytes[0];
    return std::string(reinterpret_cast<const char*>(bytes.data() + 1), length);
  }
  // Sets the text, cut to the capacity. The bytes after it keep their values.
  void Set(std::string_view text) {
    const size_t length = text.size() > Capacity ? Capacity : text.size();
    bytes[0] = static_cast<uint8_t>(length);
    for (size_t i = 0; i < length; ++i) bytes[1 + i] = static_cast<uint8_t>(text[i]);
  }
  uint8_t Length() const { return bytes[0]; }
};

struct TDataFileHeader {
  static constexpr int32_t kSize = kDataHeaderSize;

  int32_t ChangeCount = 0;
  uint32_t BlobBlockSize = 0;
  uint8_t Version = kDataFileVersion;
  int32_t FirstFreeRecord = 0;
  int32_t NextRecordNumber = 1;
  int32_t LastAutoInc = 0;
  uint16_t RecordSize = 0;
  uint16_t FieldCount = 0;
  int16_t BlobFieldCount = 0;
  double LastWriteTime = 0.0;
  TShortString<50> Description;
  uint8_t Encrypted = 0;
  TShortString<15> PasswordVerifier;
  int16_t LanguageId = 0;
  int16_t SortId = 0;
  int16_t UserMajorVersion = 0;
  int16_t UserMinorVersion = 0;
  uint8_t HeaderChanged = 0;
  int32_t LastBlobStamp = 0;
  int64_t WriterVersion = 0;
  std::array<uint8_t, 3> Reserved{};

  // The block size in effect: 512 when the header holds 0.
  uint32_t EffectiveBlobBlockSize() const {
    return BlobBlockSize == 0 ? kDefaultBlobBlockSize : BlobBlockSize;
  }

  void Decode(const uint8_t* in);   // reads kSize bytes
  void Encode(uint8_t* out) const;  // writes kSize bytes
};

struct TFieldDescriptor {
  static constexpr int32_t kSize = kFieldDescriptorSize;

  uint16_t FieldNumber = 0;
  TShortString<30> Name;
  TShortString<50> Description;
  uint8_t Type = 0;
  uint8_t SubType = 0;
  uint8_t Size = 0;
  uint8_t Decimals = 0;
  uint8_t StoredLength = 0;
  uint8_t StoredDecimals = 0;
  uint16_t Offset = 0;
  uint8_t Required = 0;
  uint8_t CharCase = 0;
  TShortString<50> MinValue;
  TShortString<50> MaxValue;
  TShortString<50> DefaultValue;
  uint8_t NotStored = 0;
  std::array<uint8_t, 520> Reserved{};

  void Decode(const uint8_t* in);
  void Encode(uint8_t* out) const;
};

struct TIndexDescriptor {
  static constexpr int32_t kSize = kIndexDescriptorSize;

  TShortString<30> Name;
  int16_t KeyLength = 0;
  uint8_t Descending = 0;
  uint8_t CaseInsensitive = 0;
  uint8_t Unique = 0;
  uint8_t Compression = kcNone;
  uint8_t FieldCount = 0;
  std::array<uint8_t, 16> FieldDescending{};
  std::array<uint16_t, 16> FieldNumbers{};
  int32_t RootPage = 0;
  int32_t FreePage = 0;
  uint8_t StoreMark = 0;  // offset 94: cleared whenever the definition is stored
  uint8_t Reserved95 = 0;
  int32_t ParameterPage = 0;
  uint8_t NoCounts = 0;
  uint8_t Temporary = 0;
  std::array<uint8_t, 18> Reserved{};

  void Decode(const uint8_t* in);
  void Encode(uint8_t* out) const;
};

// Local date and time in the header's time stamp form (days since 30 December 1899, fraction
// for the time of day, minus 693594.0).
double HeaderTimeStampNow();

}  // namespace vellum
