// The commands a shell user expects beside the first ones: update, drop, list, help and the
// interactive shell itself. Each returns the exit status and raises what failed, as the other
// commands do (ToolCommands.h).
//
//   update   sets fields of the records a filter selects: one write of the table through its
//            journal (TToolWrite), all or nothing
//   drop     a table: its files go through a build journal (TableBuild.h) that removes them
//            all once its commit record is down, so a kill leaves the table whole or gone;
//            an index or the word index: a restructuring without it (one write of the table)
//   list     the tables of a folder, or the fields and indexes of one table
//   help     the tool's help, a command's, or a topic's (HelpTexts.h)
//   shell    the interactive mode (Shell.h)
//
// Ownership: each command its own tool session. Thread use: the main thread only.
#pragma once

#include "tools/vellum/ToolCommands.h"

namespace kelvane {

int CommandUpdate(const TToolArgs& args);
int CommandDrop(const TToolArgs& args);
int CommandList(const TToolArgs& args);
int CommandHelp(const TToolArgs& args);
int CommandShell(const TToolArgs& args);

}  // namespace kelvane
