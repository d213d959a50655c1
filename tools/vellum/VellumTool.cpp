// vellum: the engine's command-line tool. Parses the command line, prints the help texts and
// runs one command; every failure ends as one line on stderr and exit status 1.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/storage/session/DataSession.h"
#include "platform/dataset/Exception.h"
#include "tools/vellum/ReindexCommand.h"
#include "tools/vellum/ToolCommands.h"

namespace {

using kelvane::TToolArgs;

struct TCommand {
  std::string_view name;
  int minArgs;
  int maxArgs;
  std::set<std::string> valueOptions;  // options that take a value
  std::set<std::string> flags;
  int (*run)(const TToolArgs&);
  std::string_view usage;
  std::string_view help;
};

const std::vector<TCommand>& Commands() {
  static const std::vector<TCommand> commands = {
      {"create",
       3,
       3,
       {},
       {},
       kelvane::CommandCreate,
       "vellum create DIR TABLE DEF.json",
       "Creates a table in folder DIR from a JSON definition; fails when the table exists.\n"
       "A definition with \"encrypted\": true takes its password from VELLUM_PASSWORD or a\n"
       "prompt on the terminal, never from the command line.\n"},
      {"restructure",
       3,
       3,
       {"--on-data-loss"},
       {"--no-backup"},
       kelvane::CommandRestructure,
       "vellum restructure DIR TABLE DEF.json [--on-data-loss stop|continue] [--no-backup]",
       "Changes the table to the definition, keeping its records; fields keep their data by\n"
       "name ('vellum schema DIR TABLE' prints the definition to start from). Every value is\n"
       "first read against the new definition: a text longer than its new size, a number\n"
       "outside its new type, lost digits, a dropped field that holds data, or a value,\n"
       "record or field that cannot be carried over stops the restructuring (the table stays\n"
       "as it was) unless --on-data-loss continue is given, which cuts what does not fit.\n"
       "Every loss is listed on stderr with its field, its number of records and the first\n"
       "one. A progress bar is drawn on stderr when it is a terminal.\n"
       "A copy is built beside the table (hidden, owner-only files .TABLE.new.*) and becomes\n"
       "the table in one step; it keeps the old files as .DBK, .IBK and .BBK unless\n"
       "--no-backup is given. A change in place or of the indexes is one write of the table.\n"},
      {"insert",
       2,
       3,
       {"--format"},
       {"--keep-numbers"},
       kelvane::CommandInsert,
       "vellum insert DIR TABLE [FILE] [--format jsonl|csv] [--keep-numbers]",
       "Adds the records of FILE (or stdin) and prints their number. jsonl (default): one\n"
       "JSON object per line whose keys are field names in any case. csv: a header line of\n"
       "field names, then one record per line (RFC 4180 quoting; an empty field is blank),\n"
       "as dump --format csv writes them. Texts are UTF-8. All or nothing: the records are\n"
       "one write through the table's journal, committed once every record is in; a bad\n"
       "line, a failed write or a kill leaves the table's files as they were. Auto-increment\n"
       "fields are numbered by the engine; with --keep-numbers their given values are kept.\n"},
      {"dump",
       2,
       2,
       {"--filter", "--index", "--fields", "--format"},
       {"--case-insensitive", "--no-partial"},
       kelvane::CommandDump,
       "vellum dump DIR TABLE [--filter EXPR] [--case-insensitive] [--no-partial]\n"
       "           [--index NAME] [--fields a,b] [--format jsonl|csv|table]",
       "Prints the records in index order (the primary index unless --index names one):\n"
       "jsonl (default) one JSON object per line, csv with a header line, or table as\n"
       "aligned columns for people. --case-insensitive compares texts of the filter\n"
       "without case; --no-partial turns a trailing \"*\" into a plain character.\n"},
      {"count",
       2,
       2,
       {"--filter"},
       {"--case-insensitive", "--no-partial"},
       kelvane::CommandCount,
       "vellum count DIR TABLE [--filter EXPR] [--case-insensitive] [--no-partial]",
       "Prints the number of records in view (those the filter passes).\n"},
      {"delete",
       2,
       2,
       {"--filter"},
       {"--case-insensitive", "--no-partial"},
       kelvane::CommandDelete,
       "vellum delete DIR TABLE --filter EXPR [--case-insensitive] [--no-partial]",
       "Deletes the records the filter passes and prints their number. All or nothing, as\n"
       "insert: a failure leaves the table's files as they were.\n"},
      {"info",
       2,
       2,
       {},
       {},
       kelvane::CommandInfo,
       "vellum info DIR TABLE",
       "Prints the table as JSON: header values, fields with their record layout, indexes\n"
       "with key lengths and key counts, the word index fields and settings, file sizes.\n"},
      {"schema",
       2,
       2,
       {},
       {},
       kelvane::CommandSchema,
       "vellum schema DIR TABLE",
       "Prints the table's definition as the JSON that create and restructure take: a table\n"
       "created from it has the same schema.\n"},
      {"verify",
       2,
       2,
       {},
       {},
       kelvane::CommandVerify,
       "vellum verify DIR TABLE",
       "Checks the table's data, index and BLOB files against each other. Exits 0 when the\n"
       "table is sound; otherwise lists every problem on stdout and exits 1.\n"},
      {"reindex",
       2,
       2,
       {},
       {},
       kelvane::CommandReindex,
       "vellum reindex DIR TABLE",
       "Builds every index of the table again from its data file, the word index included,\n"
       "keeping the index definitions and word settings. For a table whose verify found\n"
       "only its indexes damaged; the old index file is kept as .IBK.\n"},
      {"import-book",
       3,
       3,
       {},
       {},
       kelvane::CommandImportBook,
       "vellum import-book DIR TABLE BOOKDIR",
       "Builds the guide's book table in folder DIR: one record per page file (*.txt below\n"
       "BOOKDIR, a folder's own files before its subfolders, folders starting with \".\"\n"
       "skipped), with fields id, pdfname and text and the guide's word settings. Fails\n"
       "when the table exists; a failure leaves no table behind.\n"},
  };
  return commands;
}

void PrintToolHelp(std::FILE* out) {
  std::fprintf(out,
               "vellum: create, load, query, inspect and verify tables of the Vellum engine.\n\n"
               "Usage:\n");
  for (const TCommand& command : Commands())
    std::fprintf(out, "  %.*s\n", static_cast<int>(command.usage.size()), command.usage.data());
  std::fprintf(out,
               "\nDIR is a folder of tables, TABLE a table name. Texts are UTF-8 on the command\n"
               "line and in files, and the table's code page inside. Exit status 0 on success,\n"
               "1 on failure with the reason on stderr (a failed write names the system's reason\n"
               "and the file).\n"
               "Every command that writes is all or nothing: it writes through the table's\n"
               "journal (TABLE.JNL) and nothing anywhere else. What a killed command left, the\n"
               "next command that opens the table rolls back, removes or finishes, and says so\n"
               "on stderr. A write refuses a table whose structures are damaged; 'vellum verify'\n"
               "lists the damage.\n"
               "'vellum COMMAND --help' describes one command; 'vellum --version' prints the\n"
               "version.\n");
}

void PrintCommandHelp(const TCommand& command) {
  std::printf("Usage: %.*s\n\n%.*s", static_cast<int>(command.usage.size()), command.usage.data(),
              static_cast<int>(command.help.size()), command.help.data());
}

// The values an option takes when they are a fixed list (empty: any value).
std::vector<std::string> ChoicesOf(std::string_view command, const std::string& option) {
  if (option == "--format" && command == "dump") return {"jsonl", "csv", "table"};
  if (option == "--format" && command == "insert") return {"jsonl", "csv"};
  if (option == "--on-data-loss") return {"stop", "continue"};
  return {};
}

// A fault of the command line: its message, then the usage of the command (or the list of
// commands) on stderr.
struct TUsageError : kelvane::Exception {
  TUsageError(const std::string& message, const TCommand* command)
      : kelvane::Exception(message), command(command) {}
  const TCommand* command;
};

[[noreturn]] void UsageError(const std::string& message, const TCommand* command) {
  throw TUsageError(message, command);
}

void PrintUsage(const TUsageError& error) {
  std::fprintf(stderr, "vellum: %s\n", error.what());
  if (error.command == nullptr) {
    std::fprintf(stderr, "Usage:\n");
    for (const TCommand& command : Commands())
      std::fprintf(stderr, "  %.*s\n", static_cast<int>(command.usage.size()),
                   command.usage.data());
    std::fprintf(stderr, "'vellum --help' tells more.\n");
    return;
  }
  std::fprintf(stderr, "Usage: %.*s\n'vellum %.*s --help' tells more.\n",
               static_cast<int>(error.command->usage.size()), error.command->usage.data(),
               static_cast<int>(error.command->name.size()), error.command->name.data());
}

// The library's messages start with its own code ("[json.exception.type_error.302] "), which
// tells a user nothing.
std::string WithoutLibraryCode(std::string message) {
  if (message.rfind("[json.exception.", 0) == 0) {
    const size_t end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

int Run(int argc, char** argv) {
  if (argc < 2) {
    PrintToolHelp(stderr);
    return 1;
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    PrintToolHelp(stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("vellum %s\n", KELVANE_VERSION);
    return 0;
  }
  const TCommand* command = nullptr;
  for (const TCommand& candidate : Commands())
    if (candidate.name == first) command = &candidate;
  if (command == nullptr) UsageError("Unknown command \"" + first + "\"", nullptr);

  TToolArgs args;
  args.command = first;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintCommandHelp(*command);
      return 0;
    }
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      std::string name = arg, value;
      const size_t equals = arg.find('=');
      if (equals != std::string::npos) {
        name = arg.substr(0, equals);
        value = arg.substr(equals + 1);
      }
      if (name == "--password")
        UsageError("Passwords are never taken from the command line: set VELLUM_PASSWORD", command);
      if (command->valueOptions.count(name)) {
        if (equals == std::string::npos) {
          if (i + 1 >= argc) UsageError("Option " + name + " needs a value", command);
          value = argv[++i];
        }
      } else if (command->flags.count(name)) {
        if (equals != std::string::npos) UsageError("Option " + name + " takes no value", command);
      } else {
        UsageError("Unknown option " + name + " for " + std::string(command->name), command);
      }
      if (args.options.count(name)) UsageError("Option " + name + " is given twice", command);
      args.options[name] = value;
    } else {
      args.positional.push_back(arg);
    }
  }
  const int count = static_cast<int>(args.positional.size());
  if (count < command->minArgs || count > command->maxArgs)
    UsageError("Wrong number of arguments for " + std::string(command->name), command);
  for (const auto& [option, value] : args.options) {
    const std::vector<std::string> choices = ChoicesOf(command->name, option);
    if (choices.empty() || std::find(choices.begin(), choices.end(), value) != choices.end())
      continue;
    std::string list;
    for (size_t i = 0; i < choices.size(); ++i)
      list += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
    UsageError("Option " + option + " takes " + list + ", not \"" + value + "\"", command);
  }
  if (command->name == "delete" && !args.Has("--filter"))
    UsageError("delete needs --filter (--filter TRUE deletes every record)", command);
  return command->run(args);
}

}  // namespace

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = Run(argc, argv);
  } catch (const TUsageError& error) {
    PrintUsage(error);
  } catch (const std::exception& error) {
    std::string message = WithoutLibraryCode(error.what());
    for (char& c : message)
      if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "vellum: %s\n", message.c_str());
  }
  // Output that did not reach its file (a full disk, a closed pipe) is a failure too.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "vellum: the output could not be written: %s\n", std::strerror(errno));
    status = 1;
  }
  vellum::StopEngine();
  return status;
}
