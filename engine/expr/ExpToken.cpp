#include "engine/expr/ExpToken.h"

#include <algorithm>

namespace vellum {

namespace {

// Empties a text or list, giving back what a large one had grown to.
template <class T>
void Empty(T& container) {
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
  const size_t limit = std::min(Value.size(), static_cast<size_t>(std::max(ValueSize, 0)));
  const auto* end = std::find(bytes, bytes + limit, '\0');
  return std::string_view(bytes, static_cast<size_t>(end - bytes));
}

namespace {

// The idle nodes one thread keeps of the process pool; given up (destroyed) when the thread
// ends. The count they add to the pool's idle total goes with them.
struct TThreadNodes {
  TExpToken* nodes[TExpTokenStack::kThreadIdle] = {};
  size_t count = 0;
  std::atomic<size_t>* idleTotal = nullptr;

  ~TThreadNodes() {
    for (size_t i = 0; i < count; ++i) delete nodes[i];
    if (idleTotal != nullptr) idleTotal->fetch_sub(count, std::memory_order_relaxed);
  }
};

thread_local TThreadNodes tNodes;

}  // namespace

TExpTokenStack::TExpTokenStack(bool threadCaches) : fThreadCaches(threadCaches) {
  fIdle.reserve(kMaxIdle);
}

TExpTokenStack::~TExpTokenStack() {
  for (TExpToken* node : fIdle) delete node;
}

TExpToken* TExpTokenStack::AcquireNode() {
  fOutstanding.fetch_add(1, std::memory_order_relaxed);
  TExpToken* node = nullptr;
  if (fThreadCaches && tNodes.count == 0 && fSharedIdle.load(std::memory_order_relaxed) > 0) {
    // An empty thread cache takes half its size from the shared list at once, so that many
    // threads parsing at the same time meet at the list's lock once per several nodes; when
    // the list looks empty (the other threads' caches hold every idle node) the lock is not
    // taken at all.
    std::lock_guard<std::mutex> guard(fLock);
    const size_t take = std::min(fIdle.size(), kThreadIdle / 2);
    for (size_t i = 0; i < take; ++i) {
      tNodes.nodes[tNodes.count++] = fIdle.back();
      fIdle.pop_back();
    }
    fSharedIdle.store(fIdle.size(), std::memory_order_relaxed);
    if (take > 0) tNodes.idleTotal = &fIdleTotal;
  }
  if (fThreadCaches && tNodes.count > 0) {
    node = tNodes.nodes[--tNodes.count];
  } else if (!fThreadCaches) {
    std::lock_guard<std::mutex> guard(fLock);
    if (!fIdle.empty()) {
      node = fIdle.back();
      fIdle.pop_back();
    }
  }
  if (node != nullptr) {
    fIdleTotal.fetch_sub(1, std::memory_order_relaxed);
    node->Clear();
    return node;
  }
  try {
    return new TExpToken();
  } catch (...) {
    fOutstanding.fetch_sub(1, std::memory_order_relaxed);
    throw;
  }
}

void TExpTokenStack::ReleaseNode(TExpToken*& node) noexcept {
  if (node == nullptr) return;
  TExpToken* surplus = node;
  node = nullptr;
  fOutstanding.fetch_sub(1, std::memory_order_relaxed);
  // Idle nodes hold no large buffers: a node whose texts, lists or value grew past one step
  // is destroyed rather than kept.
  const bool small = surplus->Value.size() <= TExpToken::kValueStep &&
                     surplus->Text.capacity() <= TExpToken::kValueStep &&
                     surplus->ColumnName.capacity() <= TExpToken::kValueStep &&
                     surplus->CorrelationName.capacity() <= TExpToken::kValueStep &&
                     surplus->Arguments.capacity() <= TExpToken::kValueStep;
  // A place among the idle nodes is claimed first; the claim also bounds the shared list, so
  // its push stays within the reserved capacity and cannot throw.
  // The claim never counts past kMaxIdle, not even for a moment: another thread may be
  // reading the total.
  bool claimed = false;
  if (small) {
    size_t idle = fIdleTotal.load(std::memory_order_relaxed);
    while (idle < kMaxIdle &&
           !fIdleTotal.compare_exchange_weak(idle, idle + 1, std::memory_order_relaxed)) {
    }
    claimed = idle < kMaxIdle;
  }
  if (claimed) {
    if (fThreadCaches) {
      if (tNodes.count == kThreadIdle) {
        // A full thread cache gives half its nodes to the shared list at once. Every node
        // there or in a cache is counted in the idle total, which stays within kMaxIdle, so
        // the list stays within its reserved capacity and the pushes cannot throw.
        std::lock_guard<std::mutex> guard(fLock);
        for (size_t i = 0; i < kThreadIdle / 2; ++i) fIdle.push_back(tNodes.nodes[--tNodes.count]);
        fSharedIdle.store(fIdle.size(), std::memory_order_relaxed);
      }
      tNodes.idleTotal = &fIdleTotal;
      tNodes.nodes[tNodes.count++] = surplus;
      return;
    }
    std::lock_guard<std::mutex> guard(fLock);
    fIdle.push_back(surplus);
    return;
  }
  delete surplus;
}

size_t TExpTokenStack::IdleCount() const {
  return fIdleTotal.load(std::memory_order_relaxed);
}

size_t TExpTokenStack::OutstandingCount() const {
  return fOutstanding.load(std::memory_order_relaxed);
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
