// A load whose word keys go through a key batch: the index holds the same keys as with one
// insert each, a disk table built so verifies clean, searches during the batch see every record
// posted, and a batch is refused where others could read the keys meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/index/IndexFile.h"
#include "engine/storage/session/DataSession.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/text/WordIndex.h"
#include "engine/storage/verify/TableVerifier.h"
#include "tests/engine/components/TableFixture.h"

namespace vellum::componenttest {
namespace {

namespace fs = std::filesystem;

// Pages of words with a long tail (so that keys of later records fall between those of earlier
// ones), stop words, mixed case and words past the length limit.
std::vector<std::string> MakePages(int count) {
  std::mt19937 random(27);
  const std::vector<std::string> common = {"river",   "Lamp",  "the",     "of",    "keeper",
                                           "HARBOUR", "tide",  "and",     "an",    "stone",
                                           "can't",   "x-ray", "caf\xe9", "north", "light"};
  std::vector<std::string> pages;
  for (int page = 0; page < count; ++page) {
    std::string text;
    const int words = 20 + int(random() % 40);
    for (int w = 0; w < words; ++w) {
      if (random() % 3 == 0)
        text += "tail" + std::to_string(random() % (50 + page * 3));
      else
        text += common[random() % common.size()];
      text += (w % 9 == 8) ? ".\n" : " ";
    }
    if (page % 50 == 7) text += std::string(70, 'q') + " ";
    pages.push_back(text);
  }
  return pages;
}

struct TWordEntries {
  std::vector<std::pair<std::string, int32_t>> entries;  // key bytes, record number
  int leafPages = 0;
};

// Every entry of the table's word index in index order, along the leaf chain.
TWordEntries WordEntries(TVellumTable& table) {
  TDataTable& data = table.Cursor().Table();
  TIndexFile& index = data.IndexFile();
  TKeyCursor keys;
  keys.Layout = index.KeyLayoutOf(kWordIndexSlot, data.DataFile().FieldDefs(),
                                  data.DataFile().LanguageId(), data.DataFile().SortId());
  const uint8_t low[kWordKeyLength] = {};
  const TKeyPosition first = index.FindNotLess(keys, low, kWordKeyLength);
  TWordEntries out;
  const int32_t limit = index.PageWalkLimit(kWordIndexSlot);
  for (int32_t page = first.page; page != 0 && out.leafPages <= limit; ++out.leafPages) {
    TPinnedPage leaf(index.FetchPage(kWordIndexSlot, page, false));
    for (int pos = 1; pos <= leaf->Count(); ++pos)
      out.entries.emplace_back(
          std::string(reinterpret_cast<const char*>(leaf->Key(pos)), kWordKeyLength),
          leaf->Pointer(pos));
    page = leaf->Next;
  }
  return out;
}

class WordKeyBatchTest : public TableTest {
 protected:
  void TearDown() override {
    TableTest::TearDown();
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  // A word-indexed book table in memory or in a folder of its own, open.
  TVellumTable& WordTable(const std::string& name, bool onDisk) {
    TVellumTable& table = BookTable(name);
    if (onDisk) {
      if (folder_.empty()) {
        folder_ = fs::temp_directory_path() / ("word-batch-" + std::to_string(getpid()));
        fs::create_directories(folder_);
      }
      table.SetDatabaseName(folder_.string());
    }
    table.CreateTable();
    FillRestructureDefs(table);
    Restructure(table, 64, "text");
    table.Open();
    return table;
  }

  std::vector<int> Found(TVellumTable& table, const std::string& words) {
    table.SetFilter("TEXTSEARCH('" + words + "' IN text)");
    table.SetFiltered(true);
    std::vector<int> ids;
    for (table.First(); !table.Eof(); table.Next())
      ids.push_back(table.FieldByName("id").AsInteger());
    table.SetFiltered(false);
    return ids;
  }

  fs::path folder_;
};

TEST_F(WordKeyBatchTest, BatchedLoadHoldsTheKeysOfOneInsertEachAndVerifiesClean) {
  const std::vector<std::string> pages = MakePages(400);
  const std::vector<std::string> searches = {"river", "tail1*", "keeper tide",        "caf\xe9",
                                             "cant",  "tail7",  std::string(70, 'q'), "x-ray"};
  for (const bool onDisk : {false, true}) {
    SCOPED_TRACE(onDisk ? "disk" : "memory");
    TVellumTable& single = WordTable(onDisk ? "SingleDisk" : "Single", onDisk);
    TVellumTable& batched = WordTable(onDisk ? "BatchedDisk" : "Batched", onDisk);
    // Small passes: most of them go into a tree that holds keys already.
    batched.Cursor().BeginWordKeyBatch(700);
    for (size_t page = 0; page < pages.size(); ++page) {
      const std::string name = "p" + std::to_string(page) + ".pdf";
      AppendPage(single, name, pages[page]);
      AppendPage(batched, name, pages[page]);
      if (page == 150) {
        // A search during the batch inserts the kept keys first: it sees every page posted.
        EXPECT_GT(batched.Cursor().WordIndex().KeptKeys(), 0u);
        for (const std::string& words : searches)
          EXPECT_EQ(Found(batched, words), Found(single, words)) << words;
        EXPECT_EQ(batched.Cursor().WordIndex().KeptKeys(), 0u);
        EXPECT_TRUE(batched.Cursor().WordIndex().InKeyBatch());
      }
    }
    EXPECT_GT(batched.Cursor().WordIndex().KeptKeys(), 0u);
    batched.Cursor().EndWordKeyBatch();
    EXPECT_FALSE(batched.Cursor().WordIndex().InKeyBatch());

    const TWordEntries expected = WordEntries(single);
    const TWordEntries got = WordEntries(batched);
    ASSERT_GT(expected.entries.size(), 5000u);
    EXPECT_TRUE(got.entries == expected.entries);
    // Keys added in order fill their pages.
    EXPECT_LT(got.leafPages, expected.leafPages);
    for (const std::string& words : searches)
      EXPECT_EQ(Found(batched, words), Found(single, words)) << words;
    single.Close();
    batched.Close();

    if (onDisk) {
      TDataSession session;
      TDataDirectory& directory = session.OpenDirectory("data", folder_.string());
      TDataTable* table = nullptr;
      ASSERT_EQ(directory.OpenTable("BatchedDisk", false, false, true, table), 0);
      EXPECT_EQ(VerifyTable(*table), std::vector<std::string>{});
      directory.CloseTable(*table, false);
    }
  }
}

TEST_F(WordKeyBatchTest, KeptKeysGoInAtCloseAndABatchNeedsTheTableAlone) {
  const std::vector<std::string> pages = MakePages(60);
  TVellumTable& single = WordTable("Single", false);
  TVellumTable& batched = WordTable("Batched", false);
  batched.Cursor().BeginWordKeyBatch();
  for (size_t page = 0; page < pages.size(); ++page) {
    AppendPage(single, "p.pdf", pages[page]);
    AppendPage(batched, "p.pdf", pages[page]);
  }
  // A clone reads the index itself: the kept keys go in first, and the batch goes on.
  ASSERT_GT(batched.Cursor().WordIndex().KeptKeys(), 0u);
  {
    const std::unique_ptr<TDataCursor> clone = batched.Cursor().CloneCursor();
    EXPECT_EQ(batched.Cursor().WordIndex().KeptKeys(), 0u);
    EXPECT_TRUE(batched.Cursor().WordIndex().InKeyBatch());
    clone->CloseCursor();
  }
  AppendPage(batched, "p.pdf", pages[0]);
  AppendPage(single, "p.pdf", pages[0]);
  // A transaction begun while the batch is open could, rolled back, take back kept keys of
  // records written before it: it is refused, and the directory is left outside one.
  TDataDirectory& directory = batched.Cursor().Table().Directory();
  EXPECT_ENGINE_ERROR(directory.StartTransaction(), VELLUM_NEEDEXCLACCESS);
  EXPECT_FALSE(batched.Cursor().Table().InTransaction());
  EXPECT_TRUE(batched.Cursor().WordIndex().InKeyBatch());
  // Closed with keys still kept: the close inserts them.
  ASSERT_GT(batched.Cursor().WordIndex().KeptKeys(), 0u);
  batched.Close();
  batched.Open();
  EXPECT_TRUE(WordEntries(batched).entries == WordEntries(single).entries);
  // Ending a batch that is not open changes nothing.
  batched.Cursor().EndWordKeyBatch();
  EXPECT_TRUE(WordEntries(batched).entries == WordEntries(single).entries);
  // With no batch open, transactions are taken again.
  batched.Cursor().Table().Directory().StartTransaction();
  EXPECT_TRUE(batched.Cursor().Table().InTransaction());
  batched.Cursor().Table().Directory().Rollback();
  batched.Close();

  // A shared table: other cursors would miss the kept keys.
  batched.SetExclusive(false);
  batched.Open();
  EXPECT_ENGINE_ERROR(batched.Cursor().BeginWordKeyBatch(), VELLUM_NEEDEXCLACCESS);
  EXPECT_FALSE(batched.Cursor().WordIndex().InKeyBatch());
}

}  // namespace
}  // namespace vellum::componenttest
