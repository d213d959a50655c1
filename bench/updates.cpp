// Inserts of the guide's book records (id auto-increment, pdfname string 100, text memo of about
// 2 KB) into an in-memory table, against SQLite inserting the same rows in one transaction in
// an in-memory database, in the same run:
//   CursorPostInsertShared     TDataCursor::PostInsert on a table opened shared, as the guide
//                              opens its book table: every post ends with the table's flush
//   CursorPostInsertExclusive  the same through an exclusive cursor, whose posts only mark the
//                              headers (the table is written when it closes)
//   CursorPostInsertNoKey      the shared inserts into the same table without a primary key,
//                              whose cursor walks record numbers (its view of the live records
//                              follows each post instead of being rebuilt)
//   SqliteInsertTransaction    a prepared INSERT per row between BEGIN and COMMIT
// Disk tables, 1,000 rows, with the writes made atomic by a rollback journal on both sides
// (ours: TableJournal.h; SQLite: journal_mode DELETE, synchronous FULL):
//   DiskPostEach               a shared disk table, every post its own journaled write
//   SqliteDiskInsertEach       every INSERT its own transaction (autocommit)
//   DiskPostTransaction        the 1,000 posts in one directory transaction
//   SqliteDiskTransaction      the 1,000 INSERTs between BEGIN and COMMIT
//   DiskPostEachNotDurable     DiskPostEach with the session's DurableWrites off (no journal)
//   SqliteDiskInsertEachOff    SqliteDiskInsertEach with journal_mode OFF, synchronous OFF
// Each iteration starts from an empty table. Items per second are rows inserted; compare the
// pairs. The memo uses 64-byte BLOB blocks, the book table's setting.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Figures.h"
#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/files/FileList.h"
#include "tests/engine/storage/TableFixtures.h"

namespace {

using namespace vellum;

// Times bulk inserts of one generated data set through the engine's cursor and through SQLite's C
// API. Rows() builds the texts once. Each benchmark iteration then creates a fresh table with the
// timer paused, inserts the rows with it running, and pauses it again to tear down, so setup and
// cleanup stay out of the figures. The thin named benchmarks only pick flags for the shared
// bodies. main ties them into compared pairs by name, so the names in RegisterAll and in the
// declared figures must match exactly.
constexpr int kRows = 5000;
constexpr int kTextBytes = 2048;

// The two vectors run in parallel: entry i of each belongs to row i, and both hold kRows entries.
// The disk benchmarks index the first kDiskRows of them without a bounds check, so kDiskRows must
// not exceed kRows.
struct TBookRows {
  std::vector<std::string> pdfnames;
  std::vector<std::string> texts;

  TBookRows() {
    static const char* const words[] = {"guide", "river",  "mountain", "the",    "walk",
                                        "north", "valley", "bridge",   "of",     "station",
                                        "lake",  "path",   "village",  "summit", "forest"};
    // The fixed seed, used with plain remainders instead of a library distribution, gives the same
    // texts on every run, so both sides insert identical bytes.
    std::mt19937 rng(7);
    for (int i = 0; i < kRows; ++i) {
      // Integer division puts 50 pages in a chapter: row 120 becomes
      // "book/pdf/chapter2/page120.pdf". The longest name, for row 4999, has 31 characters and
      // fits the 100-character field.
      pdfnames.push_back("book/pdf/chapter" + std::to_string(i / 50) + "/page" + std::to_string(i) +
                         ".pdf");
      std::string text;
      while (text.size() < kTextBytes) {
        text += words[rng() % std::size(words)];
        // About one word in nine ends a sentence and a line; the others are followed by a space.
        text += rng() % 9 == 0 ? ".\n" : " ";
      }
      // The last word usually overshoots the limit, so the text is cut, possibly inside a word, to
      // make every memo exactly kTextBytes long.
      text.resize(kTextBytes);
      texts.push_back(std::move(text));
    }
  }
};

// The rows are built at the first call and live until the program exits. Callers fetch them before
// their timing loop, which keeps the generation out of the measured time.
const TBookRows& Rows() {
  static const TBookRows rows;
  return rows;
}

class TBookTable {
 public:
  // The table is created, flushed and closed first, then opened again by the cursor, so that the
  // cursor's own exclusive setting governs how it is open during the inserts.
  TBookTable(bool exclusive, bool primaryKey) {
    if (!EngineStarted()) StartEngine();
    session_ = std::make_unique<TDataSession>();
    // A plain pointer to what the session hands out; this class never deletes it and keeps the
    // session alongside it.
    memory_ = &session_->OpenDirectory("Memory", "");
    TDataDirectory& memory = *memory_;
    TTableDefinition definition = testing::BookDefinition();
    // An empty descriptor replaces the fixture's primary index. This comes before the check, so
    // the definition that is checked is the one the table is created with.
    if (!primaryKey) definition.PrimaryIndex = TIndexDescriptor{};
    CheckTableDefinition(definition, "book");
    TDataTable* table = nullptr;
    if (memory.CreateTable("book", true, false, definition, table) != 0)
      throw std::runtime_error("create");
    table->FlushTable(false, true, false);
    memory.CloseTable(*table, false);
    cursor_ = std::make_unique<TDataCursor>(memory);
    cursor_->SetTableName("book");
    cursor_->SetInMemory(true);
    cursor_->SetExclusive(exclusive);
    cursor_->OpenCursor();
    // The record size is read once the cursor is open. This one buffer then serves every insert.
    image_.resize(static_cast<size_t>(cursor_->RecordSize()));
  }
  // The cursor goes first so that it no longer holds the table when the table is deleted. The
  // session is released last, with the members.
  ~TBookTable() {
    cursor_.reset();
    memory_->DeleteTable("book", true);
  }

  // Fills the reused record image and posts it. InitRecord must come first, or values of the
  // previous row would still be in the buffer. Field 2 is the pdfname and field 3 the memo; the id
  // is left unset because it is auto-increment.
  void Insert(const std::string& pdfname, const std::string& text) {
    cursor_->InitRecord(image_.data());
    cursor_->SetField(2, image_.data(), pdfname.c_str());
    TBlobBuffer& memo = cursor_->OpenBlob(3, image_.data());
    memo.WriteBytes(0, reinterpret_cast<const uint8_t*>(text.data()),
                    static_cast<int32_t>(text.size()));
    cursor_->PostInsert(image_.data(), true);
  }
  int32_t RecordCount() { return cursor_->RecordCount(); }

 private:
  // Members are destroyed in reverse order, so the cursor goes before the session even when the
  // constructor throws and the destructor body does not run.
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* memory_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
  std::vector<uint8_t> image_;
};

void CursorPostInsert(benchmark::State& state, bool exclusive, bool primaryKey = true) {
  const TBookRows& rows = Rows();
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that it can be destroyed at a chosen point inside the pause; a plain
    // local would be destroyed after the timer had resumed.
    auto table = std::make_unique<TBookTable>(exclusive, primaryKey);
    state.ResumeTiming();
    for (int i = 0; i < kRows; ++i) table->Insert(rows.pdfnames[i], rows.texts[i]);
    state.PauseTiming();
    // A wrong row count reports an error in place of a time.
    if (table->RecordCount() != kRows) state.SkipWithError("rows missing");
    // Closing falls in the pause, so what an exclusive table writes when it closes is not part of
    // its figure.
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void CursorPostInsertShared(benchmark::State& state) {
  CursorPostInsert(state, false);
}
void CursorPostInsertExclusive(benchmark::State& state) {
  CursorPostInsert(state, true);
}
void CursorPostInsertNoKey(benchmark::State& state) {
  CursorPostInsert(state, false, false);
}

void SqliteInsertTransaction(benchmark::State& state) {
  const TBookRows& rows = Rows();
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    // An INTEGER PRIMARY KEY column is SQLite's row id, so the inserts can omit it and have it
    // assigned, matching the auto-increment id on the other side.
    sqlite3_exec(db, "CREATE TABLE book(id INTEGER PRIMARY KEY, pdfname TEXT, text TEXT)", nullptr,
                 nullptr, nullptr);
    state.ResumeTiming();
    // BEGIN, preparing the statement and COMMIT are all inside the timed part; opening the
    // database and creating the table are not.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO book(pdfname, text) VALUES(?, ?)", -1, &insert, nullptr);
    for (int i = 0; i < kRows; ++i) {
      // SQLITE_STATIC lets SQLite read the strings in place without copying them, which is valid
      // because the rows outlive the statement.
      sqlite3_bind_text(insert, 1, rows.pdfnames[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, rows.texts[i].data(), static_cast<int>(rows.texts[i].size()),
                        SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(insert);
    }
    // The statement is finalized before the close further down, since sqlite3_close refuses to
    // close a connection that still has statements.
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// ---- Disk tables ------------------------------------------------------------------------------

constexpr int kDiskRows = 1000;

// A scratch folder below $TMPDIR, removed with its files.
class TBenchFolder {
 public:
  TBenchFolder() {
    // An unset or empty TMPDIR falls back to /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base ? base : "/tmp") + "/benchdisk-XXXXXX";
    // mkdtemp replaces the X's in the buffer itself, so the path is taken from pattern only after
    // the call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TBenchFolder() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The disk counterpart of TBookTable. It does not delete its table: the files go with the folder,
// which the caller must keep until this object is gone.
class TDiskBookTable {
 public:
  TDiskBookTable(const std::string& folder, bool durable) {
    if (!EngineStarted()) StartEngine();
    session_ = std::make_unique<TDataSession>();
    // Set before the directory is opened, so the table's creation already runs under the chosen
    // setting.
    session_->SetDurableWrites(durable);
    directory_ = &session_->OpenDirectory("bench", folder);
    TTableDefinition definition = testing::BookDefinition();
    CheckTableDefinition(definition, "book");
    TDataTable* table = nullptr;
    if (directory_->CreateTable("book", false, false, definition, table) != 0)
      throw std::runtime_error("create");
    table->FlushTable(false, true, false);
    directory_->CloseTable(*table, false);
    cursor_ = std::make_unique<TDataCursor>(*directory_);
    cursor_->SetTableName("book");
    cursor_->SetExclusive(false);
    cursor_->OpenCursor();
    image_.resize(static_cast<size_t>(cursor_->RecordSize()));
  }
  ~TDiskBookTable() {
    cursor_.reset();
    session_.reset();
  }

  void Insert(const std::string& pdfname, const std::string& text) {
    cursor_->InitRecord(image_.data());
    cursor_->SetField(2, image_.data(), pdfname.c_str());
    TBlobBuffer& memo = cursor_->OpenBlob(3, image_.data());
    memo.WriteBytes(0, reinterpret_cast<const uint8_t*>(text.data()),
                    static_cast<int32_t>(text.size()));
    cursor_->PostInsert(image_.data(), true);
  }
  // Lets the benchmark open and commit a transaction around its inserts; the reference is good
  // only while this object lives.
  TDataDirectory& Directory() { return *directory_; }
  int32_t RecordCount() { return cursor_->RecordCount(); }

 private:
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
  std::vector<uint8_t> image_;
};

// With transaction set, one start and one commit enclose all the posts, and both are timed, so the
// cost of the commit counts. Otherwise each post stands alone.
void DiskPost(benchmark::State& state, bool transaction, bool durable) {
  const TBookRows& rows = Rows();
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = std::make_unique<TBenchFolder>();
    auto table = std::make_unique<TDiskBookTable>(folder->Path(), durable);
    state.ResumeTiming();
    if (transaction) table->Directory().StartTransaction();
    for (int i = 0; i < kDiskRows; ++i) table->Insert(rows.pdfnames[i], rows.texts[i]);
    if (transaction) table->Directory().Commit();
    state.PauseTiming();
    if (table->RecordCount() != kDiskRows) state.SkipWithError("rows missing");
    // The table goes before the folder, so its cursor and session are finished with the files
    // before they are removed.
    table.reset();
    folder.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDiskRows);
}

void DiskPostEach(benchmark::State& state) {
  DiskPost(state, false, true);
}
void DiskPostTransaction(benchmark::State& state) {
  DiskPost(state, true, true);
}
void DiskPostEachNotDurable(benchmark::State& state) {
  DiskPost(state, false, false);
}

void SqliteDisk(benchmark::State& state, bool transaction, bool durable) {
  const TBookRows& rows = Rows();
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = std::make_unique<TBenchFolder>();
    sqlite3* db = nullptr;
    sqlite3_open((folder->Path() + "/book.db").c_str(), &db);
    sqlite3_exec(db,
                 durable ? "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL"
                         : "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE book(id INTEGER PRIMARY KEY, pdfname TEXT, text TEXT)", nullptr,
                 nullptr, nullptr);
    state.ResumeTiming();
    // Without a BEGIN, SQLite commits after every INSERT, so each row pays for its own
    // transaction.
    if (transaction) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO book(pdfname, text) VALUES(?, ?)", -1, &insert, nullptr);
    for (int i = 0; i < kDiskRows; ++i) {
      sqlite3_bind_text(insert, 1, rows.pdfnames[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, rows.texts[i].data(), static_cast<int>(rows.texts[i].size()),
                        SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (transaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    // Closed before the folder is removed, so the database file is no longer in use.
    sqlite3_close(db);
    folder.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDiskRows);
}

void SqliteDiskInsertEach(benchmark::State& state) {
  SqliteDisk(state, false, true);
}
void SqliteDiskTransaction(benchmark::State& state) {
  SqliteDisk(state, true, true);
}
void SqliteDiskInsertEachOff(benchmark::State& state) {
  SqliteDisk(state, false, false);
}

// Every figure of this file is a whole run in milliseconds, repeated and given as aggregates.
void Register(const char* name, void (*run)(benchmark::State&), int repetitions) {
  benchmark::RegisterBenchmark(name, run)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(repetitions)
      ->ReportAggregatesOnly();
}

void RegisterAll() {
  // Both sides of a pair get the same number of repetitions: three where each row is its own write
  // to disk, five for the others.
  Register("DiskPostEach", DiskPostEach, 3);
  Register("SqliteDiskInsertEach", SqliteDiskInsertEach, 3);
  Register("DiskPostTransaction", DiskPostTransaction, 5);
  Register("SqliteDiskTransaction", SqliteDiskTransaction, 5);
  Register("DiskPostEachNotDurable", DiskPostEachNotDurable, 3);
  Register("SqliteDiskInsertEachOff", SqliteDiskInsertEachOff, 3);

  Register("CursorPostInsertShared", CursorPostInsertShared, 5);
  Register("CursorPostInsertExclusive", CursorPostInsertExclusive, 5);
  Register("CursorPostInsertNoKey", CursorPostInsertNoKey, 5);
  Register("SqliteInsertTransaction", SqliteInsertTransaction, 5);
}

}  // namespace

int main(int argc, char** argv) {
  // The in-memory SQLite run is the peer of three figures but is registered, and so measured,
  // once.
  kelvane::DeclareFigure("insert 5,000 book records (table opened shared)",
                         "CursorPostInsertShared",
                         {kelvane::Peer("SQLite transaction", "SqliteInsertTransaction")});
  kelvane::DeclareFigure("insert 5,000 book records (exclusive cursor)",
                         "CursorPostInsertExclusive",
                         {kelvane::Peer("SQLite transaction", "SqliteInsertTransaction")});
  kelvane::DeclareFigure("insert 5,000 book records (table without a primary key, shared)",
                         "CursorPostInsertNoKey",
                         {kelvane::Peer("SQLite transaction", "SqliteInsertTransaction")});
  kelvane::DeclareFigure(
      "1,000 posts to a disk table, each its own journaled write", "DiskPostEach",
      {kelvane::Peer("SQLite autocommit, rollback journal", "SqliteDiskInsertEach")});
  kelvane::DeclareFigure(
      "1,000 posts to a disk table in one transaction", "DiskPostTransaction",
      {kelvane::Peer("SQLite transaction, rollback journal", "SqliteDiskTransaction")});
  kelvane::DeclareFigure(
      "1,000 posts to a disk table, durable writes off", "DiskPostEachNotDurable",
      {kelvane::Peer("SQLite autocommit, journal and sync off", "SqliteDiskInsertEachOff")});
  RegisterAll();
  // Takes the library's own flags, such as a name filter, out of the arguments before the run
  // selects its benchmarks.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
