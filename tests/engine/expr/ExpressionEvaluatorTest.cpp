/*
 * Sends filter texts through parsing, type checking, preparation and evaluation over small fake
 * tables, and compares rendered values, error messages and tree shapes with expected ones. Most
 * cases are rows of text, record number and result, run once on the prepared tree and once on the
 * checked tree, because preparation may rewrite a tree but must not change its answer. Two
 * reference models stand beside the fixed cases: a regular expression for LIKE and C++ closures
 * for randomly built filters. The expected values depend closely on the four records filled in by
 * the ExpressionTable constructor, so a change there reaches through most of the tests.
 */
#include "engine/expr/ExpressionEvaluator.h"

#include <gtest/gtest.h>

#include <compare>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "FakeExpressionTable.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/storage/table/BcdValue.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/ValueConvert.h"
#include "engine/support/EngineError.h"

namespace vellum {
namespace {

using testing::TFakeExpressionTable;

// The test table: four records over every kind of field the language knows.
class ExpressionTable {
 public:
  // The field names are part of the tests: many cases rely on a quoted text such as 'a' or 'name'
  // naming a column, and on others such as 'Smith' naming none. A new field must not take a name
  // that is used as a plain text constant below.
  ExpressionTable()
      : table({F("name", ftvString, 0, 20), F("a", ftvInteger), F("b", ftvInteger),
               F("f", ftvFloat), F("d", ftvDate), F("t", ftvTime), F("ts", ftvTimeStamp),
               F("flag", ftvBoolean), F("text", ftvBlob, fstMemo), F("s", ftvSmallInt),
               F("amount", ftvBcd, 0, 0, 4), F("money", ftvFloat, fstMoney), F("big", ftvLargeInt),
               F("w", ftvWord), F("raw", ftvBytes, 0, 4), F("id", ftvInteger, fstAutoInc)}) {
    // The reference from Row() points into a growing vector, so a record has to be filled
    // completely before the next Row() call, which may move the earlier images.
    auto& r1 = Row();
    table.Set(r1, "name", "Smith");
    table.SetValue<int32_t>(r1, "a", 1);
    table.SetValue<int32_t>(r1, "b", 2);
    table.SetValue<double>(r1, "f", 1.5);
    // A leap day, which makes the day of the year 31 + 29 = 60 and lets adding one day land on 1
    // March.
    table.SetValue<int32_t>(r1, "d", EncodeDayNumber(2024, 2, 29));
    // Times are milliseconds since midnight: 13:45:30.250 is 49,530,250.
    table.SetValue<int32_t>(r1, "t", ((13 * 60 + 45) * 60 + 30) * 1000 + 250);
    // Timestamps are milliseconds too, held in a double: the day number times 86,400,000 plus ten
    // hours.
    table.SetValue<double>(r1, "ts", EncodeDayNumber(2021, 1, 3) * 86400000.0 + 10 * 3600000.0);
    table.SetValue<uint16_t>(r1, "flag", 1);
    table.Set(r1, "text", "The quick brown fox jumps over the lazy dog");
    table.SetValue<int16_t>(r1, "s", -5);
    uint8_t bcd[kBcdStoredLength];
    // The integer carries four implied decimals, so 123456 is stored as 12.3456.
    CurrencyToBcd(123456, bcd);
    table.Set(r1, "amount", std::string_view(reinterpret_cast<const char*>(bcd), sizeof bcd));
    table.SetValue<double>(r1, "money", 10.25);
    // Does not fit 32 bits, so a result cut down to a plain integer anywhere on the way would
    // show.
    table.SetValue<int64_t>(r1, "big", 5000000000LL);
    table.SetValue<uint16_t>(r1, "w", 65535);
    // The explicit length keeps the zero byte in the middle; without it the string would end after
    // "ab".
    table.Set(r1, "raw", std::string("ab\0d", 4));
    table.SetValue<int32_t>(r1, "id", 1);

    // A field that is not set stays NULL. Here a, f, d, flag and text are NULL while b is not,
    // which is what the NULL, IFNULL and COALESCE cases on row 2 rest on.
    auto& r2 = Row();  // mostly blank
    table.Set(r2, "name", "smithers");
    table.SetValue<int32_t>(r2, "b", 3);
    table.SetValue<int16_t>(r2, "s", 7);
    table.SetValue<int32_t>(r2, "id", 2);

    // The name is NULL here, and flag is a stored false, to be told apart from the NULL flag of
    // row 2. The memo holds nothing but stop words.
    auto& r3 = Row();
    table.SetValue<int32_t>(r3, "a", 5);
    table.SetValue<int32_t>(r3, "b", 5);
    table.SetValue<uint16_t>(r3, "flag", 0);
    table.Set(r3, "text", "and the of");
    table.SetValue<int32_t>(r3, "id", 3);

    auto& r4 = Row();
    // A literal asterisk in the data separates a partial comparison with 'Sm*', which finds rows 1
    // and 4, from an exact one, which finds row 4 alone.
    table.Set(r4, "name", "Sm*");
    table.SetValue<int32_t>(r4, "id", 4);
  }

  static TFieldDescriptor F(const std::string& name, uint8_t type, uint8_t sub = 0,
                            uint8_t size = 0, uint8_t decimals = 0) {
    return TFakeExpressionTable::Field(name, type, sub, size, decimals);
  }
  // Appends a blank record and returns it for filling. The reference holds only until the next
  // call.
  std::vector<uint8_t>& Row() {
    rows.push_back(table.NewImage());
    return rows.back();
  }

  TFakeExpressionTable table;
  std::vector<std::vector<uint8_t>> rows;
};

// Used with designated initialisers, which C++ accepts only in declaration order, so the members
// must keep theirs. With prepare off the other two have no effect, since they are handed to
// PrepareExpression alone.
struct TOptions {
  bool prepare = true;
  bool noPartialCompare = false;
  bool ignoreCase = false;
};

// The value as text: NULL, true/false, numbers, dates and times in their text forms, texts
// in quotes.
std::string Render(const TExpToken& v) {
  if (v.IsNull) return "NULL";
  switch (v.DataType) {
    case ftvBoolean:
      return v.ValueAs<uint16_t>() ? "true" : "false";
    case ftvString:
      return "'" + std::string(v.StringValue()) + "'";
    case ftvBlob:
      return "memo'" + std::string(v.StringValue()) + "'";
    case ftvSmallInt:
      return std::to_string(v.ValueAs<int16_t>());
    case ftvWord:
      return std::to_string(v.ValueAs<uint16_t>());
    case ftvInteger:
      return std::to_string(v.ValueAs<int32_t>());
    case ftvLargeInt:
      return std::to_string(v.ValueAs<int64_t>());
    case ftvFloat:
      return FloatToText(v.ValueAs<double>());
    case ftvBcd:
      return "bcd " + BcdToText(v.Value.data());
    case ftvDate:
      return DateToText(v.ValueAs<int32_t>());
    case ftvTime:
      return TimeToText(v.ValueAs<int32_t>());
    case ftvTimeStamp:
      return TimeStampToText(v.ValueAs<double>());
    case ftvBytes: {
      std::string hex = "bytes ";
      for (int i = 0; i < v.ValueSize; ++i) {
        // Two hex digits and the terminating zero that snprintf writes.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", v.Value[size_t(i)]);
        hex += two;
      }
      return hex;
    }
    default:
      return "type " + std::to_string(v.DataType);
  }
}

// The members are public because RunCases, a free function, calls Eval on the fixture. Google Test
// builds a new fixture object for each test, so the table and its count of memo reads start
// afresh.
class ExpressionTest : public ::testing::Test {
 public:
  // Parses, checks, prepares (unless told not to) and evaluates on one row (1-based); the
  // rendered value, or the reason of the raised error.
  std::string Eval(const std::string& text, int row, TOptions options = {}) {
    try {
      TExpTokenPtr tree = Checked(text);
      TExpTokenPtr prepared;
      // Points at whichever tree is to be evaluated. Both owners are declared outside the if, so
      // the prepared tree is still alive when EvaluateExpression walks it.
      const TExpToken* run = tree.get();
      if (options.prepare) {
        // The last argument is the language id. With 0, as here and in the evaluation below, texts
        // compare by their bytes.
        prepared = PrepareExpression(*tree, &t.table, LoadColumnValue, options.noPartialCompare,
                                     options.ignoreCase, 0, 0);
        run = prepared.get();
      }
      // at() throws for a row that does not exist. That is not an engine error, so the handler
      // below lets it through and the test fails instead of reporting a value.
      TExpTokenPtr value = EvaluateExpression(*run, t.rows.at(size_t(row - 1)).data(), &t.table, 0,
                                              0, LoadColumnValue);
      return Render(*value);
    } catch (const EVellumEngineError& e) {
      // Returning the message as the result lets one table of cases hold values and errors alike.
      return e.ErrorMessage;
    }
  }

  // Parses and type-checks without preparing. The tree returned can differ in shape from the text:
  // a lone TEXTSEARCH comes back as a comparison with True, and a quoted text may come back as a
  // column. Errors are raised to the caller, which Eval turns into text and other tests catch
  // themselves.
  TExpTokenPtr Checked(const std::string& text) {
    TExpressionParser parser(&t.table);
    TExpTokenPtr tree = parser.ParseFilter("Memory", "book", text);
    CheckExpression(VELLUM_INVALIDFILTER, "Memory", "book", true, true, ResolveColumn, &t.table,
                    tree, "filter expression");
    return tree;
  }

  // The rows (1-based) for which the filter is true.
  std::string Matching(const std::string& text, TOptions options = {}) {
    std::string rows;
    for (size_t r = 1; r <= t.rows.size(); ++r)
      if (Eval(text, int(r), options) == "true") rows += std::to_string(r);
    return rows;
  }

  ExpressionTable t;
};

struct TCase {
  std::string text;
  int row;
  std::string expected;
};

// Every row evaluated through the prepared tree and through the checked tree alone must give
// the same value.
void RunCases(ExpressionTest& test, const std::vector<TCase>& cases) {
  for (const TCase& c : cases) {
    EXPECT_EQ(test.Eval(c.text, c.row, {}), c.expected) << c.text << " on row " << c.row;
    EXPECT_EQ(test.Eval(c.text, c.row, {.prepare = false}), c.expected)
        << c.text << " on row " << c.row << " unprepared";
  }
}

using ExpressionCases = ExpressionTest;

TEST_F(ExpressionCases, TextSearchAndOccurs) {
  // In the count of 3 on row 1, "the*" finds "The" and "the" and "fox" adds one. The wildcard
  // makes the word count, whereas the plain stop words in "the and" are dropped; that leaves
  // nothing to look for, and an empty search is true even on a blank memo.
  RunCases(*this, {
                      {"TEXTSEARCH(\"quick fox\" IN text)", 1, "true"},
                      {"TEXTSEARCH(\"QUICK Fox\" IN text)", 1, "true"},
                      {"TEXTSEARCH(\"quick cat\" IN text)", 1, "false"},
                      {"TEXTSEARCH(\"qu* laz*\" IN text)", 1, "true"},
                      {"TEXTSEARCH(\"qui* cat*\" IN text)", 1, "false"},
                      {"TEXTSEARCH(\"the and\" IN text)", 1, "true"},  // stop words only
                      {"TEXTSEARCH(\"the and\" IN text)", 2, "true"},  // and a blank memo
                      {"TEXTSEARCH(\"\" IN text)", 3, "true"},
                      {"TEXTSEARCH(\"fox\" IN text)", 2, "false"},
                      {"TEXTSEARCH(\"fox\" IN \"text\")", 1, "true"},  // a quoted column name
                      {"NOT TEXTSEARCH(\"fox\" IN text)", 1, "false"},
                      {"TEXTSEARCH(\"fox\" IN text) AND a = 1", 1, "true"},
                      {"TEXTOCCURS(\"the* fox\" IN text)", 1, "3"},
                      {"TEXTOCCURS(\"fox\" IN text)", 2, "0"},
                  });
  // A loader of the caller's own takes the general path, with the same answers.
  auto loader = [](TExpressionOwner* owner, const uint8_t* record, TExpToken& node) {
    LoadColumnValue(owner, record, node);
  };
  for (const char* text : {"TEXTSEARCH(\"quick fox\" IN text)", "TEXTSEARCH(\"cat\" IN text)",
                           "TEXTOCCURS(\"the* fox\" IN text)"}) {
    TExpTokenPtr tree = Checked(text);
    // All four records, so that the two paths are also compared on the NULL memos of rows 2 and 4.
    for (size_t r = 0; r < t.rows.size(); ++r) {
      TExpTokenPtr general = EvaluateExpression(*tree, t.rows[r].data(), &t.table, 0, 0, loader);
      TExpTokenPtr standard =
          EvaluateExpression(*tree, t.rows[r].data(), &t.table, 0, 0, LoadColumnValue);
      EXPECT_EQ(Render(*general), Render(*standard)) << text << " on row " << r + 1;
    }
  }
  // The whole memo is read for each evaluation.
  const int before = t.table.BlobReads();
  Eval("TEXTSEARCH(\"fox\" IN text)", 1);
  EXPECT_EQ(t.table.BlobReads(), before + 1);
}

TEST_F(ExpressionCases, TextSearchNormalizedToEqualsTrue) {
  // A boolean standing alone as a condition is turned into a comparison with True, so a NULL
  // boolean follows the rules of = and gives false.
  TExpTokenPtr tree = Checked("TEXTSEARCH(\"fox\" IN text)");
  // Asserted, because the next lines follow Left and Right, which a tree of another shape might
  // not have.
  ASSERT_EQ(tree->NodeKind, nkBinary);
  EXPECT_EQ(tree->OpCode, opEqual);
  EXPECT_EQ(tree->Left->OpCode, opTextSearch);
  EXPECT_EQ(tree->Right->Text, "True");
  EXPECT_EQ(tree->Left->Parent, tree.get());
  EXPECT_EQ(tree->Left->Arguments[1]->NodeKind, nkColumn);
  EXPECT_EQ(tree->Left->Arguments[1]->FieldNumber, t.table.Number("text"));
  // Under NOT, AND and OR too, but not inside a comparison.
  tree = Checked("NOT flag OR flag");
  EXPECT_EQ(tree->Left->Left->OpCode, opEqual);
  EXPECT_EQ(tree->Right->OpCode, opEqual);
  // Wrapping here as well would give (flag = True) = FALSE; the left side has to stay the bare
  // column.
  tree = Checked("flag = FALSE");
  EXPECT_EQ(tree->Left->NodeKind, nkColumn);
  // Every node knows its parent after checking.
  tree = Checked("NOT flag AND (IF(a = 1 THEN name ELSE 'x') LIKE 'S%' OR a IN (1, b + 2))");
  // A std::function captured by reference, because a lambda held in auto could not call itself by
  // name.
  std::function<void(const TExpToken*)> walk = [&](const TExpToken* node) {
    std::vector<const TExpToken*> children = {node->Left, node->Right};
    children.insert(children.end(), node->Arguments.begin(), node->Arguments.end());
    for (const TExpToken* child : children) {
      // A unary operator leaves one side empty, and a leaf leaves both.
      if (child == nullptr) continue;
      EXPECT_EQ(child->Parent, node) << child->Text;
      walk(child);
    }
  };
  // The walk compares children with their parents, so the root, which has no parent, needs its own
  // check.
  EXPECT_EQ(tree->Parent, nullptr);
  walk(tree.get());
}

TEST_F(ExpressionCases, NullRules) {
  // Conditions have two outcomes, not three. = NULL is true for a NULL value and <> NULL is its
  // exact opposite, while ordering against NULL is false either way: on row 2 both a < 10 and a >=
  // 10 are false, so NOT (a < 10) is not the same as a >= 10. Adding NULL to a number gives NULL,
  // but adding it to a text leaves the text as it was.
  RunCases(*this, {
                      {"a = NULL", 2, "true"},
                      {"a = NULL", 1, "false"},
                      {"a <> NULL", 1, "true"},
                      {"a <> NULL", 2, "false"},
                      {"a IS NULL", 2, "true"},
                      {"a IS NOT NULL", 2, "false"},
                      {"NOT flag", 2, "true"},  // a NULL boolean
                      {"NOT flag", 1, "false"},
                      {"NOT flag", 3, "true"},
                      {"a < 10", 2, "false"},
                      {"a >= 10", 2, "false"},
                      {"name < 'A'", 3, "true"},  // a NULL text is the empty text
                      {"1 = NULL", 1, "false"},
                      {"a + NULL", 1, "NULL"},
                      {"name + NULL", 1, "'Smith'"},
                      {"a IN (NULL, 5)", 2, "true"},
                      {"a IN (1, 5)", 2, "false"},
                      {"LENGTH(name)", 3, "NULL"},
                  });
  // A NULL constant is accepted on the right of a comparison but not on the left.
  EXPECT_EQ(Eval("NULL = 1", 1),
            "Type mismatch between constant 'NULL' and constant '1' in filter expression");
  // Rows 2 and 4 are the ones without a value for a.
  EXPECT_EQ(Matching("a = NULL"), "24");
}

TEST_F(ExpressionCases, TextConstantsNamingColumns) {
  // A single-quoted text becomes a column only if it names one and the other side is not already a
  // column or a function over one. So 'a' = 1 compares column a with 1, while name = 'name'
  // compares the column with four letters.
  RunCases(*this, {
                      {"'a' = 1", 1, "true"},           // 'a' is the column a
                      {"'name' = 'Smith'", 1, "true"},  // 'Smith' names no column
                      {"name = 'name'", 1, "false"},    // two columns: the text stays a text
                      {"name = 'name'", 4, "false"},
                      {"'name' = 'name'", 1, "false"},       // both texts: the left is the column
                      {"UPPER(name) = 'name'", 1, "false"},  // a function over a column
                      {"'b' + 1", 1, "3"},
                  });
  // The left side is a column already, so 'b' stays a text although a column b exists, and an
  // integer cannot be compared with a text.
  EXPECT_EQ(Eval("a = 'b'", 1),
            "Type mismatch between column 'a' and constant 'b' in filter expression");
  TExpTokenPtr tree = Checked("'name' = 'name'");
  EXPECT_EQ(tree->Left->NodeKind, nkColumn);
  // The mark records that the column was written as a text. Evaluation uses it when there is no
  // loader to read the column with.
  EXPECT_TRUE(tree->Left->WasText);
  EXPECT_EQ(tree->Right->NodeKind, nkConstant);
  EXPECT_EQ(tree->Right->DataType, ftvString);
}

TEST_F(ExpressionCases, LikeAndFilterStringComparisons) {
  // A NULL name matches no pattern, not even '%', and NOT LIKE is the plain opposite, so it is
  // true on row 3. LIKE respects case: 'Sm%' finds Smith but not smithers.
  RunCases(*this, {
                      {"name LIKE 'Sm%'", 1, "true"},
                      {"name LIKE 'Sm%'", 2, "false"},
                      {"name LIKE '%th'", 1, "true"},
                      {"name LIKE '%ith%'", 2, "true"},
                      {"name LIKE 'S_ith'", 1, "true"},
                      {"name LIKE 'S_ith'", 2, "false"},
                      {"name NOT LIKE 'Sm%'", 2, "true"},
                      {"name NOT LIKE 'Sm%'", 3, "true"},  // NULL text: NOT LIKE is true
                      {"name LIKE '%'", 3, "false"},
                      {"name LIKE 'Sm%%'", 1, "true"},
                      {"name = 'smith'", 1, "false"},
                  });
  // LIKE 'ab%' becomes a comparison of the first two characters; '%ab' stays a LIKE.
  TExpTokenPtr tree = Checked("name LIKE 'Sm%'");
  // Three conditions make the rewrite possible: the fixed text stands first, it has no underscore,
  // and the percent sign ends the pattern. What is left is "Sm" with a compare length of 2.
  TExpTokenPtr prepared = PrepareExpression(*tree, &t.table, LoadColumnValue, false, false, 0, 0);
  EXPECT_EQ(prepared->NodeKind, nkStringCompare);
  EXPECT_EQ(prepared->CompareLength, 2);
  EXPECT_EQ(prepared->Right->StringValue(), "Sm");
  EXPECT_FALSE(prepared->IgnoreCase);
  tree = Checked("name LIKE '%Sm'");
  prepared = PrepareExpression(*tree, &t.table, LoadColumnValue, false, false, 0, 0);
  EXPECT_EQ(prepared->NodeKind, nkExtendedPredicate);
  // The underscore stands for any character, so comparing leading characters cannot replace this
  // pattern even though it ends in a percent sign.
  tree = Checked("name LIKE 'S_%'");
  prepared = PrepareExpression(*tree, &t.table, LoadColumnValue, false, false, 0, 0);
  EXPECT_EQ(prepared->NodeKind, nkExtendedPredicate);
  // With UPPER on both sides the comparison is marked as ignoring case, and the right side, which
  // reads no column, becomes the constant "X".
  tree = Checked("UPPER(name) = UPPER('x')");
  prepared = PrepareExpression(*tree, &t.table, LoadColumnValue, false, false, 0, 0);
  EXPECT_TRUE(prepared->IgnoreCase);
  EXPECT_EQ(prepared->Right->NodeKind, nkConstant);  // computed once
  EXPECT_EQ(prepared->Right->StringValue(), "X");

  // The filter's options.
  EXPECT_EQ(Matching("name = 'smith'", {.ignoreCase = true}), "1");
  EXPECT_EQ(Matching("name = 'SMITHERS'", {.ignoreCase = true}), "2");
  EXPECT_EQ(Matching("name = 'sm*'", {.ignoreCase = true}), "124");
  EXPECT_EQ(Matching("name = 'Sm*'"), "14");
  EXPECT_EQ(Matching("name = 'Sm*'", {.noPartialCompare = true}), "4");
  EXPECT_EQ(Matching("name = '*Sm'"), "");   // a leading asterisk is literal
  EXPECT_EQ(Matching("name = 'S*m*'"), "");  // so is one before the trailing run
  // The opposite of rows 1 and 4. Row 3 is among the matches because a NULL name is unequal to any
  // constant.
  EXPECT_EQ(Matching("name <> 'Sm*'"), "23");
}

TEST_F(ExpressionCases, ArithmeticAndTypes) {
  // What an integer means depends on the other operand: added to a date or a timestamp it is days,
  // added to a time it is milliseconds, so t + 1000 moves on by one second. Dividing integers
  // gives a float, and dividing by zero gives NULL without an error. For ts - d the exact distance
  // is about -1151.58 days, which comes out as the whole number -1152.
  RunCases(*this, {
                      {"a + b", 1, "3"},
                      {"a - b", 1, "-1"},
                      {"a * b", 1, "2"},
                      {"a / b", 1, "0.5"},
                      {"a / 0", 1, "NULL"},
                      {"a + f", 1, "2.5"},
                      {"big + a", 1, "5000000001"},
                      {"s + w", 1, "65530"},
                      {"-s", 1, "5"},
                      {"+w", 1, "65535"},
                      {"name || 'X'", 1, "'SmithX'"},
                      {"name + name", 3, "NULL"},
                      {"money * 2", 1, "20.5"},
                      {"amount + 1", 1, "bcd 13.3456"},
                      {"amount * f", 1, "18.5184"},
                      {"d + 1", 1, "2024-03-01"},
                      {"1 + d", 1, "2024-03-01"},
                      {"d - 60", 1, "2023-12-31"},
                      {"d - CAST('2024-01-01' AS DATE)", 1, "59"},
                      {"'2024-03-01' - d", 1, "1"},
                      {"d = '2024-02-29'", 1, "true"},
                      {"d > '2024-02-28'", 1, "true"},
                      {"d BETWEEN '2024-01-01' AND '2024-12-31'", 1, "true"},
                      {"d IN ('2024-02-29')", 1, "true"},
                      {"t + 1000", 1, "13:45:31.250"},
                      {"t - t", 1, "0"},
                      {"t > '12:00'", 1, "true"},
                      {"ts + 1", 1, "2021-01-04 10:00:00"},
                      {"ts - d", 1, "-1152"},
                      {"ts - ts", 1, "0"},
                      {"ts > d", 1, "false"},
                      {"ts = '2021-01-03 10:00'", 1, "true"},
                      {"raw = raw", 1, "true"},
                      {"a = 1.0", 1, "true"},
                      {"a = 1.5", 1, "false"},  // not rounded into the column's type
                      {"f = 1.5", 1, "true"},
                      {"s = -5", 1, "true"},
                      {"flag", 1, "true"},
                      {"flag AND a = 1", 1, "true"},
                      {"flag OR a = 1", 3, "false"},
                      {"a = 1 OR b = 5", 3, "true"},
                      {"a BETWEEN 1 AND 2", 1, "true"},
                      {"a NOT BETWEEN 1 AND 2", 3, "true"},
                      {"a IN (3, 2, 1)", 1, "true"},
                      {"a NOT IN (3, 2, 1)", 1, "false"},
                      {"id = 3", 3, "true"},
                  });
  // The money mark survives multiplication and also addition with money on the right, but not 2 -
  // money.
  TExpTokenPtr tree = Checked("money * 2");
  EXPECT_EQ(tree->DataType, ftvFloat);
  EXPECT_EQ(tree->SubType, fstMoney);
  EXPECT_EQ(Checked("2 + money")->SubType, fstMoney);
  EXPECT_EQ(Checked("2 - money")->SubType, fstNone);
  // The wider operand decides the type: large integer over integer, BCD over integer, and float
  // over BCD. Division of two integers is the exception and gives a float.
  EXPECT_EQ(Checked("a + s")->DataType, ftvInteger);
  EXPECT_EQ(Checked("a + big")->DataType, ftvLargeInt);
  EXPECT_EQ(Checked("a / b")->DataType, ftvFloat);
  EXPECT_EQ(Checked("a / amount")->DataType, ftvBcd);
  EXPECT_EQ(Checked("amount / f")->DataType, ftvFloat);
  // Two timestamps subtract to a float, whereas taking a time from a timestamp gives an integer.
  EXPECT_EQ(Checked("ts - ts")->DataType, ftvFloat);
  EXPECT_EQ(Checked("ts - t")->DataType, ftvInteger);
  // Two columns of 20 characters and one terminating zero: 20 + 20 + 1.
  EXPECT_EQ(Checked("name || name")->ValueSize, 41);
  EXPECT_EQ(Checked("name || text")->DataType, ftvBlob);
}

TEST_F(ExpressionCases, TextFunctions) {
  // Positions count from 1, and a start of 0 is taken as 1. An empty result is NULL, as when the
  // start lies past the end or everything is trimmed away. Searching goes from left to right
  // without overlap: in 'aaaaa' the text 'aa' is found twice and one letter is left, so replacing
  // it with 'b' gives 'bba' and OCCURS gives 2.
  RunCases(*this, {
                      {"UPPER(name)", 1, "'SMITH'"},
                      {"LOWER(name)", 1, "'smith'"},
                      {"UPPER(text)", 3, "memo'AND THE OF'"},
                      {"LENGTH(name)", 1, "5"},
                      {"SUBSTRING(name FROM 0 FOR 2)", 1, "'Sm'"},
                      {"SUBSTRING(name FROM 2)", 1, "'mith'"},
                      {"SUBSTRING(name FROM 5 FOR 9)", 1, "'h'"},
                      {"SUBSTRING(name FROM 6)", 1, "NULL"},
                      {"SUBSTRING(name FROM 1 FOR -1)", 1, "NULL"},
                      {"SUBSTRING(name FROM 1 FOR 0)", 1, "NULL"},
                      {"REPLACE('i' WITH 'y' IN name)", 1, "'Smyth'"},
                      {"REPLACE('aa' WITH 'b' IN 'aaaaa')", 1, "'bba'"},
                      {"REPLACE('S' WITH 'S' IN name)", 1, "'Smith'"},
                      {"REPLACE('Smith' WITH '' IN name)", 1, "NULL"},
                      {"POS('it' IN name)", 1, "3"},
                      {"POS('x' IN name)", 1, "0"},
                      {"POS('s' IN name)", 1, "0"},  // bytes, case respected
                      {"POS('a' IN name)", 3, "0"},
                      {"OCCURS('aa' IN 'aaaaa')", 1, "2"},
                      {"OCCURS('a' IN name)", 3, "0"},
                      {"TRIM(BOTH 'x' FROM 'xxabcxx')", 1, "'abc'"},
                      {"TRIM(LEADING 'x' FROM 'xxabcxx')", 1, "'abcxx'"},
                      {"TRIM(TRAILING 'x' FROM 'xxabcxx')", 1, "'xxabc'"},
                      {"TRIM(BOTH 'x' FROM 'xxx')", 1, "NULL"},
                  });
}

TEST_F(ExpressionCases, DatesAndExtract) {
  // Days of the week run from Monday as 1 to Sunday as 7. Weeks follow ISO 8601, where a week
  // belongs to the year that holds its Thursday: Sunday 3 January 2021 is still in week 53 of
  // 2020, and Monday 30 December 2024 is already in week 1. A bare time gives year 0, yet its
  // weekday, day of the year and week are those of 30 December 1899, day 364 of 365.
  RunCases(*this, {
                      {"EXTRACT(YEAR FROM d)", 1, "2024"},
                      {"EXTRACT(MONTH FROM d)", 1, "2"},
                      {"EXTRACT(DAY FROM d)", 1, "29"},
                      {"EXTRACT(DAYOFWEEK FROM d)", 1, "4"},  // a Thursday
                      {"EXTRACT(DAYOFYEAR FROM d)", 1, "60"},
                      {"EXTRACT(WEEK FROM d)", 1, "9"},
                      {"EXTRACT(WEEK FROM '2021-01-03')", 1, "53"},  // the last week of 2020
                      {"EXTRACT(WEEK FROM '2024-12-30')", 1, "1"},   // week 1 of 2025
                      {"EXTRACT(WEEK FROM '2026-01-01')", 1, "1"},
                      {"EXTRACT(WEEK FROM '2027-01-03')", 1, "53"},
                      {"EXTRACT(DAYOFWEEK FROM '2024-03-03')", 1, "7"},
                      {"EXTRACT(HOUR FROM t)", 1, "13"},
                      {"EXTRACT(MINUTE FROM t)", 1, "45"},
                      {"EXTRACT(SECOND FROM t)", 1, "30"},
                      {"EXTRACT(YEAR FROM t)", 1, "0"},
                      {"EXTRACT(DAYOFWEEK FROM t)", 1, "6"},  // 30 December 1899, a Saturday
                      {"EXTRACT(DAYOFYEAR FROM t)", 1, "364"},
                      {"EXTRACT(WEEK FROM t)", 1, "52"},
                      {"EXTRACT(HOUR FROM ts)", 1, "10"},
                      {"EXTRACT(YEAR FROM ts)", 1, "2021"},
                      {"EXTRACT(HOUR FROM d)", 1, "0"},
                      {"EXTRACT(YEAR FROM d)", 2, "NULL"},
                      {"EXTRACT(HOUR FROM '10:20:30')", 1, "10"},
                  });
}

TEST_F(ExpressionCases, ConditionalsNumbersAndCast) {
  // A condition on a NULL is false, so IF takes its ELSE branch on row 2. Rounding takes halves
  // away from zero: -2.5 becomes -3, and casting to an integer rounds the same way. BCD values
  // keep four decimals, so rounding to 9 places changes nothing. A failed conversion gives NULL:
  // 5000000000 has ten digits and does not fit CHAR(5), and 70000 is beyond a 16-bit integer,
  // while a text that is too long is merely cut.
  RunCases(*this, {
                      {"IF(a > 0 THEN 'pos' ELSE 'neg')", 1, "'pos'"},
                      {"IF(a > 0, 'pos', 'neg')", 2, "'neg'"},
                      {"IFNULL(a THEN 0 ELSE a)", 2, "0"},
                      {"IFNULL(a THEN 0 ELSE a)", 1, "1"},
                      {"COALESCE(a, b)", 2, "3"},
                      {"COALESCE(NULL, a, b)", 1, "1"},
                      {"COALESCE(a, f)", 2, "NULL"},
                      {"IF(a = 1 THEN flag ELSE FALSE)", 1, "true"},
                      {"ABS(s)", 1, "5"},
                      {"ABS(-2.5)", 1, "2.5"},
                      {"ABS(amount - 100)", 1, "bcd 87.6544"},
                      {"ROUND(f)", 1, "2"},
                      {"ROUND(2.375 TO 2)", 1, "2.38"},
                      {"ROUND(-2.375 TO 2)", 1, "-2.38"},
                      {"ROUND(-2.5)", 1, "-3"},
                      {"ROUND(0.0 TO 3)", 1, "0"},
                      {"ROUND(amount TO 2)", 1, "bcd 12.3500"},
                      {"ROUND(amount TO 9)", 1, "bcd 12.3456"},
                      {"CAST(a AS CHAR(5))", 1, "'1'"},
                      {"CAST(big AS CHAR(5))", 1, "NULL"},  // a number is never shown cut
                      {"CAST(name AS CHAR(3))", 1, "'Smi'"},
                      {"CAST('42' AS INTEGER)", 1, "42"},
                      {"CAST(' 42 ' AS SMALLINT)", 1, "42"},
                      {"CAST('x' AS INTEGER)", 1, "NULL"},
                      {"CAST('70000' AS SMALLINT)", 1, "NULL"},
                      {"CAST(f AS INTEGER)", 1, "2"},
                      {"CAST(-2.5 AS INTEGER)", 1, "-3"},
                      {"CAST(flag AS SMALLINT)", 1, "1"},
                      {"CAST(a AS BOOLEAN)", 1, "true"},
                      {"CAST('true' AS BOOLEAN)", 1, "true"},
                      {"CAST(d AS TIMESTAMP)", 1, "2024-02-29 00:00:00"},
                      {"CAST(ts AS DATE)", 1, "2021-01-03"},
                      {"CAST(ts AS TIME)", 1, "10:00:00"},
                      {"CAST(t AS TIMESTAMP)", 1, "1899-12-30 13:45:30.250"},
                      {"CAST(d AS CHAR(10))", 1, "'2024-02-29'"},
                      {"CAST(f AS VARCHAR(10))", 1, "'1.5'"},
                      {"CAST(amount AS DECIMAL(10, 2))", 1, "bcd 12.3500"},
                      {"CAST(amount AS FLOAT)", 1, "12.3456"},
                      {"CAST('2024-02-30' AS DATE)", 1, "NULL"},
                      {"CAST(a AS CHAR(5)) = '1'", 1, "true"},
                      {"CAST(a AS BOOLEAN)", 2, "false"},  // = TRUE of a NULL
                      {"CAST(a AS BOOLEAN) = NULL", 2, "true"},
                      {"CAST(flag AS BOOLEAN) OR a = 5", 3, "true"},
                      {"LASTAUTOINC('book')", 1, "41"},
                  });
  // Without a length, CHAR takes its size from the argument. The 20 characters of name and the
  // terminating zero make 21.
  EXPECT_EQ(Checked("CAST(a AS CHAR)")->ValueSize, 11);
  EXPECT_EQ(Checked("CAST(name AS CHAR)")->ValueSize, 21);
  EXPECT_EQ(Checked("CAST(name AS BLOB(1, 1))")->SubType, fstMemo);
  // The longer branch sets the size of the result, here the text constant, since name alone would
  // need only 21.
  EXPECT_EQ(Checked("IF(a = 1 THEN name ELSE 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx')")->ValueSize,
            39);
}

TEST_F(ExpressionCases, MemosTextsAndNumbersCompare) {
  // Memos compare and search like texts, and numbers of different types compare by value: 12.3456
  // < 1.5 is false across BCD and float. In the memo, 16 characters precede "fox", so POS gives
  // 17. CAST to BYTES(2) takes the first two bytes of the stored integer 1, low byte first, hence
  // 0100.
  RunCases(*this, {
                      {"text LIKE '%fox%'", 1, "true"},
                      {"text LIKE 'The%'", 1, "true"},
                      {"text = 'and the of'", 3, "true"},
                      {"text > 'a'", 1, "false"},  // byte order under language id 0: 'T' < 'a'
                      {"text = NULL", 2, "true"},
                      {"SUBSTRING(text FROM 5 FOR 5)", 1, "memo'quick'"},
                      {"POS('fox' IN text)", 1, "17"},
                      {"name IN ('x', 'Smith')", 1, "true"},
                      {"name NOT IN ('x', 'Smith')", 3, "true"},
                      {"name BETWEEN 'A' AND 'T'", 1, "true"},
                      {"name BETWEEN 'A' AND 'T'", 2, "false"},  // lower case sorts after 'T'
                      {"amount > 12", 1, "true"},
                      {"amount = 12.3456", 1, "true"},
                      {"amount < f", 1, "false"},
                      {"big > a", 1, "true"},
                      {"w = 65535", 1, "true"},
                      {"money = 10.25", 1, "true"},
                      {"COALESCE(f, a)", 3, "5"},  // the integer taken into the float result
                      {"CAST(name AS MEMO)", 1, "memo'Smith'"},
                      {"CAST(a AS BYTES(2))", 1, "bytes 0100"},
                  });
}

TEST_F(ExpressionTest, LocaleComparisonsFollowTheLanguage) {
  // Under a language with a collation, letters compare before case and accents.
  TExpTokenPtr tree = Checked("name < 'b'");
  // Evaluates a given tree under a chosen language, which Eval cannot do because it fixes the
  // language at 0.
  auto eval = [&](const TExpToken& node, int row, uint16_t language) {
    return Render(*EvaluateExpression(node, t.rows[size_t(row - 1)].data(), &t.table, 0, language,
                                      LoadColumnValue));
  };
  EXPECT_EQ(eval(*tree, 1, 0), "true");  // 'S' < 'b' by bytes
  // By bytes the capital 'S' (0x53) sorts before 'b' (0x62); under the collation S comes after b,
  // so the same tree gives the opposite answer.
  EXPECT_EQ(eval(*tree, 1, 1033), "false");
  tree = Checked("UPPER(name) = 'SMITH'");
  EXPECT_EQ(eval(*tree, 1, 1033), "true");
  tree = Checked("name LIKE 'sm_th'");
  EXPECT_EQ(eval(*tree, 1, 1033), "false");  // case respected
  // The checked tree is a temporary that is gone after this statement, so the prepared tree must
  // not point into it. The language is given both here and at evaluation, and the two should
  // agree.
  TExpTokenPtr prepared = PrepareExpression(*Checked("name = 'smith'"), &t.table, LoadColumnValue,
                                            false, true, 0, 1033);
  EXPECT_EQ(eval(*prepared, 1, 1033), "true");
}

TEST_F(ExpressionTest, MessagesAreCutTo255Characters) {
  // The text before the name takes 21 characters, so with 250 more the message passes 255 and the
  // cut falls inside the name.
  const std::string name(250, 'q');
  const std::string message = Eval(name + " = 1", 1);
  EXPECT_EQ(message.size(), 255u);
  EXPECT_EQ(message.substr(0, 22), "Invalid column name 'q");
}

// Every message of the type rules, exactly as raised.
TEST_F(ExpressionTest, TypeRuleMessages) {
  // An operand is named by its kind: column, constant, function or expression. A boolean column
  // under AND has already become a comparison by the time types are checked, which is why a AND
  // flag reports the expression '='. Adjacent string literals are joined by the compiler, so the
  // way a long message is split has no effect on the text compared.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"zz = 1",
       "Invalid column name 'zz' or table correlation name '' specified in filter expression"},
      {"book.zz = 1",
       "Invalid column name 'zz' or table correlation name 'book' specified in filter "
       "expression"},
      {"NOT a", "Type mismatch between 'NOT' operator and 'a' in filter expression"},
      {"-name = 'x'", "Type mismatch between '-' operator and 'name' in filter expression"},
      {"-w = 1", "Type mismatch between '-' operator and 'w' in filter expression"},
      {"-flag", "Type mismatch between '-' operator and 'flag' in filter expression"},
      {"NULL = 1", "Type mismatch between constant 'NULL' and constant '1' in filter expression"},
      {"a = name", "Type mismatch between column 'a' and column 'name' in filter expression"},
      {"d = t", "Type mismatch between column 'd' and column 't' in filter expression"},
      {"flag < TRUE",
       "Type mismatch between column 'flag' and constant 'TRUE' in filter expression"},
      {"raw < raw", "Type mismatch between column 'raw' and column 'raw' in filter expression"},
      {"raw + raw", "Type mismatch between column 'raw' and column 'raw' in filter expression"},
      {"(a + 1) = name",
       "Type mismatch between expression '+' and column 'name' in filter expression"},
      {"UPPER(name) = 1",
       "Type mismatch between function 'UPPER' and constant '1' in filter expression"},
      {"a AND flag", "Type mismatch between column 'a' and expression '=' in filter expression"},
      {"d + d", "Type mismatch between column 'd' and column 'd' in filter expression"},
      {"d + 1.5", "Type mismatch between column 'd' and constant '1.5' in filter expression"},
      {"f + d", "Type mismatch between column 'f' and column 'd' in filter expression"},
      {"t - d", "Type mismatch between column 't' and column 'd' in filter expression"},
      {"name - name", "Type mismatch between column 'name' and column 'name' in filter expression"},
      {"name * 2", "Type mismatch between column 'name' and constant '2' in filter expression"},
      {"d = '2024-02-30'",
       "Date, time, or timestamp expression expected, instead found '2024-02-30' in filter "
       "expression"},
      {"UPPER(a)",
       "Type mismatch between UPPER function and function argument in filter expression"},
      {"LOWER(a)",
       "Type mismatch between LOWER function and function argument in filter expression"},
      {"LENGTH(a)",
       "Type mismatch between LENGTH function and function argument in filter expression"},
      {"SUBSTRING(a FROM 1)",
       "Expression argument of SUBSTRING function must be a string or memo in filter expression"},
      {"SUBSTRING(name FROM 'x')",
       "FROM argument of SUBSTRING function must be an integer value in filter expression"},
      {"SUBSTRING(name FROM 1 FOR 1.5)",
       "FOR argument of SUBSTRING function must be an integer value in filter expression"},
      {"REPLACE('a' WITH 'b' IN a)",
       "IN argument of REPLACE function must be a string or memo in filter expression"},
      {"REPLACE(1 WITH 'b' IN name)",
       "Type mismatch between REPLACE function and search string argument in filter expression"},
      {"REPLACE('a' WITH 1 IN name)",
       "Type mismatch between REPLACE function and replacement string argument in filter "
       "expression"},
      {"POS('a' IN a)", "Type mismatch between POS function and IN argument in filter expression"},
      {"POS(1 IN name)",
       "Type mismatch between POS function and search string argument in filter expression"},
      {"OCCURS('a' IN a)",
       "Type mismatch between OCCURS function and IN argument in filter expression"},
      {"OCCURS(1 IN name)",
       "Type mismatch between OCCURS function and search string argument in filter expression"},
      {"TRIM(BOTH 'x' FROM a)",
       "FROM argument of TRIM function must be a string or memo in filter expression"},
      {"TRIM(BOTH 'xy' FROM name)",
       "Trim character argument of TRIM function must be a single character constant in filter "
       "expression"},
      {"TRIM(BOTH name FROM name)",
       "Trim character argument of TRIM function must be a single character constant in filter "
       "expression"},
      {"EXTRACT(YEAR FROM a)",
       "FROM argument of EXTRACT function must be a date, time, or timestamp in filter "
       "expression"},
      {"EXTRACT(YEAR FROM 'soon')",
       "FROM argument of EXTRACT function must be a date, time, or timestamp in filter "
       "expression"},
      {"CAST(flag AS INTEGER)",
       "Type mismatch between column 'flag' and AS argument in filter expression"},
      {"CAST(f AS BOOLEAN)",
       "Type mismatch between column 'f' and AS argument in filter expression"},
      {"CAST(d AS TIME)", "Type mismatch between column 'd' and AS argument in filter expression"},
      {"CAST(t AS DATE)", "Type mismatch between column 't' and AS argument in filter expression"},
      {"CAST(a AS DATE)", "Type mismatch between column 'a' and AS argument in filter expression"},
      {"CAST(name AS CHAR('x'))", "Length argument must be an integer in filter expression"},
      {"CAST(name AS CHAR(0))",
       "Length argument must be an integer greater than 0 and less than or equal to 250 in "
       "filter "
       "expression"},
      {"CAST(name AS BYTES(251))",
       "Length argument must be an integer greater than 0 and less than or equal to 250 in "
       "filter "
       "expression"},
      {"CAST(f AS DECIMAL(10, 'x'))", "Scale argument must be an integer in filter expression"},
      {"CAST(f AS DECIMAL(10, 5))",
       "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 "
       "for the BCD data type"},
      {"CAST(name AS BLOB('x', 1))",
       "First BLOB type argument must be an integer in filter expression"},
      {"CAST(name AS BLOB(1, 'x'))", "BLOB type argument must be an integer in filter expression"},
      {"CAST(name AS BLOB(1, 4))",
       "BLOB type argument must be an integer with a value of 1,2,3,5, or 7 in filter "
       "expression"},
      {"ABS(name)",
       "Expression argument of ABS function must be an integer, floating-point, or BCD type in "
       "filter expression"},
      {"ROUND(a)",
       "Expression argument of ROUND function must be a floating-point or BCD type in filter "
       "expression"},
      {"ROUND(f TO 'x')",
       "Decimal places argument of ROUND function must be an integer constant in filter "
       "expression"},
      {"ROUND(f TO a)",
       "Decimal places argument of ROUND function must be an integer constant in filter "
       "expression"},
      {"ROUND(f TO 33)",
       "Decimal places argument of ROUND function must be an integer constant between 0 and 32 "
       "in "
       "filter expression"},
      {"IF(a THEN 1 ELSE 2)",
       "First expression argument of IF function must be a boolean type in filter expression"},
      {"IF(a = 1 THEN 1 ELSE 'x')",
       "Type mismatch between IF expression arguments in filter expression"},
      {"IF(a = 1 THEN NULL ELSE NULL)",
       "At least one of the IF expression arguments in filter expression must be a non-NULL "
       "value"},
      {"IFNULL(a THEN d ELSE 1)",
       "Type mismatch between IFNULL expression arguments in filter expression"},
      {"COALESCE(NULL, NULL)",
       "At least one of the COALESCE expression arguments in filter expression must be a "
       "non-NULL "
       "value"},
      {"COALESCE(a, NULL, name)",
       "Type mismatch between COALESCE expression arguments in filter expression"},
      {"TEXTSEARCH(1 IN text)",
       "Type mismatch between TEXTSEARCH function and search text function argument in filter "
       "expression"},
      {"TEXTSEARCH(name IN text)",
       "TEXTSEARCH search text function argument must be a string constant in filter expression"},
      {"TEXTSEARCH('x' IN 'nothing')",
       "TEXTSEARCH function column argument must be a valid column name in filter expression"},
      {"TEXTSEARCH('x' IN a)",
       "Type mismatch between TEXTSEARCH function and column function argument in filter "
       "expression"},
      {"TEXTOCCURS(1 IN text) > 0",
       "Type mismatch between TEXTOCCURS function and search text function argument in filter "
       "expression"},
      {"TEXTOCCURS(name IN text) > 0",
       "TEXTOCCURS search text function argument must be a string constant in filter expression"},
      {"TEXTOCCURS('x' IN 'nothing') > 0",
       "TEXTOCCURS function column argument must be a valid column name in filter expression"},
      {"TEXTOCCURS('x' IN a) > 0",
       "Type mismatch between TEXTOCCURS function and column function argument in filter "
       "expression"},
      {"LASTAUTOINC(1) > 0",
       "Type mismatch between LASTAUTOINC function and table name function argument in filter "
       "expression"},
      {"LASTAUTOINC(name) > 0",
       "LASTAUTOINC table name function argument must be a string constant in filter expression"},
      {"IDENT_CURRENT(name) > 0",
       "IDENT_CURRENT table name function argument must be a string constant in filter "
       "expression"},
      {"a LIKE 'x'", "Type mismatch between LIKE operator and expression 'a' in filter expression"},
      {"name NOT LIKE 1",
       "Type mismatch between NOT LIKE operator and expression '1' in filter expression"},
      {"a BETWEEN 'x' AND 2",
       "Type mismatch between BETWEEN operator and expression 'x' in filter expression"},
      {"a NOT BETWEEN 1 AND name",
       "Type mismatch between NOT BETWEEN operator and expression 'name' in filter expression"},
      {"a IN (1, 'x')",
       "Type mismatch between IN operator and expression 'x' in filter expression"},
      {"d NOT IN ('2024-13-01')",
       "Type mismatch between NOT IN operator and expression '2024-13-01' in filter expression"},
  };
  // A filter that raised nothing would return its value, which equals none of these messages, so a
  // check that stopped firing fails here too.
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(Eval(text, 1), message) << text;
  }
  // Raised with the filter's code and names; a failed check leaves a tree that frees cleanly.
  const size_t outstanding = ExpTokenStack().OutstandingCount();
  try {
    // The left half is valid and the fault lies in the right half, so the check fails with a whole
    // tree already built.
    Checked("a = 1 AND UPPER(a) = 'x'");
    // Reached only when nothing was raised. FAIL returns from the test, so the comparison of node
    // counts is skipped in that case.
    FAIL();
  } catch (const EVellumEngineError& e) {
    EXPECT_EQ(e.ErrorCode, VELLUM_INVALIDFILTER);
    EXPECT_EQ(e.ErrorTableName, "book");
    EXPECT_EQ(e.ErrorDatabaseName, "Memory");
  }
  EXPECT_EQ(ExpTokenStack().OutstandingCount(), outstanding);
}

TEST_F(ExpressionTest, ColumnWithoutLoaderRaisesUnlessItWasText) {
  TExpTokenPtr tree = Checked("a = 1");
  try {
    // Without a loader a column has no way to its value, so a column written as such is an
    // internal error, even though the tree passed the type check.
    EvaluateExpression(*tree, t.rows[0].data(), &t.table, 0, 0, nullptr);
    FAIL();
  } catch (const EVellumEngineError& e) {
    EXPECT_EQ(e.ErrorCode, VELLUM_SQLPARSE);
    EXPECT_EQ(e.ErrorMessage, "Internal error: Column 'a' specified illegally");
  }
  tree = Checked("'name' = 'x'");
  // The same situation for a column that was written as a text: evaluation falls back to the text
  // itself, giving 'name' instead of the record's Smith. Only the left operand is evaluated, to
  // see that value on its own.
  TExpTokenPtr value = EvaluateExpression(*tree->Left, t.rows[0].data(), &t.table, 0, 0, nullptr);
  EXPECT_EQ(Render(*value), "'name'");
}

TEST_F(ExpressionTest, DeepTreesCheckPrepareAndEvaluate) {
  // The parser's limits bound every tree; the longest OR chain it takes is walked by every
  // step without running out of stack.
  std::string text = "a = 0";
  for (int i = 1; i < 2000; ++i) text += " OR a = " + std::to_string(i);
  EXPECT_EQ(Eval(text, 1), "true");
  EXPECT_EQ(Eval(text, 2), "false");
  EXPECT_EQ(Eval(text, 1, {.prepare = false}), "true");
}

TEST_F(ExpressionTest, LoadColumnValueSizesAndOwner) {
  // A node on the stack instead of one from the pool, since the loader only fills in the node it
  // is given. It reads the column number from the node, which is why FieldNumber is set again
  // after each Clear.
  TExpToken node;
  node.FieldNumber = int16_t(t.table.Number("name"));
  LoadColumnValue(&t.table, t.rows[0].data(), node);
  // Five letters and the terminating zero; the memo below likewise takes 43 + 1.
  EXPECT_EQ(node.ValueSize, 6);
  EXPECT_EQ(node.OwnerTable, &t.table);
  node.Clear();
  node.FieldNumber = int16_t(t.table.Number("text"));
  LoadColumnValue(&t.table, t.rows[0].data(), node);
  EXPECT_EQ(node.ValueSize, 44);
  EXPECT_EQ(node.StringValue(), "The quick brown fox jumps over the lazy dog");
  // Loaded on purpose without a Clear in between: a node that still holds the memo of row 1 must
  // turn NULL for row 2.
  LoadColumnValue(&t.table, t.rows[1].data(), node);
  EXPECT_TRUE(node.IsNull);
  node.Clear();
  node.FieldNumber = int16_t(t.table.Number("id"));
  LoadColumnValue(&t.table, t.rows[2].data(), node);
  EXPECT_FALSE(node.IsNull);
  EXPECT_EQ(node.ValueAs<int32_t>(), 3);
}

TEST_F(ExpressionTest, PreparationComputesConstantsOnce) {
  // Mixes parts that read the record with parts that do not. 1 + 1 and UPPER('mith') can be
  // replaced by their values, while a + 1 and SUBSTRING over name must stay; within SUBSTRING only
  // the start position, Arguments[1], becomes a constant.
  TExpTokenPtr tree = Checked("a + 1 = 1 + 1 AND SUBSTRING(name FROM 1 + 1) = UPPER('mith')");
  TExpTokenPtr prepared = PrepareExpression(*tree, &t.table, LoadColumnValue, false, false, 0, 0);
  EXPECT_EQ(prepared->Left->Right->NodeKind, nkConstant);
  EXPECT_EQ(prepared->Left->Right->ValueAs<int32_t>(), 2);
  EXPECT_EQ(prepared->Right->Left->Arguments[1]->NodeKind, nkConstant);
  EXPECT_EQ(prepared->Right->Right->NodeKind, nkConstant);
  // The checked tree is unchanged.
  EXPECT_EQ(tree->Left->Right->NodeKind, nkBinary);
  // On row 1 the left half holds, as 1 + 1 = 2. The right half compares 'mith', taken from
  // position 2, with 'MITH', so the filter is false.
  EXPECT_EQ(
      Render(*EvaluateExpression(*prepared, t.rows[0].data(), &t.table, 0, 0, LoadColumnValue)),
      "false");
  // A constant on the right takes the left operand's type where nothing is lost.
  tree = Checked("s = 7");
  prepared = PrepareExpression(*tree, &t.table, LoadColumnValue, false, false, 0, 0);
  EXPECT_EQ(prepared->Right->DataType, ftvSmallInt);
  tree = Checked("a = 1.5");
  prepared = PrepareExpression(*tree, &t.table, LoadColumnValue, false, false, 0, 0);
  EXPECT_EQ(prepared->Right->DataType, ftvFloat);
}

// An independent LIKE: the pattern as a regular expression.
bool RegexLike(const std::string& text, const std::string& pattern) {
  // Translates one character at a time: 'a_%' becomes [a][\s\S][\s\S]*. The class [\s\S] stands
  // for any character because a plain dot does not match a line break in this regular expression
  // grammar.
  std::string re;
  for (char c : pattern) {
    if (c == '%') {
      re += "[\\s\\S]*";
    } else if (c == '_') {
      re += "[\\s\\S]";
    } else {
      re += '[';
      // These four characters keep a special meaning inside brackets; others, such as the dot,
      // lose theirs there and need no escape.
      if (c == '\\' || c == ']' || c == '^' || c == '[') re += '\\';
      re += c;
      re += ']';
    }
  }
  // regex_match has to cover the whole text, as LIKE does; a search would accept a match anywhere
  // inside it.
  return std::regex_match(text, std::regex(re));
}

TEST(MatchLikeTest, AgreesWithRegularExpressionsOnRandomTexts) {
  // A fixed seed, so a failure comes back with the same texts on the next run.
  std::mt19937 rng(20261222);
  // A small alphabet makes chance matches frequent. It holds the wildcards as ordinary text, as
  // well as a backslash and a line break, which a matcher might treat specially. The pattern set
  // lists both wildcards twice, which doubles their share.
  const std::string textChars = "abAB%_\\\n.";
  const std::string patternChars = "abAB%%__\\\n.";
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text, pattern;
    // Texts have 0 to 8 characters and patterns 0 to 6, so empty ones on either side are included.
    const int textLength = int(rng() % 9);
    const int patternLength = int(rng() % 7);
    for (int k = 0; k < textLength; ++k) text += textChars[rng() % textChars.size()];
    for (int k = 0; k < patternLength; ++k) pattern += patternChars[rng() % patternChars.size()];
    const bool expected = RegexLike(text, pattern);
    ASSERT_EQ(MatchLike(0, 0, text, pattern), expected)
        << "'" << text << "' LIKE '" << pattern << "'";
    matched += expected;
  }
  EXPECT_GT(matched, 1000);  // the sample exercises matches as well as mismatches
}

TEST(MatchLikeTest, EdgeCases) {
  EXPECT_TRUE(MatchLike(0, 0, "", ""));
  EXPECT_TRUE(MatchLike(0, 0, "", "%"));
  EXPECT_TRUE(MatchLike(0, 0, "", "%%"));
  EXPECT_FALSE(MatchLike(0, 0, "", "_"));
  EXPECT_FALSE(MatchLike(0, 0, "a", ""));
  EXPECT_TRUE(MatchLike(0, 0, "abcabc", "%abc"));
  // Needs a second attempt: with the first a taken at the start, the underscore takes the next a
  // and b meets an a. The percent sign has to absorb one letter before the rest fits.
  EXPECT_TRUE(MatchLike(0, 0, "aaab", "%a_b"));
  EXPECT_FALSE(MatchLike(0, 0, "Abc", "abc"));
  // Several percent signs over a long run of equal letters, with the only b at the very end. A
  // matcher that tries all ways of sharing out the letters would take far too long here.
  EXPECT_TRUE(MatchLike(0, 0, std::string(2000, 'a') + "b", "%a%a%a%b"));
  // Under a language other than 0 letters that differ only in accents are equal.
  EXPECT_TRUE(MatchLike(1033, 0, "caf\xe9", "cafe"));
  EXPECT_FALSE(MatchLike(1033, 0, "Cafe", "cafe"));
}

}  // namespace
}  // namespace vellum

namespace vellum {
namespace {

// Random filters over random records, against a reference evaluation written out in C++:
// comparisons with their NULL rules, IN, BETWEEN, LIKE, NOT, AND, OR. Each filter also runs
// unprepared, so preparation (constant types, LIKE prefixes) must not change an answer.
class RandomFilters {
 public:
  // One record in two forms: optionals for the reference, where empty means NULL, and the encoded
  // image for the engine. The constructor fills both from the same draw, so they agree.
  struct TRow {
    std::optional<int> a, b;
    std::optional<std::string> name;
    std::vector<uint8_t> image;
  };

  explicit RandomFilters(uint32_t seed)
      : rng_(seed),
        table_({TFakeExpressionTable::Field("a", ftvInteger),
                TFakeExpressionTable::Field("b", ftvInteger),
                TFakeExpressionTable::Field("name", ftvString, 0, 10)}) {
    // Chosen to lie close together: prefixes of one another, one that differs only in case, and
    // one with an underscore, which a LIKE pattern must treat as ordinary text.
    const char* names[] = {"ab", "abc", "b", "Ab", "a", "ba", "a_b"};
    for (int i = 0; i < 40; ++i) {
      TRow row;
      // About a quarter of the values are left NULL. The others run from -2 to 3, a range small
      // enough for equal values to turn up often.
      if (rng_() % 4) row.a = int(rng_() % 6) - 2;
      if (rng_() % 4) row.b = int(rng_() % 6) - 2;
      if (rng_() % 4) row.name = names[rng_() % 7];
      row.image = table_.NewImage();
      if (row.a) table_.SetValue<int32_t>(row.image, "a", *row.a);
      if (row.b) table_.SetValue<int32_t>(row.image, "b", *row.b);
      if (row.name) table_.Set(row.image, "name", *row.name);
      rows_.push_back(std::move(row));
    }
  }

  // A random filter and its reference.
  struct TFilter {
    std::string text;
    std::function<bool(const TRow&)> test;
  };

  // Builds a filter recursively. Above depth 0 about two in three draws combine smaller filters;
  // at depth 0 only a simple condition can come, which ends the recursion. Starting from depth 3,
  // a filter has at most 2 * 2 * 2 = 8 simple conditions. The closures capture by value because
  // they outlive this call.
  TFilter Make(int depth) {
    if (depth > 0 && rng_() % 3 != 0) {
      switch (rng_() % 3) {
        case 0: {
          TFilter inner = Make(depth - 1);
          // The inner filter is put in parentheses, here as in AND and OR below, so the precedence
          // of the operators cannot group the text differently from the closures.
          return {"NOT (" + inner.text + ")", [t = inner.test](const TRow& r) { return !t(r); }};
        }
        case 1: {
          // Declarators in one declaration are initialised in order, so the left filter is drawn
          // first. Two calls as function arguments would have no fixed order, and the same seed
          // could give different filters elsewhere.
          TFilter l = Make(depth - 1), r = Make(depth - 1);
          return {"(" + l.text + ") AND (" + r.text + ")",
                  [a = l.test, b = r.test](const TRow& x) { return b(x) && a(x); }};
        }
        default: {
          TFilter l = Make(depth - 1), r = Make(depth - 1);
          return {"(" + l.text + ") OR (" + r.text + ")",
                  [a = l.test, b = r.test](const TRow& x) { return b(x) || a(x); }};
        }
      }
    }
    // The position in this list is the operator's code in CompareInts, CompareTexts and Order, so
    // the order must not change without them.
    static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
    const int op = int(rng_() % 6);
    const int k = int(rng_() % 6) - 2;
    switch (rng_() % 7) {
      case 0:
        return {std::string("a ") + ops[op] + " " + std::to_string(k),
                [op, k](const TRow& r) { return CompareInts(op, r.a, std::optional<int>(k)); }};
      case 1:
        // Column against column is the case where both sides can be NULL, which the reference
        // counts as equal.
        return {std::string("a ") + ops[op] + " b",
                [op](const TRow& r) { return CompareInts(op, r.a, r.b); }};
      case 2: {
        static const char* constants[] = {"a", "ab", "b", "abc", "B"};
        const std::string c = constants[rng_() % 5];
        // The constant spelled with double quotes, so that it never names a column.
        return {std::string("name ") + ops[op] + " \"" + c + "\"",
                [op, c](const TRow& r) { return CompareTexts(op, r.name, c); }};
      }
      case 3: {
        const bool isNull = rng_() % 2 == 0;
        return {isNull ? "a IS NULL" : "a IS NOT NULL",
                [isNull](const TRow& r) { return isNull ? !r.a : r.a.has_value(); }};
      }
      case 4: {
        // hi is lo plus 0 to 2, so the bounds are never reversed and a range of a single value
        // also occurs.
        const int lo = int(rng_() % 5) - 2, hi = lo + int(rng_() % 3);
        // The test of r.a comes first because a NULL lies in no range; it also guards the reads of
        // the value after it. IN and LIKE below follow the same pattern.
        return {"a BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi),
                [lo, hi](const TRow& r) { return r.a && *r.a >= lo && *r.a <= hi; }};
      }
      case 5: {
        const int x = int(rng_() % 6) - 2, y = int(rng_() % 6) - 2;
        return {"a IN (" + std::to_string(x) + ", " + std::to_string(y) + ")",
                [x, y](const TRow& r) { return r.a && (*r.a == x || *r.a == y); }};
      }
      default: {
        std::string pattern;
        // One to four characters, with each wildcard as likely as a letter, so patterns such as
        // '%%' or '_' alone do come up.
        const int n = 1 + int(rng_() % 4);
        for (int i = 0; i < n; ++i) pattern += "ab%_"[rng_() % 4];
        return {"name LIKE '" + pattern + "'",
                [pattern](const TRow& r) { return r.name && RegexLike(*r.name, pattern); }};
      }
    }
  }

  // Two NULLs are equal and one NULL is unequal to a number, with <> as the exact opposite of =.
  // Order comparisons are false as soon as one side is NULL. For a NULL and 2 this gives = false,
  // <> true and < false.
  static bool CompareInts(int op, std::optional<int> l, std::optional<int> r) {
    if (op == 0) return (!l && !r) || (l && r && *l == *r);
    if (op == 1) return !((!l && !r) || (l && r && *l == *r));
    if (!l || !r) return false;
    return Order(op, *l <=> *r);
  }
  // Differs from the integers in the order comparisons, where a NULL text counts as the empty
  // text, so NULL < 'a' is true. For = and <> a NULL is still unequal to the constant, which is
  // never empty or NULL here.
  static bool CompareTexts(int op, const std::optional<std::string>& l, const std::string& r) {
    if (op == 0) return l && *l == r;
    if (op == 1) return !(l && *l == r);
    return Order(op, l.value_or("") <=> r);
  }
  // Receives the codes 2 to 5 only, as both callers settle = and <> themselves; the default is
  // therefore >=.
  static bool Order(int op, std::strong_ordering c) {
    switch (op) {
      case 2:
        return c < 0;
      case 3:
        return c <= 0;
      case 4:
        return c > 0;
      default:
        return c >= 0;
    }
  }

  TFakeExpressionTable& Table() { return table_; }
  const std::vector<TRow>& Rows() const { return rows_; }

 private:
  std::mt19937 rng_;
  TFakeExpressionTable table_;
  std::vector<TRow> rows_;
};

TEST(RandomFilterTest, AgreesWithReferenceEvaluation) {
  // The seed fixes both the 40 records and the filters that follow, since both draw from the same
  // generator. The order of the draws is part of what makes a failure repeatable.
  RandomFilters random(77);
  int checked = 0, trues = 0;
  for (int i = 0; i < 600; ++i) {
    RandomFilters::TFilter filter = random.Make(3);
    TExpressionParser parser(&random.Table());
    TExpTokenPtr tree = parser.ParseFilter("Memory", "t", filter.text);
    CheckExpression(VELLUM_INVALIDFILTER, "Memory", "t", true, true, ResolveColumn, &random.Table(),
                    tree, "filter expression");
    // Preparation is done once per filter and its result serves all 40 rows, so nothing taken from
    // one record may remain in the prepared tree.
    TExpTokenPtr prepared =
        PrepareExpression(*tree, &random.Table(), LoadColumnValue, false, false, 0, 0);
    for (const RandomFilters::TRow& row : random.Rows()) {
      const bool expected = filter.test(row);
      for (const TExpToken* run : {tree.get(), prepared.get()}) {
        TExpTokenPtr value =
            EvaluateExpression(*run, row.image.data(), &random.Table(), 0, 0, LoadColumnValue);
        // Stops at the first disagreement. The message names the filter, the tree that was run and
        // the record's values, which is enough to write the case down as a fixed test.
        ASSERT_EQ(ResultIsTrue(*value), expected)
            << filter.text << (run == tree.get() ? " (checked)" : " (prepared)")
            << " a=" << (row.a ? std::to_string(*row.a) : "NULL")
            << " b=" << (row.b ? std::to_string(*row.b) : "NULL")
            << " name=" << row.name.value_or("NULL");
      }
      ++checked;
      trues += expected;
    }
  }
  // 600 filters over 40 rows make 24,000 checks, so between 4,800 and 19,200 of them must expect
  // true. Outside that band the sample would be lopsided, and an evaluator that tends to give one
  // constant answer would agree too easily.
  EXPECT_GT(trues, checked / 5);
  EXPECT_LT(trues, checked * 4 / 5);
}

}  // namespace
}  // namespace vellum
