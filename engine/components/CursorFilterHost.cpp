/*
 * Serves the filter layer from one open cursor and feeds the result back to it. Filters read
 * copied record images and word index hits through the host, and ApplyToCursor gives the cursor
 * their visible set with a callback that computes it again on demand. That callback uses this
 * object, so the destructor withdraws the record set while the cursor is still open.
 */
#include "engine/components/CursorFilterHost.h"

#include "engine/storage/WordIndex.h"

namespace vellum {

TCursorFilterHost::TCursorFilterHost(TDataCursor& cursor, std::string databaseName)
    : cursor_(cursor), databaseName_(std::move(databaseName)) {
  // Field numbers start at 1, so field n ends up at fields_[n - 1].
  for (uint16_t number = 1; number <= cursor.FieldCount(); ++number)
    fields_.push_back(cursor.FieldDefinition(number));
  // Made last, so the host handed over already has its field list.
  filters_ = std::make_unique<TCursorFilters>(*this);
}

TCursorFilterHost::~TCursorFilterHost() {
  // The cursor must not keep a rebuild that calls into filters that are gone.
  if (cursor_.IsOpen() && cursor_.HasRecordSet()) cursor_.SetRecordSet(nullptr);
}

bool TCursorFilterHost::ReadFilterRecord(int32_t r, std::vector<uint8_t>& image, bool& deleted) {
  TDataFile& data = cursor_.Table().DataFile();
  TRecord* record = data.GetRecord(&cursor_, r, TReadDirection::Forward, false, false);
  if (record == nullptr) return false;
  // The bytes are copied out before ReleaseRecord, so the caller's image does not depend on the
  // record.
  image.assign(record->Image(), record->Image() + data.RecordSize());
  deleted = record->Deleted();
  data.ReleaseRecord(record);
  return true;
}

std::vector<uint16_t> TCursorFilterHost::WordIndexFields() {
  std::vector<uint16_t> result;
  const TIndexDescriptor text = cursor_.Table().IndexFile().ReadIndex(kTextSlot);
  for (int i = 0; i < text.FieldCount && i < kMaxIndexFields; ++i)
    result.push_back(text.FieldNumbers[i]);
  return result;
}

void TCursorFilterHost::FilterTextSearchLookup(uint16_t field, std::string_view searchText,
                                               TRecordsBitmap& set, bool& restart) {
  cursor_.WordIndex().TextSearchLookup(field, searchText, set, restart);
}

void TCursorFilterHost::ApplyToCursor() {
  if (!filters_->Filtering()) {
    cursor_.SetRecordSet(nullptr);
    return;
  }
  cursor_.SetRecordSet(&filters_->VisibleSet(), [this](TRecordsBitmap& set) {
    filters_->RecomputeVisibleSet();
    set.AssignFrom(filters_->VisibleSet());
  });
}

}  // namespace vellum
