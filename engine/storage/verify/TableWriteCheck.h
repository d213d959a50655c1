// CheckTableForWrite: the checks a writer runs before it writes, so that a write that would
// meet a damaged structure refuses with the damage's code instead of writing on.
//
// A write follows the headers of the three files (counts, roots, list heads) and the pages,
// records and blocks they name. These checks cost a few reads, whatever the table's size:
//
//   data file   the header counts the record slots the file holds; the last auto-increment
//               value and the last BLOB stamp are not negative and not below the numbers of
//               the highest live record slot (the next post would give out a number or stamp
//               in use); the first free record is a record slot
//   index file  the header counts no page past the file; the header's record count is the
//               key count of the primary index (and of every secondary index) and the slot
//               count is that of "Sys Deleted", read from their roots; every root and free
//               list head is a page of the file, and a free list head holds no entries
//   BLOB file   the header counts exactly the blocks the file holds (a block past its count
//               would be taken for a new one and written over); the first free block is one
//               of them
// The verifier (TableVerifier.h) reports each of these as a problem too; it also finds what
// these checks cannot see from the headers, such as a free chain whose head lies in a value
// (free blocks keep the bytes of the value they held, so a block alone cannot tell).
//
// Codes: VELLUM_HEADERCORRUPT for a header that disagrees with its file or with another
// header or record, VELLUM_INDEXCORRUPT for an index page; the header checks of an open raise
// their own.
// Ownership: borrows the open table for the call. Thread use: the table's thread, while the
// caller holds the table as a writer would (exclusively, or under its write lock).
#pragma once

namespace vellum {

class TDataTable;

// Raises the code of the first damage found; nothing when the structures a write follows
// agree. `indexes`: the index file too (a reindex, which rebuilds it, checks without).
void CheckTableForWrite(TDataTable& table, bool indexes = true);

}  // namespace vellum
