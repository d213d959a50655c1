// The tool's help topics beside the commands' own help: the filter language ("vellum help
// filters") and the field types of a definition ("vellum help types"). The manual page takes
// both from the program (docs/man/manpage.py), so they are written once, here.
//
// Ownership: none. Thread use: any.
// Invariants:
//   1. The types text describes every type name that a definition takes (DefinitionJson.h),
//      in the order TypeNames() gives them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

std::string FilterHelp();
std::string TypesHelp();
// The topics `vellum help TOPIC` knows besides command names.
const std::vector<std::string_view>& HelpTopics();

}  // namespace kelvane
