// ReindexTable: builds every index of a table again from its data file, for a table whose
// index file is damaged while its records are sound.
//
// The index file keeps its header: the definitions of the primary index, of every secondary
// index and of the word index, with the word index settings (stop words, space and include
// characters) read from the old parameter chain. Everything else (pages, trees, free lists,
// the record count) is emptied and built again, slot by slot over the data file: one
// "Sys Deleted" key per used slot, and for every live record its key in the primary (when it
// has key fields) and every secondary index and the words of its word-indexed fields. The data
// and BLOB files are only read.
//
// A parameter chain that cannot be read is replaced by the default settings (the result says
// so). A missing index file (recreated empty when the table opens) has lost its definitions:
// only "Sys Deleted" is built, and the table is left without a primary key, as on any open of
// such a table.
//
// Ownership: opens the table exclusively through the directory and closes it again, also on
// failure. Thread use: the directory's session thread.
// Invariants:
//   1. The old index file is copied to the index backup (.IBK) before anything changes and is
//      kept there; a failure copies it back, so a refused rebuild leaves the table as it was.
//   2. After success every index holds exactly the keys of the live records (the verifier's
//      rule), and two live records with one key of a unique index fail with VELLUM_KEYVIOL instead.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vellum {

class TDataDirectory;

struct TReindexResult {
  int32_t Records = 0;            // live records indexed
  int32_t Slots = 0;              // record slots read
  int32_t Indexes = 0;            // primary (with key fields) and secondary indexes built
  bool WordIndex = false;         // the word index was built
  bool DefinitionsLost = false;   // the index file was missing: only "Sys Deleted" exists
  bool WordSettingsLost = false;  // the old parameter chain was unreadable: defaults now
};

// Requires: the table is closed in this directory. VELLUM_OSEACCES when another opener holds it or
// it is read-only; the header checks' codes when the data, BLOB or index header is refused; the
// read codes of the data and BLOB files when a record or memo cannot be read. `progress` gets
// the percentage of slots done.
TReindexResult ReindexTable(TDataDirectory& directory, const std::string& name, bool inMemory,
                            const std::function<void(int32_t percent)>& progress = nullptr);

}  // namespace vellum
