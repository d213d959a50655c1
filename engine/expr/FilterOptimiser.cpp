// AnalyseOptimisation: the levels and estimates of a filter's nodes, and the reordering of its
// AND chains. See Filter.h for what the levels mean.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/expr/Filter.h"
#include "engine/expr/FilterKeys.h"

namespace vellum {

// Works directly on one filter's tree and plan map for a single run. Leaves get their level, index
// slot and estimates from the key functions, and AND, OR and NOT nodes combine the plans of their
// children, so each pass goes bottom up.
class TFilterOptimiser {
 public:
  TFilterOptimiser(TCursorFilters& filters, TFilter& filter)
      : host_(filters.Host()), settings_(filters.Settings), filter_(filter) {
    wordFields_ = host_.WordIndexFields();
    activeRecords_ = host_.FilterIndexFile().RecordCount();
  }

  // The plans are cleared only once. The second analysis needs the andDepth values that the
  // reordering stored in them.
  void Run() {
    filter_.plans_.clear();
    Analyse(filter_.tree_);
    Reorder(filter_.tree_, nullptr);
    // The chains changed shape: analyse them again in their new order.
    Analyse(filter_.tree_);
    filter_.level_ = Plan(filter_.tree_).level;
  }

 private:
  // Creates a default plan for a node seen for the first time. Callers hold references to several
  // plans while they ask for another, so the container must keep references valid across
  // insertions.
  TNodePlan& Plan(const TExpToken* node) { return filter_.plans_[node]; }

  bool Estimating() const { return filter_.estimate_ && !settings_.SkipFilterEstimates; }

  void AnalyseLeaf(TExpToken* node) {
    TNodePlan& plan = Plan(node);
    // Resets everything from an earlier pass except the leaf's place in its AND chain, which only
    // Reorder sets.
    plan = TNodePlan{.andDepth = plan.andDepth};
    const TLeafCondition condition = MatchLeafCondition(host_, *node);
    if (condition.kind == TLeafKind::kTextSearch) {
      if (std::find(wordFields_.begin(), wordFields_.end(), condition.textField) ==
          wordFields_.end())
        return;
      // The word index takes only what its keys answer as the test on each record would.
      switch (host_.FilterTextSearchAnswer(condition.textField, SearchTextOf(condition))) {
        case TIndexAnswer::kNoText:
        case TIndexAnswer::kEveryText:
        case TIndexAnswer::kKeys:
          plan.level = 2;
          break;
        case TIndexAnswer::kNarrow:
          plan.level = 1;
          break;
        case TIndexAnswer::kTest:
          break;
      }
      return;
    }
    const int slot = ChooseIndex(host_, condition);
    if (slot < 0) return;
    TFilterKeyCursor cursor(host_);
    TIndexFile& file = host_.FilterIndexFile();
    cursor.Layout = file.KeyLayoutOf(slot, host_.FilterFields(), host_.FilterLanguageId(),
                                     host_.FilterSortId());
    std::vector<TKeyInterval> intervals;
    bool invert = false;
    // Runs even when no estimates are wanted: only here does it show whether the constants can be
    // put into keys, and without that the leaf keeps its default plan.
    if (!BuildIntervals(host_, cursor.Layout, condition, intervals, invert)) return;
    plan.level = 2;
    plan.slot = int16_t(slot);
    if (!Estimating()) return;
    int32_t count = -1;
    if (condition.op == opBetween || condition.op == opNotBetween) {
      // The smaller of the keys at or above the low bound and at or below the high bound.
      TKeyInterval above, below;
      above.low = intervals[0].low;
      below.high = intervals[0].high;
      const int32_t a = CountInterval(host_, cursor, above);
      const int32_t b = CountInterval(host_, cursor, below);
      count = (a < 0 || b < 0) ? -1 : std::min(a, b);
    } else {
      // One interval, or for IN the smallest count of its values.
      for (const TKeyInterval& in : intervals) {
        const int32_t n = CountInterval(host_, cursor, in);
        if (n < 0) {
          count = -1;
          break;
        }
        count = count < 0 ? n : std::min(count, n);
      }
    }
    if (count < 0) return;
    // The intervals counted the keys to leave out, so the estimate is the remainder: 30 of 1000
    // keys become 970.
    if (invert) {
      const int32_t total = CountIndexKeys(host_, cursor);
      if (total < 0) return;
      count = std::max(total - count, 0);
    }
    plan.matches = count;
    // Computed in 64 bits because the product can pass the 32-bit range: 50,000,000 keys of 60
    // bytes give 3,000,000,000, which is stored as INT32_MAX.
    const int64_t cost = int64_t(count) * cursor.Layout.keyLength;
    plan.cost = int32_t(std::min<int64_t>(cost, INT32_MAX));
    // An index that would barely narrow the records is not worth its keys.
    if (!settings_.ForceIndexedFilters && int64_t(count) * 10 > int64_t(activeRecords_) * 9) {
      plan.level = 0;
      plan.demoted = true;
    }
  }

  // A negative cost means unknown and makes the sum unknown as well. A sum of known costs stops at
  // INT32_MAX.
  static int32_t SumCost(int32_t a, int32_t b) {
    if (a < 0 || b < 0) return -1;
    return int32_t(std::min<int64_t>(int64_t(a) + b, INT32_MAX));
  }

  void AnalyseAnd(TExpToken* node) {
    TNodePlan& l = Plan(node->Left);
    TNodePlan& r = Plan(node->Right);
    // A demoted leaf is worth its index again when the other side is fully answered by one, since
    // the whole AND can then be settled from indexes. Two demoted sides do not rescue each other,
    // because neither has level 2.
    if (l.level == 2 && r.demoted) {
      r.level = 2;
      r.demoted = false;
    }
    if (r.level == 2 && l.demoted) {
      l.level = 2;
      l.demoted = false;
    }
    TNodePlan& plan = Plan(node);
    if (l.level == 2 && r.level == 2) {
      plan.level = 2;
    } else if (l.level > 0 || r.level > 0) {
      plan.level = 1;
      // The indexable side goes to the left, so that it narrows the candidates first.
      if (l.level < r.level) std::swap(node->Left, node->Right);
    } else {
      plan.level = 0;
    }
    const TNodePlan& a = Plan(node->Left);
    const TNodePlan& b = Plan(node->Right);
    // An AND can match no more than its smaller side. If only one side has an estimate, the
    // maximum picks it, since unknown is negative: -1 and 40 give 40.
    if (a.matches >= 0 && b.matches >= 0) {
      plan.matches = std::min(a.matches, b.matches);
    } else {
      plan.matches = std::max(a.matches, b.matches);
    }
    plan.cost = SumCost(a.cost, b.cost);
  }

  void Analyse(TExpToken* node) {
    if (node == nullptr) return;
    switch (node->NodeKind) {
      case nkUnary:
        Analyse(node->Left);
        if (node->OpCode == opNot || node->OpCode == opNegate || node->OpCode == opUnaryPlus) {
          TNodePlan plan = Plan(node->Left);
          // The copied plan drops the mark and the slot, so an AND above cannot raise this node as
          // it would a demoted leaf.
          plan.demoted = false;
          plan.slot = -1;
          Plan(node) = plan;
        }
        return;
      case nkBinary:
        if (node->OpCode == opAnd) {
          Analyse(node->Left);
          Analyse(node->Right);
          AnalyseAnd(node);
          return;
        }
        if (node->OpCode == opOr) {
          Analyse(node->Left);
          Analyse(node->Right);
          const TNodePlan& l = Plan(node->Left);
          const TNodePlan& r = Plan(node->Right);
          TNodePlan& plan = Plan(node);
          // An OR needs both sides fully answered: a record missing from one side's set may still
          // pass through the other, so a partly indexed side gives nothing to narrow by.
          plan.level = (l.level == 2 && r.level == 2) ? 2 : 0;
          plan.matches = (l.matches < 0 || r.matches < 0) ? -1 : std::max(l.matches, r.matches);
          plan.cost = SumCost(l.cost, r.cost);
          return;
        }
        AnalyseLeaf(node);
        return;
      case nkStringCompare:
      case nkExtendedPredicate:
        AnalyseLeaf(node);
        return;
      default:
        Plan(node) = TNodePlan{.andDepth = Plan(node).andDepth};  // level none
        return;
    }
  }

  static bool IsAnd(const TExpToken* node) {
    return node != nullptr && node->NodeKind == nkBinary && node->OpCode == opAnd;
  }

  // Flattens nested ANDs on both sides. The leaves keep their left-to-right order, the top node is
  // ands[0], and n leaves always come with n - 1 AND nodes, which the rebuild relies on.
  void CollectChain(TExpToken* node, std::vector<TExpToken*>& ands,
                    std::vector<TExpToken*>& leaves) {
    if (IsAnd(node)) {
      ands.push_back(node);
      CollectChain(node->Left, ands, leaves);
      CollectChain(node->Right, ands, leaves);
    } else {
      leaves.push_back(node);
    }
  }

  // Costs decide only when both are known; otherwise the higher level wins. The comparison is
  // strict, so on a tie the earlier leaf stays in front.
  bool Better(const TExpToken* a, const TExpToken* b) {
    const TNodePlan& pa = Plan(a);
    const TNodePlan& pb = Plan(b);
    if (pa.cost >= 0 && pb.cost >= 0) return pa.cost < pb.cost;
    return pa.level > pb.level;
  }

  // Within every chain of ANDs the best leaf moves to the front; the chain is rebuilt
  // left-deep and analysed again.
  void Reorder(TExpToken* node, TExpToken* parent) {
    if (node == nullptr) return;
    if (!IsAnd(node)) {
      if (node->NodeKind == nkUnary || node->NodeKind == nkBinary) {
        Reorder(node->Left, node);
        Reorder(node->Right, node);
      }
      return;
    }
    std::vector<TExpToken*> ands, leaves;
    CollectChain(node, ands, leaves);
    // Chains nested inside a leaf, such as those under an OR, are handled first; the leaf's own
    // Parent is set by the rebuild below.
    for (TExpToken* leaf : leaves) Reorder(leaf, nullptr);
    size_t best = 0;
    for (size_t i = 1; i < leaves.size(); ++i)
      if (Better(leaves[i], leaves[best])) best = i;
    // Moves only the best leaf and keeps the order of the others: with C best, A B C D becomes C A
    // B D.
    std::rotate(leaves.begin(), leaves.begin() + long(best), leaves.begin() + long(best) + 1);
    // Rebuild: ands[0] stays the chain's root (its parent keeps pointing at it).
    TExpToken* left = leaves[0];
    // The AND nodes are used from the last to the first. With 4 leaves, ands[2] joins the first
    // two, ands[1] adds the third and ands[0] the fourth, so the root ends on top.
    for (size_t i = 1; i < leaves.size(); ++i) {
      TExpToken* andNode = ands[leaves.size() - 1 - i];
      andNode->Left = left;
      andNode->Right = leaves[i];
      left->Parent = andNode;
      leaves[i]->Parent = andNode;
      Plan(leaves[i]).andDepth = uint16_t(i);
      left = andNode;
    }
    Plan(leaves[0]).andDepth = 0;
    // A chain reached without a parent argument keeps the Parent it already has.
    node->Parent = parent != nullptr ? parent : node->Parent;
  }

  TFilterHost& host_;
  const TFilterSettings& settings_;
  TFilter& filter_;
  std::vector<uint16_t> wordFields_;
  int32_t activeRecords_ = 0;
};

// An empty filter returns at once, with its plans and level left as they were.
void AnalyseOptimisation(TCursorFilters& filters, TFilter& filter) {
  if (filter.tree_ == nullptr) return;
  TFilterOptimiser(filters, filter).Run();
}

}  // namespace vellum
