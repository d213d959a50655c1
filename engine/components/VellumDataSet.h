// TVellumDataSet, TVellumDBDataSet: the class library's data set joined to one engine cursor.
//
// TVellumDataSet supplies what TDataSet leaves to its descendants: it opens and closes the
// cursor (the descendant makes it, CreateCursor), lays out the record buffer, turns the
// cursor's field definitions into FieldDefs, fetches records with their end statuses, reads
// and writes field values in the buffer the state selects, posts and deletes records, makes
// BLOB streams and keeps the expression and record-callback filters on the cursor (through
// the cursor's filter host).
// TVellumDBDataSet adds DatabaseName and SessionName and holds its database through a set of
// use reasons (0 open, 3 table operations, 4 field definitions, 5 index definitions): the
// first reason opens the database through the session, the last one gives it back.
//
// Record buffer (one per buffered row):
//
//   offset                       width          meaning
//   0                            RecordSize     the record image (the cursor's layout)
//   RecordSize                   CalcFieldsSize calculated fields: null flag byte + value each
//   RecordSize + CalcFieldsSize  4              record number, signed; -1 for a new record
//   ... + 4                      1              bookmark flag: 0 current, 1 beginning, 2 end,
//                                               3 inserted
//   ... + 5                      3              zero
//   ... + 8                      2              bookmark length
//   ... + 10                     BookmarkSize   the bookmark (the cursor's position key)
//
// Memo and BLOB values of the record being edited or inserted are held by the data set, one
// per field, from the first write through a BLOB stream until the record is posted or
// cancelled; reads in that state see the held value.
//
// Ownership: the data set owns its cursor, its filter objects (through TCursorFilterHost), the
// before-editing buffer and the held BLOB values; the database belongs to its session.
// Thread use: one thread at a time; no lock is taken for record work.
// Invariants:
//   1. The cursor is open exactly while the data set is active.
//   2. While the data set holds its database it is in the database's list of data sets.
//   3. Every operation that adds a database-use reason removes it on every path.
//   4. The expression filter, when there is one, is always added before the callback filter.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/components/VellumSession.h"
#include "engine/storage/cursor/DataCursor.h"
#include "platform/dataset/DataSet.h"

namespace vellum {

class TCursorFilterHost;
class TFilter;

enum TBookmarkFlag : uint8_t { bfCurrent = 0, bfBOF = 1, bfEOF = 2, bfInserted = 3 };

// The database-use reasons of a data set.
enum TDatabaseReason : int { drOpen = 0, drTableOperation = 3, drFieldDefs = 4, drIndexDefs = 5 };

class TVellumDataSet : public kelvane::TDataSet {
 public:
  explicit TVellumDataSet(kelvane::TComponent* owner);
  ~TVellumDataSet() override;

  bool AutoCalcFields = true;
  bool AutoDisplayLabels = false;  // display labels from the descriptions stored in the table
  bool CopyOnAppend = false;       // a new record starts as a copy of the current one
  // Shows a failure of OnFilterRecord (the record then counts as accepted).
  std::function<void(TVellumDataSet&, const std::exception&)> OnFilterRecordError;

  void SetFilter(const std::string& text) override;
  void SetFiltered(bool filtered) override;
  void SetFilterOptions(kelvane::TFilterOptions options) override;
  void SetOnFilterRecord(kelvane::TFilterRecordEvent handler) override;

  bool GetFieldData(const kelvane::TField& field, void* buffer) override;
  void SetFieldData(kelvane::TField& field, const void* buffer) override;
  std::unique_ptr<kelvane::TStream> CreateBlobStream(kelvane::TField& field,
                                                     kelvane::TBlobStreamMode mode) override;

  // Requires: active.
  TDataCursor& Cursor() const;
  int32_t RecordSize() const { return recordSize_; }
  int32_t BookmarkSize() const { return bookmarkSize_; }
  // The record number and bookmark flag kept in a record buffer.
  int32_t BufferRecordNumber(const uint8_t* buffer) const;
  uint8_t BufferBookmarkFlag(const uint8_t* buffer) const;
  // The current index's key fields (numbers) and whether it is case-insensitive.
  const std::vector<uint16_t>& KeyFieldNumbers() const { return keyFields_; }
  bool KeyCaseInsensitive() const { return keyCaseInsensitive_; }

 protected:
  // The descendant makes the cursor and opens it; null when it cannot.
  virtual std::unique_ptr<TDataCursor> CreateCursor() = 0;
  // Database-use reasons; a data set without a database has nothing to hold.
  virtual void AddDatabaseReason(int reason) { (void)reason; }
  virtual void RemoveDatabaseReason(int reason) { (void)reason; }

  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return cursor_ != nullptr; }
  void InternalInitFieldDefs() override;
  void InternalFieldsBound() override;
  int RecordBufferSize() const override;
  int CalcFieldsOffset() const override { return recordSize_; }
  kelvane::TGetResult GetRecord(uint8_t* buffer, kelvane::TGetMode mode, bool doCheck) override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalSetToRecord(const uint8_t* buffer) override;
  void InternalInitRecord(uint8_t* buffer) override;
  void InternalEdit() override;
  void InternalInsert(bool append) override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalRefresh() override;
  kelvane::TBookmark GetBookmarkData(const uint8_t* buffer) override;
  void InternalGotoBookmark(const kelvane::TBookmark& bookmark) override;
  int GetRecordCount() override;
  int GetRecNo() override;
  void SetRecNoInternal(int recNo) override;
  bool FindRecord(bool restart, bool goForward) override;

  static void ReadFieldDefs(const TDataCursor& cursor, kelvane::TFieldDefs& defs);

 private:
  friend class TVellumBlobStream;
  struct THeldBlob {
    std::string value;
    bool modified = false;
  };

  // The buffer the state reads and writes: the active one, the record being filtered, the
  // before-editing copy, or a key buffer.
  uint8_t* StateBuffer();
  const kelvane::TField* FieldOfNumber(int fieldNo) const;
  // Makes, activates, deactivates and drops the cursor's filters.
  void MakeExpressionFilter(const std::string& text, kelvane::TFilterOptions options);
  void MakeCallbackFilter();
  void ActivateFilters();
  void DeactivateFilters();
  bool CallFilterRecord(const uint8_t* image);
  // Hands the BLOB values written for the edited record to the cursor's BLOB buffers.
  void WriteHeldBlobs();
  void StoreBookmark(uint8_t* buffer);
  void WriteInfo(uint8_t* buffer, int32_t recordNumber, uint8_t flag) const;
  void ClearHeldBlobs() { heldBlobs_.clear(); }

  // First and Last leave the cursor on the edge record; the fetch that follows reads it.
  enum class TEdge { None, First, Last };

  std::unique_ptr<TDataCursor> cursor_;
  TEdge edge_ = TEdge::None;
  std::unique_ptr<TCursorFilterHost> filterHost_;
  TFilter* exprFilter_ = nullptr;
  TFilter* callbackFilter_ = nullptr;
  int32_t recordSize_ = 0;
  int32_t bookmarkSize_ = 0;
  std::vector<uint16_t> keyFields_;
  bool keyCaseInsensitive_ = false;
  std::vector<uint8_t> beforeEdit_;
  std::vector<uint8_t> copySource_;
  std::vector<std::vector<uint8_t>> keyBuffers_;
  const uint8_t* filterImage_ = nullptr;
  int readAhead_ = 1;
  std::map<uint16_t, THeldBlob> heldBlobs_;
};

class TVellumDBDataSet : public TVellumDataSet, public ISessionNamed {
 public:
  explicit TVellumDBDataSet(kelvane::TComponent* owner);
  ~TVellumDBDataSet() override;

  const std::string& DatabaseName() const { return databaseName_; }
  // Closed data set only; refused while the database is held ("/" separators kept).
  virtual void SetDatabaseName(const std::string& name);
  const std::string& SessionName() const override { return sessionName_; }
  void SetSessionName(const std::string& name) override;

  // The database while it is held (any reason), else null.
  TVellumDatabase* Database() const { return database_; }
  bool HoldsReason(int reason) const { return reasons_.count(reason) != 0; }

 protected:
  void AddDatabaseReason(int reason) override;
  void RemoveDatabaseReason(int reason) override;
  // Holds a reason for a scope.
  class TReasonScope {
   public:
    TReasonScope(TVellumDBDataSet& dataSet, int reason) : dataSet_(dataSet), reason_(reason) {
      dataSet_.AddDatabaseReason(reason_);
    }
    ~TReasonScope() { dataSet_.RemoveDatabaseReason(reason_); }
    TReasonScope(const TReasonScope&) = delete;
    TReasonScope& operator=(const TReasonScope&) = delete;

   private:
    TVellumDBDataSet& dataSet_;
    int reason_;
  };
  // The engine directory of the held database. Requires: a reason is held.
  TDataDirectory& EngineDirectory() const;

  std::string databaseName_;

 private:
  std::string sessionName_;
  std::set<int> reasons_;
  TVellumDatabase* database_ = nullptr;
};

// Field definitions (name, type, size, required, number) of stored fields, in the order
// given: a field marked not stored, or of a type without a field class, gets none; a name
// already defined gets "_1", "_2", ... (the first count that is free).
void FieldDefsFromDescriptors(const std::vector<TFieldDescriptor>& descriptors,
                              kelvane::TFieldDefs& defs);

// "/" in place of the "\" a caller may give.
std::string NormalizeTableSeparators(std::string name);

}  // namespace vellum
