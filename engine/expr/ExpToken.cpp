/*
 * Resets, fills and recycles expression nodes. AcquireNode takes an idle node or allocates one,
 * the value setters write into a buffer that grows in 256-byte steps, and ReleaseNode parks the
 * node or destroys it. Clearing happens when an idle node is taken out again, so a parked node may
 * still carry old contents. FreeExpressionTree unlinks a whole tree and passes its nodes one by
 * one to the process pool.
 */
#include "engine/expr/ExpToken.h"

#include <algorithm>

namespace vellum {

namespace {

// Empties a text or list, giving back what a large one had grown to.
template <class T>
void Empty(T& container) {
  // clear() would keep the capacity, so a large container is swapped with a fresh one whose
  // destructor frees the memory.
  if (container.capacity() > TExpToken::kValueStep) {
    T().swap(container);
  } else {
    container.clear();
  }
}

}  // namespace

void TExpToken::Clear() {
  Empty(Text);
  NodeKind = nkNone;
  OpCode = opNone;
  DataType = 0;
  SubType = 0;
  ValueSize = 0;
  Scale = 0;
  if (Value.size() > kValueStep) {
    std::vector<uint8_t>(kValueStep, 0).swap(Value);
  } else {
    std::fill(Value.begin(), Value.end(), uint8_t{0});
  }
  IsNull = false;
  IsParameter = false;
  Left = nullptr;
  Right = nullptr;
  Empty(Arguments);
  Empty(CorrelationName);
  SubQuery = nullptr;
  Empty(ColumnName);
  Depth = 0;
  Parent = nullptr;
  FieldNumber = 0;
  OwnerTable = nullptr;
  WasText = false;
  SavedDataType = 0;
  SavedSubType = 0;
  SavedValueSize = 0;
  SavedScale = 0;
  CompareLength = 0;
  IgnoreCase = false;
}

void TExpToken::ReserveValue(size_t size) {
  if (size <= Value.size()) return;
  // Rounds up to whole steps: a size of 257 gives 2 steps and 512 bytes.
  const size_t steps = (size + kValueStep - 1) / kValueStep;
  Value.resize(steps * kValueStep, 0);
}

void TExpToken::SetValueBytes(const void* data, size_t size) {
  ReserveValue(size);
  if (size > 0) std::memcpy(Value.data(), data, size);
  ValueSize = static_cast<int32_t>(size);
}

void TExpToken::SetStringValue(std::string_view text) {
  ReserveValue(text.size() + 1);
  if (!text.empty()) std::memcpy(Value.data(), text.data(), text.size());
  Value[text.size()] = 0;
  ValueSize = static_cast<int32_t>(text.size() + 1);
}

std::string_view TExpToken::StringValue() const {
  const auto* bytes = reinterpret_cast<const char*>(Value.data());
  // ValueSize can be set by type checking without Value growing, or be negative, so the search for
  // the zero is bounded by both sizes.
  const size_t limit = std::min(Value.size(), static_cast<size_t>(std::max(ValueSize, 0)));
  const auto* end = std::find(bytes, bytes + limit, '\0');
  return std::string_view(bytes, static_cast<size_t>(end - bytes));
}

TExpTokenStack::TExpTokenStack(bool threadCaches) : fIdle(threadCaches) {}

TExpTokenStack::~TExpTokenStack() = default;

TExpToken* TExpTokenStack::AcquireNode() {
  // Counted before the node is obtained; if the allocation throws, the count is taken back.
  fOutstanding.Add(1);
  if (TExpToken* node = fIdle.TakeIdle(); node != nullptr) {
    node->Clear();
    return node;
  }
  try {
    return new TExpToken();
  } catch (...) {
    fOutstanding.Add(-1);
    throw;
  }
}

void TExpTokenStack::ReleaseNode(TExpToken*& node) noexcept {
  if (node == nullptr) return;
  // The caller's pointer is cleared first, so it is null whether the node is kept or deleted.
  TExpToken* surplus = node;
  node = nullptr;
  fOutstanding.Add(-1);
  // Idle nodes hold no large buffers: a node whose texts, lists or value grew past one step
  // is destroyed rather than kept.
  const bool small = surplus->Value.size() <= TExpToken::kValueStep &&
                     surplus->Text.capacity() <= TExpToken::kValueStep &&
                     surplus->ColumnName.capacity() <= TExpToken::kValueStep &&
                     surplus->CorrelationName.capacity() <= TExpToken::kValueStep &&
                     surplus->Arguments.capacity() <= TExpToken::kValueStep;
  if (small && fIdle.KeepIdle(surplus)) return;
  delete surplus;
}

size_t TExpTokenStack::IdleCount() const {
  return fIdle.IdleCount();
}

size_t TExpTokenStack::OutstandingCount() const {
  return static_cast<size_t>(fOutstanding.Sum());
}

TExpTokenStack& ExpTokenStack() {
  static TExpTokenStack stack(true);
  return stack;
}

void FreeExpressionTree(TExpToken*& root) noexcept {
  // The nodes still to release form a list linked through Parent, which a node about to be
  // released no longer needs; so a tree of any depth is freed without recursion or memory.
  TExpToken* pending = root;
  root = nullptr;
  if (pending != nullptr) pending->Parent = nullptr;
  while (pending != nullptr) {
    TExpToken* node = pending;
    // The next link must be read before the pushes below and before the node is released. With
    // operands A on the left and B on the right, B is pushed last and so released first.
    pending = node->Parent;
    auto push = [&pending](TExpToken* child) {
      if (child == nullptr) return;
      child->Parent = pending;
      pending = child;
    };
    push(node->Left);
    push(node->Right);
    for (TExpToken* argument : node->Arguments) push(argument);
    node->Left = nullptr;
    node->Right = nullptr;
    node->Arguments.clear();
    ReleaseNode(node);
  }
}

}  // namespace vellum
