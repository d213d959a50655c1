// One row inserted into a 100,000-row disk table, every insert its own atomic write, both
// sides syncing (ours: the table's rollback journal, TableJournal.h; SQLite: journal_mode
// DELETE, synchronous FULL), on the same rows: a name, a number with a secondary index and a
// note of about 30 words, once in the word index (SQLite: an FTS5 index of the note, kept by
// the same transaction; runs "/Words") and once without (runs "/Plain"):
//   ToolInsertOne           the vellum program: `vellum insert DIR items` with the row on stdin,
//                           a process per row (it opens the table, checks what the write follows,
//                           writes and commits)
//   SqliteCliInsertOne      the sqlite3 program with the same row, a process per row
//   EngineInsertOne         in process: a post through a shared cursor kept open, which ends
//                           with the table's commit (the session's default caches)
//   SqliteInsertOne         in process: a prepared INSERT of the row and of its FTS5 entry
//                           between BEGIN and COMMIT, the connection kept open
// The table grows by one row per iteration (100,000 plus a few thousand at the end). The
// programs are the ones built beside this one (bin/vellum) and sqlite3 on PATH; the tool's
// figures are skipped when either is missing.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Figures.h"
#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/restructure/TableRestructure.h"
#include "engine/storage/table/FieldTypes.h"

namespace {

using namespace vellum;
namespace fs = std::filesystem;

constexpr int kRows = 100000;

// The rows: name, number, note (about 30 words from a list of 200).
struct TRow {
  std::string name;
  int32_t number;
  std::string note;
};

TRow MakeRow(std::mt19937& random, int i) {
  TRow row{"name " + std::to_string(i), int32_t(random() % 1000000), {}};
  for (int w = 0; w < 30; ++w) {
    if (w > 0) row.note += ' ';
    row.note += "word" + std::to_string(random() % 200);
  }
  return row;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; false unless it exits 0.
bool Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The two tables on disk, built once for the program.
struct TTables {
  std::string folder;
  std::string tool;
  bool haveCli = false;
  std::unique_ptr<TDataSession> session;
  TDataDirectory* directory = nullptr;
  std::unique_ptr<TDataCursor> cursor;
  std::vector<uint8_t> image;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* insertText = nullptr;
  std::mt19937 random{11};
  int next = kRows;

  bool words;

  explicit TTables(bool withWords) : words(withWords) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/single-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder = pattern;
    tool = (fs::read_symlink("/proc/self/exe").parent_path() / "vellum").string();
    haveCli = Shell("command -v sqlite3 >/dev/null 2>&1") && fs::exists(tool);

    StartEngine();
    session = std::make_unique<TDataSession>();
    directory = &session->OpenDirectory("bench", folder);
    TTableDefinition definition;
    auto field = [](uint16_t number, const char* name, uint8_t type, uint8_t subType,
                    uint8_t size) {
      TFieldDescriptor f;
      f.FieldNumber = number;
      f.Name.Set(name);
      f.Type = type;
      f.SubType = subType;
      f.Size = size;
      return f;
    };
    definition.Fields = {field(1, "id", ftvInteger, fstAutoInc, 0),
                         field(2, "name", ftvString, 0, 30), field(3, "number", ftvInteger, 0, 0),
                         field(4, "note", ftvBlob, fstMemo, 0)};
    definition.PrimaryIndex.FieldCount = 1;
    definition.PrimaryIndex.Unique = 1;
    definition.PrimaryIndex.FieldNumbers[0] = 1;
    TIndexDescriptor byNumber;
    byNumber.Name.Set("ByNumber");
    byNumber.FieldCount = 1;
    byNumber.FieldNumbers[0] = 3;
    definition.SecondaryIndexes = {byNumber};
    definition.HasTextIndex = words;
    definition.TextIndex.FieldCount = words ? 1 : 0;
    definition.TextIndex.FieldNumbers[0] = 4;
    CreateTable(*directory, "items", false, definition, false, {}, false);

    sqlite3_open((folder + "/items.db").c_str(), &db);
    Exec(
        "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"
        "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, number INTEGER, note TEXT);"
        "CREATE INDEX ByNumber ON items(number);"
        "CREATE VIRTUAL TABLE notes USING fts5(note, content='items', content_rowid='id');");
    sqlite3_prepare_v2(db, "INSERT INTO items(name, number, note) VALUES(?, ?, ?)", -1, &insert,
                       nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO notes(rowid, note) VALUES(last_insert_rowid(), ?)", -1,
                       &insertText, nullptr);

    // The 100,000 rows, in one write each side (an exclusive cursor with the word key batch,
    // as a load makes them; one SQLite transaction).
    {
      TDataCursor loader(*directory);
      loader.SetTableName("items");
      loader.SetExclusive(true);
      loader.OpenCursor();
      if (words) loader.BeginWordKeyBatch();
      std::vector<uint8_t> row(static_cast<size_t>(loader.RecordSize()));
      Exec("BEGIN");
      std::mt19937 rows(7);
      for (int i = 0; i < kRows; ++i) {
        const TRow r = MakeRow(rows, i);
        Post(loader, row, r);
        SqliteInsert(r);
      }
      Exec("COMMIT");
      if (words) loader.EndWordKeyBatch();
      loader.CloseCursor();
    }
  }
  // The shared cursor of the in-process runs; the tool's runs need the table to themselves.
  void OpenCursor() {
    cursor = std::make_unique<TDataCursor>(*directory);
    cursor->SetTableName("items");
    cursor->SetExclusive(false);
    cursor->OpenCursor();
    image.resize(static_cast<size_t>(cursor->RecordSize()));
  }
  ~TTables() {
    cursor.reset();
    session.reset();
    sqlite3_finalize(insert);
    sqlite3_finalize(insertText);
    sqlite3_close(db);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  void Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error != nullptr ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(text);
    }
  }
  static void Post(TDataCursor& on, std::vector<uint8_t>& row, const TRow& r) {
    on.InitRecord(row.data());
    on.SetField(2, row.data(), r.name.c_str());
    on.SetField(3, row.data(), &r.number);
    TBlobBuffer& memo = on.OpenBlob(4, row.data());
    memo.WriteBytes(0, reinterpret_cast<const uint8_t*>(r.note.data()),
                    static_cast<int32_t>(r.note.size()));
    on.PostInsert(row.data(), false);
  }
  void SqliteInsert(const TRow& r) {
    sqlite3_bind_text(insert, 1, r.name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(insert, 2, r.number);
    sqlite3_bind_text(insert, 3, r.note.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("insert");
    sqlite3_reset(insert);
    if (!words) return;
    sqlite3_bind_text(insertText, 1, r.note.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(insertText) != SQLITE_DONE) throw std::runtime_error("insert");
    sqlite3_reset(insertText);
  }
  TRow NextRow() { return MakeRow(random, next++); }
};

// The tables with the word index (and FTS5), and without either.
TTables& Tables(bool words) {
  static TTables withWords(true);
  static TTables plain(false);
  return words ? withWords : plain;
}

void EngineInsertOne(benchmark::State& state, bool words) {
  TTables& t = Tables(words);
  t.OpenCursor();
  for (auto _ : state) {
    state.PauseTiming();
    const TRow row = t.NextRow();
    state.ResumeTiming();
    TTables::Post(*t.cursor, t.image, row);
  }
  t.cursor.reset();
}

void SqliteInsertOne(benchmark::State& state, bool words) {
  TTables& t = Tables(words);
  for (auto _ : state) {
    state.PauseTiming();
    const TRow row = t.NextRow();
    state.ResumeTiming();
    t.Exec("BEGIN");
    t.SqliteInsert(row);
    t.Exec("COMMIT");
  }
}

void ToolInsertOne(benchmark::State& state, bool words) {
  TTables& t = Tables(words);
  if (!t.haveCli) {
    state.SkipWithError("no vellum program beside this one or no sqlite3 on PATH");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const TRow row = t.NextRow();
    const std::string command =
        "printf '%s\\n' " +
        ShellQuote("{\"name\": \"" + row.name + "\", \"number\": " + std::to_string(row.number) +
                   ", \"note\": \"" + row.note + "\"}") +
        " | " + ShellQuote(t.tool) + " insert " + ShellQuote(t.folder) + " items >/dev/null";
    state.ResumeTiming();
    if (!Shell(command)) state.SkipWithError("vellum insert failed");
  }
}

void SqliteCliInsertOne(benchmark::State& state, bool words) {
  TTables& t = Tables(words);
  if (!t.haveCli) {
    state.SkipWithError("no vellum program beside this one or no sqlite3 on PATH");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const TRow row = t.NextRow();
    const std::string sql =
        "PRAGMA synchronous=FULL; BEGIN; INSERT INTO items(name, number, note) VALUES('" +
        row.name + "', " + std::to_string(row.number) + ", '" + row.note + "'); " +
        (words ? "INSERT INTO notes(rowid, note) VALUES(last_insert_rowid(), '" + row.note + "'); "
               : std::string()) +
        "COMMIT;";
    const std::string command =
        "printf '%s\\n' " + ShellQuote(sql) + " | sqlite3 " + ShellQuote(t.folder + "/items.db");
    state.ResumeTiming();
    if (!Shell(command)) state.SkipWithError("sqlite3 failed");
  }
}

void Register(const std::string& name, void (*run)(benchmark::State&, bool)) {
  for (const bool words : {true, false})
    benchmark::RegisterBenchmark((name + (words ? "/Words" : "/Plain")).c_str(),
                                 [run, words](benchmark::State& state) { run(state, words); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0)
        ->Repetitions(3)
        ->ReportAggregatesOnly();
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* kind : {"Words", "Plain"}) {
    const bool words = std::string(kind) == "Words";
    const std::string what = words ? ", word index (SQLite: FTS5)" : ", no word index";
    kelvane::DeclareFigure(
        "one row into a 100,000-row disk table, a process per row" + what,
        std::string("ToolInsertOne/") + kind,
        {kelvane::Peer("sqlite3 program", std::string("SqliteCliInsertOne/") + kind)});
    kelvane::DeclareFigure(
        "one row into a 100,000-row disk table, in process" + what,
        std::string("EngineInsertOne/") + kind,
        {kelvane::Peer("SQLite single-row transaction", std::string("SqliteInsertOne/") + kind)});
  }
  Register("ToolInsertOne", ToolInsertOne);
  Register("SqliteCliInsertOne", SqliteCliInsertOne);
  Register("EngineInsertOne", EngineInsertOne);
  Register("SqliteInsertOne", SqliteInsertOne);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
