/*
 * Drives a dataset through its states (inactive, browse, edit, insert) and moves it over the
 * records that a descendant delivers through GetRecord and the Internal methods. One record is
 * shown at a time, in activeBuffer_; FetchInto reads into scratchBuffer_ and swaps the two only on
 * success. The descendant's cursor may have run past the shown record, which cursorAway_ notes and
 * SyncCursor puts right before the next relative step or change. Moves and new edits pass through
 * CheckBrowseMode first, which settles a pending edit, and changes end in Resync, which reads the
 * shown record anew.
 */
#include "platform/dataset/DataSet.h"

#include <algorithm>
#include <cstring>

namespace kelvane {
namespace {

// Runs `step`; an EDatabaseError goes to `handler`, which may ask for a retry (daRetry), a
// silent end (daAbort) or the error itself (daFail, the default).
template <class Step>
void CheckOperation(TDataSet& dataSet, const TDataSetErrorEvent& handler, Step step) {
  for (;;) {
    try {
      step();
      return;
    } catch (EDatabaseError& error) {
      if (!handler) throw;
      // Set afresh for each failure, so a handler that leaves the action alone lets the error
      // through, even after earlier retries.
      TDataAction action = daFail;
      handler(dataSet, error, action);
      if (action == daRetry) continue;
      if (action == daAbort) throw EAbort();
      throw;
    }
  }
}

}  // namespace

// Counts dsSetKey as well, so Cancel also ends key entry; CheckEditMode and Post take only dsEdit
// and dsInsert.
bool IsEditState(TDataSetState state) {
  return state == dsEdit || state == dsInsert || state == dsSetKey;
}

TDataSet::TDataSet(TComponent* owner) : TComponent(owner) {}

// A descendant closes itself in its own destructor: InternalClose is its to run.
TDataSet::~TDataSet() = default;

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError("Cannot perform this operation on a closed dataset");
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError("Cannot perform this operation on an open dataset");
}

void TDataSet::CheckEditMode() const {
  if (state_ != dsEdit && state_ != dsInsert) DatabaseError("Dataset not in edit or insert mode");
}

TField* TDataSet::FindField(const std::string& name) const {
  for (const auto& field : fields_)
    if (SameText(field->FieldName, name)) return field.get();
  return nullptr;
}

TField& TDataSet::FieldByName(const std::string& name) const {
  TField* field = FindField(name);
  if (field == nullptr) DatabaseError("Field '" + name + "' not found");
  return *field;
}

TField& TDataSet::AddField(std::unique_ptr<TField> field) {
  // Offsets and buffer sizes are worked out from the field list at opening, so the list may grow
  // only while closed.
  CheckInactive();
  if (field->FieldName.empty()) DatabaseError("Field name missing");
  if (FindField(field->FieldName) != nullptr)
    DatabaseError("Duplicate field name '" + field->FieldName + "'");
  field->dataSet_ = this;
  fields_.push_back(std::move(field));
  // Marks the list as the caller's own: BindFields(false) then keeps it at closing.
  defaultFields_ = false;
  return *fields_.back();
}

void TDataSet::Loaded() {
  TComponent::Loaded();
  if (streamedActive_) {
    streamedActive_ = false;
    SetActive(true);
  }
}

void TDataSet::SetActive(bool active) {
  if (IsLoading()) {
    streamedActive_ = active;
    return;
  }
  if (active == Active()) return;
  if (active)
    DoOpen();
  else
    DoClose();
}

// The order matters: default fields need the definitions, binding needs the fields, and the
// buffers are sized once binding has added up the calculated fields. Errors inside the try leave
// the dataset closed; one from AfterOpen comes too late for that and leaves it open.
void TDataSet::DoOpen() {
  Run(BeforeOpen);
  state_ = dsOpening;
  try {
    InternalOpen();
    InternalInitFieldDefs();
    if (fields_.empty()) CreateDefaultFields();
    BindFields(true);
    InternalFieldsBound();
    activeBuffer_.assign(static_cast<size_t>(RecordBufferSize()), 0);
    scratchBuffer_.assign(activeBuffer_.size(), 0);
    state_ = dsBrowse;
    modified_ = false;
    InternalFirst();
    cursorAway_ = false;
    const bool found = FetchInto(gmNext);
    SetStateAndRecord(found, true, !found);
  } catch (...) {
    // Undo the half-made opening, then let the failure reach the caller.
    state_ = dsInactive;
    // The failure may have come before the cursor was open, or after.
    if (IsCursorOpen()) InternalClose();
    BindFields(false);
    throw;
  }
  Run(AfterOpen);
}

void TDataSet::DoClose() {
  // Cancels rather than posts: changes not yet posted are dropped by closing.
  if (IsEditState(state_)) Cancel();
  Run(BeforeClose);
  state_ = dsInactive;
  InternalClose();
  BindFields(false);
  activeBuffer_.clear();
  scratchBuffer_.clear();
  savedBuffer_.clear();
  SetStateAndRecord(false, true, true);
  modified_ = false;
  Run(AfterClose);
}

void TDataSet::CreateDefaultFields() {
  for (int i = 0; i < fieldDefs_.Count(); ++i) {
    const TFieldDef& def = fieldDefs_[i];
    std::unique_ptr<TField> field = CreateFieldForType(def.DataType, def.Size);
    // A definition whose type gives no field object is left out; the dataset still opens.
    if (field == nullptr) continue;
    field->FieldName = def.Name;
    field->FieldNo = def.FieldNo;
    field->Required = def.Required;
    field->dataSet_ = this;
    fields_.push_back(std::move(field));
  }
  defaultFields_ = true;
}

// Lays out the calculated fields one after another, each taking one byte more than its data. With
// data sizes 4 and 8 the offsets are 0 and 5 and the total is 14; data fields keep offset -1.
// Unbinding drops default fields, so that the next opening makes them from the definitions it
// finds then.
void TDataSet::BindFields(bool binding) {
  calcOffsets_.assign(fields_.size(), -1);
  calcFieldsSize_ = 0;
  if (!binding) {
    if (defaultFields_) {
      fields_.clear();
      defaultFields_ = false;
    }
    return;
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    TField& field = *fields_[i];
    field.dataSet_ = this;
    if (field.FieldKind == fkData) {
      const int index = fieldDefs_.IndexOf(field.FieldName);
      if (index < 0) DatabaseError("Field '" + field.FieldName + "' not found");
      field.FieldNo = fieldDefs_[index].FieldNo;
    } else {
      calcOffsets_[i] = calcFieldsSize_;
      calcFieldsSize_ += 1 + field.DataSize();
    }
  }
}

int TDataSet::CalcFieldOffset(const TField& field) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].get() == &field) return calcOffsets_[i];
  return -1;
}

void TDataSet::CalculateFields(uint8_t* buffer) {
  if (calcFieldsSize_ == 0) return;
  // Cleared before the handler runs, so a field it does not set holds no value left from an
  // earlier calculation.
  std::memset(buffer + CalcFieldsOffset(), 0, static_cast<size_t>(calcFieldsSize_));
  if (!OnCalcFields) return;
  const TDataSetState previous = SetTempState(dsCalcFields);
  try {
    OnCalcFields(*this);
  } catch (...) {
    RestoreState(previous);
    throw;
  }
  RestoreState(previous);
}

TDataSetState TDataSet::SetTempState(TDataSetState state) {
  const TDataSetState previous = state_;
  state_ = state;
  return previous;
}

void TDataSet::RestoreState(TDataSetState previous) {
  state_ = previous;
}

// Without a record both ends are reported, whatever the caller passes.
void TDataSet::SetStateAndRecord(bool hasRecord, bool bof, bool eof) {
  hasRecord_ = hasRecord;
  bof_ = hasRecord ? bof : true;
  eof_ = hasRecord ? eof : true;
}

bool TDataSet::FetchInto(TGetMode mode) {
  // After a swap this buffer holds the previously shown record; a failed fetch leaves
  // activeBuffer_ as it was.
  std::fill(scratchBuffer_.begin(), scratchBuffer_.end(), 0);
  if (GetRecord(scratchBuffer_.data(), mode, true) != grOK) return false;
  // The swap comes before the calculation because OnCalcFields is given the dataset, not a buffer.
  activeBuffer_.swap(scratchBuffer_);
  CalculateFields(activeBuffer_.data());
  return true;
}

void TDataSet::SyncCursor() {
  if (cursorAway_ && hasRecord_) InternalSetToRecord(activeBuffer_.data());
  cursorAway_ = false;
}

// Tries the record at the cursor, then the one after, then the one before. After deleting the last
// of three records, the first two tries fail and the second record is shown; when all three fail,
// the dataset counts as empty.
void TDataSet::Resync() {
  cursorAway_ = false;
  if (FetchInto(gmCurrent) || FetchInto(gmNext) || FetchInto(gmPrior)) {
    SetStateAndRecord(true, false, false);
  } else {
    SetStateAndRecord(false, true, true);
  }
}

void TDataSet::First() {
  CheckBrowseMode();
  Run(BeforeScroll);
  InternalFirst();
  cursorAway_ = false;
  const bool found = FetchInto(gmNext);
  SetStateAndRecord(found, true, !found);
  Run(AfterScroll);
}

void TDataSet::Last() {
  CheckBrowseMode();
  Run(BeforeScroll);
  InternalLast();
  cursorAway_ = false;
  const bool found = FetchInto(gmPrior);
  SetStateAndRecord(found, !found, true);
  Run(AfterScroll);
}

void TDataSet::Next() {
  if (!eof_) MoveBy(1);
}

void TDataSet::Prior() {
  if (!bof_) MoveBy(-1);
}

// Returns the signed number of records really passed. From record 8 of 10, MoveBy(5) fetches 9 and
// 10, fails on the third step, sets eof_ and returns 2, with record 10 still shown.
int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  if (distance == 0 || !hasRecord_) return 0;
  Run(BeforeScroll);
  SyncCursor();
  int moved = 0;
  const bool forward = distance > 0;
  const int steps = forward ? distance : -distance;
  while (moved < steps) {
    if (!FetchInto(forward ? gmNext : gmPrior)) {
      (forward ? eof_ : bof_) = true;
      // The failed fetch took the cursor off the shown record; without this note a following step
      // back would start from the wrong place.
      cursorAway_ = true;
      break;
    }
    ++moved;
    (forward ? bof_ : eof_) = false;
    (forward ? eof_ : bof_) = false;
  }
  Run(AfterScroll);
  return forward ? moved : -moved;
}

int TDataSet::RecordCount() {
  CheckActive();
  return GetRecordCount();
}

int TDataSet::GetRecordCount() {
  DatabaseError("Operation not supported");
}

int TDataSet::RecNo() {
  CheckActive();
  return GetRecNo();
}

int TDataSet::GetRecNo() {
  return -1;
}

void TDataSet::SetRecNoInternal(int) {
  DatabaseError("Operation not supported");
}

void TDataSet::SetRecNo(int recNo) {
  CheckBrowseMode();
  Run(BeforeScroll);
  SetRecNoInternal(recNo);
  Resync();
  Run(AfterScroll);
}

TBookmark TDataSet::GetBookmark() {
  CheckActive();
  if (!hasRecord_) return TBookmark();
  return GetBookmarkData(activeBuffer_.data());
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  // Leaves before CheckBrowseMode, so an empty bookmark does not disturb a pending edit.
  if (bookmark.empty()) return;
  CheckBrowseMode();
  Run(BeforeScroll);
  InternalGotoBookmark(bookmark);
  cursorAway_ = false;
  // Takes only the bookmarked record itself, with no fallback to a neighbour as in Resync.
  if (!FetchInto(gmCurrent)) DatabaseError("Record not found");
  SetStateAndRecord(true, false, false);
  Run(AfterScroll);
}

bool TDataSet::BookmarkValid(const TBookmark& bookmark) {
  return !bookmark.empty();
}

// Orders bookmarks by their own values, not by looking up where their records stand.
int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  if (a == b) return 0;
  return a < b ? -1 : 1;
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  Run(BeforeRefresh);
  SyncCursor();
  InternalRefresh();
  Resync();
  Run(AfterRefresh);
}

// Posts a pending edit only if something was changed, otherwise cancels it. An error from Post
// passes on and so stops the move or edit that called this.
void TDataSet::CheckBrowseMode() {
  CheckActive();
  if (state_ == dsEdit || state_ == dsInsert) {
    if (modified_)
      Post();
    else
      Cancel();
  } else if (state_ == dsSetKey) {
    Cancel();
  }
}

void TDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  CheckBrowseMode();
  if (!canModify_) DatabaseError("Cannot modify a read-only dataset");
  // With no record to edit, editing starts a new one instead.
  if (!hasRecord_) {
    Append();
    return;
  }
  Run(BeforeEdit);
  SyncCursor();
  CheckOperation(*this, OnEditError, [&] { InternalEdit(); });
  // Reached only once InternalEdit has succeeded; a failed or aborted start leaves the state at
  // dsBrowse.
  state_ = dsEdit;
  modified_ = false;
  Run(AfterEdit);
}

void TDataSet::Append() { DoInsert(true); }
void TDataSet::Insert() { DoInsert(false); }

void TDataSet::DoInsert(bool append) {
  CheckBrowseMode();
  if (!canModify_) DatabaseError("Cannot modify a read-only dataset");
  Run(BeforeInsert);
  SyncCursor();
  // Kept for Cancel, which shows this record again when the insert is given up.
  savedBuffer_ = activeBuffer_;
  savedHasRecord_ = hasRecord_;
  InternalInsert(append);
  std::fill(activeBuffer_.begin(), activeBuffer_.end(), 0);
  InternalInitRecord(activeBuffer_.data());
  state_ = dsInsert;
  modified_ = false;
  try {
    Run(OnNewRecord);
  } catch (...) {
    // An error in OnNewRecord gives up the new record, and the dataset is back on the saved one.
    Cancel();
    throw;
  }
  Run(AfterInsert);
}

void TDataSet::Post() {
  CheckActive();
  if (state_ != dsEdit && state_ != dsInsert) return;
  // Runs before the required-field check, so the handler can still fill in missing values.
  Run(BeforePost);
  for (const auto& field : fields_) {
    if (field->FieldKind == fkData && field->Required && !field->ReadOnly &&
        field->DataType() != ftAutoInc && field->IsNull())
      DatabaseError("Field '" + field->DisplayName() + "' must have a value");
  }
  // On failure the lines below are skipped: the state stays dsEdit or dsInsert and the entered
  // values remain for another try.
  CheckOperation(*this, OnPostError, [&] { InternalPost(); });
  state_ = dsBrowse;
  modified_ = false;
  savedBuffer_.clear();
  Resync();
  Run(AfterPost);
}

void TDataSet::Cancel() {
  if (!IsEditState(state_)) return;
  Run(BeforeCancel);
  // Read before the state is reset, as the choice below depends on it.
  const bool wasInsert = state_ == dsInsert;
  InternalCancel();
  state_ = dsBrowse;
  modified_ = false;
  if (wasInsert) {
    activeBuffer_ = savedBuffer_;
    savedBuffer_.clear();
    hasRecord_ = savedHasRecord_;
    if (hasRecord_) {
      // The cursor must stand on the saved record first, because Resync begins with the record at
      // the cursor.
      InternalSetToRecord(activeBuffer_.data());
      Resync();
    } else {
      SetStateAndRecord(false, true, true);
    }
  } else {
    Resync();
  }
  Run(AfterCancel);
}

void TDataSet::Delete() {
  CheckActive();
  // A record not yet posted has nothing stored to delete, so giving up the insert is enough.
  if (state_ == dsInsert || state_ == dsSetKey) {
    Cancel();
    return;
  }
  if (!hasRecord_) DatabaseError("Cannot perform this operation on an empty dataset");
  if (!canModify_) DatabaseError("Cannot modify a read-only dataset");
  Run(BeforeDelete);
  Run(BeforeScroll);
  SyncCursor();
  CheckOperation(*this, OnDeleteError, [&] { InternalDelete(); });
  state_ = dsBrowse;
  modified_ = false;
  Resync();
  Run(AfterDelete);
  Run(AfterScroll);
}

// This setter and the three below only store their value; they fetch no record.
void TDataSet::SetFilter(const std::string& text) {
  filterText_ = text;
}
void TDataSet::SetFiltered(bool filtered) {
  filtered_ = filtered;
}
void TDataSet::SetFilterOptions(TFilterOptions options) {
  filterOptions_ = options;
}
void TDataSet::SetOnFilterRecord(TFilterRecordEvent handler) {
  onFilterRecord_ = std::move(handler);
}

// The first argument is true to search from an end of the dataset and false to go on from the
// current place; the second is true for forward. FindLast thus passes true, false.
bool TDataSet::FindRecord(bool, bool) {
  DatabaseError("Operation not supported");
}

bool TDataSet::FindFirst() {
  return FindRecord(true, true);
}
bool TDataSet::FindLast() {
  return FindRecord(true, false);
}
bool TDataSet::FindNext() {
  return FindRecord(false, true);
}
bool TDataSet::FindPrior() {
  return FindRecord(false, false);
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField& field, TBlobStreamMode) {
  DatabaseError("Field '" + field.FieldName + "' cannot be read as a BLOB");
}

void TDataSet::DataEvent(TDataEvent event, TField* field) {
  if (event != deFieldChange || field == nullptr) return;
  // Changes made in other states, such as dsCalcFields, do not count as edits, yet OnChange still
  // runs for them.
  if (state_ == dsEdit || state_ == dsInsert) modified_ = true;
  if (field->OnChange) field->OnChange(*field);
}

}  // namespace kelvane
