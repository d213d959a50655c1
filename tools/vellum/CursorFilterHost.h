// TCursorFilterHost: the filter host (Filter.h) that a data cursor is for the tool's --filter
// options. It reads the cursor's table through its files: the index file for key ranges and
// counts, the data file for record images, the cursor's word index for text searches. The
// tool sets no index range, so the host reports none.
//
// Ownership: refers to the cursor, which outlives it. Thread use: the cursor's thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/Filter.h"
#include "engine/storage/DataCursor.h"

namespace kelvane {

class TCursorFilterHost : public vellum::TFilterHost {
 public:
  explicit TCursorFilterHost(vellum::TDataCursor& cursor);

  std::string_view FilterDatabaseName() const override { return database_; }
  std::string_view FilterTableName() const override { return cursor_.TableName(); }
  uint16_t FilterLanguageId() const override { return cursor_.LanguageId(); }
  uint16_t FilterSortId() const override { return cursor_.SortId(); }
  vellum::TIndexFile& FilterIndexFile() override { return cursor_.Table().IndexFile(); }
  std::span<const vellum::TFieldDescriptor> FilterFields() const override { return fields_; }
  int32_t RecordSlots() override { return cursor_.Table().DataFile().RecordCount(); }
  int32_t FilterRecordSize() const override { return cursor_.RecordSize(); }
  bool ReadFilterRecord(int32_t r, std::vector<uint8_t>& image, bool& deleted) override;
  bool FilterCheckForChanges() override { return cursor_.CheckForChanges(); }
  std::vector<uint16_t> WordIndexFields() override;
  void FilterTextSearchLookup(uint16_t field, std::string_view searchText,
                              vellum::TRecordsBitmap& set, bool& restart) override;
  const vellum::TKeyLayout& RangeLayout() const override { return noRange_; }
  const uint8_t* RangeLowKey() const override { return nullptr; }
  const uint8_t* RangeHighKey() const override { return nullptr; }

  uint16_t FieldCount() const override { return cursor_.FieldCount(); }
  const vellum::TFieldDescriptor& FieldDefinition(uint16_t number) const override {
    return cursor_.FieldDefinition(number);
  }
  bool GetField(uint16_t number, const uint8_t* image, uint8_t* value) override {
    return cursor_.GetField(number, image, value);
  }
  void ReadBlobValue(const uint8_t* image, uint16_t number, std::string& value) override {
    cursor_.ReadBlobValue(image, number, value);
  }
  bool TextSearchMatch(std::string_view searchText, std::string_view fieldText) override {
    return cursor_.TextSearchMatch(searchText, fieldText);
  }
  uint32_t TextOccurrences(std::string_view searchText, std::string_view fieldText) override {
    return cursor_.TextOccurrences(searchText, fieldText);
  }

 private:
  vellum::TDataCursor& cursor_;
  std::string database_;
  std::vector<vellum::TFieldDescriptor> fields_;
  vellum::TKeyLayout noRange_;
};

}  // namespace kelvane
