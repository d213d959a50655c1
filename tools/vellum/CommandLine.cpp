/*
 * Turns the words of a vellum command line into a checked call of one command, and prints the help
 * and usage texts. A single table holds each command's argument counts, options, function and
 * texts; lookup, parsing, help and error output all read it, so they cannot disagree.
 * RunCommandWords finds the command, collects its arguments, checks them against the table and
 * only then calls the command's function, whose result is the exit status. A mistake in the words
 * is thrown as a TUsageError carrying the command concerned, or null if there is none, and
 * PrintUsage turns that into text for stderr.
 */
#include "tools/vellum/CommandLine.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/vellum/HelpTexts.h"
#include "tools/vellum/ReindexCommand.h"
#include "tools/vellum/ShellCommands.h"

namespace kelvane {

// The order of the rows is the order in which the help lists the commands. The list is built on
// the first call and stays until the program ends, so pointers to its rows, as FindCommand returns
// them and TUsageError carries them, remain valid.
const std::vector<TCommand>& Commands() {
  // A row gives the name, the least and greatest number of plain arguments, the options with a
  // value, the flags, the options that may be repeated, the function, the usage and the help. The
  // counts include DIR and TABLE: insert has 2 and 3 because FILE may be left out. An option
  // missing from its row is refused as unknown. A usage ends without a line break and a help text
  // with one, as the printing functions expect.
  static const std::vector<TCommand> commands = {
      {"create",
       3,
       3,
       {},
       {},
       {},
       CommandCreate,
       "vellum create DIR TABLE DEF.json",
       "Creates a table in folder DIR from a JSON definition; fails when the table exists.\n"
       "'vellum help types' describes the field types. A definition with \"encrypted\": true\n"
       "takes its password from VELLUM_PASSWORD or a prompt on the terminal, never from the\n"
       "command line.\n"},
      {"restructure",
       3,
       3,
       {"--on-data-loss"},
       {"--no-backup"},
       {},
       CommandRestructure,
       "vellum restructure DIR TABLE DEF.json [--on-data-loss stop|continue] [--no-backup]",
       "Changes the table to the definition, keeping its records; fields keep their data by\n"
       "name ('vellum schema DIR TABLE' prints the definition to start from). Every value is\n"
       "first read against the new definition: a text longer than its new size, a number\n"
       "outside its new type, lost digits, a dropped field that holds data, or a value,\n"
       "record or field that cannot be carried over stops the restructuring (the table stays\n"
       "as it was) unless --on-data-loss continue is given, which cuts what does not fit.\n"
       "Every loss is listed on stderr with its field, its number of records and the first\n"
       "one. A progress line is drawn on stderr when it is a terminal.\n"
       "A copy is built beside the table (hidden, owner-only files .TABLE.new.*) and becomes\n"
       "the table in one step; it keeps the old files as .DBK, .IBK and .BBK unless\n"
       "--no-backup is given. A change in place or of the indexes is one write of the table.\n"},
      {"insert",
       2,
       3,
       {"--format"},
       {"--keep-numbers"},
       {},
       CommandInsert,
       "vellum insert DIR TABLE [FILE] [--format jsonl|csv] [--keep-numbers]",
       "Adds the records of FILE (or stdin) and prints their number. jsonl (default): one\n"
       "JSON object per line whose keys are field names in any case. csv: a header line of\n"
       "field names, then one record per line (RFC 4180 quoting; an empty field is blank),\n"
       "as dump --format csv writes them. Texts are UTF-8. All or nothing: the records are\n"
       "one write through the table's journal, committed once every record is in; a bad\n"
       "line, a failed write or a kill leaves the table's files as they were. Auto-increment\n"
       "fields are numbered by the engine; with --keep-numbers their given values are kept.\n"
       "A progress line is drawn on stderr when it is a terminal.\n"},
      {"dump",
       2,
       2,
       {"--filter", "--index", "--fields", "--format", "--order-by", "--limit", "--offset"},
       {"--case-insensitive", "--no-partial"},
       {},
       CommandDump,
       "vellum dump DIR TABLE [--filter EXPR] [--case-insensitive] [--no-partial]\n"
       "           [--index NAME | --order-by \"FIELD [desc], ...\"] [--limit N] [--offset N]\n"
       "           [--fields a,b] [--format jsonl|json|csv|table]",
       "Prints the records in index order (the primary index unless --index names one):\n"
       "jsonl (default) one JSON object per line, json one JSON array, csv with a header\n"
       "line, or table as aligned columns for people. --filter takes the records the\n"
       "expression is true for ('vellum help filters'); --case-insensitive compares its\n"
       "texts without case, --no-partial turns a trailing \"*\" into a plain character.\n"
       "--order-by orders by fields instead, each ascending or with desc (\"year desc,\n"
       "title\"; blank values first, last with desc; equal values in the order the records\n"
       "were added): through an index that orders so when there is one, else sorted as such\n"
       "an index would sort them. --offset N leaves out the first N records, --limit N prints\n"
       "N at most.\n"},
      {"count",
       2,
       2,
       {"--filter"},
       {"--case-insensitive", "--no-partial"},
       {},
       CommandCount,
       "vellum count DIR TABLE [--filter EXPR] [--case-insensitive] [--no-partial]",
       "Prints the number of records in view (those the filter passes; 'vellum help\n"
       "filters' describes the language).\n"},
      {"update",
       2,
       2,
       {"--filter"},
       {"--case-insensitive", "--no-partial"},
       {"--set"},
       CommandUpdate,
       "vellum update DIR TABLE --filter EXPR --set FIELD=VALUE [--set ...]\n"
       "           [--case-insensitive] [--no-partial]",
       "Sets fields of the records the filter passes and prints their number (--filter TRUE\n"
       "takes every record). A value is written as in a CSV field: the text as it is, UTF-8,\n"
       "in the forms 'vellum help types' gives (--set year=1999, --set \"title=Cold Iron\");\n"
       "FIELD= makes the field blank. An auto-increment field cannot be set. All or nothing,\n"
       "as insert: a value that does not fit, a repeated unique key, a failure or a kill\n"
       "leaves the table's files as they were.\n"},
      {"delete",
       2,
       2,
       {"--filter"},
       {"--case-insensitive", "--no-partial"},
       {},
       CommandDelete,
       "vellum delete DIR TABLE --filter EXPR [--case-insensitive] [--no-partial]",
       "Deletes the records the filter passes and prints their number (--filter TRUE takes\n"
       "every record). All or nothing, as insert: a failure leaves the table's files as\n"
       "they were.\n"},
      {"list",
       1,
       2,
       {"--format"},
       {},
       {},
       CommandList,
       "vellum list DIR [TABLE] [--format table|jsonl|json|csv]",
       "Lists the tables of DIR with their records, fields, indexes, word index fields and\n"
       "bytes on disk; with TABLE, that table's fields, indexes and word index. An encrypted\n"
       "table is listed without its counts unless VELLUM_PASSWORD opens it (list asks for\n"
       "no password). A table that cannot be read is listed as far as its files go, with\n"
       "its reason on stderr and exit status 1.\n"},
      {"drop",
       2,
       2,
       {"--index"},
       {"--text-index"},
       {},
       CommandDrop,
       "vellum drop DIR TABLE [--index NAME | --text-index]",
       "Drops the table: its data, index and BLOB files and the backups of them (.DBK, .IBK,\n"
       ".BBK) go, all together or, when anything fails, none: they are removed under the\n"
       "table's journal, and a kill leaves the table whole or dropped, which the next\n"
       "command that names it finishes. A table that another process has open is refused.\n"
       "With --index NAME only that index goes, with --text-index the word index: the table\n"
       "is restructured without it (one write of the table; the old index file is kept as\n"
       ".IBK).\n"},
      {"info",
       2,
       2,
       {},
       {},
       {},
       CommandInfo,
       "vellum info DIR TABLE",
       "Prints the table as JSON: header values, fields with their record layout, indexes\n"
       "with key lengths and key counts, the word index fields and settings, file sizes.\n"},
      {"schema",
       2,
       2,
       {},
       {},
       {},
       CommandSchema,
       "vellum schema DIR TABLE",
       "Prints the table's definition as the JSON that create and restructure take: a table\n"
       "created from it has the same schema.\n"},
      {"verify",
       2,
       2,
       {},
       {},
       {},
       CommandVerify,
       "vellum verify DIR TABLE",
       "Checks the table's data, index and BLOB files against each other. Exits 0 when the\n"
       "table is sound; otherwise lists every problem on stdout and exits 1.\n"},
      {"reindex",
       2,
       2,
       {},
       {},
       {},
       CommandReindex,
       "vellum reindex DIR TABLE",
       "Builds every index of the table again from its data file, the word index included,\n"
       "keeping the index definitions and word settings. For a table whose verify found\n"
       "only its indexes damaged; the old index file is kept as .IBK. A progress line is\n"
       "drawn on stderr when it is a terminal.\n"},
      {"import-book",
       3,
       3,
       {},
       {},
       {},
       CommandImportBook,
       "vellum import-book DIR TABLE BOOKDIR",
       "Builds the guide's book table in folder DIR: one record per page file (*.txt below\n"
       "BOOKDIR, a folder's own files before its subfolders, folders starting with \".\"\n"
       "skipped), with fields id, pdfname and text and the guide's word settings. Fails\n"
       "when the table exists; a failure leaves no table behind. A progress line is drawn\n"
       "on stderr when it is a terminal.\n"},
      {"shell",
       1,
       1,
       {},
       {},
       {},
       CommandShell,
       "vellum shell DIR",
       "Runs the commands of the lines it reads on the tables of DIR: the commands above\n"
       "without their DIR (dump books --limit 3), and .tables, .schema TABLE, .dump TABLE,\n"
       ".mode jsonl|json|csv|table, .read FILE, .help and .quit. On a terminal it prompts,\n"
       "edits lines and keeps their history ($VELLUM_HISTORY, else ~/.vellum_history; set\n"
       "empty, none), dump and list print tables, and a failed command says why and the\n"
       "shell goes on. A script on standard input gets no prompt, jsonl, and ends at its\n"
       "first failing command with exit status 1. Words split as in a POSIX shell ('...',\n"
       "\"...\", \\); a line ending in \\ goes on, a line starting with # is a comment.\n"},
      {"help",
       0,
       1,
       {},
       {},
       {},
       CommandHelp,
       "vellum help [filters|types|COMMAND]",
       "Prints the list of commands, the filter language of --filter (filters), the field\n"
       "types of a definition (types) or a command's help.\n"},
  };
  return commands;
}

// The name must match exactly, case included. Returns null for an unknown name, which the callers
// turn into an error.
const TCommand* FindCommand(std::string_view name) {
  // The loop variable has to be a reference: the address returned must be that of the row in the
  // list, not of a copy that ends with the loop.
  for (const TCommand& command : Commands())
    if (command.name == name) return &command;
  return nullptr;
}

// The stream is the caller's choice: stdout when help was asked for, stderr when the command line
// was empty and the call counts as failed.
void PrintToolHelp(std::FILE* out) {
  std::fprintf(out,
               "vellum: create, load, query, inspect and verify tables of the Vellum engine.\n\n"
               "Usage:\n");
  // The text is printed by its length, so it needs no terminating zero; printf takes that length
  // as an int, hence the cast.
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
               "lists the damage. Long commands draw a progress line on stderr when it is a\n"
               "terminal.\n"
               "'vellum help filters' describes the filter language of --filter, 'vellum help\n"
               "types' the field types of a definition, 'vellum COMMAND --help' one command;\n"
               "'vellum shell DIR' runs commands interactively; 'vellum --version' prints the\n"
               "version.\n");
}

// Adds no line break at the end, since each help text brings its own.
void PrintCommandHelp(const TCommand& command) {
  std::printf("Usage: %.*s\n\n%.*s", static_cast<int>(command.usage.size()), command.usage.data(),
              static_cast<int>(command.help.size()), command.help.data());
}

// The message comes first on a line of its own and the usage right after it; the tool's tests read
// the two lines in that order.
void PrintUsage(const TUsageError& error) {
  std::fprintf(stderr, "vellum: %s\n", error.what());
  // No command means that the first word was not one, so all usages are listed. Otherwise the
  // usage of the command in question is enough.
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

namespace {

// Marked as not returning, so the compiler knows that code after a failed check is not reached,
// for instance the uses of a command pointer just found to be null.
[[noreturn]] void UsageError(const std::string& message, const TCommand* command) {
  throw TUsageError(message, command);
}

// The values an option takes when they are a fixed list (empty: any value).
std::vector<std::string> ChoicesOf(std::string_view command, const std::string& option) {
  // dump and list take the same four formats; the order differs so that an error message names
  // them as each command's usage does.
  if (option == "--format" && (command == "dump" || command == "list"))
    return command == "dump" ? std::vector<std::string>{"jsonl", "json", "csv", "table"}
                             : std::vector<std::string>{"table", "jsonl", "json", "csv"};
  if (option == "--format" && command == "insert") return {"jsonl", "csv"};
  // Only restructure accepts this option, and others are refused before they get here, so the
  // command need not be looked at.
  if (option == "--on-data-loss") return {"stop", "continue"};
  return {};
}

}  // namespace

// The first word is the command, not the program's name. Returns the exit status, or throws
// TUsageError before the command has run, so a faulty line changes no table. inShell adds the
// restrictions for commands typed inside the shell.
int RunCommandWords(const std::vector<std::string>& words, bool inShell) {
  if (words.empty()) {
    PrintToolHelp(stderr);
    return 1;
  }
  const std::string& first = words[0];
  // "help" counts here only when it stands alone; with a topic it goes through the table to
  // CommandHelp like other commands.
  if (first == "--help" || first == "-h" || (first == "help" && words.size() == 1)) {
    PrintToolHelp(stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("vellum %s\n", KELVANE_VERSION);
    return 0;
  }
  const TCommand* command = FindCommand(first);
  // UsageError throws, so command is not null from here on.
  if (command == nullptr) UsageError("Unknown command \"" + first + "\"", nullptr);

  TToolArgs args;
  args.command = first;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& arg = words[i];
    // Help wins over whatever follows and over missing arguments, but not over a mistake before
    // it: "count --bogus --help" complains about --bogus. As the value of an option, in "--filter
    // --help", the word is taken below and does not get here.
    if (arg == "--help" || arg == "-h") {
      PrintCommandHelp(*command);
      return 0;
    }
    // A bare "--" and words with a single dash, other than -h, are plain arguments.
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      std::string name = arg, value;
      // The first "=" separates name and value, so "--set=year=1999" gives the name --set and the
      // value "year=1999".
      const size_t equals = arg.find('=');
      if (equals != std::string::npos) {
        name = arg.substr(0, equals);
        value = arg.substr(equals + 1);
      }
      // Asked before the lookup in the table, where --password would merely be an unknown option.
      // The message leaves out the value, even when it was given as --password=VALUE.
      if (name == "--password")
        UsageError("Passwords are never taken from the command line: set VELLUM_PASSWORD", command);
      const bool repeats = command->repeatOptions.count(name) != 0;
      if (command->valueOptions.count(name) || repeats) {
        // Tests for the "=" and not for an empty value: "--filter=" does give a value, the empty
        // one, and must not swallow the next word.
        if (equals == std::string::npos) {
          if (i + 1 >= words.size()) UsageError("Option " + name + " needs a value", command);
          // Takes the next word whatever it looks like, even if it starts with "--", and moves i
          // past it so that it is not read again as an argument.
          value = words[++i];
        }
      } else if (command->flags.count(name)) {
        if (equals != std::string::npos) UsageError("Option " + name + " takes no value", command);
      } else {
        UsageError("Unknown option " + name + " for " + std::string(command->name), command);
      }
      if (repeats) {
        // Values are kept in the order given. The continue skips the check for duplicates, which
        // would refuse the second --set.
        args.repeated[name].push_back(value);
        continue;
      }
      // Applies to flags as well as to options with a value; taking the last one silently would
      // hide a contradiction such as two filters.
      if (args.options.count(name)) UsageError("Option " + name + " is given twice", command);
      // A flag is stored with an empty value: that it is there at all is what counts.
      args.options[name] = value;
    } else {
      args.positional.push_back(arg);
    }
  }
  const int count = static_cast<int>(args.positional.size());
  // Counted after the loop, when the words used up as option values are out of the way.
  if (count < command->minArgs || count > command->maxArgs)
    UsageError("Wrong number of arguments for " + std::string(command->name), command);
  for (const auto& [option, value] : args.options) {
    const std::vector<std::string> choices = ChoicesOf(command->name, option);
    // Flags and free values such as a filter have no list of choices and pass.
    if (choices.empty() || std::find(choices.begin(), choices.end(), value) != choices.end())
      continue;
    std::string list;
    // Joins the choices as a sentence would: "jsonl, json, csv or table" for four, "stop or
    // continue" for two.
    for (size_t i = 0; i < choices.size(); ++i)
      list += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
    UsageError("Option " + option + " takes " + list + ", not \"" + value + "\"", command);
  }
  // A forgotten filter would mean every record, so that has to be said outright with --filter
  // TRUE. The same holds for update below.
  if (command->name == "delete" && !args.Has("--filter"))
    UsageError("delete needs --filter (--filter TRUE deletes every record)", command);
  if (command->name == "update" && !args.Has("--filter"))
    UsageError("update needs --filter (--filter TRUE updates every record)", command);
  // --set is a repeatable option, so it is looked up in the repeated values and not among the
  // single ones.
  if (command->name == "update" && args.Values("--set").empty())
    UsageError("update needs at least one --set FIELD=VALUE", command);
  // Two arguments are DIR and TABLE without a FILE. insert would then read standard input, which
  // is where the shell takes its own commands from, and treat the following commands as records.
  if (inShell && command->name == "insert" && count == 2)
    UsageError("In the shell, insert reads its records from a FILE: insert TABLE FILE", command);
  // A shell started from a shell would read from the same input as the outer one.
  if (inShell && command->name == "shell") UsageError("This is the shell already", command);
  return command->run(args);
}

int CommandHelp(const TToolArgs& args) {
  // The table allows at most one argument. "help" alone has been answered in RunCommandWords, so
  // from there the topic is empty only if an empty word was given.
  const std::string topic = args.positional.empty() ? std::string() : args.positional[0];
  if (topic.empty()) {
    PrintToolHelp(stdout);
  } else if (topic == "filters") {
    std::fputs(FilterHelp().c_str(), stdout);
  } else if (topic == "types") {
    std::fputs(TypesHelp().c_str(), stdout);
  } else if (const TCommand* command = FindCommand(topic)) {
    PrintCommandHelp(*command);
  } else {
    // Passes the row of help itself, so that the usage shown is the one listing the topics and not
    // that of all commands.
    throw TUsageError("No help on \"" + topic + "\": use filters, types or a command name",
                      FindCommand("help"));
  }
  return 0;
}

// Prepares an error message for output as a single line; works on its own copy of the text.
std::string MessageLine(std::string message) {
  // The library's messages start with its own code ("[json.exception.type_error.302] "), which
  // tells a user nothing.
  if (message.rfind("[json.exception.", 0) == 0) {
    // Cuts up to and including "] ", so "[json.exception.type_error.302] type must be string"
    // becomes "type must be string". If that end mark is missing, the message stays whole.
    const size_t end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  // Each CR or LF becomes one blank, so CR LF leaves two. A message that kept its line breaks
  // would break the rule that a failure is one line on stderr.
  for (char& c : message)
    if (c == '\n' || c == '\r') c = ' ';
  return message;
}

}  // namespace kelvane
