// The cursor's side of table creation and restructuring: the state checks of the asking
// cursor, then the work of TableRestructure.h on the table the cursor names.
#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/restructure/TableRestructure.h"
#include "engine/storage/session/DataSession.h"

namespace vellum {

// The cursor gives the directory, table name and in-memory flag, the caller the rest. The
// definition comes by value and is moved on, so a caller's own object stays intact unless moved
// in.
void TDataCursor::CreateTable(TTableDefinition definition, bool allowPrimaryWithoutFields,
                              const TWordIndexRequest& words, bool overwrite) {
  CheckCursorForRestructure(open_, exclusive_, readOnly_, tableName_);
  // Must stay a named local: it then lasts until the call below returns or throws, where a
  // temporary would end at this semicolon.
  TPasswordRequestScope passwordRequest(directory_->Session(), PasswordCallback);
  // Without the qualifier the name would find this member function, which hides the namespace one.
  vellum::CreateTable(*directory_, tableName_, inMemory_, std::move(definition),
                      allowPrimaryWithoutFields, words, overwrite);
}

TRestructureResult TDataCursor::RestructureTable(TTableDefinition definition,
                                                 bool allowPrimaryWithoutFields,
                                                 int32_t lastAutoInc,
                                                 const TWordIndexRequest& words, bool noBackup) {
  CheckCursorForRestructure(open_, exclusive_, readOnly_, tableName_);
  TPasswordRequestScope passwordRequest(directory_->Session(), PasswordCallback);
  // Unlike creation, restructuring also gets the cursor's progress and data loss handlers, set
  // before the call.
  TRestructureCallbacks callbacks;
  callbacks.Progress = Progress;
  callbacks.DataLoss = DataLoss;
  return vellum::RestructureTable(*directory_, tableName_, inMemory_, std::move(definition),
                                  allowPrimaryWithoutFields, lastAutoInc, words, noBackup,
                                  callbacks);
}

}  // namespace vellum
