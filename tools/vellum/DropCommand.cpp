// vellum drop DIR TABLE [--index NAME | --text-index]
//
// A table: its data file is held with flock(LOCK_EX), which every opener's shared or exclusive
// lock on it excludes, so nobody has the table open while it goes and nobody opens it
// meanwhile. Its files (data, index, BLOB and the backups of them) are then removed by a
// build journal (TableBuild.h) of "remove" steps alone: nothing goes before the journal's
// commit record is flushed, and after it every step is made again by whoever settles the
// journal. A failure or a kill therefore leaves the table whole or dropped, never a data file
// without its index.
//
// An index or the word index: the table is restructured to its own definition without it, one
// write of the table through its journal, as restructure does for a change of the indexes.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/storage/files/TableBuild.h"
#include "engine/storage/files/TableJournal.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/storage/verify/TableWriteCheck.h"
#include "platform/dataset/Exception.h"
#include "tools/vellum/DefinitionJson.h"
#include "tools/vellum/SchemaJson.h"
#include "tools/vellum/ShellCommands.h"
#include "tools/vellum/TextCodec.h"

namespace kelvane {

using namespace vellum;

namespace {

// The descriptor of the data file, locked exclusively; closed (and so unlocked) with the object.
class TTableHold {
 public:
  TTableHold(const std::string& path, const std::string& table)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0)
      throw Exception("Cannot open \"" + path + "\": " + std::strerror(errno) +
                      " (nothing was dropped)");
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd_);
      if (error == EWOULDBLOCK)
        throw Exception("Table \"" + table +
                        "\" is open in another process: nothing was dropped (try again once "
                        "it is closed)");
      throw Exception("Cannot lock \"" + path + "\": " + std::strerror(error) +
                      " (nothing was dropped)");
    }
  }
  ~TTableHold() { ::close(fd_); }
  TTableHold(const TTableHold&) = delete;
  TTableHold& operator=(const TTableHold&) = delete;

 private:
  int fd_;
};

int DropTable(TToolSession& session, const std::string& table) {
  session.Settle(table);
  const std::string& folder = session.Directory().Path();
  if (!session.Directory().TableExists(table, false))
    throw Exception("Table \"" + table + "\" does not exist in " + folder + " ('vellum list " +
                    folder + "' lists its tables)");
  const std::string data = TableFileName(folder, table, kDataExtension);
  TTableHold hold(data, table);
  // The data file first: once it is gone the table is gone, whatever a kill leaves after it.
  std::vector<TBuildStep> steps;
  for (std::string_view extension :
       {kDataExtension, kIndexExtension, kBlobExtension, kDataBackupExtension,
        kIndexBackupExtension, kBlobBackupExtension}) {
    const std::string path = TableFileName(folder, table, extension);
    if (::access(path.c_str(), F_OK) == 0) steps.push_back({TBuildStep::Remove, "", path, ""});
  }
  TTableBuild drop(TableFileName(folder, table, kJournalExtension), table, steps);
  try {
    drop.Commit();
  } catch (const std::exception& error) {
    if (drop.Committed())
      throw Exception(std::string(error.what()) +
                      " (the table is dropped; the next command that names it removes what is "
                      "left of its files)");
    try {
      drop.Abandon();
    } catch (const std::exception& undo) {
      throw Exception(std::string(error.what()) + " (the table is whole; its journal could not " +
                      "be removed now: " + undo.what() + ")");
    }
    throw Exception(std::string(error.what()) + " (nothing was dropped)");
  }
  std::printf("table \"%s\" dropped\n", table.c_str());
  return 0;
}

int DropIndex(TToolSession& session, const std::string& table, const TToolArgs& args) {
  const bool words = args.Has("--text-index");
  const std::string name = args.Option("--index");
  TToolDefinition definition;
  {
    auto reader = session.Open(table, true);
    CheckTableForWrite(reader->Table());  // a damaged table is refused before anything changes
    const TTextCodec codec(reader->LanguageId());
    nlohmann::ordered_json schema = SchemaOf(*reader, codec);
    if (words) {
      if (!schema.contains("textIndex") || !schema["textIndex"].contains("fields"))
        throw Exception("Table \"" + table + "\" has no word index");
      schema["textIndex"].erase("fields");
    } else {
      const std::string wanted = codec.Encode(name, "the index name");
      std::string list;
      bool found = false;
      nlohmann::ordered_json& indexes = schema["indexes"];
      for (size_t i = 0; i < indexes.size() && !found; ++i) {
        if (!indexes[i].contains("name")) continue;
        const std::string have = indexes[i]["name"].get<std::string>();
        if (SameName(codec.Encode(have, "an index name"), wanted)) {
          indexes.erase(i);
          found = true;
        } else {
          list += (list.empty() ? "" : ", ") + have;
        }
      }
      if (!found)
        throw Exception("Table \"" + table + "\" has no index \"" + name + "\"" +
                        (list.empty() ? " (it has no named index; the primary index has no "
                                        "name: 'vellum restructure' drops it)"
                                      : " (its indexes: " + list + ")"));
      if (indexes.empty()) schema.erase("indexes");
    }
    definition = ParseDefinition(nlohmann::json(schema), reader->Table().DataFile().FieldDefs());
    if (definition.Table.Encrypted && !session.Passwords().empty())
      definition.Table.Password = session.Passwords().back();
  }
  auto cursor = session.ForChange(table);
  std::vector<std::string> losses;
  cursor->DataLoss = [&](TDataLossKind, const std::string& field, bool&, bool& keepGoing) {
    losses.push_back(field);
    keepGoing = false;
  };
  const TRestructureResult result =
      cursor->RestructureTable(definition.Table, definition.PrimaryWithoutFields,
                               definition.LastAutoInc, definition.Words, false);
  if (!result.Completed)
    throw Exception("Dropping the index would lose data" +
                    (losses.empty() ? std::string() : " (" + losses.front() + ")") +
                    ": nothing was changed");
  if (words)
    std::printf("word index of \"%s\" dropped\n", table.c_str());
  else
    std::printf("index \"%s\" of \"%s\" dropped\n", name.c_str(), table.c_str());
  return 0;
}

}  // namespace

int CommandDrop(const TToolArgs& args) {
  if (args.Has("--index") && args.Has("--text-index"))
    throw Exception("drop takes --index NAME or --text-index, not both");
  TToolSession session(args.positional[0]);
  const std::string& table = args.positional[1];
  if (args.Has("--index") || args.Has("--text-index")) return DropIndex(session, table, args);
  return DropTable(session, table);
}

}  // namespace kelvane
