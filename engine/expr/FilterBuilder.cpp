// BuildFilterSet and ScanFilterRecords: a filter's record set, from index keys where its plan
// says so and record by record elsewhere.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/Filter.h"
#include "engine/expr/FilterKeys.h"
#include "engine/support/ErrorCodes.h"

namespace vellum {

namespace {

void Copy(TRecordsBitmap& to, const TRecordsBitmap& from) {
  to.AssignFrom(from);
}

}  // namespace

bool FilterPassesRecord(TCursorFilters& filters, TFilter& filter, const TExpToken* node,
                        const uint8_t* image, int32_t r) {
  TFilterHost& host = filters.Host();
  if (filter.isCallback_) return filter.callback_(filter.dataSet_, host, image, r);
  TExpTokenPtr result = EvaluateExpression(*node, image, &host, host.FilterSortId(),
                                           host.FilterLanguageId(), LoadColumnValue);
  return ResultIsTrue(*result);
}

void ScanFilterRecords(TCursorFilters& filters, TFilter& filter, TRecordsBitmap& set,
                       const TExpToken* node, uint8_t parentOperator, bool& abort) {
  TFilterHost& host = filters.Host();
  std::vector<uint8_t> image(size_t(std::max(host.FilterRecordSize(), 0)));
  bool deleted = false;
  if (parentOperator == opAnd) {
    // Only the candidates the set holds.
    int32_t position = 0, counter = 0;
    while (set.StepForward(position, 1, counter)) {
      if (!host.ReadFilterRecord(position, image, deleted)) {
        abort = true;
        return;
      }
      if (deleted || !FilterPassesRecord(filters, filter, node, image.data(), position))
        set.Exclude(position);
    }
    return;
  }
  set.IncludeAll();
  const int32_t slots = std::min(host.RecordSlots(), set.Size());
  for (int32_t r = 1; r <= slots; ++r) {
    if (!host.ReadFilterRecord(r, image, deleted)) {
      abort = true;
      return;
    }
    if (deleted) continue;  // left as it is: the base set takes it out
    if (!FilterPassesRecord(filters, filter, node, image.data(), r)) set.Exclude(r);
  }
}

// The records of the keys of a leaf condition, replacing the set.
void CollectFilterLeaf(TCursorFilters& filters, TFilter& filter, TRecordsBitmap& set,
                       const TExpToken& node, const TNodePlan& plan, bool& abort) {
  TFilterHost& host = filters.Host();
  const TLeafCondition condition = MatchLeafCondition(host, node);
  if (condition.kind == TLeafKind::kTextSearch) {
    // The set becomes the candidates that pass the test, as record by record. The answer is
    // asked again here, not taken from the plan: the word settings may have changed since.
    const std::string_view searchText = SearchTextOf(condition);
    const TIndexAnswer answer = host.FilterTextSearchAnswer(condition.textField, searchText);
    if (answer == TIndexAnswer::kNoText) {
      set.ExcludeAll();
      return;
    }
    if (answer == TIndexAnswer::kEveryText) return;
    if (answer == TIndexAnswer::kKeys || answer == TIndexAnswer::kNarrow) {
      bool restart = false;
      host.FilterTextSearchNarrow(condition.textField, searchText, set, restart);
      if (restart) {
        abort = true;
        return;
      }
      if (answer == TIndexAnswer::kKeys) return;
    }
    // What the keys left (or every candidate) is tested record by record.
    ScanFilterRecords(filters, filter, set, &node, opAnd, abort);
    return;
  }
  TFilterKeyCursor cursor(host);
  cursor.Layout = host.FilterIndexFile().KeyLayoutOf(plan.slot, host.FilterFields(),
                                                     host.FilterLanguageId(), host.FilterSortId());
  std::vector<TKeyInterval> intervals;
  bool invert = false;
  if (!BuildIntervals(host, cursor.Layout, condition, intervals, invert)) {
    ScanFilterRecords(filters, filter, set, &node, opNone, abort);
    return;
  }
  // A single range over more than half of the records is collected as what lies outside it.
  if (filter.useComplement_ && intervals.size() == 1 && host.FilterLanguageId() == 0) {
    const int32_t inside = CountInterval(host, cursor, intervals[0]);
    if (inside >= 0 && int64_t(inside) * 2 > int64_t(host.FilterIndexFile().RecordCount())) {
      intervals = ComplementOf(intervals[0]);
      invert = !invert;
      // Records without a key in the index cannot exist: every live record has one.
    }
  }
  set.ExcludeAll();
  for (const TKeyInterval& in : intervals) {
    if (!CollectInterval(host, cursor, in, set)) {
      abort = true;
      return;
    }
  }
  if (invert) set.Invert();
}

void BuildFilterSet(TCursorFilters& filters, TFilter& filter, TRecordsBitmap& set,
                    const TExpToken& node, uint8_t parentOperator, bool& abort) {
  if (abort) return;
  TFilterHost& host = filters.Host();
  // A condition over no column has one answer for every record.
  if (!RefersToColumn(node)) {
    TExpTokenPtr result = EvaluateExpression(node, nullptr, &host, host.FilterSortId(),
                                             host.FilterLanguageId(), LoadColumnValue);
    if (ResultIsTrue(*result)) {
      set.IncludeAll();
    } else {
      set.ExcludeAll();
    }
    return;
  }
  const TNodePlan plan = filter.PlanOf(&node);
  bool useIndex = plan.level != 0;
  if (useIndex && plan.cost >= 0) {
    // Reading the few candidates can be cheaper than walking the keys: that is when fewer
    // than cost / record size candidates are left (found without counting them all).
    const int64_t recordSize = std::max(host.FilterRecordSize(), 1);
    const int64_t enough = (int64_t(plan.cost) + recordSize - 1) / recordSize;
    if (parentOperator == opAnd) {
      int32_t position = 0, counter = 0;
      if (enough > 0 &&
          !set.StepForward(position, int32_t(std::min<int64_t>(enough, INT32_MAX)), counter))
        useIndex = false;
    } else if (int64_t(host.RecordSlots()) < enough) {
      useIndex = false;
    }
  }
  if (!useIndex) {
    ScanFilterRecords(filters, filter, set, &node, parentOperator, abort);
    return;
  }
  if (node.NodeKind == nkBinary && node.OpCode == opAnd) {
    TPooledRecordsBitmap left;
    Copy(*left, set);
    BuildFilterSet(filters, filter, *left, *node.Left, opAnd, abort);
    if (abort) return;
    left->IntersectWith(set);
    Copy(set, *left);
    BuildFilterSet(filters, filter, set, *node.Right, opAnd, abort);
    if (abort) return;
    set.IntersectWith(*left);
    return;
  }
  if (node.NodeKind == nkBinary && node.OpCode == opOr) {
    TPooledRecordsBitmap right;
    Copy(*right, set);
    right->IncludeAll();
    BuildFilterSet(filters, filter, set, *node.Left, opOr, abort);
    if (abort) return;
    BuildFilterSet(filters, filter, *right, *node.Right, opOr, abort);
    if (abort) return;
    set.UniteWith(*right);
    return;
  }
  if (node.NodeKind == nkUnary) {
    if (node.OpCode == opNot) {
      BuildFilterSet(filters, filter, set, *node.Left, opNot, abort);
      if (!abort) set.Invert();
    } else {
      BuildFilterSet(filters, filter, set, *node.Left, parentOperator, abort);
    }
    return;
  }
  CollectFilterLeaf(filters, filter, set, node, plan, abort);
}

}  // namespace vellum
