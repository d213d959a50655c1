/*
 * Proves that the blocks of a BLOB file are neither shared nor lost. One walk marks the blocks of
 * each value chain and then of the free chain in a common owner table, and a final scan looks for
 * unmarked blocks. The first fault found ends the check.
 */
#include "engine/storage/blob/BlobTestSupport.h"

#include <string>

namespace vellum::testing {

std::string CheckBlobBlocks(TBlobFile& file, const std::vector<int32_t>& firstBlocks) {
  const int32_t count = file.BlockCount();
  std::vector<int> owner(static_cast<size_t>(count) + 1, 0);  // 0 none, -1 free, k chain k
  auto walk = [&](int32_t n, int tag, bool isFree) -> std::string {
    int32_t previous = 0;
    int32_t steps = 0;
    while (n != 0) {
      if (n < 1 || n > count) return "block " + std::to_string(n) + " outside the file";
      if (owner[static_cast<size_t>(n)] != 0) {
        return "block " + std::to_string(n) + " reached twice (tags " +
               std::to_string(owner[static_cast<size_t>(n)]) + ", " + std::to_string(tag) + ")";
      }
      if (++steps > count) return "endless chain";
      owner[static_cast<size_t>(n)] = tag;
      TBlockPin block(file.GetBlock(nullptr, n, 1, false));
      // A value chain's first block must link back to 0 and each later one to its predecessor;
      // back links on the free chain are not compared.
      if (!isFree && block->previous != previous) {
        return "block " + std::to_string(n) + " links back to " + std::to_string(block->previous);
      }
      previous = n;
      n = block->next;
    }
    return std::string();
  };
  for (size_t i = 0; i < firstBlocks.size(); ++i) {
    if (firstBlocks[i] == 0) continue;
    // The tag is the position in firstBlocks plus one, and empty values still use up their number.
    std::string fault = walk(firstBlocks[i], static_cast<int>(i) + 1, false);
    if (!fault.empty()) return fault;
  }
  std::string fault = walk(file.Header().FirstFreeBlock(), -1, true);
  if (!fault.empty()) return "free chain: " + fault;
  for (int32_t n = 1; n <= count; ++n) {
    if (owner[static_cast<size_t>(n)] == 0) return "block " + std::to_string(n) + " is lost";
  }
  return std::string();
}

}  // namespace vellum::testing
