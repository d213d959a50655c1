// Fuzz entry point of the expression parser. Each input is parsed as a filter and again with
// every parse option; a parse either builds a well-formed tree or raises the parser's error
// with a message that ends with the context name, and afterwards no node is left out of the
// pool and at most 256 are idle. Any breach aborts, so the fuzzer reports it as a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/expr/ExpressionParser.h"
#include "engine/support/EngineError.h"

namespace {

using namespace vellum;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "parser fuzz invariant broken: %s\n", what);
  std::abort();
}

// Depth must be one more than the deepest child, and within the parser's limit.
void CheckTree(const TExpToken* root) {
  std::vector<const TExpToken*> pending{root};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    uint32_t below = 0;
    auto visit = [&](const TExpToken* child) {
      if (child == nullptr) Fail("null argument");
      below = std::max(below, child->Depth);
      pending.push_back(child);
    };
    if (node->Left != nullptr) visit(node->Left);
    if (node->Right != nullptr) visit(node->Right);
    for (const TExpToken* argument : node->Arguments) visit(argument);
    if (node->Depth != below + 1) Fail("node depth");
    if (node->Depth > TExpressionParser::kMaxTreeDepth) Fail("tree depth limit");
    if (node->NodeKind == nkNone) Fail("node without a kind");
    if (node->ValueSize < 0 || static_cast<size_t>(node->ValueSize) > node->Value.size())
      Fail("value size");
  }
}

void ParseOnce(std::string_view text, uint8_t options) {
  TExpressionParser parser(nullptr);
  parser.SetErrorCode(VELLUM_INVALIDFILTER);
  parser.SetTableName("book");
  parser.SetContextName("filter expression");
  parser.SetSubSelectParser([](TExpressionParser& p, uint8_t) {
    TExpTokenPtr node = NewExpToken();
    node->NodeKind = nkSubSelect;
    node->Depth = 1;
    while (p.TokenKind() != tkEnd && p.TokenKind() != ')') p.NextToken();
    return node;
  });
  try {
    parser.SetExpressionText(text);
    parser.NextToken();
    TExpTokenPtr root = parser.ParseExpression(options);
    CheckTree(root.get());
  } catch (const EVellumEngineError& e) {
    const std::string_view message = e.ErrorMessage;
    constexpr std::string_view context = "filter expression";
    if (e.ErrorCode != VELLUM_INVALIDFILTER) Fail("error code");
    if (message.size() > 255) Fail("message longer than 255 characters");
    if (message.size() < 255 && (message.size() < context.size() ||
                                 message.substr(message.size() - context.size()) != context))
      Fail("message does not end with the context name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t before = ExpTokenStack().OutstandingCount();
  ParseOnce(text, kFilterParseOptions);
  ParseOnce(text, poAggregates | poAllColumns | poExtendedPredicates | poParameters | poSubSelects);
  ParseOnce(text, 0);
  if (ExpTokenStack().OutstandingCount() != before) Fail("nodes left out of the pool");
  if (ExpTokenStack().IdleCount() > TExpTokenStack::kMaxIdle) Fail("more than 256 idle nodes");
  return 0;
}
