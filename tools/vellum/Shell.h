// The interactive mode, vellum shell DIR: one command per line, the commands of the one-shot
// form without their DIR ("dump books --limit 3"), and the dot commands of the shell itself:
//
//   .tables            list
//   .schema TABLE      schema TABLE
//   .dump TABLE ...    dump TABLE ...
//   .mode [FORMAT]     the --format of dump and list when none is given (jsonl, json, csv,
//                      table; "table" on a terminal, "jsonl" in a script), or the one in use
//   .read FILE         the lines of FILE as if typed; the first failing line ends it
//   .help              the shell's commands;  .quit, .exit or end of input: the end
//
// Words are split at blanks as a POSIX shell splits them: '...' keeps everything literally,
// "..." keeps everything but \" and \\, a backslash outside quotes keeps the next character;
// a line ending in a backslash goes on on the next line, and a line starting with # is a
// comment.
//
// On a terminal (standard input is one) the line is read with line editing and history
// (libedit): the history lives in $VELLUM_HISTORY, else ~/.vellum_history (owner-only), at
// most 1,000 lines; VELLUM_HISTORY set empty keeps none. A failed command prints its reason and
// the shell goes on. Anywhere else (a script on standard input) no prompt is shown and the
// first failing command ends the shell with exit status 1, as a shell script under `set -e`.
//
// Ownership: the loop owns nothing beyond its lines; each command makes its own session, as
// in the one-shot form. Thread use: the main thread only.
#pragma once

#include <string>
#include <vector>

namespace kelvane {

// Splits a line into words; false with `error` set for a quote that is not closed.
bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error);

// Runs the shell on the folder; returns the exit status.
int RunShell(const std::string& folder);

}  // namespace kelvane
