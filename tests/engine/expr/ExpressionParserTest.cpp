/*
 * Checks the expression parser from source text to finished tree: scanning, precedence, function
 * and data type syntax, constant values, error messages, size limits and use from several threads.
 * Most tests go through Parse, which loads a text, reads the first token and parses one
 * expression; Tree and Error turn its result into a string for tables of cases to compare. Because
 * trees are compared as DumpTree strings, operator numbers and data types are pinned along with
 * the shape. The fixture compares the node pool's outstanding count before and after a test, so
 * roots must be released when the test body ends.
 */
#include "engine/expr/ExpressionParser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "engine/expr/ExpressionTreeDump.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/support/EngineError.h"

namespace vellum {
namespace {

// Does not contain poSubSelects, so the sub-select test can use it both as the base of a set that
// allows sub-selects and as a set that refuses them.
constexpr uint8_t kAll = poAggregates | poAllColumns | poExtendedPredicates | poParameters;

// A parser set up as the cursor sets it up for a filter of the guide's book table.
void SetUpFilterParser(TExpressionParser& parser) {
  // A raised error carries this code together with the two names set below; Parse checks all three
  // whenever a text fails.
  parser.SetErrorCode(VELLUM_INVALIDFILTER);
  parser.SetDatabaseName("Memory");
  parser.SetTableName("book");
  // This name ends the composed messages, which is why the expected texts finish with "in filter
  // expression". Changing it here would break the error tables below.
  parser.SetContextName("filter expression");
}

// One of the two members tells the outcome: after an error the root stays null, and after success
// the error stays empty. Callers test the error before they touch the root.
struct TParsed {
  TExpTokenPtr root;
  std::string error;  // the reason of the raised error, empty when parsing succeeded
};

// Uses a new parser for each call, so no scanner state passes from one case to the next. An engine
// error is caught and handed back as text, which lets a table go on to its next row. The default
// options allow the extended predicates but refuse aggregates, the all-columns symbol, parameters
// and sub-selects, as the error tables show.
TParsed Parse(std::string_view text, uint8_t options = kFilterParseOptions,
              TExpressionParser::TSubSelectParser subSelect = nullptr) {
  TExpressionParser parser(nullptr);
  SetUpFilterParser(parser);
  parser.SetSubSelectParser(std::move(subSelect));
  TParsed result;
  try {
    // The order matters: the text has to be set before scanning, and ParseExpression starts from
    // the current token, so NextToken must have loaded the first one. Text left after the first
    // expression is not refused on this path; ParseFilter does that.
    parser.SetExpressionText(text);
    parser.NextToken();
    result.root = parser.ParseExpression(options);
  } catch (const EVellumEngineError& e) {
    // These checks run for each failing text, so the error tables also prove that the code and
    // names given to the parser reach the exception.
    EXPECT_EQ(e.ErrorCode, VELLUM_INVALIDFILTER);
    EXPECT_EQ(e.ErrorTableName, "book");
    EXPECT_EQ(e.ErrorDatabaseName, "Memory");
    // This is the bare reason. The longer text from what(), with the error number and the table in
    // front, is checked in the ParseFilter test.
    result.error = e.ErrorMessage;
  }
  return result;
}

// A failed parse comes back as "error: " and its reason, so a row that unexpectedly fails shows
// why in the mismatch instead of reading a null root.
std::string Tree(std::string_view text, uint8_t options = kFilterParseOptions) {
  TParsed parsed = Parse(text, options);
  return parsed.error.empty() ? DumpTree(parsed.root.get()) : "error: " + parsed.error;
}

// The mirror of Tree for texts that must fail: one that parses after all returns "parsed: " and
// its tree, which cannot equal an expected message.
std::string Error(std::string_view text, uint8_t options = kFilterParseOptions) {
  TParsed parsed = Parse(text, options);
  return parsed.error.empty() ? "parsed: " + DumpTree(parsed.root.get()) : parsed.error;
}

// Every test leaves the pool as it found it: no node of a failed parse survives.
class ExpressionParser : public ::testing::Test {
 protected:
  // Takes the current count as the base instead of expecting zero, so nodes already handed out
  // before the test do not disturb the check.
  void SetUp() override { fOutstanding = ExpTokenStack().OutstandingCount(); }
  // Runs after the test body has returned and its local roots are gone. A root kept alive beyond
  // the body, or a node lost when an error unwinds a half-built tree, shows up here as a
  // difference.
  void TearDown() override { EXPECT_EQ(ExpTokenStack().OutstandingCount(), fOutstanding); }

 private:
  size_t fOutstanding = 0;
};

// Rows that leave out the last member get the filter options, so an explicit value marks a case
// that depends on other options.
struct TTreeCase {
  const char* text;
  const char* tree;
  uint8_t options = kFilterParseOptions;
};

// The dumps show precedence by nesting. In "a = 1 OR b = 2 AND c = 3" the root is OR and the AND
// is its right child, so AND binds tighter; "1 - 2 - 3" gives the inner minus over 1 and 2 as left
// child, so equal operators group to the left. In "a BETWEEN 1 AND 2 AND b" the first AND belongs
// to the predicate and the second becomes the root.
TEST_F(ExpressionParser, BuildsTreesOfOperatorsAndPredicates) {
  // In a dump, col is a column, c with a number is a constant of that data type, the number after
  // # tells operators apart, and the one after the colon is the data type of the result.
  // "=#3:4(col(a), c6(1))" is thus operator 3 with result type 4 over column a and the integer 1.
  // A column has no known type here, so a || 'x' yields type 0, while 'x' || b takes type 1 from
  // its left operand. Operator text keeps the spelling of the source, but two-character operators
  // are joined with a blank.
  const TTreeCase cases[] = {
      {R"(TEXTSEARCH("guide words" IN text))", "TEXTSEARCH#69:4(c1(guide words), col(text))"},
      {"textsearch('x' in [text])", "textsearch#69:4(c1(x), col(text))"},
      {"a = 1 OR b = 2 AND c = 3",
       "OR#11:4(=#3:4(col(a), c6(1)), AND#10:4(=#3:4(col(b), c6(2)), =#3:4(col(c), c6(3))))"},
      {"(a = 1 or b = 2) and c = 3",
       "and#10:4(or#11:4(=#3:4(col(a), c6(1)), =#3:4(col(b), c6(2))), =#3:4(col(c), c6(3)))"},
      {"a OR b OR c", "OR#11:4(OR#11:4(col(a), col(b)), col(c))"},
      {"NOT a = 1 AND b", "AND#10:4(NOT#9:4(=#3:4(col(a), c6(1))), col(b))"},
      {"-2 * 3", "*#19:6(-#15:6(c6(2)), c6(3))"},
      {"+a / 2", "/#20:0(+#16:0(col(a)), c6(2))"},
      {"1 - 2 - 3", "-#18:6(-#18:6(c6(1), c6(2)), c6(3))"},
      {"1 + 2 * 3", "+#17:6(c6(1), *#19:6(c6(2), c6(3)))"},
      {"a || 'x' | | b", "| |#17:0(| |#17:0(col(a), c1(x)), col(b))"},
      {"a <> 1", "< >#4:4(col(a), c6(1))"},
      {"a < > 1", "< >#4:4(col(a), c6(1))"},
      {"a <= 1", "< =#8:4(col(a), c6(1))"},
      {"a >= 1", "> =#7:4(col(a), c6(1))"},
      {"a < 1", "<#6:4(col(a), c6(1))"},
      {"a > 1", ">#5:4(col(a), c6(1))"},
      {"a LIKE 'ab%'", "LIKE#32:4(col(a), c1(ab%))"},
      {"a not Like 'x' || b", "not Like#43:4(col(a), | |#17:1(c1(x), col(b)))"},
      {"a BETWEEN 1 AND 2 AND b", "AND#10:4(BETWEEN#41:4(col(a), c6(1), c6(2)), col(b))"},
      {"a NOT BETWEEN 1 AND 2", "NOT BETWEEN#42:4(col(a), c6(1), c6(2))"},
      {"a IN (1, 2)", "IN#33:4(col(a), c6(1), c6(2))"},
      {"a NOT IN ('x')", "NOT IN#44:4(col(a), c1(x))"},
      {"a IS NULL", "IS NULL#3:4(col(a), c0(NULL)!null)"},
      {"a is Not null", "is Not null#4:4(col(a), c0(null)!null)"},
      // Parsing stops where the first expression ends; a chain of comparisons is not one.
      {"a = 1 b", "=#3:4(col(a), c6(1))"},
      {"a = 1 = 2", "=#3:4(col(a), c6(1))"},
      {"/* note */ a /* x */ = 1 /**/", "=#3:4(col(a), c6(1))"},
      {"\t\r\n a\x01=\x1f"
       "1",
       "=#3:4(col(a), c6(1))"},
      {"t.a", "col(t.a)@t"},
      {R"("t".[b c])", "col(t.b c)@t"},
      {"t.'c'", "col(t.c)@t"},
      {"'t'.x", "col(t.x)@t"},
      {"[my col]", "col(my col)"},
      {"[it''s \"\"q\"\"]", "col(it's \"q\")"},
      {"a_1$!@ = \xe9t\xe9", "=#3:4(col(a_1$!@), col(\xe9t\xe9))"},
      // Bracketed and quoted words are never keywords.
      {"[AND] = 'NOT'", "=#3:4(col(AND), c1(NOT))"},
      {"true", "c4(true)"},
      {"FALSE", "c4(FALSE)"},
      {"NULL", "c0(NULL)!null"},
      {"'it''s'", "c1(it's)"},
      {R"("say ""hi""")", "c1(say \"hi\")"},
      {"'say \"\"hi\"\"'", "c1(say \"\"hi\"\")"},
      {"\"it''s\"", "c1(it''s)"},
      {"''", "c1()!null"},
      {"\"\"", "c1()!null"},
      {"CURRENT_DATE", "c2(CURRENT_DATE)"},
      {"current_time()", "c10(current_time)"},
      {"CURRENT_TIMESTAMP ( ) = a", "=#3:4(c11(CURRENT_TIMESTAMP), col(a))"},
      {"*", "col(*)", poAllColumns},
      {"t.*", "col(t.*)@t", poAllColumns},
      {"a = ?", "=#3:4(col(a), c0(?)?)", poParameters},
  };
  // The comparison does not stop the loop, so one run reports each row that differs, with its
  // source text.
  for (const TTreeCase& c : cases) EXPECT_EQ(Tree(c.text, c.options), c.tree) << c.text;
}

// Separating words such as FROM, WITH, IN and TO leave no node; the operands stay in the order
// written, so REPLACE('x' WITH 'y' IN a) holds x, y and then a. The side of TRIM and the field of
// EXTRACT are not arguments either: they select the operator number, 50, 51 or 52 for LEADING,
// TRAILING and BOTH, and 55 for YEAR against 63 for SECOND.
TEST_F(ExpressionParser, BuildsFunctionNodes) {
  // Aggregates have to be allowed explicitly, and the COUNT(*) row adds poAllColumns for its star.
  // IF and IFNULL are written here with THEN and ELSE or with commas, and both spellings give the
  // same kind of node.
  const TTreeCase cases[] = {
      {"UPPER(a) = LOWER('X')", "=#3:4(UPPER#36:1(col(a)), LOWER#37:1(c1(X)))"},
      {"LENGTH(a || b)", "LENGTH#53:6(| |#17:0(col(a), col(b)))"},
      {"SUBSTRING(a FROM 1 FOR 2)", "SUBSTRING#46:1(col(a), c6(1), c6(2))"},
      {"substring(a from 2)", "substring#46:1(col(a), c6(2))"},
      {"REPLACE('x' WITH 'y' IN a)", "REPLACE#47:1(c1(x), c1(y), col(a))"},
      {"POS('x' IN a)", "POS#48:6(c1(x), col(a))"},
      {"OCCURS('x' IN a)", "OCCURS#49:6(c1(x), col(a))"},
      {"TRIM(LEADING 'x' FROM a)", "TRIM#50:1(c1(x), col(a))"},
      {"TRIM(trailing 'x' FROM a)", "TRIM#51:1(c1(x), col(a))"},
      {"TRIM(BOTH ' ' FROM a || b)", "TRIM#52:1(c1( ), | |#17:0(col(a), col(b)))"},
      {"EXTRACT(YEAR FROM d)", "EXTRACT#55:6(col(d))"},
      {"EXTRACT(dayofweek FROM d)", "EXTRACT#59:6(col(d))"},
      {"EXTRACT(SECOND FROM d)", "EXTRACT#63:6(col(d))"},
      {"ABS(-a)", "ABS#67:0(-#15:0(col(a)))"},
      {"ROUND(1.5 TO 2)", "ROUND#68:7(c7(1.5), c6(2))"},
      {"ROUND(a)", "ROUND#68:0(col(a))"},
      {"IF(a = 1 THEN 'x' ELSE 'y')", "IF#64:0(=#3:4(col(a), c6(1)), c1(x), c1(y))"},
      // The condition of IF may use the extended predicates whatever the options.
      {"IF(a LIKE 'x', 1, 2)", "IF#64:0(LIKE#32:4(col(a), c1(x)), c6(1), c6(2))", 0},
      {"IFNULL(a, 0, a)", "IFNULL#66:0(col(a), c6(0), col(a))"},
      {"COALESCE(a, b, 'z')", "COALESCE#65:0(col(a), col(b), c1(z))"},
      {"COALESCE(a)", "COALESCE#65:0(col(a))"},
      {"TEXTOCCURS('w*' IN text)", "TEXTOCCURS#70:12(c1(w*), col(text))"},
      {"LASTAUTOINC('book')", "LASTAUTOINC#71:6(c1(book))"},
      {"IDENT_CURRENT(book)", "IDENT_CURRENT#72:6(col(book))"},
      {"SUM(a) > 1", ">#5:4(SUM#23:0(col(a)), c6(1))", poAggregates},
      {"runsum(a)", "runsum#24:0(col(a))", poAggregates},
      {"COUNT(*)", "COUNT#25:0(col(*))", poAggregates | poAllColumns},
      {"MIN(a) + MAX(a) + AVG(a)",
       "+#17:0(+#17:0(MIN#26:0(col(a)), MAX#27:0(col(a))), AVG#28:0(col(a)))", poAggregates},
  };
  for (const TTreeCase& c : cases) EXPECT_EQ(Tree(c.text, c.options), c.tree) << c.text;
}

// CAST keeps operator 54 while the number after the colon follows the named type. Length and scale
// become extra arguments behind the value, so DECIMAL(10, 2) adds c6(10) and c6(2).
TEST_F(ExpressionParser, ReadsEveryCastDataType) {
  // Synonyms share a type, as INTEGER and INT do with 6. A number after a slash narrows the type
  // further: MONEY is 7/21 where FLOAT is plain 7. BLOB without arguments gives 3/23, but BLOB(1,
  // 2) gives plain 3 and carries the two numbers as arguments. Lengths may be left out here,
  // unlike in the strict mode tested further down.
  const TTreeCase cases[] = {
      {"CAST(a AS SMALLINT)", "CAST#54:5(col(a))"},
      {"CAST(a AS WORD)", "CAST#54:12(col(a))"},
      {"CAST(a AS INTEGER)", "CAST#54:6(col(a))"},
      {"CAST(a AS int)", "CAST#54:6(col(a))"},
      {"CAST(a AS LARGEINT)", "CAST#54:18(col(a))"},
      {"CAST(a AS AUTOINC)", "CAST#54:6/29(col(a))"},
      {"CAST(a AS DECIMAL(10, 2))", "CAST#54:8(col(a), c6(10), c6(2))"},
      {"CAST(a AS NUMERIC(10))", "CAST#54:8(col(a), c6(10))"},
      {"CAST(a AS numeric)", "CAST#54:8(col(a))"},
      {"CAST(a AS FLOAT(8, 3))", "CAST#54:7(col(a), c6(8), c6(3))"},
      {"CAST(a AS FLOAT)", "CAST#54:7(col(a))"},
      {"CAST(a AS MONEY)", "CAST#54:7/21(col(a))"},
      {"CAST(a AS CHARACTER(5))", "CAST#54:1(col(a), c6(5))"},
      {"CAST(a AS CHAR(5))", "CAST#54:1(col(a), c6(5))"},
      {"CAST(a AS VARCHAR(20))", "CAST#54:1(col(a), c6(20))"},
      {"CAST(a AS VARCHAR)", "CAST#54:1(col(a))"},
      {"CAST(a AS BYTES(4))", "CAST#54:9(col(a), c6(4))"},
      {"CAST(a AS VARBYTES(4))", "CAST#54:9(col(a), c6(4))"},
      {"CAST(a AS BINARY(4))", "CAST#54:9(col(a), c6(4))"},
      {"CAST(a AS VARBINARY(4))", "CAST#54:9(col(a), c6(4))"},
      {"CAST(a AS DATE)", "CAST#54:2(col(a))"},
      {"CAST(a AS TIME)", "CAST#54:10(col(a))"},
      {"CAST(a AS TIMESTAMP)", "CAST#54:11(col(a))"},
      {"CAST(a AS BOOLEAN)", "CAST#54:4(col(a))"},
      {"CAST(a AS BOOL)", "CAST#54:4(col(a))"},
      {"CAST(a AS BIT)", "CAST#54:4(col(a))"},
      {"CAST(a AS BLOB(1, 2))", "CAST#54:3(col(a), c6(1), c6(2))"},
      {"CAST(a AS BLOB)", "CAST#54:3/23(col(a))"},
      {"CAST(a AS LONGVARBINARY)", "CAST#54:3/23(col(a))"},
      {"CAST(a AS LONGVARCHAR)", "CAST#54:3/22(col(a))"},
      {"CAST(a AS MEMO)", "CAST#54:3/22(col(a))"},
      {"CAST(a AS GRAPHIC)", "CAST#54:3/26(col(a))"},
  };
  for (const TTreeCase& c : cases) EXPECT_EQ(Tree(c.text, c.options), c.tree) << c.text;
}

// A constant is checked in two respects: the data type chosen for it and the bytes stored in its
// value buffer, which must be read back with the matching C++ type.
TEST_F(ExpressionParser, GivesConstantsTheirTypesAndValues) {
  struct TNumberCase {
    const char* text;
    uint8_t type;
    double value;
  };
  // The whole numbers sit on both sides of each switch of type: 2147483647 is the largest 32-bit
  // integer, and one more moves to the 64-bit type; 9223372036854775807 is the largest 64-bit
  // integer, and one more becomes a float. A decimal point or an exponent makes a float whatever
  // the size, so 1e3 is not stored as an integer.
  const TNumberCase numbers[] = {
      {"2147483647", ftvInteger, 2147483647.0},
      {"0", ftvInteger, 0},
      {"2147483648", ftvLargeInt, 2147483648.0},
      {"9223372036854775807", ftvLargeInt, 9223372036854775807.0},
      {"9223372036854775808", ftvFloat, 9223372036854775808.0},
      {"1.5", ftvFloat, 1.5},
      {".5", ftvFloat, 0.5},
      {"1e3", ftvFloat, 1000},
      {"2.5E-1", ftvFloat, 0.25},
      {"1E+3", ftvFloat, 1000},
  };
  for (const TNumberCase& c : numbers) {
    TParsed parsed = Parse(c.text);
    // Has to stop the test on failure, because the next line dereferences the root, which is null
    // after an error.
    ASSERT_TRUE(parsed.error.empty()) << c.text << ": " << parsed.error;
    const TExpToken& node = *parsed.root;
    EXPECT_EQ(node.DataType, c.type) << c.text;
    // The node keeps the number as written: "1E+3" stays in the text although the stored value is
    // 1000.
    EXPECT_EQ(node.Text, c.text);
    // Values are brought to double so that one table serves the three storage types. The size is
    // checked first, since reading with the wrong width would give another number.
    double value = 0;
    if (c.type == ftvInteger) {
      EXPECT_EQ(node.ValueSize, 4);
      value = node.ValueAs<int32_t>();
    } else if (c.type == ftvLargeInt) {
      EXPECT_EQ(node.ValueSize, 8);
      value = static_cast<double>(node.ValueAs<int64_t>());
    } else {
      EXPECT_EQ(node.ValueSize, 8);
      value = node.ValueAs<double>();
    }
    EXPECT_EQ(value, c.value) << c.text;
  }
  // The table cannot settle this value: as a double, 9223372036854775807 rounds to
  // 9223372036854775808. Reading the 64-bit integer directly shows that no digit was lost.
  EXPECT_EQ(Parse("9223372036854775807").root->ValueAs<int64_t>(), INT64_MAX);

  TParsed text = Parse("'it''s'");
  EXPECT_EQ(text.root->StringValue(), "it's");
  // The size is one more than the four characters of it's, whereas StringValue returns just the
  // characters.
  EXPECT_EQ(text.root->ValueSize, 5);
  EXPECT_FALSE(text.root->IsNull);

  TParsed character = Parse("#65");
  EXPECT_EQ(character.root->DataType, ftvString);
  EXPECT_EQ(character.root->StringValue(), "A");
  // The digits are read as decimal and a leading zero is accepted, so #0255 is the single byte
  // 255, the top of the permitted range.
  EXPECT_EQ(Parse("#0255").root->StringValue(), "\xff");

  TParsed yes = Parse("TRUE");
  // Boolean constants are stored as 16-bit numbers, 1 for true and 0 for false, so they must be
  // read as uint16_t.
  EXPECT_EQ(yes.root->ValueAs<uint16_t>(), 1);
  EXPECT_EQ(yes.root->ValueSize, 2);
  EXPECT_EQ(Parse("false").root->ValueAs<uint16_t>(), 0);

  // A long text grows the value buffer in 256-byte steps.
  const std::string longText(300, 'x');
  TParsed big = Parse("'" + longText + "'");
  EXPECT_EQ(big.root->StringValue(), longText);
  // The 300 characters do not fit into one step of 256, so the buffer takes two: 2 * 256 = 512.
  EXPECT_EQ(big.root->Value.size(), 512u);
}

// The parser reads the clock itself, so no exact value can be expected. Times taken before and
// after the three parses give the range in which the results must lie.
TEST_F(ExpressionParser, TakesCurrentDateAndTimeWhenParsing) {
  const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  TParsed date = Parse("CURRENT_DATE");
  TParsed time = Parse("CURRENT_TIME");
  TParsed stamp = Parse("CURRENT_TIMESTAMP()");
  const auto after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // A failed parse leaves its root null, so this must hold before the values below are read.
  ASSERT_TRUE(date.root && time.root && stamp.root);

  // Day numbers count 1 January 0001 as day 1, so 1 January 1970 is day 719163.
  auto dayOf = [](time_t t) {
    tm local{};
    // Converts to local time, so the expected day changes at local midnight, not at midnight UTC.
    localtime_r(&t, &local);
    using namespace std::chrono;
    // The tm fields are offset: years count from 1900 and months from 0, while the chrono types
    // want the calendar values.
    const year_month_day ymd{year{local.tm_year + 1900}, month{unsigned(local.tm_mon + 1)},
                             day{unsigned(local.tm_mday)}};
    // sys_days counts from 1 January 1970 as 0, so that day gives 0 + 719163 and 2 January 1970
    // gives 719164.
    return static_cast<int32_t>(sys_days{ymd}.time_since_epoch().count() + 719163);
  };
  const int32_t day = date.root->ValueAs<int32_t>();
  // Two bounds instead of one equality, because midnight may pass between the two clock readings;
  // on other runs both bounds are the same day.
  EXPECT_GE(day, dayOf(before));
  EXPECT_LE(day, dayOf(after));
  const int32_t ms = time.root->ValueAs<int32_t>();
  EXPECT_GE(ms, 0);
  // The time is in milliseconds since midnight, and a day has 24 * 60 * 60 * 1000 = 86400000 of
  // them, so that value itself is already out of range.
  EXPECT_LT(ms, 86400000);
  const double timestamp = stamp.root->ValueAs<double>();
  // A timestamp joins the two forms above in one double: the day number times 86400000, plus the
  // milliseconds of that day. The lower bound is therefore the start of the first day and the
  // upper bound the start of the day after the last.
  EXPECT_GE(timestamp, dayOf(before) * 86400000.0);
  EXPECT_LT(timestamp, (dayOf(after) + 1) * 86400000.0);
}

// The message is compared as a whole, so a change of wording or spacing in the parser has to be
// repeated in these tables.
struct TErrorCase {
  const char* text;
  const char* message;
  uint8_t options = kFilterParseOptions;
};

// Messages that name the offending token quote the one at which parsing stopped; at the end of the
// text that token is empty, which gives instead found ''. For an unclosed literal the quoted part
// is the front of what was scanned, 'ab' for 'abcd.
TEST_F(ExpressionParser, RaisesTheComposedMessageForEverySyntaxError) {
  // Some rows pin the order of checks. With options 0, "a NOT x" complains about extended
  // predicates, since the option is tested before the word after NOT; with the filter options the
  // same shape reports the unexpected word. "1e" and "1.2.3" are scanned as one token and fail
  // when converted, and 1e999 is refused because it exceeds a double. A sign or NOT cannot
  // directly follow another, so "- -2" and "NOT NOT a" fail.
  const TErrorCase cases[] = {
      // Scanning.
      {"/* open", "Missing ending comment slash and asterisk in filter expression"},
      {"a = 'abcd", "Missing single quote after 'ab' in filter expression"},
      {"a = \"abcd", "Missing double quote after 'ab' in filter expression"},
      {"[abcd", "Missing right bracket after 'ab' in filter expression"},
      {"'", "Missing single quote after '' in filter expression"},
      // The token after an expression is scanned to see that the expression ends there.
      {"a = 1 /* open", "Missing ending comment slash and asterisk in filter expression"},
      // Operators and predicates.
      {"a | b",
       "Second concatenation symbol '|' expected after first concatentation symbol, instead "
       "found 'b' in filter expression"},
      {"a LIKE 'x%'",
       "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in filter "
       "expression",
       0},
      {"a BETWEEN 1 AND 2",
       "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in filter "
       "expression",
       poAggregates},
      {"a IN (1)",
       "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in filter "
       "expression",
       0},
      {"a IS NULL",
       "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in filter "
       "expression",
       0},
      {"a NOT x",
       "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in filter "
       "expression",
       0},
      {"a BETWEEN 1 OR 2",
       "Expected AND operator in BETWEEN operator, instead found 'OR' in filter expression"},
      {"a NOT BETWEEN 1 OR 2",
       "Expected AND operator in NOT BETWEEN operator, instead found 'OR' in filter expression"},
      {"a IN 1",
       "Expected left parentheses for IN operator, instead found '1' in filter expression"},
      {"a IN (1, 2",
       "Expected right parentheses after IN operator, instead found '' in filter expression"},
      {"a NOT IN 1",
       "Expected left parentheses for NOT IN operator, instead found '1' in filter expression"},
      {"a NOT IN (1 2)",
       "Expected right parentheses after NOT IN operator, instead found '2' in filter expression"},
      {"a IN ()", "Unknown or unexpected symbol ')' found in filter expression"},
      {"a IN (SELECT b FROM t)", "Sub-select queries are not allowed in filter expression"},
      {"a NOT b", "Unknown or unexpected symbol 'b' in filter expression"},
      {"a IS 1", "Unknown or unexpected symbol '1' found in filter expression"},
      {"a IS NOT x", "Unknown or unexpected symbol 'x' found in filter expression"},
      // Primaries.
      {"1e", "Constant '1e' is not a valid number  in filter expression"},
      {"1.2.3", "Constant '1.2.3' is not a valid number  in filter expression"},
      {"a = 1e999", "Constant '1e999' is not a valid number  in filter expression"},
      {"#256", "Character constants (#) must be within the range of 0 to 255 in filter expression"},
      {"#99999999999999999999",
       "Character constants (#) must be within the range of 0 to 255 in filter expression"},
      {"t. 1",
       "Symbol or string expression expected after table correlation name separator '.', "
       "instead found '1' in filter expression"},
      {"foo(1)", "Unknown or unexpected function 'foo' found in filter expression"},
      {"(a = 1", "Right parentheses expected, instead found '' in filter expression"},
      {"*", "* (all columns) symbol is not allowed in filter expression"},
      {"t.*", "* (all columns) symbol is not allowed in filter expression"},
      {"a = ?", "Parameters are not allowed in filter expression"},
      {"", "Unknown or unexpected symbol '' found in filter expression"},
      {"  /* only a comment */ ", "Unknown or unexpected symbol '' found in filter expression"},
      {"- -2", "Unknown or unexpected symbol '-' found in filter expression"},
      {"NOT NOT a", "Unknown or unexpected symbol 'NOT' found in filter expression"},
      {"a = AND", "Unknown or unexpected symbol 'AND' found in filter expression"},
      {"a = )", "Unknown or unexpected symbol ')' found in filter expression"},
      {"CURRENT_DATE(1",
       "Right parentheses expected after first CURRENT_DATE function parentheses, instead found "
       "'1' in filter expression"},
      {"current_time(",
       "Right parentheses expected after first CURRENT_TIME function parentheses, instead found "
       "'' in filter expression"},
      {"CURRENT_TIMESTAMP(x)",
       "Right parentheses expected after first CURRENT_TIMESTAMP function parentheses, instead "
       "found 'x' in filter expression"},
  };
  for (const TErrorCase& c : cases) EXPECT_EQ(Error(c.text, c.options), c.message) << c.text;
}

// For each function the rows break the punctuation one place further on, which proves that the
// earlier places were accepted. REPLACE fails first at the parenthesis, then at WITH, then at IN
// and last at the closing parenthesis.
TEST_F(ExpressionParser, RaisesTheFunctionPunctuationMessagesInOrder) {
  // Most messages spell the keyword in capitals whatever the source has, so numeric(10, 2 x is
  // reported as NUMERIC; aggregates are quoted as written, 'sum' and Count. BLOB needs both of its
  // numbers, so BLOB(10) fails at the closing parenthesis, whereas NUMERIC(10) is accepted in the
  // cast test.
  const TErrorCase cases[] = {
      {"UPPER a",
       "Left parentheses expected after UPPER keyword, instead found 'a' in filter expression"},
      {"UPPER(a b",
       "Right parentheses expected after UPPER function argument, instead found 'b' in filter "
       "expression"},
      {"LOWER a",
       "Left parentheses expected after LOWER keyword, instead found 'a' in filter expression"},
      {"LOWER(a b",
       "Right parentheses expected after LOWER function argument, instead found 'b' in filter "
       "expression"},
      {"LENGTH a",
       "Left parentheses expected after LENGTH keyword, instead found 'a' in filter expression"},
      {"LENGTH(a b",
       "Right parentheses expected after LENGTH function argument, instead found 'b' in filter "
       "expression"},
      {"SUBSTRING a",
       "Left parentheses expected after SUBSTRING keyword, instead found 'a' in filter expression"},
      {"SUBSTRING(a 1)",
       "FROM keyword expected after first SUBSTRING function argument, instead found '1' in filter "
       "expression"},
      {"SUBSTRING(a FROM 1 x",
       "Right parentheses expected after SUBSTRING function arguments, instead found 'x' in filter "
       "expression"},
      {"REPLACE a",
       "Left parentheses expected after REPLACE keyword, instead found 'a' in filter expression"},
      {"REPLACE(a b",
       "WITH keyword expected after first REPLACE function argument, instead found 'b' in filter "
       "expression"},
      {"REPLACE(a WITH b c",
       "IN keyword expected after second REPLACE function argument, instead found 'c' in filter "
       "expression"},
      {"REPLACE(a WITH b IN c d",
       "Right parentheses expected after REPLACE function arguments, instead found 'd' in filter "
       "expression"},
      {"POS a",
       "Left parentheses expected after POS keyword, instead found 'a' in filter expression"},
      {"POS(a b",
       "IN keyword expected after first POS function argument, instead found 'b' in filter "
       "expression"},
      {"POS(a IN b c",
       "Right parentheses expected after POS function arguments, instead found 'c' in filter "
       "expression"},
      {"OCCURS a",
       "Left parentheses expected after OCCURS keyword, instead found 'a' in filter expression"},
      {"OCCURS(a b",
       "IN keyword expected after first OCCURS function argument, instead found 'b' in filter "
       "expression"},
      {"OCCURS(a IN b c",
       "Right parentheses expected after OCCURS function arguments, instead found 'c' in filter "
       "expression"},
      {"CAST a",
       "Left parentheses expected after CAST keyword, instead found 'a' in filter expression"},
      {"CAST(a b",
       "AS keyword expected after first CAST function argument, instead found 'b' in filter "
       "expression"},
      {"CAST(a AS INT x",
       "Right parentheses expected after CAST function arguments, instead found 'x' in filter "
       "expression"},
      {"TRIM a",
       "Left parentheses expected after TRIM keyword, instead found 'a' in filter expression"},
      {"TRIM(a",
       "LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead found 'a' in "
       "filter expression"},
      {"TRIM(LEADING 'x' a",
       "FROM keyword expected after second TRIM function argument, instead found 'a' in filter "
       "expression"},
      {"TRIM(BOTH 'x' FROM a b",
       "Right parentheses expected after TRIM function arguments, instead found 'b' in filter "
       "expression"},
      {"EXTRACT a",
       "Left parentheses expected after EXTRACT keyword, instead found 'a' in filter expression"},
      {"EXTRACT(YEARS FROM a)",
       "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, or SECOND keyword expected "
       "after EXTRACT keyword, instead found 'YEARS' in filter expression"},
      {"EXTRACT(YEAR a",
       "FROM keyword expected after second EXTRACT function argument, instead found 'a' in filter "
       "expression"},
      {"EXTRACT(MONTH FROM a b",
       "Right parentheses expected after EXTRACT function arguments, instead found 'b' in filter "
       "expression"},
      {"ABS a",
       "Left parentheses expected after ABS keyword, instead found 'a' in filter expression"},
      {"ABS(a b",
       "Right parentheses expected after ABS function argument, instead found 'b' in filter "
       "expression"},
      {"ROUND a",
       "Left parentheses expected after ROUND keyword, instead found 'a' in filter expression"},
      {"ROUND(a b",
       "Right parentheses expected after ROUND function arguments, instead found 'b' in filter "
       "expression"},
      {"IF a",
       "Left parentheses expected after IF keyword, instead found 'a' in filter expression"},
      {"IF(a x",
       "THEN keyword or comma expected after first IF function argument, instead found 'x' in "
       "filter expression"},
      {"IF(a THEN b c",
       "ELSE keyword or comma expected after second IF function argument, instead found 'c' in "
       "filter expression"},
      {"IF(a, b, c d",
       "Right parentheses expected after IF function arguments, instead found 'd' in filter "
       "expression"},
      {"IFNULL a",
       "Left parentheses expected after IFNULL keyword, instead found 'a' in filter expression"},
      {"IFNULL(a x",
       "THEN keyword or comma expected after first IFNULL function argument, instead found 'x' in "
       "filter expression"},
      {"IFNULL(a, b c",
       "ELSE keyword or comma expected after second IFNULL function argument, instead found 'c' in "
       "filter expression"},
      {"IFNULL(a THEN b ELSE c d",
       "Right parentheses expected after IFNULL function arguments, instead found 'd' in filter "
       "expression"},
      {"COALESCE a",
       "Left parentheses expected after COALESCE keyword, instead found 'a' in filter expression"},
      {"COALESCE(a b",
       "Expected right parentheses after COALESCE expression arguments, instead found 'b' in "
       "filter expression"},
      {"TEXTSEARCH a",
       "Left parentheses expected after TEXTSEARCH keyword, instead found 'a' in filter "
       "expression"},
      {R"(TEXTSEARCH("guide" text))",
       "IN keyword expected after first TEXTSEARCH function argument, instead found 'text' in "
       "filter expression"},
      {R"(TEXTSEARCH("guide" IN text x)",
       "Right parentheses expected after TEXTSEARCH function argument, instead found 'x' in filter "
       "expression"},
      {"TEXTOCCURS a",
       "Left parentheses expected after TEXTOCCURS keyword, instead found 'a' in filter "
       "expression"},
      {"TEXTOCCURS('w' text)",
       "IN keyword expected after first TEXTOCCURS function argument, instead found 'text' in "
       "filter expression"},
      {"TEXTOCCURS('w' IN text x",
       "Right parentheses expected after TEXTOCCURS function argument, instead found 'x' in filter "
       "expression"},
      {"LASTAUTOINC a",
       "Left parentheses expected after LASTAUTOINC keyword, instead found 'a' in filter "
       "expression"},
      {"LASTAUTOINC('t' x",
       "Right parentheses expected after LASTAUTOINC function argument, instead found 'x' in "
       "filter expression"},
      {"IDENT_CURRENT a",
       "Left parentheses expected after IDENT_CURRENT keyword, instead found 'a' in filter "
       "expression"},
      {"IDENT_CURRENT('t' x",
       "Right parentheses expected after IDENT_CURRENT function argument, instead found 'x' in "
       "filter expression"},
      {"SUM(a)", "Aggregate functions are not allowed in filter expression"},
      {"sum a",
       "Left parentheses expected after aggregate function 'sum', instead found 'a' in filter "
       "expression",
       poAggregates},
      {"Count(a b",
       "Right parentheses expected after aggregate Count function argument, instead found 'b' in "
       "filter expression",
       poAggregates},
      // Data types.
      {"CAST(a AS DECIMAL(10 x",
       "Comma expected after first DECIMAL argument, instead found 'x' in filter expression"},
      {"CAST(a AS numeric(10, 2 x",
       "Right parentheses expected after NUMERIC data type arguments, instead found 'x' in filter "
       "expression"},
      {"CAST(a AS FLOAT(10 x",
       "Comma expected after first FLOAT argument, instead found 'x' in filter expression"},
      {"CAST(a AS FLOAT(10, 2 x",
       "Right parentheses expected after FLOAT data type arguments, instead found 'x' in filter "
       "expression"},
      {"CAST(a AS BLOB(10))",
       "Comma expected after first BLOB argument, instead found ')' in filter expression"},
      {"CAST(a AS BLOB(10, 2 x",
       "Right parentheses expected after BLOB data type arguments, instead found 'x' in filter "
       "expression"},
      {"CAST(a AS VARCHAR(10 x",
       "Right parentheses expected after VARCHAR data type arguments, instead found 'x' in filter "
       "expression"},
      {"CAST(a AS TEXT)",
       "SQL data type keyword expected, instead found 'TEXT' in filter expression"},
  };
  for (const TErrorCase& c : cases) EXPECT_EQ(Error(c.text, c.options), c.message) << c.text;
}

// Calls ParseDataType directly with false as its last argument, which makes the length of CHAR
// compulsory. CAST is more lenient: it accepts VARCHAR without a length.
TEST_F(ExpressionParser, StrictDataTypesNeedTheirLength) {
  TExpressionParser parser(nullptr);
  SetUpFilterParser(parser);
  // ParseDataType fills a node that the caller supplies instead of returning a new one, so the
  // type and its arguments are read from this node afterwards.
  TExpTokenPtr node = NewExpToken();
  parser.SetExpressionText("char x");
  // Like ParseExpression, ParseDataType begins at the current token, so the type name has to be
  // loaded first.
  parser.NextToken();
  try {
    parser.ParseDataType(*node, kFilterParseOptions, false);
    FAIL() << "a strict CHAR without its length was accepted";
  } catch (const EVellumEngineError& e) {
    EXPECT_EQ(e.ErrorMessage,
              "Left parentheses expected after CHAR data type, instead found 'x' in filter "
              "expression");
  }
  // Setting a new text starts the same parser afresh after the error, with the error code and
  // names still in place.
  parser.SetExpressionText("VarBinary(8)");
  parser.NextToken();
  parser.ParseDataType(*node, kFilterParseOptions, false);
  // The node is the one used in the failed attempt. Its dump holds type 9 and the single length 8,
  // so the attempt with CHAR left no argument behind.
  EXPECT_EQ(DumpTree(node.get()), "#0:9(c6(8))");
  // The closing parenthesis has been consumed and the token after it loaded, which is where a
  // caller carries on.
  EXPECT_EQ(parser.TokenKind(), tkEnd);
}

// ParseFilter takes the database, table and text together and needs none of the calls in
// SetUpFilterParser or a first NextToken.
TEST_F(ExpressionParser, FiltersRaiseTheFilterErrorNamingTheTable) {
  TExpressionParser parser(nullptr);
  // The comment and blank after the expression do not count as leftover text, so this filter is
  // accepted.
  EXPECT_EQ(DumpTree(parser.ParseFilter("Memory", "book", "a LIKE 'x%' /* done */ ").get()),
            "LIKE#32:4(col(a), c1(x%))");
  // A filter is one expression: text after it is refused rather than dropped.
  const struct {
    const char* text;
    const char* reason;
  } leftovers[] = {
      {"a LIKE 'x%' junk", "Unknown or unexpected symbol 'junk' found in filter expression"},
      {"a = 1 = 2", "Unknown or unexpected symbol '=' found in filter expression"},
      {"flag != 1", "Unknown or unexpected symbol '!' found in filter expression"},
  };
  for (const auto& c : leftovers) {
    try {
      parser.ParseFilter("Memory", "book", c.text);
      // Records the failure without leaving the function, so the remaining texts are still tried.
      ADD_FAILURE() << "parsed " << c.text;
    } catch (const EVellumEngineError& e) {
      EXPECT_EQ(e.ErrorMessage, c.reason) << c.text;
    }
  }
  try {
    parser.ParseFilter("Memory", "book", R"(TEXTSEARCH("guide" text))");
    FAIL() << "parsed";
  } catch (const EVellumEngineError& e) {
    // The full text puts the engine's error number and the table in front of the reason; the
    // reason alone is what ErrorMessage holds.
    EXPECT_STREQ(e.what(),
                 "Vellum Engine Error # 10051 Filter error for the table 'book' - IN keyword "
                 "expected after first TEXTSEARCH function argument, instead found 'text' in "
                 "filter expression");
    EXPECT_EQ(e.ErrorCode, VELLUM_INVALIDFILTER);
    EXPECT_EQ(e.ErrorDatabaseName, "Memory");
  }
}

// The name alone is longer than the limit, so the cut falls inside it. The words before it, with
// the opening quote, take 32 characters, which leaves room for 223 of the 400 letters; the closing
// quote and the context are lost.
TEST_F(ExpressionParser, CutsMessagesTo255Characters) {
  const std::string name(400, 'f');
  const std::string message = Error(name + "(1)");
  EXPECT_EQ(message.size(), 255u);
  EXPECT_EQ(message, ("Unknown or unexpected function '" + name).substr(0, 255));
}

// Reads tokens without parsing, so sequences that form no expression can be checked. A
// single-character token has its character code as its kind, which is why the parenthesis is
// expected as 40 and the comma as 44.
TEST_F(ExpressionParser, ScansEveryTokenKind) {
  TExpressionParser parser(nullptr);
  SetUpFilterParser(parser);
  parser.SetExpressionText(
      "abc [x''y] 'a''b' \"c\"\"d\" #65 42 4.5e+3 .5 ( ) * + , - . / < = > ? | ; \xff 7e-");
  struct TToken {
    uint8_t kind;
    const char* text;
  };
  // Brackets and quotes are stripped from the token text and doubled quotes inside are reduced to
  // one, but #65 keeps its sign. The byte 0xff must come out as 255 and not as a negative char.
  // "7e-" is still one real token, because a bad number is refused later, when it is converted.
  // The second tkEnd shows that reading on at the end stays there.
  const TToken expected[] = {
      {tkSymbol, "abc"},
      {tkBracketed, "x'y"},
      {tkSingleQuoted, "a'b"},
      {tkDoubleQuoted, "c\"d"},
      {tkCharConstant, "#65"},
      {tkInteger, "42"},
      {tkReal, "4.5e+3"},
      {tkReal, ".5"},
      {40, "("},
      {41, ")"},
      {42, "*"},
      {43, "+"},
      {44, ","},
      {45, "-"},
      {46, "."},
      {47, "/"},
      {60, "<"},
      {61, "="},
      {62, ">"},
      {63, "?"},
      {124, "|"},
      {59, ";"},
      {255, "\xff"},
      {tkReal, "7e-"},
      {tkEnd, ""},
      {tkEnd, ""},
  };
  for (const TToken& t : expected) {
    EXPECT_EQ(parser.NextToken(), t.kind) << t.text;
    EXPECT_EQ(parser.TokenText(), t.text);
  }
  // The text ends at its first zero byte.
  parser.SetExpressionText(std::string_view("a\0b", 3));
  EXPECT_EQ(parser.NextToken(), tkSymbol);
  EXPECT_EQ(parser.NextToken(), tkEnd);
  // A digit run stops at the first character that cannot continue it.
  parser.SetExpressionText("12ab 3-4");
  EXPECT_EQ(parser.NextToken(), tkInteger);
  EXPECT_EQ(parser.TokenText(), "12");
  EXPECT_EQ(parser.NextToken(), tkSymbol);
  EXPECT_EQ(parser.NextToken(), tkInteger);
  // A minus belongs to a number only in an exponent: 4.5e+3 above is one token with its sign,
  // whereas 3-4 splits after the 3.
  EXPECT_EQ(parser.NextToken(), '-');
}

TEST_F(ExpressionParser, MarksTheSourceTextOfASubExpression) {
  TExpressionParser parser(nullptr);
  SetUpFilterParser(parser);
  parser.SetExpressionText("x, a +\r\n b = 1 )");
  parser.NextToken();
  parser.NextToken();
  parser.NextToken();
  // Three tokens have been read, so the current one is a, behind "x" and the comma. The mark
  // belongs to the current token and must be set before ParseExpression moves on.
  parser.MarkStart();
  TExpTokenPtr root = parser.ParseExpression(kFilterParseOptions);
  // By now the closing parenthesis has been read ahead, yet neither it nor the blank before it is
  // part of the marked text. The line break and blank between the plus sign and b come out as one
  // blank.
  EXPECT_EQ(parser.MarkedText(), "a + b = 1");
}

// The callback stands in for a statement parser. It is called with SELECT as the current token and
// must leave the closing parenthesis unread, because the IN operator checks for that itself.
TEST_F(ExpressionParser, SubSelectsGoToTheStatementsParser) {
  auto subSelect = [](TExpressionParser& parser, uint8_t) {
    TExpTokenPtr node = NewExpToken();
    node->NodeKind = nkSubSelect;
    node->Text = parser.TokenText();
    while (parser.TokenKind() != tkEnd && parser.TokenKind() != ')') parser.NextToken();
    // A leaf counts as one level, and since this node is built by hand, its depth has to be set by
    // hand too.
    node->Depth = 1;
    return node;
  };
  constexpr uint8_t kSql = kAll | poSubSelects;
  // A sub-select gives IN its own operator number, 34 instead of the 33 of a value list; for NOT
  // IN it is 45 instead of 44.
  TParsed in = Parse("a IN (SELECT b FROM t)", kSql, subSelect);
  EXPECT_EQ(DumpTree(in.root.get()), "IN#34:4(col(a), SELECT#0:0())");
  TParsed notIn = Parse("a NOT IN (select b)", kSql, subSelect);
  EXPECT_EQ(DumpTree(notIn.root.get()), "NOT IN#45:4(col(a), select#0:0())");
  // Without the option the statement's parser is never asked.
  EXPECT_EQ(Parse("a IN (SELECT b)", kAll, subSelect).error,
            "Sub-select queries are not allowed in filter expression");
}

// Inputs of a megabyte either parse or fail with a message; none may exhaust the stack.
TEST_F(ExpressionParser, DeepNestingFailsWithAMessage) {
  const size_t megabyte = 1 << 20;
  const char* nesting =
      "Parentheses and function calls nested more than 256 levels deep in filter expression";
  const char* operators = "Operators nested more than 2048 levels deep in filter expression";

  // The opening parentheses are never closed, so the nesting error must come while descending,
  // well before the end of the text could be reported.
  EXPECT_EQ(Error(std::string(megabyte, '(')), nesting);
  std::string functions;
  while (functions.size() < megabyte) functions += "UPPER(";
  EXPECT_EQ(Error(functions), nesting);
  std::string negations;
  while (negations.size() < megabyte) negations += "NOT (";
  EXPECT_EQ(Error(negations), nesting);

  // The chain has no nesting in the text, but left grouping puts each earlier AND below the next,
  // so the tree gains a level with every link.
  std::string chain = "a = 1";
  while (chain.size() < megabyte) chain += " AND a = 1";
  EXPECT_EQ(Error(chain), operators);
  std::string sum = "1";
  while (sum.size() < megabyte) sum += "+1";
  EXPECT_EQ(Error(sum), operators);

  // Up to the limits, the same shapes parse.
  EXPECT_EQ(Tree(std::string(255, '(') + "a" + std::string(255, ')')), "col(a)");
  EXPECT_EQ(Error(std::string(256, '(') + "a" + std::string(256, ')')), nesting);
  std::string longest = "a";
  // Adds 2047 operators to the first column. Grouped to the left, they form 2047 operator levels
  // over one level of columns, a depth of exactly 2048, so the one further OR at the end of the
  // test exceeds the limit.
  for (int i = 1; i < 2048; ++i) longest += " OR a";
  TParsed parsed = Parse(longest);
  // Must stop the test on failure, since the depth is read through the root.
  ASSERT_TRUE(parsed.error.empty()) << parsed.error;
  EXPECT_EQ(parsed.root->Depth, 2048u);
  EXPECT_EQ(Error(longest + " OR a"), operators);
}

// Size alone is no reason to refuse a text: a long list, literal or comment adds width or length
// but no depth.
TEST_F(ExpressionParser, WideAndLongInputsParse) {
  const size_t megabyte = 1 << 20;
  std::string list = "a IN (1";
  size_t values = 1;
  // Starts from 7 characters and adds 2 for each value, so the loop ends at 1048577 characters
  // with 524286 values.
  while (list.size() < megabyte) {
    list += ",1";
    ++values;
  }
  TParsed in = Parse(list + ")");
  ASSERT_TRUE(in.error.empty()) << in.error;
  // The extra argument is the tested column, which stands in front of the values. They are direct
  // children of IN, so the depth stays 2: the operator and its operands.
  EXPECT_EQ(in.root->Arguments.size(), values + 1);
  EXPECT_EQ(in.root->Depth, 2u);

  const std::string words(megabyte, 'w');
  TParsed search = Parse("TEXTSEARCH('" + words + "' IN text)");
  ASSERT_TRUE(search.error.empty());
  EXPECT_EQ(search.root->Arguments[0]->StringValue(), words);

  // The asterisks in the middle must not end the comment; that takes an asterisk directly followed
  // by a slash.
  EXPECT_EQ(Tree("/*" + std::string(megabyte, '*') + "*/ a"), "col(a)");
  // The literal is never closed, so the scanner runs to the end of a megabyte, and the message
  // quoting it is still cut to 255 characters.
  EXPECT_EQ(Error("a = '" + words), ("Missing single quote after '" + words).substr(0, 255));
}

// Each call of Tree or Error builds its own parser, so the threads share no parser object. One
// text parses and one fails, so nodes are released both from finished trees and while an error
// unwinds.
TEST_F(ExpressionParser, ParsersWorkOnManyThreadsAtOnce) {
  const std::string tree =
      "AND#10:4(TEXTSEARCH#69:4(c1(a b), col(text)), IN#33:4(col(x), c6(1), c6(2), c6(3)))";
  const std::string error = "Unknown or unexpected symbol ')' found in filter expression";
  // Sized before the first thread starts and not resized afterwards. Each thread writes its own
  // element, so the counters need no lock.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < mismatches.size(); ++t) {
    // The index is captured by value because the loop variable changes while the threads run; the
    // strings and counters are captured by reference and outlive the threads, which are joined
    // below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (Tree(R"(TEXTSEARCH("a b" IN text) AND x IN (1, 2, 3))") != tree) ++mismatches[t];
        if (Error("x IN ()") != error) ++mismatches[t];
      }
    });
  }
  // Joining must come before the counters are read, and a std::thread destroyed while still
  // joinable would end the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
  // The number of idle nodes kept for reuse stays within its bound even after the many parses
  // above.
  EXPECT_LE(ExpTokenStack().IdleCount(), TExpTokenStack::kMaxIdle);
}

}  // namespace
}  // namespace vellum
