// One million distinct random 32-bit keys inserted into an index, then one million random
// lookups of keys that are there: the engine's B+ tree in an in-memory index file against
// std::map and against SQLite (an in-memory table with an integer primary key), all in the same
// run. The closing lines give the median of each and the engine's time as a ratio of each peer.
//
// The engine runs its index with a cache large enough for the whole tree (an in-memory table
// keeps its pages cached once read) and, as a second figure, with the session's default cache
// of two pages an index, where every miss decodes a page and full caches are flushed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/Figures.h"
#include "bench/MedianReporter.h"
#include "engine/storage/files/FileList.h"
#include "engine/storage/index/IndexFile.h"
#include "engine/storage/table/FieldTypes.h"

namespace {

using namespace vellum;

constexpr int kKeys = 1000000;
constexpr int kRepetitions = 3;

const std::vector<int32_t>& Keys() {
  static const std::vector<int32_t> keys = [] {
    std::mt19937 random(12345);
    std::unordered_set<int32_t> seen;
    std::vector<int32_t> k;
    k.reserve(kKeys);
    while (static_cast<int>(k.size()) < kKeys) {
      const auto v = static_cast<int32_t>(random());
      if (seen.insert(v).second) k.push_back(v);
    }
    return k;
  }();
  return keys;
}

// The order in which the lookups ask for the keys.
const std::vector<int32_t>& Probes() {
  static const std::vector<int32_t> probes = [] {
    std::vector<int32_t> p = Keys();
    std::shuffle(p.begin(), p.end(), std::mt19937(777));
    return p;
  }();
  return probes;
}

class TBenchOwner : public TIndexFileOwner {
 public:
  explicit TBenchOwner(int32_t cacheBytes) : cacheBytes_(cacheBytes) {}
  int32_t IndexCacheBytes() const override { return cacheBytes_; }

 private:
  int32_t cacheBytes_;
};

// A unique index on one 32-bit integer field (key length 5) in a new in-memory index file.
struct TEngineIndex {
  explicit TEngineIndex(int32_t cacheBytes) : owner(cacheBytes) {
    file = std::make_unique<TIndexFile>(owner, "Memory/bench.IDX", true, true);
    file->CreateIndexFile();
    TIndexDescriptor index;
    index.Name.Set("k");
    index.KeyLength = 5;
    index.Unique = 1;
    index.FieldCount = 1;
    index.FieldNumbers[0] = 1;
    const int slot = file->AppendIndex(index);
    TFieldDescriptor field;
    field.FieldNumber = 1;
    field.Type = ftvInteger;
    field.Offset = 9;
    const TFieldDescriptor fields[] = {field};
    cursor.Layout = file->KeyLayoutOf(slot, fields, 0, 0);
  }
  ~TEngineIndex() {
    file->Close();
    file->Delete();
  }
  static void Key(int32_t value, uint8_t* key) {
    key[0] = 1;
    EncodeInt32Key(value, key + 1);
  }
  void InsertAll() {
    uint8_t key[5];
    int32_t record = 0;
    for (const int32_t v : Keys()) {
      Key(v, key);
      file->InsertKey(cursor, key, ++record);
    }
  }

  TBenchOwner owner;
  TKeyCursor cursor;
  std::unique_ptr<TIndexFile> file;
};

constexpr int32_t kWholeTreeCache = 1 << 30;
constexpr int32_t kDefaultCache = 16384;

void EngineInsert(benchmark::State& state, int32_t cacheBytes) {
  for (auto _ : state) {
    TEngineIndex index(cacheBytes);
    index.InsertAll();
    benchmark::DoNotOptimize(index.file->NextPageNumber());
    state.PauseTiming();
    if (index.file->KeyCount(index.cursor) != kKeys) state.SkipWithError("keys lost");
    state.ResumeTiming();
  }
}

void EngineLookup(benchmark::State& state, int32_t cacheBytes) {
  TEngineIndex index(cacheBytes);
  index.InsertAll();
  index.file->FlushPages(false);
  uint8_t key[5];
  for (auto _ : state) {
    int found = 0;
    for (const int32_t v : Probes()) {
      TEngineIndex::Key(v, key);
      found += index.file->FindKey(index.cursor, key) ? 1 : 0;
    }
    if (found != kKeys) state.SkipWithError("key not found");
  }
}

void MapInsert(benchmark::State& state) {
  for (auto _ : state) {
    std::map<int32_t, int32_t> map;
    int32_t record = 0;
    for (const int32_t v : Keys()) map.emplace(v, ++record);
    benchmark::DoNotOptimize(map.size());
  }
}

void MapLookup(benchmark::State& state) {
  std::map<int32_t, int32_t> map;
  int32_t record = 0;
  for (const int32_t v : Keys()) map.emplace(v, ++record);
  for (auto _ : state) {
    int found = 0;
    for (const int32_t v : Probes()) found += map.find(v) != map.end() ? 1 : 0;
    if (found != kKeys) state.SkipWithError("key not found");
  }
}

struct TSqlite {
  TSqlite() {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, r INTEGER)", nullptr, nullptr, nullptr);
  }
  ~TSqlite() { sqlite3_close(db); }
  void InsertAll() {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(k, r) VALUES(?, ?)", -1, &insert, nullptr);
    int32_t record = 0;
    for (const int32_t v : Keys()) {
      sqlite3_bind_int(insert, 1, v);
      sqlite3_bind_int(insert, 2, ++record);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3* db = nullptr;
};

void SqliteInsert(benchmark::State& state) {
  for (auto _ : state) {
    TSqlite sqlite;
    sqlite.InsertAll();
  }
}

void SqliteLookup(benchmark::State& state) {
  TSqlite sqlite;
  sqlite.InsertAll();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(sqlite.db, "SELECT r FROM t WHERE k = ?", -1, &select, nullptr);
  for (auto _ : state) {
    int found = 0;
    for (const int32_t v : Probes()) {
      sqlite3_bind_int(select, 1, v);
      if (sqlite3_step(select) == SQLITE_ROW) ++found;
      sqlite3_reset(select);
    }
    if (found != kKeys) state.SkipWithError("key not found");
  }
  sqlite3_finalize(select);
}

// Keeps the median of every benchmark, then prints the engine's ratio to each peer.
class TRatioReporter : public kelvane::TMedianReporter {
 public:
  void PrintRatios() const {
    const std::pair<const char*, const char*> pairs[] = {
        {"EngineInsert", "MapInsert"},
        {"EngineInsert", "SqliteInsert"},
        {"EngineLookup", "MapLookup"},
        {"EngineLookup", "SqliteLookup"},
        {"EngineInsertSmallCache", "SqliteInsert"},
        {"EngineLookupSmallCache", "SqliteLookup"}};
    std::printf("\nmedian of %d runs, %d keys (ms; engine / peer)\n", kRepetitions, kKeys);
    for (const auto& [engine, peer] : pairs) {
      const auto a = Medians().find(engine);
      const auto b = Medians().find(peer);
      if (a == Medians().end() || b == Medians().end() || b->second <= 0) continue;
      std::printf("%-24s %9.1f  %-13s %9.1f  ratio %.2f\n", engine, a->second, peer, b->second,
                  a->second / b->second);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  StartFileList();
  Keys();
  Probes();
  const std::pair<const char*, std::function<void(benchmark::State&)>> benches[] = {
      {"EngineInsert", [](benchmark::State& s) { EngineInsert(s, kWholeTreeCache); }},
      {"MapInsert", MapInsert},
      {"SqliteInsert", SqliteInsert},
      {"EngineLookup", [](benchmark::State& s) { EngineLookup(s, kWholeTreeCache); }},
      {"MapLookup", MapLookup},
      {"SqliteLookup", SqliteLookup},
      {"EngineInsertSmallCache", [](benchmark::State& s) { EngineInsert(s, kDefaultCache); }},
      {"EngineLookupSmallCache", [](benchmark::State& s) { EngineLookup(s, kDefaultCache); }}};
  for (const auto& [name, fn] : benches)
    benchmark::RegisterBenchmark(name, fn)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  using kelvane::DeclareFigure, kelvane::Peer;
  DeclareFigure("insert 1,000,000 random keys", "EngineInsert",
                {Peer("SQLite", "SqliteInsert"), Peer("std::map", "MapInsert")});
  DeclareFigure("1,000,000 random lookups", "EngineLookup",
                {Peer("SQLite", "SqliteLookup"), Peer("std::map", "MapLookup")});
  DeclareFigure("insert 1,000,000 random keys, default cache", "EngineInsertSmallCache",
                {Peer("SQLite", "SqliteInsert")});
  DeclareFigure("1,000,000 random lookups, default cache", "EngineLookupSmallCache",
                {Peer("SQLite", "SqliteLookup")});
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  StopFileList();
  return 0;
}
