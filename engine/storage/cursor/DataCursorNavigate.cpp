// TDataCursor: positioning in index order and in record-number order, ordinals, bookmarks,
// ranges and the loading of the current record.
//
// In index order the cursor holds the number of the leaf page and the entry of its position
// and fetches that page again at every step (a cache hit while nothing changed), so Next and
// Prior usually touch one page. Ordinals are index positions: moves to an ordinal and the
// range bounds descend by the branch record counts, never by a scan. Entries are in the range
// exactly when their ordinal lies between the range's first and last ordinal.
#include <algorithm>
#include <cstring>

#include "engine/storage/cursor/DataCursor.h"
#include "engine/support/ErrorCodes.h"

namespace vellum {

void TDataCursor::SetNoRecord() {
  bof_ = eof_ = true;
  page_ = 0;
  entry_ = 0;
  ordinal_ = 0;
  recordNumber_ = 0;
  std::fill(currentKey_.begin(), currentKey_.end(), 0);
  std::fill(current_.begin(), current_.end(), 0);
}

bool TDataCursor::InView(int32_t recordNumber) const {
  return !hasSet_ || filterSet_->IsIncluded(recordNumber);
}

bool TDataCursor::EmptySet() const {
  return hasSet_ && filterSet_->CountIncluded() == 0;
}

// ---- Index order ----

bool TDataCursor::ReadCurrentEntry() {
  TPage* raw = table_->IndexFile().GetPage(*this, page_, false);
  if (raw == nullptr) return false;
  TPinnedPage page(raw);
  if (!page->IsLeaf() || page->Count() == 0) Raise(VELLUM_INDEXCORRUPT);
  entry_ = std::clamp(entry_, 1, static_cast<int>(page->Count()));
  std::memcpy(currentKey_.data(), page->Key(entry_), Layout.keyLength);
  recordNumber_ = page->Pointer(entry_);
  return true;
}

bool TDataCursor::PositionAtIndexOrdinal(int32_t ordinal) {
  const TKeyPosition at = table_->IndexFile().FindOrdinal(*this, ordinal);
  if (at.page == 0) {
    if (changesTaken_) return false;
    Raise(VELLUM_INDEXCORRUPT);  // the branch counts promised this ordinal
  }
  page_ = at.page;
  entry_ = at.position;
  ordinal_ = ordinal;
  bof_ = eof_ = false;
  return ReadCurrentEntry();
}

namespace {
// One leaf entry on the way of a walk.
struct TWalkPoint {
  int32_t page = 0;
  int entry = 0;
  int32_t ordinal = 0;
};
}  // namespace

// Walks entry by entry from the current position in direction dir until `wanted` entries in
// view were passed or the range ends. Returns how many were found; the cursor stands on the
// last one found (or stays, when none). `ranOff` tells that the range ended first.
int32_t TDataCursor::WalkIndex(int dir, int32_t wanted, bool& ranOff) {
  ranOff = false;
  TIndexFile& index = table_->IndexFile();
  TWalkPoint at{page_, entry_, ordinal_};
  TWalkPoint found{};
  int32_t count = 0;
  int32_t pages = 0;
  int32_t pageLimit = 0;  // taken at the first step across
  while (count < wanted) {
    TPage* raw = index.GetPage(*this, at.page, false);
    if (raw == nullptr) return count;
    TPinnedPage page(raw);
    if (!page->IsLeaf() || page->Count() == 0) Raise(VELLUM_INDEXCORRUPT);
    // The cursor's own page may have lost entries since it was read: its entry is clamped.
    if (pages == 0) at.entry = std::clamp(at.entry, 1, static_cast<int>(page->Count()));
    bool leave = false;
    while (count < wanted) {
      at.entry += dir;
      at.ordinal += dir;
      if (at.ordinal < firstInRange_ || at.ordinal > lastInRange_) {
        ranOff = true;
        break;
      }
      if (at.entry < 1 || at.entry > page->Count()) {
        leave = true;
        break;
      }
      if (InView(page->Pointer(at.entry))) {
        ++count;
        found = at;
      }
    }
    if (!leave) break;
    // Across to the neighbouring leaf; the position is re-taken from its first or last entry.
    const int32_t next = dir > 0 ? page->Next : page->Prev;
    if (next == 0) Raise(VELLUM_INDEXCORRUPT);
    if (pages == 0) pageLimit = index.PageWalkLimit(Layout.slot);
    if (++pages > pageLimit) Raise(VELLUM_INDEXCORRUPT);
    at.ordinal -= dir;
    page.Reset();
    TPage* neighbour = index.GetPage(*this, next, false);
    if (neighbour == nullptr) return count;
    const int entries = neighbour->Count();
    index.UnpinPage(neighbour);
    at.page = next;
    at.entry = dir > 0 ? 0 : entries + 1;
  }
  if (count > 0) {
    page_ = found.page;
    entry_ = found.entry;
    ordinal_ = found.ordinal;
    ReadCurrentEntry();
  }
  return count;
}

void TDataCursor::FirstInIndex() {
  viewRank_ = 0;
  if (firstInRange_ == 0) return SetNoRecord();
  const int32_t inSet = hasSet_ ? filterSet_->CountIncluded() : 0;
  // An empty set has no entry in view: none needs to be read.
  if (hasSet_ && inSet == 0) return SetNoRecord();
  if (!PositionAtIndexOrdinal(firstInRange_)) return;
  if (!InView(recordNumber_)) {
    bool ranOff = false;
    if (WalkIndex(1, 1, ranOff) == 0) {
      if (!changesTaken_) SetNoRecord();
      return;
    }
  }
  if (hasSet_ && !changesTaken_ && !viewStale_) {
    viewRank_ = 1;
    rankOrdinal_ = ordinal_;
    rankSetCount_ = inSet;
  }
}

void TDataCursor::LastInIndex() {
  viewRank_ = 0;
  if (lastInRange_ == 0 || EmptySet()) return SetNoRecord();
  if (!PositionAtIndexOrdinal(lastInRange_)) return;
  if (InView(recordNumber_)) return;
  bool ranOff = false;
  if (WalkIndex(-1, 1, ranOff) == 0 && !changesTaken_) SetNoRecord();
}

void TDataCursor::StepIndex(int32_t n) {
  if (bof_ && eof_) return;
  if (n == 0) return;
  const int dir = n > 0 ? 1 : -1;
  if (!hasSet_) {
    const int64_t target = static_cast<int64_t>(ordinal_) + n;
    if (target > lastInRange_) {
      if (PositionAtIndexOrdinal(lastInRange_)) eof_ = true;
      return;
    }
    if (target < firstInRange_) {
      if (PositionAtIndexOrdinal(firstInRange_)) bof_ = true;
      return;
    }
    // Within the current leaf the step needs no descent.
    TPage* raw = table_->IndexFile().GetPage(*this, page_, false);
    if (raw == nullptr) return;
    TPinnedPage page(raw);
    const int count = page->Count();
    const int64_t entry = static_cast<int64_t>(std::clamp(entry_, 1, std::max(count, 1))) + n;
    if (page->IsLeaf() && entry >= 1 && entry <= count) {
      entry_ = static_cast<int>(entry);
      ordinal_ = static_cast<int32_t>(target);
      std::memcpy(currentKey_.data(), page->Key(entry_), Layout.keyLength);
      recordNumber_ = page->Pointer(entry_);
      bof_ = eof_ = false;
      return;
    }
    page.Reset();
    PositionAtIndexOrdinal(static_cast<int32_t>(target));
    return;
  }
  bool ranOff = false;
  const int32_t wanted = n > 0 ? n : -n;
  // Every entry in view ahead (or behind) was counted already: the walk would find none. Each
  // entry is a record of its own, so the set's size bounds the entries in view.
  const bool ranked = viewRank_ > 0 && rankOrdinal_ == ordinal_ && !viewStale_ && !changesTaken_;
  const bool noneLeft = ranked && (dir > 0 ? viewRank_ >= rankSetCount_ : viewRank_ <= 1);
  const int32_t found = noneLeft ? 0 : WalkIndex(dir, wanted, ranOff);
  if (changesTaken_) {
    viewRank_ = 0;
    return;
  }
  if (ranked) {
    viewRank_ += dir * found;
    rankOrdinal_ = ordinal_;
  }
  if (found == wanted) {
    bof_ = eof_ = false;
    return;
  }
  // Ran off the end: the cursor stays on the last entry in view it met (or on the one it was
  // on, when that is in view); with none at all there is no current record.
  if (found == 0 && !InView(recordNumber_)) return SetNoRecord();
  if (dir > 0) {
    eof_ = true;
    bof_ = false;
  } else {
    bof_ = true;
    eof_ = false;
  }
}

// ---- Natural order ----

void TDataCursor::StepNatural(int32_t n) {
  if (bof_ && eof_) return;
  int32_t position = recordNumber_;
  int32_t counter = ordinal_;
  if (n > 0) {
    const bool all = view_->StepForward(position, n, counter);
    bof_ = false;
    eof_ = !all;
  } else if (n < 0) {
    const bool all = view_->StepBackward(position, -n, counter);
    eof_ = false;
    bof_ = !all;
  }
  recordNumber_ = position;
  ordinal_ = counter;
  std::memcpy(currentKey_.data(), &recordNumber_, 4);
}

void TDataCursor::FirstNatural() {
  if (viewCount_ == 0) return SetNoRecord();
  int32_t position = 0;
  int32_t counter = 0;
  view_->StepForward(position, 1, counter);
  recordNumber_ = position;
  ordinal_ = 1;
  bof_ = eof_ = false;
  std::memcpy(currentKey_.data(), &recordNumber_, 4);
}

void TDataCursor::LastNatural() {
  if (viewCount_ == 0) return SetNoRecord();
  int32_t position = view_->Size() + 1;
  int32_t counter = viewCount_ + 1;
  view_->StepBackward(position, 1, counter);
  recordNumber_ = position;
  ordinal_ = viewCount_;
  bof_ = eof_ = false;
  std::memcpy(currentKey_.data(), &recordNumber_, 4);
}

int32_t TDataCursor::ConsecutiveInRange(int32_t n, TReadDirection direction, int32_t limit) {
  if (!natural_) return 1;
  int32_t count = 0;
  const int32_t step = direction == TReadDirection::Forward ? 1 : -1;
  for (int32_t r = n; count < limit && r >= 1 && r <= view_->Size() && view_->IsIncluded(r);
       r += step)
    ++count;
  return std::max(count, 1);
}

// ---- The current record ----

void TDataCursor::LoadCurrent(TReadDirection direction) {
  if (bof_ && eof_) {
    std::fill(current_.begin(), current_.end(), 0);
    return;
  }
  TDataFile& data = table_->DataFile();
  // Neighbouring record numbers (natural order, or an index in arrival order) are read ahead
  // in batches; scattered ones one at a time. In index order the first record a cursor loads
  // has no neighbour yet (lastLoaded_ is 0), so it is read alone: a cursor that is opened and
  // never moved (a session that only shows its first page) caches one record, not a batch.
  const bool readAhead =
      natural_ ||
      (lastLoaded_ > 0 && (recordNumber_ == lastLoaded_ + 1 || recordNumber_ == lastLoaded_ - 1));
  TRecord* record = data.GetRecord(this, recordNumber_, direction, natural_, readAhead);
  if (record == nullptr)
    record = data.GetRecord(this, recordNumber_, direction, natural_, readAhead);
  if (record == nullptr) record = data.GetRecord(nullptr, recordNumber_, direction, false, false);
  std::memcpy(current_.data(), record->Image(), static_cast<size_t>(recordSize_));
  data.ReleaseRecord(record);
  lastLoaded_ = recordNumber_;
}

// ---- Navigation ----

void TDataCursor::First() {
  if (!open_) Raise(VELLUM_NOCURRREC);
  TSyncScope sync(*this);
  Navigate([&] { natural_ ? FirstNatural() : FirstInIndex(); });
  LoadCurrent(TReadDirection::Forward);
}

void TDataCursor::Last() {
  if (!open_) Raise(VELLUM_NOCURRREC);
  TSyncScope sync(*this);
  Navigate([&] { natural_ ? LastNatural() : LastInIndex(); });
  LoadCurrent(TReadDirection::Backward);
}

void TDataCursor::MoveBy(int32_t n) {
  if (!open_) Raise(VELLUM_NOCURRREC);
  TSyncScope sync(*this);
  Navigate([&] { natural_ ? StepNatural(n) : StepIndex(n); });
  LoadCurrent(n < 0 ? TReadDirection::Backward : TReadDirection::Forward);
}

int32_t TDataCursor::Next(uint8_t* buffer) {
  if (!open_) Raise(VELLUM_NOCURRREC);
  TSyncScope sync(*this);
  if (bof_) {
    Navigate([&] { natural_ ? FirstNatural() : FirstInIndex(); });
  } else {
    Navigate([&] { natural_ ? StepNatural(1) : StepIndex(1); });
  }
  if (eof_) {
    if (buffer != nullptr) std::memset(buffer, 0, static_cast<size_t>(recordSize_));
    return VELLUM_EOF;
  }
  LoadCurrent(TReadDirection::Forward);
  if (buffer != nullptr) std::memcpy(buffer, current_.data(), static_cast<size_t>(recordSize_));
  return 0;
}

int32_t TDataCursor::Prior(uint8_t* buffer) {
  if (!open_) Raise(VELLUM_NOCURRREC);
  TSyncScope sync(*this);
  if (eof_) {
    Navigate([&] { natural_ ? LastNatural() : LastInIndex(); });
  } else {
    Navigate([&] { natural_ ? StepNatural(-1) : StepIndex(-1); });
  }
  if (bof_) {
    if (buffer != nullptr) std::memset(buffer, 0, static_cast<size_t>(recordSize_));
    return VELLUM_BOF;
  }
  LoadCurrent(TReadDirection::Backward);
  if (buffer != nullptr) std::memcpy(buffer, current_.data(), static_cast<size_t>(recordSize_));
  return 0;
}

// A read for edit locks and checks the record first (BeginEdit, with the record updates).
int32_t TDataCursor::GetCurrentRecord(uint8_t* buffer, bool forEdit) {
  if (!open_) Raise(VELLUM_NOCURRREC);
  if (forEdit) return BeginEdit(buffer);
  TSyncScope sync(*this);
  int32_t status = 0;
  if (bof_ && eof_)
    status = VELLUM_NOCURRREC;
  else if (bof_)
    status = VELLUM_BOF;
  else if (eof_)
    status = VELLUM_EOF;
  if (status != 0) {
    if (buffer != nullptr) std::memset(buffer, 0, static_cast<size_t>(recordSize_));
    return status;
  }
  LoadCurrent(TReadDirection::Forward);
  if (buffer != nullptr) std::memcpy(buffer, current_.data(), static_cast<size_t>(recordSize_));
  return 0;
}

// ---- Counts and ordinals ----

int32_t TDataCursor::RecordCount() {
  if (!open_) Raise(VELLUM_NOCURRREC);
  TSyncScope sync(*this);
  if (hasSet_) return viewCount_;
  if (natural_) return table_->IndexFile().RecordCount();
  if (firstInRange_ == 0 || lastInRange_ == 0) return 0;
  return lastInRange_ - firstInRange_ + 1;
}

int32_t TDataCursor::GetOrdinal() {
  if (!open_) Raise(VELLUM_NOCURRREC);
  TSyncScope sync(*this);
  if (bof_ && eof_) return 0;
  if (natural_) return ordinal_;
  return ordinal_ == 0 ? 0 : ordinal_ - firstInRange_ + 1;
}

bool TDataCursor::GoToOrdinal(int32_t n) {
  if (!open_) Raise(VELLUM_NOCURRREC);
  TSyncScope sync(*this);
  bool landed = false;
  Navigate([&] {
    landed = false;
    if (natural_) {
      if (viewCount_ == 0) return SetNoRecord();
      if (n < 1) {
        FirstNatural();
        bof_ = true;
      } else if (n > viewCount_) {
        LastNatural();
        eof_ = true;
      } else {
        int32_t position = 0;
        int32_t counter = 0;
        view_->StepForward(position, n, counter);
        recordNumber_ = position;
        ordinal_ = n;
        bof_ = eof_ = false;
        std::memcpy(currentKey_.data(), &recordNumber_, 4);
        landed = true;
      }
      return;
    }
    if (firstInRange_ == 0) return SetNoRecord();
    if (!hasSet_) {
      const int64_t target = static_cast<int64_t>(firstInRange_) + n - 1;
      if (n < 1) {
        if (PositionAtIndexOrdinal(firstInRange_)) bof_ = true;
      } else if (target > lastInRange_) {
        if (PositionAtIndexOrdinal(lastInRange_)) eof_ = true;
      } else {
        landed = PositionAtIndexOrdinal(static_cast<int32_t>(target));
      }
      return;
    }
    // With a record set the n-th record in view is found by walking.
    FirstInIndex();
    if (bof_ && eof_) return;
    if (n < 1) {
      bof_ = true;
      return;
    }
    bool ranOff = false;
    const int32_t found = n > 1 ? WalkIndex(1, n - 1, ranOff) : 0;
    if (found == n - 1) {
      landed = true;
    } else if (!changesTaken_) {
      eof_ = true;
    }
  });
  LoadCurrent(TReadDirection::Forward);
  return landed;
}

// ---- Bookmarks ----

std::vector<uint8_t> TDataCursor::GetBookmark() {
  if (!open_) Raise(VELLUM_NOCURRREC);
  TSyncScope sync(*this);
  return currentKey_;
}

bool TDataCursor::SeekBookmark(const std::vector<uint8_t>& bookmark) {
  if (natural_) {
    if (viewCount_ == 0) {
      SetNoRecord();
      return false;
    }
    int32_t wanted = 0;
    std::memcpy(&wanted, bookmark.data(), std::min<size_t>(4, bookmark.size()));
    const int32_t number = std::clamp(wanted, 1, std::max(view_->Size(), 1));
    int32_t counter = view_->CountIncludedBefore(number);
    if (view_->IsIncluded(number)) {
      recordNumber_ = number;
      ordinal_ = counter + 1;
      bof_ = eof_ = false;
      std::memcpy(currentKey_.data(), &recordNumber_, 4);
      return number == wanted;
    }
    int32_t position = number;
    if (view_->StepForward(position, 1, counter)) {
      recordNumber_ = position;
      ordinal_ = counter;
      bof_ = eof_ = false;
      std::memcpy(currentKey_.data(), &recordNumber_, 4);
    } else {
      LastNatural();
      eof_ = true;
    }
    return false;
  }
  if (firstInRange_ == 0 || EmptySet()) {
    SetNoRecord();
    return false;
  }
  std::vector<uint8_t> key(bookmark);
  key.resize(Layout.keyLength, 0);
  const TKeyPosition at = table_->IndexFile().FindNotLess(*this, key.data(), Layout.keyLength);
  if (changesTaken_) return false;
  const int32_t ordinal = at.page != 0 ? at.keysBefore + 1 : 0;
  if (ordinal == 0 || ordinal > lastInRange_) {
    LastInIndex();
    if (!(bof_ && eof_)) eof_ = true;
    return false;
  }
  if (ordinal < firstInRange_) {
    FirstInIndex();
    return false;
  }
  if (!PositionAtIndexOrdinal(ordinal)) return false;
  if (InView(recordNumber_)) return at.exact;
  bool ranOff = false;
  if (WalkIndex(1, 1, ranOff) == 0 && !changesTaken_) {
    LastInIndex();
    if (!(bof_ && eof_)) eof_ = true;
  }
  return false;
}

bool TDataCursor::GoToBookmark(const std::vector<uint8_t>& bookmark, bool unchecked) {
  if (!open_) Raise(VELLUM_NOCURRREC);
  TSyncScope sync(*this);
  bool exact = false;
  Navigate([&] { exact = SeekBookmark(bookmark); });
  LoadCurrent(TReadDirection::Forward);
  return unchecked || exact;
}

int TDataCursor::CompareBookmarks(const std::vector<uint8_t>& a,
                                  const std::vector<uint8_t>& b) const {
  if (natural_) {
    int32_t x = 0, y = 0;
    std::memcpy(&x, a.data(), std::min<size_t>(4, a.size()));
    std::memcpy(&y, b.data(), std::min<size_t>(4, b.size()));
    return (x > y) - (x < y);
  }
  std::vector<uint8_t> ka(a), kb(b);
  ka.resize(Layout.keyLength, 0);
  kb.resize(Layout.keyLength, 0);
  return CompareKeys(Layout, ka.data(), kb.data(), Layout.keyLength);
}

// ---- Ranges ----

// The range key of an image: the given key fields as the index builds them, the rest (and a
// non-unique index's auto-increment suffix) filled with the lowest values for the low key and
// the highest for the high key; a descending index swaps the two.
void TDataCursor::FillRangeKey(const uint8_t* image, int count, bool high,
                               std::vector<uint8_t>& key) const {
  key.assign(kMaxKeyLength, 0);
  if (image == nullptr) return;
  BuildKey(Layout, std::span<const uint8_t>(image, static_cast<size_t>(recordSize_)), key.data());
  const int given = count <= 0 ? Layout.fieldCount : std::min<int>(count, Layout.fieldCount);
  const bool highest = high != Layout.descending;
  int offset = 0;
  for (int i = 0; i < Layout.fieldCount; ++i) {
    const TKeyField& field = Layout.fields[i];
    const int width = field.keyLength + 1;
    if (i >= given) {
      const bool localeText = field.type == 1 && languageId_ != 0;
      key[offset] = highest ? 0xFF : 0x00;
      const uint8_t fill = localeText ? charMap_[highest ? 255 : 0] : (highest ? 0xFF : 0x00);
      std::memset(key.data() + offset + 1, fill, static_cast<size_t>(field.keyLength));
    }
    offset += width;
  }
  if (offset < Layout.keyLength)
    std::memset(key.data() + offset, highest ? 0xFF : 0x00,
                static_cast<size_t>(Layout.keyLength - offset));
}

void TDataCursor::SetRange(const uint8_t* lowImage, int lowCount, const uint8_t* highImage,
                           int highCount) {
  if (!open_) Raise(VELLUM_NOCURRREC);
  if (natural_) return;
  TSyncScope sync(*this);
  FillRangeKey(lowImage, lowCount, false, lowKey_);
  FillRangeKey(highImage, highCount, true, highKey_);
  ranged_ = true;
  const bool hadRecord = !(bof_ && eof_);
  const std::vector<uint8_t> bookmark = currentKey_;
  Navigate([&] {
    SyncView();
    if (hadRecord)
      SeekBookmark(bookmark);
    else
      FirstInIndex();
  });
  LoadCurrent(TReadDirection::Forward);
}

void TDataCursor::CancelRange() {
  if (!open_) Raise(VELLUM_NOCURRREC);
  if (!ranged_) return;
  TSyncScope sync(*this);
  ranged_ = false;
  const bool hadRecord = !(bof_ && eof_);
  const std::vector<uint8_t> bookmark = currentKey_;
  Navigate([&] {
    SyncView();
    if (hadRecord)
      SeekBookmark(bookmark);
    else
      FirstInIndex();
  });
  LoadCurrent(TReadDirection::Forward);
}

}  // namespace vellum
