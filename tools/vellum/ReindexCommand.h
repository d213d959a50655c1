// vellum reindex DIR TABLE: builds every index of a table again from its data file (the
// engine's ReindexTable), for a table whose verify found only its indexes damaged.
//
// Ownership: the command's own tool session. Thread use: the main thread only.
#pragma once

#include "tools/vellum/ToolCommands.h"

namespace kelvane {

// Prints what was built; the old index file stays as the table's .IBK file.
int CommandReindex(const TToolArgs& args);

// The line the verify command adds when only the indexes are damaged.
std::string ReindexHint(const std::string& folder, const std::string& table);

}  // namespace kelvane
