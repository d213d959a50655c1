// A one-line picture of an expression tree, for tests: operators and functions as
// text#code:type(children), columns as col(text)@correlation, constants as c<type>(text) with
// !null for a NULL value and ? for a parameter.
#pragma once

#include <string>

#include "engine/expr/ExpToken.h"

namespace vellum {

inline std::string DumpTree(const TExpToken* node) {
  if (node == nullptr) return "<none>";
  std::string out;
  switch (node->NodeKind) {
    case nkColumn:
      out = "col(" + node->Text + ")";
      if (!node->CorrelationName.empty()) out += "@" + node->CorrelationName;
      return out;
    case nkConstant:
      out = "c" + std::to_string(node->DataType) + "(" + node->Text + ")";
      if (node->IsNull) out += "!null";
      if (node->IsParameter) out += "?";
      return out;
    default:
      break;
  }
  out = node->Text + "#" + std::to_string(node->OpCode) + ":" + std::to_string(node->DataType);
  if (node->SubType != 0) out += "/" + std::to_string(node->SubType);
  out += "(";
  bool first = true;
  auto add = [&](const TExpToken* child) {
    if (!first) out += ", ";
    first = false;
    out += DumpTree(child);
  };
  if (node->Left != nullptr) add(node->Left);
  if (node->Right != nullptr) add(node->Right);
  for (const TExpToken* argument : node->Arguments) add(argument);
  return out + ")";
}

}  // namespace vellum
