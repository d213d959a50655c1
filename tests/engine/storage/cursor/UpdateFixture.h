// Shared by the record update tests: a table of articles with a unique secondary index, a
// non-unique string index, a word index over a string field and a memo, a field that no index
// holds, and helpers that read and write field values through a cursor.
//
// Fields: 1 id (auto-increment, primary index), 2 code (integer, unique index "ByCode"),
// 3 name (string 30, non-unique case-insensitive index "ByName"), 4 title (string 40, word
// index), 5 body (memo, word index), 6 note (string 20, no index), 7 hits (integer, no index).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/session/DataSession.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/storage/verify/TableVerifier.h"
#include "engine/support/EngineError.h"
#include "tests/engine/storage/ErrorCodeOf.h"
#include "tests/engine/storage/TableFixtures.h"

namespace vellum::testing {

enum TArticleField : uint16_t {
  kId = 1,
  kCode = 2,
  kName = 3,
  kTitle = 4,
  kBody = 5,
  kNote = 6,
  kHits = 7
};

inline TTableDefinition ArticleDefinition() {
  TTableDefinition definition;
  definition.BlobBlockSize = 64;
  definition.Fields = {
      MakeField(kId, "id", ftvInteger, fstAutoInc), MakeField(kCode, "code", ftvInteger),
      MakeField(kName, "name", ftvString, 0, 30),   MakeField(kTitle, "title", ftvString, 0, 40),
      MakeField(kBody, "body", ftvBlob, fstMemo),   MakeField(kNote, "note", ftvString, 0, 20),
      MakeField(kHits, "hits", ftvInteger)};
  definition.PrimaryIndex = MakeIndex("", {kId}, true);
  TIndexDescriptor byName = MakeIndex("ByName", {kName}, false);
  byName.CaseInsensitive = 1;
  definition.SecondaryIndexes = {MakeIndex("ByCode", {kCode}, true), byName};
  definition.HasTextIndex = true;
  definition.TextIndex = MakeIndex("", {kTitle, kBody}, false);
  return definition;
}

// Creates the table (checked first) and closes it again.
inline void CreateTestTable(TDataDirectory& directory, const std::string& name, bool inMemory,
                            TTableDefinition definition) {
  CheckTableDefinition(definition, name);
  TDataTable* table = nullptr;
  if (directory.CreateTable(name, inMemory, false, definition, table) != 0 || table == nullptr)
    throw std::runtime_error("create failed");
  table->FlushTable(false, true, false);
  directory.CloseTable(*table, false);
}

inline std::unique_ptr<TDataCursor> OpenTestCursor(TDataDirectory& directory,
                                                   const std::string& name, bool inMemory,
                                                   bool exclusive = false) {
  auto cursor = std::make_unique<TDataCursor>(directory);
  cursor->SetTableName(name);
  cursor->SetInMemory(inMemory);
  cursor->SetExclusive(exclusive);
  cursor->OpenCursor();
  return cursor;
}

// What an engine failure said.
struct TFailure {
  uint16_t code = 0;
  std::string field;
  std::string index;
};

template <typename F>
TFailure FailureOf(F f) {
  try {
    f();
  } catch (const EVellumEngineError& e) {
    return {static_cast<uint16_t>(e.ErrorCode), e.ErrorFieldName, e.ErrorIndexName};
  }
  return {};
}

inline std::string Problems(TDataTable& table) {
  std::string text;
  for (const std::string& line : VerifyTable(table)) text += line + "\n";
  return text;
}

// ---- Field values through a cursor ----

inline std::vector<uint8_t> NewImage(TDataCursor& cursor) {
  std::vector<uint8_t> image(static_cast<size_t>(cursor.RecordSize()), 0);
  cursor.InitRecord(image.data());
  return image;
}

inline std::vector<uint8_t> CurrentImage(TDataCursor& cursor) {
  std::vector<uint8_t> image(static_cast<size_t>(cursor.RecordSize()), 0);
  cursor.GetCurrentRecord(image.data());
  return image;
}

inline void SetInt(TDataCursor& cursor, std::vector<uint8_t>& image, uint16_t field,
                   int32_t value) {
  cursor.SetField(field, image.data(), &value);
}

inline int32_t GetInt(TDataCursor& cursor, const std::vector<uint8_t>& image, uint16_t field) {
  int32_t value = 0;
  uint8_t bytes[8] = {};
  if (cursor.GetField(field, image.data(), bytes)) return 0;
  std::memcpy(&value, bytes, 4);
  return value;
}

inline void SetText(TDataCursor& cursor, std::vector<uint8_t>& image, uint16_t field,
                    const std::string& text) {
  cursor.SetField(field, image.data(), text.c_str());
}

inline std::string GetText(TDataCursor& cursor, const std::vector<uint8_t>& image, uint16_t field) {
  const TFieldDescriptor& definition = cursor.FieldDefinition(field);
  std::vector<char> bytes(definition.StoredLength + 1u, 0);
  if (cursor.GetField(field, image.data(), reinterpret_cast<uint8_t*>(bytes.data()))) return "";
  return std::string(bytes.data());
}

// Replaces the memo value of the record the image names (0: a new record); it is saved with
// the next post.
inline void SetMemo(TDataCursor& cursor, std::vector<uint8_t>& image, uint16_t field,
                    const std::string& text) {
  TBlobBuffer& value = cursor.OpenBlob(field, image.data());
  value.SetBlobLength(0);
  value.WriteBytes(0, reinterpret_cast<const uint8_t*>(text.data()),
                   static_cast<int32_t>(text.size()));
}

inline std::string GetMemo(TDataCursor& cursor, const std::vector<uint8_t>& image, uint16_t field) {
  std::string value;
  cursor.ReadBlobValue(image.data(), field, value);
  return value;
}

}  // namespace vellum::testing
