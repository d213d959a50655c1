// TVellumTable: the data set component for one table of a database; TVellumQuery: the SQL
// query component, which carries its settings but has no SQL engine behind it.
//
// A table has a name (a name with a "/" names a folder too: on disk the folder becomes the
// DatabaseName, in memory only the file name is kept), open modes (Exclusive, ReadOnly) and
// the definitions it creates a table from (FieldDefs, IndexDefs). Exists, CreateTable,
// DeleteTable and Restructure work on the closed component and hold the database for the
// call (reason 3). Restructure takes the restructure definitions (RestructureFieldDefs,
// RestructureIndexDefs) and the table settings, reports progress and data loss through
// OnRestructureProgress and OnDataLost.
//
// Ownership: the table owns its restructure definitions; its cursor while open (through
// TVellumDataSet). Thread use: one thread at a time.
// Invariants:
//   1. InMemory() is true exactly when DatabaseName is "Memory" (any case).
//   2. CreateTable, DeleteTable and Restructure leave the component closed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/components/TableDefs.h"
#include "engine/components/VellumDataSet.h"

namespace vellum {

enum class TDataLossCause {
  dlUnknown,
  dlKeyViolation,
  dlValidityCheckFail,
  dlFieldDeletion,
  dlFieldConversion
};

class TVellumTable : public TVellumDBDataSet {
 public:
  explicit TVellumTable(kelvane::TComponent* owner);
  ~TVellumTable() override;

  std::string EngineVersion() const { return kEngineVersion; }
  void SetDatabaseName(const std::string& name) override;
  const std::string& TableName() const { return tableName_; }
  void SetTableName(const std::string& name);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  const std::string& IndexName() const { return indexName_; }
  void SetIndexName(const std::string& name);
  const std::string& IndexFieldNames() const { return indexFieldNames_; }
  void SetIndexFieldNames(const std::string& names);
  bool StoreDefs = false;
  bool InMemory() const { return inMemory_; }

  TRestructureFieldDefs& RestructureFieldDefs() { return restructureFields_; }
  TRestructureIndexDefs& RestructureIndexDefs() { return restructureIndexes_; }

  std::function<void(TVellumTable&, int percentDone)> OnRestructureProgress;
  std::function<void(TVellumTable&, TDataLossCause cause, const std::string& context,
                     bool& continueRestructure, bool& stopAsking)>
      OnDataLost;

  bool Exists();
  void CreateTable();
  void DeleteTable();
  // Stop words: none (nullopt) keeps the current ones. Empty character strings keep the
  // current sets. A last auto-increment value of -1 keeps the current one.
  void Restructure(uint16_t languageId, uint16_t sortId, uint16_t userMajorVersion,
                   uint16_t userMinorVersion, bool encrypted, const std::string& password,
                   const std::string& description, uint16_t blobBlockSize, int32_t lastAutoInc,
                   const std::string& textIndexFields,
                   const std::optional<std::vector<std::string>>& stopWords,
                   const std::string& spaceChars, const std::string& includeChars,
                   bool suppressBackups);

  // The table's field and index definitions read into FieldDefs and IndexDefs (an open table
  // reads them from its cursor, a closed one through a short-lived cursor).
  void UpdateFieldDefs();
  void UpdateIndexDefs();

 protected:
  std::unique_ptr<TDataCursor> CreateCursor() override;

 private:
  std::unique_ptr<TDataCursor> MakeCursor(bool exclusive, bool readOnly);
  static void ReadIndexDefs(TDataCursor& cursor, kelvane::TIndexDefs& defs);

  std::string tableName_;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool inMemory_ = false;
  std::string indexName_;
  std::string indexFieldNames_;
  bool indexDefsRead_ = false;
  TRestructureFieldDefs restructureFields_;
  TRestructureIndexDefs restructureIndexes_;
};

// The SQL query component: its settings are kept so that a design can hold it; opening it
// raises, since this engine has no SQL.
class TVellumQuery : public TVellumDBDataSet {
 public:
  explicit TVellumQuery(kelvane::TComponent* owner);
  ~TVellumQuery() override;

  std::string EngineVersion() const { return kEngineVersion; }
  std::vector<std::string> SQL;
  int32_t MaxRowCount = -1;
  bool RequestLive = false;

 protected:
  std::unique_ptr<TDataCursor> CreateCursor() override;
};

}  // namespace vellum
