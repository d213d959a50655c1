// Rebuilding every index of a disk table from its data file: a table whose index pages were
// damaged verifies clean again with its definitions and word settings, and a rebuild that is
// refused leaves the index file as it was.
#include "engine/storage/restructure/TableReindex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/index/IndexPage.h"
#include "engine/storage/restructure/TableRecordWriter.h"
#include "engine/storage/restructure/TableRestructure.h"
#include "engine/storage/session/DataSession.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/text/TextIndexSettings.h"
#include "engine/storage/verify/TableVerifier.h"
#include "engine/support/ErrorCodes.h"
#include "tests/engine/storage/ErrorCodeOf.h"
#include "tests/engine/storage/TableFixtures.h"
#include "tests/engine/storage/files/FileLayerFixture.h"

namespace vellum {
namespace {

using testing::CodeOf;
using testing::NotesDefinition;
using testing::ReadDiskFile;
using testing::WriteDiskFile;

// Builds one disk table, notes, in a scratch folder for each test. The tests change its files on
// disk while it is closed, run ReindexTable, then open the table again to check it.
class TableReindexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartEngine();
    session_ = std::make_unique<TDataSession>();
    disk_ = &session_->OpenDirectory("data", folder_.Path(""));
    TWordIndexRequest words;
    words.StopWords = std::vector<std::string>{"the"};
    CreateTable(*disk_, "notes", false, NotesDefinition(), false, words, false);
    WithTable([&](TTableAccess& access) {
      // Since 7 and 300 share no factor, i * 7 % 300 gives 300 different names in scattered order:
      // i = 1 gives name7, i = 43 gives name1.
      for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> image(static_cast<size_t>(access.Data().RecordSize()));
        // The auto-increment number sits at byte 5 of the record image. A named field has a
        // presence byte at its offset and its value right after it.
        StoreLE<int32_t>(image.data() + 5, access.Data().NextAutoInc());
        const TFieldDescriptor& name = access.Fields()[1];
        const std::string text = "name" + std::to_string(i * 7 % 300);
        image[name.Offset] = 1;
        std::memcpy(image.data() + name.Offset + 1, text.data(), text.size());
        std::vector<TRecordBlob> blobs = {
            {&access.Fields()[2], "the word" + std::to_string(i) + " and the common words"}};
        PostTableRecord(access, image, blobs);
      }
      // Leaves 297 live records in 300 slots, the two numbers the rebuild must report.
      for (int32_t n : {17, 150, 299}) RemoveTableRecord(access, n, {}, true);
    });
  }
  void TearDown() override {
    // The session goes before the engine stops; disk_ points to a directory of the session and
    // must not be used after this.
    session_.reset();
    StopEngine();
  }

  template <typename F>
  void WithTable(F&& f) {
    TDataTable* table = nullptr;
    // ASSERT_EQ returns from this helper alone: when the open fails, f does not run, but the
    // calling test goes on, marked as failed.
    ASSERT_EQ(disk_->OpenTable("notes", false, false, true, table), 0);
    {
      // The inner block ends the access object before the table it refers to is closed.
      TTableAccess access(*table);
      f(access);
    }
    disk_->CloseTable(*table, false);
  }

  TVerifyReport Verify() {
    TVerifyReport report;
    WithTable([&](TTableAccess& access) { report = VerifyTableReport(access.Table()); });
    return report;
  }

  std::vector<std::string> StopWords() {
    std::vector<std::string> words;
    WithTable([&](TTableAccess& access) {
      access.Words().LoadTextIndexSettings();
      words = access.Words().TextIndexSettings().StopWords().Items();
    });
    return words;
  }

  // Overwrites one page of the index file with the byte.
  void SpoilIndexPage(int32_t page, uint8_t byte) {
    std::vector<uint8_t> bytes = ReadDiskFile(Path(".IDX"));
    // Pages count from 0, so page 2 covers bytes 2 * kPageSize up to 3 * kPageSize and the file
    // must hold at least three pages.
    ASSERT_GE(bytes.size(), size_t(page + 1) * kPageSize);
    std::memset(bytes.data() + size_t(page) * kPageSize, byte, kPageSize);
    WriteDiskFile(Path(".IDX"), bytes);
  }

  std::string Path(const std::string& extension) const { return folder_.Path("notes" + extension); }

  // Declared before session_, so it is destroyed after it.
  testing::TScratchFolder folder_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* disk_ = nullptr;
};

TEST_F(TableReindexTest, DamagedPagesAreBuiltAgainWithDefinitionsAndWordSettings) {
  ASSERT_TRUE(Verify().Problems.empty());
  const std::vector<uint8_t> soundIndex = ReadDiskFile(Path(".IDX"));
  // This is the highest page number, not the count: a file of 12 pages gives 11, and pages 5 and
  // 11 are then spoiled.
  const int32_t pages = static_cast<int32_t>(soundIndex.size() / kPageSize) - 1;
  ASSERT_GT(pages, 6);
  // A leaf in the middle of the file and the last page: a zeroed page and one of noise.
  SpoilIndexPage(pages / 2, 0x00);
  SpoilIndexPage(pages, 0xA5);

  const TVerifyReport before = Verify();
  ASSERT_FALSE(before.Problems.empty());
  EXPECT_TRUE(before.IndexesOnly) << ::testing::PrintToString(before.Problems);

  std::vector<int32_t> percents;
  // Taken after the spoiling and before the rebuild, so the index bytes are the damaged ones that
  // the backup must equal.
  const std::vector<uint8_t> data = ReadDiskFile(Path(".DAT"));
  const std::vector<uint8_t> blob = ReadDiskFile(Path(".BLB"));
  const std::vector<uint8_t> damaged = ReadDiskFile(Path(".IDX"));
  const TReindexResult result =
      ReindexTable(*disk_, "notes", false, [&](int32_t p) { percents.push_back(p); });
  EXPECT_EQ(result.Records, 297);
  EXPECT_EQ(result.Slots, 300);
  // The primary index and byName; the word index is reported by a flag of its own.
  EXPECT_EQ(result.Indexes, 2);
  EXPECT_TRUE(result.WordIndex);
  EXPECT_FALSE(result.DefinitionsLost);
  EXPECT_FALSE(result.WordSettingsLost);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);

  const TVerifyReport after = Verify();
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(after.Problems.empty()) << after.Problems.front();
  EXPECT_FALSE(after.IndexesOnly);
  // The table was created with this one word, so finding it again shows that the settings were
  // carried over and not reset to the defaults.
  EXPECT_EQ(StopWords(), std::vector<std::string>{"the"});
  WithTable([&](TTableAccess& access) {
    EXPECT_EQ(access.Index().SecondaryCount(), 1);
    EXPECT_EQ(access.Index().IndexName(1), "byName");
    EXPECT_EQ(access.Index().RecordCount(), 297);
  });
  // Records and memos are only read; the damaged index file stays as the backup.
  EXPECT_EQ(ReadDiskFile(Path(".DAT")), data);
  EXPECT_EQ(ReadDiskFile(Path(".BLB")), blob);
  EXPECT_EQ(ReadDiskFile(Path(".IBK")), damaged);
}

TEST_F(TableReindexTest, UnreadableWordSettingsGiveTheDefaults) {
  int32_t parameterPage = 0;
  WithTable(
      [&](TTableAccess& access) { parameterPage = access.Index().ParameterPageNumber(kTextSlot); });
  // The number stays 0 if the table could not be opened; stopping here keeps page 0 from being
  // overwritten.
  ASSERT_GT(parameterPage, 0);
  SpoilIndexPage(parameterPage, 0x00);
  const TReindexResult result = ReindexTable(*disk_, "notes", false);
  EXPECT_TRUE(result.WordSettingsLost);
  EXPECT_TRUE(Verify().Problems.empty());
  // The table's own list held just "the", so the default list shows that the stored settings were
  // given up.
  EXPECT_EQ(StopWords(), TTextIndexSettings::DefaultStopWords());
}

TEST_F(TableReindexTest, RefusedRebuildLeavesTheIndexFileAsItWas) {
  // Two live records with one key of the unique primary index: record 2 takes record 1's id.
  std::vector<uint8_t> data = ReadDiskFile(Path(".DAT"));
  int32_t recordSize = 0, headerSize = 0, idOffset = 0;
  WithTable([&](TTableAccess& access) {
    recordSize = access.Data().RecordSize();
    // RecordCount includes deleted slots, so the file size less all slots leaves the header. Slot
    // n then starts at headerSize + (n - 1) * recordSize.
    headerSize = static_cast<int32_t>(data.size()) - access.Data().RecordCount() * recordSize;
    idOffset = access.Fields()[0].Offset;
  });
  ASSERT_GT(headerSize, 0);
  const size_t first = size_t(headerSize), second = first + size_t(recordSize);
  std::memcpy(data.data() + second + 5, data.data() + first + 5, 4);  // auto-increment number
  // The presence byte and the four value bytes of the id field, so that both places holding the
  // number agree.
  std::memcpy(data.data() + second + idOffset, data.data() + first + idOffset, 5);
  WriteDiskFile(Path(".DAT"), data);
  // Read after the data file was changed, just before the rebuild that must not touch it.
  const std::vector<uint8_t> index = ReadDiskFile(Path(".IDX"));

  EXPECT_EQ(CodeOf([&] { ReindexTable(*disk_, "notes", false); }), VELLUM_KEYVIOL);
  EXPECT_EQ(ReadDiskFile(Path(".IDX")), index);
  EXPECT_FALSE(Verify().IndexesOnly);
}

TEST_F(TableReindexTest, TableOpenElsewhereIsRefused) {
  TDataTable* table = nullptr;
  ASSERT_EQ(disk_->OpenTable("notes", false, false, false, table), 0);
  // An EXPECT, not an ASSERT, so that the table is still closed below when the check fails.
  EXPECT_EQ(CodeOf([&] { ReindexTable(*disk_, "notes", false); }), VELLUM_OSEACCES);
  disk_->CloseTable(*table, false);
}

}  // namespace
}  // namespace vellum
