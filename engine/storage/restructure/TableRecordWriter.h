// TTableAccess: an open table's files as whole-table operations (creation, restructuring)
// work on them, and the record writes they make against the data, index and BLOB layers
// directly, the way a cursor post does: a new record's BLOB chains, its slot, the keys of the
// primary and every secondary index, its "Sys Deleted" key, the words of the word index and
// the index file's record count; and the removal of a record with all of those.
//
// Ownership: TTableAccess refers to an open TDataTable that outlives it and owns the word
// index object of the table for its lifetime. Thread use: the table's session thread, with the
// table held exclusively (no change checks are made).
// Invariants:
//   1. PostTableRecord changes nothing when a required field is blank (VELLUM_REQDERR), a value
//   lies
//      outside its field's minimum or maximum (VELLUM_MINVALERR, VELLUM_MAXVALERR) or a unique
//      index already holds the record's key (VELLUM_KEYVIOL, with the index's name).
//   2. After PostTableRecord or RemoveTableRecord every index holds exactly the keys of the
//      live records (and "Sys Deleted" one key per used slot).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/storage/blob/BlobBuffer.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/text/IndexWordHost.h"
#include "engine/storage/text/WordIndex.h"
#include "engine/support/LanguageCharMaps.h"
#include "engine/support/LittleEndian.h"

namespace vellum {

// The key cursor comes first so that the word host's base can refer to it.
struct TKeyCursorHolder {
  TKeyCursor keyCursor;
};

// The open table's files with what key, word and BLOB operations need: a key cursor per
// operation, the word index host over "Sys Text" and the BLOB cursor.
class TTableAccess : private TKeyCursorHolder, public TIndexFileWordHost, public TBlobCursor {
 public:
  explicit TTableAccess(TDataTable& table)
      : TIndexFileWordHost(table.IndexFile(), keyCursor),
        table_(table),
        words_(*this),
        orderMap_(GetCharOrderMap(static_cast<uint16_t>(table.DataFile().LanguageId()),
                                  static_cast<uint16_t>(table.DataFile().SortId()))) {}

  TDataTable& Table() { return table_; }
  TDataFile& Data() { return table_.DataFile(); }
  TIndexFile& Index() { return table_.IndexFile(); }
  TWordIndex& Words() { return words_; }
  const std::vector<TFieldDescriptor>& Fields() { return Data().FieldDefs(); }

  // A key cursor laid out for the slot.
  TKeyCursor CursorFor(int slot) {
    TKeyCursor cursor;
    cursor.Layout = Index().KeyLayoutOf(slot, Fields(), LanguageId(), SortId());
    return cursor;
  }
  bool HasKeyFields(int slot) { return Index().ReadIndex(slot).FieldCount > 0; }
  bool HasWordIndex() { return Index().ReadIndex(kTextSlot).FieldCount > 0; }

  // TWordIndexHost
  std::string_view TableName() const override { return table_.Name(); }
  uint16_t LanguageId() const override {
    return static_cast<uint16_t>(table_.DataFile().LanguageId());
  }
  uint16_t SortId() const override { return static_cast<uint16_t>(table_.DataFile().SortId()); }
  const TCharOrderMap& CharOrderMap() const override { return orderMap_; }
  std::vector<TTextField> TextIndexFields() const override {
    std::vector<TTextField> result;
    const TIndexDescriptor d = table_.IndexFile().ReadIndex(kTextSlot);
    TFieldDescriptor f;
    for (int i = 0; i < d.FieldCount && i < kMaxIndexFields; ++i)
      if (table_.DataFile().FieldDefByNumber(d.FieldNumbers[i], f))
        result.push_back({f.FieldNumber, f.Type, f.SubType, f.Offset, f.StoredLength});
    return result;
  }
  // What the table knows of its memos' keys, and what a rebuild of its words tells it.
  bool MemoWordsExact() const override { return table_.MemoWordsExact(); }
  void NoteMemoWithZeroByte() override { table_.NoteMemoWithZeroByte(); }
  uint8_t CurrentIndex() const override { return current_; }
  void SetCurrentIndex(uint8_t slot) override {
    current_ = slot;
    keyCursor.Layout = Index().KeyLayoutOf(slot, Fields(), LanguageId(), SortId());
  }
  // The memo values of the record set by SetCurrentRecord, read from the BLOB file as loaded
  // (removing a record's words); nothing for any other record.
  void OpenBlobValues(uint16_t field, std::vector<TOpenBlobValue>& values) override {
    values.clear();
    TRecord* record = currentRecord_;
    if (record == nullptr) return;
    loaded_.clear();
    ReadBlobValue(record->Image(), field, loaded_);
    values.push_back({field, false, loaded_, loaded_});
  }
  void ReadBlobValue(const uint8_t* image, uint16_t field, std::string& value) override {
    value.clear();
    TFieldDescriptor f;
    if (!Data().FieldDefByNumber(field, f) || image[f.Offset] == 0) return;
    TBlobBuffer buffer(*this, 0, field, LoadLE<int32_t>(image + f.Offset + 1),
                       LoadLE<int32_t>(image + f.Offset + 5));
    buffer.LoadBlob();
    value.assign(reinterpret_cast<const char*>(buffer.Data()),
                 static_cast<size_t>(buffer.Length()));
  }

  // TBlobCursor: the table is held exclusively, so nobody else changes it.
  TBlobFile& CursorBlobFile() override { return table_.BlobFile(); }
  bool CheckForChangesByOthers() override { return false; }

  // The record whose memo values OpenBlobValues hands out (removal of a record's words).
  void SetCurrentRecord(TRecord* record) { currentRecord_ = record; }

 private:
  TDataTable& table_;
  TWordIndex words_;
  TCharOrderMap orderMap_;
  uint8_t current_ = 0;
  TRecord* currentRecord_ = nullptr;
  std::string loaded_;
};

// A record held for the duration of a scope.
class THeldRecord {
 public:
  THeldRecord(TDataFile& data, TRecord* record) : data_(data), record_(record) {}
  ~THeldRecord() {
    if (record_ != nullptr) data_.ReleaseRecord(record_);
  }
  THeldRecord(const THeldRecord&) = delete;
  THeldRecord& operator=(const THeldRecord&) = delete;
  TRecord* get() const { return record_; }
  TRecord* operator->() const { return record_; }

 private:
  TDataFile& data_;
  TRecord* record_;
};

inline bool IsBlankField(const uint8_t* image, const TFieldDescriptor& f) {
  return image[f.Offset] == 0;
}

// The slots that hold a key of every live record: the primary index when it has key fields
// and every secondary index.
std::vector<int> KeyedSlots(TTableAccess& access);
// VELLUM_KEYVIOL with the index's name when a unique index of the list already holds the image's
// key.
void CheckUniqueKeys(TTableAccess& access, std::span<const int> slots, const uint8_t* image);
void InsertKeys(TTableAccess& access, std::span<const int> slots, const uint8_t* image,
                int32_t recordNumber);
void DeleteKeys(TTableAccess& access, std::span<const int> slots, const uint8_t* image);

// The minimum and maximum checks of one field of the image: VELLUM_MINVALERR below its minimum,
// VELLUM_MAXVALERR above its maximum, 0 otherwise (also for a blank value or a BLOB field).
int CheckValueLimits(TTableAccess& access, const TFieldDescriptor& f, const uint8_t* image);

// A BLOB value of a record to be posted.
struct TRecordBlob {
  const TFieldDescriptor* field;  // one of the table's definitions
  std::string value;              // empty: the field stays blank
};

// Posts the image (record size bytes; bytes 5 to 8 the auto-increment number it keeps) as a
// new record: required fields and limits (VELLUM_REQDERR, VELLUM_MINVALERR, VELLUM_MAXVALERR) in
// field order, unique keys (VELLUM_KEYVIOL), then the BLOB chains, the slot, every key and the
// words. The image comes back as stored; the result is the record number.
int32_t PostTableRecord(TTableAccess& access, std::vector<uint8_t>& image,
                        std::vector<TRecordBlob>& blobs);

// Deletes live record n: its keys leave every index but the `skipped` ones (which never got
// them), its words leave the word index when `removeWords`, its BLOB chains are freed, its
// "Sys Deleted" key gets the deleted flag and its slot goes on the free chain.
void RemoveTableRecord(TTableAccess& access, int32_t n, std::span<const int> skipped,
                       bool removeWords);

}  // namespace vellum
