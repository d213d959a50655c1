// TTableBuild: a table built anew in files beside the table it replaces (a restructuring by
// copy) or beside the name it will take (a table imported whole), made the table in one step
// that a crash cannot split.
//
// The build keeps a journal at the table's journal name (TABLE.JNL, see TableJournal.h) for
// its whole life. The journal lists the steps that make the new files the table; it is written
// and flushed before the first new file exists, and a commit record is appended to it once the
// new files are complete and flushed. Whoever settles the journal afterwards (the builder
// itself, or the next opener of the table when the builder died: TTableJournal::Recover) reads
// the commit record as the decision:
//   no commit record (or a torn one)   the build is removed: every new file goes, the old
//                                      table (when there is one) was never touched
//   a whole commit record              the steps are made, each one again when it was made
//                                      before (every step can be repeated), and the journal goes
//
// Build journal layout (little-endian):
//
//   offset  width  field
//   0       8      magic "VLMBILD1"
//   8       4      number of steps n
//   12      ...    n steps: kind (1 byte: 0 move, 1 move to a free name, 2 remove, 3 scratch),
//                  then from, to and backup, each a 4-byte length and that many bytes of path
//   ...     4      CRC-32 of everything before it: the build record ends here
//   then, at the commit:
//   0       8      "VLMCOMIT"
//   8       4      CRC-32 of the build record's CRC and of these 8 bytes
//
// Steps, in their order:
//   move      `from` (a new file) replaces `to`; with a backup name, `to` is first linked to it
//             (an older file of that name goes). Made again only while `from` still exists.
//   move new  `from` takes the name `to`, which must be free (a link, then the unlink of
//             `from`): a table made under that name meanwhile is never replaced.
//   remove    `to` (an old file the new table lacks) goes, linked to the backup name first.
//   scratch   `from` is a work file of the build (the new table's own journal): it goes in
//             either case.
// The new files (`from` of the moves) are made empty with owner-only permissions (0600)
// before anything is written into them, and get the mode of the file they replace (of a new
// file of the process: 0666 less the umask) just before the commit record: a half-made table
// is never readable by others.
//
// Errors: every failing system call raises VELLUM_WRITEERR naming the table, with the system's
// reason and the file. A failure before the commit record leaves the build uncommitted (the
// caller abandons it); one after leaves it committed, Committed() true, and its journal for the
// next opener to finish.
//
// Ownership: owns the journal's descriptor and lock. Thread use: one thread.
// Invariants:
//   1. No new file exists before the flushed build record that lists it.
//   2. No step is made before the flushed commit record; no commit record is written before
//      every new file is flushed.
//   3. While the object lives, its journal is locked (flock): nobody settles a live build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/files/TableJournal.h"

namespace vellum {

struct TBuildStep {
  enum TKind : uint8_t { Move = 0, MoveNew = 1, Remove = 2, Scratch = 3 };
  TKind kind = Move;
  std::string from;
  std::string to;
  std::string backup;
};

class TTableBuild {
 public:
  // Writes, flushes and locks the build journal at `journal`, then makes every new file
  // (`from` of the moves) empty and owner-only. `table` names the table in messages.
  TTableBuild(std::string journal, std::string table, std::vector<TBuildStep> steps);
  // A build neither committed nor abandoned is abandoned; should that fail, its journal stays
  // and the next opener of the table removes the build.
  ~TTableBuild();
  TTableBuild(const TTableBuild&) = delete;
  TTableBuild& operator=(const TTableBuild&) = delete;

  // Flushes the new files and their folder, gives them their modes, writes the commit record
  // and makes the steps; the journal goes last. A name that a "move new" step needs and that is
  // taken raises VELLUM_TABLEEXISTS before the commit record.
  void Commit();
  // Removes the new files and the journal. Requires: not committed.
  void Abandon();
  bool Committed() const { return committed_; }

 private:
  std::string journal_;
  std::string table_;
  std::vector<TBuildStep> steps_;
  std::vector<uint8_t> record_;  // the build record as written
  int descriptor_ = -1;
  bool committed_ = false;
  bool done_ = false;  // committed and settled, or abandoned
};

// Whether the first eight bytes of a journal are those of a build journal.
bool IsBuildJournal(const uint8_t* magic);
// Settles the build journal open on `fd` (locked by the caller) at `path`: removes an
// uncommitted build, finishes a committed one. The caller deletes the journal afterwards.
TRecovery SettleBuild(int fd, const std::string& path, const std::string& table);

}  // namespace vellum
