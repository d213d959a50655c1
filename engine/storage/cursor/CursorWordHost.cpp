/*
 * Answers the word index's questions about its table by forwarding them to the cursor, except for
 * the list of word-indexed fields, which is built from the index file's own descriptor.
 */
#include "engine/storage/cursor/CursorWordHost.h"

#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/text/WordIndexBlobs.h"

namespace vellum {

// The base takes the parameter, not cursor_, because bases are initialised before members; the
// cursor's table must already be set, since Table() dereferences it.
TCursorWordHost::TCursorWordHost(TDataCursor& cursor)
    : TIndexFileWordHost(cursor.Table().IndexFile(), cursor), cursor_(cursor) {}

std::string_view TCursorWordHost::TableName() const {
  return cursor_.TableName();
}
uint16_t TCursorWordHost::LanguageId() const {
  return cursor_.LanguageId();
}
uint16_t TCursorWordHost::SortId() const {
  return cursor_.SortId();
}
const TCharOrderMap& TCursorWordHost::CharOrderMap() const {
  return cursor_.CharOrderMap();
}

std::vector<TTextField> TCursorWordHost::TextIndexFields() const {
  const TIndexDescriptor text = indexFile_.ReadIndex(kWordIndexSlot);
  std::vector<TTextField> fields;
  // The second bound keeps the loop inside FieldNumbers even if the stored count is larger.
  for (int i = 0; i < text.FieldCount && i < kMaxKeyFields; ++i) {
    const uint16_t number = text.FieldNumbers[i];
    // Field numbers count from 1: with 12 fields, 0 and 13 are both skipped.
    if (number < 1 || number > cursor_.FieldCount()) continue;
    const TFieldDescriptor& f = cursor_.FieldDefinition(number);
    fields.push_back({number, f.Type, f.SubType, f.Offset, f.StoredLength});
  }
  return fields;
}

bool TCursorWordHost::MemoWordsExact() const {
  return cursor_.Table().MemoWordsExact();
}
void TCursorWordHost::NoteMemoWithZeroByte() {
  cursor_.Table().NoteMemoWithZeroByte();
}

// The key layout's slot: in record-number order that of "Sys Deleted".
uint8_t TCursorWordHost::CurrentIndex() const {
  // The cursor's own CurrentIndex() can be 255, which is no slot to switch back to.
  return cursor_.Layout.slot;
}

void TCursorWordHost::SetCurrentIndex(uint8_t slot) {
  cursor_.SelectSlot(slot);
}

void TCursorWordHost::OpenBlobValues(uint16_t field, std::vector<TOpenBlobValue>& values) {
  CollectOpenBlobValues(cursor_.OpenBlobs(), field, values);
}

void TCursorWordHost::ReadBlobValue(const uint8_t* image, uint16_t field, std::string& value) {
  cursor_.ReadBlobValue(image, field, value);
}

}  // namespace vellum
