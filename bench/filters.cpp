// Filters over 1,000,000 records against SQLite in the same run: an indexed equality, a range
// of 10 per cent, an AND of an indexed and an unindexed condition, and a two-word text search
// through the word index (FTS5 on the SQLite side). Each Vellum case computes the filter's
// visible set and its count; each SQLite case counts the same rows. The report ends with the
// ratio Vellum / SQLite of the median times.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Figures.h"
#include "bench/MedianReporter.h"
#include "tests/engine/expr/FilterTestTable.h"

namespace {

using namespace vellum;
using namespace vellum::filtertest;

// One generated set of rows is loaded into both engines, and each entry of kCases asks both for
// the same count in their own language. The row source and the two databases are function-local
// statics, built on first use and kept to the end of the process. main() registers the cases,
// forces the builds, compares the counts once and only then starts timing. The medians are finally
// matched up by the names "Vellum/" and "SQLite/" plus the case name.
constexpr int kRecords = 1000000;
const std::vector<std::string> kWords = {"apple", "pear",  "plum", "grape", "melon", "kiwi",
                                         "lime",  "fig",   "date", "peach", "mango", "berry",
                                         "lemon", "olive", "nut",  "bean"};

// The fixed seed gives the same rows on every run. The draws share one generator, so adding or
// reordering one changes the values that follow it.
struct TRowSource {
  std::vector<TRow> rows;
  TRowSource() {
    std::mt19937 rng(42);
    rows.reserve(kRecords);
    for (int i = 1; i <= kRecords; ++i) {
      TRow row;
      row.id = i;
      // Values 0 to 9999 give about 100 records each: the equality finds about 100, and 2000 to
      // 2999 covers 1,000 of 10,000 values, or 10 per cent.
      row.num = int32_t(rng() % 10000);
      row.name = "n" + std::to_string(rng() % 50000);
      // Four draws from 16 words, repeats allowed. Both "apple" and "pear" occur in 1 - 2 *
      // (15/16)^4 + (14/16)^4 of the records, about 4.1 per cent or 41,000.
      for (int w = 0; w < 4; ++w) row.words += kWords[rng() % kWords.size()] + " ";
      row.extra = int32_t(rng() % 100);
      rows.push_back(row);
    }
  }
};

TRowSource& Rows() {
  static TRowSource source;
  return source;
}

// The file list must run before the table is made. filters is built on *table and declared after
// it, so it is destroyed first.
struct TVellum {
  std::unique_ptr<TFilterTestTable> table;
  std::unique_ptr<TCursorFilters> filters;
  TVellum() {
    StartFileList();
    // A session with 64 MiB of index cache, so that the keys stay decoded in memory.
    table = std::make_unique<TFilterTestTable>("BENCH.IDX", true, 64 << 20);
    for (const TRow& row : Rows().rows) table->Post(row);
    filters = std::make_unique<TCursorFilters>(*table);
  }
  // Adding the filter from its text, activating it and counting all happen on each call, so a
  // timed iteration covers the whole path and not a repeated count of a finished set.
  int32_t Count(const char* text) {
    filters->DropFilter(nullptr);
    TFilterSource source;
    source.text = text;
    source.useComplement = true;
    source.estimate = true;
    TFilter* f = filters->AddFilter(source);
    filters->ActivateFilter(f);
    return filters->VisibleCount();
  }
};

TVellum& Vellum() {
  static TVellum v;
  return v;
}

// The order of the build matters: rows first in one transaction, then the indexes, the text index
// and the statistics, which need the rows in place.
struct TSqlite {
  sqlite3* db = nullptr;
  TSqlite() {
    sqlite3_open(":memory:", &db);
    Exec(
        "CREATE TABLE book(id INTEGER PRIMARY KEY, num INTEGER, name TEXT, words TEXT, "
        "extra INTEGER)");
    // With content='book' the FTS5 table keeps only its word index and takes the text from book,
    // by id. Inserts into book do not reach it, hence the 'rebuild' after the load.
    Exec("CREATE VIRTUAL TABLE bookwords USING fts5(words, content='book', content_rowid='id')");
    Exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO book VALUES(?,?,?,?,?)", -1, &insert, nullptr);
    for (const TRow& row : Rows().rows) {
      sqlite3_bind_int(insert, 1, row.id);
      sqlite3_bind_int(insert, 2, row.num);
      // SQLITE_STATIC makes SQLite use the string without copying it. That holds because the rows
      // belong to Rows() and stay unchanged.
      sqlite3_bind_text(insert, 3, row.name.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 4, row.words.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int(insert, 5, row.extra);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec("COMMIT");
    Exec("CREATE INDEX bynum ON book(num)");
    Exec("CREATE INDEX byname ON book(name)");
    Exec("INSERT INTO bookwords(bookwords) VALUES('rebuild')");
    // Gives the planner statistics on the indexes, so it can judge how many rows a condition on
    // num leaves.
    Exec("ANALYZE");
  }
  void Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK)
      throw std::runtime_error(error ? error : sql);
  }
  // Preparing on each call puts parsing and planning inside the timing, as in TVellum::Count. If
  // the statement cannot be prepared or yields no row, the result is -1, which the comparison in
  // main() then shows as a difference.
  int64_t Count(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    int64_t n = -1;
    if (sqlite3_step(statement) == SQLITE_ROW) n = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return n;
  }
};

TSqlite& Sqlite() {
  static TSqlite s;
  return s;
}

// filter and sql must select the same rows, or the ratio compares different work. name becomes
// part of the benchmark names, so it must be unique.
struct TCase {
  const char* name;
  const char* filter;
  const char* sql;
  const char* title;  // for the report
};

const TCase kCases[] = {
    {"IndexedEquality", "num = 4242", "SELECT count(*) FROM book WHERE num = 4242",
     "indexed equality"},
    {"Range10Percent", "num BETWEEN 2000 AND 2999",
     "SELECT count(*) FROM book WHERE num BETWEEN 2000 AND 2999", "indexed range of 10 per cent"},
    {"IndexedAndUnindexed", "num BETWEEN 2000 AND 2099 AND extra < 10",
     "SELECT count(*) FROM book WHERE num BETWEEN 2000 AND 2099 AND extra < 10",
     "indexed range AND unindexed condition"},
    {"TwoWordTextSearch", "TEXTSEARCH(\"apple pear\" IN words)",
     "SELECT count(*) FROM bookwords WHERE bookwords MATCH 'apple AND pear'",
     "two-word text search through the word index (FTS5)"},
};

// The table is fetched before the loop, so only Count is timed. The counter shows the last count.
void BM_Vellum(benchmark::State& state, const TCase* c) {
  TVellum& v = Vellum();
  int64_t n = 0;
  for (auto _ : state) n = v.Count(c->filter);
  state.counters["records"] = double(n);
}

void BM_Sqlite(benchmark::State& state, const TCase* c) {
  TSqlite& s = Sqlite();
  int64_t n = 0;
  for (auto _ : state) n = s.Count(c->sql);
  state.counters["records"] = double(n);
}

}  // namespace

int main(int argc, char** argv) {
  // Taken by reference on purpose: the address of c is kept until the benchmarks run, so it must
  // point into kCases and not at a copy that ends with the loop.
  for (const TCase& c : kCases) {
    benchmark::RegisterBenchmark((std::string("Vellum/") + c.name).c_str(), BM_Vellum, &c)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark((std::string("SQLite/") + c.name).c_str(), BM_Sqlite, &c)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
    kelvane::DeclareFigure(std::string("filter of 1,000,000 records: ") + c.title,
                           std::string("Vellum/") + c.name,
                           {kelvane::Peer("SQLite", std::string("SQLite/") + c.name)});
  }
  benchmark::Initialize(&argc, argv);
  // Both tables are built before anything is timed.
  Vellum();
  Sqlite();
  // A difference is only printed and the run goes on. This pass also runs each query once before
  // timing, so neither side meets it for the first time in a measurement.
  for (const TCase& c : kCases) {
    const int64_t a = Vellum().Count(c.filter), b = Sqlite().Count(c.sql);
    if (a != b)
      std::fprintf(stderr, "%s: Vellum %lld records, SQLite %lld\n", c.name,
                   static_cast<long long>(a), static_cast<long long>(b));
  }
  kelvane::TMedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratio Vellum / SQLite (median real time):\n");
  // Cases without a median on both sides are passed over, as when a name filter excluded one. 120
  // against 400 microseconds prints 0.30; below 1 means Vellum was faster.
  for (const TCase& c : kCases) {
    const auto v = reporter.Medians().find(std::string("Vellum/") + c.name);
    const auto s = reporter.Medians().find(std::string("SQLite/") + c.name);
    if (v != reporter.Medians().end() && s != reporter.Medians().end() && s->second > 0)
      std::printf("  %-22s %8.2f\n", c.name, v->second / s->second);
  }
  benchmark::Shutdown();
  return 0;
}
