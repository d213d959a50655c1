/*
 * Serves a filter from one cursor's table, copying record images out of the data file and passing
 * text searches on to the cursor's word index.
 */
#include "tools/vellum/CursorFilterHost.h"

#include <cstring>

#include "engine/storage/IndexKey.h"
#include "engine/storage/Record.h"
#include "engine/storage/WordIndex.h"

namespace kelvane {

using namespace vellum;

TCursorFilterHost::TCursorFilterHost(TDataCursor& cursor)
    : cursor_(cursor), database_(cursor.Table().Directory().Name()) {
  // Field numbers start at 1, so the descriptor of field n ends up at fields_[n - 1].
  for (uint16_t n = 1; n <= cursor.FieldCount(); ++n) fields_.push_back(cursor.FieldDefinition(n));
}

bool TCursorFilterHost::ReadFilterRecord(int32_t r, std::vector<uint8_t>& image, bool& deleted) {
  TDataFile& data = cursor_.Table().DataFile();
  TRecord* record = data.GetRecord(&cursor_, r, TReadDirection::Forward, true, true);
  if (record == nullptr) return false;
  // The image and the deleted flag are copied out before the record is released, so the caller
  // holds nothing of the data file's. When no record is found, both outputs keep their old
  // contents.
  image.assign(record->Image(), record->Image() + record->RecordSize());
  deleted = record->Deleted();
  data.ReleaseRecord(record);
  return true;
}

std::vector<uint16_t> TCursorFilterHost::WordIndexFields() {
  const TIndexDescriptor text = cursor_.Table().IndexFile().ReadIndex(kTextSlot);
  std::vector<uint16_t> numbers;
  for (int i = 0; i < text.FieldCount && i < 16; ++i) numbers.push_back(text.FieldNumbers[i]);
  return numbers;
}

void TCursorFilterHost::FilterTextSearchLookup(uint16_t field, std::string_view searchText,
                                               TRecordsBitmap& set, bool& restart) {
  cursor_.WordIndex().TextSearchLookup(field, searchText, set, restart);
}

}  // namespace kelvane
