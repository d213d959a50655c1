/*
 * Counts the keys of one index by going down the first pointers from the root to the leftmost
 * leaf, then following the Next links and adding up the leaves' counts; a root of 0 skips both
 * loops.
 */
#include "tools/vellum/LeafKeyCount.h"

#include "engine/storage/index/IndexPage.h"
#include "engine/support/EngineError.h"

namespace kelvane {

using namespace vellum;

int32_t CountLeafKeys(TIndexFile& file, int slot) {
  int32_t page = file.RootPageNumber(slot);
  for (int depth = 0; page != 0; ++depth) {
    if (depth > kMaxTreeDepth) file.RaiseCode(VELLUM_INDEXCORRUPT);
    TPinnedPage p(file.FetchPage(slot, page, false));
    if (p->IsLeaf()) break;
    // Checked before Pointer(1) is read, since an empty branch page has no child to follow.
    if (p->Count() == 0) file.RaiseCode(VELLUM_INDEXCORRUPT);
    page = p->Pointer(1);
  }
  // A chain of leaves longer than the file's pages comes back to a leaf it passed.
  const int32_t pages = file.PageWalkLimit(slot);
  int32_t count = 0;
  for (int32_t walked = 0; page != 0; ++walked) {
    if (walked >= pages) file.RaiseCode(VELLUM_INDEXCORRUPT);
    TPinnedPage leaf(file.FetchPage(slot, page, false));
    if (!leaf->IsLeaf()) file.RaiseCode(VELLUM_INDEXCORRUPT);
    count += leaf->Count();
    page = leaf->Next;
  }
  return count;
}

}  // namespace kelvane
