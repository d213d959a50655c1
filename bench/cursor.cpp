// Cursor walks over 1,000,000 records against SQLite on the same rows in the same run:
//   CursorNextWalk          TDataCursor::Next over the primary index, every record loaded
//   SqliteStepSelect        sqlite3_step over SELECT id, grp, name ORDER BY id (every column read)
//   CursorRandomGoToOrdinal TDataCursor::GoToOrdinal to random ordinals, record loaded
//   SqliteRandomRowid       a prepared SELECT ... WHERE id = ? per random ordinal (ids are
//                           dense, so the id is the ordinal: SQLite's cheapest equivalent)
// Both tables live in memory. Items per second are records visited; compare the pairs. The
// cursor runs twice: with the session's default cache limits (16 KiB of records, two index
// pages per index: nearly every random step reads pages and records from the in-memory file)
// and, in a second session, with caches that hold the whole table ("LargeCaches").
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "bench/Figures.h"
#include "engine/storage/cursor/DataCursor.h"
#include "tests/engine/storage/cursor/CursorFixture.h"

namespace {

using namespace vellum;

constexpr int32_t kRecords = 1000000;
constexpr int kRandomVisits = 200000;

// Holds the shared tables, built once for all benchmarks. Members are destroyed in reverse order
// of declaration, so each cursor goes before the session it works in; keep every session declared
// ahead of its cursor.
struct TBenchTables {
  std::unique_ptr<TDataSession> session;
  TDataDirectory* memory = nullptr;
  std::unique_ptr<TDataCursor> cursor;
  std::unique_ptr<TDataSession> largeSession;
  std::unique_ptr<TDataCursor> largeCursor;
  sqlite3* db = nullptr;
  std::vector<int32_t> ordinals;

  TBenchTables() {
    StartEngine();
    session = std::make_unique<TDataSession>();
    memory = &session->OpenDirectory("Memory", "");
    TTableDefinition definition = testing::PeopleDefinition();
    // Leaves the primary index alone, matching the SQLite table, which has no index beyond its
    // integer primary key.
    definition.SecondaryIndexes.clear();
    testing::CreatePeople(*memory, "bench", true, definition);
    TDataTable* table = nullptr;
    if (memory->OpenTable("bench", true, false, true, table) != 0) throw std::runtime_error("open");
    const int32_t size = table->DataFile().RecordSize();
    for (int32_t i = 0; i < kRecords; ++i)
      testing::AppendDirect(*table,
                            testing::PeopleImage(size, i % 1000, "name" + std::to_string(i)));
    table->FlushTable(false, true, false);
    // The table stays in memory after this close, and both cursors below find it again by its
    // name.
    memory->CloseTable(*table, false);
    cursor = std::make_unique<TDataCursor>(*memory);
    cursor->SetTableName("bench");
    cursor->SetInMemory(true);
    cursor->OpenCursor();
    // The second session opens the same "bench" table rather than a copy, so the two cursors
    // differ only in their cache limits.
    largeSession = std::make_unique<TDataSession>();
    // The limits are set before the directory and cursor are opened. They come to 268,435,456
    // bytes for each cache and 2,000,000 records, twice what the table holds.
    largeSession->IndexCacheBytes = 256 << 20;
    largeSession->DataCacheBytes = 256 << 20;
    largeSession->DataCacheRecords = 2 * kRecords;
    largeCursor = std::make_unique<TDataCursor>(largeSession->OpenDirectory("Memory", ""));
    largeCursor->SetTableName("bench");
    largeCursor->SetInMemory(true);
    largeCursor->OpenCursor();

    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE people(id INTEGER PRIMARY KEY, grp INTEGER, name TEXT)", nullptr,
                 nullptr, nullptr);
    // One transaction around all the inserts; otherwise SQLite would commit after every row and
    // the setup would take far longer.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO people VALUES(?, ?, ?)", -1, &insert, nullptr);
    for (int32_t i = 0; i < kRecords; ++i) {
      const std::string name = "name" + std::to_string(i);
      // Ids start at 1 so that an id equals the record's ordinal. Both random benchmarks can then
      // use the same list of numbers.
      sqlite3_bind_int(insert, 1, i + 1);
      sqlite3_bind_int(insert, 2, i % 1000);
      // SQLITE_TRANSIENT makes SQLite copy the text, since the string is destroyed at the end of
      // each pass.
      sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

    // The fixed seed gives the same visits in every run. The remainder lies in 0 to 999,999 and
    // adding 1 moves it to the valid ordinals: a draw of 3,000,005 becomes ordinal 6. Repeats can
    // occur.
    std::mt19937 rng(42);
    for (int i = 0; i < kRandomVisits; ++i) ordinals.push_back(1 + int32_t(rng() % kRecords));
  }
};

// Built on the first call. Each benchmark calls this before its timed loop, so the long setup is
// never part of a measurement.
TBenchTables& Tables() {
  static TBenchTables tables;
  return tables;
}

// Timed once per cache setting. The id of every record is added to a sum so that reading the image
// cannot be optimized away.
void CursorNextWalk(benchmark::State& state, bool large) {
  TDataCursor& cursor = large ? *Tables().largeCursor : *Tables().cursor;
  int64_t sum = 0;
  for (auto _ : state) {
    cursor.First();
    int32_t visited = 0;
    // First already stands on a record, so the body runs before Next is called. A complete walk is
    // that record plus 999,999 calls of Next that return 0, which gives the count checked below.
    do {
      sum += testing::IdOf(cursor.CurrentImage());
      ++visited;
    } while (cursor.Next() == 0);
    if (visited != kRecords) state.SkipWithError("walk missed records");
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// The statement is prepared outside the loop, so only stepping and column reads are timed. All
// three columns are read; the text goes through DoNotOptimize because its value is not otherwise
// used.
void SqliteStepSelect(benchmark::State& state) {
  sqlite3* db = Tables().db;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, grp, name FROM people ORDER BY id", -1, &select, nullptr);
  int64_t sum = 0;
  for (auto _ : state) {
    int32_t visited = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      sum += sqlite3_column_int(select, 0) + sqlite3_column_int(select, 1);
      benchmark::DoNotOptimize(sqlite3_column_text(select, 2));
      ++visited;
    }
    // Rewinds the finished statement so that the next iteration starts again from the first row.
    sqlite3_reset(select);
    if (visited != kRecords) state.SkipWithError("select missed rows");
  }
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// One iteration visits the whole list of 200,000 ordinals, which is why the items processed are
// counted in kRandomVisits. The list is the one SqliteRandomRowid uses, in the same order.
void CursorRandomGoToOrdinal(benchmark::State& state, bool large) {
  TBenchTables& tables = Tables();
  TDataCursor& cursor = large ? *tables.largeCursor : *tables.cursor;
  int64_t sum = 0;
  for (auto _ : state) {
    for (int32_t n : tables.ordinals) {
      if (!cursor.GoToOrdinal(n)) state.SkipWithError("ordinal missed");
      sum += testing::IdOf(cursor.CurrentImage());
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kRandomVisits);
}

void SqliteRandomRowid(benchmark::State& state) {
  TBenchTables& tables = Tables();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(tables.db, "SELECT id, grp, name FROM people WHERE id = ?", -1, &select,
                     nullptr);
  int64_t sum = 0;
  for (auto _ : state) {
    for (int32_t n : tables.ordinals) {
      sqlite3_bind_int(select, 1, n);
      if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError("row missed");
      sum += sqlite3_column_int(select, 0);
      benchmark::DoNotOptimize(sqlite3_column_text(select, 2));
      // A statement that has been stepped must be reset before a new value can be bound to it, so
      // this has to come before the next pass.
      sqlite3_reset(select);
    }
  }
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kRandomVisits);
}

// The second argument becomes part of the name, giving "CursorNextWalk/DefaultCaches". The figures
// declared in main refer to the benchmarks by these names, so change both together.
BENCHMARK_CAPTURE(CursorNextWalk, DefaultCaches, false)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly();
BENCHMARK_CAPTURE(CursorNextWalk, LargeCaches, true)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly();
BENCHMARK(SqliteStepSelect)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();
BENCHMARK_CAPTURE(CursorRandomGoToOrdinal, DefaultCaches, false)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly();
BENCHMARK_CAPTURE(CursorRandomGoToOrdinal, LargeCaches, true)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly();
BENCHMARK(SqliteRandomRowid)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) {
  // Both cache settings are compared with the same SQLite run, since the peer has no such variants
  // here.
  for (const char* caches : {"DefaultCaches", "LargeCaches"}) {
    const std::string which =
        std::string(caches) == "LargeCaches" ? "whole table cached" : "default caches";
    kelvane::DeclareFigure("walk 1,000,000 records in number order (" + which + ")",
                           std::string("CursorNextWalk/") + caches,
                           {kelvane::Peer("SQLite step", "SqliteStepSelect")});
    kelvane::DeclareFigure("200,000 random records by ordinal (" + which + ")",
                           std::string("CursorRandomGoToOrdinal/") + caches,
                           {kelvane::Peer("SQLite rowid lookup", "SqliteRandomRowid")});
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
