// TExpToken: one node of a parsed filter or SQL expression, and TExpTokenStack, the
// process-wide pool that nodes come from and go back to.
//
// Ownership: a tree belongs to whoever asked the parser for it. A node owns its operands
// (Left, Right) and its Arguments; Parent, OwnerTable and SubQuery are plain references that
// the node never frees. TExpTokenPtr holds a whole tree and gives it back with
// FreeExpressionTree when it goes out of scope.
// Thread use: one tree is used by one thread at a time. The pool is shared by every thread; its
// shared list is taken under its lock. The process pool also keeps up to 32 idle nodes per
// thread in front of that list (engine/support/IdlePool.h), so that evaluations on many
// request threads at once (every step of an evaluation takes a node and gives one back) do
// not all wait on the one lock.
// Invariants:
//   1. At most 256 nodes are idle in the pool, the threads' own idle nodes counted in; a node
//      released while 256 are idle, or whose value, texts or argument list grew past 256
//      entries, is destroyed.
//   2. A node handed out by AcquireNode is clear: empty texts and lists, zero codes and flags,
//      no operands, and a zero-filled value buffer of exactly 256 bytes.
//   3. The value buffer's size is its capacity: a multiple of 256 bytes, never below 256.
//      ValueSize counts the bytes of it in use.
//   4. A node is reachable from at most one place in a tree (trees are never shared), so
//      FreeExpressionTree releases every node exactly once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/support/IdlePool.h"
#include "engine/support/StripedCounter.h"

namespace vellum {

class TExpressionOwner;

// NodeKind values.
enum TExpNodeKind : uint8_t {
  nkNone = 0,
  nkUnary = 1,
  nkBinary = 2,
  nkStringCompare = 3,  // made by preparation only: a filter string comparison
  nkColumn = 4,
  nkConstant = 5,
  nkSubSelect = 6,
  nkFunction = 10,
  nkExtendedPredicate = 12,
};

// OpCode values of operators, functions and extended predicates.
enum TExpOpCode : uint8_t {
  opNone = 0,
  opEqual = 3,
  opNotEqual = 4,
  opGreater = 5,
  opLess = 6,
  opGreaterOrEqual = 7,
  opLessOrEqual = 8,
  opNot = 9,
  opAnd = 10,
  opOr = 11,
  opNegate = 15,
  opUnaryPlus = 16,
  opPlus = 17,  // also the concatenation ||
  opMinus = 18,
  opMultiply = 19,
  opDivide = 20,
  opSum = 23,
  opRunSum = 24,
  opCount = 25,
  opMin = 26,
  opMax = 27,
  opAvg = 28,
  opLike = 32,
  opInList = 33,
  opInSubSelect = 34,
  opUpper = 36,
  opLower = 37,
  opBetween = 41,
  opNotBetween = 42,
  opNotLike = 43,
  opNotInList = 44,
  opNotInSubSelect = 45,
  opSubstring = 46,
  opReplace = 47,
  opPos = 48,
  opOccurs = 49,
  opTrimLeading = 50,
  opTrimTrailing = 51,
  opTrimBoth = 52,
  opLength = 53,
  opCast = 54,
  opExtractYear = 55,
  opExtractMonth = 56,
  opExtractWeek = 57,
  opExtractDay = 58,
  opExtractDayOfWeek = 59,
  opExtractDayOfYear = 60,
  opExtractHour = 61,
  opExtractMinute = 62,
  opExtractSecond = 63,
  opIf = 64,
  opCoalesce = 65,
  opIfNull = 66,
  opAbs = 67,
  opRound = 68,
  opTextSearch = 69,
  opTextOccurs = 70,
  opLastAutoInc = 71,
  opIdentCurrent = 72,
};

// ParseOptions bits, passed down the whole descent.
enum TParseOption : uint8_t {
  poAggregates = 1,
  poAllColumns = 2,
  poExtendedPredicates = 4,
  poParameters = 8,
  poSubSelects = 16,
};

// Filters parse with the extended predicates alone.
inline constexpr uint8_t kFilterParseOptions = poExtendedPredicates;

// Longest name, correlation name or context text a node or parser keeps.
inline constexpr size_t kMaxShortText = 255;

class TExpToken {
 public:
  static constexpr size_t kValueStep = 256;

  TExpToken() : Value(kValueStep, 0) {}
  TExpToken(const TExpToken&) = delete;
  TExpToken& operator=(const TExpToken&) = delete;

  // Empties every field and cuts the value buffer back to 256 zero bytes.
  void Clear();

  // Grows the value buffer (in 256-byte steps, zero-filled) to hold at least size bytes.
  void ReserveValue(size_t size);
  // Copies size bytes into the value buffer and sets ValueSize.
  void SetValueBytes(const void* data, size_t size);
  // A text value: its bytes followed by a zero; ValueSize is its length plus one.
  void SetStringValue(std::string_view text);
  // A fixed-size value in its storage form (16-bit boolean, 32-bit integer, 64-bit float...).
  template <class T>
  void SetValue(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    SetValueBytes(&value, sizeof(T));
  }
  template <class T>
  T ValueAs() const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, Value.data(), sizeof(T));
    return value;
  }
  // The text of a string value, up to its terminating zero.
  std::string_view StringValue() const;

  // Set by the parser.
  std::string Text;  // the source spelling (see the parser's header)
  uint8_t NodeKind = nkNone;
  uint8_t OpCode = opNone;
  uint8_t DataType = 0;  // field type code, 0 while not known
  uint8_t SubType = 0;
  int32_t ValueSize = 0;
  uint8_t Scale = 0;
  std::vector<uint8_t> Value;  // storage form of the constant's value; see invariant 3
  bool IsNull = false;
  bool IsParameter = false;
  TExpToken* Left = nullptr;
  TExpToken* Right = nullptr;
  std::vector<TExpToken*> Arguments;
  std::string CorrelationName;  // at most 255 characters
  void* SubQuery = nullptr;     // the SQL statement's sub-select; not owned
  std::string ColumnName;       // for column nodes: the name to look up, at most 255 characters
  // Height of the tree below and including this node (a leaf is 1).
  uint32_t Depth = 0;

  // Filled by checking and evaluation.
  TExpToken* Parent = nullptr;
  int16_t FieldNumber = 0;
  TExpressionOwner* OwnerTable = nullptr;  // the table whose record gave a column's value
  bool WasText = false;
  uint8_t SavedDataType = 0;
  uint8_t SavedSubType = 0;
  int32_t SavedValueSize = 0;
  uint8_t SavedScale = 0;
  uint16_t CompareLength = 0;
  bool IgnoreCase = false;
};

// The process-wide pool of idle nodes.
class TExpTokenStack {
 public:
  static constexpr size_t kMaxIdle = 256;
  // Idle nodes a thread keeps for itself (the process pool only); the thread takes from and
  // gives to the shared list half of them at a time.
  static constexpr size_t kThreadIdle = 32;

  // A pool with the shared list alone.
  TExpTokenStack() : TExpTokenStack(false) {}
  ~TExpTokenStack();
  TExpTokenStack(const TExpTokenStack&) = delete;
  TExpTokenStack& operator=(const TExpTokenStack&) = delete;

  // The last idle node, cleared, or a new one when none is idle.
  TExpToken* AcquireNode();
  // Puts the node back, or destroys it when 256 are idle or it holds large buffers; clears
  // the caller's reference.
  void ReleaseNode(TExpToken*& node) noexcept;

  // Idle nodes, those the threads keep for themselves included.
  size_t IdleCount() const;
  // Nodes handed out and not yet given back.
  size_t OutstandingCount() const;

 private:
  friend TExpTokenStack& ExpTokenStack();
  explicit TExpTokenStack(bool threadCaches);

  TIdlePool<TExpToken, kMaxIdle, kThreadIdle> fIdle;
  // Striped: every evaluation step of every thread changes it.
  TStripedCounter fOutstanding;
};

// The one pool of the process. Trees must be freed before static destruction ends.
TExpTokenStack& ExpTokenStack();

inline TExpToken* AcquireNode() {
  return ExpTokenStack().AcquireNode();
}
inline void ReleaseNode(TExpToken*& node) noexcept {
  ExpTokenStack().ReleaseNode(node);
}

// Releases the operands, the arguments and the node itself, however deep the tree; clears
// the caller's reference. Uses no memory of its own, so it cannot fail.
void FreeExpressionTree(TExpToken*& root) noexcept;

struct TExpTreeDeleter {
  void operator()(TExpToken* root) const noexcept { FreeExpressionTree(root); }
};
using TExpTokenPtr = std::unique_ptr<TExpToken, TExpTreeDeleter>;

// A fresh node from the pool, held until it is attached to a tree or handed out.
inline TExpTokenPtr NewExpToken() {
  return TExpTokenPtr(AcquireNode());
}

}  // namespace vellum
