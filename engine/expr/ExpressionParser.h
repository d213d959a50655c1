// TExpressionParser: the tokenizer and recursive-descent parser of the expression language
// shared by filters and the SQL engine. It builds a tree of TExpToken nodes and gives
// constants their values and types; resolving names and checking types come later.
//
// Ownership: one parser per cursor or SQL statement (its owner); it owns a copy of the text.
// The trees it returns belong to the caller (TExpTokenPtr).
// Thread use: one thread at a time (its owner's); nodes come from the shared, locked pool.
// Invariants:
//   1. The text is kept up to its first zero byte; every position lies in [0, text length],
//      and the character at the text length reads as zero (end of text).
//   2. Every syntax error raises EVellumEngineError through RaiseEngineError with the
//      parser's error code, database and table names and a reason of at most 255 characters
//      that ends with the context name; no partial tree survives a raise.
//   3. Parentheses and function calls nest at most kMaxNesting levels, and no tree is higher
//      than kMaxTreeDepth nodes, so neither parsing nor a later walk of the tree can run out
//      of stack, whatever the input.
//   4. The text after the first complete expression is never examined.
//
// Token kinds (NextToken):
//   0 end of text; 1 symbol; 2 [bracketed name]; 3 'single-quoted'; 4 "double-quoted";
//   5 #character constant; 6 integer; 7 real number; any other value: one character, the
//   kind being its code ('(' 40, ')' 41, '*' 42, '+' 43, ',' 44, '-' 45, '.' 46, '/' 47,
//   '<' 60, '=' 61, '>' 62, '?' 63, '|' 124, ...).
//
// Node texts: operators as written; a two-part operator as its parts joined by one blank
// ("< >", "< =", "> =", "| |", "not LIKE", "IS NOT NULL", keeping the case written); function
// keywords as written; column names (correlation name, period, column name when qualified);
// constants as written, text constants as their text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/expr/ExpToken.h"

namespace vellum {

enum TExpTokenKind : uint8_t {
  tkEnd = 0,
  tkSymbol = 1,
  tkBracketed = 2,
  tkSingleQuoted = 3,
  tkDoubleQuoted = 4,
  tkCharConstant = 5,
  tkInteger = 6,
  tkReal = 7,
};

class TExpressionParser {
 public:
  static constexpr int kMaxNesting = 256;
  static constexpr uint32_t kMaxTreeDepth = 2048;

  // Parses a sub-select inside IN (...) for the SQL engine: called with the current token on
  // SELECT, returns a node of kind nkSubSelect and leaves the current token after it.
  using TSubSelectParser = std::function<TExpTokenPtr(TExpressionParser&, uint8_t options)>;

  explicit TExpressionParser(void* owner) : fOwner(owner) {}

  void* Owner() const { return fOwner; }

  uint16_t ErrorCode() const { return fErrorCode; }
  void SetErrorCode(uint16_t code) { fErrorCode = code; }
  const std::string& DatabaseName() const { return fDatabaseName; }
  void SetDatabaseName(std::string_view name);
  const std::string& TableName() const { return fTableName; }
  void SetTableName(std::string_view name);
  const std::string& ContextName() const { return fContextName; }
  void SetContextName(std::string_view name);
  void SetSubSelectParser(TSubSelectParser parser) { fSubSelectParser = std::move(parser); }

  // Replaces the text (kept up to its first zero byte) and scans from its start.
  void SetExpressionText(std::string_view text);

  // Skips blanks and comments, scans one token and returns its kind. At the end of the text
  // the kind is 0 and the position stays. Raises for an unclosed comment, quote or bracket.
  uint8_t NextToken();
  uint8_t TokenKind() const { return fTokenKind; }
  // The token's text: quoted texts and bracketed names without their delimiters and with
  // doubled quotes reduced to one, everything else as written.
  std::string TokenText() const;

  // Parses one expression from the current token, which the caller scanned with NextToken,
  // and leaves the current token on the first token after it.
  TExpTokenPtr ParseExpression(uint8_t options);

  // Parses a filter of the named table: error code VELLUM_INVALIDFILTER, the context "filter
  // expression", the extended predicates allowed; the text after the first expression is ignored.
  TExpTokenPtr ParseFilter(std::string_view database, std::string_view table,
                           std::string_view text);

  // Reads a CAST data type (current token on its keyword) into the node: type, subtype and
  // the type arguments at Arguments[1] and [2]. Lenient lets a text or bytes type go without
  // its length.
  void ParseDataType(TExpToken& node, uint8_t options, bool lenient);

  // The source text from the token current at MarkStart to the end of the token before the
  // current one, carriage returns and line feeds removed.
  void MarkStart() { fMarkStart = fTokenStart; }
  std::string MarkedText() const;

  // Messages the parser raises, composed from the context name and current token.
  [[noreturn]] void RaiseMessage(std::string_view message) const;
  [[noreturn]] void RaiseWithContext(std::string_view text) const;  // text + context
  [[noreturn]] void RaiseWithToken(std::string_view text) const;    // text + token + "' in "
  [[noreturn]] void RaiseUnexpectedSymbol() const;                  // ...' found in

 private:
  class TNestingGuard;

  char At(size_t index) const { return index < fText.size() ? fText[index] : '\0'; }
  bool IsKeyword(std::string_view keyword) const;
  bool IsChar(char c) const { return fTokenKind == static_cast<uint8_t>(c); }
  // Raises unless the current token is the character c, then scans the next token.
  void Expect(char c, std::string_view message);
  void ExpectKeyword(std::string_view keyword, std::string_view message);
  void ScanQuoted(char close, std::string_view message);

  TExpTokenPtr ParseAndTerm(uint8_t options);
  TExpTokenPtr ParseNotTerm(uint8_t options);
  TExpTokenPtr ParsePredicate(uint8_t options);
  TExpTokenPtr ParseExtendedPredicate(TExpTokenPtr left, uint8_t options);
  TExpTokenPtr ParseAdditive(uint8_t options);
  TExpTokenPtr ParseMultiplicative(uint8_t options);
  TExpTokenPtr ParseUnary(uint8_t options);
  TExpTokenPtr ParsePrimary(uint8_t options);
  TExpTokenPtr ParseNumber();
  TExpTokenPtr ParseCharConstant();
  TExpTokenPtr ParseName(std::string first, uint8_t options);
  TExpTokenPtr ParseFunction(int keyword, uint8_t options);
  TExpTokenPtr ParseDateTimeConstant(int keyword);

  // Sets the node's Depth from its operands and arguments; raises past kMaxTreeDepth.
  void FinishNode(TExpToken& node) const;

  void* fOwner;
  uint16_t fErrorCode = 0;
  std::string fDatabaseName;
  std::string fTableName;
  std::string fContextName;
  TSubSelectParser fSubSelectParser;

  std::string fText;
  size_t fPosition = 0;
  size_t fTokenStart = 0;
  size_t fTokenEnd = 0;  // quoted tokens: the closing delimiter; others: one past the token
  uint8_t fTokenKind = tkEnd;
  size_t fMarkStart = 0;
  size_t fPreviousEnd = 0;
  int fNesting = 0;
};

}  // namespace vellum
