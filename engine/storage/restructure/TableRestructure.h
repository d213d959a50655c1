// Table creation and restructuring: CreateTable makes a table from field and index definitions
// and word index settings; RestructureTable changes an existing table to new definitions and
// settings while keeping its records.
//
// A restructuring does the least work the change needs:
//   in place     names, descriptions, validity texts and header values are rewritten in the
//                definitions and headers; no record and no index page is touched
//   rebuild      only the indexes whose definitions changed (and the word index when its
//                settings or definition changed) are emptied and built again from the records;
//                the index file is backed up first and copied back when the rebuild stops
//   copy         every live record is copied, in slot order, into a new table under a
//                temporary name, which then takes the old table's name; the old files are
//                kept as backups (.DBK, .IBK, .BBK) unless suppressed, never for an in-memory
//                table. A copy that stops deletes the new table and leaves the old one as it was.
//                A disk table's copy is built in the table's own folder under a hidden name
//                (PlanTableBuild) and made the table by a build journal (TableBuild.h): after a
//                kill at any point the table is the old one or the new one, and nothing of it is
//                ever written anywhere else
// In place and rebuild are one atomic write of the table (DataTable.h): a failure rolls it
// back through the journal before it passes on.
//
// Encryption: a change of the encrypted flag, and a new password of an encrypted table (a new
// key: every unit is enciphered again), take a copy. The old table opens with a session
// password; the new table's password is added to the session for the copy only.
//
// The copy writes records against the data, index and BLOB layers directly, as a cursor post
// does: keys of the primary and every secondary index, the "Sys Deleted" key, the words of the
// word index and the BLOB chains. Field values change type through ValueConvert.h, the one set
// of conversion rules the engine has.
//
// Data loss: a value, record or field that cannot be carried over is reported to the data-loss
// callback with its kind; the callback may stop the restructuring or stop further questions.
// Without a callback the restructuring goes on. A stop ends the operation without an error.
// Progress: the percentage of record slots done, reported whenever it has grown by the
// session's progress step since the last report, and 100 at the end.
//
// Ownership: the functions open and close the table through its directory and leave it
// closed, also on failure; a temporary directory for the copy is released again.
// Thread use: the directory's session thread.
// Invariants:
//   1. The definition checks run before anything is touched.
//   2. A stopped or failed restructuring leaves the table's records, keys and headers as they
//      were (copy: the old files are untouched; rebuild: the index file is restored and the
//      caches are dropped). Records a rebuild must delete are deleted only once the rebuild
//      has completed.
//   3. The copy keeps every record's auto-increment number (or takes the value carried into a
//      new auto-increment field), and the new table's last auto-increment value is at least
//      the highest number copied.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/files/TableBuild.h"
#include "engine/storage/restructure/RestructureOptions.h"
#include "engine/storage/table/TableDefinition.h"

namespace vellum {

class TDataDirectory;

// A disk table to be built beside the table `name` of `folder` (TableBuild.h): the name it is
// built under (hidden: a dot before the table's name, ".new" after it), the journal, and the
// steps that make its files the table's, the data file last. With `replace` they replace the
// table's files (an old BLOB file the new table lacks goes, kept as .BBK with `backups`, as
// the other old files are kept as .DBK and .IBK); without, the table's name must be free.
struct TTablePlan {
  std::string buildName;
  std::string journal;
  std::vector<TBuildStep> steps;
};
TTablePlan PlanTableBuild(const std::string& folder, const std::string& name, bool hasBlobs,
                          bool replace, bool backups);

// The state of the cursor that asks: VELLUM_TABLEOPEN when open, VELLUM_NEEDEXCLACCESS when not
// exclusive, VELLUM_OSEACCES when read-only.
void CheckCursorForRestructure(bool open, bool exclusive, bool readOnly,
                               std::string_view tableName);

// The definition checks of creation and restructuring, in their order: password, locale,
// field count and last auto-increment value (VELLUM_FLDLIMIT), at most 32 secondary indexes
// (VELLUM_INDEXLIMIT), BLOB block size (VELLUM_BLOBLIMIT), the field checks, at most 30 secondary
// indexes (VELLUM_INDEXLIMIT), the index checks; a primary index without key fields is refused
// (VELLUM_INVALIDIDXDESC) unless allowed. Normalises the definition as CheckTableDefinition does.
void CheckRestructureDefinition(TTableDefinition& definition, bool allowPrimaryWithoutFields,
                                int32_t lastAutoInc, std::string_view tableName);

// Creates the table with its word index settings and leaves it closed. VELLUM_TABLEEXISTS when it
// exists and overwrite is not set.
void CreateTable(TDataDirectory& directory, const std::string& name, bool inMemory,
                 TTableDefinition definition, bool allowPrimaryWithoutFields,
                 const TWordIndexRequest& words, bool overwrite);

// Restructures the closed table. The field definitions carry the field numbers the fields have
// in the existing table (a new field a number not used there); index definitions name their key
// fields by those numbers. A last auto-increment value of -1 keeps the table's.
TRestructureResult RestructureTable(TDataDirectory& directory, const std::string& name,
                                    bool inMemory, TTableDefinition definition,
                                    bool allowPrimaryWithoutFields, int32_t lastAutoInc,
                                    const TWordIndexRequest& words, bool noBackup,
                                    const TRestructureCallbacks& callbacks);

}  // namespace vellum
