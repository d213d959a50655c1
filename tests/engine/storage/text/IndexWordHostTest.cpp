/*
 * Runs the word index against a real index file through a small table class, to test the host that
 * joins the two. The table, the file and the key cursor work on a current index slot, and the
 * cursor's key layout has to change with it; the tests expect slot 0 to be current again after an
 * operation, even a failed one. They cover lookups, settings kept in parameter pages, changes
 * reported in the middle of a scan, and removal of a missing word.
 */
#include "engine/storage/text/IndexWordHost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/files/FileList.h"
#include "engine/storage/index/IndexFile.h"
#include "engine/storage/text/WordIndex.h"
#include "engine/storage/text/WordIndexFixtures.h"
#include "engine/support/EngineError.h"
#include "engine/support/LanguageCharMaps.h"

namespace vellum {
namespace {

using namespace vellum::wordtest;

class TTestKeyCursor : public TKeyCursor {
 public:
  std::function<bool()> changes;
  // With no function set there are no changes; calling an empty std::function would throw.
  bool CheckForChanges() override { return changes ? changes() : false; }
};

// A cursor's word-index side over a real in-memory index file.
class TIndexedTable : public TIndexFileWordHost {
 public:
  TIndexedTable(TIndexFile& file, TTestKeyCursor& cursor, uint16_t language)
      : TIndexFileWordHost(file, cursor),
        cursor_(cursor),
        language_(language),
        order_(GetCharOrderMap(language, 0)) {
    // Gives the shared cursor a layout for this table's language before its first use. In a
    // constructor this virtual call reaches the override of this very class, whose members are set
    // by now.
    SetCurrentIndex(0);
  }

  std::string_view TableName() const override { return "words"; }
  uint16_t LanguageId() const override { return language_; }
  uint16_t SortId() const override { return 0; }
  const TCharOrderMap& CharOrderMap() const override { return order_; }
  std::vector<TTextField> TextIndexFields() const override { return {{1, 1, 0, kTitleOffset, 41}}; }
  uint8_t CurrentIndex() const override { return current_; }
  void SetCurrentIndex(uint8_t slot) override {
    current_ = slot;
    // A key layout belongs to one slot and language, so the cursor gets a new one with each
    // switch; otherwise its next search would read keys by the layout of the slot before.
    cursor_.Layout = indexFile_.KeyLayoutOf(slot, {}, language_, 0);
  }
  void OpenBlobValues(uint16_t, std::vector<TOpenBlobValue>& values) override { values.clear(); }
  void ReadBlobValue(const uint8_t*, uint16_t, std::string& value) override { value.clear(); }

  // Entries of the word index, counted leaf by leaf.
  size_t KeyCount() {
    SetCurrentIndex(kWordIndexSlot);
    uint8_t low[kWordKeyLength] = {};
    // Only the page of the position found is used, so the first leaf is counted whole. The walk
    // follows Next and ends at page 0.
    TKeyPosition at = indexFile_.FindNotLess(cursor_, low, kWordKeyLength);
    size_t count = 0;
    for (int32_t page = at.page; page != 0;) {
      // The page stays pinned until the end of the loop body, so Next is read while the page is
      // still held.
      TPinnedPage p(indexFile_.FetchPage(kWordIndexSlot, page, false));
      count += size_t(p->Count());
      page = p->Next;
    }
    // Goes back to slot 0, not to whatever slot was current on entry.
    SetCurrentIndex(0);
    return count;
  }

 private:
  TTestKeyCursor& cursor_;
  uint16_t language_;
  TCharOrderMap order_;
  uint8_t current_ = 0;
};

class IndexWordHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartFileList();
    file_ = std::make_unique<TIndexFile>(owner_, "WORDS.IDX", true, true);
    file_->CreateIndexFile();
  }
  void TearDown() override {
    // The file must go before the file list stops; left to its destructor, it would live until
    // after TearDown.
    file_.reset();
    StopFileList();
  }

  TIndexFileOwner owner_;
  std::unique_ptr<TIndexFile> file_;
  TTestKeyCursor cursor_;
};

TEST_F(IndexWordHostTest, RandomLookupsAgreeWithTheRecordTest) {
  for (uint16_t language : {uint16_t(0), uint16_t(1033)}) {
    // Removes the keys of the previous language, which were ordered by other rules.
    file_->EmptyIndexes();
    TIndexedTable table(*file_, cursor_, language);
    TWordIndex index(table);
    // Enough records for the word keys to fill several compressed leaves under a branch.
    LookupAgreesWithMatch(
        table, index, language, [&] { return table.KeyCount(); }, 1500);
    EXPECT_GT(file_->NextPageNumber(), 3) << "the tree has more than one leaf";
  }
}

TEST_F(IndexWordHostTest, SettingsSurviveTheParameterPagesOfTheFile) {
  TIndexedTable table(*file_, cursor_, 0);
  TLanguageStringList words;
  words.SetSorted(true);
  // Spread-out numbers give 1000 different words with 10855 characters in all, enough to need a
  // chain of parameter pages.
  for (int i = 0; i < 1000; ++i) words.Add("STOP" + std::to_string(i * 7919));
  {
    TWordIndex index(table);
    index.SetTextIndexSettings(&words, TCharSet::FromString(" ."), DefaultIncludeChars());
    index.SaveTextIndexSettings();
  }
  // Saving works on the word index slot and must put the earlier slot back.
  EXPECT_EQ(table.CurrentIndex(), 0);
  const int32_t first = file_->ParameterPageNumber(kWordIndexSlot);
  ASSERT_NE(first, 0);
  // Through the file: write the pages, drop them, and read them back decoded.
  file_->FlushPages(false);
  file_->DropPages(false);
  int pages = 0;
  for (int32_t page = first; page != 0; ++pages) {
    TPinnedPage p(file_->FetchPage(kWordIndexSlot, page, false));
    EXPECT_EQ(p->Type, ptParameter);
    page = p->Next;
  }
  EXPECT_GE(pages, 3);
  TWordIndex reopened(table);
  reopened.LoadTextIndexSettings();
  EXPECT_EQ(reopened.TextIndexSettings().StopWords().Items(), words.Items());
  EXPECT_EQ(reopened.TextIndexSettings().SpaceChars(), TCharSet::FromString(" ."));
  EXPECT_EQ(reopened.TextIndexSettings().IncludeChars(), DefaultIncludeChars());
}

TEST_F(IndexWordHostTest, ChangesTakenInDuringTheScanAskForARestart) {
  TIndexedTable table(*file_, cursor_, 0);
  TWordIndex index(table);
  std::set<int32_t> all;
  for (int32_t r = 1; r <= 3000; ++r) {
    // Three words of each record begin with "a", so the lookup of "a*" has to walk many leaves and
    // still return each record once in the set.
    const TImage image = MakeImage(r, "apple apricot avocado " + std::to_string(r));
    index.IndexRecordWords(image.data(), r);
    all.insert(r);
  }
  file_->FlushPages(false);
  // Report changes at the n-th page read from the file: during the descent the tree starts
  // again by itself; during the walk along the leaves the lookup must ask for a restart.
  int restarts = 0;
  for (int n = 1; n <= 8; ++n) {
    // Forces the lookup to fetch pages from the file again, which is where changes are checked
    // for.
    file_->DropPages(false);
    int checks = 0;
    // Answers true at the n-th check only, so a descent that starts again is not disturbed twice.
    // If fewer than n checks happen, the lookup must simply find all records.
    cursor_.changes = [&] { return ++checks == n; };
    bool restart = false;
    const std::set<int32_t> found = Lookup(index, table, "a*", all, 3000, &restart);
    if (restart)
      ++restarts;
    else
      EXPECT_EQ(found, all) << "change at read " << n;
  }
  // The function refers to locals of the loop that are gone, and the cursor outlives them.
  cursor_.changes = nullptr;
  // At least one change must have come during the walk along the leaves, or the restart was never
  // tried.
  EXPECT_GT(restarts, 0);
}

TEST_F(IndexWordHostTest, RemovingAWordThatIsNotIndexedIsCorruption) {
  TIndexedTable table(*file_, cursor_, 0);
  TWordIndex index(table);
  const TImage image = MakeImage(1, "lonely");
  EXPECT_THROW(index.RemoveRecordWords(image.data()), EVellumEngineError);
  // The slot must be restored while the exception unwinds too.
  EXPECT_EQ(table.CurrentIndex(), 0);
}

}  // namespace
}  // namespace vellum
