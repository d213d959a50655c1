// The rollback journal of disk tables: a journaled table is written in today's format and
// leaves no journal behind, and whatever write of the file layer fails (an error, a short
// write, a full disk) during an insert, a delete, a restructuring by copy, an index rebuild or
// a reindex, the table afterwards opens as it was before or after the operation, verifies
// clean and holds every record that was committed.
#include "engine/storage/files/TableJournal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/files/PhysicalFile.h"
#include "engine/storage/restructure/TableRecordWriter.h"
#include "engine/storage/restructure/TableReindex.h"
#include "engine/storage/restructure/TableRestructure.h"
#include "engine/storage/session/DataSession.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/verify/TableVerifier.h"
#include "engine/support/EngineError.h"
#include "tests/engine/storage/TableFixtures.h"
#include "tests/engine/storage/files/FileLayerFixture.h"

namespace vellum {
namespace {

using testing::MakeField;
using testing::MakeIndex;
using testing::NotesDefinition;
using testing::ReadDiskFile;

// The test's folder (in memory when the system has one, see FileLayerFixture.h).
class TFastFolder : public testing::TScratchFolder {
 public:
  std::string Root() const { return Path(""); }
};

// One engine session with the folder open as a directory.
struct TSession {
  explicit TSession(const std::string& folder, bool durable = true) {
    session = std::make_unique<TDataSession>();
    session->SetDurableWrites(durable);
    // A restructuring's copy is built beside the table, whatever the private folder is.
    session->SetPrivateDirectory(folder);
    directory = &session->OpenDirectory("data", folder);
  }
  std::unique_ptr<TDataSession> session;
  TDataDirectory* directory = nullptr;
};

std::unique_ptr<TDataCursor> OpenItems(TDataDirectory& directory) {
  auto cursor = std::make_unique<TDataCursor>(directory);
  cursor->SetTableName("items");
  cursor->SetExclusive(false);
  cursor->OpenCursor();
  return cursor;
}

void Post(TDataCursor& cursor, const std::string& name, const std::string& note) {
  std::vector<uint8_t> image(static_cast<size_t>(cursor.RecordSize()));
  cursor.InitRecord(image.data());
  cursor.SetField(2, image.data(), name.c_str());
  TBlobBuffer& memo = cursor.OpenBlob(3, image.data());
  memo.WriteBytes(0, reinterpret_cast<const uint8_t*>(note.data()),
                  static_cast<int32_t>(note.size()));
  cursor.PostInsert(image.data(), false);
}

// The table's shape, then every live record as "id|name|note", sorted.
std::vector<std::string> Rows(TDataDirectory& directory) {
  std::vector<std::string> rows;
  TDataTable* table = nullptr;
  EXPECT_EQ(directory.OpenTable("items", false, false, true, table), 0);
  if (table == nullptr) return rows;
  {
    TTableAccess access(*table);
    TDataFile& data = access.Data();
    const TFieldDescriptor& name = data.FieldDefs()[1];
    for (int32_t n = 1; n <= data.RecordCount(); ++n) {
      THeldRecord record(data, data.GetRecord(nullptr, n, TReadDirection::Forward, false, false));
      if (record->Deleted()) continue;
      const uint8_t* image = record->Image();
      std::string note;
      access.ReadBlobValue(image, 3, note);
      rows.push_back(
          std::to_string(LoadLE<int32_t>(image + 5)) + "|" +
          (image[name.Offset] ? reinterpret_cast<const char*>(image + name.Offset + 1) : "-") +
          "|" + note);
    }
  }
  std::sort(rows.begin(), rows.end());
  // The table's shape: fields and indexes, which a restructuring changes.
  rows.insert(rows.begin(), "fields " + std::to_string(table->DataFile().FieldCount()) +
                                ", secondary indexes " +
                                std::to_string(table->IndexFile().SecondaryCount()));
  directory.CloseTable(*table, false);
  return rows;
}

std::vector<std::string> Problems(TDataDirectory& directory) {
  std::vector<std::string> problems;
  TDataTable* table = nullptr;
  if (directory.OpenTable("items", false, false, true, table) != 0) return {"cannot open"};
  problems = VerifyTable(*table);
  directory.CloseTable(*table, false);
  return problems;
}

// The operations under test, each run on the table in a session of its own.
struct TOperation {
  const char* name;
  std::function<void(TDataDirectory&)> run;
};

std::vector<TOperation> Operations() {
  return {
      {"insert",
       [](TDataDirectory& d) {
         Post(*OpenItems(d), "newcomer", "a new note " + std::string(150, 'n'));
       }},
      {"delete",
       [](TDataDirectory& d) {
         auto cursor = OpenItems(d);
         cursor->GoToOrdinal(4);
         cursor->DeleteRecord(nullptr, false);
       }},
      {"restructure by copy",
       [](TDataDirectory& d) {
         TTableDefinition definition = NotesDefinition();
         definition.Fields.push_back(MakeField(4, "extra", ftvInteger));
         RestructureTable(d, "items", false, definition, false, -1, {}, true, {});
       }},
      {"index rebuild",
       [](TDataDirectory& d) {
         TTableDefinition definition = NotesDefinition();
         definition.SecondaryIndexes.push_back(MakeIndex("byNameToo", {2, 1}, false));
         RestructureTable(d, "items", false, definition, false, -1, {}, true, {});
       }},
      {"reindex", [](TDataDirectory& d) { ReindexTable(d, "items", false); }},
  };
}

class TableJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartEngine();
    TSession s(folder_.Root());
    CreateTable(*s.directory, "items", false, NotesDefinition(), false, {}, false);
    auto cursor = OpenItems(*s.directory);
    for (int i = 0; i < 24; ++i)
      Post(*cursor, "name" + std::to_string(i % 9),
           "note " + std::to_string(i) + " " + std::string(size_t(20 + i * 9), 'a' + char(i % 26)));
  }
  void TearDown() override {
    SetWriteFaultHook(nullptr);
    StopEngine();
  }

  std::vector<std::filesystem::path> TableFiles() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.Root()))
      files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }
  // Saves and restores the folder's files, so that every run starts from the same table.
  void Snapshot() {
    saved_.clear();
    for (const auto& path : TableFiles()) saved_.push_back({path, ReadDiskFile(path)});
  }
  void Restore() {
    for (const auto& path : TableFiles()) std::filesystem::remove(path);
    for (const auto& [path, bytes] : saved_) testing::WriteDiskFile(path, bytes);
  }

  TFastFolder folder_;
  std::vector<std::pair<std::filesystem::path, std::vector<uint8_t>>> saved_;
};

TEST_F(TableJournalTest, JournaledWritesKeepTodaysFormatAndLeaveNoJournal) {
  // The same posts with and without the journal give the same bytes, and no fourth file.
  TFastFolder plain;
  {
    TSession s(plain.Root(), false);
    CreateTable(*s.directory, "items", false, NotesDefinition(), false, {}, false);
    auto cursor = OpenItems(*s.directory);
    for (int i = 0; i < 24; ++i)
      Post(*cursor, "name" + std::to_string(i % 9),
           "note " + std::to_string(i) + " " + std::string(size_t(20 + i * 9), 'a' + char(i % 26)));
  }
  for (const char* extension : {".DAT", ".IDX", ".BLB"}) {
    std::vector<uint8_t> journaled = ReadDiskFile(folder_.Path(std::string("items") + extension));
    std::vector<uint8_t> unjournaled = ReadDiskFile(plain.Path(std::string("items") + extension));
    // The data header's time of its last write (8 bytes at 27) differs between any two runs.
    if (std::string_view(extension) == ".DAT" && journaled.size() >= 35 &&
        unjournaled.size() >= 35) {
      std::fill(journaled.begin() + 27, journaled.begin() + 35, uint8_t(0));
      std::fill(unjournaled.begin() + 27, unjournaled.begin() + 35, uint8_t(0));
    }
    EXPECT_EQ(journaled, unjournaled) << extension;
  }
  EXPECT_FALSE(std::filesystem::exists(folder_.Path("items.JNL")));
  TSession s(folder_.Root());
  EXPECT_EQ(Rows(*s.directory).size(), 25u);
  EXPECT_TRUE(Problems(*s.directory).empty());
}

TEST_F(TableJournalTest, AJournalLeftMidWriteIsRolledBackByTheNextOpener) {
  TSession s(folder_.Root());
  const std::vector<std::string> before = Rows(*s.directory);
  std::vector<std::vector<uint8_t>> files;
  for (const char* extension : {".DAT", ".IDX", ".BLB"})
    files.push_back(ReadDiskFile(folder_.Path(std::string("items") + extension)));
  // The write that follows dies after its journal is flushed and half of the table files
  // are written: every write after the fourth fails, as if the process had stopped there.
  int writes = 0;
  SetWriteFaultHook([&](std::string_view path) {
    if (path.ends_with(".JNL")) return TWriteFault::None;
    return ++writes > 4 ? TWriteFault::Fail : TWriteFault::None;
  });
  EXPECT_THROW(Post(*OpenItems(*s.directory), "lost", std::string(300, 'l')), EVellumEngineError);
  SetWriteFaultHook(nullptr);
  EXPECT_GT(writes, 4);
  ASSERT_TRUE(std::filesystem::exists(folder_.Path("items.JNL")));
  EXPECT_EQ(Rows(*s.directory), before);  // rolled back at this open
  EXPECT_FALSE(std::filesystem::exists(folder_.Path("items.JNL")));
  int i = 0;
  for (const char* extension : {".DAT", ".IDX", ".BLB"})
    EXPECT_EQ(ReadDiskFile(folder_.Path(std::string("items") + extension)), files[size_t(i++)])
        << extension;
}

TEST_F(TableJournalTest, TableClosedWhileAnExceptionUnwindsStillWritesItsPosts) {
  // An exclusive cursor's posts are written when its table closes; a close during the unwind
  // of an unrelated failure (the tool stops at a bad input line) must still write them.
  {
    TSession s(folder_.Root());
    try {
      auto cursor = std::make_unique<TDataCursor>(*s.directory);
      cursor->SetTableName("items");
      cursor->SetExclusive(true);
      cursor->OpenCursor();
      Post(*cursor, "kept", "posted before the failure");
      throw std::runtime_error("a bad input line");
    } catch (const std::runtime_error&) {
      // the failure the caller reports; the cursor was closed on the way out
    }
  }
  TSession s(folder_.Root());
  const std::vector<std::string> rows = Rows(*s.directory);
  EXPECT_EQ(rows.size(), 26u);
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& row) {
    return row.find("|kept|") != std::string::npos;
  }));
  EXPECT_FALSE(std::filesystem::exists(folder_.Path("items.JNL")));
}

TEST_F(TableJournalTest, EveryFailingWriteOfAnOperationLeavesTheTableBeforeOrAfterIt) {
  Snapshot();
  std::vector<std::string> before;
  {
    TSession s(folder_.Root());
    before = Rows(*s.directory);
  }
  for (const TOperation& operation : Operations()) {
    // A run without faults counts the operation's writes and gives the rows after it.
    Restore();
    int writes = 0;
    SetWriteFaultHook([&](std::string_view) {
      ++writes;
      return TWriteFault::None;
    });
    {
      TSession s(folder_.Root());
      operation.run(*s.directory);
    }
    SetWriteFaultHook(nullptr);
    std::vector<std::string> after;
    {
      TSession s(folder_.Root());
      after = Rows(*s.directory);
    }
    // A reindex changes no record, only the index file.
    if (std::string_view(operation.name) != "reindex") {
      ASSERT_NE(after, before) << operation.name;
    }
    ASSERT_GT(writes, 0) << operation.name;

    for (const TWriteFault fault : {TWriteFault::Fail, TWriteFault::Short, TWriteFault::NoSpace}) {
      for (int n = 1; n <= writes; ++n) {
        Restore();
        int count = 0;
        SetWriteFaultHook(
            [&](std::string_view) { return ++count == n ? fault : TWriteFault::None; });
        bool failed = false;
        {
          TSession s(folder_.Root());
          try {
            operation.run(*s.directory);
          } catch (const EVellumEngineError& e) {
            failed = true;
            EXPECT_NE(e.ErrorCode, 0);
          }
          try {
            // Closes whatever the operation left open.
            s.session->CloseDirectory(*s.directory);
          } catch (const EVellumEngineError&) {
            failed = true;
          }
        }
        SetWriteFaultHook(nullptr);
        const std::string where = std::string(operation.name) + ", fault " +
                                  std::to_string(int(fault)) + " at write " + std::to_string(n) +
                                  " of " + std::to_string(writes);
        TSession s(folder_.Root());
        const std::vector<std::string> rows = Rows(*s.directory);
        EXPECT_TRUE(rows == before || rows == after) << where << (failed ? " (failed)" : "");
        const std::vector<std::string> problems = Problems(*s.directory);
        EXPECT_TRUE(problems.empty()) << where << ": " << problems.front();
        if (HasFailure()) return;
      }
    }
  }
}

TEST_F(TableJournalTest, ACopyIsBuiltBesideTheTableAndNothingElsewhere) {
  TFastFolder elsewhere;
  {
    TSession s(folder_.Root());
    s.session->SetPrivateDirectory(elsewhere.Root());
    TTableDefinition definition = NotesDefinition();
    definition.Fields.push_back(MakeField(4, "extra", ftvInteger));
    const TRestructureResult result =
        RestructureTable(*s.directory, "items", false, definition, false, -1, {}, false, {});
    EXPECT_EQ(result.Kind, TRestructureKind::Copy);
    EXPECT_TRUE(result.Completed);
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Root()));
  std::vector<std::string> names;
  for (const auto& path : TableFiles()) names.push_back(path.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"items.BBK", "items.BLB", "items.DAT", "items.DBK",
                                             "items.IBK", "items.IDX"}));
  TSession s(folder_.Root());
  EXPECT_EQ(Rows(*s.directory)[0], "fields 4, secondary indexes 1");
  EXPECT_TRUE(Problems(*s.directory).empty());
}

}  // namespace
}  // namespace vellum
