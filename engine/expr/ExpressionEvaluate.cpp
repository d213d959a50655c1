// Evaluation of checked or prepared expression trees on one record, LoadColumnValue and
// MatchLike.
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/expr/ExpressionEvaluator.h"
#include "engine/storage/table/BcdValue.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/storage/table/ValueConvert.h"
#include "engine/support/EngineError.h"
#include "engine/support/Locale.h"

namespace vellum {
namespace {

// Evaluates an expression tree against one record by recursive descent. Evaluate picks a handler
// by node kind, the handler gets its operands through TOperand, and the outcome goes into a newly
// made node, so the tree itself is only read. Column values come in through the load callback,
// with LoadColumnValue as the standard one, and the record, owner, sort order and language stay
// fixed for one evaluation. An empty text and NULL are one value here, because SetText stores an
// empty text as NULL. Logic has two values: ResultIsTrue takes NULL as false, and comparisons give
// plain true or false.
constexpr int32_t kMsPerDay = 86400000;

bool IsText(const TExpToken& n) {
  return IsTextType(n.DataType, n.SubType);
}

bool IsDateTime(uint8_t type) {
  return type == ftvDate || type == ftvTime || type == ftvTimeStamp;
}

// Clears at least 8 bytes even when the node held fewer, so reading a NULL node as an integer or a
// double gives zero. This relies on Value having room for 8 bytes. The old ValueSize is needed for
// the clearing, so it is reset last.
void SetNull(TExpToken& node) {
  node.IsNull = true;
  const size_t used = std::min(node.Value.size(), static_cast<size_t>(std::max(node.ValueSize, 0)));
  std::memset(node.Value.data(), 0, std::max<size_t>(used, 8));
  node.ValueSize = 0;
}

// Results of text functions pass through here, so trimming everything away or replacing a text
// with nothing ends as NULL, not as an empty text.
void SetText(TExpToken& node, std::string_view text) {
  if (text.empty()) {
    SetNull(node);
    return;
  }
  node.IsNull = false;
  node.SetStringValue(text);
}

// Overrides whatever type the node had. The 16-bit form must match what IntegerOf and ResultIsTrue
// read back for ftvBoolean.
void SetBoolean(TExpToken& node, bool value) {
  node.DataType = ftvBoolean;
  node.SubType = fstNone;
  node.IsNull = false;
  node.SetValue<uint16_t>(value ? 1 : 0);
}

// The node's DataType must be set before the call, because it decides the stored width. Values
// outside that width keep only their low bits: 70000 stored as ftvWord becomes 4464.
void SetInteger(TExpToken& node, int64_t value) {
  node.IsNull = false;
  switch (node.DataType) {
    case ftvSmallInt:
      node.SetValue(static_cast<int16_t>(value));
      break;
    case ftvWord:
      node.SetValue(static_cast<uint16_t>(value));
      break;
    case ftvLargeInt:
      node.SetValue(value);
      break;
    default:
      node.SetValue(static_cast<int32_t>(value));
      break;
  }
}

void SetReal(TExpToken& node, double value) {
  // Infinity and NaN become NULL, so an overflowing multiplication or division has no value
  // instead of a special number that would spread through later steps.
  if (!std::isfinite(value)) {
    SetNull(node);
    return;
  }
  node.IsNull = false;
  if (node.DataType == ftvBcd) {
    uint8_t stored[kBcdStoredLength];
    DoubleToBcd(value, stored);
    node.SetValueBytes(stored, kBcdStoredLength);
  } else {
    node.SetValue(value);
  }
}

// Reads the payload in the width its type implies; the default covers the types held in four
// bytes, such as dates and times. Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2.
// NULL is not reported, so callers that care must test IsNull first.
int64_t IntegerOf(const TExpToken& v) {
  switch (v.DataType) {
    case ftvSmallInt:
      return v.ValueAs<int16_t>();
    case ftvWord:
    case ftvBoolean:
      return v.ValueAs<uint16_t>();
    case ftvLargeInt:
      return v.ValueAs<int64_t>();
    case ftvCardinal:
      return v.ValueAs<uint32_t>();
    case ftvFloat:
    case ftvTimeStamp:
      return static_cast<int64_t>(v.ValueAs<double>());
    case ftvBcd:
      return static_cast<int64_t>(BcdToDouble(v.Value.data()));
    default:
      return v.ValueAs<int32_t>();
  }
}

// A 64-bit integer beyond 2^53 can lose its last digits as a double, which is why Order compares
// two integers through IntegerOf instead.
double RealOf(const TExpToken& v) {
  switch (v.DataType) {
    case ftvFloat:
    case ftvTimeStamp:
      return v.ValueAs<double>();
    case ftvBcd:
      return BcdToDouble(v.Value.data());
    default:
      return static_cast<double>(IntegerOf(v));
  }
}

// Milliseconds of a date (midnight), time or timestamp.
double MillisecondsOf(const TExpToken& v) {
  // The cast comes before the multiplication because the product soon leaves the 32-bit range: day
  // 25 is already 2160000000 ms.
  if (v.DataType == ftvDate) return static_cast<double>(v.ValueAs<int32_t>()) * kMsPerDay;
  if (v.DataType == ftvTime) return v.ValueAs<int32_t>();
  return v.ValueAs<double>();
}

// Compares instead of subtracting, so operands at opposite ends of the range cannot overflow.
template <class T>
int Sign(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// An empty text is never a null pointer: text search and locale routines get a real one.
constexpr std::string_view kEmptyText = "";

// The view points into the node, so the node must outlive it. Callers keep the operand in a named
// TOperand for this reason.
std::string_view TextOf(const TExpToken& v) {
  return v.IsNull ? kEmptyText : v.StringValue();
}

TValueType ValueTypeOf(const TExpToken& v) {
  TValueType type;
  type.type = v.DataType;
  type.subType = v.SubType;
  type.scale = v.Scale;
  // ValueSize of a text counts one byte more than its length, so 21 becomes size 20. The lower
  // bound of 0 covers a NULL node, whose ValueSize is 0.
  if (v.DataType == ftvString) type.size = static_cast<uint16_t>(std::max(v.ValueSize - 1, 0));
  if (IsBytesType(v.DataType)) type.size = static_cast<uint16_t>(std::max(v.ValueSize, 0));
  return type;
}

std::string_view StoredBytes(const TExpToken& v) {
  if (IsText(v)) return v.StringValue();
  return std::string_view(reinterpret_cast<const char*>(v.Value.data()),
                          static_cast<size_t>(std::max(v.ValueSize, 0)));
}

// Converts a non-NULL value into the result type of node (texts are taken as they are).
void ConvertInto(TExpToken& result, const TExpToken& value) {
  if (value.IsNull) {
    SetNull(result);
    return;
  }
  // Equal types are copied without ConvertValue. Two texts may differ in type and still take this
  // path, and SetText keeps the rule that an empty text becomes NULL.
  if (value.DataType == result.DataType || (IsText(value) && IsText(result))) {
    result.IsNull = false;
    if (IsText(value)) {
      SetText(result, value.StringValue());
    } else {
      result.SetValueBytes(value.Value.data(), static_cast<size_t>(std::max(value.ValueSize, 0)));
    }
    return;
  }
  TValueType to = ValueTypeOf(result);
  // Drops the length that ValueTypeOf derived from ValueSize, so no declared length is handed to
  // ConvertValue here. The opCast branch keeps it.
  if (to.type == ftvString) to.size = 0;
  std::string out;
  // A value that cannot be converted becomes NULL; no error is raised at this point.
  if (!ConvertValue(ValueTypeOf(value), StoredBytes(value), to, out)) {
    SetNull(result);
  } else if (IsText(result)) {
    SetText(result, out);
  } else {
    result.IsNull = false;
    result.SetValueBytes(out.data(), out.size());
  }
}

// A thread's reading buffer keeps at most 1 MiB between values, so one large BLOB does not
// pin its size for the thread's lifetime.
void KeepSmall(std::string& buffer) {
  // Swapping with a temporary gives the memory back, whereas clear() would keep the capacity.
  if (buffer.capacity() > (size_t{1} << 20)) std::string().swap(buffer);
}

// Holds borrowed pointers only, so the record and the owner must outlive it. It keeps no state
// from one node to the next, and the handlers call back into Evaluate for nested nodes.
class TEvaluator {
 public:
  TEvaluator(const uint8_t* record, TExpressionOwner* owner, uint16_t sortId, uint16_t languageId,
             TLoadColumnValueProc load)
      : record_(record), owner_(owner), sort_(sortId), language_(languageId), load_(load) {}

  TExpTokenPtr Evaluate(const TExpToken& node);

 private:
  // Copies the type but neither value, size nor NULL flag, so every handler has to set a value or
  // call SetNull. Branches that need the declared size copy ValueSize themselves.
  TExpTokenPtr NewResult(const TExpToken& node) const {
    TExpTokenPtr result = NewExpToken();
    result->DataType = node.DataType;
    result->SubType = node.SubType;
    result->Scale = node.Scale;
    return result;
  }
  int Order(const TExpToken& l, const TExpToken& r) const;
  bool Equal(const TExpToken& l, const TExpToken& r) const;
  bool Compare(uint8_t op, const TExpToken& l, const TExpToken& r) const;
  TExpTokenPtr Column(const TExpToken& node);
  TExpTokenPtr Constant(const TExpToken& node) const;
  TExpTokenPtr Binary(const TExpToken& node);
  void Arithmetic(const TExpToken& node, const TExpToken& l, const TExpToken& r,
                  TExpToken& result) const;
  TExpTokenPtr Unary(const TExpToken& node);
  TExpTokenPtr Predicate(const TExpToken& node);
  TExpTokenPtr Function(const TExpToken& node);
  void Extract(uint8_t op, const TExpToken& value, TExpToken& result) const;
  // The text of a text or memo column of the record (empty when blank).
  std::string_view ReadColumnText(TExpressionOwner* table, const TExpToken& column) const;

  const uint8_t* record_;
  // May be null: the auto-increment functions then answer 0, and a column needs an OwnerTable of
  // its own.
  TExpressionOwner* owner_;
  uint16_t sort_;
  uint16_t language_;
  // Null when there is no record to read columns from; Column then accepts only nodes that carry
  // their own text.
  TLoadColumnValueProc load_;
};

// The returned view lies in a buffer shared by all calls on this thread. It must be used up before
// the next call, which overwrites it.
std::string_view TEvaluator::ReadColumnText(TExpressionOwner* table,
                                            const TExpToken& column) const {
  if (table == nullptr) return kEmptyText;
  thread_local std::string buffer;
  // Shrinking happens before a read, not after it, because the view just returned still needs the
  // buffer. A large value is therefore released at the next call.
  KeepSmall(buffer);
  const auto number = static_cast<uint16_t>(column.FieldNumber);
  const TFieldDescriptor& field = table->FieldDefinition(number);
  uint8_t value[256] = {};
  // GetField returns true for a blank field. For a BLOB this is only the blank test; the content
  // is read separately below.
  if (table->GetField(number, record_, value)) return kEmptyText;
  if (field.Type == ftvBlob) {
    table->ReadBlobValue(record_, number, buffer);
    // The text ends at its first zero byte. Without one, find returns npos and the minimum picks
    // the full size.
    return std::string_view(buffer).substr(0, std::min(buffer.find('\0'), buffer.size()));
  }
  // The length is bounded by the stored width, because a text that fills its column need not end
  // in a zero byte.
  buffer.assign(
      reinterpret_cast<const char*>(value),
      strnlen(reinterpret_cast<const char*>(value), StoredLengthOf(field.Type, field.Size)));
  return buffer;
}

// An operand's value: a constant node is its own value; anything else is evaluated into a
// node that this holds until it goes out of scope.
class TOperand {
 public:
  TOperand(TEvaluator& evaluator, const TExpToken& node) {
    // A constant is used in place, which saves a copy. An empty text constant is the exception: it
    // must pass through Constant to become NULL, or comparing a blank column with '' would find
    // NULL against non-NULL and give false.
    if (node.NodeKind == nkConstant &&
        !(IsText(node) && !node.IsNull && node.StringValue().empty())) {
      value_ = &node;
    } else {
      held_ = evaluator.Evaluate(node);
      value_ = held_.get();
    }
  }
  // The reference is valid only as long as this object. A temporary such as *TOperand(...) may be
  // used within its own full expression, but no view or reference taken from it may be kept
  // longer.
  const TExpToken& operator*() const { return *value_; }
  const TExpToken* operator->() const { return value_; }

 private:
  // Stays empty when the operand is a constant; value_ then points into the tree.
  TExpTokenPtr held_;
  const TExpToken* value_ = nullptr;
};

TExpTokenPtr TEvaluator::Constant(const TExpToken& node) const {
  TExpTokenPtr result = NewResult(node);
  result->IsNull = node.IsNull;
  result->ValueSize = node.ValueSize;
  // The count is limited to the bytes Value really has, and a negative ValueSize counts as 0.
  result->SetValueBytes(
      node.Value.data(),
      std::min(node.Value.size(), static_cast<size_t>(std::max(node.ValueSize, 0))));
  if (IsText(*result) && !result->IsNull && result->StringValue().empty()) SetNull(*result);
  return result;
}

TExpTokenPtr TEvaluator::Column(const TExpToken& node) {
  if (load_ == nullptr) {
    // Without a loader, a node marked WasText still carries its text in Value and its former type
    // in the Saved fields, so it can be evaluated as text. Any other column is an error.
    if (node.WasText) {
      TExpTokenPtr result = NewExpToken();
      result->DataType = node.SavedDataType;
      result->SubType = node.SavedSubType;
      const auto* bytes = reinterpret_cast<const char*>(node.Value.data());
      SetText(*result, std::string_view(bytes, strnlen(bytes, node.Value.size())));
      return result;
    }
    const std::string message =
        "Internal error: Column '" + node.ColumnName + "' specified illegally";
    RaiseEngineError(VELLUM_SQLPARSE, {.message = message});
  }
  // The loader writes into this copy, so the tree can be evaluated again for the next record.
  TExpTokenPtr result = NewResult(node);
  result->NodeKind = nkColumn;
  result->FieldNumber = node.FieldNumber;
  // Passed on so the loader reads from the right table. The text search functions also read it
  // from the loaded node.
  result->OwnerTable = node.OwnerTable;
  load_(owner_, record_, *result);
  return result;
}

// Both values must be non-NULL unless a text is involved, since only TextOf deals with NULL. The
// tests run from special to general, and text comes first because one text operand makes the whole
// comparison a text comparison.
int TEvaluator::Order(const TExpToken& l, const TExpToken& r) const {
  if (IsText(l) || IsText(r))
    return CompareLocaleText(language_, sort_, TextOf(l), false, 0, TextOf(r));
  const uint8_t lt = l.DataType, rt = r.DataType;
  if (lt == ftvBoolean || rt == ftvBoolean)
    return Sign<int>(IntegerOf(l) != 0 ? 1 : 0, IntegerOf(r) != 0 ? 1 : 0);
  if (IsDateTime(lt) || IsDateTime(rt)) {
    // Two dates compare as day numbers. Any other mix is brought to milliseconds, so date 2 equals
    // timestamp 172800000.
    if (lt == ftvDate && rt == ftvDate) return Sign(l.ValueAs<int32_t>(), r.ValueAs<int32_t>());
    return Sign(MillisecondsOf(l), MillisecondsOf(r));
  }
  if (IsIntegerType(lt) && IsIntegerType(rt)) return Sign(IntegerOf(l), IntegerOf(r));
  if (IsNumberType(lt) && IsNumberType(rt)) return Sign(RealOf(l), RealOf(r));
  // Bytes and other BLOBs: byte order, a shorter value first.
  const std::string_view a = StoredBytes(l), b = StoredBytes(r);
  const int c = CompareBytes(a.data(), b.data(), std::min(a.size(), b.size()), false);
  return c != 0 ? c : Sign(a.size(), b.size());
}

// Two NULLs are equal, and a NULL never equals a value. This lets an IN list holding NULL match a
// NULL, and a blank text match an empty constant.
bool TEvaluator::Equal(const TExpToken& l, const TExpToken& r) const {
  if (l.IsNull || r.IsNull) return l.IsNull && r.IsNull;
  return Order(l, r) == 0;
}

// Inequality is the exact complement of equality, so 5 <> NULL is true. Orderings differ by type:
// a NULL text is less than 'A', but a NULL integer is neither less than nor greater than 5, and
// two NULL integers satisfy = but not >=.
bool TEvaluator::Compare(uint8_t op, const TExpToken& l, const TExpToken& r) const {
  if (op == opEqual) return Equal(l, r);
  if (op == opNotEqual) return !Equal(l, r);
  // An ordering: a NULL text counts as the empty text; for other types a NULL gives false.
  if (!(IsText(l) || IsText(r)) && (l.IsNull || r.IsNull)) return false;
  const int c = Order(l, r);
  switch (op) {
    case opGreater:
      return c > 0;
    case opLess:
      return c < 0;
    case opGreaterOrEqual:
      return c >= 0;
    default:
      return c <= 0;
  }
}

void TEvaluator::Arithmetic(const TExpToken& node, const TExpToken& l, const TExpToken& r,
                            TExpToken& result) const {
  const uint8_t op = node.OpCode;
  // A text result means concatenation, whatever the operator. It is tested before the NULL check
  // below, so NULL joined with 'abc' gives 'abc'; only two empty sides give NULL.
  if (IsText(result)) {
    // A NULL text counts as the empty text.
    std::string text(TextOf(l));
    text += TextOf(r);
    SetText(result, text);
    return;
  }
  if (l.IsNull || r.IsNull) {
    SetNull(result);
    return;
  }
  const uint8_t lt = l.DataType, rt = r.DataType;
  const int sign = op == opMinus ? -1 : 1;
  switch (result.DataType) {
    case ftvDate:
      // The date may stand on either side, and the other operand counts days. The sign applies
      // only with the date on the left.
      if (lt == ftvDate) {
        result.SetValue(static_cast<int32_t>(l.ValueAs<int32_t>() + sign * IntegerOf(r)));
      } else {
        result.SetValue(static_cast<int32_t>(IntegerOf(l) + r.ValueAs<int32_t>()));
      }
      result.IsNull = false;
      return;
    case ftvTime: {
      int64_t ms = lt == ftvTime ? l.ValueAs<int32_t>() + sign * IntegerOf(r)
                                 : IntegerOf(l) + r.ValueAs<int32_t>();
      // Times wrap around midnight. 23:00 plus 7200000 ms is 90000000, which becomes 3600000, or
      // 01:00. 01:00 minus 7200000 ms is -3600000, which the next line lifts to 82800000, or
      // 23:00.
      ms %= kMsPerDay;
      if (ms < 0) ms += kMsPerDay;
      result.SetValue(static_cast<int32_t>(ms));
      result.IsNull = false;
      return;
    }
    case ftvTimeStamp: {
      // The integer operand counts days here, while for a time it counts milliseconds. The product
      // is formed in double, so many days do not overflow.
      const double ts = lt == ftvTimeStamp
                            ? l.ValueAs<double>() + sign * IntegerOf(r) * double(kMsPerDay)
                            : IntegerOf(l) * double(kMsPerDay) + r.ValueAs<double>();
      SetReal(result, ts);
      return;
    }
    default:
      break;
  }
  // Differences of two date or time values have a numeric result type, so they fall through the
  // switch above and are told apart by operand types. Two timestamps differ in milliseconds, two
  // dates in days.
  if (op == opMinus && IsDateTime(lt) && IsDateTime(rt)) {
    if (lt == ftvTimeStamp && rt == ftvTimeStamp) {
      SetReal(result, l.ValueAs<double>() - r.ValueAs<double>());
    } else if (lt == ftvDate) {
      SetInteger(result, int64_t(l.ValueAs<int32_t>()) - r.ValueAs<int32_t>());
    } else if (lt == ftvTime) {
      SetInteger(result, int64_t(l.ValueAs<int32_t>()) - r.ValueAs<int32_t>());
    } else if (rt == ftvDate) {
      // Timestamp minus date: the days between the timestamp's day and the date.
      const auto day = static_cast<int64_t>(std::floor(l.ValueAs<double>() / kMsPerDay));
      SetInteger(result, day - r.ValueAs<int32_t>());
    } else {
      // Timestamp minus time: the milliseconds between its time of day and the time.
      const double ts = l.ValueAs<double>();
      // Subtracting the whole days leaves the time of day: 176400000 gives 3600000.
      const auto ms = static_cast<int64_t>(ts - std::floor(ts / kMsPerDay) * kMsPerDay);
      SetInteger(result, ms - r.ValueAs<int32_t>());
    }
    return;
  }
  if (IsIntegerType(result.DataType)) {
    // Unsigned arithmetic wraps on overflow, where signed arithmetic would be undefined. Negative
    // results survive the casts: 3 - 5 wraps to 2^64 - 2 and returns as -2.
    const uint64_t a = static_cast<uint64_t>(IntegerOf(l));
    const uint64_t b = static_cast<uint64_t>(IntegerOf(r));
    uint64_t value = 0;
    switch (op) {
      case opPlus:
        value = a + b;
        break;
      case opMinus:
        value = a - b;
        break;
      default:
        value = a * b;
        break;
    }
    SetInteger(result, static_cast<int64_t>(value));
    return;
  }
  const double a = RealOf(l), b = RealOf(r);
  switch (op) {
    case opPlus:
      SetReal(result, a + b);
      break;
    case opMinus:
      SetReal(result, a - b);
      break;
    case opMultiply:
      SetReal(result, a * b);
      break;
    default:
      // Division by zero has no value.
      if (b == 0) {
        SetNull(result);
      } else {
        SetReal(result, a / b);
      }
      break;
  }
}

TExpTokenPtr TEvaluator::Binary(const TExpToken& node) {
  const uint8_t op = node.OpCode;
  if (op == opAnd || op == opOr) {
    // The right side is evaluated first, and the left only if it can still change the outcome:
    // after a true right side for AND, after a false one for OR. Swapping them would change which
    // columns are loaded and which errors can appear.
    TOperand right(*this, *node.Right);
    const bool r = ResultIsTrue(*right);
    bool value = r;
    if (op == opAnd ? r : !r) value = ResultIsTrue(*TOperand(*this, *node.Left));
    TExpTokenPtr result = NewResult(node);
    SetBoolean(*result, value);
    return result;
  }
  TOperand left(*this, *node.Left);
  TOperand right(*this, *node.Right);
  TExpTokenPtr result = NewResult(node);
  if (node.NodeKind == nkStringCompare) {
    bool equal = false;
    if (left->IsNull || right->IsNull) {
      equal = left->IsNull && right->IsNull;
    } else {
      // Takes case handling and comparison length from the node, whereas Order passes false and 0
      // for them.
      equal = CompareLocaleText(language_, sort_, left->StringValue(), node.IgnoreCase,
                                node.CompareLength, right->StringValue()) == 0;
    }
    SetBoolean(*result, op == opEqual ? equal : !equal);
  } else if (op >= opEqual && op <= opLessOrEqual) {
    SetBoolean(*result, Compare(op, *left, *right));
  } else {
    Arithmetic(node, *left, *right, *result);
  }
  return result;
}

TExpTokenPtr TEvaluator::Unary(const TExpToken& node) {
  TOperand operand(*this, *node.Left);
  TExpTokenPtr result = NewResult(node);
  if (node.OpCode == opNot) {
    // NULL counts as false, so NOT of a NULL is true.
    SetBoolean(*result, !ResultIsTrue(*operand));
    return result;
  }
  // Unary plus changes no value but still converts to the node's type. NULL takes the same path
  // and stays NULL.
  if (operand->IsNull || node.OpCode == opUnaryPlus) {
    ConvertInto(*result, *operand);
    return result;
  }
  switch (operand->DataType) {
    case ftvFloat:
    case ftvTimeStamp:
    case ftvBcd:
      SetReal(*result, -RealOf(*operand));
      break;
    default:
      SetInteger(*result, -IntegerOf(*operand));
      break;
  }
  return result;
}

TExpTokenPtr TEvaluator::Predicate(const TExpToken& node) {
  const uint8_t op = node.OpCode;
  TOperand left(*this, *node.Arguments[0]);
  TExpTokenPtr result = NewResult(node);
  bool value = false;
  switch (op) {
    case opLike:
    case opNotLike: {
      TOperand pattern(*this, *node.Arguments[1]);
      // A NULL on either side never matches, so NOT LIKE is then true.
      const bool matched = !left->IsNull && !pattern->IsNull &&
                           MatchLike(language_, sort_, left->StringValue(), pattern->StringValue());
      value = op == opLike ? matched : !matched;
      break;
    }
    case opBetween:
    case opNotBetween: {
      // The upper bound is evaluated only if the lower one holds. For a NULL number the first
      // comparison is false, so BETWEEN gives false and NOT BETWEEN gives true.
      bool inside = Compare(opGreaterOrEqual, *left, *TOperand(*this, *node.Arguments[1]));
      if (inside) inside = Compare(opLessOrEqual, *left, *TOperand(*this, *node.Arguments[2]));
      value = op == opBetween ? inside : !inside;
      break;
    }
    case opInList:
    case opNotInList: {
      bool found = false;
      // Argument 0 is the tested value, so the list starts at 1. The search stops at the first
      // match, and later items are not evaluated.
      for (size_t i = 1; i < node.Arguments.size() && !found; ++i)
        found = Equal(*left, *TOperand(*this, *node.Arguments[i]));
      value = op == opInList ? found : !found;
      break;
    }
    default:
      break;  // sub-selects belong to the SQL engine
  }
  SetBoolean(*result, value);
  return result;
}

void TEvaluator::Extract(uint8_t op, const TExpToken& value, TExpToken& result) const {
  // Stands in when the value is a pure time. Year, month and day are then reported as 0, while
  // weekday, week and day of year are computed from this day.
  int32_t day = kDayOf18991230;
  int32_t ms = 0;
  bool hasDate = true;
  switch (value.DataType) {
    case ftvDate:
      day = value.ValueAs<int32_t>();
      break;
    case ftvTime:
      ms = value.ValueAs<int32_t>();
      hasDate = false;
      break;
    default: {
      const double ts = value.ValueAs<double>();
      // Rounding down keeps the milliseconds from 0 up to below one day, even for negative
      // timestamps: -1 gives day -1 and 86399999 ms.
      const double d = std::floor(ts / kMsPerDay);
      day = static_cast<int32_t>(d);
      ms = static_cast<int32_t>(ts - d * kMsPerDay);
      break;
    }
  }
  int year = 0, month = 0, dom = 0;
  DecodeDayNumber(day, year, month, dom);
  // Day number 1 (1 January 0001) was a Monday.
  const int weekday = static_cast<int>(((day - 1) % 7 + 7) % 7) + 1;
  int64_t part = 0;
  switch (op) {
    case opExtractYear:
      part = hasDate ? year : 0;
      break;
    case opExtractMonth:
      part = hasDate ? month : 0;
      break;
    case opExtractDay:
      part = hasDate ? dom : 0;
      break;
    case opExtractDayOfWeek:
      part = weekday;
      break;
    case opExtractDayOfYear:
      part = day - EncodeDayNumber(year, 1, 1) + 1;
      break;
    case opExtractWeek: {
      // The week's Thursday decides the ISO year; week 1 holds 4 January.
      const int32_t thursday = day - weekday + 4;
      int ty = 0, tm = 0, td = 0;
      DecodeDayNumber(thursday, ty, tm, td);
      part = (thursday - EncodeDayNumber(ty, 1, 1)) / 7 + 1;
      break;
    }
    case opExtractHour:
      // For 12:34:56, ms is 45296000: the hour is 12, the minute 754 % 60 = 34 and the second
      // 45296 % 60 = 56.
      part = ms / 3600000;
      break;
    case opExtractMinute:
      part = ms / 60000 % 60;
      break;
    default:
      part = ms / 1000 % 60;
      break;
  }
  SetInteger(result, part);
}

// The meaning of each argument position depends on the operation. Replace, position, occurrence
// and trim take the search or trim text first and the source text last.
TExpTokenPtr TEvaluator::Function(const TExpToken& node) {
  const uint8_t op = node.OpCode;
  const auto& args = node.Arguments;
  TExpTokenPtr result = NewResult(node);
  switch (op) {
    case opUpper:
    case opLower: {
      TOperand value(*this, *args[0]);
      // A copy is needed because the locale routines change the text in place.
      std::string text(TextOf(*value));
      if (op == opUpper) {
        UpperLocaleText(language_, sort_, text);
      } else {
        LowerLocaleText(language_, sort_, text);
      }
      SetText(*result, text);
      return result;
    }
    case opLength: {
      TOperand value(*this, *args[0]);
      if (value->IsNull) {
        SetNull(*result);
      } else {
        // Counts bytes. An empty text arrives as NULL and therefore gives NULL, not 0.
        SetInteger(*result, static_cast<int64_t>(value->StringValue().size()));
      }
      return result;
    }
    case opSubstring: {
      TOperand value(*this, *args[0]);
      TOperand from(*this, *args[1]);
      const std::string_view text = TextOf(*value);
      const int64_t length = static_cast<int64_t>(text.size());
      // A missing or too small start means 1, and the count is not shortened for it. For 'abcdef'
      // from 3 for 2, substr(2, 2) gives 'cd'; without a count, 6 - 3 + 1 = 4 bytes are taken.
      int64_t first = from->IsNull ? 1 : IntegerOf(*from);
      if (first < 1) first = 1;
      int64_t count = length - first + 1;
      if (args.size() > 2) {
        TOperand forValue(*this, *args[2]);
        count = forValue->IsNull ? 0 : IntegerOf(*forValue);
      }
      if (count < 0) count = 0;
      // Needed before substr, which throws for a start beyond the end. A count that is too large
      // is harmless, since substr clips it.
      if (first > length) {
        SetNull(*result);
      } else {
        SetText(*result, text.substr(static_cast<size_t>(first - 1), static_cast<size_t>(count)));
      }
      return result;
    }
    case opReplace: {
      TOperand search(*this, *args[0]);
      TOperand with(*this, *args[1]);
      TOperand value(*this, *args[2]);
      const std::string_view x = TextOf(*search), y = TextOf(*with), s = TextOf(*value);
      // An empty search text would be found at the same place forever, so the loop below would
      // never end.
      if (x.empty() || x == y) {
        SetText(*result, s);
        return result;
      }
      std::string out;
      size_t at = 0;
      // Inserted text is not searched again. Replacing 'aa' with 'a' in 'aaa' finds one hit at 0,
      // continues at 2 and gives 'aa'.
      for (size_t hit = s.find(x); hit != std::string_view::npos; hit = s.find(x, at)) {
        out.append(s.substr(at, hit - at));
        out.append(y);
        at = hit + x.size();
      }
      out.append(s.substr(at));
      SetText(*result, out);
      return result;
    }
    case opPos:
    case opOccurs: {
      TOperand search(*this, *args[0]);
      TOperand value(*this, *args[1]);
      const std::string_view x = TextOf(*search), s = TextOf(*value);
      int64_t answer = 0;
      if (!x.empty() && !value->IsNull) {
        if (op == opPos) {
          const size_t hit = s.find(x);
          // Positions count from 1, which leaves 0 for not found. An empty search text or a NULL
          // source also gives 0.
          answer = hit == std::string_view::npos ? 0 : static_cast<int64_t>(hit) + 1;
        } else {
          // Hits do not overlap: 'aa' occurs twice in 'aaaa' and once in 'aaa'.
          for (size_t hit = s.find(x); hit != std::string_view::npos;
               hit = s.find(x, hit + x.size()))
            ++answer;
        }
      }
      SetInteger(*result, answer);
      return result;
    }
    case opTrimLeading:
    case opTrimTrailing:
    case opTrimBoth: {
      TOperand trim(*this, *args[0]);
      TOperand value(*this, *args[1]);
      std::string_view s = TextOf(*value);
      const std::string_view c = TextOf(*trim);
      // Only the first byte of the trim text is used, and an empty trim text removes nothing.
      if (!c.empty()) {
        if (op != opTrimTrailing)
          while (!s.empty() && s.front() == c[0]) s.remove_prefix(1);
        if (op != opTrimLeading)
          while (!s.empty() && s.back() == c[0]) s.remove_suffix(1);
      }
      SetText(*result, s);
      return result;
    }
    case opCast: {
      TOperand value(*this, *args[0]);
      if (value->IsNull) {
        SetNull(*result);
        return result;
      }
      // Must come before ValueTypeOf, which derives the target length from it.
      result->ValueSize = node.ValueSize;
      TValueType to = ValueTypeOf(*result);
      std::string out;
      if (!ConvertValue(ValueTypeOf(*value), StoredBytes(*value), to, out)) {
        SetNull(*result);
      } else if (IsText(*result)) {
        SetText(*result, out);
      } else {
        result->IsNull = false;
        result->SetValueBytes(out.data(), out.size());
      }
      return result;
    }
    case opAbs: {
      TOperand value(*this, *args[0]);
      if (value->IsNull) {
        SetNull(*result);
      } else if (IsIntegerType(value->DataType)) {
        const int64_t v = IntegerOf(*value);
        SetInteger(*result, v < 0 ? -v : v);
      } else {
        SetReal(*result, std::fabs(RealOf(*value)));
      }
      return result;
    }
    case opRound: {
      TOperand value(*this, *args[0]);
      int64_t places = 0;
      if (args.size() > 1) {
        TOperand to(*this, *args[1]);
        places = to->IsNull ? 0 : IntegerOf(*to);
      }
      if (value->IsNull) {
        SetNull(*result);
        return result;
      }
      if (value->DataType == ftvBcd && places > 4) places = 4;
      const double v = RealOf(*value);
      // Zero is answered at once: with a huge number of places the factor becomes infinite, and
      // zero times infinity is NaN, which SetReal would turn into NULL.
      if (v == 0) {
        SetReal(*result, 0.0);
        return result;
      }
      // Halves round away from zero.
      const double factor = std::pow(10.0, static_cast<double>(places));
      SetReal(*result, std::trunc(v * factor + (v < 0 ? -0.5 : 0.5)) / factor);
      return result;
    }
    case opIf:
    case opIfNull:
    case opCoalesce: {
      TExpTokenPtr chosen;
      if (op == opIf) {
        // Only the chosen branch is evaluated. A NULL condition picks argument 2, the same as
        // false.
        chosen = Evaluate(*args[ResultIsTrue(*Evaluate(*args[0])) ? 1 : 2]);
      } else if (op == opIfNull) {
        // Argument 0 is only tested. The result is argument 1 if it is NULL and argument 2 if it
        // is not.
        chosen = Evaluate(*args[Evaluate(*args[0])->IsNull ? 1 : 2]);
      } else {
        // Stops at the first value that is not NULL. If all are NULL, the last one is converted
        // and gives NULL; chosen stays empty only without arguments.
        for (const TExpToken* argument : args) {
          chosen = Evaluate(*argument);
          if (!chosen->IsNull) break;
        }
      }
      // ConvertInto reads this size through ValueTypeOf when the result is of a bytes type.
      result->ValueSize = node.ValueSize;
      if (chosen) {
        ConvertInto(*result, *chosen);
      } else {
        SetNull(*result);
      }
      return result;
    }
    case opTextSearch:
    case opTextOccurs: {
      TOperand search(*this, *args[0]);
      // The shortcut holds only for the standard loader. Any other loader must be called, as it
      // may take the value from somewhere else.
      if (args[1]->NodeKind == nkColumn && load_ == LoadColumnValue) {
        // The standard loader's value without a copy into a node: the memo is read whole into
        // a buffer this thread keeps, so a search over every record allocates nothing.
        TExpressionOwner* table = args[1]->OwnerTable != nullptr ? args[1]->OwnerTable : owner_;
        // The search operand is evaluated before this read and nothing is evaluated after it. A
        // nested text search could otherwise overwrite the buffer behind this view.
        const std::string_view text = ReadColumnText(table, *args[1]);
        if (op == opTextSearch) {
          SetBoolean(*result, table != nullptr && table->TextSearchMatch(TextOf(*search), text));
        } else {
          SetInteger(*result, table == nullptr ? 0 : table->TextOccurrences(TextOf(*search), text));
        }
        return result;
      }
      TExpTokenPtr column = Evaluate(*args[1]);
      // Set for a loaded column only. A computed value has no table, so it finds nothing: false or
      // 0.
      TExpressionOwner* table = column->OwnerTable;
      if (op == opTextSearch) {
        SetBoolean(*result,
                   table != nullptr && table->TextSearchMatch(TextOf(*search), TextOf(*column)));
      } else {
        SetInteger(*result,
                   table == nullptr ? 0 : table->TextOccurrences(TextOf(*search), TextOf(*column)));
      }
      return result;
    }
    case opLastAutoInc:
    case opIdentCurrent: {
      TOperand name(*this, *args[0]);
      SetInteger(*result, owner_ == nullptr ? 0 : owner_->LastAutoIncValue(TextOf(*name)));
      return result;
    }
    default:
      // Relies on consecutive codes from opExtractYear to opExtractSecond.
      if (op >= opExtractYear && op <= opExtractSecond) {
        TOperand value(*this, *args[0]);
        if (value->IsNull) {
          SetNull(*result);
        } else {
          Extract(op, *value, *result);
        }
        return result;
      }
      // Aggregates are computed by the SQL engine; one row's value is its argument's.
      if (!args.empty()) ConvertInto(*result, *TOperand(*this, *args[0]));
      return result;
  }
}

// Returns a new node that the caller holds, even for a constant. Kinds without a handler give NULL
// of the node's type.
TExpTokenPtr TEvaluator::Evaluate(const TExpToken& node) {
  switch (node.NodeKind) {
    case nkColumn:
      return Column(node);
    case nkConstant:
      return Constant(node);
    case nkUnary:
      return Unary(node);
    case nkBinary:
    case nkStringCompare:
      return Binary(node);
    case nkFunction:
      return Function(node);
    case nkExtendedPredicate:
      return Predicate(node);
    default: {
      TExpTokenPtr result = NewResult(node);
      SetNull(*result);
      return result;
    }
  }
}

}  // namespace

void LoadColumnValue(TExpressionOwner* owner, const uint8_t* record, TExpToken& node) {
  // Stored in the node, not just used here, because the text search functions take the table from
  // the loaded node.
  if (node.OwnerTable == nullptr) node.OwnerTable = owner;
  TExpressionOwner* table = node.OwnerTable;
  if (table == nullptr) {
    const std::string message =
        "Internal error: Column '" + node.ColumnName + "' specified illegally";
    RaiseEngineError(VELLUM_SQLPARSE, {.message = message});
  }
  const auto number = static_cast<uint16_t>(node.FieldNumber);
  const TFieldDescriptor& field = table->FieldDefinition(number);
  uint8_t value[256] = {};
  const bool blank = table->GetField(number, record, value);
  // The table definition decides the type, also for a blank field, so that a NULL text is still
  // recognised as text by Compare and Arithmetic.
  node.DataType = field.Type;
  node.SubType = field.SubType;
  node.Scale = field.Decimals;
  if (blank) {
    SetNull(node);
    return;
  }
  node.IsNull = false;
  if (field.Type == ftvBlob) {
    // One buffer per thread, so that loading a memo on every record allocates nothing.
    thread_local std::string whole;
    KeepSmall(whole);
    table->ReadBlobValue(record, number, whole);
    // Memo text ends at its first zero byte, while other BLOBs keep all their bytes. Either kind
    // becomes NULL when nothing is left.
    if (field.SubType == fstMemo || field.SubType == fstFmtMemo) {
      SetText(node, std::string_view(whole).substr(0, std::min(whole.find('\0'), whole.size())));
    } else if (whole.empty()) {
      SetNull(node);
    } else {
      node.SetValueBytes(whole.data(), whole.size());
    }
    return;
  }
  if (field.Type == ftvString) {
    const size_t stored = StoredLengthOf(field.Type, field.Size);
    SetText(node, std::string_view(reinterpret_cast<const char*>(value),
                                   strnlen(reinterpret_cast<const char*>(value), stored)));
    return;
  }
  // Auto-increment fields are read as four bytes, the width IntegerOf assumes in its default case.
  const size_t width = IsAutoIncField(field) ? 4 : StoredLengthOf(field.Type, field.Size);
  node.SetValueBytes(value, width);
}

// The evaluator lives for one call, while the returned node belongs to the caller. The load
// callback may be null for a tree without columns to read.
TExpTokenPtr EvaluateExpression(const TExpToken& node, const uint8_t* record,
                                TExpressionOwner* owner, uint16_t sortId, uint16_t languageId,
                                TLoadColumnValueProc load) {
  TEvaluator evaluator(record, owner, sortId, languageId, load);
  return evaluator.Evaluate(node);
}

// Decides every condition in this evaluator. Numbers are true when not zero; texts, dates and
// other types are false whatever they hold.
bool ResultIsTrue(const TExpToken& result) {
  if (result.IsNull) return false;
  if (result.DataType == ftvBoolean) return result.ValueAs<uint16_t>() != 0;
  if (IsNumberType(result.DataType)) return RealOf(result) != 0;
  return false;
}

bool MatchLike(uint16_t languageId, uint16_t sortId, std::string_view text,
               std::string_view pattern) {
  text = text.substr(0, std::min(text.find('\0'), text.size()));
  pattern = pattern.substr(0, std::min(pattern.find('\0'), pattern.size()));
  auto same = [&](char a, char b) {
    // Language 0 compares bytes exactly; otherwise the locale decides which characters are equal.
    return languageId == 0 ? a == b : CompareLocaleChar(languageId, sortId, a, b) == 0;
  };
  size_t t = 0, p = 0;
  // Only the latest percent sign is remembered, since a later one can absorb whatever an earlier
  // one would have. npos means none has been seen.
  size_t backText = 0, backPattern = std::string_view::npos;
  // A single percent sign left at the end matches any remaining text, so the loop stops there with
  // success.
  while (!(pattern.size() - p == 1 && pattern[p] == '%')) {
    if (t == text.size() && p == pattern.size()) return true;
    if (p < pattern.size() && pattern[p] == '%') {
      backText = t;
      backPattern = p;
      ++p;
      continue;
    }
    if (p < pattern.size() && t < text.size() && (pattern[p] == '_' || same(text[t], pattern[p]))) {
      ++t;
      ++p;
      continue;
    }
    // A mismatch: retry the last percent sign one character further on.
    if (backPattern == std::string_view::npos || backText >= text.size()) return false;
    // Going back to the percent sign itself makes the loop store the new start again. For 'abcbd'
    // and 'a%bd', the try at the first 'b' fails on 'c', the try at 'c' fails at once, and the try
    // at the second 'b' matches to the end.
    t = ++backText;
    p = backPattern;
  }
  return true;
}

}  // namespace vellum
