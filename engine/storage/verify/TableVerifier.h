// VerifyTable: the engine's own integrity check of an open table.
//
// It walks the table's three files and lists every place where they disagree with each other
// or with the rules they keep. Each problem is one line that names the file and the record,
// page or block concerned. An empty list means that the table is sound:
//
//   data file   header counts (next record number, first free record, last auto-increment
//               number, last BLOB stamp); every slot's deleted flag; the null flags and blank
//               values of live records; live records' auto-increment numbers distinct and
//               given out; the free chain (links inside the file, only deleted slots, no
//               cycle, and every deleted slot on it unless the primary index has no key
//               fields, when deleted slots are never reused)
//   index file  the header's checks and record count; for every index: page types, entry
//               order, parent keys equal to their child's first key, branch record counts,
//               level links, fill rules (a page other than the root and a compressed leaf
//               holds at least half its capacity), one depth for all leaves; every live record
//               has exactly its key in the primary and every secondary index and nothing else
//               is there; "Sys Deleted" holds exactly one key per used slot (deleted flag and
//               auto-increment number); "Sys Text" holds exactly the keys of the words of the
//               word-indexed fields of live records; free-page lists (only empty pages) and
//               the parameter chain (only parameter pages); no page in two trees, lists or
//               chains (pages that none reaches are not reported: removing an index leaves
//               its free pages so)
//   BLOB file   the header's checks; every BLOB value of a live record is a chain that starts
//               at its reference, carries the record's stamp in every block, links back and
//               forth, holds exactly the value's total length and ends there; every block is
//               in exactly one chain or on the free chain
//
// It reads through the files' own caches, so the opener's unwritten changes count, and it
// changes no record, key, block or header: no fetch reaches the next record, page or block
// number (which would append one), and nothing it fetches is marked modified. Like any read,
// a fetch into a full cache of an opener without the write lock may first write that
// opener's pending changes to the file (they are written as they are, nothing else). Every walk is
// capped by the number of records, pages or blocks and every link is checked before it is
// followed, so a corrupted file gives problem lines, never a crash or an endless loop.
// Records, pages and blocks that the headers count beyond what the file and the caches hold
// are reported, not read.
//
// Ownership: borrows the three open files for the call. Thread use: the caller's thread,
// while no cursor of the table is in an operation (the caller holds the table as a cursor
// operation would; between processes, the table's read lock).
// Invariants:
//   1. No call changes the logical content of the table: records, keys, blocks, headers.
//   2. The result holds at most `maxProblems` lines plus one line saying that more were
//      found.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vellum {

class TDataFile;
class TIndexFile;
class TBlobFile;
class TDataTable;

constexpr size_t kDefaultMaxProblems = 1000;

// The problems of the table made of these open files; empty when it is sound. `blob` may be
// nullptr for a table without BLOB fields.
std::vector<std::string> VerifyTable(TDataFile& data, TIndexFile& index, TBlobFile* blob,
                                     size_t maxProblems = kDefaultMaxProblems);
// The same for an open table.
std::vector<std::string> VerifyTable(TDataTable& table, size_t maxProblems = kDefaultMaxProblems);

// The problems of an open table, and whether they lie in the index file alone while its
// header (the index definitions) is sound: then the data and BLOB files agree with each other,
// and ReindexTable (TableReindex.h) builds every index again from the records.
struct TVerifyReport {
  std::vector<std::string> Problems;
  bool IndexesOnly = false;
};
TVerifyReport VerifyTableReport(TDataTable& table, size_t maxProblems = kDefaultMaxProblems);

}  // namespace vellum
