/*
 * Runs a data set over one engine cursor. GetRecord copies records into buffers that also carry
 * calculated fields, a record number, a flag and a bookmark, and field access goes to the buffer
 * that the current state selects. Opening makes the cursor before the filter host built on it, and
 * closing frees them in reverse. BLOB values of an edited record wait in heldBlobs_ until
 * InternalPost writes them ahead of the record. TVellumDBDataSet adds the database, which it holds
 * while at least one reason is registered.
 */
#include "engine/components/VellumDataSet.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/components/TableDefs.h"
#include "engine/components/VellumBlobStream.h"
#include "engine/expr/CursorFilterHost.h"
#include "engine/storage/index/IndexKey.h"
#include "engine/storage/table/BcdValue.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/support/EngineError.h"
#include "engine/support/LittleEndian.h"

namespace vellum {

using namespace kelvane;

namespace {

// Bytes 0 to 3 of this block hold the record number and byte 4 the bookmark flag; see WriteInfo.
constexpr int kInfoSize = 8;
constexpr int kBookmarkLengthSize = 2;
constexpr int kKeyBufferCount = 6;
// A bookmark is the cursor's position key: a record number in record-number order, an index
// key otherwise.
constexpr int kMaxBookmark = kMaxKeyLength + 8;

// In these states only calculated fields may be written; SetFieldData uses this to refuse stored
// ones.
bool IsCalculatedState(TDataSetState state) {
  return state == dsCalcFields || state == dsInternalCalc;
}

}  // namespace

// Turns each backslash into a slash, so data\orders becomes data/orders and both spellings name
// the same place.
std::string NormalizeTableSeparators(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// --- TVellumDataSet ---------------------------------------------------------------------------

TVellumDataSet::TVellumDataSet(TComponent* owner) : TDataSet(owner) {}

TVellumDataSet::~TVellumDataSet() {
  // Closing runs this class's InternalClose, which the base destructor can no longer reach.
  if (Active()) {
    try {
      Close();
    } catch (const std::exception&) {
      // A destructor cannot pass the failure on; the cursor is freed below in any case.
    }
  }
  // After a normal close both pointers are already empty and these calls do nothing. The filter
  // host goes first because it was built on the cursor.
  filterHost_.reset();
  cursor_.reset();
}

// Raises on a closed data set instead of returning null, so methods that start with Cursor() need
// no check of their own.
TDataCursor& TVellumDataSet::Cursor() const {
  if (cursor_ == nullptr) DatabaseError("Cannot perform this operation on a closed dataset");
  return *cursor_;
}

void TVellumDataSet::ReadFieldDefs(const TDataCursor& cursor, TFieldDefs& defs) {
  std::vector<TFieldDescriptor> descriptors;
  for (uint16_t number = 1; number <= cursor.FieldCount(); ++number)
    descriptors.push_back(cursor.FieldDefinition(number));
  FieldDefsFromDescriptors(descriptors, defs);
}

void TVellumDataSet::InternalFieldsBound() {
  const TDataCursor& cursor = Cursor();
  for (int i = 0; i < FieldCount(); ++i) {
    TField& field = Fields(i);
    // Calculated fields and fields without a matching cursor field have no descriptor, so they
    // keep their origin and label.
    if (field.FieldKind != fkData || field.FieldNo < 1 || field.FieldNo > cursor.FieldCount())
      continue;
    const TFieldDescriptor& descriptor =
        cursor.FieldDefinition(static_cast<uint16_t>(field.FieldNo));
    // With table name Orders and field Id the origin is Orders.Id.
    field.Origin = cursor.TableName() + "." + descriptor.Name.Get();
    if (AutoDisplayLabels && descriptor.Description.Length() > 0)
      field.DisplayLabel = descriptor.Description.Get();
  }
}

void FieldDefsFromDescriptors(const std::vector<TFieldDescriptor>& descriptors, TFieldDefs& defs) {
  defs.Clear();
  for (const TFieldDescriptor& descriptor : descriptors) {
    // Skipped fields leave gaps: the position of a definition in the list may differ from its
    // field number.
    if (descriptor.NotStored != 0) continue;
    kelvane::TFieldType type = kelvane::ftUnknown;
    int size = 0;
    if (!FieldTypeOfDescriptor(descriptor, type, size)) continue;
    std::string name = descriptor.Name.Get();
    // Definition names must be unique, so repeats get a counter. Of three fields called Name, the
    // second becomes Name_1 and the third Name_2.
    if (defs.IndexOf(name) >= 0) {
      const std::string base = name;
      for (int count = 1;; ++count) {
        name = base + "_" + std::to_string(count);
        if (defs.IndexOf(name) < 0) break;
      }
    }
    TFieldDef& def = defs.Add(name, type, size, descriptor.Required != 0);
    // The stored number is kept, not the list position, because cursor access goes by this number
    // even when earlier fields were skipped.
    def.FieldNo = descriptor.FieldNumber;
    if (type == kelvane::ftBCD) def.Precision = 32;
  }
}

void TVellumDataSet::InternalOpen() {
  // Stands outside the try block: TVellumDBDataSet records a reason only once its database is
  // open, so a failure here leaves no reason to remove.
  AddDatabaseReason(drOpen);
  try {
    cursor_ = CreateCursor();
    if (cursor_ == nullptr) DatabaseError("Error creating table handle.");
    recordSize_ = cursor_->RecordSize();
    bookmarkSize_ = kMaxBookmark;
    SetCanModify(!cursor_->IsReadOnly());
    // These are the only stored fields SetFieldData accepts in dsSetKey. In natural order the list
    // stays empty, so every data field is refused there.
    keyFields_.clear();
    keyCaseInsensitive_ = false;
    if (cursor_->CurrentIndex() != kNaturalOrder) {
      const TIndexDescriptor index =
          cursor_->Table().IndexFile().ReadIndex(cursor_->CurrentIndex());
      for (int i = 0; i < index.FieldCount && i < kMaxIndexFields; ++i)
        keyFields_.push_back(index.FieldNumbers[i]);
      keyCaseInsensitive_ = index.CaseInsensitive != 0;
    }
    beforeEdit_.assign(static_cast<size_t>(recordSize_), 0);
    // Each key buffer is 8 bytes followed by a full record image, which is why the image is
    // reached at data() + 8 here and in StateBuffer.
    keyBuffers_.assign(kKeyBufferCount, std::vector<uint8_t>(static_cast<size_t>(recordSize_) + 8));
    for (auto& key : keyBuffers_) cursor_->InitRecord(key.data() + 8);
    readAhead_ = 1;
    cursor_->First();
    filterHost_ = std::make_unique<TCursorFilterHost>(*cursor_);
    // A filter set while the data set was closed was only stored; its text is parsed here, so a
    // text that does not parse makes the open fail.
    if (!filterText_.empty()) MakeExpressionFilter(filterText_, filterOptions_);
    if (onFilterRecord_) MakeCallbackFilter();
    if (filtered_) ActivateFilters();
  } catch (...) {
    // These pointers came from the filter host, so they are cleared before it goes.
    exprFilter_ = callbackFilter_ = nullptr;
    filterHost_.reset();
    if (cursor_ != nullptr) {
      // Moving the cursor to a local leaves cursor_ empty at once and frees the cursor even when
      // CloseCursor raises. In that case the caller sees the close failure in place of the first
      // one.
      const std::unique_ptr<TDataCursor> cursor = std::move(cursor_);
      try {
        cursor->CloseCursor();
      } catch (...) {
        RemoveDatabaseReason(drOpen);
        throw;
      }
    }
    RemoveDatabaseReason(drOpen);
    throw;
  }
}

void TVellumDataSet::InternalInitFieldDefs() {
  ReadFieldDefs(Cursor(), FieldDefs());
}

void TVellumDataSet::InternalClose() {
  // Filters go before the cursor they work on; the buffers and held BLOB values belong to the open
  // record set and go with it.
  exprFilter_ = callbackFilter_ = nullptr;
  filterHost_.reset();
  keyBuffers_.clear();
  beforeEdit_.clear();
  ClearHeldBlobs();
  if (cursor_ != nullptr) {
    try {
      cursor_->CloseCursor();
    } catch (...) {
      // A failing close still frees the cursor and gives up the database reason before the
      // exception goes on, so the data set is not left half open.
      cursor_.reset();
      RemoveDatabaseReason(drOpen);
      throw;
    }
    cursor_.reset();
  }
  RemoveDatabaseReason(drOpen);
}

int TVellumDataSet::RecordBufferSize() const {
  // The parts lie in this order. With a record of 100 bytes and 20 bytes of calculated fields, the
  // info block starts at 120, the bookmark length at 128 and the bookmark at 130. The accessors
  // below compute the same offsets, so a change here must be made in them too.
  return recordSize_ + CalcFieldsSize() + kInfoSize + kBookmarkLengthSize + bookmarkSize_;
}

void TVellumDataSet::WriteInfo(uint8_t* buffer, int32_t recordNumber, uint8_t flag) const {
  uint8_t* info = buffer + recordSize_ + CalcFieldsSize();
  StoreLE<int32_t>(info, recordNumber);
  info[4] = flag;
}

int32_t TVellumDataSet::BufferRecordNumber(const uint8_t* buffer) const {
  return LoadLE<int32_t>(buffer + recordSize_ + CalcFieldsSize());
}

uint8_t TVellumDataSet::BufferBookmarkFlag(const uint8_t* buffer) const {
  return buffer[recordSize_ + CalcFieldsSize() + 4];
}

void TVellumDataSet::StoreBookmark(uint8_t* buffer) {
  // The bookmark is the cursor's current position, so this must run while the cursor still stands
  // on the record in the buffer.
  const std::vector<uint8_t> bookmark = cursor_->GetBookmark();
  uint8_t* at = buffer + recordSize_ + CalcFieldsSize() + kInfoSize;
  const size_t length = std::min<size_t>(bookmark.size(), static_cast<size_t>(bookmarkSize_));
  StoreLE<uint16_t>(at, static_cast<uint16_t>(length));
  std::memcpy(at + kBookmarkLengthSize, bookmark.data(), length);
}

TBookmark TVellumDataSet::GetBookmarkData(const uint8_t* buffer) {
  const uint8_t* at = buffer + recordSize_ + CalcFieldsSize() + kInfoSize;
  // The stored length tells how much of the bookmark area is in use; a length of 0 gives an empty
  // bookmark.
  const uint16_t length = LoadLE<uint16_t>(at);
  return TBookmark(at + kBookmarkLengthSize, at + kBookmarkLengthSize + length);
}

TGetResult TVellumDataSet::GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) {
  TDataCursor& cursor = Cursor();
  int32_t status = 0;
  const TEdge edge = edge_;
  // The edge counts for one step only. If it stayed set, the next gmNext after First would read
  // the first record again.
  edge_ = TEdge::None;
  try {
    if (mode == gmCurrent || (mode == gmNext && edge == TEdge::First) ||
        (mode == gmPrior && edge == TEdge::Last)) {
      // After First or Last the cursor already stands on the record the step asks for.
      status = cursor.GetCurrentRecord(buffer);
      // On an edge step, a missing current record means the view has nothing in that direction, so
      // it is reported as the end or the beginning. For gmCurrent the status is kept.
      if (status != 0 && mode == gmNext) status = VELLUM_EOF;
      if (status != 0 && mode == gmPrior) status = VELLUM_BOF;
    } else if (mode == gmNext) {
      status = cursor.Next(buffer);
    } else {
      status = cursor.Prior(buffer);
    }
  } catch (const EVellumEngineError&) {
    // Without doCheck, engine failures become grError, both those raised and those returned as a
    // status below.
    if (doCheck) throw;
    return grError;
  }
  if (status == VELLUM_BOF) return grBOF;
  if (status == VELLUM_EOF) return grEOF;
  // No current record (an empty view) is a status too: there is nothing to read that way.
  if (status == VELLUM_NOCURRREC) return mode == gmPrior ? grBOF : grEOF;
  if (status != 0) {
    if (doCheck) RaiseEngineError(static_cast<uint16_t>(status), {.table = cursor.TableName()});
    return grError;
  }
  // Reached only after a successful read, with the cursor on the record just copied, so number and
  // bookmark belong to this buffer.
  WriteInfo(buffer, cursor.CurrentRecordNumber(), bfCurrent);
  StoreBookmark(buffer);
  return grOK;
}

void TVellumDataSet::InternalFirst() {
  // The cursor's First stands on the first record, so the step that follows reads that record
  // instead of moving on.
  Cursor().First();
  edge_ = TEdge::First;
}

void TVellumDataSet::InternalLast() {
  Cursor().Last();
  // The counterpart of InternalFirst: in a view of three records, the first gmPrior after this
  // reads record 3 and the next one record 2.
  edge_ = TEdge::Last;
}

void TVellumDataSet::InternalSetToRecord(const uint8_t* buffer) {
  // The cursor is moved on purpose, so the next step must move on from there and not take the
  // current record as an edge.
  edge_ = TEdge::None;
  const TBookmark bookmark = GetBookmarkData(buffer);
  // An empty bookmark leaves the cursor where it is, and a bookmark that is not found raises
  // nothing here, unlike in InternalGotoBookmark.
  if (!bookmark.empty()) Cursor().GoToBookmark(bookmark);
}

void TVellumDataSet::InternalGotoBookmark(const TBookmark& bookmark) {
  edge_ = TEdge::None;
  if (!Cursor().GoToBookmark(bookmark)) DatabaseError("Record not found");
}

int TVellumDataSet::GetRecordCount() {
  return Cursor().RecordCount();
}

int TVellumDataSet::GetRecNo() {
  // An inserted record has no position until it is posted, so it answers -1, as an empty data set
  // does.
  if (!HasRecord() || State() == dsInsert) return -1;
  // The cursor may stand on another buffered record, so it is moved to the active one before its
  // ordinal is asked.
  InternalSetToRecord(ActiveBuffer());
  return Cursor().GetOrdinal();
}

void TVellumDataSet::SetRecNoInternal(int recNo) {
  edge_ = TEdge::None;
  Cursor().GoToOrdinal(recNo);
}

void TVellumDataSet::InternalRefresh() {
  Cursor().Refresh();
}

// --- editing ----------------------------------------------------------------------------------

void TVellumDataSet::InternalInitRecord(uint8_t* buffer) {
  TDataCursor& cursor = Cursor();
  ClearHeldBlobs();
  // The source is taken over, so it serves one new record only. The clear that follows is needed
  // because a moved-from vector has no guaranteed content.
  const std::vector<uint8_t> previous = std::move(copySource_);
  copySource_.clear();
  if (CopyOnAppend && previous.size() >= static_cast<size_t>(recordSize_)) {
    // The copy carries its own BLOB values: the other record's references are not kept.
    std::memcpy(buffer, previous.data(), static_cast<size_t>(recordSize_));
    // The header describes the source record, so the new record starts with a zero one.
    std::memset(buffer, 0, kRecordHeaderSize);
    for (uint16_t number = 1; number <= cursor.FieldCount(); ++number) {
      const TFieldDescriptor& field = cursor.FieldDefinition(number);
      if (field.Type != ftvBlob) continue;
      std::memset(buffer + field.Offset, 0, static_cast<size_t>(field.StoredLength) + 1);
      THeldBlob& blob = heldBlobs_[number];
      // Read from the source image, since the reference in the new buffer has just been zeroed.
      cursor.ReadBlobValue(previous.data(), number, blob.value);
      // Marks the value for WriteHeldBlobs; without it the post would skip the value and the copy
      // would lose it.
      blob.modified = true;
    }
  } else {
    cursor.InitRecord(buffer);
  }
  // The record has no number yet, hence -1.
  WriteInfo(buffer, -1, bfInserted);
}

void TVellumDataSet::InternalInsert(bool) {
  ClearHeldBlobs();
  // The record a copy starts from; the base class clears the active buffer next.
  copySource_.clear();
  // Taken here because InternalInitRecord, which uses it, runs after the active buffer has been
  // cleared.
  if (CopyOnAppend && HasRecord()) copySource_.assign(ActiveBuffer(), ActiveBuffer() + recordSize_);
}

void TVellumDataSet::InternalEdit() {
  TDataCursor& cursor = Cursor();
  ClearHeldBlobs();
  // A refused edit comes back as a status, not as an exception, so it must be raised here to keep
  // the data set from entering edit state.
  const int32_t status = cursor.BeginEdit(ActiveBuffer());
  if (status != 0) RaiseEngineError(static_cast<uint16_t>(status), {.table = cursor.TableName()});
  // This copy is what StateBuffer returns for dsOldValue while the record is being changed.
  std::memcpy(beforeEdit_.data(), ActiveBuffer(), static_cast<size_t>(recordSize_));
}

void TVellumDataSet::InternalCancel() {
  ClearHeldBlobs();
  // Only InternalEdit calls BeginEdit, so an insert has no edit on the cursor to cancel.
  if (State() == dsEdit) Cursor().CancelEdit();
}

void TVellumDataSet::WriteHeldBlobs() {
  TDataCursor& cursor = Cursor();
  for (auto& [number, blob] : heldBlobs_) {
    // A BLOB stream opened for changing a value but never written leaves an unmodified entry; the
    // stored value is then left alone.
    if (!blob.modified) continue;
    TBlobBuffer& buffer = cursor.OpenBlob(number, ActiveBuffer());
    const auto length = static_cast<int32_t>(blob.value.size());
    // The length is set even when it is 0, which is how an emptied value reaches the table; there
    // are then no bytes to write.
    buffer.SetBlobLength(length);
    if (length > 0)
      buffer.WriteBytes(0, reinterpret_cast<const uint8_t*>(blob.value.data()), length);
  }
}

void TVellumDataSet::InternalPost() {
  TDataCursor& cursor = Cursor();
  // BLOBs go first, because they are opened against the active buffer that the post then stores.
  WriteHeldBlobs();
  if (State() == dsInsert)
    cursor.PostInsert(ActiveBuffer(), true);
  else
    cursor.PostUpdate(ActiveBuffer(), true);
  // Cleared only after the post succeeded: if it raises, the written values are still held for
  // another attempt or a cancel.
  ClearHeldBlobs();
}

void TVellumDataSet::InternalDelete() {
  Cursor().DeleteRecord(ActiveBuffer(), true);
}

// --- field values -----------------------------------------------------------------------------

uint8_t* TVellumDataSet::StateBuffer() {
  switch (State()) {
    case dsFilter:
      // The image CallFilterRecord is testing at the moment, so field reads inside a filter
      // handler see that record and not the active one.
      return const_cast<uint8_t*>(filterImage_);
    case dsOldValue:
      return beforeEdit_.empty() ? ActiveBuffer() : beforeEdit_.data();
    case dsSetKey:
      // Key values are edited in the first key buffer, behind its 8-byte prefix.
      return keyBuffers_.empty() ? ActiveBuffer() : keyBuffers_[0].data() + 8;
    default:
      return ActiveBuffer();
  }
}

bool TVellumDataSet::GetFieldData(const TField& field, void* buffer) {
  uint8_t* record = StateBuffer();
  // False means there is no value to give: no buffer, an unknown field or a blank one. With a null
  // buffer the call only tests whether the field has a value.
  if (record == nullptr) return false;
  if (field.Calculated()) {
    const int offset = CalcFieldOffset(field);
    if (offset < 0) return false;
    const uint8_t* at = record + CalcFieldsOffset() + offset;
    // The first byte of a calculated field tells whether it has a value; the value itself follows
    // it.
    if (at[0] == 0) return false;
    if (buffer != nullptr) std::memcpy(buffer, at + 1, static_cast<size_t>(field.DataSize()));
    return true;
  }
  if (field.FieldNo < 1 || field.FieldNo > Cursor().FieldCount()) return false;
  uint8_t value[kMaxKeyLength + 16] = {};
  const bool blank = Cursor().GetField(static_cast<uint16_t>(field.FieldNo), record, value);
  if (blank) return false;
  if (buffer != nullptr) {
    const TFieldDescriptor& descriptor =
        Cursor().FieldDefinition(static_cast<uint16_t>(field.FieldNo));
    if (descriptor.Type == ftvBcd) {
      // The field's form is a double; the record holds the BCD digits.
      const double amount = static_cast<double>(BcdToCurrency(value)) / 10000.0;
      // The digits pass through a whole number of ten-thousandths: 12.5 comes as 125000 and leaves
      // as 12.5.
      std::memcpy(buffer, &amount, sizeof amount);
      return true;
    }
    size_t size = static_cast<size_t>(field.DataSize());
    if (field.DataType() == ftString || field.DataType() == ftFixedChar) {
      // The stored text and its terminator; the field's buffer is Size + 1 bytes.
      size = std::min<size_t>(size, descriptor.StoredLength);
      // Clears the whole field buffer first, so nothing is left behind a text shorter than the
      // buffer.
      std::memset(buffer, 0, static_cast<size_t>(field.DataSize()));
    }
    std::memcpy(buffer, value, size);
  }
  return true;
}

void TVellumDataSet::SetFieldData(TField& field, const void* buffer) {
  const TDataSetState state = State();
  if (state != dsEdit && state != dsInsert && state != dsSetKey && state != dsCalcFields &&
      state != dsFilter && state != dsNewValue && state != dsInternalCalc)
    DatabaseError("Table is not in edit or insert mode.");
  // A search key can only hold fields of the current index, whose numbers InternalOpen collected.
  if (state == dsSetKey && field.FieldKind == fkData &&
      std::find(keyFields_.begin(), keyFields_.end(), field.FieldNo) == keyFields_.end())
    DatabaseError("Field " + field.FieldName + " is not in the current index.");
  uint8_t* record = StateBuffer();
  if (field.Calculated()) {
    const int offset = CalcFieldOffset(field);
    if (offset < 0 || record == nullptr) return;
    uint8_t* at = record + CalcFieldsOffset() + offset;
    // A null buffer blanks the field: the flag becomes 0 and the value bytes are zeroed.
    at[0] = buffer != nullptr ? 1 : 0;
    if (buffer != nullptr)
      std::memcpy(at + 1, buffer, static_cast<size_t>(field.DataSize()));
    else
      std::memset(at + 1, 0, static_cast<size_t>(field.DataSize()));
  } else {
    if (IsCalculatedState(state)) DatabaseError("Table is not in edit or insert mode.");
    // A read-only field still takes values for a search key or in filter state, since neither
    // changes the record being edited.
    if (field.ReadOnly && state != dsSetKey && state != dsFilter)
      DatabaseError("Field " + field.FieldName + " cannot be modified.");
    if (field.FieldNo < 1 || field.FieldNo > Cursor().FieldCount()) return;
    if (buffer != nullptr && (field.DataType() == ftString || field.DataType() == ftFixedChar)) {
      // The text is cut at the field's size and at a zero byte before it reaches the record.
      std::string text(
          static_cast<const char*>(buffer),
          strnlen(static_cast<const char*>(buffer), static_cast<size_t>(field.Size())));
      // The cut text may have lost its terminator, so one is added before SetField gets it.
      text.push_back('\0');
      Cursor().SetField(static_cast<uint16_t>(field.FieldNo), record, text.data());
    } else if (buffer != nullptr && field.DataType() == ftBCD) {
      double amount = 0;
      std::memcpy(&amount, buffer, sizeof amount);
      uint8_t stored[kBcdStoredLength] = {};
      // Rounds to four decimals: 12.34567 becomes 123457 ten-thousandths, which reads back as
      // 12.3457.
      CurrencyToBcd(std::llround(amount * 10000.0), stored);
      Cursor().SetField(static_cast<uint16_t>(field.FieldNo), record, stored);
    } else {
      Cursor().SetField(static_cast<uint16_t>(field.FieldNo), record, buffer);
    }
  }
  // No change is signalled in these states, so computing fields or testing a filter does not look
  // like an edit.
  if (state != dsCalcFields && state != dsFilter && state != dsNewValue)
    DataEvent(deFieldChange, &field);
}

std::unique_ptr<TStream> TVellumDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  // Called only for its check: it raises on a closed data set before a stream is made.
  Cursor();
  return std::make_unique<TVellumBlobStream>(field, *this, mode);
}

// --- filters ----------------------------------------------------------------------------------

void TVellumDataSet::MakeExpressionFilter(const std::string& text, TFilterOptions options) {
  if (text.empty()) {
    // Only the pointer is cleared. A caller replacing a filter must have saved the old pointer to
    // drop that filter afterwards.
    exprFilter_ = nullptr;
    return;
  }
  TFilterSource source;
  source.text = text;
  source.ignoreCase = (options & foCaseInsensitive) != 0;
  source.noPartialCompare = (options & foNoPartialCompare) != 0;
  // A text that does not parse raises here and leaves the filter that was made before.
  exprFilter_ = filterHost_->AddFilter(source);
}

bool TVellumDataSet::CallFilterRecord(const uint8_t* image) {
  bool accept = true;
  // Saved and put back at the end, so a nested call leaves the outer call's image in place.
  const uint8_t* previousImage = filterImage_;
  filterImage_ = image;
  // In dsFilter, StateBuffer returns filterImage_, so the image has to be set before the handler
  // runs.
  const TDataSetState previous = SetTempState(dsFilter);
  try {
    if (onFilterRecord_) onFilterRecord_(*this, accept);
  } catch (const std::exception& error) {
    // The handler's failure is the application's to show; the record counts as accepted.
    accept = true;
    if (OnFilterRecordError) {
      try {
        OnFilterRecordError(*this, error);
      } catch (const std::exception&) {
        // Showing the failure failed as well: the filter still goes on with the next record.
      }
    }
  }
  RestoreState(previous);
  filterImage_ = previousImage;
  return accept;
}

void TVellumDataSet::MakeCallbackFilter() {
  callbackFilter_ = nullptr;
  TFilterSource source;
  source.dataSet = this;
  source.afterOthers = true;
  // The lambda captures nothing; it gets the data set back through the pointer stored in
  // source.dataSet.
  source.callback = [](void* dataSet, TFilterHost&, const uint8_t* record, int32_t) {
    return static_cast<TVellumDataSet*>(dataSet)->CallFilterRecord(record);
  };
  callbackFilter_ = filterHost_->AddFilter(source);
}

void TVellumDataSet::ActivateFilters() {
  if (exprFilter_ != nullptr) filterHost_->ActivateFilter(exprFilter_);
  if (callbackFilter_ != nullptr) filterHost_->ActivateFilter(callbackFilter_);
}

void TVellumDataSet::DeactivateFilters() {
  // The reverse of the order in ActivateFilters. Either filter may be missing, so both are tested.
  if (callbackFilter_ != nullptr) filterHost_->DeactivateFilter(callbackFilter_);
  if (exprFilter_ != nullptr) filterHost_->DeactivateFilter(exprFilter_);
}

void TVellumDataSet::SetFilter(const std::string& text) {
  if (!Active()) {
    // Without a cursor there is nothing to filter; the text is kept and InternalOpen makes the
    // filter from it.
    TDataSet::SetFilter(text);
    return;
  }
  CheckBrowseMode();
  if (text != filterText_) {
    // The new filter is made (and its text parsed) before the old one goes, so a text that
    // does not parse leaves the old filter in force.
    TFilter* old = exprFilter_;
    MakeExpressionFilter(text, filterOptions_);
    TFilter* made = exprFilter_;
    if (old != nullptr) filterHost_->DropFilter(old);
    // An empty text leaves made null: the old filter is gone and none takes its place.
    if (filtered_ && made != nullptr) filterHost_->ActivateFilter(made);
  }
  // Stored only after the new filter was made, so a text that fails to parse does not replace the
  // old text either.
  TDataSet::SetFilter(text);
  if (filtered_) First();
}

void TVellumDataSet::SetFilterOptions(TFilterOptions options) {
  if (!Active()) {
    TDataSet::SetFilterOptions(options);
    return;
  }
  CheckBrowseMode();
  if (options != filterOptions_) {
    TFilter* old = exprFilter_;
    // The options are fixed when a filter is made, so a change means making it again from the same
    // text. As in SetFilter, the old one is dropped only once the new one exists.
    MakeExpressionFilter(filterText_, options);
    TFilter* made = exprFilter_;
    if (old != nullptr) filterHost_->DropFilter(old);
    if (filtered_ && made != nullptr) filterHost_->ActivateFilter(made);
  }
  TDataSet::SetFilterOptions(options);
  if (filtered_) First();
}

void TVellumDataSet::SetFiltered(bool filtered) {
  if (!Active()) {
    TDataSet::SetFiltered(filtered);
    return;
  }
  CheckBrowseMode();
  // Switching only on a real change keeps filters from being activated or deactivated twice.
  if (filtered != filtered_) {
    if (filtered)
      ActivateFilters();
    else
      DeactivateFilters();
  }
  TDataSet::SetFiltered(filtered);
  // The record that was current may no longer be visible, so the data set starts again at the
  // first one.
  First();
}

void TVellumDataSet::SetOnFilterRecord(TFilterRecordEvent handler) {
  TDataSet::SetOnFilterRecord(std::move(handler));
  // A new handler may accept other records: the callback filter is made again.
  if (!Active()) return;
  CheckBrowseMode();
  if (callbackFilter_ != nullptr) {
    filterHost_->DropFilter(callbackFilter_);
    callbackFilter_ = nullptr;
  }
  // An empty handler removes filtering by callback: the old filter has been dropped and
  // callbackFilter_ stays null.
  if (onFilterRecord_) {
    MakeCallbackFilter();
    if (filtered_) filterHost_->ActivateFilter(callbackFilter_);
  }
  if (filtered_) First();
}

bool TVellumDataSet::FindRecord(bool restart, bool goForward) {
  CheckBrowseMode();
  if (filtered_) {
    if (restart) {
      if (goForward)
        First();
      else
        Last();
      return HasRecord();
    }
    // With filters on, the cursor shows only passing records, so one step in the wanted direction
    // is the whole search.
    return MoveBy(goForward ? 1 : -1) != 0;
  }
  // Not filtered: the filters are switched on only to learn which records pass them; the
  // search then steps through every record from the current one, so it starts where the
  // current record is, whether that one passes or not.
  ActivateFilters();
  // A copy of the visible set, since it is still needed after the filters are switched off again.
  TRecordsBitmap passing;
  bool filtering = false;
  try {
    filtering = filterHost_->Filters().Filtering();
    if (filtering) passing.AssignFrom(filterHost_->Filters().VisibleSet());
  } catch (...) {
    // The filters were switched on just for this search, so they are switched off on failure too.
    DeactivateFilters();
    throw;
  }
  DeactivateFilters();
  // Puts the cursor back on the record the user sees, so the steps below count from there.
  if (HasRecord()) InternalSetToRecord(ActiveBuffer());
  const TBookmark start = GetBookmark();
  auto passes = [&] {
    return !filtering || passing.IsIncluded(BufferRecordNumber(ActiveBuffer()));
  };
  // A restart tests the first or last record itself; otherwise the search begins with the
  // neighbour. With record 3 of 5 current and 3 and 5 passing, a forward search skips 4 and stops
  // at 5.
  if (restart) {
    if (goForward)
      First();
    else
      Last();
    if (HasRecord() && passes()) return true;
  }
  while (HasRecord() && MoveBy(goForward ? 1 : -1) != 0)
    if (passes()) return true;
  // Nothing found: the record that was current stays current.
  if (!start.empty()) GotoBookmark(start);
  return false;
}

// --- TVellumDBDataSet -------------------------------------------------------------------------

TVellumDBDataSet::TVellumDBDataSet(TComponent* owner) : TVellumDataSet(owner) {}

TVellumDBDataSet::~TVellumDBDataSet() {
  // Closed here because in the base destructor this class's RemoveDatabaseReason can no longer be
  // reached, and the database would not be released.
  if (Active()) {
    try {
      Close();
    } catch (const std::exception&) {
      // See TVellumDataSet's destructor.
    }
  }
  if (database_ != nullptr) {
    // Drops whatever reasons are left, since a data set may hold its database without being open.
    reasons_.clear();
    database_->RemoveDataSet(*this);
    if (database_->Session() != nullptr) database_->Session()->CloseDatabase(*database_);
    database_ = nullptr;
  }
}

void TVellumDBDataSet::SetDatabaseName(const std::string& name) {
  CheckInactive();
  // An inactive data set can still hold a database for another reason, so being closed is not
  // enough to change the name.
  if (database_ != nullptr) DatabaseError("Cannot perform this operation on an open database.");
  databaseName_ = NormalizeTableSeparators(name);
}

void TVellumDBDataSet::SetSessionName(const std::string& name) {
  // Setting the same name again is allowed even while the data set is open.
  if (name == sessionName_) return;
  CheckInactive();
  sessionName_ = name;
}

void TVellumDBDataSet::AddDatabaseReason(int reason) {
  if (reasons_.count(reason) != 0) return;
  // Only the first reason opens the database and registers the data set; later ones are just
  // recorded, and a repeated one changes nothing.
  if (reasons_.empty()) {
    TVellumSession& session = Sessions().SessionByName(sessionName_);
    TVellumDatabase& database = session.OpenDatabase(databaseName_, Owner());
    database_ = &database;
    database.AddDataSet(*this);
  }
  // Recorded last, so a failed open leaves no reason behind and the next call tries again.
  reasons_.insert(reason);
}

void TVellumDBDataSet::RemoveDatabaseReason(int reason) {
  // Releases only with the last reason: with two held, removing one keeps the database, and
  // removing a reason that is not held does nothing.
  if (reasons_.erase(reason) == 0 || !reasons_.empty() || database_ == nullptr) return;
  TVellumDatabase* database = database_;
  // Cleared before the release, so from here on EngineDirectory raises instead of using a database
  // that is being given up.
  database_ = nullptr;
  database->RemoveDataSet(*this);
  if (database->Session() != nullptr) database->Session()->CloseDatabase(*database);
}

TDataDirectory& TVellumDBDataSet::EngineDirectory() const {
  if (database_ == nullptr) DatabaseError("Cannot perform this operation on a closed database.");
  return database_->EngineDirectory();
}

}  // namespace vellum
