// The rules that turn field and index definitions into a table layout, and the checks that
// guard them: stored lengths, the record layout, key lengths, the validity of default,
// minimum and maximum texts, the checks made before a table is created and the checks made
// when a data file is opened.
//
// Record image: a 9-byte record header (deleted flag, record number or free link, auto-increment
// number in bytes 5 to 8), then every stored field in definition order, each as one null-flag
// byte followed by its stored length of value bytes. An auto-increment field has no slot of its
// own: its offset is 5, the record's auto-increment number. A not-stored field takes no room.
//
// Ownership: free functions over caller-owned definitions. Thread use: no shared state.
// Invariants:
//   1. After LayoutRecord every stored field's offset equals 9 plus the sum of
//      (stored length + 1) over the stored fields before it, and the result is the record size.
//   2. The checks raise EVellumEngineError with the table name and, where the code's message
//      names one, the field or index name; they raise before anything is written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/table/Record.h"
#include "engine/storage/table/TableHeader.h"

namespace vellum {

// Bytes a value of this type takes in the record, not counting its null flag.
uint8_t StoredLengthOf(uint8_t type, uint8_t size);

// Bytes one field of this type contributes to an index key besides its null byte;
// -1 for a BLOB field, which cannot be indexed.
int32_t KeyLengthOf(uint8_t type, uint8_t size);

// Types 1, 9 and 15 carry a declared size; every other type has size 0.
bool TypeHasSize(uint8_t type);

bool IsAutoIncField(const TFieldDescriptor& field);

// A name may begin with a letter, an underscore or a character from 128 to 254.
bool IsNameStart(uint8_t c);

// Names of fields and indexes compare by the locale rule (engine/support/NameCompare.h:
// windows-1252 letters folded); UpperName is its comparison form.
std::string UpperName(std::string_view name);
bool SameName(std::string_view a, std::string_view b);

// Sets stored length, stored decimals and offset of every field and returns the record size.
// The result may exceed 65,535; the caller checks it.
int32_t LayoutRecord(std::span<TFieldDescriptor> fields);

// Sum over the key fields of (field key length + 1), without the auto-increment suffix.
// -1 when a key field number names no field or names a BLOB field.
int32_t KeyFieldsLength(const TIndexDescriptor& index, std::span<const TFieldDescriptor> fields);

// The key length of the index: KeyFieldsLength, plus 4 when the index is not unique.
int32_t IndexKeyLength(const TIndexDescriptor& index, std::span<const TFieldDescriptor> fields);

// Whether a default, minimum or maximum text is valid for a field of this type. Empty texts are
// always valid. Dates are year-month-day; times hours:minutes[:seconds[.milliseconds]] with an
// optional AM or PM anywhere; numbers use "." as the decimal point.
bool IsValidValueText(uint8_t type, std::string_view text);

// Parses a date text into year, month and day; false when it is not a valid date.
bool ParseDateText(std::string_view text, int& year, int& month, int& day);
// Parses a time text into milliseconds since midnight; false when it is not a valid time.
bool ParseTimeText(std::string_view text, int32_t& milliseconds);

// Whether the operating system knows the locale of this language and sort identifier.
// Language 0, the engine's own byte order, is always known.
bool IsTableLocaleKnown(int16_t languageId, int16_t sortId);

// What table creation takes: the header values, the field definitions and the indexes.
struct TTableDefinition {
  int16_t LanguageId = 0;
  int16_t SortId = 0;
  int16_t UserMajorVersion = 0;
  int16_t UserMinorVersion = 0;
  std::string Description;
  bool Encrypted = false;
  std::string Password;
  uint32_t BlobBlockSize = kDefaultBlobBlockSize;
  std::vector<TFieldDescriptor> Fields;
  TIndexDescriptor PrimaryIndex;  // no key fields: new records always take new slots
  std::vector<TIndexDescriptor> SecondaryIndexes;
  bool HasTextIndex = false;
  TIndexDescriptor TextIndex;
};

// The creation checks, in order: password (VELLUM_INVALIDPASSWORD), locale
// (VELLUM_CANNOTLOADLDDRV), field count (VELLUM_FLDLIMIT), secondary index count
// (VELLUM_INDEXLIMIT), BLOB block size (VELLUM_BLOBLIMIT), every field (VELLUM_INVALIDFIELDNAME,
// VELLUM_INVALIDFLDTYPE, VELLUM_INVALIDVCHKSTRUCT), BLOB field count (VELLUM_BLOBLIMIT), record
// size (VELLUM_RECTOOBIG), indexes (VELLUM_INDEXLIMIT, VELLUM_INDEXNAMEREQUIRED,
// VELLUM_INVALIDINDEXNAME, VELLUM_INDEXEXISTS, VELLUM_INVALIDIDXDESC, VELLUM_SEARCHCOLREQD,
// VELLUM_INVALIDKEY). Normalises the definition on the way: names trimmed and cut to 30 characters,
// sizes and decimals cleared where the type has none, stored lengths, offsets and key lengths
// set, the primary index unnamed and unique, the full-text index named "Sys Text" with key
// length 68. Raises with the table name.
void CheckTableDefinition(TTableDefinition& definition, std::string_view tableName);

// The individual creation checks, for callers that order them differently.
void CheckTablePassword(bool encrypted, std::string_view password, std::string_view tableName);
void CheckTableLocale(int16_t languageId, int16_t sortId, std::string_view tableName);
void CheckFieldDefinitions(std::span<TFieldDescriptor> fields, std::string_view tableName);
void CheckIndexDefinitions(TTableDefinition& definition, std::string_view tableName);

// The header of a new, empty data file for a checked definition.
TDataFileHeader BuildDataHeader(const TTableDefinition& definition);

// The checks when a data file is opened (VELLUM_HEADERCORRUPT unless named): version 5
// (VELLUM_OLDVERSION), locale (VELLUM_CANNOTLOADLDDRV), at most 1,024 fields, every definition in
// order, the record size, and a file size that is a whole number of record slots agreeing with the
// next record number and the first free record. Recomputes the stored length and stored decimals of
// every definition.
void VerifyDataHeader(const TDataFileHeader& header, std::span<TFieldDescriptor> fields,
                      int64_t fileSize, std::string_view tableName);

}  // namespace vellum
