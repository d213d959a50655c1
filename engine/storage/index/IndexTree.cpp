// The B+ tree operations of TIndexFile: searches, ordinals, insert with splits and delete with
// merges and redistribution.
//
// Every operation runs in two phases. The descent reads from the root to a leaf through
// GetPage, which may report that the cursor took in changes by another opener; it records the
// path as page numbers and entry positions and pins each page only while it reads it, so a
// restart leaves nothing behind. A mutating operation then re-fetches the pages of its path
// without change checks (the table is write-locked while indexes change) and modifies them.
//
//   level 1 (root)      [ k1 | k5 | k9 ]          branch entries: first key of the child,
//                        /     |     \             child page, records below the child
//   level 2 (leaves)  [k1..k4]<->[k5..k8]<->[k9..]   leaves linked on their level
#include <algorithm>
#include <cstring>

#include "engine/storage/index/IndexFile.h"
#include "engine/support/ErrorCodes.h"

namespace vellum {

class TIndexTree {
 public:
  TIndexTree(TIndexFile& file, TKeyCursor& cursor, bool inOrder = false)
      : file_(file),
        cursor_(cursor),
        layout_(cursor.Layout),
        slot_(cursor.Layout.slot),
        inOrder_(inOrder) {}

  bool Find(const uint8_t* key);
  void Insert(const uint8_t* key, int32_t recordNumber);
  void Delete(const uint8_t* key);
  TKeyPosition NotLess(const uint8_t* key, int n);
  TKeyPosition NotGreater(const uint8_t* key, int n);
  TKeyPosition Ordinal(int32_t ordinal);
  int32_t Count();
  bool Scan(const uint8_t* low, const uint8_t* high, int n, TKeyVisitor& visitor);

 private:
  static constexpr int kMaxRestarts = 64;

  enum class TMode { kFind, kInsert, kNotLess, kNotGreater };
  struct TStep {
    int32_t page = 0;
    int pos = 0;
  };
  struct TDescent {
    bool empty = false;
    int32_t keysBefore = 0;  // keys before the leaf position, in index order
    bool exact = false;
    int leafCount = 0;
    int32_t leafNext = 0;
  };

  [[noreturn]] void Corrupt() const { file_.RaiseCode(VELLUM_INDEXCORRUPT); }
  int Compare(const uint8_t* entry, const uint8_t* key, int n) const {
    if (layout_.ComparesBytes()) {
      const int c = std::memcmp(entry, key, static_cast<size_t>(n));
      const int sign = (c > 0) - (c < 0);
      return layout_.descending && slot_ != kDeletedSlot ? -sign : sign;
    }
    return CompareKeys(layout_, entry, key, n);
  }
  // Binary search: the equal entry found (0 when none) and `less`, the number of entries less
  // than the key when no equal entry was met.
  int Search(const TPage& page, const uint8_t* key, int n, int& less) const;
  // Entries less than the key (lower bound) and not greater than the key (upper bound).
  int CountLess(const TPage& page, const uint8_t* key, int n) const;
  template <typename KeyAt>
  int CountLessIn(int count, KeyAt keyAt, const uint8_t* key, int n) const;
  int CountNotGreater(const TPage& page, const uint8_t* key, int n) const;

  // Descends to the leaf for `key`, filling path_ and depth_. False when a page fetch reported
  // changes taken in (the caller restarts).
  bool Descend(const uint8_t* key, int n, TMode mode, TDescent& result);
  template <typename Op>
  auto Restarting(Op op);
  void CheckType(const TPage& page, int level) const;
  TPinnedPage Fetch(int32_t page) { return TPinnedPage(file_.FetchPage(slot_, page, false)); }
  TPinnedPage Allocate() { return TPinnedPage(file_.AllocatePage(slot_)); }

  void CarryFirstKey(int level, const uint8_t* key);
  // Splits the page of the level and the pages above it while they overflow; added is the
  // position of the entry just added to the page.
  void SplitUp(int level, TPinnedPage page, int added);
  // Moves the upper entries of an overflowing page to its new right neighbour: half of them,
  // or only the last when keys come in order and the entry added is the page's last.
  void SplitPage(TPage& left, TPage& right, int added);
  void RemoveAt(int level, int pos);
  void Rebalance(int level, TPinnedPage page);

  TIndexFile& file_;
  TKeyCursor& cursor_;
  const TKeyLayout& layout_;
  const int slot_;
  const bool inOrder_;  // keys come in index order (InsertSortedKeys)
  TStep path_[kMaxTreeDepth + 2];
  int depth_ = 0;
};

int TIndexTree::Search(const TPage& page, const uint8_t* key, int n, int& less) const {
  int low = 1;
  int high = page.Count();
  while (high >= low) {
    const int middle = (low + high) / 2;
    const int c = Compare(page.Key(middle), key, n);
    if (c < 0) {
      low = middle + 1;
    } else if (c == 0) {
      less = middle - 1;
      return middle;
    } else {
      high = middle - 1;
    }
  }
  less = high;
  return 0;
}

template <typename KeyAt>
int TIndexTree::CountLessIn(int count, KeyAt keyAt, const uint8_t* key, int n) const {
  int low = 1;
  int high = count;
  while (low <= high) {
    const int middle = (low + high) / 2;
    if (Compare(keyAt(middle), key, n) < 0)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return low - 1;
}

int TIndexTree::CountLess(const TPage& page, const uint8_t* key, int n) const {
  return CountLessIn(
      page.Count(), [&page](int pos) { return page.Key(pos); }, key, n);
}

int TIndexTree::CountNotGreater(const TPage& page, const uint8_t* key, int n) const {
  int low = 1;
  int high = page.Count();
  while (low <= high) {
    const int middle = (low + high) / 2;
    if (Compare(page.Key(middle), key, n) <= 0)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return low - 1;
}

void TIndexTree::CheckType(const TPage& page, int level) const {
  const bool fits = level == 1 ? (page.Type == ptRootBranch || page.Type == ptRootLeaf)
                               : (page.Type == ptBranch || page.Type == ptLeaf);
  if (!fits || page.Free || page.Count() == 0) Corrupt();
}

bool TIndexTree::Descend(const uint8_t* key, int n, TMode mode, TDescent& result) {
  result = TDescent();
  depth_ = 0;
  int32_t pageNumber = file_.RootPageNumber(slot_);
  if (pageNumber == 0) {
    result.empty = true;
    return true;
  }
  for (int level = 1;; ++level) {
    if (level > kMaxTreeDepth) Corrupt();
    TPage* raw = file_.GetPage(cursor_, pageNumber, false);
    if (raw == nullptr) return false;
    TPinnedPage page(raw);
    CheckType(*page, level);
    int pos;
    int less = 0;
    if (!page->IsLeaf()) {
      switch (mode) {
        case TMode::kFind:
        case TMode::kInsert: {
          const int match = Search(*page, key, n, less);
          pos = match != 0 ? match : std::max(less, 1);
          break;
        }
        case TMode::kNotLess:
          pos = std::max(CountLess(*page, key, n), 1);
          break;
        case TMode::kNotGreater:
        default:
          pos = std::max(CountNotGreater(*page, key, n), 1);
          break;
      }
      // Only the positioning searches report the keys before their position.
      if (mode == TMode::kNotLess || mode == TMode::kNotGreater)
        for (int i = 1; i < pos; ++i) result.keysBefore += page->RecordCount(i);
      path_[level] = {pageNumber, pos};
      pageNumber = page->Pointer(pos);
      continue;
    }
    switch (mode) {
      case TMode::kFind: {
        const int match = Search(*page, key, n, less);
        result.exact = match != 0;
        pos = match != 0 ? match : less + 1;
        break;
      }
      case TMode::kInsert: {
        const int match = Search(*page, key, n, less);
        pos = match != 0 ? match : less + 1;  // the new entry goes right after the lesser ones
        break;
      }
      case TMode::kNotLess:
        pos = CountLess(*page, key, n) + 1;
        result.exact = pos <= page->Count() && Compare(page->Key(pos), key, n) == 0;
        break;
      case TMode::kNotGreater:
      default:
        pos = CountNotGreater(*page, key, n);
        result.exact = pos >= 1 && Compare(page->Key(pos), key, n) == 0;
        break;
    }
    result.keysBefore += pos - 1;
    result.leafCount = page->Count();
    result.leafNext = page->Next;
    path_[level] = {pageNumber, pos};
    depth_ = level;
    return true;
  }
}

template <typename Op>
auto TIndexTree::Restarting(Op op) {
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    TDescent descent;
    if (op(descent)) return descent;
  }
  // Another opener changed the table at every attempt: give up rather than loop for ever.
  Corrupt();
}

bool TIndexTree::Find(const uint8_t* key) {
  const TDescent d =
      Restarting([&](TDescent& out) { return Descend(key, layout_.keyLength, TMode::kFind, out); });
  return d.exact;
}

TKeyPosition TIndexTree::NotLess(const uint8_t* key, int n) {
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    TDescent d;
    if (!Descend(key, n, TMode::kNotLess, d)) continue;
    if (d.empty) return {};
    const TStep leaf = path_[depth_];
    if (leaf.pos <= d.leafCount || d.leafNext == 0)
      return {leaf.page, leaf.pos, d.keysBefore, d.exact};
    // Every key of this leaf is less: the answer is the first key of the next leaf.
    TPage* raw = file_.GetPage(cursor_, d.leafNext, false);
    if (raw == nullptr) continue;
    TPinnedPage next(raw);
    if (!next->IsLeaf() || next->IsRoot() || next->Count() == 0) Corrupt();
    return {d.leafNext, 1, d.keysBefore, Compare(next->Key(1), key, n) == 0};
  }
  Corrupt();
}

namespace {
int CommonBytes(const uint8_t* a, const uint8_t* b, int n) {
  int i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}
}  // namespace

bool TIndexTree::Scan(const uint8_t* low, const uint8_t* high, int n, TKeyVisitor& visitor) {
  int32_t pageNumber = file_.RootPageNumber(slot_);
  if (pageNumber == 0) return true;
  const TPageFormat format = file_.FormatOf(slot_);
  const int32_t pageLimit = file_.PageWalkLimit(slot_);
  // Whether a comparison is decided by the first byte at which two keys differ: a memcmp, or
  // the word index under language 0, whose words are zero-padded in every key.
  const bool positional =
      layout_.ComparesBytes() || (slot_ == kTextSlot && layout_.languageId == 0);
  // Down the branches to the leaf where `low` would go (`level` counts the pages passed, as a
  // descent checks them), then along the leaves; only the first leaf holds keys below `low`.
  int level = 1;
  int32_t leaves = 0;
  while (pageNumber != 0) {
    if (leaves >= pageLimit) Corrupt();
    TPage* cached = nullptr;
    const uint8_t* bytes = nullptr;
    bool first = leaves == 0;
    // The root is kept, as every scan passes it; other pages are read in place.
    if (!file_.GetPageForScan(cursor_, pageNumber, first && level == 1, cached, bytes))
      return false;
    if (cached == nullptr && first && (bytes[0] == ptRootBranch || bytes[0] == ptBranch)) {
      TStoredBranch branch;
      if (!branch.Open(bytes, format)) Corrupt();
      if (branch.IsRoot() != (level == 1) || branch.Count() == 0) Corrupt();
      if (++level > kMaxTreeDepth) Corrupt();
      const int pos = CountLessIn(
          branch.Count(), [&branch](int at) { return branch.Key(at); }, low, n);
      pageNumber = branch.Pointer(std::max(pos, 1));
      continue;
    }
    if (cached != nullptr) {
      TPinnedPage page(cached);
      if (first)
        CheckType(*page, level);
      else if (!page->IsLeaf())
        Corrupt();
      if (!page->IsLeaf()) {
        if (++level > kMaxTreeDepth) Corrupt();
        pageNumber = page->Pointer(std::max(CountLess(*page, low, n), 1));
        continue;
      }
      for (int pos = first ? CountLess(*page, low, n) + 1 : 1; pos <= page->Count(); ++pos) {
        if (Compare(page->Key(pos), high, n) > 0) return true;
        visitor.Visit(page->Key(pos), page->Pointer(pos));
      }
      pageNumber = page->Next;
    } else {
      TStoredLeaf leaf;
      if (!leaf.Open(bytes, format)) Corrupt();
      if (leaves == 0 && (leaf.IsRoot() != (level == 1) || leaf.Count() == 0)) Corrupt();
      bool past = false;
      // Keys below `low` are passed over. A key that shares more leading bytes with the key
      // before it than that key shared with `low` lies below `low` too, where the comparison
      // is decided at the first byte that differs.
      int below = -1;  // bytes the last key passed over shared with `low`; -1: none passed
      while (!past && leaf.Position() < leaf.Count()) {
        if (first && below >= 0) {
          // Passed without building them: the next key built shares at most `below` bytes
          // with its predecessor, which are also those of the key built last.
          if (!leaf.PassLongerPrefixes(below)) Corrupt();
          if (leaf.Position() == leaf.Count()) break;
        }
        if (!leaf.Step()) Corrupt();
        if (first) {
          if (Compare(leaf.Key(), low, n) < 0) {
            below = positional ? CommonBytes(leaf.Key(), low, n) : -1;
            continue;
          }
          first = false;
        }
        past = Compare(leaf.Key(), high, n) > 0;
        if (!past) visitor.Visit(leaf.Key(), leaf.Pointer());
      }
      if (!leaf.SkipRest()) Corrupt();
      if (past) return true;
      pageNumber = leaf.Next();
    }
    ++leaves;
  }
  return true;
}

TKeyPosition TIndexTree::NotGreater(const uint8_t* key, int n) {
  const TDescent d =
      Restarting([&](TDescent& out) { return Descend(key, n, TMode::kNotGreater, out); });
  if (d.empty) return {};
  return {path_[depth_].page, path_[depth_].pos, d.keysBefore, d.exact};
}

TKeyPosition TIndexTree::Ordinal(int32_t ordinal) {
  if (!TPageFormat(file_.FormatOf(slot_)).BranchCounts() || ordinal < 1) return {};
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    int32_t pageNumber = file_.RootPageNumber(slot_);
    if (pageNumber == 0) return {};
    int32_t before = 0;
    bool restart = false;
    for (int level = 1; !restart; ++level) {
      if (level > kMaxTreeDepth) Corrupt();
      TPage* raw = file_.GetPage(cursor_, pageNumber, false);
      if (raw == nullptr) {
        restart = true;
        break;
      }
      TPinnedPage page(raw);
      CheckType(*page, level);
      if (page->IsLeaf()) {
        const int pos = ordinal - before;
        if (pos < 1 || pos > page->Count()) return {};
        return {pageNumber, pos, ordinal - 1, true};
      }
      int pos = 1;
      while (pos < page->Count() && before + page->RecordCount(pos) < ordinal) {
        before += page->RecordCount(pos);
        ++pos;
      }
      pageNumber = page->Pointer(pos);
    }
  }
  Corrupt();
}

int32_t TIndexTree::Count() {
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    const int32_t root = file_.RootPageNumber(slot_);
    if (root == 0) return 0;
    TPage* raw = file_.GetPage(cursor_, root, false);
    if (raw == nullptr) continue;
    TPinnedPage page(raw);
    CheckType(*page, 1);
    return page->SubtreeCount();
  }
  Corrupt();
}

// ---- Insert ----

void TIndexTree::Insert(const uint8_t* key, int32_t recordNumber) {
  const TDescent d = Restarting(
      [&](TDescent& out) { return Descend(key, layout_.keyLength, TMode::kInsert, out); });
  if (d.empty) {
    TPinnedPage root = Allocate();
    root->SetType(ptRootLeaf);
    root->InsertEntry(1, key, recordNumber, 1);
    root->Modified = true;
    file_.SetRoot(slot_, root->PageNumber);
    return;
  }
  TPinnedPage leaf = Fetch(path_[depth_].page);
  const int pos = path_[depth_].pos;
  // In a sound leaf the entries around the position found bound the new key; keys out of
  // order there are damage, which the insert refuses before it changes any page.
  const int n = layout_.keyLength;
  if ((pos > 1 && Compare(leaf->Key(pos - 1), key, n) > 0) ||
      (pos <= leaf->Count() && Compare(leaf->Key(pos), key, n) < 0))
    Corrupt();
  for (int level = 1; level < depth_; ++level) {
    TPinnedPage page = Fetch(path_[level].page);
    page->SetRecordCount(path_[level].pos, page->RecordCount(path_[level].pos) + 1);
    page->Modified = true;
  }
  leaf->InsertEntry(pos, key, recordNumber, 1);
  leaf->Modified = true;
  if (pos == 1 && depth_ > 1) CarryFirstKey(depth_, key);
  if (leaf->Overflows()) SplitUp(depth_, std::move(leaf), pos);
}

void TIndexTree::CarryFirstKey(int level, const uint8_t* key) {
  uint8_t copy[kMaxKeyLength];
  std::memcpy(copy, key, layout_.keyLength);
  for (int up = level - 1; up >= 1; --up) {
    TPinnedPage page = Fetch(path_[up].page);
    page->SetKey(path_[up].pos, copy);
    page->Modified = true;
    if (path_[up].pos != 1) break;
  }
}

void TIndexTree::SplitPage(TPage& left, TPage& right, int added) {
  const int n = left.Count();
  const int moved = inOrder_ && added == n ? 1 : n / 2;
  const int kept = n - moved;
  const uint8_t type = left.IsLeaf() ? ptLeaf : ptBranch;
  left.SetType(type);
  right.SetType(type);
  right.CopyEntries(left, kept + 1, moved, 1);
  left.RemoveEntries(kept + 1, moved);
  if (left.IsCompressedLeaf()) {
    // Halves by count may still not fit by bytes: move single entries across the cut.
    while (left.Overflows() && left.Count() > 1) {
      right.CopyEntries(left, left.Count(), 1, 1);
      left.RemoveEntries(left.Count(), 1);
    }
    while (right.Overflows() && right.Count() > 1) {
      left.CopyEntries(right, 1, 1, left.Count() + 1);
      right.RemoveEntries(1, 1);
    }
    if (left.Overflows() || right.Overflows()) Corrupt();
  }
  right.Prev = left.PageNumber;
  right.Next = left.Next;
  if (left.Next != 0) {
    TPinnedPage next = Fetch(left.Next);
    next->Prev = right.PageNumber;
    next->Modified = true;
  }
  left.Next = right.PageNumber;
  left.Modified = true;
  right.Modified = true;
}

void TIndexTree::SplitUp(int level, TPinnedPage page, int added) {
  while (page->Overflows()) {
    if (page->IsRoot() != (level == 1)) file_.RaiseCode(VELLUM_TABLEFULL);
    TPinnedPage right = Allocate();
    SplitPage(*page, *right, added);
    if (level == 1) {
      TPinnedPage root = Allocate();
      root->SetType(ptRootBranch);
      root->InsertEntry(1, page->Key(1), page->PageNumber, page->SubtreeCount());
      root->InsertEntry(2, right->Key(1), right->PageNumber, right->SubtreeCount());
      root->Modified = true;
      file_.SetRoot(slot_, root->PageNumber);
      return;
    }
    TPinnedPage parent = Fetch(path_[level - 1].page);
    const int pos = path_[level - 1].pos;
    if (pos < 1 || pos > parent->Count() || parent->Pointer(pos) != page->PageNumber) Corrupt();
    parent->SetRecordCount(pos, page->SubtreeCount());
    parent->InsertEntry(pos + 1, right->Key(1), right->PageNumber, right->SubtreeCount());
    parent->Modified = true;
    added = pos + 1;
    page = std::move(parent);
    --level;
  }
}

// ---- Delete ----

void TIndexTree::Delete(const uint8_t* key) {
  const TDescent d =
      Restarting([&](TDescent& out) { return Descend(key, layout_.keyLength, TMode::kFind, out); });
  // Counts are lowered only once the key is known to be there.
  if (!d.exact) Corrupt();
  for (int level = 1; level < depth_; ++level) {
    TPinnedPage page = Fetch(path_[level].page);
    page->SetRecordCount(path_[level].pos, page->RecordCount(path_[level].pos) - 1);
    page->Modified = true;
  }
  RemoveAt(depth_, path_[depth_].pos);
}

void TIndexTree::RemoveAt(int level, int pos) {
  TPinnedPage page = Fetch(path_[level].page);
  if (pos < 1 || pos > page->Count()) Corrupt();
  page->RemoveEntry(pos);
  page->Modified = true;
  if (level == 1) {
    if (page->Count() == 0) {
      file_.FreePage(page.get());
      file_.SetRoot(slot_, 0);
    } else if (!page->IsLeaf() && page->Count() == 1) {
      // A root branch with one child hands the root to that child.
      const int32_t child = page->Pointer(1);
      file_.FreePage(page.get());
      TPinnedPage only = Fetch(child);
      only->SetType(only->IsLeaf() ? ptRootLeaf : ptRootBranch);
      only->Prev = 0;
      only->Next = 0;
      only->Modified = true;
      file_.SetRoot(slot_, child);
    }
    return;
  }
  if (page->Count() == 0) {
    // A compressed leaf goes when its last entry goes: unlink it and drop its parent entry.
    if (page->Prev != 0) {
      TPinnedPage prev = Fetch(page->Prev);
      prev->Next = page->Next;
      prev->Modified = true;
    }
    if (page->Next != 0) {
      TPinnedPage next = Fetch(page->Next);
      next->Prev = page->Prev;
      next->Modified = true;
    }
    file_.FreePage(page.get());
    page.Reset();
    RemoveAt(level - 1, path_[level - 1].pos);
    return;
  }
  if (pos == 1) CarryFirstKey(level, page->Key(1));
  if (page->Underflows()) Rebalance(level, std::move(page));
}

void TIndexTree::Rebalance(int level, TPinnedPage page) {
  TPinnedPage parent = Fetch(path_[level - 1].page);
  const int pos = path_[level - 1].pos;
  if (pos < 1 || pos > parent->Count() || parent->Pointer(pos) != page->PageNumber) Corrupt();
  const int capacity = page->Capacity();
  if (pos > 1) {
    const int32_t leftNumber = page->Prev;
    if (leftNumber == 0 || leftNumber != parent->Pointer(pos - 1)) Corrupt();
    TPinnedPage left = Fetch(leftNumber);
    if (left->Type != page->Type || left->Count() == 0) Corrupt();
    const int total = left->Count() + page->Count();
    if (total < capacity) {
      left->CopyEntries(*page, 1, page->Count(), left->Count() + 1);
      left->Next = page->Next;
      if (page->Next != 0) {
        TPinnedPage next = Fetch(page->Next);
        next->Prev = leftNumber;
        next->Modified = true;
      }
      left->Modified = true;
      file_.FreePage(page.get());
      parent->SetRecordCount(pos - 1, left->SubtreeCount());
      parent->Modified = true;
      page.Reset();
      left.Reset();
      parent.Reset();
      RemoveAt(level - 1, pos);
      return;
    }
    const int keepLeft = total - total / 2;
    if (left->Count() > keepLeft) {
      const int moved = left->Count() - keepLeft;
      page->CopyEntries(*left, keepLeft + 1, moved, 1);
      left->RemoveEntries(keepLeft + 1, moved);
    } else {
      const int moved = keepLeft - left->Count();
      left->CopyEntries(*page, 1, moved, left->Count() + 1);
      page->RemoveEntries(1, moved);
    }
    left->Modified = true;
    page->Modified = true;
    parent->SetKey(pos, page->Key(1));
    parent->SetRecordCount(pos - 1, left->SubtreeCount());
    parent->SetRecordCount(pos, page->SubtreeCount());
    parent->Modified = true;
    return;
  }
  const int32_t rightNumber = page->Next;
  if (rightNumber == 0 || parent->Count() < 2 || rightNumber != parent->Pointer(2)) Corrupt();
  TPinnedPage right = Fetch(rightNumber);
  if (right->Type != page->Type || right->Count() == 0) Corrupt();
  const int total = page->Count() + right->Count();
  if (total < capacity) {
    right->CopyEntries(*page, 1, page->Count(), 1);
    right->Prev = page->Prev;
    if (page->Prev != 0) {
      TPinnedPage prev = Fetch(page->Prev);
      prev->Next = rightNumber;
      prev->Modified = true;
    }
    right->Modified = true;
    file_.FreePage(page.get());
    parent->SetKey(2, right->Key(1));
    parent->SetRecordCount(2, right->SubtreeCount());
    parent->Modified = true;
    page.Reset();
    right.Reset();
    parent.Reset();
    RemoveAt(level - 1, 1);
    return;
  }
  const int keepRight = total - total / 2;
  if (right->Count() < keepRight) {
    const int moved = keepRight - right->Count();
    right->CopyEntries(*page, page->Count() - moved + 1, moved, 1);
    page->RemoveEntries(page->Count() - moved + 1, moved);
  } else {
    const int moved = right->Count() - keepRight;
    page->CopyEntries(*right, 1, moved, page->Count() + 1);
    right->RemoveEntries(1, moved);
  }
  page->Modified = true;
  right->Modified = true;
  parent->SetRecordCount(1, page->SubtreeCount());
  parent->SetRecordCount(2, right->SubtreeCount());
  parent->SetKey(2, right->Key(1));
  parent->Modified = true;
}

// ---- TIndexFile entry points ----

bool TIndexFile::FindKey(TKeyCursor& cursor, const uint8_t* key) {
  return TIndexTree(*this, cursor).Find(key);
}

bool TIndexFile::KeyExists(TKeyCursor& cursor, const uint8_t* key) {
  const int slot = cursor.Layout.slot;
  if (slot != kDeletedSlot && slot != kTextSlot && FormatOf(slot).unique == 0) return false;
  return FindKey(cursor, key);
}

void TIndexFile::InsertKey(TKeyCursor& cursor, const uint8_t* key, int32_t recordNumber) {
  TIndexTree(*this, cursor).Insert(key, recordNumber);
}

void TIndexFile::InsertSortedKeys(TKeyCursor& cursor, const uint8_t* entries, size_t stride,
                                  size_t count) {
  const int slot = cursor.Layout.slot;
  const size_t keyLength = cursor.Layout.keyLength;
  // A path from the root, the pages a split makes and the pages written since the last flush
  // stay cached meanwhile; the cache goes back to its own size afterwards (on every path), and
  // gives up the pages above it as they are read again or the table trims its caches.
  class TCacheSize {
   public:
    TCacheSize(size_t& capacity, size_t during) : capacity_(capacity), saved_(capacity) {
      capacity_ = std::max(capacity_, during);
    }
    ~TCacheSize() { capacity_ = saved_; }
    TCacheSize(const TCacheSize&) = delete;
    TCacheSize& operator=(const TCacheSize&) = delete;

   private:
    size_t& capacity_;
    const size_t saved_;
  };
  const TCacheSize size(caches_[slot].capacity, kSortedInsertCache);
  TIndexTree tree(*this, cursor, true);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* entry = entries + i * stride;
    int32_t record;
    std::memcpy(&record, entry + keyLength, sizeof record);
    tree.Insert(entry, record);
  }
}

void TIndexFile::DeleteKey(TKeyCursor& cursor, const uint8_t* key) {
  TIndexTree(*this, cursor).Delete(key);
}

void TIndexFile::ReplaceKey(TKeyCursor& cursor, const uint8_t* oldKey, const uint8_t* newKey,
                            int32_t recordNumber) {
  if (!FindKey(cursor, oldKey)) RaiseCode(VELLUM_INDEXCORRUPT);
  DeleteKey(cursor, oldKey);
  InsertKey(cursor, newKey, recordNumber);
}

TKeyPosition TIndexFile::FindNotLess(TKeyCursor& cursor, const uint8_t* key, int n) {
  return TIndexTree(*this, cursor).NotLess(key, n);
}

bool TIndexFile::ScanKeys(TKeyCursor& cursor, const uint8_t* low, const uint8_t* high, int n,
                          TKeyVisitor& visitor) {
  return TIndexTree(*this, cursor).Scan(low, high, n, visitor);
}

TKeyPosition TIndexFile::FindNotGreater(TKeyCursor& cursor, const uint8_t* key, int n) {
  return TIndexTree(*this, cursor).NotGreater(key, n);
}

TKeyPosition TIndexFile::FindOrdinal(TKeyCursor& cursor, int32_t ordinal) {
  return TIndexTree(*this, cursor).Ordinal(ordinal);
}

int32_t TIndexFile::KeyOrdinal(TKeyCursor& cursor, const uint8_t* key) {
  const TKeyPosition at = FindNotLess(cursor, key, cursor.Layout.keyLength);
  return at.exact ? at.keysBefore + 1 : 0;
}

int32_t TIndexFile::KeyCount(TKeyCursor& cursor) {
  return TIndexTree(*this, cursor).Count();
}

}  // namespace vellum
