// TDataSet: the class library's data-set model, the base of every data access component.
//
// A data set is a component that, while active, stands on one record of an ordered set of
// records and exposes that record's columns as fields. It keeps one active record buffer;
// the descendant fills it from its cursor (GetRecord) and reads and writes field values in it
// (GetFieldData, SetFieldData), choosing the buffer by State(). Navigation, editing and the
// event order are this class's; the descendant supplies the Internal* steps.
//
//            Open                 Edit                 Post/Cancel
//   dsInactive ----> dsBrowse  <-------> dsEdit      (InternalEdit / InternalPost, InternalCancel)
//        ^   Close      |  ^   Append/Insert
//        +--------------+  +-------> dsInsert       (InternalInsert, InternalInitRecord)
//   Temporary states (dsFilter, dsCalcFields, dsSetKey, ...) are entered with SetTempState and
//   left with RestoreState while the descendant evaluates a record.
//
// Position: Bof() is true after First and after a Prior that found no earlier record; Eof()
// after Last and after a Next that found no later one; both when there is no record. A move
// that fails leaves the current record in place (the cursor is put back on it before the next
// operation through InternalSetToRecord).
//
// Ownership: the data set owns its fields (persistent ones added before opening, default ones
// made at opening from FieldDefs and freed at closing), its FieldDefs and IndexDefs.
// Thread use: one thread at a time.
// Invariants:
//   1. State() is dsInactive exactly while the cursor is closed.
//   2. HasRecord() is false exactly when Bof() and Eof() are both true (an empty result).
//   3. Leaving an edit state always goes through Post or Cancel; Close cancels.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dataset/Component.h"
#include "platform/dataset/Exception.h"
#include "platform/dataset/Field.h"
#include "platform/dataset/FieldDefs.h"
#include "platform/dataset/Stream.h"

namespace kelvane {

enum TDataSetState {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening,
};

enum TGetMode { gmCurrent, gmNext, gmPrior };
enum TGetResult { grOK, grBOF, grEOF, grError };
enum TBlobStreamMode { bmRead, bmWrite, bmReadWrite };
enum TFilterOption : uint32_t { foCaseInsensitive = 1u << 0, foNoPartialCompare = 1u << 1 };
using TFilterOptions = uint32_t;
enum TDataAction { daFail, daAbort, daRetry };
enum TDataEvent { deFieldChange, deRecordChange, deDataSetChange, deUpdateState };

using TBookmark = std::vector<uint8_t>;
using TDataSetNotifyEvent = std::function<void(class TDataSet&)>;
using TFilterRecordEvent = std::function<void(class TDataSet&, bool& accept)>;
using TDataSetErrorEvent = std::function<void(class TDataSet&, EDatabaseError&, TDataAction&)>;

bool IsEditState(TDataSetState state);  // dsEdit, dsInsert or dsSetKey

class TDataSet : public TComponent {
 public:
  explicit TDataSet(TComponent* owner);
  ~TDataSet() override;

  // --- opening and closing
  bool Active() const { return state_ != dsInactive; }
  // While the owner loads, only stores the value; Loaded applies it.
  void SetActive(bool active);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return state_; }

  // --- fields
  TFieldDefs& FieldDefs() { return fieldDefs_; }
  const TFieldDefs& FieldDefs() const { return fieldDefs_; }
  TIndexDefs& IndexDefs() { return indexDefs_; }
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TField& Fields(int index) const { return *fields_.at(index); }
  // Without regard to case; FieldByName raises "Field '%s' not found".
  TField* FindField(const std::string& name) const;
  TField& FieldByName(const std::string& name) const;
  // Adds a persistent field (kept across opening and closing). Requires: closed.
  TField& AddField(std::unique_ptr<TField> field);
  bool DefaultFields() const { return defaultFields_; }

  // --- navigation
  void First();
  void Last();
  void Next();
  void Prior();
  // Moves up to `distance` records forward (negative: backward); returns the moves made.
  int MoveBy(int distance);
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const { return !hasRecord_; }
  bool HasRecord() const { return hasRecord_; }
  int RecordCount();
  int RecNo();
  void SetRecNo(int recNo);
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const TBookmark& bookmark);
  virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b);
  void Refresh();

  // --- editing
  void Edit();
  void Append();
  void Insert();
  void Post();
  void Cancel();
  void Delete();
  // Posts a modified record or cancels an unmodified one when in an edit state.
  void CheckBrowseMode();
  bool Modified() const { return modified_; }
  bool CanModify() const { return canModify_; }

  // --- filters (the descendant makes them work)
  const std::string& Filter() const { return filterText_; }
  virtual void SetFilter(const std::string& text);
  bool Filtered() const { return filtered_; }
  virtual void SetFiltered(bool filtered);
  TFilterOptions FilterOptions() const { return filterOptions_; }
  virtual void SetFilterOptions(TFilterOptions options);
  const TFilterRecordEvent& OnFilterRecord() const { return onFilterRecord_; }
  virtual void SetOnFilterRecord(TFilterRecordEvent handler);
  bool FindFirst();
  bool FindLast();
  bool FindNext();
  bool FindPrior();

  // --- the descendant's part of field access; public because fields call it
  virtual bool GetFieldData(const TField& field, void* buffer) = 0;
  virtual void SetFieldData(TField& field, const void* buffer) = 0;
  virtual std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode);
  // Field change notices (deFieldChange marks the record modified and runs OnChange).
  virtual void DataEvent(TDataEvent event, TField* field);

  // --- events
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent BeforeRefresh, AfterRefresh, OnCalcFields, OnNewRecord;
  TDataSetErrorEvent OnDeleteError, OnEditError, OnPostError;

  void Loaded() override;

 protected:
  // --- what every descendant supplies
  virtual void InternalOpen() = 0;   // opens the cursor; fills FieldDefs when asked below
  virtual void InternalClose() = 0;  // closes the cursor
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalInitFieldDefs() = 0;
  // Called at opening once the fields are bound (display labels, origins).
  virtual void InternalFieldsBound() {}
  virtual int RecordBufferSize() const = 0;
  // Fetches the current, next or prior record into `buffer`. With `doCheck`, a failure other
  // than the two ends raises; without it the failure answers grError.
  virtual TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) = 0;
  virtual void InternalFirst() = 0;  // before the first record
  virtual void InternalLast() = 0;   // after the last record
  virtual void InternalSetToRecord(const uint8_t* buffer) = 0;
  virtual void InternalInitRecord(uint8_t* buffer) = 0;
  virtual void InternalEdit() {}
  virtual void InternalInsert(bool append) { (void)append; }
  virtual void InternalPost() = 0;
  virtual void InternalCancel() {}
  virtual void InternalDelete() = 0;
  virtual void InternalRefresh() {}
  virtual TBookmark GetBookmarkData(const uint8_t* buffer) = 0;
  virtual void InternalGotoBookmark(const TBookmark& bookmark) = 0;
  virtual int GetRecordCount();
  virtual int GetRecNo();
  virtual void SetRecNoInternal(int recNo);
  // Moves to the first/last/next/prior record that passes the filters; false when none.
  virtual bool FindRecord(bool restart, bool goForward);

  // --- helpers for descendants
  uint8_t* ActiveBuffer() { return activeBuffer_.data(); }
  const uint8_t* ActiveBuffer() const { return activeBuffer_.data(); }
  TDataSetState SetTempState(TDataSetState state);
  void RestoreState(TDataSetState previous);
  void SetCanModify(bool canModify) { canModify_ = canModify; }
  void CheckActive() const;
  void CheckInactive() const;
  void CheckEditMode() const;
  // Offset of a calculated field's null flag in the calculated area (the value follows it);
  // the area starts at CalcFieldsOffset() of a record buffer and is CalcFieldsSize() long.
  int CalcFieldsSize() const { return calcFieldsSize_; }
  int CalcFieldOffset(const TField& field) const;
  virtual int CalcFieldsOffset() const { return RecordBufferSize() - calcFieldsSize_; }
  // Clears the calculated area of `buffer` and runs OnCalcFields in dsCalcFields state.
  void CalculateFields(uint8_t* buffer);
  // Reads the record the cursor stands on again (current, else next, else prior).
  void Resync();
  void SetStateInternal(TDataSetState state) { state_ = state; }

  std::string filterText_;
  bool filtered_ = false;
  TFilterOptions filterOptions_ = 0;
  TFilterRecordEvent onFilterRecord_;

 private:
  void DoOpen();
  void DoClose();
  void DoInsert(bool append);
  void CreateDefaultFields();
  void BindFields(bool binding);
  void SyncCursor();
  bool FetchInto(TGetMode mode);
  void Run(const TDataSetNotifyEvent& event) {
    if (event) event(*this);
  }
  void SetStateAndRecord(bool hasRecord, bool bof, bool eof);

  TDataSetState state_ = dsInactive;
  bool streamedActive_ = false;
  bool bof_ = true;
  bool eof_ = true;
  bool hasRecord_ = false;
  bool cursorAway_ = false;  // a failed move left the cursor off the current record
  bool modified_ = false;
  bool canModify_ = true;
  bool defaultFields_ = false;
  int calcFieldsSize_ = 0;
  std::vector<int> calcOffsets_;  // per field; -1 for stored fields
  std::vector<uint8_t> activeBuffer_;
  std::vector<uint8_t> scratchBuffer_;  // a fetch lands here and replaces the active one on success
  std::vector<uint8_t> savedBuffer_;    // the browsed record while a new one is being inserted
  bool savedHasRecord_ = false;
  TFieldDefs fieldDefs_;
  TIndexDefs indexDefs_;
  std::vector<std::unique_ptr<TField>> fields_;
};

}  // namespace kelvane
