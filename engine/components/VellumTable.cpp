/*
 * Turns a component's stored name, open modes and definitions into work on one table, done by a
 * data cursor or by the engine directory. MakeCursor prepares the cursors used here: CreateCursor
 * opens one for the data set, CreateTable and Restructure ask for an exclusive writable one, and
 * the definition readers use a short-lived shared one when the component is closed. Operations
 * that change the table on disk or in memory first insist on an inactive component, then hold a
 * TReasonScope until they return. indexDefsRead_ links these paths: it marks the index definitions
 * as current, and a new table name or a changed table clears it.
 */
#include "engine/components/VellumTable.h"

#include "engine/storage/index/IndexKey.h"
#include "engine/storage/restructure/TableRestructure.h"
#include "engine/storage/text/CharSet.h"
#include "engine/support/EngineError.h"
#include "engine/support/NameCompare.h"

namespace vellum {

using namespace kelvane;

namespace {

// Restructure fills in the field numbers and their count afterwards; CreateTable passes the
// descriptor on as it is returned here.
TIndexDescriptor EmptyTextIndex() {
  TIndexDescriptor text;
  text.Name.Set("Sys Text");
  text.Compression = kcFull;
  return text;
}

// The case labels belong to the storage layer's enum and the results to the component's own,
// although some names are equal. A kind without a case reaches the handler as dlUnknown.
TDataLossCause CauseOf(TDataLossKind kind) {
  switch (kind) {
    case dlKeyViolation:
      return TDataLossCause::dlKeyViolation;
    case dlValidity:
      return TDataLossCause::dlValidityCheckFail;
    case dlFieldDropped:
      return TDataLossCause::dlFieldDeletion;
    case dlConversion:
      return TDataLossCause::dlFieldConversion;
    default:
      return TDataLossCause::dlUnknown;
  }
}

}  // namespace

TVellumTable::TVellumTable(TComponent* owner) : TVellumDBDataSet(owner) {}

// Closing happens here because virtual calls made later, from a base destructor, would no longer
// reach this class.
TVellumTable::~TVellumTable() {
  if (Active()) {
    try {
      Close();
    } catch (const std::exception&) {
      // A destructor cannot pass the failure on.
    }
  }
}

void TVellumTable::SetDatabaseName(const std::string& name) {
  TVellumDBDataSet::SetDatabaseName(name);
  // The base setter must run first, since the comparison reads the stored databaseName_. Case is
  // ignored, so "MEMORY" also selects the in-memory tables.
  inMemory_ = SameTextAscii(databaseName_, "Memory");
}

void TVellumTable::SetTableName(const std::string& name) {
  std::string wanted = NormalizeTableSeparators(name);
  // An unchanged name is accepted even while the table is open. The stored name never holds a "/",
  // so a name with a folder always goes on to the inactive check.
  if (wanted == tableName_) return;
  CheckInactive();
  const size_t slash = wanted.rfind('/');
  if (slash != std::string::npos) {
    // The folder part names the database of a table on disk.
    if (!inMemory_) SetDatabaseName(wanted.substr(0, slash));
    // Only the last "/" splits: "a/b/orders" leaves "orders" as the table, and on disk "a/b" as
    // the database.
    wanted = wanted.substr(slash + 1);
  }
  tableName_ = wanted;
  // The definitions read so far describe the former table, so the next UpdateIndexDefs has to read
  // again.
  indexDefsRead_ = false;
}

void TVellumTable::SetExclusive(bool value) {
  CheckInactive();
  exclusive_ = value;
}

void TVellumTable::SetReadOnly(bool value) {
  CheckInactive();
  readOnly_ = value;
}

void TVellumTable::SetIndexName(const std::string& name) {
  // The index is chosen either by name or by field list, so setting one clears the other. An open
  // cursor changes its order at once.
  indexName_ = name;
  indexFieldNames_.clear();
  if (Active()) Cursor().SetIndex(name);
}

void TVellumTable::SetIndexFieldNames(const std::string& names) {
  indexFieldNames_ = names;
  indexName_.clear();
}

// The cursor is returned unopened and belongs to the caller. The modes are parameters because
// callers other than CreateCursor need modes independent of the Exclusive and ReadOnly properties.
std::unique_ptr<TDataCursor> TVellumTable::MakeCursor(bool exclusive, bool readOnly) {
  auto cursor = std::make_unique<TDataCursor>(EngineDirectory());
  cursor->SetTableName(tableName_);
  cursor->SetExclusive(exclusive);
  cursor->SetReadOnly(readOnly);
  cursor->SetInMemory(inMemory_);
  // The session's OnPassword is asked when an encrypted table's password is missing; without
  // one the opening gives up (a server module has nobody to prompt).
  TVellumSession* session = Database() != nullptr ? Database()->Session() : nullptr;
  if (session != nullptr) {
    // The handler is looked up when the password is needed, so one assigned after this point is
    // still asked. retry starts as false: a handler that leaves it alone ends the attempt.
    cursor->PasswordCallback = [session] {
      if (!session->OnPassword) return false;
      bool retry = false;
      session->OnPassword(*session, retry);
      return retry;
    };
  }
  return cursor;
}

std::unique_ptr<TDataCursor> TVellumTable::CreateCursor() {
  if (tableName_.empty()) DatabaseError("Missing table name.");
  std::unique_ptr<TDataCursor> cursor = MakeCursor(exclusive_, readOnly_);
  cursor->OpenCursor();
  // The property takes over the mode the cursor reports after opening, which can differ from the
  // one requested.
  readOnly_ = cursor->IsReadOnly();
  if (!indexName_.empty()) {
    cursor->SetIndex(indexName_);
  } else if (!indexFieldNames_.empty()) {
    // A field list can only be resolved once the cursor is open, because the index definitions are
    // read from its table. They go into a local list, so the component's IndexDefs stay untouched.
    // If no index matches, the error leaves through here and the unique_ptr destroys the cursor.
    TIndexDefs defs;
    ReadIndexDefs(*cursor, defs);
    const TIndexDef* def = defs.FindIndexForFields(indexFieldNames_);
    if (def == nullptr) DatabaseError("Index for fields '" + indexFieldNames_ + "' not found");
    cursor->SetIndex(def->Name);
  }
  return cursor;
}

bool TVellumTable::Exists() {
  // An open table must exist, so the directory is not asked. A missing name or a database that is
  // not connected gives false, not an error.
  if (Active()) return true;
  if (tableName_.empty()) return false;
  TReasonScope reason(*this, drTableOperation);
  if (Database() == nullptr || !Database()->Connected()) return false;
  return EngineDirectory().TableExists(tableName_, inMemory_);
}

void TVellumTable::CreateTable() {
  CheckInactive();
  // Field definitions given explicitly win; only an empty list is filled from the component's
  // fields. Fields of a kind other than fkData are skipped, as they have no stored column.
  if (FieldDefs().Empty()) {
    for (int i = 0; i < FieldCount(); ++i) {
      const TField& field = Fields(i);
      if (field.FieldKind != fkData) continue;
      FieldDefs().Add(field.FieldName, field.DataType(), field.Size(), field.Required);
    }
  }
  if (tableName_.empty()) DatabaseError("Missing table name.");
  TReasonScope reason(*this, drTableOperation);
  TTableDefinition definition;
  definition.UserMajorVersion = 1;
  definition.UserMinorVersion = 0;
  definition.BlobBlockSize = 512;
  std::vector<std::string> names;
  for (int i = 0; i < FieldDefs().Count(); ++i) {
    const TFieldDef& def = FieldDefs()[i];
    // Fields are numbered from 1 in list order while names is indexed from 0: the third definition
    // gets number 3 and its name sits at names[2]. LayOutIndexes relies on that match to turn
    // index field names into numbers.
    definition.Fields.push_back(
        BuildFieldDescriptor(i + 1, def.Name, def.DataType, def.Size, def.Required));
    names.push_back(def.Name);
  }
  const TIndexLayout layout = LayOutIndexes(IndexesOf(IndexDefs()), names);
  definition.PrimaryIndex = layout.Primary;
  definition.SecondaryIndexes = layout.Secondary;
  definition.HasTextIndex = true;
  definition.TextIndex = EmptyTextIndex();
  // Creation always uses an exclusive, writable cursor, whatever the component's own open modes
  // say.
  std::unique_ptr<TDataCursor> cursor = MakeCursor(true, false);
  cursor->CreateTable(std::move(definition), true, TWordIndexRequest{}, false);
  StoreDefs = true;
  indexDefsRead_ = false;
}

void TVellumTable::DeleteTable() {
  CheckInactive();
  if (tableName_.empty()) DatabaseError("Missing table name.");
  TReasonScope reason(*this, drTableOperation);
  const int32_t result = EngineDirectory().DeleteTable(tableName_, inMemory_);
  // A failure comes back as a negated error code: a result of -11 raises error 11. The raise skips
  // the line below, so the index definitions stay marked as they were.
  if (result < 0) RaiseEngineError(static_cast<uint16_t>(-result), {.table = tableName_});
  indexDefsRead_ = false;
}

void TVellumTable::Restructure(uint16_t languageId, uint16_t sortId, uint16_t userMajorVersion,
                               uint16_t userMinorVersion, bool encrypted,
                               const std::string& password, const std::string& description,
                               uint16_t blobBlockSize, int32_t lastAutoInc,
                               const std::string& textIndexFields,
                               const std::optional<std::vector<std::string>>& stopWords,
                               const std::string& spaceChars, const std::string& includeChars,
                               bool suppressBackups) {
  CheckInactive();
  if (tableName_.empty()) DatabaseError("Missing table name.");
  TReasonScope reason(*this, drTableOperation);
  // The definition is built anew from the restructure lists and the arguments, not from FieldDefs
  // and IndexDefs.
  TTableDefinition definition;
  definition.LanguageId = static_cast<int16_t>(languageId);
  definition.SortId = static_cast<int16_t>(sortId);
  definition.UserMajorVersion = static_cast<int16_t>(userMajorVersion);
  definition.UserMinorVersion = static_cast<int16_t>(userMinorVersion);
  definition.Encrypted = encrypted;
  // Password and description are each cut to their first 255 bytes.
  definition.Password = password.substr(0, 255);
  definition.Description = description.substr(0, 255);
  definition.BlobBlockSize = blobBlockSize;
  // Index key fields name the fields by their numbers in the table: the names are laid out at
  // their numbers' places.
  std::vector<std::string> byNumber;
  for (int i = 0; i < restructureFields_.Count(); ++i) {
    const TRestructureFieldDef& def = restructureFields_[i];
    definition.Fields.push_back(BuildFieldDescriptor(def));
    // The low 16 bits of FieldNo choose the place, and the minimum of 1 keeps the subtraction from
    // wrapping. FieldNo 3 gives place 2, so byNumber grows to three entries; numbers that no field
    // uses keep an empty name.
    const size_t place = static_cast<size_t>(std::max<int32_t>(def.FieldNo & 0xFFFF, 1)) - 1;
    if (byNumber.size() <= place) byNumber.resize(place + 1);
    byNumber[place] = def.Name;
  }
  const TIndexLayout layout = LayOutIndexes(IndexesOf(restructureIndexes_), byNumber);
  definition.PrimaryIndex = layout.Primary;
  definition.SecondaryIndexes = layout.Secondary;
  definition.HasTextIndex = true;
  definition.TextIndex = EmptyTextIndex();
  int count = 0;
  for (const std::string& name : SplitFieldNames(textIndexFields)) {
    // The limit keeps the writes to FieldNumbers within kMaxIndexFields entries; names after that
    // are not looked up. The names refer to the restructure definitions, so a text index can cover
    // a field that is only now being added.
    if (count == kMaxIndexFields) break;
    const TRestructureFieldDef& def = restructureFields_.FieldByName(name);
    definition.TextIndex.FieldNumbers[count++] = static_cast<uint16_t>(def.FieldNo);
  }
  definition.TextIndex.FieldCount = static_cast<uint8_t>(count);
  TWordIndexRequest words;
  words.StopWords = stopWords;
  words.SpaceChars = TCharSet::FromString(spaceChars);
  words.IncludeChars = TCharSet::FromString(includeChars);
  std::unique_ptr<TDataCursor> cursor = MakeCursor(true, false);
  // The hooks are set only when a handler exists, since calling an empty std::function throws.
  // They capture this, which is sound because the cursor is local and ends with the call.
  if (OnRestructureProgress)
    cursor->Progress = [this](int percent) { OnRestructureProgress(*this, percent); };
  if (OnDataLost)
    cursor->DataLoss = [this](TDataLossKind kind, const std::string& name, bool& askAgain,
                              bool& keepGoing) {
      // The handler's stopAsking is the opposite of the cursor's askAgain: true turns askAgain to
      // false, while false leaves it as the cursor passed it. keepGoing goes straight through as
      // the handler's continueRestructure.
      bool stopAsking = false;
      OnDataLost(*this, CauseOf(kind), name, keepGoing, stopAsking);
      if (stopAsking) askAgain = false;
    };
  cursor->RestructureTable(std::move(definition), true, lastAutoInc, words, suppressBackups);
  indexDefsRead_ = false;
}

void TVellumTable::ReadIndexDefs(TDataCursor& cursor, TIndexDefs& defs) {
  defs.Clear();
  TIndexFile& file = cursor.Table().IndexFile();
  auto nameOf = [&](uint16_t number) {
    // Field numbers start at 1. A number outside the table's fields gives an empty name instead of
    // reaching FieldDefinition.
    return number >= 1 && number <= cursor.FieldCount() ? cursor.FieldDefinition(number).Name.Get()
                                                        : std::string();
  };
  auto add = [&](const TIndexDescriptor& index, bool primary) {
    std::string fields;
    // The names are joined in key order: numbers 2 and 5, for fields City and Name, give
    // "City;Name".
    for (int i = 0; i < index.FieldCount && i < kMaxIndexFields; ++i) {
      if (!fields.empty()) fields += ";";
      fields += nameOf(index.FieldNumbers[i]);
    }
    TIndexOptions options = 0;
    if (primary) options |= ixPrimary;
    if (index.Unique != 0) options |= ixUnique;
    if (index.Descending != 0) options |= ixDescending;
    if (index.CaseInsensitive != 0) options |= ixCaseInsensitive;
    defs.Add(index.Name.Get(), fields, options);
  };
  // Slot 0 holds the primary index, and a field count of 0 there means the table has none.
  // Secondary indexes take the slots from 1 up to and including SecondaryCount.
  const TIndexDescriptor primary = file.ReadIndex(0);
  if (primary.FieldCount > 0) add(primary, true);
  for (int slot = 1; slot <= file.SecondaryCount(); ++slot) add(file.ReadIndex(slot), false);
}

void TVellumTable::UpdateFieldDefs() {
  if (Active()) {
    ReadFieldDefs(Cursor(), FieldDefs());
    return;
  }
  if (tableName_.empty()) DatabaseError("Missing table name.");
  TReasonScope reason(*this, drFieldDefs);
  // A closed table is read through a shared, read-only cursor, so the component's own modes play
  // no part and it stays closed.
  std::unique_ptr<TDataCursor> cursor = MakeCursor(false, true);
  cursor->OpenCursor();
  try {
    ReadFieldDefs(*cursor, FieldDefs());
  } catch (...) {
    // The cursor is closed on the failing path too, before the error goes on to the caller.
    cursor->CloseCursor();
    throw;
  }
  cursor->CloseCursor();
}

void TVellumTable::UpdateIndexDefs() {
  if (Active()) {
    ReadIndexDefs(Cursor(), IndexDefs());
    indexDefsRead_ = true;
    return;
  }
  // A closed table is read once and then answered from IndexDefs until the flag is cleared; an
  // open one is read on each call.
  if (indexDefsRead_) return;
  if (tableName_.empty()) DatabaseError("Missing table name.");
  TReasonScope reason(*this, drIndexDefs);
  std::unique_ptr<TDataCursor> cursor = MakeCursor(false, true);
  cursor->OpenCursor();
  try {
    ReadIndexDefs(*cursor, IndexDefs());
  } catch (...) {
    cursor->CloseCursor();
    throw;
  }
  cursor->CloseCursor();
  // Set only after a complete read, so a failed attempt is repeated on the next call.
  indexDefsRead_ = true;
}

// --- TVellumQuery -----------------------------------------------------------------------------

TVellumQuery::TVellumQuery(TComponent* owner) : TVellumDBDataSet(owner) {}
TVellumQuery::~TVellumQuery() = default;

// There is no return statement because DatabaseError raises and control never gets past it.
std::unique_ptr<TDataCursor> TVellumQuery::CreateCursor() {
  DatabaseError("SQL is not available in this engine: a query cannot be opened.");
}

}  // namespace vellum
