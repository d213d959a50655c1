// The commands of the vellum tool and what they share: the parsed command line, the engine
// session with the table's folder, the password rule, JSON reading with positions, and the
// atomic write that makes a record command all or nothing.
//
// Every command returns the process exit status (0 success, 1 failure) and leaves its output
// on stdout; failures are thrown (kelvane::Exception, EVellumEngineError) and main prints
// their message as one line on stderr.
//
// Passwords: a table that needs one takes VELLUM_PASSWORD when it is set and otherwise asks
// on the terminal (/dev/tty) without echo, never through an argument. A password that does
// not open the table and the lack of any password are told apart.
//
// Every write goes through the engine's own journal (TABLE.JNL, TableJournal.h): a command's
// writes are one atomic write of the table (TToolWrite), and a command that builds a new table
// (restructure by copy, import-book) builds it beside the table under a build journal
// (TableBuild.h). Whatever a killed command left is settled by the next command that opens the
// table, which says so on stderr (TToolSession::Settle).
//
// Ownership: TToolSession owns the engine session; cursors made in it must be destroyed
// before it. TToolWrite refers to its cursor, which outlives it. Thread use: the main thread
// only.
// Invariants:
//   1. Until TToolWrite::Commit no write of the command is committed: a failure before it is
//      rolled back through the journal, and leaves every file of the table byte for byte as
//      it was (or, when the rollback itself fails, leaves the journal that the next opener
//      rolls back).
//   2. No success is printed before the commit and the close of the table have returned.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/session/DataSession.h"
#include "platform/dataset/Exception.h"

namespace kelvane {

struct TToolArgs {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // "--filter" -> text; flags map to ""
  bool Has(const std::string& option) const { return options.count(option) != 0; }
  std::string Option(const std::string& option, const std::string& otherwise = {}) const {
    auto it = options.find(option);
    return it == options.end() ? otherwise : it->second;
  }
  // The values of an option that may be given more than once, in the order given.
  std::map<std::string, std::vector<std::string>> repeated;
  std::vector<std::string> Values(const std::string& option) const {
    auto it = repeated.find(option);
    return it == repeated.end() ? std::vector<std::string>{} : it->second;
  }
};

// Raised by TToolSession::Open when no password opens an encrypted table (none given, or a
// wrong one).
struct TNoPassword : Exception {
  using Exception::Exception;
};

// The engine session of one tool run with the folder DIR open as a database.
class TToolSession {
 public:
  explicit TToolSession(const std::string& folder);
  ~TToolSession();
  TToolSession(const TToolSession&) = delete;
  TToolSession& operator=(const TToolSession&) = delete;

  vellum::TDataDirectory& Directory() { return *directory_; }
  // Settles what a command that did not finish left in the table's journal (rolls its write
  // back, removes a half-made table, or finishes a committed one) and says what it did on
  // stderr. Every command that opens a table does it first.
  void Settle(const std::string& table);
  // An open cursor on the table (settled first). An encrypted table takes the session's passwords
  // and asks on the terminal when there is none (unless `ask` is false); raises a message of its
  // own when no password opens it.
  std::unique_ptr<vellum::TDataCursor> Open(const std::string& table, bool exclusive,
                                            bool ask = true);
  // A closed cursor naming the table, exclusive, for creation and restructuring (settled
  // first unless `settle` is false).
  std::unique_ptr<vellum::TDataCursor> ForChange(const std::string& table, bool settle = true);

  // A password typed on the terminal is kept for the process's later sessions too (the
  // shell's next commands).
  void AddPassword(const std::string& password);
  // The passwords given or typed in this run (the first opened the last encrypted table).
  const std::vector<std::string>& Passwords() const { return passwords_; }

 private:
  std::unique_ptr<vellum::TDataSession> session_;
  vellum::TDataDirectory* directory_ = nullptr;
  std::vector<std::string> passwords_;
  bool fromEnvironment_ = false;
};

// The password for a table about to be encrypted: VELLUM_PASSWORD, or asked twice on the
// terminal without echo (the two must match). Raises when neither is there.
std::string NewTablePassword(const std::string& table);

// The bytes of a file; raises "Cannot read "PATH": REASON" with the system's reason.
std::string ReadWholeFile(const std::string& path);

// Parses JSON text; a fault raises "SOURCE, line N, column M: what" with lines and columns
// counted from 1 (`firstLine` is the line the text starts on).
nlohmann::json ParseJson(std::string_view text, const std::string& source, int firstLine = 1);

// One all-or-nothing write of a command through an open exclusive cursor: every post,
// update and delete of it is committed together (TDataTable::BeginAtomicWrite), or none.
class TToolWrite {
 public:
  // Refuses a table whose structures a write follows are damaged (CheckTableForWrite, with
  // the damage's code) before anything is written.
  explicit TToolWrite(vellum::TDataCursor& cursor);
  // A write neither committed nor undone is undone; a failure of that leaves the journal,
  // which the next opener rolls back.
  ~TToolWrite();
  TToolWrite(const TToolWrite&) = delete;
  TToolWrite& operator=(const TToolWrite&) = delete;

  // Ends a word key batch, writes and commits everything, and closes the cursor. Raises what
  // failed; the write is then not committed (Undo takes it back).
  void Commit();
  // Rolls the write back now. The text to add to the failure's message: " (" + `done` + ")"
  // when the table is as it was, else what went wrong and that the next command that opens the
  // table rolls the write back.
  std::string Undo(const std::string& done);

 private:
  vellum::TDataCursor& cursor_;
  bool finished_ = false;
};

int CommandCreate(const TToolArgs& args);
int CommandRestructure(const TToolArgs& args);
int CommandInsert(const TToolArgs& args);
int CommandDump(const TToolArgs& args);
int CommandCount(const TToolArgs& args);
int CommandDelete(const TToolArgs& args);
int CommandInfo(const TToolArgs& args);
int CommandSchema(const TToolArgs& args);
int CommandVerify(const TToolArgs& args);
int CommandImportBook(const TToolArgs& args);

}  // namespace kelvane
