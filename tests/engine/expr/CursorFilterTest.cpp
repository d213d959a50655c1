// Filters on a real data cursor: the visible set walked by navigation, counted by the cursor,
// kept through index switches and ranges, and current after posts and deletes.
#include "engine/expr/CursorFilterHost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/files/FileList.h"
#include "engine/storage/text/WordIndex.h"
#include "engine/support/EngineError.h"
#include "tests/engine/storage/cursor/CursorFixture.h"

namespace vellum {
namespace {

using testing::AppendDirect;
using testing::CreatePeople;
using testing::DeleteDirect;
using testing::GrpOf;
using testing::IdOf;
using testing::PeopleImage;

class CursorFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartEngine();
    session_ = std::make_unique<TDataSession>();
    TDataDirectory& memory = session_->OpenDirectory("Memory", "");
    memory_ = &memory;
    CreatePeople(memory, "book", true);
    TDataTable* table = nullptr;
    ASSERT_EQ(memory.OpenTable("book", true, false, false, table), 0);
    writer_ = table;
    recordSize_ = writer_->DataFile().RecordSize();
    // 300 people in groups 0 to 29; every third one is named Smith.
    for (int i = 0; i < 300; ++i)
      AppendDirect(*writer_, PeopleImage(recordSize_, i % 30, i % 3 == 0 ? "Smith" : "Jones"));
    cursor_ = std::make_unique<TDataCursor>(memory);
    cursor_->SetTableName("book");
    cursor_->SetInMemory(true);
    cursor_->OpenCursor();
    filters_ = std::make_unique<TCursorFilterHost>(*cursor_);
  }
  void TearDown() override {
    filters_.reset();
    cursor_.reset();
    session_.reset();
    StopEngine();
  }

  TFilter* Filter(std::string_view text) {
    TFilterSource source;
    source.text = text;
    source.useComplement = true;
    source.estimate = true;
    TFilter* f = filters_->AddFilter(source);
    filters_->ActivateFilter(f);
    return f;
  }

  // The ids of the records in view, walked with Next from First.
  std::vector<int32_t> Walk() {
    std::vector<int32_t> ids;
    std::vector<uint8_t> buffer(static_cast<size_t>(recordSize_));
    cursor_->First();
    for (int32_t status = cursor_->GetCurrentRecord(buffer.data()); status == 0;
         status = cursor_->Next(buffer.data()))
      ids.push_back(IdOf(buffer.data()));
    return ids;
  }

  std::unique_ptr<TDataSession> session_;
  TDataDirectory* memory_ = nullptr;
  TDataTable* writer_ = nullptr;
  int32_t recordSize_ = 0;
  std::unique_ptr<TDataCursor> cursor_;
  std::unique_ptr<TCursorFilterHost> filters_;
};

TEST_F(CursorFilterTest, NavigationWalksTheVisibleSetInIndexOrder) {
  TFilter* f = Filter("grp = 7 OR grp = 8");
  EXPECT_EQ(f->OptimisationLevel(), 2);
  EXPECT_EQ(cursor_->RecordCount(), 20);
  std::vector<int32_t> ids = Walk();  // primary index: by id
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  for (int32_t id : ids) EXPECT_TRUE((id - 1) % 30 == 7 || (id - 1) % 30 == 8) << id;
  // In the order of ByGrp the records of group 7 come first.
  cursor_->SetIndex("ByGrp");
  ids = Walk();
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ((ids[0] - 1) % 30, 7);
  EXPECT_EQ((ids[19] - 1) % 30, 8);
  // Switched off, the whole table is in view again.
  filters_->DeactivateFilter(f);
  EXPECT_EQ(cursor_->RecordCount(), 300);
  EXPECT_FALSE(cursor_->HasRecordSet());
}

TEST_F(CursorFilterTest, RangeAndFilterTogether) {
  cursor_->SetIndex("ByGrp");
  std::vector<uint8_t> low = PeopleImage(recordSize_, 10, ""),
                       high = PeopleImage(recordSize_, 12, "");
  cursor_->SetRange(low.data(), 1, high.data(), 1);
  Filter("name = 'Smith'");
  const std::vector<int32_t> ids = Walk();
  std::set<int32_t> expected;
  for (int i = 0; i < 300; ++i)
    if (i % 30 >= 10 && i % 30 <= 12 && i % 3 == 0) expected.insert(i + 1);
  EXPECT_EQ(std::set<int32_t>(ids.begin(), ids.end()), expected);
  EXPECT_EQ(cursor_->RecordCount(), int32_t(expected.size()));
  // The range goes: the filter alone decides.
  cursor_->CancelRange();
  EXPECT_EQ(cursor_->RecordCount(), 100);
}

TEST_F(CursorFilterTest, PostsAndDeletesShowWithoutARecomputation) {
  Filter("grp = 3 AND name = 'Smith'");
  EXPECT_EQ(cursor_->RecordCount(), 10);
  const int32_t r = AppendDirect(*writer_, PeopleImage(recordSize_, 3, "Smith"));
  std::vector<uint8_t> image(static_cast<size_t>(recordSize_));
  {
    TRecord* record =
        writer_->DataFile().GetRecord(nullptr, r, TReadDirection::Forward, false, false);
    std::memcpy(image.data(), record->Image(), image.size());
    writer_->DataFile().ReleaseRecord(record);
  }
  filters_->RecordAddedToFilters(r, image.data());
  EXPECT_EQ(filters_->Filters().Restarts(), 0);
  EXPECT_EQ(cursor_->RecordCount(), 11);
  const std::vector<int32_t> ids = Walk();
  EXPECT_EQ(ids.back(), IdOf(image.data()));
  DeleteDirect(*writer_, r);
  filters_->RecordRemovedFromFilters(r);
  EXPECT_EQ(cursor_->RecordCount(), 10);
  EXPECT_EQ(Walk().size(), 10u);
}

// The cursor's own posts and deletes bring its view up to date for the one record written;
// after every write the view must be what a cursor made afresh (same order, range and filter)
// computes from scratch: the same records, in the same order, and the same count.
TEST_F(CursorFilterTest, OwnWritesKeepTheViewEqualToARecomputation) {
  struct TViewCase {
    const char* name;
    uint8_t slot;  // 0 the primary index, 1 ByGrp, 255 record-number order
    bool ranged;   // groups 5 to 20 (ByGrp only)
    const char* filter;
  };
  const TViewCase cases[] = {
      {"record-number order", 255, false, nullptr},
      {"record-number order with a filter", 255, false, "grp < 10 AND name = 'Smith'"},
      {"primary index with a filter", 0, false, "grp < 10 AND name = 'Smith'"},
      {"ByGrp with a range", 1, true, nullptr},
      {"ByGrp with a range and a filter", 1, true, "name = 'Smith'"},
  };
  // The fixture's records were appended straight into the caches; they reach the files
  // first, as a cursor's own posts would have written them.
  writer_->FlushTable(false, true, false);
  std::mt19937 random(7);
  const auto setUp = [&](const TViewCase& c, std::unique_ptr<TDataCursor>& cursor,
                         std::unique_ptr<TCursorFilterHost>& host) {
    host.reset();
    cursor = std::make_unique<TDataCursor>(*memory_);
    cursor->SetTableName("book");
    cursor->SetInMemory(true);
    cursor->OpenCursor();
    cursor->SetIndexNumber(c.slot);
    if (c.ranged) {
      const std::vector<uint8_t> low = PeopleImage(recordSize_, 5, ""),
                                 high = PeopleImage(recordSize_, 20, "");
      cursor->SetRange(low.data(), 1, high.data(), 1);
    }
    host = std::make_unique<TCursorFilterHost>(*cursor);
    if (c.filter != nullptr) {
      TFilterSource source;
      source.text = c.filter;
      host->ActivateFilter(host->AddFilter(source));
    }
  };
  const auto walk = [&](TDataCursor& cursor) {
    std::vector<int32_t> ids;
    std::vector<uint8_t> buffer(static_cast<size_t>(recordSize_));
    cursor.First();
    for (int32_t status = cursor.GetCurrentRecord(buffer.data()); status == 0;
         status = cursor.Next(buffer.data()))
      ids.push_back(IdOf(buffer.data()));
    return ids;
  };
  for (const TViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    filters_.reset();
    setUp(c, cursor_, filters_);
    std::vector<uint8_t> buffer(static_cast<size_t>(recordSize_));
    for (int step = 0; step < 150; ++step) {
      // Two in three values written pass every filter and range here, so views keep records.
      const bool passes = random() % 3 != 0;
      const int32_t grp = static_cast<int32_t>(passes ? 5 + random() % 5 : random() % 30);
      const std::string name = passes || random() % 3 == 0 ? "Smith" : "Jones";
      const int32_t count = cursor_->RecordCount();
      const unsigned draw = random() % 20;  // 9 in 20 inserts, 7 updates, 4 deletes
      const unsigned op = draw < 9 ? 0 : draw < 16 ? 1 : 2;
      try {
        if (op == 0 || count == 0) {
          std::vector<uint8_t> image = PeopleImage(recordSize_, grp, name);
          cursor_->PostInsert(image.data(), step % 2 == 0);
        } else {
          ASSERT_TRUE(cursor_->GoToOrdinal(1 + static_cast<int32_t>(random() % count)));
          if (op == 1) {
            ASSERT_EQ(cursor_->GetCurrentRecord(buffer.data()), 0);
            ASSERT_EQ(cursor_->BeginEdit(buffer.data()), 0);
            std::vector<uint8_t> image = PeopleImage(recordSize_, grp, name);
            std::memcpy(buffer.data() + 9, image.data() + 9, buffer.size() - 9);
            cursor_->PostUpdate(buffer.data(), step % 2 == 0);
          } else {
            ASSERT_EQ(cursor_->GetCurrentRecord(buffer.data()), 0);
            cursor_->DeleteRecord(buffer.data(), true);
          }
        }
      } catch (const EVellumEngineError& e) {
        FAIL() << "step " << step << ", operation " << op << ": " << e.what();
      }
      std::unique_ptr<TDataCursor> fresh;
      std::unique_ptr<TCursorFilterHost> freshHost;
      setUp(c, fresh, freshHost);
      ASSERT_EQ(cursor_->RecordCount(), fresh->RecordCount()) << "step " << step;
      ASSERT_EQ(walk(*cursor_), walk(*fresh)) << "step " << step;
      freshHost.reset();
    }
  }
}

TEST_F(CursorFilterTest, DeletedRecordsStayOutOfEverySet) {
  for (int32_t r = 1; r <= 300; r += 2) DeleteDirect(*writer_, r);
  Filter("NOT (grp = 1)");
  const std::vector<int32_t> ids = Walk();
  EXPECT_EQ(ids.size(), 140u);  // 150 live, 10 of them in group 1
  for (int32_t id : ids) EXPECT_EQ(id % 2, 0) << id;
}

TEST_F(CursorFilterTest, TextSearchRecordByRecordOnATableWithoutWordIndexFields) {
  // The people table lists no field for the word index: TEXTSEARCH reads each record.
  TFilter* f = Filter("TEXTSEARCH(\"smith\" IN name)");
  EXPECT_EQ(f->OptimisationLevel(), 0);
  EXPECT_EQ(cursor_->RecordCount(), 100);
  TFilter* stop = Filter("TEXTSEARCH(\"the\" IN name)");
  EXPECT_EQ(stop->OptimisationLevel(), 0);
  EXPECT_EQ(cursor_->RecordCount(), 100);  // a stop word alone passes every record
}

TEST_F(CursorFilterTest, AClonedCursorKeepsTheFilters) {
  Filter("grp BETWEEN 4 AND 5");
  TFilterSource inactive;
  inactive.text = "grp = 0";
  filters_->AddFilter(inactive);
  const std::vector<int32_t> ids = Walk();
  std::unique_ptr<TDataCursor> clone = cursor_->CloneCursor();
  {
    TCursorFilterHost cloneFilters(*clone);
    cloneFilters.CloneFiltersFrom(*filters_);
    ASSERT_EQ(cloneFilters.Filters().FilterCount(), 2u);
    EXPECT_FALSE(cloneFilters.Filters().FilterAt(1)->Active());
    std::vector<int32_t> cloned;
    std::vector<uint8_t> buffer(static_cast<size_t>(recordSize_));
    clone->First();
    for (int32_t status = clone->GetCurrentRecord(buffer.data()); status == 0;
         status = clone->Next(buffer.data()))
      cloned.push_back(IdOf(buffer.data()));
    EXPECT_EQ(cloned, ids);
    cloneFilters.Detach();
    EXPECT_EQ(clone->RecordCount(), 300);
  }
  // The original's filters are untouched by the clone's going away.
  filters_.reset();
  clone.reset();
  EXPECT_EQ(ids.size(), 20u);
}

TEST_F(CursorFilterTest, TextSearchThroughTheWordIndexOfTheTable) {
  TDataDirectory& memory = session_->OpenDirectory("Memory", "");
  TTableDefinition definition = testing::PeopleDefinition();
  definition.HasTextIndex = true;
  definition.TextIndex.FieldCount = 1;
  definition.TextIndex.FieldNumbers[0] = 3;  // name
  CreatePeople(memory, "words", true, definition);
  TDataTable* table = nullptr;
  ASSERT_EQ(memory.OpenTable("words", true, false, false, table), 0);
  const char* names[] = {"red apple", "green PEAR", "apple pear", "plum", "Pear and apple"};
  for (int i = 0; i < 200; ++i) AppendDirect(*table, PeopleImage(recordSize_, i, names[i % 5]));
  table->FlushTable(false, true, false);
  memory.CloseTable(*table, false);
  TDataCursor cursor(memory);
  cursor.SetTableName("words");
  cursor.SetInMemory(true);
  cursor.OpenCursor();
  // The words of every record, as the posts would have indexed them (under the write lock).
  TDataFile& data = cursor.Table().DataFile();
  cursor.Table().WriteLock();
  for (int32_t r = 1; r <= 200; ++r) {
    TRecord* record = data.GetRecord(nullptr, r, TReadDirection::Forward, false, false);
    cursor.WordIndex().IndexRecordWords(record->Image(), r);
    data.ReleaseRecord(record);
  }
  cursor.Table().FlushTable(false, true, false);
  cursor.Table().WriteUnlock();
  cursor.RememberChangeCounts();
  {
    TCursorFilterHost filters(cursor);
    TFilterSource source;
    source.text = "TEXTSEARCH(\"APPLE pear\" IN name)";
    source.estimate = true;
    TFilter* f = filters.AddFilter(source);
    filters.ActivateFilter(f);
    EXPECT_EQ(f->OptimisationLevel(), 2);
    int passing = 0;
    std::vector<uint8_t> img;
    bool del;
    for (int32_t r = 1; r <= filters.RecordSlots(); ++r) {
      filters.ReadFilterRecord(r, img, del);
      if (FilterPassesRecord(filters.Filters(), *f, f->Tree(), img.data(), r)) ++passing;
    }
    EXPECT_EQ(passing, 80);               // record by record, the same
    EXPECT_EQ(cursor.RecordCount(), 80);  // names 2 and 4 of every five
    std::vector<uint8_t> buffer(static_cast<size_t>(recordSize_));
    cursor.First();
    for (int32_t status = cursor.GetCurrentRecord(buffer.data()); status == 0;
         status = cursor.Next(buffer.data()))
      EXPECT_TRUE(GrpOf(buffer.data()) % 5 == 2 || GrpOf(buffer.data()) % 5 == 4);
    filters.Detach();
  }
  cursor.CloseCursor();
}

TEST_F(CursorFilterTest, FilterErrorsNameTheTable) {
  try {
    Filter("grp");
    FAIL();
  } catch (const EVellumEngineError& e) {
    EXPECT_NE(
        std::string(e.what()).find(
            "Filter error for the table 'book' - filter expression must be a boolean expression"),
        std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace vellum
