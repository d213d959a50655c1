// Type checking of expression trees: column resolution, the compatibility and result rules of
// the operators, the argument rules of the functions, and the normalisation of bare booleans.
#include <algorithm>
#include <string>

#include "engine/expr/ExpressionEvaluator.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/storage/table/ValueConvert.h"
#include "engine/support/EngineError.h"

namespace vellum {
namespace {

// A NULL literal that has not been given a type. Typed NULLs, such as one converted to a date, do
// not count and go through the ordinary type rules.
bool IsUntypedNull(const TExpToken& n) {
  return n.NodeKind == nkConstant && n.IsNull && n.DataType == ftvNone;
}
// A parameter whose type is not known yet. The binary rules accept it on either side, because
// there is nothing to compare.
bool IsUnknownParameter(const TExpToken& n) {
  return n.NodeKind == nkConstant && n.IsParameter && n.DataType == ftvNone;
}
bool IsText(const TExpToken& n) {
  return IsTextType(n.DataType, n.SubType);
}
bool IsMemo(const TExpToken& n) {
  return n.DataType == ftvBlob && n.SubType == fstMemo;
}
bool IsInteger(const TExpToken& n) {
  return IsIntegerType(n.DataType);
}
bool IsNumber(const TExpToken& n) {
  return IsNumberType(n.DataType);
}
bool IsDateTime(uint8_t type) {
  return type == ftvDate || type == ftvTime || type == ftvTimeStamp;
}
// Memo constants and parameters are left out, but a NULL of string type passes, so callers that
// read the text test IsNull as well.
bool IsTextConstant(const TExpToken& n) {
  return n.NodeKind == nkConstant && n.DataType == ftvString && !n.IsParameter;
}
bool IsIntegerConstant(const TExpToken& n) {
  return n.NodeKind == nkConstant && !n.IsNull && IsIntegerType(n.DataType);
}
// Reads the value with the width and sign of its stored type, then widens it to 64 bits so that
// range checks need one form. Call it after IsIntegerConstant; a type not listed here is read as
// 32 bits.
int64_t IntegerConstant(const TExpToken& n) {
  switch (n.DataType) {
    case ftvSmallInt:
      return n.ValueAs<int16_t>();
    case ftvWord:
      return n.ValueAs<uint16_t>();
    case ftvLargeInt:
      return n.ValueAs<int64_t>();
    default:
      return n.ValueAs<int32_t>();
  }
}
// An argument that takes a 32-bit integer.
bool Is32BitInteger(const TExpToken& n) {
  return n.DataType == ftvInteger || n.DataType == ftvSmallInt || n.DataType == ftvWord;
}

const char* KindName(const TExpToken& n) {
  switch (n.NodeKind) {
    case nkColumn:
      return "column";
    case nkConstant:
      return "constant";
    case nkFunction:
      return "function";
    default:
      return "expression";
  }
}

// Relies on the six comparison codes being contiguous, from opEqual (3) to opLessOrEqual (8). A
// code inserted between them would count as a comparison.
bool IsComparison(uint8_t op) {
  return op >= opEqual && op <= opLessOrEqual;
}

// Whether an operand of = or <> with a left operand of type l accepts the right operand r.
bool EqualCompatible(const TExpToken& l, const TExpToken& r) {
  if (IsUnknownParameter(l) || IsUnknownParameter(r)) return true;
  // NULL is accepted on the right but refused on the left, so the two operands are not
  // interchangeable: Name = NULL passes and NULL = Name does not.
  if (IsUntypedNull(l)) return false;
  if (IsUntypedNull(r)) return true;
  const uint8_t lt = l.DataType;
  const uint8_t rt = r.DataType;
  if (lt == ftvDate || lt == ftvTimeStamp) return rt == ftvDate || rt == ftvTimeStamp;
  // Must come before the BLOB test below: a memo is a BLOB by type code but compares as text.
  if (IsText(l)) return IsText(r);
  if (lt == ftvBlob) return false;  // BLOBs other than memo compare with NULL only
  if (lt == ftvBoolean) return rt == ftvBoolean;
  if (IsNumber(l)) return IsNumber(r);
  if (IsBytesType(lt)) return IsBytesType(rt);
  if (lt == ftvTime) return rt == ftvTime;
  return false;
}

// Decides whether the operator accepts the two operand types; BinaryResult then works out the type
// it gives. The two must change together, since BinaryResult trusts that refused pairs do not
// reach it.
bool BinaryCompatible(uint8_t op, const TExpToken& l, const TExpToken& r) {
  if (IsUnknownParameter(l) || IsUnknownParameter(r)) return true;
  if (IsUntypedNull(l)) return false;
  const bool rNull = IsUntypedNull(r);
  const uint8_t lt = l.DataType;
  const uint8_t rt = r.DataType;
  switch (op) {
    case opEqual:
    case opNotEqual:
      return EqualCompatible(l, r);
    case opGreater:
    case opLess:
    case opGreaterOrEqual:
    case opLessOrEqual:
      if (lt == ftvDate || lt == ftvTimeStamp) return rNull || rt == ftvDate || rt == ftvTimeStamp;
      // Text, numbers and times can be ordered under the same pairings as equality. Booleans and
      // byte values fall through to false: they can be tested for equality but have no order here.
      if (IsText(l) || IsNumber(l) || lt == ftvTime) return EqualCompatible(l, r);
      return false;
    case opAnd:
    case opOr:
      return lt == ftvBoolean && (rNull || rt == ftvBoolean);
    case opPlus:
      if (IsDateTime(lt)) return rNull || IsInteger(r);
      if (IsText(l)) return EqualCompatible(l, r);
      // An integer may stand before a date, time or timestamp, as in 7 + HireDate. A float or BCD
      // may not, and adding two dates is refused above.
      if (IsInteger(l)) return rNull || IsNumber(r) || IsDateTime(rt);
      if (lt == ftvFloat || lt == ftvBcd) return rNull || IsNumber(r);
      return false;
    case opMinus:
      // Subtraction is stricter about order than addition: a date minus an integer passes, but an
      // integer minus a date is refused because a number on the left needs a number on the right.
      if (lt == ftvDate) return rNull || rt == ftvDate || IsInteger(r);
      if (IsNumber(l)) return rNull || IsNumber(r);
      if (lt == ftvTime) return rNull || IsInteger(r) || rt == ftvTime;
      if (lt == ftvTimeStamp) return rNull || IsInteger(r) || IsDateTime(rt);
      return false;
    case opMultiply:
    case opDivide:
      return IsNumber(l) && (rNull || IsNumber(r));
    default:
      return false;
  }
}

// Integers of 16 or 32 bits and words give a 32-bit integer; a 64-bit integer a 64-bit one;
// BCD gives BCD and a float a float.
uint8_t NumericResult(uint8_t lt, uint8_t rt) {
  // The tests run from the widest kind down, so the first match wins: a float with a BCD gives a
  // float, and a BCD with a 64-bit integer gives a BCD.
  if (lt == ftvFloat || rt == ftvFloat) return ftvFloat;
  if (lt == ftvBcd || rt == ftvBcd) return ftvBcd;
  if (lt == ftvLargeInt || rt == ftvLargeInt) return ftvLargeInt;
  return ftvInteger;
}

int32_t FixedSize(uint8_t type) {
  return StoredLengthOf(type, 0);
}

// A negative size means the fixed storage size of the type. Callers pass a size for strings, bytes
// and memos, whose length varies. Value is not touched, so this changes how the node is described,
// not its stored bytes.
void SetType(TExpToken& node, uint8_t type, uint8_t subType = fstNone, int32_t size = -1,
             uint8_t scale = 0) {
  node.DataType = type;
  node.SubType = subType;
  node.ValueSize = size >= 0 ? size : FixedSize(type);
  node.Scale = scale;
}

void CopyType(TExpToken& node, const TExpToken& from) {
  node.DataType = from.DataType;
  node.SubType = from.SubType;
  node.ValueSize = from.ValueSize;
  node.Scale = from.Scale;
}

// Expects a pair that BinaryCompatible has accepted. The branches go from special to general:
// booleans, a NULL right operand, text, date arithmetic, then plain numbers.
void BinaryResult(TExpToken& node, const TExpToken& l, const TExpToken& r) {
  const uint8_t op = node.OpCode;
  if (IsComparison(op) || op == opAnd || op == opOr) {
    SetType(node, ftvBoolean);
    return;
  }
  const bool rNull = IsUntypedNull(r);
  const uint8_t lt = l.DataType;
  const uint8_t rt = rNull ? lt : r.DataType;
  // An untyped NULL on the right adds no type of its own, so the result takes over the left
  // operand's type, size and scale.
  if (rNull) {
    CopyType(node, l);
    return;
  }
  if (IsText(l)) {
    if (IsMemo(l) || IsMemo(r)) {
      SetType(node, ftvBlob, fstMemo, std::max(l.ValueSize, r.ValueSize));
    } else {
      // Both sizes include a terminating zero and the result needs one: 'ab' (3) with 'cde' (4)
      // gives 3 + 4 - 1 = 6, five characters and a zero.
      SetType(node, ftvString, fstNone, l.ValueSize + r.ValueSize - 1);
    }
    return;
  }
  if (op == opPlus || op == opMinus) {
    if (lt == ftvDate && IsIntegerType(rt)) return SetType(node, ftvDate);
    if (lt == ftvTime && IsIntegerType(rt)) return SetType(node, ftvTime);
    if (lt == ftvTimeStamp && IsIntegerType(rt)) return SetType(node, ftvTimeStamp);
    // Reached with an integer on the left for addition, since BinaryCompatible refuses an integer
    // minus a date. The result has the type of the right operand.
    if (IsIntegerType(lt) && IsDateTime(rt)) return SetType(node, rt);
    if (op == opMinus) {
      // Differences between two moments are numbers and not moments: date minus date and time
      // minus time give integers, while timestamp minus timestamp gives a float.
      if (lt == ftvDate && rt == ftvDate) return SetType(node, ftvInteger);
      if (lt == ftvTime && rt == ftvTime) return SetType(node, ftvInteger);
      if (lt == ftvTimeStamp && (rt == ftvDate || rt == ftvTime)) return SetType(node, ftvInteger);
      if (lt == ftvTimeStamp && rt == ftvTimeStamp) return SetType(node, ftvFloat);
    }
  }
  uint8_t type = NumericResult(lt, rt);
  // Division leaves the integers: 7 / 2 is typed as a float. A BCD stays a BCD unless the other
  // operand is a float, which NumericResult has already let win.
  if (op == opDivide) type = (type == ftvBcd) ? ftvBcd : ftvFloat;
  uint8_t subType = fstNone;
  if (type == ftvFloat) {
    const bool leftMoney = lt == ftvFloat && l.SubType == fstMoney;
    const bool rightMoney = rt == ftvFloat && r.SubType == fstMoney;
    // A money float on the left marks the result as money for every arithmetic operator. On the
    // right it does so for + and * alone: 3 * Price is money, while 3 / Price and 3 - Price are
    // plain floats.
    if (leftMoney || (rightMoney && (op == opPlus || op == opMultiply))) subType = fstMoney;
  }
  SetType(node, type, subType, -1, type == ftvBcd ? 4 : 0);
}

// Checks one expression from the leaves up: operands get their types first, because each
// operator's rule reads them. Nodes are changed in place, and errors leave by exception with the
// tree partly typed. The names flag says whether quoted texts below a node may be taken as column
// names; the texts passed in are copied, so the caller's views need not outlive the constructor.
class TChecker {
 public:
  TChecker(uint16_t code, std::string_view database, std::string_view table, bool normalize,
           TResolveColumnProc resolve, TExpressionOwner* owner, std::string_view context)
      : code_(code),
        normalize_(normalize),
        database_(database),
        table_(table),
        context_(context),
        resolve_(resolve),
        owner_(owner) {}

  void Check(TExpToken* parent, TExpToken*& node, bool names, bool top);
  void NormalizeChild(TExpToken*& child);

 private:
  [[noreturn]] void Raise(std::string message) const {
    // Messages quote source text of any length, so they are cut to 255 characters before being
    // raised.
    if (message.size() > kMaxShortText) message.resize(kMaxShortText);
    RaiseEngineError(code_, {.database = database_, .table = table_, .message = message});
  }
  [[noreturn]] void RaiseC(std::string_view text) const { Raise(std::string(text) + context_); }

  bool Resolve(TExpToken& node) const { return resolve_ != nullptr && resolve_(owner_, node); }
  void NamesFromText(TExpToken& node) const;
  void Revert(TExpToken& node) const;
  void ConvertDateTimeConstant(TExpToken& constant, uint8_t type, bool raise) const;
  bool TryConvertDateTimeConstant(TExpToken& constant, uint8_t type) const;
  void CheckUnary(TExpToken& node);
  void CheckBinary(TExpToken& node);
  void CheckFunction(TExpToken& node, bool names);
  void CheckCast(TExpToken& node);
  void CheckValueArguments(TExpToken& node, size_t first, std::string_view name);
  void CheckPredicate(TExpToken& node, bool names);
  void CheckArgument(TExpToken& node, size_t i, bool names) {
    Check(&node, node.Arguments[i], names, false);
  }

  uint16_t code_;
  bool normalize_;
  std::string database_;
  std::string table_;
  std::string context_;
  TResolveColumnProc resolve_;
  TExpressionOwner* owner_;
};

// Tries a quoted text as a column name and turns the node into a column when it resolves. NULLs,
// empty texts and other constants are left alone. The stored text in Value is not overwritten
// here, which is what lets Revert turn the column back into the constant.
void TChecker::NamesFromText(TExpToken& node) const {
  if (!IsTextConstant(node) || node.IsNull) return;
  const std::string_view text = node.StringValue();
  if (text.empty()) return;
  const uint8_t type = node.DataType, subType = node.SubType, scale = node.Scale;
  const int32_t size = node.ValueSize;
  node.ColumnName.assign(text.substr(0, std::min(text.size(), kMaxShortText)));
  if (!Resolve(node)) {
    // A resolver may have changed the type fields before it failed, so they are put back and the
    // node goes on as the text it was.
    node.DataType = type;
    node.SubType = subType;
    node.ValueSize = size;
    node.Scale = scale;
    return;
  }
  // Resolving replaced the constant's type and size with those of the column, so the old ones are
  // kept for Revert.
  node.SavedDataType = type;
  node.SavedSubType = subType;
  node.SavedValueSize = size;
  node.SavedScale = scale;
  node.NodeKind = nkColumn;
  node.WasText = true;
}

// Undoes NamesFromText. Call it on a node whose WasText is set; on another node the saved fields
// do not hold its type.
void TChecker::Revert(TExpToken& node) const {
  node.NodeKind = nkConstant;
  node.DataType = node.SavedDataType;
  node.SubType = node.SavedSubType;
  node.ValueSize = node.SavedValueSize;
  node.Scale = node.SavedScale;
  node.FieldNumber = 0;
  node.WasText = false;
}

bool TChecker::TryConvertDateTimeConstant(TExpToken& constant, uint8_t type) const {
  if (constant.IsNull) {
    // A NULL has no text to parse; giving it the type is enough for the rules that follow.
    SetType(constant, type);
    return true;
  }
  const std::string_view text = constant.StringValue();
  if (type == ftvDate) {
    int32_t day = 0;
    // A failed parse leaves the constant as it was, so a caller can try another type on the same
    // text, as EXTRACT does.
    if (!TextToDate(text, day)) return false;
    constant.SetValue(day);
  } else if (type == ftvTime) {
    int32_t ms = 0;
    if (!TextToTime(text, ms)) return false;
    constant.SetValue(ms);
  } else {
    double ms = 0;
    if (!TextToTimeStamp(text, ms)) return false;
    constant.SetValue(ms);
  }
  // SetValue has written the bytes, but the node still calls itself a string. Setting the type
  // last makes DataType, SubType and ValueSize agree with the new storage form.
  SetType(constant, type);
  return true;
}

void TChecker::ConvertDateTimeConstant(TExpToken& constant, uint8_t type, bool raise) const {
  if (!TryConvertDateTimeConstant(constant, type) && raise)
    Raise("Date, time, or timestamp expression expected, instead found '" +
          std::string(constant.StringValue()) + "' in " + context_);
}

// Rewrites a bare boolean as a comparison, so Active becomes Active = True. Boolean columns,
// TEXTSEARCH and boolean results of CAST, IF, IFNULL and COALESCE qualify; comparisons and AND, OR
// and NOT do not. The child must be checked first, as its DataType decides.
void TChecker::NormalizeChild(TExpToken*& child) {
  TExpToken& n = *child;
  const bool boolean = n.DataType == ftvBoolean;
  const bool qualifies =
      (n.NodeKind == nkColumn && boolean) ||
      (n.NodeKind == nkFunction &&
       (n.OpCode == opTextSearch || (boolean && (n.OpCode == opCast || n.OpCode == opIf ||
                                                 n.OpCode == opIfNull || n.OpCode == opCoalesce))));
  if (!qualifies) return;
  // Both nodes are held by owning pointers until everything that can throw is done. If the second
  // allocation fails, the first node goes back to the pool and the tree is unchanged.
  TExpTokenPtr equal = NewExpToken();
  TExpTokenPtr truth = NewExpToken();
  truth->NodeKind = nkConstant;
  truth->Text = "True";
  truth->SetValue<uint16_t>(1);
  SetType(*truth, ftvBoolean);
  truth->Depth = 1;
  equal->NodeKind = nkBinary;
  equal->OpCode = opEqual;
  equal->Text = "=";
  SetType(*equal, ftvBoolean);
  equal->Parent = n.Parent;
  // The new node sits one above the child: a column of depth 1 gives a comparison of depth 2.
  equal->Depth = n.Depth + 1;
  truth->Parent = equal.get();
  n.Parent = equal.get();
  // The child is linked in before its slot is overwritten; child is the parent's own pointer, so
  // the last assignment puts the comparison in the tree.
  equal->Left = child;
  equal->Right = truth.release();
  child = equal.release();
}

// Sets Parent and types the subtree below node. The node parameter is a reference to the slot that
// holds it, because normalising may put a new comparison there; top is passed as true for the root
// alone.
void TChecker::Check(TExpToken* parent, TExpToken*& node, bool names, bool top) {
  TExpToken& n = *node;
  n.Parent = parent;
  if (names && n.NodeKind == nkConstant) {
    NamesFromText(n);
    // Such a node was resolved just now and has its type, so the column case below is skipped.
    if (n.NodeKind == nkColumn) return;
  }
  switch (n.NodeKind) {
    case nkColumn:
      if (!Resolve(n))
        Raise("Invalid column name '" + n.ColumnName + "' or table correlation name '" +
              n.CorrelationName + "' specified in " + context_);
      break;
    case nkUnary:
      Check(&n, n.Left, names, false);
      // Runs after the operand has its type and before CheckUnary. The comparison put in is
      // boolean as well, so NOT still accepts it.
      if (n.OpCode == opNot && normalize_) NormalizeChild(n.Left);
      CheckUnary(n);
      break;
    case nkBinary:
    case nkStringCompare: {
      Check(&n, n.Left, names, false);
      Check(&n, n.Right, names, false);
      // Operands of AND and OR are conditions, so bare booleans there are spelled out. Operands of
      // other operators are values: in Active = Retired both columns stay as they are.
      if ((n.OpCode == opAnd || n.OpCode == opOr) && normalize_) {
        NormalizeChild(n.Left);
        NormalizeChild(n.Right);
      }
      CheckBinary(n);
      break;
    }
    case nkFunction:
      CheckFunction(n, names);
      break;
    case nkExtendedPredicate:
      CheckPredicate(n, names);
      break;
    default:
      break;
  }
  // The root is a condition too but has no parent operator to normalise it, so it is done here.
  if (top && normalize_) NormalizeChild(node);
}

// NOT needs a boolean, so an untyped NULL or an unknown parameter is refused there, while plus and
// minus accept both. Minus refuses a word: the result keeps the operand's type, and an unsigned
// one cannot hold a negative value.
void TChecker::CheckUnary(TExpToken& node) {
  const TExpToken& operand = *node.Left;
  const uint8_t t = operand.DataType;
  bool accepted = false;
  if (node.OpCode == opNot) {
    accepted = t == ftvBoolean;
  } else {
    accepted = IsUntypedNull(operand) || t == ftvDate || t == ftvSmallInt || t == ftvInteger ||
               t == ftvLargeInt || t == ftvFloat || t == ftvBcd || t == ftvTime ||
               t == ftvTimeStamp || (node.OpCode == opUnaryPlus && t == ftvWord) ||
               IsUnknownParameter(operand);
  }
  if (!accepted)
    Raise("Type mismatch between '" + node.Text + "' operator and '" + operand.Text + "' in " +
          context_);
  if (node.OpCode == opNot) {
    SetType(node, ftvBoolean);
  } else {
    CopyType(node, operand);
  }
}

void TChecker::CheckBinary(TExpToken& node) {
  TExpToken& l = *node.Left;
  TExpToken& r = *node.Right;
  const uint8_t op = node.OpCode;
  // A text naming a column stays a text where the other operand is a column too.
  auto overColumn = [](const TExpToken& x) {
    // A function counts when a column occurs anywhere below it, so in UPPER(City) = 'Name' the
    // right side stays a text even if a field is called Name.
    return x.NodeKind == nkColumn || (x.NodeKind == nkFunction && RefersToColumn(x));
  };
  if ((IsComparison(op) || op == opPlus) && overColumn(l) && overColumn(r)) {
    // The right side is turned back first, and one is enough. For 'City' = 'Name' with both names
    // in the table, the left stays a column and the right becomes the text Name again.
    if (r.WasText) {
      Revert(r);
    } else if (l.WasText) {
      Revert(l);
    }
  }
  // Must follow the revert above: a text turned back from a column can then still be read as a
  // date. A text that does not parse raises its own message here, before the general mismatch
  // test.
  if (IsDateTime(l.DataType) && IsTextConstant(r)) ConvertDateTimeConstant(r, l.DataType, true);
  if (IsDateTime(r.DataType) && IsTextConstant(l)) ConvertDateTimeConstant(l, r.DataType, true);
  if (!BinaryCompatible(op, l, r))
    Raise(std::string("Type mismatch between ") + KindName(l) + " '" + l.Text + "' and " +
          KindName(r) + " '" + r.Text + "' in " + context_);
  BinaryResult(node, l, r);
}

// Types the result of IF, IFNULL and COALESCE from the arguments starting at first. Untyped NULLs
// are skipped, but one typed argument is needed or there is no type to give.
void TChecker::CheckValueArguments(TExpToken& node, size_t first, std::string_view name) {
  const TExpToken* firstValue = nullptr;
  const TExpToken* previous = nullptr;
  bool memo = false;
  int32_t longest = 0;
  for (size_t i = first; i < node.Arguments.size(); ++i) {
    const TExpToken& value = *node.Arguments[i];
    if (IsUntypedNull(value)) continue;
    // Each value is compared with the typed one before it, not with the first, so a NULL in
    // between does not break the chain.
    if (previous != nullptr && !EqualCompatible(*previous, value))
      Raise("Type mismatch between " + std::string(name) + " expression arguments in " + context_);
    previous = &value;
    if (firstValue == nullptr) firstValue = &value;
    memo = memo || IsMemo(value);
    longest = std::max(longest, value.ValueSize);
  }
  if (firstValue == nullptr)
    Raise("At least one of the " + std::string(name) + " expression arguments in " + context_ +
          " must be a non-NULL value");
  // The first typed argument gives the type. For text, one memo among the arguments makes the
  // whole result a memo, and the size is the longest: 'ab' (3) and 'abcd' (5) give 5.
  CopyType(node, *firstValue);
  if (IsText(*firstValue)) {
    if (memo) {
      SetType(node, ftvBlob, fstMemo, longest);
    } else {
      node.ValueSize = longest;
    }
  }
}

// The target type is already in the node's DataType. NULLs and unknown parameters skip the
// conversion test, having no source type to test. The rest works out size, scale or subtype from
// the optional arguments.
void TChecker::CheckCast(TExpToken& node) {
  const TExpToken& source = *node.Arguments[0];
  const uint8_t target = node.DataType;
  if (!IsUntypedNull(source) && !IsUnknownParameter(source) &&
      !CanConvertValue(source.DataType, target))
    Raise(std::string("Type mismatch between ") + KindName(source) + " '" + source.Text +
          "' and AS argument in " + context_);
  const size_t count = node.Arguments.size();
  if (target == ftvString || IsBytesType(target)) {
    int32_t length = 0;
    if (count > 1) {
      const TExpToken& argument = *node.Arguments[1];
      if (!IsIntegerConstant(argument)) RaiseC("Length argument must be an integer in ");
      const int64_t value = IntegerConstant(argument);
      if (value < 1 || value > kMaxStringSize)
        Raise("Length argument must be an integer greater than 0 and less than or equal to " +
              std::to_string(kMaxStringSize) + " in " + context_);
      length = static_cast<int32_t>(value);
    } else if (source.DataType == target || (target == ftvString && IsText(source))) {
      // A string's size counts its zero, which is taken off here and added again for a string
      // target: a source of size 21 gives length 20 and size 21. The lower bound keeps the length
      // at 1 or more.
      length = std::max(1, source.ValueSize - (IsText(source) && !IsMemo(source) ? 1 : 0));
      // A memo's ValueSize does not serve as a text length, so the default of 10 is used, as for
      // sources of other types.
      if (IsMemo(source)) length = 10;
    } else {
      length = 10;
    }
    length = std::min(length, static_cast<int32_t>(kMaxStringSize));
    // String sizes include the terminating zero and byte sizes do not: a length of 20 gives 21 for
    // a string and 20 for bytes.
    SetType(node, target, node.SubType, target == ftvString ? length + 1 : length);
    return;
  }
  if (target == ftvBcd) {
    // Without a third argument the scale is 4, the largest that is accepted.
    uint8_t scale = 4;
    if (count > 2) {
      const TExpToken& argument = *node.Arguments[2];
      if (!IsIntegerConstant(argument)) RaiseC("Scale argument must be an integer in ");
      const int64_t value = IntegerConstant(argument);
      if (value < 0 || value > 4)
        Raise(
            "Scale argument must be an integer less than or equal to 4 but greater than or equal "
            "to 0 for the BCD data type");
      scale = static_cast<uint8_t>(value);
    }
    SetType(node, ftvBcd, fstNone, -1, scale);
    return;
  }
  if (target == ftvBlob && count > 1) {
    if (!IsIntegerConstant(*node.Arguments[1]))
      RaiseC("First BLOB type argument must be an integer in ");
    if (count < 3 || !IsIntegerConstant(*node.Arguments[2]))
      RaiseC("BLOB type argument must be an integer in ");
    const int64_t kind = IntegerConstant(*node.Arguments[2]);
    if (kind != 1 && kind != 2 && kind != 3 && kind != 5 && kind != 7)
      RaiseC("BLOB type argument must be an integer with a value of 1,2,3,5, or 7 in ");
    // The accepted numbers map to subtype codes by adding 21, so 1 gives 22 and 7 gives 28. The
    // list above keeps other values from becoming subtype codes.
    SetType(node, ftvBlob, static_cast<uint8_t>(21 + kind));
    return;
  }
  SetType(node, target, node.SubType);
}

// Checks the arguments first, then their types, then sets the result. An argument checked with
// false keeps its quoted texts as texts, so a search string that happens to match a field name is
// not turned into a column.
void TChecker::CheckFunction(TExpToken& node, bool names) {
  auto& args = node.Arguments;
  const uint8_t op = node.OpCode;
  switch (op) {
    case opUpper:
    case opLower:
      CheckArgument(node, 0, names);
      if (!IsText(*args[0]))
        RaiseC(std::string("Type mismatch between ") + (op == opUpper ? "UPPER" : "LOWER") +
               " function and function argument in ");
      CopyType(node, *args[0]);
      return;
    case opLength:
      CheckArgument(node, 0, names);
      if (!IsText(*args[0]))
        RaiseC("Type mismatch between LENGTH function and function argument in ");
      SetType(node, ftvInteger);
      return;
    case opSubstring:
      CheckArgument(node, 0, names);
      for (size_t i = 1; i < args.size(); ++i) CheckArgument(node, i, false);
      if (!IsText(*args[0]))
        RaiseC("Expression argument of SUBSTRING function must be a string or memo in ");
      if (!Is32BitInteger(*args[1]))
        RaiseC("FROM argument of SUBSTRING function must be an integer value in ");
      if (args.size() > 2 && !Is32BitInteger(*args[2]))
        RaiseC("FOR argument of SUBSTRING function must be an integer value in ");
      // The length arguments are not used to narrow the size, so the result is described as large
      // as its source.
      CopyType(node, *args[0]);
      return;
    case opReplace:
      CheckArgument(node, 0, false);
      CheckArgument(node, 1, false);
      CheckArgument(node, 2, names);
      if (!IsText(*args[2])) RaiseC("IN argument of REPLACE function must be a string or memo in ");
      if (args[0]->DataType != ftvString)
        RaiseC("Type mismatch between REPLACE function and search string argument in ");
      if (args[1]->DataType != ftvString)
        RaiseC("Type mismatch between REPLACE function and replacement string argument in ");
      CopyType(node, *args[2]);
      return;
    case opPos:
    case opOccurs: {
      // The search string comes first and the searched text second; only the second may name a
      // column.
      const std::string name = op == opPos ? "POS" : "OCCURS";
      CheckArgument(node, 0, false);
      CheckArgument(node, 1, names);
      if (!IsText(*args[1]))
        RaiseC("Type mismatch between " + name + " function and IN argument in ");
      if (args[0]->DataType != ftvString)
        RaiseC("Type mismatch between " + name + " function and search string argument in ");
      SetType(node, ftvInteger);
      return;
    }
    case opTrimLeading:
    case opTrimTrailing:
    case opTrimBoth:
      CheckArgument(node, 0, names);
      CheckArgument(node, 1, names);
      if (!IsText(*args[1])) RaiseC("FROM argument of TRIM function must be a string or memo in ");
      // StringValue stops at the terminating zero, so the size compared here is that of the text
      // itself, not the ValueSize of 2.
      if (!IsTextConstant(*args[0]) || args[0]->IsNull || args[0]->StringValue().size() != 1)
        RaiseC("Trim character argument of TRIM function must be a single character constant in ");
      CopyType(node, *args[1]);
      return;
    case opCast:
      CheckArgument(node, 0, names);
      for (size_t i = 1; i < args.size(); ++i) CheckArgument(node, i, false);
      CheckCast(node);
      return;
    case opAbs:
      CheckArgument(node, 0, names);
      if (!IsNumber(*args[0]))
        RaiseC(
            "Expression argument of ABS function must be an integer, floating-point, or BCD type "
            "in ");
      CopyType(node, *args[0]);
      return;
    case opRound:
      CheckArgument(node, 0, names);
      if (args.size() > 1) CheckArgument(node, 1, names);
      if (args[0]->DataType != ftvFloat && args[0]->DataType != ftvBcd)
        RaiseC("Expression argument of ROUND function must be a floating-point or BCD type in ");
      if (args.size() > 1) {
        if (!IsIntegerConstant(*args[1]))
          RaiseC("Decimal places argument of ROUND function must be an integer constant in ");
        const int64_t places = IntegerConstant(*args[1]);
        if (places < 0 || places > 32)
          RaiseC(
              "Decimal places argument of ROUND function must be an integer constant between 0 "
              "and 32 in ");
      }
      CopyType(node, *args[0]);
      return;
    case opIf:
    case opIfNull:
      CheckArgument(node, 0, names);
      // The two value arguments may name columns even when the caller passed names as false; the
      // first argument follows the caller.
      CheckArgument(node, 1, true);
      CheckArgument(node, 2, true);
      if (op == opIf && args[0]->DataType != ftvBoolean)
        RaiseC("First expression argument of IF function must be a boolean type in ");
      CheckValueArguments(node, 1, op == opIf ? "IF" : "IFNULL");
      return;
    case opCoalesce:
      // Unlike IF and IFNULL, quoted texts stay texts here even when names is true.
      for (size_t i = 0; i < args.size(); ++i) CheckArgument(node, i, false);
      CheckValueArguments(node, 0, "COALESCE");
      return;
    case opTextSearch:
    case opTextOccurs: {
      const std::string name = op == opTextSearch ? "TEXTSEARCH" : "TEXTOCCURS";
      CheckArgument(node, 0, false);
      // With names on, the column may also be given as a quoted text, which has become a column
      // node by the time of the test below.
      CheckArgument(node, 1, names);
      if (!IsText(*args[0]))
        RaiseC("Type mismatch between " + name + " function and search text function argument in ");
      if (args[0]->NodeKind != nkConstant)
        RaiseC(name + " search text function argument must be a string constant in ");
      if (args[1]->NodeKind != nkColumn)
        RaiseC(name + " function column argument must be a valid column name in ");
      if (!IsText(*args[1]))
        RaiseC("Type mismatch between " + name + " function and column function argument in ");
      SetType(node, op == opTextSearch ? ftvBoolean : ftvInteger);
      return;
    }
    case opLastAutoInc:
    case opIdentCurrent: {
      const std::string name = op == opLastAutoInc ? "LASTAUTOINC" : "IDENT_CURRENT";
      CheckArgument(node, 0, false);
      if (args[0]->DataType != ftvString)
        RaiseC("Type mismatch between " + name + " function and table name function argument in ");
      if (args[0]->NodeKind != nkConstant)
        RaiseC(name + " table name function argument must be a string constant in ");
      SetType(node, ftvInteger);
      return;
    }
    default:
      // Relies on the EXTRACT codes being contiguous, from opExtractYear (55) to opExtractSecond
      // (63).
      if (op >= opExtractYear && op <= opExtractSecond) {
        CheckArgument(node, 0, names);
        TExpToken& value = *args[0];
        if (IsTextConstant(value) && !value.IsNull) {
          // Tries date, then time, then timestamp, and the first that parses fixes the type. The
          // last result is not needed: a text that fits none stays a string and is refused by the
          // test that follows.
          if (!TryConvertDateTimeConstant(value, ftvDate) &&
              !TryConvertDateTimeConstant(value, ftvTime))
            TryConvertDateTimeConstant(value, ftvTimeStamp);
        }
        if (!IsDateTime(value.DataType))
          RaiseC("FROM argument of EXTRACT function must be a date, time, or timestamp in ");
        SetType(node, ftvInteger);
        return;
      }
      // Aggregates (SQL only) take their argument's type; COUNT counts.
      for (size_t i = 0; i < args.size(); ++i) CheckArgument(node, i, names);
      if (op == opCount || args.empty()) {
        SetType(node, ftvInteger);
      } else {
        CopyType(node, *args[0]);
      }
      return;
  }
}

// Types BETWEEN, IN and LIKE predicates as boolean. The tested expression is argument 0 and
// follows the caller's names flag; bounds, list values and patterns keep their quoted texts.
void TChecker::CheckPredicate(TExpToken& node, bool names) {
  auto& args = node.Arguments;
  const uint8_t op = node.OpCode;
  CheckArgument(node, 0, names);
  for (size_t i = 1; i < args.size(); ++i) CheckArgument(node, i, false);
  SetType(node, ftvBoolean);
  TExpToken& left = *args[0];
  if (op == opLike || op == opNotLike) {
    const std::string name = op == opLike ? "LIKE" : "NOT LIKE";
    // The left side is reported before the pattern when both are wrong. The pattern must be a
    // string by type code, so a memo, an untyped NULL or an unknown parameter is refused.
    const TExpToken* wrong =
        !IsText(left) ? &left : (args[1]->DataType != ftvString ? args[1] : nullptr);
    if (wrong != nullptr)
      Raise("Type mismatch between " + name + " operator and expression '" + wrong->Text + "' in " +
            context_);
    return;
  }
  // No types are compared for a sub-select; the argument checks above are all that happens here.
  if (op == opInSubSelect || op == opNotInSubSelect) return;
  const std::string name = op == opBetween      ? "BETWEEN"
                           : op == opNotBetween ? "NOT BETWEEN"
                           : op == opInList     ? "IN"
                                                : "NOT IN";
  for (size_t i = 1; i < args.size(); ++i) {
    TExpToken& value = *args[i];
    bool ok = true;
    if (IsDateTime(left.DataType) && IsTextConstant(value))
      ok = TryConvertDateTimeConstant(value, left.DataType);
    // Bounds and list values are each tested against the left side, not against one another. An
    // untyped NULL among them passes, but one on the left does not.
    if (!ok || !EqualCompatible(left, value))
      Raise("Type mismatch between " + name + " operator and expression '" + value.Text + "' in " +
            context_);
  }
}

}  // namespace

// Looks through operands and arguments and stops at the first column. A text that became a column
// counts until Revert turns it back. The recursion goes as deep as the tree.
bool RefersToColumn(const TExpToken& node) {
  if (node.NodeKind == nkColumn) return true;
  if (node.Left != nullptr && RefersToColumn(*node.Left)) return true;
  if (node.Right != nullptr && RefersToColumn(*node.Right)) return true;
  for (const TExpToken* argument : node.Arguments)
    if (argument != nullptr && RefersToColumn(*argument)) return true;
  return false;
}

bool ResolveColumn(TExpressionOwner* owner, TExpToken& node) {
  // Without an owner no name resolves, so a column node then raises the invalid column error in
  // Check.
  if (owner == nullptr) return false;
  const uint16_t count = owner->FieldCount();
  // Field numbers start at 1, which leaves 0 for a node tied to no field, the value Revert puts
  // back. The first field whose name matches wins.
  for (uint16_t number = 1; number <= count; ++number) {
    const TFieldDescriptor& field = owner->FieldDefinition(number);
    if (!SameName(field.Name.Get(), node.ColumnName)) continue;
    node.FieldNumber = static_cast<int16_t>(number);
    node.DataType = field.Type;
    node.SubType = field.SubType;
    node.ValueSize = StoredLengthOf(field.Type, field.Size);
    node.Scale = field.Decimals;
    // The correlation name takes no part in the match and is dropped once the column is found.
    node.CorrelationName.clear();
    return true;
  }
  return false;
}

void CheckExpression(uint16_t errorCode, std::string_view database, std::string_view table,
                     bool namesFromTexts, bool normalize, TResolveColumnProc resolve,
                     TExpressionOwner* owner, TExpToken* parent, TExpToken*& node,
                     std::string_view context) {
  TChecker checker(errorCode, database, table, normalize, resolve, owner, context);
  // On return node may point to a new root, because a bare boolean at the top is wrapped in a
  // comparison. Callers must go on with the updated pointer.
  checker.Check(parent, node, namesFromTexts, true);
}

void CheckExpression(uint16_t errorCode, std::string_view database, std::string_view table,
                     bool namesFromTexts, bool normalize, TResolveColumnProc resolve,
                     TExpressionOwner* owner, TExpTokenPtr& root, std::string_view context) {
  // Ownership is given up during the check because the root may be replaced. Both ways out hand
  // node back to root, so the tree has an owner even after an exception, though some of its nodes
  // may then be typed and others not.
  TExpToken* node = root.release();
  try {
    CheckExpression(errorCode, database, table, namesFromTexts, normalize, resolve, owner, nullptr,
                    node, context);
  } catch (...) {
    root.reset(node);
    throw;
  }
  root.reset(node);
}

}  // namespace vellum
