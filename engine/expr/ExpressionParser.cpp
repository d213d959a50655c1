/*
 * Turns the text of one expression into a TExpToken tree by recursive descent with one token of
 * lookahead. The grammar methods consume what they recognise and leave the first token they do not
 * want as the current one for their caller. They call one another from ParseExpression down to
 * ParsePrimary in order of rising precedence, and parentheses lead back to the top. Unfinished
 * nodes sit in owning pointers, so a raise frees a half-built tree. Error code, names and text
 * must be set and NextToken called once before a grammar method runs, as ParseFilter does.
 */
#include "engine/expr/ExpressionParser.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iterator>

#include "engine/storage/table/FieldTypes.h"
#include "engine/support/EngineError.h"
#include "engine/support/NameCompare.h"

namespace vellum {
namespace {

// Keywords that the parser gives a meaning of their own. Operator keywords are never column
// names; the separators inside function forms (FROM, FOR, AS, ...) and the data type names
// are keywords only where a form expects them. The order matters: operator keywords, then
// constants, then functions, with the aggregates last.
enum TKeyword : int {
  // Lies below every keyword, so ParsePrimary has to test for it before its range checks: kwNone
  // <= kwSelect is also true.
  kwNone = -1,
  // From here on the values are indexes into kKeywords, so a new keyword goes into both lists at
  // the same place. ParsePrimary and ParseFunction sort keywords by range (up to kwSelect, up to
  // kwCurrentTimestamp, from kwSum on), so a keyword placed in the wrong group is parsed by the
  // wrong rule.
  kwAnd,
  kwOr,
  kwNot,
  kwLike,
  kwBetween,
  kwIn,
  kwIs,
  kwSelect,
  kwNull,
  kwTrue,
  kwFalse,
  kwCurrentDate,
  kwCurrentTime,
  kwCurrentTimestamp,
  kwUpper,
  kwLower,
  kwLength,
  kwSubstring,
  kwReplace,
  kwPos,
  kwOccurs,
  kwCast,
  kwTrim,
  kwExtract,
  kwAbs,
  kwRound,
  kwIf,
  kwIfNull,
  kwCoalesce,
  kwTextSearch,
  kwTextOccurs,
  kwLastAutoInc,
  kwIdentCurrent,
  // From here the order must also match kAggregateCodes in ParseFunction, which is indexed by
  // keyword - kwSum: kwCount gives index 2 and so opCount.
  kwSum,
  kwRunSum,
  kwCount,
  kwMin,
  kwMax,
  kwAvg,
  // Sizes kKeywords. A name left out of that table still compiles and leaves an empty last entry,
  // with the later names shifted against their values.
  kwKeywordCount
};

// clang-format off
constexpr std::string_view kKeywords[kwKeywordCount] = {
    "AND", "OR", "NOT", "LIKE", "BETWEEN", "IN", "IS", "SELECT",
    "NULL", "TRUE", "FALSE", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP",
    "UPPER", "LOWER", "LENGTH", "SUBSTRING", "REPLACE", "POS", "OCCURS", "CAST", "TRIM",
    "EXTRACT", "ABS", "ROUND", "IF", "IFNULL", "COALESCE", "TEXTSEARCH", "TEXTOCCURS",
    "LASTAUTOINC", "IDENT_CURRENT",
    "SUM", "RUNSUM", "COUNT", "MIN", "MAX", "AVG",
};
// clang-format on

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Bytes 128 to 254 count as letters, so a name with non-ASCII letters needs no brackets. The test
// uses the unsigned value because char may be signed, and such bytes would then compare as
// negative.
bool IsSymbolStart(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         (byte >= 128 && byte <= 254);
}

// Digits, !, $ and @ may continue a name but not begin it: a1 is one symbol, while 1a starts with
// a number. A ! directly behind a name belongs to it.
bool IsSymbolPart(char c) {
  return IsSymbolStart(c) || IsDigit(c) || c == '!' || c == '$' || c == '@';
}

// Says only which characters extend a number, in any order and number. Whether the result is a
// valid number is left to ParseNumber, so 1.2.3 reaches it as one token and is refused there.
bool IsRealPart(char c) {
  return IsDigit(c) || c == '.' || c == 'E' || c == 'e';
}

// The limit counts bytes, not characters; a shorter text passes unchanged.
std::string Cut(std::string text) {
  if (text.size() > kMaxShortText) text.resize(kMaxShortText);
  return text;
}

// The node becomes the owner of the argument. Arguments keep the order in which they are added,
// which is their order in the source text.
void AddArgument(TExpToken& node, TExpTokenPtr argument) {
  // The pointer is stored before it is released: if push_back throws, the argument still has its
  // owner and is freed.
  node.Arguments.push_back(argument.get());
  (void)argument.release();
}

// Today as a day number (1 January 0001 is day 1) and the milliseconds since midnight, in
// local time.
void LocalNow(int32_t& day, int32_t& milliseconds) {
  // Date and time come from a single clock reading, so they cannot fall on different sides of
  // midnight.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0, hence the two offsets.
  const year_month_day date{year{local.tm_year + 1900},
                            month{static_cast<unsigned>(local.tm_mon + 1)},
                            std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  // The difference in days is 0 for 1 January 0001, so one is added; 1 January 1970 becomes day
  // 719163.
  day = static_cast<int32_t>((sys_days{date} - sys_days{year{1} / January / 1}).count() + 1);
  // tm_sec can be 60 in a leap second. Held at 59, the result stays below one day: 23:59:59.999
  // gives 86399999.
  milliseconds = ((local.tm_hour * 60 + local.tm_min) * 60 + std::min(local.tm_sec, 59)) * 1000 +
                 static_cast<int32_t>(now.tv_nsec / 1000000);
}

}  // namespace

// Counts the nesting of parenthesized expressions and function calls while the parser
// descends into them.
class TExpressionParser::TNestingGuard {
 public:
  // Bounds the recursion of the parser, and with it the stack used by hostile or generated text
  // such as a long run of opening parentheses. Every operand counts as a level too, because
  // ParsePrimary creates a guard for each one: ((1)) reaches level 3.
  explicit TNestingGuard(TExpressionParser& parser) : fParser(parser) {
    if (++fParser.fNesting > kMaxNesting) {
      // When a constructor throws, the destructor does not run, so the count has to be taken back
      // here. The guards further out then undo their own levels as the stack unwinds.
      --fParser.fNesting;
      fParser.RaiseWithContext("Parentheses and function calls nested more than " +
                               std::to_string(kMaxNesting) + " levels deep in ");
    }
  }
  ~TNestingGuard() { --fParser.fNesting; }
  TNestingGuard(const TNestingGuard&) = delete;
  TNestingGuard& operator=(const TNestingGuard&) = delete;

 private:
  TExpressionParser& fParser;
};

// The name is kept for error messages only as far as this code uses it, and is shortened like
// every name the parser stores.
void TExpressionParser::SetDatabaseName(std::string_view name) {
  fDatabaseName = Cut(std::string(name));
}

void TExpressionParser::SetTableName(std::string_view name) {
  fTableName = Cut(std::string(name));
}

void TExpressionParser::SetContextName(std::string_view name) {
  fContextName = Cut(std::string(name));
}

// Puts the scanner back to the start, with no current token: tkEnd stands only until the caller's
// first NextToken. The text is copied, so the caller's buffer need not outlive the call.
void TExpressionParser::SetExpressionText(std::string_view text) {
  // The scanner takes a zero character as the end, so the text is cut at the first one. Without a
  // zero, find returns npos and the minimum is the whole size.
  fText.assign(text.substr(0, std::min(text.find('\0'), text.size())));
  fPosition = 0;
  fTokenStart = 0;
  fTokenEnd = 0;
  fTokenKind = tkEnd;
  fMarkStart = 0;
  fPreviousEnd = 0;
  fNesting = 0;
}

// The message is shortened as a whole, so a long token or context name can push the end of the
// sentence out of it. Does not return.
void TExpressionParser::RaiseMessage(std::string_view message) const {
  const std::string_view reason = message.substr(0, std::min(message.size(), kMaxShortText));
  RaiseEngineError(fErrorCode, {.database = fDatabaseName, .table = fTableName, .message = reason});
}

// The text must end with a blank, ready for the context name: "... not allowed in " becomes "...
// not allowed in filter expression".
void TExpressionParser::RaiseWithContext(std::string_view text) const {
  RaiseMessage(std::string(text) + fContextName);
}

// The text must end with an opening quote mark; the current token, the closing mark and the
// context follow it. At the end of the text the token is empty and the message shows ''.
void TExpressionParser::RaiseWithToken(std::string_view text) const {
  RaiseMessage(std::string(text) + TokenText() + "' in " + fContextName);
}

void TExpressionParser::RaiseUnexpectedSymbol() const {
  RaiseMessage("Unknown or unexpected symbol '" + TokenText() + "' found in " + fContextName);
}

// ---------------------------------------------------------------------------------------------
// Scanning

void TExpressionParser::ScanQuoted(char close, std::string_view message) {
  // Inside quotes two quote characters stand for one; a bracketed name ends at the first ']'.
  const bool doubled = close != ']';
  // Starts behind the opening delimiter, at which fTokenStart stays. NextToken has already set
  // fTokenKind, which TokenText needs if the scan raises.
  size_t p = fTokenStart + 1;
  while (true) {
    const char c = At(p);
    if (c == '\0') {
      // An unclosed token shows the text after its opening delimiter less its last two
      // characters.
      fTokenEnd = std::max(fTokenStart + 1, fText.size() >= 2 ? fText.size() - 2 : 0);
      // The scanner is left at the end of the text. For the unclosed text 'abc the token end is 2,
      // so the message shows a.
      fPosition = fText.size();
      RaiseWithToken(message);
    }
    if (c == close) {
      // A doubled quote is stepped over as a pair, so its second half cannot be taken for the end.
      // In 'it''s' the quotes at 3 and 4 are passed together and the one at 6 closes the text.
      if (doubled && At(p + 1) == close) {
        p += 2;
        continue;
      }
      break;
    }
    ++p;
  }
  // The token ends at the closing delimiter, not behind it, while scanning goes on behind it.
  // TokenText therefore finds the content between fTokenStart + 1 and fTokenEnd.
  fTokenEnd = p;
  fPosition = p + 1;
}

// Reads the next token into fTokenStart, fTokenEnd and fTokenKind and returns its kind. At the end
// of the text it gives tkEnd however often it is called.
uint8_t TExpressionParser::NextToken() {
  // Remembers where the token now being left ends, before blanks are skipped. MarkedText uses this
  // to stop short of the lookahead token.
  fPreviousEnd = fPosition;
  size_t p = fPosition;
  while (true) {
    while (p < fText.size() && static_cast<unsigned char>(fText[p]) <= 32) ++p;
    // Blanks and comments can alternate, so after each comment the loop goes back to skipping
    // blanks. A / without * stays an operator.
    if (At(p) == '/' && At(p + 1) == '*') {
      const size_t close = fText.find("*/", p + 2);
      if (close == std::string::npos) {
        // An empty end token is set before the raise, so the parser does not keep the previous
        // token as its current one.
        fPosition = fText.size();
        fTokenStart = fTokenEnd = fPosition;
        fTokenKind = tkEnd;
        RaiseWithContext("Missing ending comment slash and asterisk in ");
      }
      p = close + 2;
      continue;
    }
    break;
  }
  fTokenStart = p;
  const char c = At(p);
  // The position stays on the end and does not move past it, which makes repeated calls harmless.
  if (c == '\0') {
    fTokenKind = tkEnd;
    fTokenEnd = p;
    fPosition = p;
    return fTokenKind;
  }
  if (IsSymbolStart(c)) {
    ++p;
    while (IsSymbolPart(At(p))) ++p;
    fTokenKind = tkSymbol;
  } else if (c == '[' || c == '\'' || c == '"') {
    // The kind records the delimiter, because the parser treats brackets as a name and quotes as a
    // text constant, and TokenText reduces doubled quotes by kind.
    fTokenKind = c == '[' ? tkBracketed : (c == '\'' ? tkSingleQuoted : tkDoubleQuoted);
    ScanQuoted(c == '[' ? ']' : c, c == '[' ? "Missing right bracket after '"
                                            : (c == '\'' ? "Missing single quote after '"
                                                         : "Missing double quote after '"));
    return fTokenKind;
  } else if (c == '#' && IsDigit(At(p + 1))) {
    // A # counts as a character constant only with a digit behind it; otherwise it falls through
    // to the single-character tokens.
    p += 2;
    while (IsDigit(At(p))) ++p;
    fTokenKind = tkCharConstant;
  } else if (IsDigit(c) || (c == '.' && IsDigit(At(p + 1)))) {
    while (IsDigit(At(p))) ++p;
    // For a number like .5 the digit loop above stops at once, and the period then makes it a
    // real. Only digits alone remain tkInteger.
    fTokenKind = tkInteger;
    if (IsRealPart(At(p))) {
      fTokenKind = tkReal;
      while (true) {
        const char r = At(p);
        if (IsRealPart(r)) {
          // A sign belongs to the number only directly behind E or e: 1E-3 is one token, while 1-3
          // is the integer 1, a minus and the integer 3.
          ++p;
        } else if ((r == '+' || r == '-') && (At(p - 1) == 'E' || At(p - 1) == 'e')) {
          ++p;
        } else {
          break;
        }
      }
    }
  } else {
    ++p;
    // A single character is its own token kind. Two-character operators such as <= or || therefore
    // arrive as two tokens and are put together by the grammar methods.
    fTokenKind = static_cast<uint8_t>(c);
  }
  fTokenEnd = p;
  fPosition = p;
  return fTokenKind;
}

// Works on the current token, so callers take the text before they call NextToken. Delimiters are
// left out; other tokens come back as written, in their original case.
std::string TExpressionParser::TokenText() const {
  switch (fTokenKind) {
    case tkEnd:
      return std::string();
    case tkBracketed:
    case tkSingleQuoted:
    case tkDoubleQuoted: {
      // A quoted text reduces doubled quotes of its own kind, a bracketed name both kinds.
      const bool singles = fTokenKind != tkDoubleQuoted;
      const bool doubles = fTokenKind != tkSingleQuoted;
      std::string text;
      const size_t end = std::min(fTokenEnd, fText.size());
      text.reserve(end > fTokenStart ? end - fTokenStart : 0);
      for (size_t p = fTokenStart + 1; p < end; ++p) {
        const char c = fText[p];
        text += c;
        const bool reduces = (c == '\'' && singles) || (c == '"' && doubles);
        // Skips the second quote of a pair after the first was copied, so 'it''s' gives it's. The
        // bound keeps the look ahead inside the token.
        if (reduces && p + 1 < end && fText[p + 1] == c) ++p;
      }
      return text;
    }
    default:
      return fText.substr(fTokenStart, fTokenEnd - fTokenStart);
  }
}

// Returns the source from the mark up to the end of the last consumed token, without the current
// one. Line breaks are dropped and not replaced, so words parted only by a line break run
// together.
std::string TExpressionParser::MarkedText() const {
  std::string text;
  for (size_t p = fMarkStart; p < fPreviousEnd && p < fText.size(); ++p)
    if (fText[p] != '\r' && fText[p] != '\n') text += fText[p];
  return text;
}

// Only an undelimited symbol can be a keyword. [Count] or 'and' never matches, which is how a
// column with a keyword's name can be addressed.
bool TExpressionParser::IsKeyword(std::string_view keyword) const {
  return fTokenKind == tkSymbol &&
         SameTextAscii(std::string_view(fText).substr(fTokenStart, fTokenEnd - fTokenStart),
                       keyword);
}

// Consumes the character only when it is there. On a mismatch the current token is still the
// offending one, as the message needs it.
void TExpressionParser::Expect(char c, std::string_view message) {
  if (!IsChar(c)) RaiseWithToken(message);
  NextToken();
}

void TExpressionParser::ExpectKeyword(std::string_view keyword, std::string_view message) {
  if (!IsKeyword(keyword)) RaiseWithToken(message);
  NextToken();
}

// Sets the depth from the children, so it must run after they are attached and finished
// themselves: a has depth 1, a + b depth 2 and a + b + c depth 3.
void TExpressionParser::FinishNode(TExpToken& node) const {
  uint32_t below = 0;
  if (node.Left != nullptr) below = std::max(below, node.Left->Depth);
  if (node.Right != nullptr) below = std::max(below, node.Right->Depth);
  for (const TExpToken* argument : node.Arguments)
    if (argument != nullptr) below = std::max(below, argument->Depth);
  node.Depth = below + 1;
  // The nesting guard does not see long chains such as a + b + c + ..., because a loop builds
  // them, yet each operator makes the tree one level deeper. This limit bounds the recursion of
  // code that walks the tree later.
  if (node.Depth > kMaxTreeDepth)
    RaiseWithContext("Operators nested more than " + std::to_string(kMaxTreeDepth) +
                     " levels deep in ");
}

// ---------------------------------------------------------------------------------------------
// Grammar, lowest precedence first

namespace {

TExpTokenPtr NewOperator(uint8_t kind, uint8_t code, std::string text) {
  TExpTokenPtr node = NewExpToken();
  node->NodeKind = kind;
  node->OpCode = code;
  node->Text = std::move(text);
  return node;
}

}  // namespace

// OR binds loosest, and the loop groups to the left: a OR b AND c becomes OR(a, AND(b, c)), and a
// OR b OR c becomes OR(OR(a, b), c).
TExpTokenPtr TExpressionParser::ParseExpression(uint8_t options) {
  TExpTokenPtr left = ParseAndTerm(options);
  while (IsKeyword("OR")) {
    TExpTokenPtr node = NewOperator(nkBinary, opOr, TokenText());
    NextToken();
    // The right side is parsed while left still has its own owner. If it raises, both sides are
    // freed; the operands are handed over only once both exist.
    TExpTokenPtr right = ParseAndTerm(options);
    node->DataType = ftvBoolean;
    node->Left = left.release();
    node->Right = right.release();
    FinishNode(*node);
    left = std::move(node);
  }
  return left;
}

// The same left-grouping loop as for OR, one level tighter. The AND inside BETWEEN never arrives
// here, because ParseExtendedPredicate consumes it.
TExpTokenPtr TExpressionParser::ParseAndTerm(uint8_t options) {
  TExpTokenPtr left = ParseNotTerm(options);
  while (IsKeyword("AND")) {
    TExpTokenPtr node = NewOperator(nkBinary, opAnd, TokenText());
    NextToken();
    TExpTokenPtr right = ParseNotTerm(options);
    node->DataType = ftvBoolean;
    node->Left = left.release();
    node->Right = right.release();
    FinishNode(*node);
    left = std::move(node);
  }
  return left;
}

// NOT covers one whole predicate: NOT a = 1 AND b becomes AND(NOT(a = 1), b). A second NOT
// directly behind the first reaches ParsePrimary and raises; NOT (NOT a) is accepted.
TExpTokenPtr TExpressionParser::ParseNotTerm(uint8_t options) {
  if (!IsKeyword("NOT")) return ParsePredicate(options);
  TExpTokenPtr node = NewOperator(nkUnary, opNot, TokenText());
  NextToken();
  node->Left = ParsePredicate(options).release();
  node->DataType = ftvBoolean;
  FinishNode(*node);
  return node;
}

// Takes at most one comparison and does not loop, so in a = 1 = 2 the second = stays as the
// current token. Without an operator the operand itself is returned, which lets a bare boolean
// column stand as a condition.
TExpTokenPtr TExpressionParser::ParsePredicate(uint8_t options) {
  TExpTokenPtr left = ParseAdditive(options);
  uint8_t code = opNone;
  std::string text;
  // The operator's spelling is taken now, since the calls below move on to the next token.
  if (IsChar('=') || IsChar('<') || IsChar('>')) text = TokenText();
  if (IsChar('=')) {
    code = opEqual;
    NextToken();
  } else if (IsChar('<')) {
    NextToken();
    // The second half is a token of its own, so blanks or a comment may stand between the two. The
    // node's text is "< =" in either case.
    if (IsChar('>') || IsChar('=')) {
      code = IsChar('>') ? opNotEqual : opLessOrEqual;
      text += ' ' + TokenText();
      NextToken();
    } else {
      code = opLess;
    }
  } else if (IsChar('>')) {
    NextToken();
    if (IsChar('=')) {
      code = opGreaterOrEqual;
      text += ' ' + TokenText();
      NextToken();
    } else {
      code = opGreater;
    }
  } else if (IsKeyword("LIKE") || IsKeyword("BETWEEN") || IsKeyword("IN") || IsKeyword("IS") ||
             IsKeyword("NOT")) {
    // A NOT behind an operand can only begin NOT LIKE, NOT BETWEEN or NOT IN, so it is covered by
    // the same permission as those operators.
    if ((options & poExtendedPredicates) == 0)
      RaiseWithContext(
          "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in ");
    return ParseExtendedPredicate(std::move(left), options);
  } else {
    return left;
  }
  TExpTokenPtr node = NewOperator(nkBinary, code, std::move(text));
  TExpTokenPtr right = ParseAdditive(options);
  node->DataType = ftvBoolean;
  node->Left = left.release();
  node->Right = right.release();
  FinishNode(*node);
  return node;
}

// Takes over the operand already parsed in front of the operator. IS NULL becomes an ordinary
// comparison; the others become an nkExtendedPredicate node whose first argument is that operand.
TExpTokenPtr TExpressionParser::ParseExtendedPredicate(TExpTokenPtr left, uint8_t options) {
  if (IsKeyword("IS")) {
    std::string text = TokenText();
    NextToken();
    bool negated = false;
    if (IsKeyword("NOT")) {
      negated = true;
      text += ' ' + TokenText();
      NextToken();
    }
    if (!IsKeyword("NULL")) RaiseUnexpectedSymbol();
    // The right side is a NULL constant without a value. a IS NULL and a = NULL therefore give
    // trees of the same shape and differ only in the node's text; a IS NOT NULL uses opNotEqual.
    TExpTokenPtr null = NewExpToken();
    null->NodeKind = nkConstant;
    null->Text = TokenText();
    null->IsNull = true;
    FinishNode(*null);
    text += ' ' + null->Text;
    NextToken();
    TExpTokenPtr node = NewOperator(nkBinary, negated ? opNotEqual : opEqual, std::move(text));
    node->DataType = ftvBoolean;
    node->Left = left.release();
    node->Right = null.release();
    FinishNode(*node);
    return node;
  }

  std::string text;
  bool negated = false;
  if (IsKeyword("NOT")) {
    negated = true;
    text = TokenText() + ' ';
    NextToken();
    if (!IsKeyword("BETWEEN") && !IsKeyword("LIKE") && !IsKeyword("IN"))
      RaiseWithToken("Unknown or unexpected symbol '");
  }
  text += TokenText();
  // The operation code stays opNone until the branch for the operator sets it, as it depends on
  // both the keyword and a NOT in front of it.
  TExpTokenPtr node = NewOperator(nkExtendedPredicate, opNone, std::move(text));
  node->DataType = ftvBoolean;
  AddArgument(*node, std::move(left));

  if (IsKeyword("LIKE")) {
    node->OpCode = negated ? opNotLike : opLike;
    NextToken();
    AddArgument(*node, ParseAdditive(options));
  } else if (IsKeyword("BETWEEN")) {
    node->OpCode = negated ? opNotBetween : opBetween;
    NextToken();
    // Both limits are read by ParseAdditive, which stops at AND. In a BETWEEN 1 AND 5 AND b the
    // first AND separates the limits and the second is left for ParseAndTerm. The arguments are a,
    // 1 and 5.
    AddArgument(*node, ParseAdditive(options));
    ExpectKeyword("AND", negated ? "Expected AND operator in NOT BETWEEN operator, instead found '"
                                 : "Expected AND operator in BETWEEN operator, instead found '");
    AddArgument(*node, ParseAdditive(options));
  } else {  // IN
    NextToken();
    Expect('(', negated ? "Expected left parentheses for NOT IN operator, instead found '"
                        : "Expected left parentheses for IN operator, instead found '");
    if (IsKeyword("SELECT")) {
      // The sub-select needs both the option and a parser installed by the owner of this object;
      // with either missing the query is refused instead of being read as a list.
      if ((options & poSubSelects) == 0 || !fSubSelectParser)
        RaiseWithContext("Sub-select queries are not allowed in ");
      node->OpCode = negated ? opNotInSubSelect : opInSubSelect;
      // The sub-select is read by a callback and not through ParsePrimary, so its level is counted
      // here. The callback starts with SELECT as the current token and has to leave the closing
      // parenthesis for the check below.
      TNestingGuard nested(*this);
      AddArgument(*node, fSubSelectParser(*this, options));
    } else {
      node->OpCode = negated ? opNotInList : opInList;
      // The first item is required: IN () raises in ParsePrimary at the right parenthesis. The
      // items follow the tested operand, so a IN (1, 2) has the arguments a, 1 and 2.
      AddArgument(*node, ParseAdditive(options));
      while (IsChar(',')) {
        NextToken();
        AddArgument(*node, ParseAdditive(options));
      }
    }
    Expect(')', negated ? "Expected right parentheses after NOT IN operator, instead found '"
                        : "Expected right parentheses after IN operator, instead found '");
  }
  FinishNode(*node);
  return node;
}

// Groups to the left, so 10 - 3 - 2 is (10 - 3) - 2. Operands come from the tighter multiplicative
// level, which keeps a + b * c as a + (b * c).
TExpTokenPtr TExpressionParser::ParseAdditive(uint8_t options) {
  TExpTokenPtr left = ParseMultiplicative(options);
  while (IsChar('+') || IsChar('-') || IsChar('|')) {
    std::string text = TokenText();
    // || gets the same code as +, so a later stage sees no difference between the two except in
    // the node's text.
    const uint8_t code = IsChar('-') ? opMinus : opPlus;
    if (IsChar('|')) {
      NextToken();
      if (!IsChar('|'))
        RaiseWithToken(
            "Second concatenation symbol '|' expected after first concatentation symbol, "
            "instead found '");
      text += ' ' + TokenText();
    }
    NextToken();
    TExpTokenPtr node = NewOperator(nkBinary, code, std::move(text));
    TExpTokenPtr right = ParseMultiplicative(options);
    // A first type only, taken from the left side: 1 + 2.5 starts as ftvInteger, and
    // CheckExpression computes the result type later. It must be read before left is released, as
    // the pointer is empty afterwards.
    node->DataType = left->DataType;
    node->Left = left.release();
    node->Right = right.release();
    FinishNode(*node);
    left = std::move(node);
  }
  return left;
}

// An asterisk is a multiplication here because an operand stands before it. At the place of an
// operand ParsePrimary reads it as the all-columns symbol.
TExpTokenPtr TExpressionParser::ParseMultiplicative(uint8_t options) {
  TExpTokenPtr left = ParseUnary(options);
  while (IsChar('*') || IsChar('/')) {
    TExpTokenPtr node = NewOperator(nkBinary, IsChar('*') ? opMultiply : opDivide, TokenText());
    NextToken();
    TExpTokenPtr right = ParseUnary(options);
    node->DataType = left->DataType;
    node->Left = left.release();
    node->Right = right.release();
    FinishNode(*node);
    left = std::move(node);
  }
  return left;
}

// A sign applies to one primary, so -a * b is (-a) * b, and 2 * -3 needs no parentheses. Two signs
// in a row raise, because ParsePrimary does not accept a sign.
TExpTokenPtr TExpressionParser::ParseUnary(uint8_t options) {
  if (!IsChar('+') && !IsChar('-')) return ParsePrimary(options);
  TExpTokenPtr node = NewOperator(nkUnary, IsChar('-') ? opNegate : opUnaryPlus, TokenText());
  NextToken();
  node->Left = ParsePrimary(options).release();
  node->DataType = node->Left->DataType;
  FinishNode(*node);
  return node;
}

// The names and the error code are set before the first token is read, since NextToken itself can
// raise, for example for an unclosed quote. An empty filter text raises as well: ParsePrimary
// finds no operand.
TExpTokenPtr TExpressionParser::ParseFilter(std::string_view database, std::string_view table,
                                            std::string_view text) {
  SetErrorCode(VELLUM_INVALIDFILTER);
  SetDatabaseName(database);
  SetTableName(table);
  SetContextName("filter expression");
  SetExpressionText(text);
  NextToken();
  TExpTokenPtr root = ParseExpression(kFilterParseOptions);
  // A filter is one expression. Text after it would otherwise be dropped without a word:
  // "a = 1 = 2" or "flag != 1" would filter on "a = 1" or on "flag" alone.
  if (fTokenKind != tkEnd) RaiseUnexpectedSymbol();
  return root;
}

// ---------------------------------------------------------------------------------------------
// Primaries

TExpTokenPtr TExpressionParser::ParsePrimary(uint8_t options) {
  // Each way back into ParseExpression or ParseFunction runs through this method, so one guard
  // here counts all parentheses and function calls.
  TNestingGuard nested(*this);
  switch (fTokenKind) {
    case tkInteger:
    case tkReal:
      return ParseNumber();
    case tkCharConstant:
      return ParseCharConstant();
    case tkSingleQuoted:
    case tkDoubleQuoted: {
      std::string text = TokenText();
      NextToken();
      // A quoted text followed by a period is the correlation name of a column, as in
      // "orders".total; otherwise either kind of quote gives a text constant.
      if (IsChar('.')) return ParseName(std::move(text), options);
      TExpTokenPtr node = NewExpToken();
      node->NodeKind = nkConstant;
      node->DataType = ftvString;
      node->Text = text;
      node->SetStringValue(text);
      // An empty text is the NULL text.
      node->IsNull = text.empty();
      FinishNode(*node);
      return node;
    }
    case tkBracketed: {
      std::string name = TokenText();
      NextToken();
      return ParseName(std::move(name), options);
    }
    case tkSymbol: {
      int keyword = kwNone;
      // Operators, constants and functions keep their meaning even where a column of that name
      // exists; such a column needs brackets or a correlation name in front. Words like FROM or
      // YEAR are not in the table and work as plain column names.
      for (int k = 0; k < kwKeywordCount; ++k) {
        if (IsKeyword(kKeywords[k])) {
          keyword = k;
          break;
        }
      }
      if (keyword == kwNone) {
        std::string name = TokenText();
        NextToken();
        // An unknown name before a parenthesis is reported here as a function, since ParseName
        // would accept it as a column and leave the parenthesis to cause a less helpful message.
        if (IsChar('('))
          RaiseMessage("Unknown or unexpected function '" + name + "' found in " + fContextName);
        return ParseName(std::move(name), options);
      }
      // An operator keyword at the place of an operand means that the operand is missing, as in a
      // = AND b.
      if (keyword <= kwSelect) RaiseUnexpectedSymbol();
      if (keyword == kwNull || keyword == kwTrue || keyword == kwFalse) {
        TExpTokenPtr node = NewExpToken();
        node->NodeKind = nkConstant;
        node->Text = TokenText();
        if (keyword == kwNull) {
          // NULL gets neither a type nor a value; only the mark tells it from other constants.
          node->IsNull = true;
        } else {
          node->DataType = ftvBoolean;
          // Booleans are stored in 16 bits, so the value is written with that width.
          node->SetValue<uint16_t>(keyword == kwTrue ? 1 : 0);
        }
        NextToken();
        FinishNode(*node);
        return node;
      }
      // NULL, TRUE and FALSE have returned above, so only the three date and time keywords are
      // left in this range.
      if (keyword <= kwCurrentTimestamp) return ParseDateTimeConstant(keyword);
      return ParseFunction(keyword, options);
    }
    default:
      break;
  }
  if (IsChar('(')) {
    NextToken();
    TExpTokenPtr inner = ParseExpression(options);
    Expect(')', "Right parentheses expected, instead found '");
    // Parentheses leave no node behind; the grouping lives on in the shape of the tree alone.
    return inner;
  }
  if (IsChar('*')) {
    if ((options & poAllColumns) == 0)
      RaiseWithContext("* (all columns) symbol is not allowed in ");
    TExpTokenPtr node = NewExpToken();
    node->NodeKind = nkColumn;
    node->Text = node->ColumnName = "*";
    NextToken();
    FinishNode(*node);
    return node;
  }
  if (IsChar('?')) {
    if ((options & poParameters) == 0) RaiseWithContext("Parameters are not allowed in ");
    TExpTokenPtr node = NewExpToken();
    node->NodeKind = nkConstant;
    node->Text = "?";
    // A parameter has no type or value yet, and the mark keeps it apart from a NULL constant.
    node->IsParameter = true;
    NextToken();
    FinishNode(*node);
    return node;
  }
  RaiseUnexpectedSymbol();
}

// Tries the narrowest type first: 2147483647 is an ftvInteger, 2147483648 an ftvLargeInt, and
// digits beyond 64 bits become an ftvFloat. The sign is not part of the token, so -2147483648 is a
// negation of an ftvLargeInt.
TExpTokenPtr TExpressionParser::ParseNumber() {
  const std::string text = TokenText();
  const char* first = text.data();
  const char* last = text.data() + text.size();
  TExpTokenPtr node = NewExpToken();
  node->NodeKind = nkConstant;
  node->Text = text;
  bool converted = false;
  if (fTokenKind == tkInteger) {
    int32_t value32 = 0;
    int64_t value64 = 0;
    if (auto r = std::from_chars(first, last, value32); r.ec == std::errc() && r.ptr == last) {
      node->DataType = ftvInteger;
      node->SetValue(value32);
      converted = true;
    } else if (auto r64 = std::from_chars(first, last, value64);
               r64.ec == std::errc() && r64.ptr == last) {
      node->DataType = ftvLargeInt;
      node->SetValue(value64);
      converted = true;
    }
  }
  if (!converted) {
    // The period is always the decimal separator, whatever the process locale.
    double value = 0;
    const auto r = std::from_chars(first, last, value, std::chars_format::general);
    // The whole token must be used up: for 1.2.3 the conversion stops behind 1.2 and the rest
    // makes it invalid. A number too large for a double, such as 1E999, raises here too.
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(value))
      RaiseMessage("Constant '" + text + "' is not a valid number  in " + fContextName);
    node->DataType = ftvFloat;
    node->SetValue(value);
  }
  NextToken();
  FinishNode(*node);
  return node;
}

// #65 gives the text A. The conversion skips the #, and a run of digits too long for the integer
// type fails with an error code and is refused like a value above 255.
TExpTokenPtr TExpressionParser::ParseCharConstant() {
  const std::string text = TokenText();
  unsigned code = 0;
  const auto r = std::from_chars(text.data() + 1, text.data() + text.size(), code);
  if (r.ec != std::errc() || code > 255)
    RaiseMessage("Character constants (#) must be within the range of 0 to 255 in " + fContextName);
  TExpTokenPtr node = NewExpToken();
  node->NodeKind = nkConstant;
  node->DataType = ftvString;
  node->Text = text;
  const char byte = static_cast<char>(code);
  // The single byte has no terminating zero behind it, so its length is passed explicitly.
  node->SetStringValue(std::string_view(&byte, 1));
  NextToken();
  FinishNode(*node);
  return node;
}

// Requires: the name's token has been consumed.
TExpTokenPtr TExpressionParser::ParseName(std::string first, uint8_t options) {
  TExpTokenPtr node = NewExpToken();
  node->NodeKind = nkColumn;
  // Text keeps the full spelling while the names are shortened, so Text is copied before the
  // string is moved from.
  if (!IsChar('.')) {
    node->Text = first;
    node->ColumnName = Cut(std::move(first));
    FinishNode(*node);
    return node;
  }
  NextToken();
  // After the period any symbol is taken as a name, keywords included, so t.Count needs no
  // brackets. Only one period is handled: in a.b.c the second one stays as the current token.
  if (IsChar('*')) {
    if ((options & poAllColumns) == 0)
      RaiseWithContext("* (all columns) symbol is not allowed in ");
  } else if (fTokenKind != tkSymbol && fTokenKind != tkBracketed && fTokenKind != tkSingleQuoted &&
             fTokenKind != tkDoubleQuoted) {
    RaiseWithToken(
        "Symbol or string expression expected after table correlation name separator '.', "
        "instead found '");
  }
  std::string column = TokenText();
  node->Text = first + '.' + column;
  node->CorrelationName = Cut(std::move(first));
  node->ColumnName = Cut(std::move(column));
  NextToken();
  FinishNode(*node);
  return node;
}

// The value is fixed when the text is parsed, so every record is compared with the same moment.
// Each occurrence reads the clock itself, so two in one expression may differ slightly.
TExpTokenPtr TExpressionParser::ParseDateTimeConstant(int keyword) {
  const std::string_view name = kKeywords[keyword];
  TExpTokenPtr node = NewExpToken();
  node->NodeKind = nkConstant;
  node->Text = TokenText();
  int32_t day = 0;
  int32_t milliseconds = 0;
  LocalNow(day, milliseconds);
  if (keyword == kwCurrentDate) {
    node->DataType = ftvDate;
    node->SetValue(day);
  } else if (keyword == kwCurrentTime) {
    node->DataType = ftvTime;
    node->SetValue(milliseconds);
  } else {
    node->DataType = ftvTimeStamp;
    // Milliseconds on the same day scale: one second after midnight on day 1 gives 86401000. The
    // day is made a double first because the product does not fit in 32 bits.
    node->SetValue(static_cast<double>(day) * 86400000.0 + milliseconds);
  }
  NextToken();
  // An empty pair of parentheses after the keyword is optional and adds nothing to the tree.
  if (IsChar('(')) {
    NextToken();
    Expect(')', "Right parentheses expected after first " + std::string(name) +
                    " function parentheses, instead found '");
  }
  FinishNode(*node);
  return node;
}

// Sets the operation code, reads the arguments in source order and gives a result type where the
// function fixes one. Arguments are mostly read by ParseAdditive, which stops before IN and other
// predicate operators: with ParseExpression, POS('a' IN b) would be taken for an IN predicate.
TExpTokenPtr TExpressionParser::ParseFunction(int keyword, uint8_t options) {
  const std::string name(kKeywords[keyword]);
  TExpTokenPtr node = NewExpToken();
  node->NodeKind = nkFunction;
  node->Text = TokenText();

  if (keyword >= kwSum) {
    static constexpr uint8_t kAggregateCodes[] = {opSum, opRunSum, opCount, opMin, opMax, opAvg};
    // The option is checked before anything is read, so an aggregate in a filter is refused
    // whatever follows it.
    if ((options & poAggregates) == 0) RaiseWithContext("Aggregate functions are not allowed in ");
    node->OpCode = kAggregateCodes[keyword - kwSum];
    NextToken();
    if (!IsChar('('))
      RaiseMessage("Left parentheses expected after aggregate function '" + node->Text +
                   "', instead found '" + TokenText() + "' in " + fContextName);
    NextToken();
    // Exactly one argument is read. COUNT(*) works through ParsePrimary and therefore needs
    // poAllColumns as well.
    AddArgument(*node, ParseAdditive(options));
    if (!IsChar(')'))
      RaiseMessage("Right parentheses expected after aggregate " + node->Text +
                   " function argument, instead found '" + TokenText() + "' in " + fContextName);
    NextToken();
    FinishNode(*node);
    return node;
  }

  NextToken();
  Expect('(', "Left parentheses expected after " + name + " keyword, instead found '");
  const std::string closeOne =
      "Right parentheses expected after " + name + " function argument, instead found '";
  const std::string closeMany =
      "Right parentheses expected after " + name + " function arguments, instead found '";
  switch (keyword) {
    case kwUpper:
    case kwLower:
    case kwLength:
    case kwAbs:
      node->OpCode = keyword == kwUpper    ? opUpper
                     : keyword == kwLower  ? opLower
                     : keyword == kwLength ? opLength
                                           : opAbs;
      node->DataType = keyword == kwLength ? ftvInteger : keyword == kwAbs ? 0 : ftvString;
      AddArgument(*node, ParseAdditive(options));
      Expect(')', closeOne);
      break;
    case kwLastAutoInc:
    case kwIdentCurrent:
      node->OpCode = keyword == kwLastAutoInc ? opLastAutoInc : opIdentCurrent;
      node->DataType = ftvInteger;
      AddArgument(*node, ParsePrimary(options));
      Expect(')', closeOne);
      break;
    case kwSubstring:
      node->OpCode = opSubstring;
      node->DataType = ftvString;
      AddArgument(*node, ParseAdditive(options));
      ExpectKeyword(
          "FROM", "FROM keyword expected after first SUBSTRING function argument, instead found '");
      AddArgument(*node, ParseAdditive(options));
      // The length is optional, so the number of arguments, two or three, tells the two forms
      // apart.
      if (IsKeyword("FOR")) {
        NextToken();
        AddArgument(*node, ParseAdditive(options));
      }
      Expect(')', closeMany);
      break;
    case kwReplace:
      node->OpCode = opReplace;
      node->DataType = ftvString;
      AddArgument(*node, ParseAdditive(options));
      ExpectKeyword("WITH",
                    "WITH keyword expected after first REPLACE function argument, instead found '");
      AddArgument(*node, ParseAdditive(options));
      ExpectKeyword("IN",
                    "IN keyword expected after second REPLACE function argument, instead found '");
      // REPLACE(a WITH b IN c) stores a, b, c, with the text to search last.
      AddArgument(*node, ParseAdditive(options));
      Expect(')', closeMany);
      break;
    case kwPos:
    case kwOccurs:
    case kwTextSearch:
    case kwTextOccurs: {
      const bool text = keyword == kwTextSearch || keyword == kwTextOccurs;
      node->OpCode = keyword == kwPos          ? opPos
                     : keyword == kwOccurs     ? opOccurs
                     : keyword == kwTextSearch ? opTextSearch
                                               : opTextOccurs;
      node->DataType = keyword == kwTextSearch   ? ftvBoolean
                       : keyword == kwTextOccurs ? ftvWord
                                                 : ftvInteger;
      AddArgument(*node, ParseAdditive(options));
      ExpectKeyword(
          "IN", "IN keyword expected after first " + name + " function argument, instead found '");
      AddArgument(*node, text ? ParsePrimary(options) : ParseAdditive(options));
      Expect(')', text ? closeOne : closeMany);
      break;
    }
    case kwCast:
      node->OpCode = opCast;
      // The value has to be added before the type is read, because ParseDataType appends its
      // numbers to the same list: CAST(a AS DECIMAL(10,2)) has the arguments a, 10 and 2.
      AddArgument(*node, ParseAdditive(options));
      ExpectKeyword("AS",
                    "AS keyword expected after first CAST function argument, instead found '");
      ParseDataType(*node, options, true);
      Expect(')', closeMany);
      break;
    case kwTrim: {
      node->DataType = ftvString;
      if (IsKeyword("LEADING")) {
        node->OpCode = opTrimLeading;
      } else if (IsKeyword("TRAILING")) {
        node->OpCode = opTrimTrailing;
      } else if (IsKeyword("BOTH")) {
        node->OpCode = opTrimBoth;
      } else {
        RaiseWithToken(
            "LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead found '");
      }
      NextToken();
      // The characters to trim come first and the text second, as written.
      AddArgument(*node, ParsePrimary(options));
      ExpectKeyword("FROM",
                    "FROM keyword expected after second TRIM function argument, instead found '");
      AddArgument(*node, ParseAdditive(options));
      Expect(')', closeMany);
      break;
    }
    case kwExtract: {
      static constexpr std::string_view kParts[] = {
          "YEAR", "MONTH", "WEEK", "DAY", "DAYOFWEEK", "DAYOFYEAR", "HOUR", "MINUTE", "SECOND"};
      node->DataType = ftvInteger;
      // The operation codes for the parts must follow opExtractYear in the order of kParts: MONTH
      // at index 1 gives opExtractYear + 1. Whole tokens are compared, so DAY does not match
      // DAYOFWEEK.
      for (size_t i = 0; i < std::size(kParts); ++i)
        if (IsKeyword(kParts[i])) node->OpCode = static_cast<uint8_t>(opExtractYear + i);
      // Relies on a new node starting with opNone; no match in the loop leaves it so.
      if (node->OpCode == opNone)
        RaiseWithToken(
            "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, or SECOND keyword "
            "expected after EXTRACT keyword, instead found '");
      NextToken();
      ExpectKeyword("FROM",
                    "FROM keyword expected after second EXTRACT function argument, instead "
                    "found '");
      AddArgument(*node, ParseAdditive(options));
      Expect(')', closeMany);
      break;
    }
    case kwRound:
      node->OpCode = opRound;
      AddArgument(*node, ParseAdditive(options));
      // The result keeps the type of the rounded value, which can be read only after the argument
      // is in place.
      node->DataType = node->Arguments[0]->DataType;
      if (IsKeyword("TO")) {
        NextToken();
        AddArgument(*node, ParsePrimary(options));
      }
      Expect(')', closeMany);
      break;
    case kwIf:
    case kwIfNull: {
      node->OpCode = keyword == kwIf ? opIf : opIfNull;
      // The condition of IF may use LIKE, BETWEEN, IN and IS NULL even where the surrounding
      // expression may not. The addition holds for the condition alone; the two results are read
      // with the original options.
      AddArgument(*node,
                  ParseExpression(keyword == kwIf ? (options | poExtendedPredicates) : options));
      // Each separator is checked by itself, so the keyword and comma forms can be mixed: IF(a
      // THEN b, c) is accepted.
      if (!IsKeyword("THEN") && !IsChar(','))
        RaiseWithToken("THEN keyword or comma expected after first " + name +
                       " function argument, instead found '");
      NextToken();
      AddArgument(*node, ParseAdditive(options));
      if (!IsKeyword("ELSE") && !IsChar(','))
        RaiseWithToken("ELSE keyword or comma expected after second " + name +
                       " function argument, instead found '");
      NextToken();
      AddArgument(*node, ParseAdditive(options));
      Expect(')', closeMany);
      break;
    }
    case kwCoalesce:
      node->OpCode = opCoalesce;
      // One argument is enough; there is no upper limit on the list here.
      AddArgument(*node, ParseAdditive(options));
      while (IsChar(',')) {
        NextToken();
        AddArgument(*node, ParseAdditive(options));
      }
      Expect(')',
             "Expected right parentheses after COALESCE expression arguments, instead found '");
      break;
    default:
      RaiseUnexpectedSymbol();
  }
  FinishNode(*node);
  return node;
}

// ---------------------------------------------------------------------------------------------
// CAST data types

namespace {

// What may stand in parentheses behind a type name: nothing, a precision with an optional scale,
// one length, or the two values of a BLOB.
enum class TTypeArguments { kNone, kPrecisionScale, kLength, kBlob };

// One spelling of a type. Several spellings may share a type and differ only in the subtype, as
// FLOAT and MONEY do.
struct TDataTypeRow {
  std::string_view keyword;
  uint8_t type;
  uint8_t subType;
  TTypeArguments arguments;
};

// Spellings are compared as whole tokens, so INT does not hide INTEGER and the order of the rows
// does not matter.
constexpr TDataTypeRow kDataTypes[] = {
    {"SMALLINT", ftvSmallInt, fstNone, TTypeArguments::kNone},
    {"WORD", ftvWord, fstNone, TTypeArguments::kNone},
    {"INTEGER", ftvInteger, fstNone, TTypeArguments::kNone},
    {"INT", ftvInteger, fstNone, TTypeArguments::kNone},
    {"LARGEINT", ftvLargeInt, fstNone, TTypeArguments::kNone},
    {"AUTOINC", ftvInteger, fstAutoInc, TTypeArguments::kNone},
    {"DECIMAL", ftvBcd, fstNone, TTypeArguments::kPrecisionScale},
    {"NUMERIC", ftvBcd, fstNone, TTypeArguments::kPrecisionScale},
    {"FLOAT", ftvFloat, fstNone, TTypeArguments::kPrecisionScale},
    {"MONEY", ftvFloat, fstMoney, TTypeArguments::kNone},
    {"CHARACTER", ftvString, fstNone, TTypeArguments::kLength},
    {"CHAR", ftvString, fstNone, TTypeArguments::kLength},
    {"VARCHAR", ftvString, fstNone, TTypeArguments::kLength},
    {"BYTES", ftvBytes, fstNone, TTypeArguments::kLength},
    {"VARBYTES", ftvBytes, fstNone, TTypeArguments::kLength},
    {"BINARY", ftvBytes, fstNone, TTypeArguments::kLength},
    {"VARBINARY", ftvBytes, fstNone, TTypeArguments::kLength},
    {"DATE", ftvDate, fstNone, TTypeArguments::kNone},
    {"TIME", ftvTime, fstNone, TTypeArguments::kNone},
    {"TIMESTAMP", ftvTimeStamp, fstNone, TTypeArguments::kNone},
    {"BOOLEAN", ftvBoolean, fstNone, TTypeArguments::kNone},
    {"BOOL", ftvBoolean, fstNone, TTypeArguments::kNone},
    {"BIT", ftvBoolean, fstNone, TTypeArguments::kNone},
    {"BLOB", ftvBlob, fstBinary, TTypeArguments::kBlob},
    {"LONGVARBINARY", ftvBlob, fstBinary, TTypeArguments::kNone},
    {"LONGVARCHAR", ftvBlob, fstMemo, TTypeArguments::kNone},
    {"MEMO", ftvBlob, fstMemo, TTypeArguments::kNone},
    {"GRAPHIC", ftvBlob, fstGraphic, TTypeArguments::kNone},
};

}  // namespace

// Writes the type and subtype into the node and appends the numbers in parentheses to its
// arguments, behind whatever is already there. lenient lets a type with a length stand without
// one, as in CAST(a AS VARCHAR).
void TExpressionParser::ParseDataType(TExpToken& node, uint8_t options, bool lenient) {
  const TDataTypeRow* row = nullptr;
  for (const TDataTypeRow& candidate : kDataTypes) {
    if (IsKeyword(candidate.keyword)) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) RaiseWithToken("SQL data type keyword expected, instead found '");
  const std::string keyword(row->keyword);
  node.DataType = row->type;
  node.SubType = row->subType;
  NextToken();
  // A parenthesis behind such a type is not consumed, so CAST(a AS INTEGER(5)) raises where the
  // caller expects the closing one.
  if (row->arguments == TTypeArguments::kNone) return;

  const std::string comma = "Comma expected after first " + keyword + " argument, instead found '";
  const std::string close =
      "Right parentheses expected after " + keyword + " data type arguments, instead found '";
  if (!IsChar('(')) {
    // Only a missing length can be an error; precision, scale and the BLOB values may be left out
    // in either mode.
    if (row->arguments == TTypeArguments::kLength && !lenient)
      RaiseWithToken("Left parentheses expected after " + keyword + " data type, instead found '");
    return;
  }
  NextToken();
  AddArgument(node, ParsePrimary(options));
  switch (row->arguments) {
    case TTypeArguments::kLength:
      break;
    case TTypeArguments::kPrecisionScale:
      // DECIMAL(10) is complete with one argument, so no scale is added and a reader must check
      // the argument count.
      if (IsChar(')')) break;
      Expect(',', comma);
      AddArgument(node, ParsePrimary(options));
      break;
    case TTypeArguments::kBlob:
      Expect(',', comma);
      AddArgument(node, ParsePrimary(options));
      // With explicit values the table's fstBinary no longer applies; the two values remain
      // available only as arguments.
      node.SubType = fstNone;
      break;
    case TTypeArguments::kNone:
      break;
  }
  Expect(')', close);
}

}  // namespace vellum
