// TCursorFilterHost: the filters of one data set, kept over its open engine cursor.
//
// It answers what the filter layer asks of its cursor (TFilterHost) from the cursor's table:
// its index file, field definitions, record slots, records read through the data file and the
// word index. It owns the TCursorFilters, and hands their visible set to the cursor as its
// record set whenever a filter is switched, with a rebuild that recomputes the set when the
// cursor recomputes its view (after another opener's changes, or a post).
//
// Ownership: made and freed by the data set while its cursor is open; refers to the cursor,
// which outlives it. Thread use: the data set's thread.
// Invariants:
//   1. The cursor holds a record set exactly while the filters are filtering.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/expr/Filter.h"
#include "engine/storage/DataCursor.h"

namespace vellum {

class TCursorFilterHost : public TFilterHost {
 public:
  TCursorFilterHost(TDataCursor& cursor, std::string databaseName);
  ~TCursorFilterHost() override;

  TCursorFilters& Filters() { return *filters_; }
  // Gives the cursor the visible set (or none when nothing filters) and keeps its position
  // when the record stays visible.
  void ApplyToCursor();

  // TFilterHost
  std::string_view FilterDatabaseName() const override { return databaseName_; }
  std::string_view FilterTableName() const override { return cursor_.TableName(); }
  uint16_t FilterLanguageId() const override { return cursor_.LanguageId(); }
  uint16_t FilterSortId() const override { return cursor_.SortId(); }
  TIndexFile& FilterIndexFile() override { return cursor_.Table().IndexFile(); }
  std::span<const TFieldDescriptor> FilterFields() const override { return fields_; }
  int32_t RecordSlots() override { return cursor_.Table().DataFile().RecordCount(); }
  int32_t FilterRecordSize() const override { return cursor_.RecordSize(); }
  bool ReadFilterRecord(int32_t r, std::vector<uint8_t>& image, bool& deleted) override;
  bool FilterCheckForChanges() override { return cursor_.CheckForChanges(); }
  std::vector<uint16_t> WordIndexFields() override;
  void FilterTextSearchLookup(uint16_t field, std::string_view searchText, TRecordsBitmap& set,
                              bool& restart) override;
  const TKeyLayout& RangeLayout() const override { return noLayout_; }
  const uint8_t* RangeLowKey() const override { return nullptr; }
  const uint8_t* RangeHighKey() const override { return nullptr; }

  // TExpressionOwner, answered by the cursor.
  uint16_t FieldCount() const override { return cursor_.FieldCount(); }
  const TFieldDescriptor& FieldDefinition(uint16_t number) const override {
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
  TDataCursor& cursor_;
  std::string databaseName_;
  std::vector<TFieldDescriptor> fields_;
  TKeyLayout noLayout_;
  std::unique_ptr<TCursorFilters> filters_;
};

}  // namespace vellum
