// The verifier against what reads and writes trip on: a table is damaged in one header field
// or one structural field of a page or block that a read follows (each of a table of values),
// and then
//   - whenever reading the whole table (every index in order, every memo, a word lookup) fails
//     with a corruption code, the verifier reports the table unsound (or the open refuses it);
//   - an insert into a table the verifier finds unsound refuses with a corruption code and
//     changes nothing, or leaves exactly the damage that was there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/blob/BlobLayout.h"
#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/index/IndexFile.h"
#include "engine/storage/restructure/TableRestructure.h"
#include "engine/storage/session/DataSession.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/text/WordIndex.h"
#include "engine/storage/verify/TableVerifier.h"
#include "engine/storage/verify/TableWriteCheck.h"
#include "engine/support/EngineError.h"
#include "engine/support/LittleEndian.h"
#include "tests/engine/storage/TableFixtures.h"
#include "tests/engine/storage/files/FileLayerFixture.h"

namespace vellum {
namespace {

using testing::NotesDefinition;
using testing::ReadDiskFile;
using testing::WriteDiskFile;

constexpr int kRecords = 600;

bool IsCorruption(int32_t code) {
  return code == VELLUM_HEADERCORRUPT || code == VELLUM_FILECORRUPT || code == VELLUM_MEMOCORRUPT ||
         code == VELLUM_INDEXCORRUPT || code == VELLUM_ENDOFBLOB || code == VELLUM_READERR ||
         code == VELLUM_KEYORRECDELETED;
}

// One damage: bytes written at an offset of one of the table's files.
struct TDamage {
  std::string what;
  std::string extension;
  int64_t offset;
  std::vector<uint8_t> bytes;
};

// Problem lines without the sizes, counts and positions that a new record moves: a closing
// parenthesis ("(1 to 2538)", "(600)"), the numbers of the header's record count and the
// entries of a page whose keys are out of order (a key inserted before them shifts them).
std::vector<std::string> WithoutSizes(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    const size_t open = line.rfind(" (");
    if (!line.empty() && line.back() == ')' && open != std::string::npos) line.erase(open);
    if (const size_t at = line.find(" at entries "); at != std::string::npos) line.erase(at);
    if (line.find("header: record count") != std::string::npos)
      line.erase(
          std::remove_if(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }),
          line.end());
  }
  return lines;
}

std::vector<uint8_t> Int32(int32_t value) {
  std::vector<uint8_t> bytes(4);
  StoreLE<int32_t>(bytes.data(), value);
  return bytes;
}

class VerifyAgainstReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartEngine();
    session_ = std::make_unique<TDataSession>();
    directory_ = &session_->OpenDirectory("data", folder_.Path(""));
    // Two tables: one as loaded, one with deleted records (free slots, free pages, free BLOB
    // blocks).
    for (const bool holes : {false, true}) {
      const std::string name = holes ? "holes" : "full";
      CreateTable(*directory_, name, false, NotesDefinition(), false, {}, false);
      TDataCursor cursor(*directory_);
      cursor.SetTableName(name);
      cursor.SetExclusive(true);
      cursor.OpenCursor();
      std::vector<uint8_t> image(static_cast<size_t>(cursor.RecordSize()));
      for (int i = 0; i < kRecords; ++i) {
        cursor.InitRecord(image.data());
        const std::string text = "name" + std::to_string(i % 97);
        cursor.SetField(2, image.data(), text.c_str());
        std::string note = "common word" + std::to_string(i % 13) + " ";
        note.append(size_t(10 + i * 7 % 300), char('a' + i % 26));
        TBlobBuffer& memo = cursor.OpenBlob(3, image.data());
        memo.WriteBytes(0, reinterpret_cast<const uint8_t*>(note.data()),
                        static_cast<int32_t>(note.size()));
        cursor.PostInsert(image.data(), false);
      }
      for (int i = 0; holes && i < kRecords; i += 7) {
        cursor.GoToOrdinal(i / 7 * 6 + 1);
        cursor.DeleteRecord(nullptr, false);
      }
      cursor.CloseCursor();
      for (const char* extension : {".DAT", ".IDX", ".BLB"})
        bases_[name][extension] = ReadDiskFile(folder_.Path(name + extension));
    }
  }
  void TearDown() override {
    session_.reset();
    StopEngine();
  }

  // The table "t" as the base table with the damage applied.
  void Damaged(const std::string& base, const TDamage& damage) {
    for (const auto& [extension, bytes] : bases_.at(base)) {
      std::vector<uint8_t> copy = bytes;
      if (extension == damage.extension && !damage.bytes.empty()) {
        if (damage.offset + int64_t(damage.bytes.size()) > int64_t(copy.size())) {
          copy.resize(size_t(damage.offset));  // a cut file
        } else {
          std::memcpy(copy.data() + damage.offset, damage.bytes.data(), damage.bytes.size());
        }
      }
      WriteDiskFile(folder_.Path("t" + extension), copy);
    }
  }

  // The first engine error of reading the whole table; 0 when every read went through.
  int32_t ReadAll() {
    try {
      TDataCursor cursor(*directory_);
      cursor.SetTableName("t");
      cursor.SetExclusive(true);
      cursor.OpenCursor();
      std::vector<uint8_t> image(static_cast<size_t>(cursor.RecordSize()));
      std::vector<uint8_t> text;
      for (int order = 0; order < 3; ++order) {
        if (order == 0) cursor.SetIndex("");
        if (order == 1) cursor.SetIndex("byName");
        if (order == 2) cursor.SetIndexNumber(kNaturalOrder);
        cursor.RecordCount();
        cursor.First();
        for (int32_t status = cursor.GetCurrentRecord(image.data()); status == 0;
             status = cursor.Next(image.data())) {
          TBlobBuffer& memo = cursor.OpenBlob(3);
          text.resize(size_t(std::max(memo.Length(), 0)));
          memo.ReadBytes(0, text.data(), memo.Length());
          cursor.CloseBlobs();
        }
      }
      TRecordsBitmap set;
      set.SetSize(kRecords + 64);
      set.IncludeAll();
      bool restart = false;
      cursor.WordIndex().TextSearchLookup(3, "common", set, restart);
      cursor.CloseCursor();
    } catch (const EVellumEngineError& e) {
      return e.ErrorCode;
    }
    return 0;
  }

  // The verifier's problems, or the open's refusal as the one problem.
  std::vector<std::string> Verify() {
    TDataTable* table = nullptr;
    try {
      if (directory_->OpenTable("t", false, false, true, table) != 0) return {"in use"};
      std::vector<std::string> problems = VerifyTable(*table);
      directory_->CloseTable(*table, false);
      return problems;
    } catch (const EVellumEngineError& e) {
      if (table != nullptr) directory_->CloseTable(*table, true);
      return {std::string("refused: ") + e.what()};
    }
  }

  // An insert of one record with a memo as the tool makes it (checked first, one atomic
  // write, rolled back on failure): its engine error, 0 when it went through.
  int32_t InsertOne() {
    TDataCursor cursor(*directory_);
    try {
      cursor.SetTableName("t");
      cursor.SetExclusive(true);
      cursor.OpenCursor();
      CheckTableForWrite(cursor.Table());
      cursor.Table().BeginAtomicWrite();
      std::vector<uint8_t> image(static_cast<size_t>(cursor.RecordSize()));
      cursor.InitRecord(image.data());
      cursor.SetField(2, image.data(), "newcomer");
      const std::string note = "a fresh note with common words " + std::string(200, 'q');
      TBlobBuffer& memo = cursor.OpenBlob(3, image.data());
      memo.WriteBytes(0, reinterpret_cast<const uint8_t*>(note.data()),
                      static_cast<int32_t>(note.size()));
      cursor.PostInsert(image.data(), false);
      cursor.Table().EndAtomicWrite(true);
      cursor.CloseCursor();
    } catch (const EVellumEngineError& e) {
      if (cursor.IsOpen()) cursor.Table().RollBackWrite();
      return e.ErrorCode;
    }
    return 0;
  }

  std::vector<std::vector<uint8_t>> Files() const {
    std::vector<std::vector<uint8_t>> files;
    for (const char* extension : {".DAT", ".IDX", ".BLB"})
      files.push_back(ReadDiskFile(folder_.Path(std::string("t") + extension)));
    return files;
  }

  // The damages: every header field that a read follows, each set to values around and far
  // from its own, and the structural fields of the first pages and blocks.
  std::vector<TDamage> Damages(const std::string& base) const {
    const std::map<std::string, std::vector<uint8_t>>& files = bases_.at(base);
    std::vector<TDamage> damages;
    auto field = [&](const std::string& what, const std::string& extension, int64_t offset,
                     int32_t own) {
      for (int32_t value : {0, 1, -1, own - 1, own + 1, own * 2 + 7, 0x7fffffff}) {
        if (value == own) continue;
        damages.push_back(
            {what + " = " + std::to_string(value) + " (was " + std::to_string(own) + ")", extension,
             offset, Int32(value)});
      }
    };
    auto own32 = [&](const std::string& extension, int64_t offset) {
      return LoadLE<int32_t>(files.at(extension).data() + offset);
    };
    for (const auto& [name, offset] :
         std::vector<std::pair<std::string, int>>{{"data: first free record", 9},
                                                  {"data: next record number", 13},
                                                  {"data: last auto-increment", 17},
                                                  {"data: last BLOB stamp", 112}})
      field(name, ".DAT", offset, own32(".DAT", offset));
    field("index: next page number", ".IDX", 9, own32(".IDX", 9));
    field("index: record count", ".IDX", 3974, own32(".IDX", 3974));
    for (const int slot : {0, 1, 31, 32}) {
      const int64_t descriptor = 14 + 120 * slot;
      field("index slot " + std::to_string(slot) + ": root page", ".IDX", descriptor + 86,
            own32(".IDX", descriptor + 86));
      field("index slot " + std::to_string(slot) + ": first free page", ".IDX", descriptor + 90,
            own32(".IDX", descriptor + 90));
    }
    field("index slot 32: parameter page", ".IDX", 14 + 120 * 32 + 96,
          own32(".IDX", 14 + 120 * 32 + 96));
    field("BLOB: first free block", ".BLB", kBlobHdrFirstFree, own32(".BLB", kBlobHdrFirstFree));
    field("BLOB: next block number", ".BLB", kBlobHdrNextBlock, own32(".BLB", kBlobHdrNextBlock));
    // Page headers: the first bytes of every one of the first pages.
    const int32_t pages = own32(".IDX", 9) - 1;
    for (int32_t page = 1; page <= std::min(pages, 12); ++page)
      for (int offset = 0; offset < 16; offset += 4)
        damages.push_back(
            {"index page " + std::to_string(page) + " byte " + std::to_string(offset) + " = 0x7f",
             ".IDX",
             int64_t(page) * 4096 + offset,
             {0x7f}});
    // Block headers: previous, next, used, total of the first blocks.
    const uint16_t block = 64;
    for (int32_t b = 1; b <= 24; ++b)
      for (const int offset : {kBlockPrev, kBlockNext, kBlockUsed, kBlockTotal})
        damages.push_back(
            {"block " + std::to_string(b) + " field " + std::to_string(offset) + " = 1", ".BLB",
             BlockOffset(b, block) + offset, Int32(1)});
    // Single bytes anywhere in each file, drawn the same in every run.
    std::mt19937 draw(40);
    for (const char* extension : {".DAT", ".IDX", ".BLB"})
      for (int i = 0; i < 120; ++i) {
        const int64_t offset = int64_t(draw() % files.at(extension).size());
        const uint8_t value = uint8_t(files.at(extension)[size_t(offset)] ^ (1u << (draw() % 8)));
        damages.push_back(
            {std::string("bit flip at ") + extension + " byte " + std::to_string(offset),
             extension,
             offset,
             {value}});
      }
    // Files cut short.
    for (const char* extension : {".DAT", ".IDX", ".BLB"})
      damages.push_back({std::string("cut ") + extension, extension,
                         int64_t(files.at(extension).size()) - 100, std::vector<uint8_t>(200)});
    return damages;
  }

  testing::TScratchFolder folder_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* directory_ = nullptr;
  // The files of the two tables, by table and extension.
  std::map<std::string, std::map<std::string, std::vector<uint8_t>>> bases_;
};

TEST_F(VerifyAgainstReadsTest, EveryDamageAReadTripsOnIsOneVerifyReports) {
  int tripped = 0;
  for (const std::string base : {"full", "holes"}) {
    Damaged(base, {"none", ".DAT", 0, {}});
    const std::vector<std::string> sound = Verify();
    ASSERT_TRUE(sound.empty()) << base << " is sound: " << sound.front();
    for (const TDamage& damage : Damages(base)) {
      Damaged(base, damage);
      const int32_t code = ReadAll();
      if (code == 0) continue;
      ++tripped;
      EXPECT_TRUE(IsCorruption(code))
          << base << ", " << damage.what << ": reads fail with " << code;
      EXPECT_FALSE(Verify().empty()) << base << ", " << damage.what << ": reads fail with " << code
                                     << ", verify finds nothing";
    }
  }
  EXPECT_GT(tripped, 40);
}

TEST_F(VerifyAgainstReadsTest, AnInsertIntoADamagedTableRefusesOrLeavesTheDamageAsItWas) {
  int refused = 0, apart = 0;
  for (const std::string base : {"full", "holes"}) {
    for (const TDamage& damage : Damages(base)) {
      Damaged(base, damage);
      const std::vector<std::string> before = Verify();
      if (before.empty()) continue;
      // A free chain whose head names a block of a value: a free block keeps the bytes of the
      // value it held, so nothing short of the verifier's walk of every chain tells them
      // apart (TableWriteCheck.h).
      if (damage.what.rfind("BLOB: first free block", 0) == 0) continue;
      const std::string where = base + ", " + damage.what;
      const auto files = Files();
      const int32_t code = InsertOne();
      if (code != 0) {
        ++refused;
        EXPECT_TRUE(IsCorruption(code)) << where << ": refused with " << code;
        EXPECT_TRUE(Files() == files) << where << ": refused, but the files changed";
        continue;
      }
      // The write met nothing of the damage: the verifier finds exactly what it found, but
      // for the sizes that lines end with in parentheses ("(1 to 2538)"), which the new
      // record moves.
      ++apart;
      EXPECT_EQ(WithoutSizes(Verify()), WithoutSizes(before))
          << where << ": the insert wrote on, and the damage changed";
    }
  }
  std::printf("inserts into damaged tables: %d refused, %d apart from the damage\n", refused,
              apart);
  EXPECT_GT(refused, 40);
}

}  // namespace
}  // namespace vellum
