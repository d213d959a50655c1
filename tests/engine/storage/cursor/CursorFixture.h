// Shared by the cursor tests and the cursor benchmark: a table of people (id auto-increment,
// grp integer with many duplicates, name string of size 20) with a unique primary index on id
// and three non-unique secondary indexes (one of them descending), and records written straight
// through the data and index layers, as a post would write them.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/storage/index/IndexFile.h"
#include "engine/storage/session/DataSession.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "tests/engine/storage/TableFixtures.h"

namespace vellum::testing {

// Record layout: id at 5..8, grp null flag at 9 (value 10..13), name null flag at 14 (15..35).
constexpr uint16_t kGrpOffset = 9;
constexpr uint16_t kNameOffset = 14;

inline TIndexDescriptor PeopleIndex(const std::string& name, std::vector<uint16_t> fields,
                                    bool unique, bool caseInsensitive = false) {
  TIndexDescriptor index;
  index.Name.Set(name);
  index.Unique = unique ? 1 : 0;
  index.CaseInsensitive = caseInsensitive ? 1 : 0;
  index.FieldCount = static_cast<uint8_t>(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) index.FieldNumbers[i] = fields[i];
  return index;
}

inline TTableDefinition PeopleDefinition() {
  TTableDefinition definition;
  definition.Fields = {MakeField(1, "id", ftvInteger, fstAutoInc), MakeField(2, "grp", ftvInteger),
                       MakeField(3, "name", ftvString, 0, 20)};
  definition.PrimaryIndex = PeopleIndex("", {1}, true);
  TIndexDescriptor descending = PeopleIndex("ByGrpDesc", {2}, false);
  descending.Descending = 1;
  descending.FieldDescending.fill(1);
  definition.SecondaryIndexes = {PeopleIndex("ByGrp", {2}, false),
                                 PeopleIndex("ByName", {3, 2}, false, true), descending};
  return definition;
}

// Creates the table in the directory and closes it again.
inline void CreatePeople(TDataDirectory& directory, const std::string& name, bool inMemory,
                         TTableDefinition definition = PeopleDefinition()) {
  CheckTableDefinition(definition, name);
  TDataTable* table = nullptr;
  if (directory.CreateTable(name, inMemory, false, definition, table) != 0 || table == nullptr)
    throw std::runtime_error("create failed");
  table->FlushTable(false, true, false);
  directory.CloseTable(*table, false);
}

class TLayerKeys : public TKeyCursor {};

// The key layout of an index slot of the table.
inline TLayerKeys KeysOf(TDataTable& table, int slot) {
  TLayerKeys keys;
  TDataFile& data = table.DataFile();
  keys.Layout =
      table.IndexFile().KeyLayoutOf(slot, data.FieldDefs(), data.LanguageId(), data.SortId());
  return keys;
}

// Every index slot that holds keys of the records: primary (unless it has no key fields),
// the secondary indexes and "Sys Deleted".
inline std::vector<int> RecordSlots(TDataTable& table) {
  std::vector<int> slots;
  if (!table.IndexFile().NoPrimaryKey()) slots.push_back(0);
  for (int s = 1; s <= table.IndexFile().SecondaryCount(); ++s) slots.push_back(s);
  return slots;
}

// Appends a record with the field bytes (offset 9 on) of `image`: a new slot, the next
// auto-increment number, the keys of every index. Returns the record number.
inline int32_t AppendDirect(TDataTable& table, const std::vector<uint8_t>& image) {
  TDataFile& data = table.DataFile();
  TIndexFile& index = table.IndexFile();
  TRecord* record = data.AllocateRecord(nullptr);
  data.ClearRecord(record, true);
  std::memcpy(record->Image() + 9, image.data() + 9, static_cast<size_t>(data.RecordSize() - 9));
  record->Modified = true;
  const int32_t n = record->RecordNumber;
  const std::span<const uint8_t> stored(record->Image(), static_cast<size_t>(data.RecordSize()));
  uint8_t key[kMaxKeyLength];
  for (int slot : RecordSlots(table)) {
    TLayerKeys keys = KeysOf(table, slot);
    BuildKey(keys.Layout, stored, key);
    index.InsertKey(keys, key, n);
  }
  TLayerKeys deleted = KeysOf(table, kDeletedSlot);
  BuildDeletedKey(stored, key);
  index.InsertKey(deleted, key, n);
  index.IncRecordCount();
  data.ReleaseRecord(record);
  return n;
}

// Deletes record n as a delete would: its keys go, its "Sys Deleted" key takes flag 1, the
// slot joins the free chain.
inline void DeleteDirect(TDataTable& table, int32_t n) {
  TDataFile& data = table.DataFile();
  TIndexFile& index = table.IndexFile();
  TRecord* record = data.GetRecord(nullptr, n, TReadDirection::Forward, false, false);
  const std::span<const uint8_t> stored(record->Image(), static_cast<size_t>(data.RecordSize()));
  uint8_t key[kMaxKeyLength];
  for (int slot : RecordSlots(table)) {
    TLayerKeys keys = KeysOf(table, slot);
    BuildKey(keys.Layout, stored, key);
    index.DeleteKey(keys, key);
  }
  TLayerKeys deleted = KeysOf(table, kDeletedSlot);
  uint8_t oldKey[kDeletedKeyLength], newKey[kDeletedKeyLength];
  BuildDeletedKey(stored, oldKey);
  std::memcpy(newKey, oldKey, kDeletedKeyLength);
  newKey[0] = 1;
  index.ReplaceKey(deleted, oldKey, newKey, n);
  index.DecRecordCount();
  data.FreeRecord(record);
  data.ReleaseRecord(record);
}

// A record image of the people table (record size bytes; id is given by the append).
inline std::vector<uint8_t> PeopleImage(int32_t recordSize, int32_t grp, const std::string& name) {
  std::vector<uint8_t> image(static_cast<size_t>(recordSize), 0);
  image[kGrpOffset] = 1;
  std::memcpy(image.data() + kGrpOffset + 1, &grp, 4);
  if (!name.empty()) {
    image[kNameOffset] = 1;
    std::memcpy(image.data() + kNameOffset + 1, name.data(), std::min<size_t>(name.size(), 20));
  }
  return image;
}

inline int32_t IdOf(const uint8_t* image) {
  int32_t id;
  std::memcpy(&id, image + 5, 4);
  return id;
}
inline int32_t GrpOf(const uint8_t* image) {
  int32_t grp;
  std::memcpy(&grp, image + kGrpOffset + 1, 4);
  return grp;
}

}  // namespace vellum::testing
