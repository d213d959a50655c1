#include "engine/components/VellumBlobStream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/components/VellumDataSet.h"
#include "engine/support/EngineError.h"

namespace vellum {

using namespace kelvane;

TVellumBlobStream::TVellumBlobStream(TField& field, TVellumDataSet& dataSet, TBlobStreamMode mode)
    : field_(field),
      dataSet_(dataSet),
      fieldNo_(static_cast<uint16_t>(field.FieldNo)),
      buffer_(dataSet.StateBuffer()) {
  const TDataSetState state = dataSet.State();
  const bool editing = state == dsEdit || state == dsInsert;
  auto held = dataSet.heldBlobs_.find(fieldNo_);
  // A value already written for the edited record is the one every stream of it sees.
  if (editing && held != dataSet.heldBlobs_.end() && held->second.modified)
    held_ = &held->second.value;
  if (mode != bmRead) {
    if (field.ReadOnly) DatabaseError("Field " + field.FieldName + " cannot be modified.");
    if (!editing) DatabaseError("Table is not in edit or insert mode.");
    TVellumDataSet::THeldBlob& blob = dataSet.heldBlobs_[fieldNo_];
    if (mode == bmWrite) {
      // Opening for writing truncates the value, whether anything is written or not.
      blob.value.clear();
      blob.modified = true;
    } else if (!blob.modified) {
      dataSet.Cursor().ReadBlobValue(buffer_, fieldNo_, blob.value);
    }
    held_ = &blob.value;
    writable_ = true;
  }
  if (held_ == nullptr) {
    TDataCursor& cursor = dataSet.Cursor();
    try {
      cursor.ReadBlobValue(buffer_, fieldNo_, loaded_);
    } catch (const EVellumEngineError& error) {
      if (error.ErrorCode != VELLUM_KEYORRECDELETED)
        RaiseEngineError(static_cast<uint16_t>(error.ErrorCode), {.field = field.FieldName});
      // The record changed under the reader: take in the changes, read it again, once more.
      cursor.Refresh();
      if (buffer_ == dataSet.ActiveBuffer() && cursor.GetCurrentRecord(dataSet.ActiveBuffer()) != 0)
        RaiseEngineError(VELLUM_KEYORRECDELETED, {.field = field.FieldName});
      try {
        cursor.ReadBlobValue(buffer_, fieldNo_, loaded_);
      } catch (const EVellumEngineError& again) {
        RaiseEngineError(static_cast<uint16_t>(again.ErrorCode), {.field = field.FieldName});
      }
    }
  }
  opened_ = true;
}

TVellumBlobStream::~TVellumBlobStream() {
  if (!modified_) return;
  dataSet_.heldBlobs_[fieldNo_].modified = true;
  try {
    dataSet_.DataEvent(deFieldChange, &field_);
  } catch (const std::exception&) {
    // A change handler that fails cannot raise out of a destructor; the value stays written
    // and the record stays modified.
  }
}

int64_t TVellumBlobStream::Read(void* buffer, int64_t count) {
  const std::string& value = Value();
  // Past the end is not an error: it reads nothing.
  if (count <= 0 || position_ >= static_cast<int64_t>(value.size())) return 0;
  const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(value.size()) - position_);
  std::memcpy(buffer, value.data() + position_, static_cast<size_t>(n));
  position_ += static_cast<int32_t>(n);
  return n;
}

int64_t TVellumBlobStream::Write(const void* buffer, int64_t count) {
  if (!writable_) DatabaseError("Table is not in edit or insert mode.");
  if (count <= 0) return 0;
  if (position_ + count > std::numeric_limits<int32_t>::max())
    RaiseEngineError(VELLUM_INVALIDBLOBOFFSET, {.field = field_.FieldName});
  std::string& value = Value();
  const size_t end = static_cast<size_t>(position_ + count);
  if (value.size() < end) value.resize(end, '\0');
  std::memcpy(value.data() + position_, buffer, static_cast<size_t>(count));
  position_ = static_cast<int32_t>(end);
  modified_ = true;
  return count;
}

int64_t TVellumBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t target = offset;
  if (origin == soCurrent) target = position_ + offset;
  if (origin == soEnd) target = Size() + offset;
  position_ =
      static_cast<int32_t>(std::clamp<int64_t>(target, 0, std::numeric_limits<int32_t>::max()));
  return position_;
}

int64_t TVellumBlobStream::Size() {
  return static_cast<int64_t>(Value().size());
}

}  // namespace vellum
