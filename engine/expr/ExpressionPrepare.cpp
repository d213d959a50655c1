// Preparation of a checked tree into the copy a filter keeps: constants computed once,
// comparison constants in the left operand's type, filter string comparisons, LIKE prefixes.
#include <string>

#include "engine/expr/ExpressionEvaluator.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/ValueConvert.h"

namespace vellum {
namespace {

bool IsText(const TExpToken& n) {
  return IsTextType(n.DataType, n.SubType);
}

// The range test relies on the comparison operators having consecutive codes from opEqual to
// opLessOrEqual; a code placed between them counts as a comparison too.
bool IsComparison(uint8_t op) {
  return op >= opEqual && op <= opLessOrEqual;
}

// Copies everything except the links Parent, Left, Right and Arguments, which CopyTree sets. A
// field added to TExpToken must be added here as well, or prepared trees lose it.
void CopyNodeFields(const TExpToken& from, TExpToken& to) {
  to.Text = from.Text;
  to.NodeKind = from.NodeKind;
  to.OpCode = from.OpCode;
  to.DataType = from.DataType;
  to.SubType = from.SubType;
  to.Scale = from.Scale;
  to.SetValueBytes(from.Value.data(), from.Value.size());
  // Assigned after SetValueBytes, so the copy ends with the source's ValueSize whatever that call
  // stores.
  to.ValueSize = from.ValueSize;
  to.IsNull = from.IsNull;
  to.IsParameter = from.IsParameter;
  to.CorrelationName = from.CorrelationName;
  to.SubQuery = from.SubQuery;
  to.ColumnName = from.ColumnName;
  to.Depth = from.Depth;
  to.FieldNumber = from.FieldNumber;
  to.OwnerTable = from.OwnerTable;
  to.WasText = from.WasText;
  to.SavedDataType = from.SavedDataType;
  to.SavedSubType = from.SavedSubType;
  to.SavedValueSize = from.SavedValueSize;
  to.SavedScale = from.SavedScale;
  to.CompareLength = from.CompareLength;
  to.IgnoreCase = from.IgnoreCase;
}

// Copies depth first, so the recursion goes as deep as the tree is high. Links are raw pointers,
// so each finished child is released from its smart pointer into its parent.
TExpTokenPtr CopyTree(const TExpToken& from, TExpToken* parent) {
  TExpTokenPtr copy = NewExpToken();
  CopyNodeFields(from, *copy);
  copy->Parent = parent;
  if (from.Left != nullptr) copy->Left = CopyTree(*from.Left, copy.get()).release();
  if (from.Right != nullptr) copy->Right = CopyTree(*from.Right, copy.get()).release();
  copy->Arguments.reserve(from.Arguments.size());
  for (const TExpToken* argument : from.Arguments) {
    // The smart pointer keeps the child until the vector holds it; only then is it released.
    TExpTokenPtr child = CopyTree(*argument, copy.get());
    copy->Arguments.push_back(child.get());
    (void)child.release();
  }
  return copy;
}

// A ftvString size is one less than ValueSize, so 6 gives 5, and 0 stays 0. Types that are neither
// ftvString nor bytes get size 0.
TValueType ValueTypeOf(const TExpToken& v) {
  TValueType type{v.DataType, v.SubType, 0, v.Scale};
  if (v.DataType == ftvString) type.size = static_cast<uint16_t>(std::max(v.ValueSize - 1, 0));
  if (IsBytesType(v.DataType)) type.size = static_cast<uint16_t>(std::max(v.ValueSize, 0));
  return type;
}

// The view points into the node's own buffer, so it must not be used after the node's value is
// replaced.
std::string_view Bytes(const TExpToken& v) {
  return std::string_view(reinterpret_cast<const char*>(v.Value.data()),
                          static_cast<size_t>(std::max(v.ValueSize, 0)));
}

// Where a text ends in a run of `mark` characters that is also its first such character,
// does not begin with one and is longer than one character: the length before the run.
// npos otherwise.
size_t TrailingRun(std::string_view text, char mark) {
  const size_t first = text.find(mark);
  if (first == std::string_view::npos || first == 0 || text.size() <= 1)
    return std::string_view::npos;
  // With '*', "abc**" gives 3, while "a*b*" gives npos because 'b' follows the first mark.
  if (text.find_first_not_of(mark, first) != std::string_view::npos) return std::string_view::npos;
  return first;
}

// The column must be the function's direct first argument; a column nested deeper does not count.
bool IsCaseFunctionOverColumn(const TExpToken& n, uint8_t op) {
  return n.NodeKind == nkFunction && n.OpCode == op && !n.Arguments.empty() &&
         n.Arguments[0]->NodeKind == nkColumn;
}

// Rewrites a tree in place. Nodes are passed as references to the pointer that holds them, so Fold
// can put a new node into the parent's slot. The root itself is not folded, only what lies below
// it.
class TPreparer {
 public:
  TPreparer(TExpressionOwner* owner, TLoadColumnValueProc load, bool noPartialCompare,
            bool ignoreCase, uint16_t sortId, uint16_t languageId)
      : owner_(owner),
        load_(load),
        noPartial_(noPartialCompare),
        ignoreCase_(ignoreCase),
        sort_(sortId),
        language_(languageId) {}

  void Prepare(TExpToken*& node);

 private:
  void Fold(TExpToken*& node);
  void PrepareOrFold(TExpToken*& node) {
    // A subtree without columns has the same value for every record, so it is computed whole;
    // otherwise the walk goes down to look for smaller constant parts.
    if (node->NodeKind != nkConstant && !RefersToColumn(*node)) {
      Fold(node);
    } else {
      Prepare(node);
    }
  }
  void ConvertToLeft(TExpToken& right, const TExpToken& left) const;
  void MakeStringCompare(TExpToken& node) const;
  void MakeLikePrefix(TExpToken& node) const;

  TExpressionOwner* owner_;
  TLoadColumnValueProc load_;
  bool noPartial_;
  bool ignoreCase_;
  uint16_t sort_;
  uint16_t language_;
};

void TPreparer::Fold(TExpToken*& node) {
  // Evaluated without a record. If this raises, the old node is still in place and the caller can
  // free the whole tree.
  TExpTokenPtr value = EvaluateExpression(*node, nullptr, owner_, sort_, language_, load_);
  value->NodeKind = nkConstant;
  value->Text = node->Text;
  value->Parent = node->Parent;
  value->Depth = 1;
  if (IsText(*value) && value->IsNull) value->ValueSize = 0;
  // Text and Parent have to be taken over before this call, since it destroys the old node and its
  // operands.
  FreeExpressionTree(node);
  node = value.release();
}

// A constant takes the left operand's type only when converting it back gives the same value,
// so that a = 1.5 over an integer column stays false for every record.
void TPreparer::ConvertToLeft(TExpToken& right, const TExpToken& left) const {
  if (right.IsNull || IsText(right) || right.DataType == ftvNone) return;
  if (right.DataType == left.DataType && right.SubType == left.SubType) return;
  std::string converted, back;
  if (!ConvertValue(ValueTypeOf(right), Bytes(right), ValueTypeOf(left), converted)) return;
  if (!ConvertValue(ValueTypeOf(left), converted, ValueTypeOf(right), back)) return;
  // Compared byte for byte: over an integer column, 2.0 comes back as 2.0 and is converted, while
  // 1.5 loses its fraction and keeps its type.
  if (back != Bytes(right)) return;
  right.DataType = left.DataType;
  right.SubType = left.SubType;
  right.Scale = left.Scale;
  right.SetValueBytes(converted.data(), converted.size());
}

void TPreparer::MakeStringCompare(TExpToken& node) const {
  TExpToken& right = *node.Right;
  if (right.NodeKind != nkConstant || right.DataType != ftvString || right.IsNull ||
      !IsText(*node.Left))
    return;
  // A copy, because SetStringValue below replaces the constant's value while the prefix is still
  // being read from this text.
  const std::string text(right.StringValue());
  const size_t prefix = TrailingRun(text, '*');
  if (!ignoreCase_ && prefix == std::string::npos) return;
  node.NodeKind = nkStringCompare;
  node.IgnoreCase = ignoreCase_ || node.IgnoreCase;
  // A prefix length is at least 1, as TrailingRun refuses a leading mark, so 0 is free to mean
  // that no prefix was cut. 'abc*' becomes "abc" with length 3; with noPartial_ the asterisk stays
  // in the text and the length is 0.
  node.CompareLength = 0;
  if (!noPartial_ && prefix != std::string::npos) {
    right.SetStringValue(std::string_view(text).substr(0, prefix));
    node.CompareLength = static_cast<uint16_t>(prefix);
  }
}

// Turns LIKE 'abc%' into an equality on "abc" with CompareLength 3, and NOT LIKE into the
// inequality. A pattern with '_' anywhere, or with '%' elsewhere than in a closing run, remains a
// LIKE.
void TPreparer::MakeLikePrefix(TExpToken& node) const {
  TExpToken& pattern = *node.Arguments[1];
  if (pattern.NodeKind != nkConstant || pattern.DataType != ftvString || pattern.IsNull) return;
  const std::string text(pattern.StringValue());
  const size_t prefix = TrailingRun(text, '%');
  if (prefix == std::string::npos || text.find('_') != std::string::npos) return;
  pattern.SetStringValue(std::string_view(text).substr(0, prefix));
  node.NodeKind = nkStringCompare;
  node.OpCode = node.OpCode == opLike ? opEqual : opNotEqual;
  // The operands move from Arguments to Left and Right. Clearing the vector drops only its raw
  // pointers, so each node keeps a single owner.
  node.Left = node.Arguments[0];
  node.Right = node.Arguments[1];
  node.Arguments.clear();
  node.CompareLength = static_cast<uint16_t>(prefix);
}

void TPreparer::Prepare(TExpToken*& node) {
  TExpToken& n = *node;
  // UPPER(column) compared with UPPER(...), or LOWER with LOWER, compares without case.
  const bool like =
      n.NodeKind == nkExtendedPredicate && (n.OpCode == opLike || n.OpCode == opNotLike);
  // Must come before the operands are folded: UPPER('abc') becomes a plain constant then, and the
  // function could no longer be recognized.
  if ((n.NodeKind == nkBinary && IsComparison(n.OpCode)) || like) {
    const TExpToken* l = like ? n.Arguments[0] : n.Left;
    const TExpToken* r = like ? n.Arguments[1] : n.Right;
    for (uint8_t op : {opUpper, opLower})
      if (IsCaseFunctionOverColumn(*l, op) && r->NodeKind == nkFunction && r->OpCode == op)
        n.IgnoreCase = true;
  }
  switch (n.NodeKind) {
    case nkUnary:
      PrepareOrFold(n.Left);
      break;
    case nkBinary:
    case nkStringCompare:
      // The left operand goes first because ConvertToLeft needs its final type.
      PrepareOrFold(n.Left);
      if (IsComparison(n.OpCode) && n.Right->NodeKind != nkConstant && !RefersToColumn(*n.Right)) {
        Fold(n.Right);
      } else {
        PrepareOrFold(n.Right);
      }
      if (IsComparison(n.OpCode) && n.Right->NodeKind == nkConstant) {
        ConvertToLeft(*n.Right, *n.Left);
        // A node that is already nkStringCompare is not converted again; with ignoreCase_ set, a
        // second pass would find no asterisk in "abc" and reset its CompareLength from 3 to 0.
        if ((n.OpCode == opEqual || n.OpCode == opNotEqual) && n.NodeKind == nkBinary)
          MakeStringCompare(n);
      }
      break;
    case nkFunction:
    case nkExtendedPredicate:
      for (TExpToken*& argument : n.Arguments) PrepareOrFold(argument);
      // Runs after the arguments are folded, so a pattern computed from constants can be shortened
      // too.
      if (like) MakeLikePrefix(n);
      break;
    default:
      break;
  }
}

}  // namespace

TExpTokenPtr CopyExpressionTree(const TExpToken& node) {
  return CopyTree(node, nullptr);
}

// Works on a copy, so the caller's tree stays unchanged and can be prepared again with other
// settings.
TExpTokenPtr PrepareExpression(const TExpToken& node, TExpressionOwner* owner,
                               TLoadColumnValueProc load, bool noPartialCompare, bool ignoreCase,
                               uint16_t sortId, uint16_t languageId) {
  TExpTokenPtr copy = CopyExpressionTree(node);
  TPreparer preparer(owner, load, noPartialCompare, ignoreCase, sortId, languageId);
  // Prepare needs a raw pointer it may replace, so ownership leaves the smart pointer here and the
  // handler below has to free the tree if folding raises.
  TExpToken* root = copy.release();
  try {
    preparer.Prepare(root);
  } catch (...) {
    FreeExpressionTree(root);
    throw;
  }
  return TExpTokenPtr(root);
}

}  // namespace vellum
