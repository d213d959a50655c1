// The commands of the vellum tool and what they share: the parsed command line, the engine
// session with the table's folder, and the password rule.
//
// Every command returns the process exit status (0 success, 1 failure) and leaves its output
// on stdout; failures are thrown (kelvane::Exception, EVellumEngineError, JSON errors) and
// main prints their message as one line on stderr.
//
// Ownership: TToolSession owns the engine session; cursors made in it must be destroyed
// before it. Thread use: the main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/DataCursor.h"
#include "engine/storage/DataSession.h"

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
  // An open cursor on the table.
  std::unique_ptr<vellum::TDataCursor> Open(const std::string& table, bool exclusive);
  // A closed cursor naming the table, exclusive, for creation and restructuring.
  std::unique_ptr<vellum::TDataCursor> ForChange(const std::string& table);

 private:
  std::unique_ptr<vellum::TDataSession> session_;
  vellum::TDataDirectory* directory_ = nullptr;
};

// The password of an encrypted table: VELLUM_PASSWORD, or asked on the terminal without
// echo. Raises when neither is there.
std::string TablePassword();

std::string ReadWholeFile(const std::string& path);

int CommandCreate(const TToolArgs& args);
int CommandRestructure(const TToolArgs& args);
int CommandInsert(const TToolArgs& args);
int CommandDump(const TToolArgs& args);
int CommandCount(const TToolArgs& args);
int CommandDelete(const TToolArgs& args);
int CommandInfo(const TToolArgs& args);
int CommandVerify(const TToolArgs& args);
int CommandImportBook(const TToolArgs& args);

}  // namespace kelvane
