/*
 * Drives the data cursor over small people tables and compares what it shows with results worked
 * out by hand or by a model. The fixtures start the engine, open a session and write records
 * beneath the cursor through the data and index layers; a flush follows, and then a cursor reads
 * them back. The model tests keep a plain map of the live records, sort and filter it in Expected,
 * and hand the result to CheckSequences, which walks, jumps and seeks through the same view.
 * Further tests cover appends by a second cursor, session or process, a rebuilt index file, word
 * index settings, clones, and field access on a bare record image.
 */
#include "engine/storage/cursor/DataCursor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <tuple>

#include "engine/storage/files/FileList.h"
#include "engine/storage/text/WordIndex.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"
#include "tests/engine/storage/ErrorCodeOf.h"
#include "tests/engine/storage/cursor/CursorFixture.h"
#include "tests/engine/storage/files/FileLayerFixture.h"

namespace vellum {
namespace {

using testing::CodeOf;

using testing::AppendDirect;
using testing::CreatePeople;
using testing::DeleteDirect;
using testing::GrpOf;
using testing::IdOf;
using testing::PeopleImage;

// Holds the session that the tests open their directories through. Cursors and tables refer to
// directories reached through that session, so they have to be gone before TearDown runs: locals
// of a test body are, while a derived fixture with a cursor member must reset it first.
class DataCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartEngine();
    session_ = std::make_unique<TDataSession>();
  }
  // The session goes before the engine stops, the reverse of SetUp, so that closing its tables
  // still finds the engine running.
  void TearDown() override {
    session_.reset();
    StopEngine();
  }

  TDataDirectory& Memory() { return session_->OpenDirectory("Memory", ""); }

  // The settings come before OpenCursor because an open cursor refuses a change of table name with
  // VELLUM_TABLEOPEN. On return the cursor already stands on the first record in view, if there is
  // one, so callers can read CurrentImage without calling First.
  std::unique_ptr<TDataCursor> OpenPeople(TDataDirectory& directory, const std::string& name,
                                          bool inMemory = true) {
    auto cursor = std::make_unique<TDataCursor>(directory);
    cursor->SetTableName(name);
    cursor->SetInMemory(inMemory);
    cursor->OpenCursor();
    return cursor;
  }

  // Opens the table's files through the directory to write records straight into them.
  TDataTable& Writer(TDataDirectory& directory, const std::string& name, bool inMemory = true) {
    TDataTable* table = nullptr;
    // The table stays open for the caller. A test that wants a cursor to start from closed files
    // flushes and hands it back with CloseTable; others keep it open beside their cursors.
    EXPECT_EQ(directory.OpenTable(name, inMemory, false, false, table), 0);
    return *table;
  }

  std::unique_ptr<TDataSession> session_;
};

TEST_F(DataCursorTest, EmptyTableHasNoCurrentRecordInEveryOrder) {
  TDataDirectory& memory = Memory();
  CreatePeople(memory, "empty", true);
  auto cursor = OpenPeople(memory, "empty");
  // Filled with 0xAB rather than zero so that the check after Next shows the cursor clearing the
  // buffer when there is no record to copy.
  std::vector<uint8_t> buffer(static_cast<size_t>(cursor->RecordSize()), 0xAB);
  for (uint8_t slot : {uint8_t(0), uint8_t(1), kNaturalOrder}) {
    cursor->SetIndexNumber(slot);
    cursor->First();
    // Both flags at once mean an empty view. CheckSequences relies on the same test before it asks
    // for a current record number.
    EXPECT_TRUE(cursor->Bof() && cursor->Eof());
    EXPECT_EQ(cursor->Next(buffer.data()), VELLUM_EOF);
    EXPECT_EQ(buffer, std::vector<uint8_t>(buffer.size(), 0));
    EXPECT_EQ(cursor->Prior(), VELLUM_BOF);
    EXPECT_EQ(cursor->GetCurrentRecord(buffer.data()), VELLUM_NOCURRREC);
    EXPECT_EQ(cursor->RecordCount(), 0);
    EXPECT_EQ(cursor->GetOrdinal(), 0);
    EXPECT_FALSE(cursor->GoToOrdinal(1));
  }
}

// The records of the model: record number -> (id, grp, name).
struct TModelRecord {
  // The slot number orders the natural walk and the id orders the primary index, so the two are
  // kept apart even though they agree for the records of the fixture.
  int32_t number, id, grp;
  std::string name;
};

// The cast to unsigned char matters because toupper is undefined for negative values other than
// EOF, which a plain char can hold.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Pairs a table of 3,000 slots, some of them deleted, with a map of what should be left. The
// generator has a fixed seed, so every run sees the same records, deletions and record set.
class CursorModelTest : public DataCursorTest {
 protected:
  void SetUp() override {
    DataCursorTest::SetUp();
    TDataDirectory& memory = Memory();
    CreatePeople(memory, "people", true);
    TDataTable& table = Writer(memory, "people");
    const std::vector<std::string> names = {"ann", "Bob", "ANN", "carl", "dora", "", "eve", "Zed"};
    std::mt19937 rng(7);
    const int32_t size = table.DataFile().RecordSize();
    for (int i = 0; i < 3000; ++i) {
      // The remainder 0 to 59 less 10 gives groups from -10 to 49. With 3,000 records over 60
      // values each group has many duplicates, and the negative values test the sign in the key
      // order.
      const int32_t grp = static_cast<int32_t>(rng() % 60) - 10;
      const std::string name = names[rng() % names.size()];
      const int32_t n = AppendDirect(table, PeopleImage(size, grp, name));
      // The table is new, so auto-increment numbers start at 1 and the record of pass i gets id i
      // + 1.
      records_[n] = {n, i + 1, grp, name};
    }
    for (int i = 0; i < 400; ++i) {
      const int32_t n = 1 + static_cast<int32_t>(rng() % 3000);
      // A number can be drawn twice; erase then returns 0 and the slot is not deleted a second
      // time. At most 400 records go, so at least 2,600 stay live, which the fixed ordinals and
      // positions in the tests below depend on.
      if (records_.erase(n)) DeleteDirect(table, n);
    }
    table.FlushTable(false, true, false);
    memory.CloseTable(table, false);
    cursor_ = OpenPeople(memory, "people");
    // A record set of about a third of the slots, deleted ones among them.
    set_.SetSize(3000);
    for (int32_t r = 1; r <= 3000; ++r)
      if (rng() % 3 == 0) set_.Include(r);
  }

  // The cursor is closed while its session still exists; the base TearDown destroys the session.
  void TearDown() override {
    cursor_.reset();
    DataCursorTest::TearDown();
  }

  // Record numbers in view, in the order of the index, within grp [low, high] when ranged.
  std::vector<int32_t> Expected(uint8_t slot, bool ranged, int32_t low, int32_t high,
                                bool withSet) const {
    // Filters the model first and sorts what is left, so the result is the full view a cursor
    // should walk. Low and high are always the smaller and larger group here, also for the
    // descending index.
    std::vector<TModelRecord> rows;
    for (const auto& [n, r] : records_) {
      if (ranged && (r.grp < low || r.grp > high)) continue;
      if (withSet && !set_.IsIncluded(n)) continue;
      rows.push_back(r);
    }
    auto byKey = [slot](const TModelRecord& a, const TModelRecord& b) {
      // The id follows the key fields in each of these comparisons, which leaves no ties:
      // std::sort is not stable, and duplicates must come out in one definite order.
      if (slot == 1) return std::tie(a.grp, a.id) < std::tie(b.grp, b.id);
      if (slot == 2) {
        const std::string ua = Upper(a.name), ub = Upper(b.name);
        // A blank name's segment is all zeros and sorts first.
        return std::make_tuple(!a.name.empty(), ua, a.grp, a.id) <
               std::make_tuple(!b.name.empty(), ub, b.grp, b.id);
      }
      // Swapping a and b reverses the id as well as the group, so among equal groups the later
      // record comes first.
      if (slot == 3) return std::tie(b.grp, b.id) < std::tie(a.grp, a.id);
      if (slot == 0) return a.id < b.id;
      return a.number < b.number;
    };
    std::sort(rows.begin(), rows.end(), byKey);
    std::vector<int32_t> out;
    for (const TModelRecord& r : rows) out.push_back(r.number);
    return out;
  }

  // The ASSERT leaves only this helper, not the calling test; it keeps a wrong position from
  // adding misleading mismatches of id and group.
  void CheckRecord(int32_t expected) {
    ASSERT_EQ(cursor_->CurrentRecordNumber(), expected);
    EXPECT_EQ(IdOf(cursor_->CurrentImage()), records_.at(expected).id);
    EXPECT_EQ(GrpOf(cursor_->CurrentImage()), records_.at(expected).grp);
  }

  // Checks one view in four ways: a walk forwards, a walk backwards, random relative steps and
  // random ordinals. Pass false for ordinalsAreViewPositions when a record set filters an index
  // order, since GetOrdinal then reports the place in the index rather than in the view. A
  // non-empty view leaves the cursor on its last record.
  void CheckSequences(const std::vector<int32_t>& want, bool ordinalsAreViewPositions) {
    SCOPED_TRACE(::testing::Message() << "index " << int(cursor_->CurrentIndex()) << " ranged "
                                      << cursor_->Ranged() << " set " << cursor_->HasRecordSet());
    const int32_t count = static_cast<int32_t>(want.size());
    // Forwards.
    cursor_->First();
    std::vector<int32_t> seen;
    // First already stands on a record, so that one is noted before the loop; asking for it in an
    // empty view would have no answer.
    if (!(cursor_->Bof() && cursor_->Eof())) {
      seen.push_back(cursor_->CurrentRecordNumber());
      while (cursor_->Next() == 0) seen.push_back(cursor_->CurrentRecordNumber());
    }
    EXPECT_EQ(seen, want);
    EXPECT_TRUE(cursor_->Eof());
    // Backwards.
    cursor_->Last();
    seen.clear();
    if (!(cursor_->Bof() && cursor_->Eof())) {
      seen.push_back(cursor_->CurrentRecordNumber());
      while (cursor_->Prior() == 0) seen.push_back(cursor_->CurrentRecordNumber());
    }
    std::reverse(seen.begin(), seen.end());
    EXPECT_EQ(seen, want);
    // Past this point count serves as a divisor and want[count - 1] is read, so an empty view must
    // stop here.
    if (count == 0) return;
    // Random MoveBy steps against a model position, clamped at the ends.
    std::mt19937 rng(count);
    cursor_->First();
    int32_t at = 0;
    for (int i = 0; i < 300; ++i) {
      // Steps run from -150 to 150, long enough to overrun both ends of a small view.
      const int32_t step = static_cast<int32_t>(rng() % 301) - 150;
      cursor_->MoveBy(step);
      const int64_t target = int64_t(at) + step;
      // With 3 records, position 2 and a step of 5, the target is 7: the cursor must stay on
      // position 2 with Eof set. A step that lands exactly on position 2 must leave Eof clear,
      // hence the strict comparisons below.
      at = static_cast<int32_t>(std::clamp<int64_t>(target, 0, count - 1));
      CheckRecord(want[at]);
      // A step of 0 is checked for its record only; the comparisons of the flags apply to real
      // moves.
      if (step != 0) {
        EXPECT_EQ(cursor_->Eof(), target > count - 1) << "step " << step;
        EXPECT_EQ(cursor_->Bof(), target < 0) << "step " << step;
      }
      if (ordinalsAreViewPositions) {
        EXPECT_EQ(cursor_->GetOrdinal(), at + 1);
      }
    }
    // Ordinals.
    for (int i = 0; i < 200; ++i) {
      const int32_t n = 1 + static_cast<int32_t>(rng() % count);
      ASSERT_TRUE(cursor_->GoToOrdinal(n));
      // Ordinals count from 1 and the list from 0. GoToOrdinal takes the n-th record of the view
      // even when a set filters an index, which is why this check runs in every case while the
      // GetOrdinal check below does not.
      CheckRecord(want[n - 1]);
      if (ordinalsAreViewPositions) {
        EXPECT_EQ(cursor_->GetOrdinal(), n);
      }
    }
    EXPECT_FALSE(cursor_->GoToOrdinal(count + 1));
    EXPECT_TRUE(cursor_->Eof());
    // After a failed jump the cursor stands behind the last record, so one step back reaches the
    // last record and not the one before it.
    EXPECT_EQ(cursor_->Prior(), 0);
    CheckRecord(want[count - 1]);
    EXPECT_EQ(cursor_->Next(), VELLUM_EOF);
    EXPECT_EQ(cursor_->Prior(), 0);  // end and back again
    CheckRecord(want[count - 1]);
  }

  // Range images for grp between low and high.
  void RangeOnGrp(int32_t low, int32_t high) {
    // Only the group in these images counts, because the bounds below use a single key field. The
    // current index must therefore begin with grp, as ByGrp and ByGrpDesc do.
    const auto lowImage = PeopleImage(cursor_->RecordSize(), low, "");
    const auto highImage = PeopleImage(cursor_->RecordSize(), high, "");
    // Each 1 is the number of leading key fields that the bound covers.
    cursor_->SetRange(lowImage.data(), 1, highImage.data(), 1);
  }

  // Keyed by record number, so iterating gives the live records in ascending slot order.
  std::map<int32_t, TModelRecord> records_;
  TRecordsBitmap set_;
  std::unique_ptr<TDataCursor> cursor_;
};

TEST_F(CursorModelTest, IndexAndNaturalOrderMatchTheModel) {
  for (uint8_t slot : {uint8_t(0), uint8_t(1), uint8_t(2), uint8_t(3), kNaturalOrder}) {
    cursor_->SetIndexNumber(slot);
    const auto want = Expected(slot, false, 0, 0, false);
    EXPECT_EQ(cursor_->RecordCount(), static_cast<int32_t>(want.size()));
    CheckSequences(want, true);
  }
}

TEST_F(CursorModelTest, RangesOnDuplicateKeysMatchTheModel) {
  cursor_->SetIndex("ByGrp");
  // Groups run from -10 to 49. The pairs are an inner range, the lowest group alone, a range wider
  // than the data, a range with its ends reversed, one above the highest group, and the highest
  // group alone; the fourth and fifth must be empty.
  for (auto [low, high] : {std::pair{5, 12}, std::pair{-10, -10}, std::pair{-50, 100},
                           std::pair{13, 12}, std::pair{60, 70}, std::pair{49, 49}}) {
    RangeOnGrp(low, high);
    const auto want = Expected(1, true, low, high, false);
    EXPECT_EQ(cursor_->RecordCount(), static_cast<int32_t>(want.size())) << low << ".." << high;
    CheckSequences(want, true);
  }
  // On a descending index the low end of a range is the higher value.
  cursor_->SetIndex("ByGrpDesc");
  // The bounds follow the index order, 12 before 5, while the model below still takes them as
  // smallest and largest.
  RangeOnGrp(12, 5);
  CheckSequences(Expected(3, true, 5, 12, false), true);
  cursor_->SetIndex("ByGrp");
  // A range whose low key is above its high key has no records.
  RangeOnGrp(20, 10);
  cursor_->First();
  EXPECT_TRUE(cursor_->Bof() && cursor_->Eof());
  EXPECT_EQ(cursor_->RecordCount(), 0);
  cursor_->CancelRange();
  // Without the range the count is that of the whole table again, so nothing of the empty range
  // lingers.
  EXPECT_EQ(cursor_->RecordCount(), static_cast<int32_t>(records_.size()));
  // A range on a partial key of a two-field index: every name equal to "ann" in any case.
  cursor_->SetIndex("ByName");
  // The group 0 is a filler: the range covers the name field alone. Because ByName ignores case,
  // the bound "ANN" must also bring in "ann".
  const auto image = PeopleImage(cursor_->RecordSize(), 0, "ANN");
  cursor_->SetRange(image.data(), 1, image.data(), 1);
  std::vector<int32_t> want;
  // Filtering the list already in index order keeps the order by group and id among the matching
  // names.
  for (int32_t n : Expected(2, false, 0, 0, false))
    if (Upper(records_.at(n).name) == "ANN") want.push_back(n);
  EXPECT_EQ(cursor_->RecordCount(), static_cast<int32_t>(want.size()));
  CheckSequences(want, true);
}

TEST_F(CursorModelTest, RecordSetsMatchTheModel) {
  cursor_->SetRecordSet(&set_);
  for (uint8_t slot : {uint8_t(1), uint8_t(0), kNaturalOrder}) {
    cursor_->SetIndexNumber(slot);
    const auto want = Expected(slot, false, 0, 0, true);
    // In record-number order the view set holds the live records of the set; in index order
    // ordinals stay index positions.
    if (slot == kNaturalOrder) {
      EXPECT_EQ(cursor_->RecordCount(), static_cast<int32_t>(want.size()));
    } else {
      // This count is that of the set itself, deleted slots included, so it can be larger than the
      // number of records that a walk shows.
      EXPECT_EQ(cursor_->RecordCount(), set_.CountIncluded());
    }
    CheckSequences(want, slot == kNaturalOrder);
  }
  cursor_->SetIndexNumber(1);
  RangeOnGrp(0, 9);
  // Range and set apply together: a record must pass both to be in view.
  CheckSequences(Expected(1, true, 0, 9, true), false);
  cursor_->SetRecordSet(nullptr);
  // Taking the set away leaves the range in force, and ordinals are view positions again.
  CheckSequences(Expected(1, true, 0, 9, false), true);
}

// The records in view as a set, in both orders, with and without a record set that holds
// deleted slots too, and a record read by number: live ones give their image, deleted ones and
// numbers outside the slots none.
TEST_F(CursorModelTest, RecordsInViewAndRecordsReadByNumberMatchTheModel) {
  // Lists the members in ascending order, the form in which Expected returns the natural order.
  const auto members = [](const TRecordsBitmap& set) {
    std::vector<int32_t> records;
    for (int32_t r = 1; r <= set.Size(); ++r)
      if (set.IsIncluded(r)) records.push_back(r);
    return records;
  };
  for (const bool withSet : {false, true}) {
    cursor_->SetRecordSet(withSet ? &set_ : nullptr);
    for (uint8_t slot : {uint8_t(1), kNaturalOrder}) {
      cursor_->SetIndexNumber(slot);
      // Stands away from the first record, so that a copy which walked the view and failed to
      // return would be noticed.
      cursor_->GoToOrdinal(5);
      const int32_t standing = cursor_->CurrentRecordNumber();
      TRecordsBitmap view;
      cursor_->CopyRecordsInView(view);
      // The expected list is in natural order for either slot, since a bitmap holds membership and
      // no sequence.
      EXPECT_EQ(members(view), Expected(kNaturalOrder, false, 0, 0, withSet))
          << "set " << withSet << " slot " << int(slot);
      EXPECT_EQ(cursor_->CurrentRecordNumber(), standing) << "the position stays";
    }
  }
  cursor_->SetRecordSet(nullptr);
  std::vector<uint8_t> image;
  // Slots run from 1 to 3000, so the loop also tries two numbers below them and one above.
  for (int32_t r = -1; r <= 3001; ++r) {
    const bool live = records_.count(r) != 0;
    // The same vector serves every read. A deleted number must still give a full-sized image of
    // zeros, not the bytes of the record read before it.
    ASSERT_EQ(cursor_->ReadRecordImage(r, image), live) << r;
    ASSERT_EQ(image.size(), static_cast<size_t>(cursor_->RecordSize()));
    if (live) {
      EXPECT_EQ(IdOf(image.data()), records_.at(r).id) << r;
      EXPECT_EQ(GrpOf(image.data()), records_.at(r).grp) << r;
    } else {
      EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == 0; })) << r;
    }
  }
}

// Sets of live records only, empty to sparse: a step past the last entry in view ends at once
// (the set's size bounds the entries in view); the sequences stay the model's.
TEST_F(CursorModelTest, EmptyAndSparseRecordSetsOfLiveRecordsMatchTheModel) {
  std::vector<int32_t> live;
  for (const auto& entry : records_) live.push_back(entry.first);
  // The fixed positions up to 2000 exist because at least 2,600 records are live. The picks place
  // members at both ends, next to each other and far apart.
  const std::vector<std::vector<int32_t>> picks = {
      {},
      {live.front()},
      {live.back()},
      {live[10], live[11]},
      {live.front(), live[live.size() / 2], live.back()},
      {live[3], live[700], live[1500], live[2000]}};
  // The loop rewrites the fixture's set, so its contents are kept aside and put back at the end.
  TRecordsBitmap saved;
  saved.AssignFrom(set_);
  for (const std::vector<int32_t>& pick : picks) {
    set_.ExcludeAll();
    for (int32_t r : pick) set_.Include(r);
    // Set while the cursor stands on a record: it seeks the nearest record in view.
    cursor_->SetIndexNumber(1);
    cursor_->SetRecordSet(nullptr);
    // The record set is cleared first so that ordinal 1500 counts over the whole table; under a
    // set of at most four records it would be past the end.
    ASSERT_TRUE(cursor_->GoToOrdinal(1500));
    cursor_->SetRecordSet(&set_);
    if (pick.empty()) {
      EXPECT_TRUE(cursor_->Bof() && cursor_->Eof());
    } else {
      EXPECT_TRUE(set_.IsIncluded(cursor_->CurrentRecordNumber()));
    }
    for (uint8_t slot : {uint8_t(0), uint8_t(1), uint8_t(3)}) {
      cursor_->SetIndexNumber(slot);
      SCOPED_TRACE(::testing::Message() << pick.size() << " records, slot " << int(slot));
      const auto want = Expected(slot, false, 0, 0, true);
      // Every picked record is live, so none may drop out of the view. The fixture's own set could
      // not promise this.
      ASSERT_EQ(want.size(), pick.size());
      CheckSequences(want, false);
      // Forwards again after a step back from the end: the count starts anew at First.
      cursor_->First();
      // First covers one record, so n records take n - 1 successful steps. For an empty view the
      // loop does not run and the next call must report the end at once.
      for (size_t i = 1; i < want.size(); ++i) EXPECT_EQ(cursor_->Next(), 0);
      EXPECT_EQ(cursor_->Next(), VELLUM_EOF);
      if (!want.empty()) CheckRecord(want.back());
    }
    cursor_->SetIndexNumber(1);
    RangeOnGrp(0, 9);
    CheckSequences(Expected(1, true, 0, 9, true), false);
    cursor_->CancelRange();
  }
  set_.AssignFrom(saved);
}

TEST_F(CursorModelTest, BookmarksAndIndexSwitchesKeepTheRecord) {
  cursor_->SetIndex("ByGrp");
  const auto order = Expected(1, false, 0, 0, false);
  ASSERT_TRUE(cursor_->GoToOrdinal(1000));
  const int32_t record = cursor_->CurrentRecordNumber();
  // Ordinal 1000 is element 999 of the list.
  EXPECT_EQ(record, order[999]);
  const auto mark = cursor_->GetBookmark();
  cursor_->First();
  const auto first = cursor_->GetBookmark();
  // The first bookmark lies before the mark in index order, which gives -1.
  EXPECT_EQ(cursor_->CompareBookmarks(first, mark), -1);
  EXPECT_EQ(cursor_->CompareBookmarks(mark, mark), 0);
  EXPECT_TRUE(cursor_->GoToBookmark(mark));
  EXPECT_EQ(cursor_->CurrentRecordNumber(), record);
  // Switching the index re-positions on the same record.
  for (const char* name : {"", "ByName", "ByGrp"}) {
    cursor_->SetIndex(name);
    EXPECT_EQ(cursor_->CurrentRecordNumber(), record) << name;
  }
  cursor_->SetIndexNumber(kNaturalOrder);
  EXPECT_EQ(cursor_->CurrentRecordNumber(), record);
  // This bookmark is taken and used in natural order; the earlier ones belonged to ByGrp.
  const auto natural = cursor_->GetBookmark();
  cursor_->Last();
  EXPECT_TRUE(cursor_->GoToBookmark(natural));
  EXPECT_EQ(cursor_->CurrentRecordNumber(), record);
  // A clone stands on the same record in the same order.
  cursor_->SetIndex("ByGrp");
  RangeOnGrp(-10, 40);
  auto clone = cursor_->CloneCursor();
  EXPECT_EQ(clone->CurrentIndex(), 1);
  EXPECT_EQ(clone->CurrentRecordNumber(), cursor_->CurrentRecordNumber());
  EXPECT_EQ(clone->RecordCount(), cursor_->RecordCount());
  // The clone moves alone at first. The original then needs its own step to reach the same record,
  // which shows that the two positions are independent.
  EXPECT_EQ(clone->Next(), 0);
  EXPECT_EQ(cursor_->Next(), 0);
  EXPECT_EQ(clone->CurrentRecordNumber(), cursor_->CurrentRecordNumber());
  EXPECT_EQ(CodeOf([&] { cursor_->SetIndex("NoSuch"); }), VELLUM_INVALIDINDEXNAME);
  EXPECT_EQ(CodeOf([&] { cursor_->SetExclusive(true); }), VELLUM_TABLEOPEN);
  EXPECT_EQ(CodeOf([&] { cursor_->SetTableName("x"); }), VELLUM_TABLEOPEN);
}

// A cursor that is opened and shown but never moved holds one cached record, not a batch; the
// first step in either direction shows the direction of travel and reads a whole batch ahead.
TEST_F(DataCursorTest, OpenReadsTheFirstRecordAloneAndTheFirstStepReadsABatchAhead) {
  TDataDirectory& memory = Memory();
  CreatePeople(memory, "walk", true);
  TDataTable& table = Writer(memory, "walk");
  const int32_t size = table.DataFile().RecordSize();
  const int32_t records = 1000;
  for (int i = 0; i < records; ++i) AppendDirect(table, PeopleImage(size, i % 7, "x"));
  table.FlushTable(false, true, false);
  for (const bool backwards : {false, true}) {
    SCOPED_TRACE(backwards ? "backwards" : "forwards");
    // Empties the cache that the appends, or the first pass, filled. The cursor works on the same
    // data file, so the counts below start from nothing.
    table.DataFile().DropRecords();
    auto cursor = OpenPeople(memory, "walk");
    TDataFile& data = cursor->Table().DataFile();
    const int32_t batch = data.RecordsPerBatch();
    ASSERT_GT(batch, 2);
    // Walking back, the batch starts at record 999 and must end before record 1, which is already
    // cached. An overlap would make the count smaller than 2 + batch.
    ASSERT_LT(batch + 2, records);
    EXPECT_EQ(IdOf(cursor->CurrentImage()), 1);
    EXPECT_EQ(data.CachedCount(), 1u);
    if (backwards) {
      cursor->Last();
      EXPECT_EQ(data.CachedCount(), 2u);  // a jump is no neighbour either
      ASSERT_EQ(cursor->Prior(), 0);
      EXPECT_EQ(IdOf(cursor->CurrentImage()), records - 1);
      // Record 1 from the open, record 1000 from the jump, and one batch.
      EXPECT_EQ(data.CachedCount(), static_cast<size_t>(2 + batch));
    } else {
      ASSERT_EQ(cursor->Next(), 0);
      EXPECT_EQ(IdOf(cursor->CurrentImage()), 2);
      EXPECT_EQ(data.CachedCount(), static_cast<size_t>(1 + batch));
    }
  }
}

TEST_F(DataCursorTest, SecondCursorSeesAnAppendedRecord) {
  TDataDirectory& memory = Memory();
  CreatePeople(memory, "shared", true);
  auto writer = OpenPeople(memory, "shared");
  auto reader = OpenPeople(memory, "shared");
  TDataTable& table = writer->Table();
  const int32_t size = writer->RecordSize();
  for (int i = 0; i < 10; ++i) AppendDirect(table, PeopleImage(size, i % 3, "x"));
  table.FlushTable(false, true, false);
  writer->RememberChangeCounts();
  EXPECT_EQ(reader->RecordCount(), 10);
  reader->Last();
  // Puts the reader behind the last record, so that the Next after the append has to find a record
  // where there was none.
  EXPECT_EQ(reader->Next(), VELLUM_EOF);
  AppendDirect(table, PeopleImage(size, 1, "new"));
  table.FlushTable(false, true, false);
  EXPECT_EQ(reader->RecordCount(), 11);
  EXPECT_EQ(reader->Next(), 0);
  EXPECT_EQ(IdOf(reader->CurrentImage()), 11);
  reader->SetIndex("ByGrp");
  EXPECT_EQ(reader->CurrentRecordNumber(), 11);
  // Group 0 holds records 1, 4, 7 and 10 in positions 1 to 4, and record 11 is the fourth of group
  // 1: 4 + 4 = 8.
  EXPECT_EQ(reader->GetOrdinal(), 8);  // grp 1 holds records 2, 5, 8 and then 11
}

TEST_F(DataCursorTest, CursorOfAnotherProcessSeesAnAppendedDiskRecord) {
  testing::TScratchFolder folder;
  session_->SetStrictChangeDetection(true);
  TDataDirectory& disk = session_->OpenDirectory("disk", folder.Path(""));
  CreatePeople(disk, "people", false);
  auto reader = OpenPeople(disk, "people", false);
  EXPECT_EQ(reader->RecordCount(), 0);
  // The reader is open before the fork, so it has already seen the empty table when the child
  // appends.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit status 1 means that the table did not open, 2 that something was raised, and 0 that the
    // record was written.
    int status = 1;
    try {
      TDataSession other;
      TDataDirectory& directory = other.OpenDirectory("disk", folder.Path(""));
      TDataTable* table = nullptr;
      if (directory.OpenTable("people", false, false, false, table) == 0) {
        // The lock covers both the append and the flush, so data and index change as one step for
        // other openers.
        table->WriteLock();
        AppendDirect(*table, PeopleImage(table->DataFile().RecordSize(), 4, "far"));
        table->FlushTable(false, true, false);
        table->WriteUnlock();
        directory.CloseTable(*table, false);
        status = 0;
      }
    } catch (...) {
      status = 2;
    }
    // Uses _exit so that the child does not run the exit handlers of the test program or destroy
    // the session and reader it inherited.
    _exit(status);
  }
  int status = -1;
  // Waiting for the child guarantees that the append is finished before the reader looks.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(reader->Next(), 0);
  EXPECT_EQ(reader->RecordCount(), 1);
  EXPECT_EQ(GrpOf(reader->CurrentImage()), 4);
}

TEST_F(DataCursorTest, TableWithoutIndexFileRebuildsAndShowsRecordsInSlotOrder) {
  testing::TScratchFolder folder;
  TDataDirectory& disk = session_->OpenDirectory("disk", folder.Path(""));
  CreatePeople(disk, "lost", false);
  {
    TDataTable& table = Writer(disk, "lost", false);
    const int32_t size = table.DataFile().RecordSize();
    // The groups fall from 100 to 94 and repeat, so an order by group would differ from the slot
    // order expected below.
    for (int i = 0; i < 1200; ++i) AppendDirect(table, PeopleImage(size, 100 - i % 7, "r"));
    for (int32_t n : {3, 500, 1200}) DeleteDirect(table, n);
    table.FlushTable(false, true, false);
    disk.CloseTable(table, false);
  }
  // The result of remove is asserted because it is false when no such file existed, and then the
  // rebuild would not be tested.
  ASSERT_TRUE(std::filesystem::remove(folder.Path("lost.IDX")));
  auto cursor = OpenPeople(disk, "lost", false);
  EXPECT_TRUE(cursor->NaturalOrder());
  EXPECT_EQ(cursor->RecordCount(), 1197);
  std::vector<int32_t> seen;
  // The body runs before the first Next, since the cursor stands on the first record after
  // opening.
  for (int32_t status = 0; status == 0; status = cursor->Next())
    seen.push_back(cursor->CurrentRecordNumber());
  std::vector<int32_t> want;
  for (int32_t n = 1; n <= 1200; ++n)
    if (n != 3 && n != 500 && n != 1200) want.push_back(n);
  EXPECT_EQ(seen, want);
  // The rebuilt index is on disk: a second open finds it and needs no rebuild.
  cursor->CloseCursor();
  auto again = OpenPeople(disk, "lost", false);
  EXPECT_FALSE(again->Table().NeedsIndexRebuild());
  EXPECT_EQ(again->RecordCount(), 1197);
}

// Another opener (another session, so another table object on the same in-memory files) appends
// while a cursor walks; the walk's next page fetch misses the cache, takes the changes in, and
// the step starts again from where it stood: every record is seen once, the new ones at the end.
TEST_F(CursorModelTest, WalkTakesInChangesOfAnotherOpenerAndGoesOn) {
  TDataSession other;
  TDataDirectory& memory = other.OpenDirectory("Memory", "");
  TDataTable* table = nullptr;
  ASSERT_EQ(memory.OpenTable("people", true, false, false, table), 0);
  const auto want = Expected(0, false, 0, 0, false);
  std::vector<int32_t> seen;
  cursor_->First();
  seen.push_back(cursor_->CurrentRecordNumber());
  std::vector<int32_t> added;
  while (cursor_->Next() == 0) {
    seen.push_back(cursor_->CurrentRecordNumber());
    // True once only, as the list grows by one each pass; the walk is then in the middle of the
    // table.
    if (seen.size() == 1000) {
      table->WriteLock();
      for (int i = 0; i < 5; ++i)
        added.push_back(AppendDirect(*table, PeopleImage(cursor_->RecordSize(), 7, "late")));
      table->FlushTable(false, true, false);
      table->WriteUnlock();
    }
  }
  std::vector<int32_t> expected = want;
  // The late records carry the next auto-increment numbers, above each earlier id, so in primary
  // order they come last whichever slots they take.
  expected.insert(expected.end(), added.begin(), added.end());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(cursor_->RecordCount(), static_cast<int32_t>(expected.size()));
  memory.CloseTable(*table, false);
}

TEST_F(DataCursorTest, WordIndexSettingsAreSavedWhenTheCursorCloses) {
  TDataDirectory& memory = Memory();
  CreatePeople(memory, "words", true);
  auto cursor = OpenPeople(memory, "words");
  TCharSet space, include;
  space.Include(' ');
  include.IncludeRange('a', 'z');
  TLanguageStringList stopWords;
  stopWords.Add("ZEBRA");
  cursor->WordIndex().SetTextIndexSettings(&stopWords, space, include);
  // Nothing is saved or flushed explicitly between setting the values and this close; the checks
  // below read them after a close and a reopen.
  cursor->CloseCursor();
  cursor->OpenCursor();
  cursor->WordIndex().LoadTextIndexSettings();
  const TTextIndexSettings& settings = cursor->WordIndex().TextIndexSettings();
  ASSERT_EQ(settings.StopWords().Count(), 1);
  EXPECT_EQ(settings.StopWords().Items()[0], "ZEBRA");
  EXPECT_TRUE(settings.SpaceChars().Contains(' '));
  EXPECT_FALSE(settings.SpaceChars().Contains(','));
  EXPECT_TRUE(settings.IncludeChars().Contains('q'));
  EXPECT_FALSE(settings.IncludeChars().Contains('Q'));
  // The cursor's index is the primary one again after the word index used "Sys Text".
  EXPECT_EQ(cursor->Layout.slot, 0);
}

TEST_F(DataCursorTest, CloneOfAnExclusiveCursorSharesTheTableAndWatchesIt) {
  TDataDirectory& memory = Memory();
  CreatePeople(memory, "solo", true);
  auto cursor = std::make_unique<TDataCursor>(memory);
  cursor->SetTableName("solo");
  cursor->SetInMemory(true);
  // Has to precede OpenCursor: an open cursor refuses the change with VELLUM_TABLEOPEN.
  cursor->SetExclusive(true);
  cursor->OpenCursor();
  EXPECT_EQ(CodeOf([&] { OpenPeople(memory, "solo"); }), 11013);
  TDataTable& table = cursor->Table();
  for (int i = 0; i < 3; ++i) AppendDirect(table, PeopleImage(cursor->RecordSize(), i, "s"));
  table.FlushTable(false, true, false);
  // A second open by name was refused above, but a clone joins the table that is already open and
  // raises its open count.
  auto clone = cursor->CloneCursor();
  EXPECT_EQ(table.OpenCount(), 2);
  EXPECT_EQ(clone->RecordCount(), 3);
  EXPECT_EQ(clone->CurrentRecordNumber(), cursor->CurrentRecordNumber());
  AppendDirect(table, PeopleImage(cursor->RecordSize(), 9, "t"));
  table.FlushTable(false, true, false);
  EXPECT_EQ(clone->RecordCount(), 4);  // the clone watches the other cursor's changes
  clone.reset();
  EXPECT_EQ(table.OpenCount(), 1);
}

// ---- Field access ----

class CursorFieldTest : public DataCursorTest {
 protected:
  // Builds a table with one field for each kind of default and opens a cursor on it. No record is
  // added: the tests work on image_, a record-sized buffer whose zeroed null flags make each
  // ordinary field blank.
  void SetUp() override {
    DataCursorTest::SetUp();
    TTableDefinition definition;
    auto field = [](uint16_t n, const char* name, uint8_t type, uint8_t size, const char* def,
                    uint8_t charCase = 0) {
      TFieldDescriptor f = testing::MakeField(n, name, type, 0, size);
      f.DefaultValue.Set(def);
      f.CharCase = charCase;
      return f;
    };
    definition.Fields = {field(1, "s", ftvString, 10, ""),
                         field(2, "flag", ftvBoolean, 0, "TRUE"),
                         field(3, "day", ftvDate, 0, "CURRENT_DATE"),
                         field(4, "fixed", ftvDate, 0, "2024-02-29"),
                         field(5, "at", ftvTime, 0, "1:30:05.250 PM"),
                         field(6, "stamp", ftvTimeStamp, 0, "0001-01-02 00:00:01"),
                         field(7, "n", ftvSmallInt, 0, "-42"),
                         field(8, "big", ftvLargeInt, 0, "9000000000"),
                         field(9, "f", ftvFloat, 0, "2.5"),
                         field(10, "up", ftvString, 5, "abc", 2),
                         field(11, "plain", ftvInteger, 0, "")};
    // The auto-increment field is the twelfth, yet IdOf finds its number at bytes 5 to 8, as in
    // the people table: its place in the record does not follow the order of the fields.
    definition.Fields.push_back(testing::MakeField(12, "id", ftvInteger, fstAutoInc));
    definition.PrimaryIndex = testing::PeopleIndex("", {12}, true);
    CreatePeople(Memory(), "fields", true, definition);
    cursor_ = OpenPeople(Memory(), "fields");
    image_.assign(static_cast<size_t>(cursor_->RecordSize()), 0);
  }
  void TearDown() override {
    cursor_.reset();
    DataCursorTest::TearDown();
  }
  // GetField returns true for a blank field, so this helper expects false. T must match the stored
  // width of the field, as the bytes are copied unconverted.
  template <typename T>
  T Value(uint16_t field) {
    uint8_t bytes[64] = {};
    EXPECT_FALSE(cursor_->GetField(field, image_.data(), bytes)) << field;
    T v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
  }
  // The buffer starts as zeros and the string fields hold at most 10 characters, so the text ends
  // in a zero byte.
  std::string Text(uint16_t field) {
    uint8_t bytes[64] = {};
    if (cursor_->GetField(field, image_.data(), bytes)) return "<blank>";
    return reinterpret_cast<const char*>(bytes);
  }
  std::unique_ptr<TDataCursor> cursor_;
  std::vector<uint8_t> image_;
};

TEST_F(CursorFieldTest, StringsDropTrailingBlanksAndCaseIsApplied) {
  // The last input has 13 characters and field 1 holds 10, so the last three are cut. Leading
  // blanks stay, while a string of nothing but blanks becomes a blank field.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"abc  ", "abc"},
               {"     ", "<blank>"},
               {"", "<blank>"},
               {"  lead", "  lead"},
               {"0123456789XYZ", "0123456789"}};
  for (const auto& c : cases) {
    cursor_->SetField(1, image_.data(), c.in);
    EXPECT_EQ(Text(1), c.out) << "'" << c.in << "'";
  }
  // Field 10 has case setting 2, which stores text in upper case.
  cursor_->SetField(10, image_.data(), "mIxEd ");
  EXPECT_EQ(Text(10), "MIXED");
  cursor_->SetField(1, image_.data(), nullptr);
  EXPECT_EQ(Text(1), "<blank>");
}

TEST_F(CursorFieldTest, BooleansAutoIncAndBadNumbers) {
  const uint16_t five = 5;
  cursor_->SetField(2, image_.data(), &five);
  // Any nonzero input is stored as 1, so 5 does not survive.
  EXPECT_EQ(Value<uint16_t>(2), 1);
  const int32_t id = 77;
  cursor_->SetField(12, image_.data(), &id);
  EXPECT_EQ(IdOf(image_.data()), 77);
  cursor_->SetField(12, image_.data(), nullptr);  // an auto-increment field keeps its number
  EXPECT_EQ(Value<int32_t>(12), 77);
  // Field numbers run from 1 to 12, which makes 0 and 13 the nearest ones outside.
  EXPECT_EQ(CodeOf([&] { cursor_->GetField(0, image_.data(), nullptr); }), VELLUM_OUTOFRANGE);
  EXPECT_EQ(CodeOf([&] { cursor_->GetField(13, image_.data(), nullptr); }), VELLUM_OUTOFRANGE);
  EXPECT_EQ(CodeOf([&] { cursor_->SetField(13, image_.data(), nullptr); }), VELLUM_OUTOFRANGE);
}

TEST_F(CursorFieldTest, InitRecordTakesEveryDefault) {
  // Old bytes are nonzero so that a field InitRecord leaves untouched would show, such as the null
  // flag of field 11, which has no default, or the auto-increment number.
  image_.assign(image_.size(), 0xEE);
  // Today's day number, 1 January 0001 being day 1 (1 January 1970 is day 719,163), read
  // before and after so that a run across midnight takes either day.
  const auto today = [] {
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    return std::chrono::sys_days(std::chrono::year(t.tm_year + 1900) /
                                 std::chrono::month(static_cast<unsigned>(t.tm_mon + 1)) /
                                 std::chrono::day(static_cast<unsigned>(t.tm_mday)))
               .time_since_epoch()
               .count() +
           719163;
  };
  const int64_t before = today();
  cursor_->InitRecord(image_.data());
  const int64_t after = today();
  EXPECT_TRUE(Value<int32_t>(3) == before || Value<int32_t>(3) == after) << Value<int32_t>(3);
  EXPECT_EQ(Value<int32_t>(4), 738886 + 59);  // 2024-01-01 is day 738,886; Feb 29 is 59 later
  // 1:30:05.250 PM is 13:30:05.250, or 48,605,250 milliseconds after midnight.
  EXPECT_EQ(Value<int32_t>(5), ((13 * 60 + 30) * 60 + 5) * 1000 + 250);
  // 2 January 0001 is day 2, and a day has 86,400,000 milliseconds; one second more gives
  // 172,801,000.
  EXPECT_EQ(Value<double>(6), 2 * 86400000.0 + 1000);
  EXPECT_EQ(Value<uint16_t>(2), 1);
  EXPECT_EQ(Value<int16_t>(7), -42);
  // The value does not fit in 32 bits, so a default narrowed on the way would show here.
  EXPECT_EQ(Value<int64_t>(8), 9000000000LL);
  EXPECT_EQ(Value<double>(9), 2.5);
  // The default is given as "abc"; it passes through the same case rule as a value that is set.
  EXPECT_EQ(Text(10), "ABC");
  EXPECT_EQ(Text(1), "<blank>");
  uint8_t bytes[8];
  EXPECT_TRUE(cursor_->GetField(11, image_.data(), bytes));
  EXPECT_EQ(IdOf(image_.data()), 0);
}

}  // namespace
}  // namespace vellum
