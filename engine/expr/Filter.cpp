/*
 * Keeps a cursor's filters and works out which records the cursor may show. Filter texts are
 * parsed, checked, turned so that the column stands left, and prepared. Each expression filter is
 * analysed on entry, and switching one on or off starts a recomputation. That recomputation sizes
 * all sets to the record slots, fills range, base and then each active filter's set in list order,
 * and ANDs them into the visible set. Any step may report that the table changed, and the whole
 * attempt then runs again. Between recomputations, single posted or deleted records are patched
 * into the same sets.
 */
#include "engine/expr/Filter.h"

#include <algorithm>
#include <cstring>

#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/FilterKeys.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"

namespace vellum {

namespace {

constexpr std::string_view kFilterContext = "filter expression";

// Relies on the comparison operators lying next to each other in the enumeration, from opEqual to
// opLessOrEqual.
bool IsComparisonOp(uint8_t op) {
  return op >= opEqual && op <= opLessOrEqual;
}

// The operator that keeps a comparison's meaning once its operands are swapped. An operator
// without a direction, such as equality, comes back unchanged.
uint8_t Mirrored(uint8_t op) {
  switch (op) {
    case opLess:
      return opGreater;
    case opGreater:
      return opLess;
    case opLessOrEqual:
      return opGreaterOrEqual;
    case opGreaterOrEqual:
      return opLessOrEqual;
    default:
      return op;
  }
}

// Set bits of a word (without relying on a population-count instruction).
int32_t BitCount(uint32_t word) {
  // Adds bits in parallel: first in pairs, then in nibbles, then in bytes, and the multiplication
  // sums the four bytes into the top one. For 0xFF the steps give 0xAA, 0x44 and 0x08, and the
  // result is 8.
  word = word - ((word >> 1) & 0x55555555u);
  word = (word & 0x33333333u) + ((word >> 2) & 0x33333333u);
  return int32_t((((word + (word >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24);
}

// Sets grow to a new record count; record numbers past the old size start excluded, whatever
// word-wise operations left in the allocation.
void Grow(TRecordsBitmap& set, int32_t size) {
  const int32_t old = set.Size();
  // Sets only ever grow here, so a smaller slot count leaves both the size and the contents alone.
  if (size <= old) return;
  set.SetSize(size);
  for (int32_t r = old + 1; r <= size; ++r) set.Exclude(r);
}

}  // namespace

// ---- TFilter ----

TFilter::TFilter(TCursorFilters& owner)
    : owner_(owner), set_(RecordsBitmapStack().AcquireBitmap()) {}

TFilter::~TFilter() {
  // A tree the filter does not own stays with whoever supplied it; the record set goes back to the
  // pool in either case.
  if (ownsTree_ && tree_ != nullptr) FreeExpressionTree(tree_);
  RecordsBitmapStack().ReleaseBitmap(set_);
}

TNodePlan TFilter::PlanOf(const TExpToken* node) const {
  const auto it = plans_.find(node);
  return it == plans_.end() ? TNodePlan{} : it->second;
}

// ---- TCursorFilters ----

TCursorFilters::TCursorFilters(TFilterHost& host) : host_(host), parser_(&host) {}

TCursorFilters::~TCursorFilters() = default;

void TCursorFilters::Raise(uint16_t code, std::string_view message) const {
  RaiseEngineError(code, {.database = host_.FilterDatabaseName(),
                          .table = host_.FilterTableName(),
                          .message = message});
}

size_t TCursorFilters::IndexOf(const TFilter* filter) const {
  for (size_t i = 0; i < filters_.size(); ++i)
    if (filters_[i].get() == filter) return i;
  // Raise does not return, so callers can use the result as a valid index without checking it.
  Raise(VELLUM_NOSUCHFILTER);
}

TExpToken* TCursorFilters::PrepareFilterText(const TFilterSource& source) {
  TExpTokenPtr tree =
      parser_.ParseFilter(host_.FilterDatabaseName(), host_.FilterTableName(), source.text);
  CheckExpression(VELLUM_INVALIDFILTER, host_.FilterDatabaseName(), host_.FilterTableName(), true,
                  true, ResolveColumn, &host_, tree, kFilterContext);
  if (tree->DataType != ftvBoolean)
    Raise(VELLUM_INVALIDFILTER, "filter expression must be a boolean expression");
  // A constant compared with a column is turned around, so that the column stands left where
  // the index rules look for it: 5 < a becomes a > 5. Only the expression itself (below any
  // NOT) is turned, not the comparisons inside AND and OR.
  TExpToken* comparison = tree.get();
  while (comparison->NodeKind == nkUnary && comparison->OpCode == opNot && comparison->Left)
    comparison = comparison->Left;
  if (comparison->NodeKind == nkBinary && IsComparisonOp(comparison->OpCode) && comparison->Left &&
      comparison->Right && !RefersToColumn(*comparison->Left) &&
      RefersToColumn(*comparison->Right)) {
    // Swap and mirroring belong together: one without the other would change the condition. NOT (5
    // < a) becomes NOT (a > 5), with the NOT itself untouched.
    std::swap(comparison->Left, comparison->Right);
    comparison->OpCode = Mirrored(comparison->OpCode);
  }
  // Built from the tree after the turn, so that the analysis sees the column on the left. The
  // parsed tree is freed on return, while the prepared one is released to the caller, who must own
  // it.
  TExpTokenPtr prepared =
      PrepareExpression(*tree, &host_, LoadColumnValue, source.noPartialCompare, source.ignoreCase,
                        host_.FilterSortId(), host_.FilterLanguageId());
  return prepared.release();
}

TFilter* TCursorFilters::AddFilter(TFilterSource source) {
  if (filters_.size() >= kMaxFilters) Raise(VELLUM_INTERNALLIMIT);
  auto filter = std::make_unique<TFilter>(*this);
  // The first source present wins: text before tree, tree before callback. A text's tree always
  // belongs to the filter, a supplied one only if ownsTree says so.
  if (!source.text.empty()) {
    filter->tree_ = PrepareFilterText(source);
    filter->ownsTree_ = true;
  } else if (source.tree != nullptr) {
    filter->tree_ = source.tree;
    filter->ownsTree_ = source.ownsTree;
  } else if (source.callback) {
    filter->callback_ = std::move(source.callback);
    filter->isCallback_ = true;
    // A callback is put behind the expression filters whatever the caller asked for, so it is run
    // only on records that the earlier active filters let through.
    source.afterOthers = true;
  } else {
    Raise(VELLUM_INVALIDFILTER, "filter expression is invalid");
  }
  filter->dataSet_ = source.dataSet;
  filter->afterOthers_ = source.afterOthers;
  filter->estimate_ = source.estimate;
  filter->useComplement_ = source.useComplement;
  // Runs after the tree and the settings are stored, because the analysis is handed only the
  // filter. A callback has no tree to analyse and keeps level 0.
  if (!filter->isCallback_) AnalyseFilter(*filter);
  TFilter* result = filter.get();
  if (filter->afterOthers_) {
    filters_.push_back(std::move(filter));
  } else {
    // Inserting before the first filter that runs after others keeps both groups in order of
    // adding: with A, B and a callback in the list, a new C gives A, B, C, callback.
    const auto first = std::find_if(filters_.begin(), filters_.end(),
                                    [](const auto& f) { return f->afterOthers_; });
    filters_.insert(first, std::move(filter));
  }
  // The new filter is inactive and cannot change the visible set, so nothing is recomputed here.
  return result;
}

namespace {

// The copy's columns take their values from the cursor that evaluates it, not the original's.
void ClearOwners(TExpToken* node) {
  if (node == nullptr) return;
  node->OwnerTable = nullptr;
  ClearOwners(node->Left);
  ClearOwners(node->Right);
  for (TExpToken* argument : node->Arguments) ClearOwners(argument);
}

}  // namespace

void TCursorFilters::CopyFiltersFrom(const TCursorFilters& other) {
  filters_.clear();
  for (const auto& f : other.filters_) {
    TFilterSource source;
    if (f->tree_ != nullptr) {
      // The filter keeps no text, so its prepared tree is copied. AddFilter then analyses the copy
      // afresh, which is needed because plans are looked up by node address and the other filter's
      // plans would not match.
      TExpTokenPtr copy = CopyExpressionTree(*f->tree_);
      ClearOwners(copy.get());
      source.tree = copy.release();
      source.ownsTree = true;
    } else {
      source.callback = f->callback_;
    }
    source.dataSet = f->dataSet_;
    source.useComplement = f->useComplement_;
    source.estimate = f->estimate_;
    source.afterOthers = f->afterOthers_;
    // Never past the limit: the other cursor holds at most 64 filters and this one none.
    AddFilter(std::move(source))->active_ = f->active_;
  }
  // One recomputation after all filters are in place and their active flags set, instead of one
  // for each filter.
  RecomputeVisibleSet();
}

void TCursorFilters::AnalyseFilter(TFilter& filter) {
  AnalyseOptimisation(*this, filter);
}

void TCursorFilters::DropFilter(TFilter* filter) {
  if (filter == nullptr) {
    filters_.clear();
  } else {
    // IndexOf raises before the list is touched, so an unknown filter leaves everything as it was.
    // Erasing destroys the filter, and pointers to it become invalid.
    filters_.erase(filters_.begin() + long(IndexOf(filter)));
  }
  RecomputeVisibleSet();
}

void TCursorFilters::ActivateFilter(TFilter* filter) {
  if (filter == nullptr) {
    for (auto& f : filters_) f->active_ = true;
  } else {
    filters_[IndexOf(filter)]->active_ = true;
  }
  RecomputeVisibleSet();
}

void TCursorFilters::DeactivateFilter(TFilter* filter) {
  if (filter == nullptr) {
    for (auto& f : filters_) f->active_ = false;
  } else {
    filters_[IndexOf(filter)]->active_ = false;
  }
  RecomputeVisibleSet();
}

void TCursorFilters::ChangeFilterExpression(TExpToken* tree, TFilter* filter) {
  // The pointer is first looked up by address alone. The test below reads the filter's fields only
  // once it was found, so a pointer to a filter already dropped is not followed.
  size_t i = filters_.size();
  for (size_t k = 0; k < filters_.size(); ++k)
    if (filters_[k].get() == filter) i = k;
  if (i == filters_.size() || !filter->active_ || filter->isCallback_) {
    // The tree was handed over with the call, so it must be freed before raising.
    if (tree != nullptr) FreeExpressionTree(tree);
    Raise(VELLUM_NOSUCHFILTER);
  }
  if (filter->ownsTree_ && filter->tree_ != nullptr) FreeExpressionTree(filter->tree_);
  filter->tree_ = tree;
  filter->ownsTree_ = true;
  // The old plans refer to nodes of the replaced tree, so the analysis has to come before the sets
  // are built from the new one.
  AnalyseFilter(*filter);
  RecomputeVisibleSet();
}

bool TCursorFilters::AnyActive() const {
  return std::any_of(filters_.begin(), filters_.end(), [](const auto& f) { return f->active_; });
}

void TCursorFilters::ClearSets() {
  visible_.SetSize(0);
  range_.SetSize(0);
  base_.SetSize(0);
  for (auto& f : filters_) f->set_->SetSize(0);
}

void TCursorFilters::RecomputeVisibleSet() {
  // A host call made during the computation may lead back here; the outer run then carries on
  // alone. The guard object below clears the flag on every way out, exceptions included.
  if (recomputing_) return;
  recomputing_ = true;
  struct TReset {
    bool& flag;
    ~TReset() { flag = false; }
  } reset{recomputing_};
  rangeUsed_ = host_.RangeActive();
  filtering_ = rangeUsed_ || AnyActive();
  if (!filtering_) {
    ClearSets();
    visibleCount_ = host_.FilterIndexFile().RecordCount();
    return;
  }
  // Each attempt starts from nothing, since sets built before a change may not match the table any
  // more. After 64 failed attempts in a row the error is raised.
  for (int attempt = 0;; ++attempt) {
    if (attempt >= kMaxFilterRestarts) Raise(VELLUM_INDEXCORRUPT);
    if (ComputeSets()) return;
    ++restarts_;
  }
}

void TCursorFilters::ComputeRangeSet(bool& abort) {
  const TKeyLayout& layout = host_.RangeLayout();
  TFilterKeyCursor cursor(host_);
  cursor.Layout = layout;
  TKeyInterval interval;
  std::memcpy(interval.low.key.data(), host_.RangeLowKey(), layout.keyLength);
  std::memcpy(interval.high.key.data(), host_.RangeHighKey(), layout.keyLength);
  interval.low.length = interval.high.length = layout.keyLength;
  std::vector<TKeyInterval> intervals{interval};
  bool invert = false;
  // When more than half of the records lie inside the range, it is cheaper to collect the keys
  // outside and invert. With 1000 records and 600 inside, 1200 > 1000, so about 400 keys are
  // walked. A negative count rules this out, as does a language other than 0.
  if (host_.FilterLanguageId() == 0) {
    const int32_t inside = CountInterval(host_, cursor, interval);
    if (inside >= 0 && int64_t(inside) * 2 > int64_t(host_.FilterIndexFile().RecordCount())) {
      intervals = ComplementOf(interval);
      invert = true;
    }
  }
  range_.ExcludeAll();
  for (const TKeyInterval& in : intervals)
    if (!CollectInterval(host_, cursor, in, range_)) {
      abort = true;
      return;
    }
  // Inverting includes every slot that was not collected, deleted ones too; the AND with the base
  // set takes those out again.
  if (invert) range_.Invert();
}

void TCursorFilters::LiveRecords(TRecordsBitmap& set) {
  for (int attempt = 0;; ++attempt) {
    if (attempt >= kMaxFilterRestarts) Raise(VELLUM_INDEXCORRUPT);
    // Sized anew on each attempt, because the change that caused the restart may have added record
    // slots.
    set.SetSize(host_.RecordSlots());
    bool abort = false;
    CollectLiveRecords(set, abort);
    if (!abort) return;
  }
}

void TCursorFilters::ComputeBaseSet(bool& abort) {
  CollectLiveRecords(base_, abort);
}

void TCursorFilters::CollectLiveRecords(TRecordsBitmap& set, bool& abort) {
  TIndexFile& file = host_.FilterIndexFile();
  // Equal counts mean that no slot is deleted, which saves walking the index.
  if (file.RecordCount() == host_.RecordSlots()) {
    set.IncludeAll();
    return;
  }
  // The slots that "Sys Deleted" lists with the deleted flag set, inverted.
  TFilterKeyCursor cursor(host_);
  cursor.Layout =
      file.KeyLayoutOf(kDeletedSlot, {}, host_.FilterLanguageId(), host_.FilterSortId());
  TKeyInterval deleted;
  deleted.low.key[0] = 1;
  deleted.low.length = 1;
  set.ExcludeAll();
  if (!CollectInterval(host_, cursor, deleted, set)) {
    abort = true;
    return;
  }
  // With 5 slots of which 2 and 4 are deleted, the set goes from {2, 4} to {1, 3, 5}.
  set.Invert();
}

bool TCursorFilters::ComputeSets() {
  const int32_t slots = host_.RecordSlots();
  visible_.SetSize(slots);
  range_.SetSize(slots);
  base_.SetSize(slots);
  // Inactive filters get their size too, so that all sets stay equally long, but their contents
  // are not computed until they are activated.
  for (auto& f : filters_) f->set_->SetSize(slots);
  if (slots == 0) {
    ClearSets();
    visibleCount_ = 0;
    return true;
  }
  bool abort = false;
  if (rangeUsed_) {
    ComputeRangeSet(abort);
    if (abort) return false;
  }
  ComputeBaseSet(abort);
  if (abort) return false;
  for (size_t i = 0; i < filters_.size(); ++i) {
    TFilter& f = *filters_[i];
    if (!f.active_) continue;
    TRecordsBitmap& set = *f.set_;
    // Each filter starts from the live records inside the range, so a record-by-record scan under
    // opAnd reads only those.
    set.AssignFrom(base_);
    if (rangeUsed_) set.IntersectWith(range_);
    // Earlier sets are complete by now and narrow the candidates further, which spares reading
    // records that fail anyway. A level 2 filter is answered from keys and gains nothing from it.
    if (f.afterOthers_ && f.level_ != 2)
      for (size_t k = 0; k < i; ++k)
        if (filters_[k]->active_) set.IntersectWith(*filters_[k]->set_);
    if (f.isCallback_) {
      ScanFilterRecords(*this, f, set, nullptr, opAnd, abort);
    } else {
      BuildFilterSet(*this, f, set, *f.tree_, opAnd, abort);
    }
    if (abort) return false;
  }
  Combine();
  return true;
}

void TCursorFilters::Combine() {
  // Word by word: the AND of every set that applies, then the count of what is left.
  visible_.AssignFrom(base_);
  uint32_t* out = visible_.Bits();
  const int32_t words = visible_.WordCount();
  auto intersect = [&](const TRecordsBitmap& part) {
    const uint32_t* in = part.Bits();
    for (int32_t w = 0; w < words; ++w) out[w] &= in[w];
  };
  if (rangeUsed_) intersect(range_);
  for (auto& f : filters_)
    if (f->active_) intersect(*f->set_);
  const int32_t size = visible_.Size();
  const int32_t whole = size / 32;
  int32_t count = 0;
  for (int32_t w = 0; w < whole; ++w)
    if (out[w] != 0) count += BitCount(out[w]);
  // Bits of the last word beyond the size may be set by word-wise operations and must not count.
  // With size 70, two whole words are counted, then the low 6 bits of the third under mask 0x3F. A
  // size divisible by 32 has no such word.
  if (size % 32 != 0) count += BitCount(out[whole] & ((1u << (size % 32)) - 1));
  visibleCount_ = count;
}

bool TCursorFilters::PassesAll(int32_t r) const {
  if (!base_.IsIncluded(r)) return false;
  if (rangeUsed_ && !range_.IsIncluded(r)) return false;
  for (const auto& f : filters_)
    if (f->active_ && !f->set_->IsIncluded(r)) return false;
  return true;
}

void TCursorFilters::GrowSets(int32_t slots) {
  Grow(visible_, slots);
  Grow(range_, slots);
  Grow(base_, slots);
  for (auto& f : filters_) Grow(*f->set_, slots);
}

void TCursorFilters::RecordAddedToFilters(int32_t r, const uint8_t* image) {
  if (!filtering_ || r < 1) return;
  // Taking the larger value makes sure that r lies inside every set, even if the host's slot count
  // does not cover it yet.
  GrowSets(std::max(host_.RecordSlots(), r));
  // Read before any set changes, since a posted record may be a changed one that was already
  // visible and counted.
  const bool wasVisible = visible_.IsIncluded(r);
  base_.Include(r);
  if (rangeUsed_) {
    const TKeyLayout& layout = host_.RangeLayout();
    std::vector<uint8_t> key(layout.keyLength);
    const size_t size = size_t(std::max(host_.FilterRecordSize(), 0));
    BuildKey(layout, std::span<const uint8_t>(image, size), key.data());
    // Both ends belong to the range, so a key equal to the low or high key is inside.
    const bool inside =
        CompareKeys(layout, key.data(), host_.RangeLowKey(), layout.keyLength) >= 0 &&
        CompareKeys(layout, key.data(), host_.RangeHighKey(), layout.keyLength) <= 0;
    if (inside) {
      range_.Include(r);
    } else {
      range_.Exclude(r);
    }
  }
  for (auto& f : filters_) {
    // An inactive filter's set is left stale; activating the filter recomputes it.
    if (!f->active_) continue;
    if (FilterPassesRecord(*this, *f, f->tree_, image, r)) {
      f->set_->Include(r);
    } else {
      f->set_->Exclude(r);
    }
  }
  const bool nowVisible = PassesAll(r);
  if (nowVisible) {
    visible_.Include(r);
  } else {
    visible_.Exclude(r);
  }
  // Moves the count by +1, 0 or -1: a visible record changed so that it no longer passes gives 0 -
  // 1 = -1.
  visibleCount_ += int32_t(nowVisible) - int32_t(wasVisible);
}

void TCursorFilters::RecordRemovedFromFilters(int32_t r) {
  if (!filtering_ || r < 1) return;
  // Only a record that was visible lowers the count.
  const bool wasVisible = visible_.IsIncluded(r);
  // The slot itself remains, so sets are not shortened. Removing the same record twice does no
  // harm: the second time it is not visible and the count stays.
  range_.Exclude(r);
  base_.Exclude(r);
  for (auto& f : filters_)
    if (f->active_) f->set_->Exclude(r);
  visible_.Exclude(r);
  if (wasVisible) --visibleCount_;
}

}  // namespace vellum
