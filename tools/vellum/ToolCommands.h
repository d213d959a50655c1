// The commands of the vellum tool and what they share: the parsed command line, the engine
// session with the table's folder, the password rule, JSON reading with positions, and the
// work copy that makes a record command all or nothing.
//
// Every command returns the process exit status (0 success, 1 failure) and leaves its output
// on stdout; failures are thrown (kelvane::Exception, EVellumEngineError) and main prints
// their message as one line on stderr.
//
// Passwords: a table that needs one takes VELLUM_PASSWORD when it is set and otherwise asks
// on the terminal (/dev/tty) without echo, never through an argument. A password that does
// not open the table and the lack of any password are told apart.
//
// Ownership: TToolSession owns the engine session; cursors made in it must be destroyed
// before it. TTableWork owns its work folder and the session on it. Thread use: the main
// thread only.
// Invariants:
//   1. Until TTableWork::Commit, no file of the table itself is written: a failure before it
//      leaves every file of the table byte for byte as it was.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/session/DataSession.h"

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
};

// The engine session of one tool run with the folder DIR open as a database.
class TToolSession {
 public:
  explicit TToolSession(const std::string& folder);
  ~TToolSession();
  TToolSession(const TToolSession&) = delete;
  TToolSession& operator=(const TToolSession&) = delete;

  vellum::TDataDirectory& Directory() { return *directory_; }
  // An open cursor on the table. An encrypted table takes the session's passwords and asks
  // on the terminal when there is none; raises a message of its own when no password opens it.
  std::unique_ptr<vellum::TDataCursor> Open(const std::string& table, bool exclusive);
  // A closed cursor naming the table, exclusive, for creation and restructuring.
  std::unique_ptr<vellum::TDataCursor> ForChange(const std::string& table);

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

std::string ReadWholeFile(const std::string& path);

// Parses JSON text; a fault raises "SOURCE, line N, column M: what" with lines and columns
// counted from 1 (`firstLine` is the line the text starts on).
nlohmann::json ParseJson(std::string_view text, const std::string& source, int firstLine = 1);

// A copy of a table's files in a work folder beside them, changed in place of the table and
// renamed over it only when the change is complete.
class TTableWork {
 public:
  // Requires: `original` is open exclusively, and stays open until Commit or destruction, so
  // that no other opener writes to the table in between.
  TTableWork(TToolSession& session, vellum::TDataCursor& original, const std::string& table);
  // Removes the work folder with whatever is still in it.
  ~TTableWork();
  TTableWork(const TTableWork&) = delete;
  TTableWork& operator=(const TTableWork&) = delete;

  TToolSession& Session() { return *work_; }
  // Renames the changed files over the table's. Requires: no cursor on the copy is open.
  void Commit();

 private:
  std::string folder_;
  std::vector<std::string> targets_;  // the table's files, as paths
  std::unique_ptr<TToolSession> work_;
};

// A folder made beside `folder` for building a new table, removed with what is left in it.
std::string MakeWorkFolder(const std::string& folder, const std::string& table);
void RemoveWorkFolder(const std::string& path);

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
