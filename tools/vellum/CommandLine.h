// The tool's command table and its command line: which commands there are, what each takes,
// their usage and help texts, and the parse of one command's words into TToolArgs. The
// one-shot form (main) and the shell (Shell.h) both run commands through RunCommandWords, so a
// command means the same in both.
//
// Ownership: the table is static; nothing is owned. Thread use: the main thread only.
// Invariants:
//   1. Every command's usage starts with "vellum NAME", and its help text ends with a line
//      end: `vellum --help` and the manual page (docs/man/manpage.py) read them so.
//   2. A fault of the command line raises TUsageError before the command touches any file.
#pragma once

#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dataset/Exception.h"
#include "tools/vellum/ToolCommands.h"

namespace kelvane {

struct TCommand {
  std::string_view name;
  int minArgs;
  int maxArgs;
  std::set<std::string> valueOptions;   // options that take a value, given once
  std::set<std::string> flags;          // options without a value
  std::set<std::string> repeatOptions;  // options that take a value and may be given again
  int (*run)(const TToolArgs&);
  std::string_view usage;
  std::string_view help;
};

const std::vector<TCommand>& Commands();
// The command of that name, or nullptr.
const TCommand* FindCommand(std::string_view name);

// A fault of the command line: its message, then the usage of the command (or the list of
// commands, when `command` is null).
struct TUsageError : Exception {
  TUsageError(const std::string& message, const TCommand* command)
      : Exception(message), command(command) {}
  const TCommand* command;
};

void PrintToolHelp(std::FILE* out);
void PrintCommandHelp(const TCommand& command);
// The message and the usage on stderr.
void PrintUsage(const TUsageError& error);

// Runs one command given as words: the command name first ("--help", "--version" and "help"
// too), then its arguments. Returns the exit status; raises TUsageError for a bad command
// line and whatever the command raises. `inShell` refuses what only the one-shot form can do.
int RunCommandWords(const std::vector<std::string>& words, bool inShell = false);

// The text of a message for the user: without the JSON library's own code at its start, and
// on one line.
std::string MessageLine(std::string message);

}  // namespace kelvane
