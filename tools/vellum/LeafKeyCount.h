// CountLeafKeys: the keys of one index counted leaf by leaf, for the indexes that keep no
// branch counts (the word index, and indexes whose layout says so).
//
// Ownership: works on the caller's index file and pins one page at a time.
// Thread use: the caller's thread, on a table it has open.
// Invariants:
//   1. The descent takes at most kMaxTreeDepth steps and the leaf walk at most as many pages
//      as the file has; a longer walk runs in a circle and raises VELLUM_INDEXCORRUPT.
//   2. An empty index (no root) counts 0.
#pragma once

#include <cstdint>

#include "engine/storage/index/IndexFile.h"

namespace kelvane {

// Requires: the table is open; slot names an index of the file.
int32_t CountLeafKeys(vellum::TIndexFile& file, int slot);

}  // namespace kelvane
