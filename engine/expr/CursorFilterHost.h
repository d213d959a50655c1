// TCursorFilterHost: a data cursor's filters. It is the filter host over the cursor (its
// table's index file, data file, word index and range) and hands the visible set to the
// cursor, whose navigation, record count and ordinals then walk it.
//
//   AddFilter / DropFilter / ActivateFilter / DeactivateFilter / ChangeFilterExpression
//        |  recompute the visible set (TCursorFilters)
//        v
//   TDataCursor::SetRecordSet(visible set, rebuild, update)   (no set while nothing filters)
//        ^
//        |  the cursor's SyncView calls rebuild whenever it recomputes its view (a new index,
//        |  a range set or cancelled, changes by another opener); after the cursor's own post
//        |  or delete it calls update for the one record instead
//
// Ownership: made for one open cursor, which outlives it; owns its TCursorFilters. The
// cursor's record set refers back to it (its rebuild and update), so it is destroyed either
// while the cursor closes (which drops the record set) or after Detach.
// Thread use: the cursor's.
// Invariants:
//   1. While Filtering() the cursor holds the visible set as its record set; otherwise it
//      holds none. An update keeps the two equal bit for bit.
//   2. The field definitions are the cursor's own copies (FieldDefinitions), which stay as
//      they are from the cursor's open to its close, so the host keeps no copy of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/Filter.h"
#include "engine/storage/cursor/DataCursor.h"

namespace vellum {

class TCursorFilterHost : public TFilterHost {
 public:
  // Requires: the cursor is open.
  explicit TCursorFilterHost(TDataCursor& cursor);
  ~TCursorFilterHost() override;
  TCursorFilterHost(const TCursorFilterHost&) = delete;
  TCursorFilterHost& operator=(const TCursorFilterHost&) = delete;

  TCursorFilters& Filters() { return filters_; }

  // The cursor operations; each one that changes the visible set gives it to the cursor.
  TFilter* AddFilter(TFilterSource source) { return filters_.AddFilter(std::move(source)); }
  void DropFilter(TFilter* filter);
  void ActivateFilter(TFilter* filter);
  void DeactivateFilter(TFilter* filter);
  void ChangeFilterExpression(TExpToken* tree, TFilter* filter);
  // Takes the record set away from the (open) cursor: every record is in view again.
  void Detach();
  // The filters of the cursor this one was cloned from, copied and in force.
  void CloneFiltersFrom(TCursorFilterHost& other);
  // After the cursor posted or deleted record r; the cursor's view then re-counts.
  void RecordAddedToFilters(int32_t r, const uint8_t* image);
  void RecordRemovedFromFilters(int32_t r);

  // TFilterHost
  std::string_view FilterDatabaseName() const override;
  std::string_view FilterTableName() const override { return cursor_.TableName(); }
  uint16_t FilterLanguageId() const override { return cursor_.LanguageId(); }
  uint16_t FilterSortId() const override { return cursor_.SortId(); }
  TIndexFile& FilterIndexFile() override { return cursor_.Table().IndexFile(); }
  std::span<const TFieldDescriptor> FilterFields() const override {
    return cursor_.FieldDefinitions();
  }
  int32_t RecordSlots() override { return cursor_.Table().DataFile().RecordCount(); }
  int32_t FilterRecordSize() const override { return cursor_.RecordSize(); }
  bool ReadFilterRecord(int32_t r, std::vector<uint8_t>& image, bool& deleted) override;
  bool FilterCheckForChanges() override { return cursor_.CheckForChanges(); }
  std::vector<uint16_t> WordIndexFields() override;
  TIndexAnswer FilterTextSearchAnswer(uint16_t field, std::string_view searchText) override;
  void FilterTextSearchNarrow(uint16_t field, std::string_view searchText, TRecordsBitmap& set,
                              bool& restart) override;
  bool RangeActive() const override { return cursor_.Ranged() && !cursor_.NaturalOrder(); }
  const TKeyLayout& RangeLayout() const override { return cursor_.Layout; }
  const uint8_t* RangeLowKey() const override { return cursor_.RangeLowKey(); }
  const uint8_t* RangeHighKey() const override { return cursor_.RangeHighKey(); }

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
  bool TextSearchMatch(std::string_view searchText, std::string_view fieldText) override;
  uint32_t TextOccurrences(std::string_view searchText, std::string_view fieldText) override;

 private:
  // The cursor's update after its own write of record r (image null: deleted): the filters'
  // sets take the record, and the cursor's copy of the visible set follows.
  void UpdateAfterWrite(int32_t r, const uint8_t* image, TRecordsBitmap& set);
  // Gives the visible set to the cursor, or takes its record set away when nothing filters.
  void Publish();
  // The cursor's rebuild of its record set.
  void Rebuild(TRecordsBitmap& set);

  TDataCursor& cursor_;
  TCursorFilters filters_;
  bool published_ = false;
  bool publishing_ = false;
};

}  // namespace vellum
