// Parse cost of filter expressions: the guide's TEXTSEARCH filter, and IN lists and OR chains
// of growing length to show that parsing stays linear in the input. The peer is SQLite
// preparing a statement with the same condition (parse plus code generation), measured in the
// same run; compare the ratios, not the absolute times.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "bench/Figures.h"
#include "engine/expr/ExpressionParser.h"

namespace {

using namespace vellum;

// InList(3) gives "a IN (1,1,2)": the first value is fixed and the loop adds the rest. The
// remainder keeps each number to three digits at most, so the text grows in step with the count.
std::string InList(int64_t values) {
  std::string text = "a IN (1";
  for (int64_t i = 1; i < values; ++i) text += "," + std::to_string(i % 1000);
  return text + ")";
}

// OrChain(3) gives "a = 0 OR a = 1 OR a = 2". The chain has no parentheses, so its depth is left
// to the parser.
std::string OrChain(int64_t terms) {
  std::string text = "a = 0";
  for (int64_t i = 1; i < terms; ++i) text += " OR a = " + std::to_string(i % 1000);
  return text;
}

// One parser is reused for all iterations, so its construction is not timed. The token tree is
// freed at the end of each iteration and that cost is included.
void ParseFilter(benchmark::State& state, const std::string& text) {
  TExpressionParser parser(nullptr);
  parser.SetErrorCode(10051);
  parser.SetTableName("book");
  parser.SetContextName("filter expression");
  for (auto _ : state) {
    parser.SetExpressionText(text);
    // Reads the first token of the new text, which ParseExpression expects to be current when it
    // starts.
    parser.NextToken();
    TExpTokenPtr root = parser.ParseExpression(kFilterParseOptions);
    benchmark::DoNotOptimize(root.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // The complexity fit is made against the length of the text in bytes, not the number of values
  // or terms.
  state.SetComplexityN(static_cast<int64_t>(text.size()));
}

// The table supplies the columns a and text that the conditions name; without them the prepare
// would fail. Opening the database and creating the table are not timed.
void PrepareInSqlite(benchmark::State& state, const std::string& condition) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE book (a INTEGER, text TEXT)", nullptr, nullptr, nullptr);
  const std::string sql = "SELECT * FROM book WHERE " + condition;
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) !=
        SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
      // SkipWithError does not leave the loop by itself. A failed prepare sets the statement to
      // null, so nothing is left to finalize.
      break;
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * condition.size()));
  // Counts the condition without the SELECT in front of it, so that N is the same as for the
  // parser on the same text.
  state.SetComplexityN(static_cast<int64_t>(condition.size()));
}

const std::string kGuideFilter = R"(TEXTSEARCH("travel guide*" IN text))";

void BM_ParseGuideFilter(benchmark::State& state) {
  ParseFilter(state, kGuideFilter);
}
// The one pair whose texts differ: two LIKE conditions stand in for TEXTSEARCH. The IN and OR
// pairs give both sides the same string.
void BM_SqliteGuideFilter(benchmark::State& state) {
  PrepareInSqlite(state, "text LIKE '%travel%' AND text LIKE '%guide%'");
}
void BM_ParseInList(benchmark::State& state) {
  ParseFilter(state, InList(state.range(0)));
}
void BM_SqliteInList(benchmark::State& state) {
  PrepareInSqlite(state, InList(state.range(0)));
}
void BM_ParseOrChain(benchmark::State& state) {
  ParseFilter(state, OrChain(state.range(0)));
}
void BM_SqliteOrChain(benchmark::State& state) {
  PrepareInSqlite(state, OrChain(state.range(0)));
}

BENCHMARK(BM_ParseGuideFilter);
BENCHMARK(BM_SqliteGuideFilter);
// Runs 100, 1000, 10000 and 100000 values. The names in main are spelled out by hand and must
// match these steps.
BENCHMARK(BM_ParseInList)->RangeMultiplier(10)->Range(100, 100000)->Complexity(benchmark::oN);
BENCHMARK(BM_SqliteInList)->RangeMultiplier(10)->Range(100, 100000)->Complexity(benchmark::oN);
// OR chains stop at the parser's limit of 2048 operator levels.
BENCHMARK(BM_ParseOrChain)->RangeMultiplier(4)->Range(16, 1024)->Complexity(benchmark::oN);
// Runs 16, 64, 256 and 1024 terms. The last is beyond SQLite's depth limit, so it ends in
// SkipWithError and has no time to compare.
BENCHMARK(BM_SqliteOrChain)->RangeMultiplier(4)->Range(16, 1024)->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Stops on a mistyped option before any benchmark has run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  using kelvane::DeclareFigure, kelvane::Peer;
  DeclareFigure("parse the guide's filter", "BM_ParseGuideFilter",
                {Peer("SQLite prepare", "BM_SqliteGuideFilter")});
  for (const char* n : {"100", "1000", "10000", "100000"})
    DeclareFigure(std::string("parse an IN list of ") + n + " values",
                  std::string("BM_ParseInList/") + n,
                  {Peer("SQLite prepare", std::string("BM_SqliteInList/") + n)});
  for (const char* n : {"16", "64", "256"})
    DeclareFigure(std::string("parse an OR chain of ") + n + " terms",
                  std::string("BM_ParseOrChain/") + n,
                  {Peer("SQLite prepare", std::string("BM_SqliteOrChain/") + n)});
  // SQLite refuses an expression tree deeper than 1000 levels, so this one has no peer.
  DeclareFigure("parse an OR chain of 1024 terms (SQLite refuses more than 1000 levels)",
                "BM_ParseOrChain/1024", {});
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
