// Record updates through the data cursor: duplicates, auto-increment numbers and slot reuse,
// updates that leave the keys alone, deletes, the two lock protocols, the field checks, BLOB
// values and their stamps, the word index, kept auto-increment numbers and read-only cursors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/files/FileList.h"
#include "engine/storage/index/IndexKey.h"
#include "engine/storage/table/ValueConvert.h"
#include "engine/support/ErrorCodes.h"
#include "tests/engine/storage/cursor/UpdateFixture.h"

namespace vellum {
namespace {

using namespace vellum::testing;

// Gives each test its own engine, session and in-memory directory, and the means to look behind
// the cursor. Tests write through TDataCursor, then read the index trees, lock sets and file
// headers directly, so a post that returns the right code but leaves a stray key or lock still
// fails. Cursors are locals of the test body, so they are gone before TearDown closes the session.
class DataCursorUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartEngine();
    session_ = std::make_unique<TDataSession>();
    memory_ = &session_->OpenDirectory("Memory", "");
  }
  void TearDown() override {
    // The session closes before the engine stops, the reverse of SetUp. From here on memory_
    // points at nothing usable.
    session_.reset();
    StopEngine();
  }

  // The table is created on the first call only, and later calls open further cursors on it.
  // created_ does not remember the name, so a second call with a different name would skip the
  // creation and try to open a table this fixture never made.
  std::unique_ptr<TDataCursor> Articles(const std::string& name = "articles",
                                        bool exclusive = false) {
    if (!created_) {
      CreateTestTable(*memory_, name, true, ArticleDefinition());
      created_ = true;
    }
    return OpenTestCursor(*memory_, name, true, exclusive);
  }

  // Appends a record and returns its auto-increment number.
  static int32_t Insert(TDataCursor& cursor, int32_t code, const std::string& name,
                        const std::string& title = "", const std::string& body = "") {
    // An empty title or body is not set at all, so the field keeps what NewImage gave it and no
    // memo becomes pending for the post.
    std::vector<uint8_t> image = NewImage(cursor);
    SetInt(cursor, image, kCode, code);
    SetText(cursor, image, kName, name);
    if (!title.empty()) SetText(cursor, image, kTitle, title);
    if (!body.empty()) SetMemo(cursor, image, kBody, body);
    cursor.PostInsert(image.data(), true);
    // PostInsert writes the number it assigned back into the caller's image, so it can be read
    // here without fetching the record again.
    return GetInt(cursor, image, kId);
  }

  // Keys an index holds.
  static int32_t Keys(TDataCursor& cursor, int slot) {
    TKeyCursor keys;
    TDataTable& table = cursor.Table();
    keys.Layout = table.IndexFile().KeyLayoutOf(slot, table.DataFile().FieldDefs(),
                                                cursor.LanguageId(), cursor.SortId());
    if (slot == kTextSlot || keys.Layout.noCounts) {
      // The word index carries no branch counts: its keys are counted leaf by leaf.
      int32_t count = 0;
      // A root page of 0 means an empty tree; the loop is then skipped and the count is 0.
      int32_t page = table.IndexFile().RootPageNumber(slot);
      while (page != 0) {
        TPinnedPage p(table.IndexFile().FetchPage(slot, page, false));
        if (p->IsLeaf()) {
          // The descent has followed the first pointer of each branch page, so this is the
          // leftmost leaf. Next leads through the remaining leaves until 0, and the sum of their
          // counts is the number of keys.
          for (int32_t leaf = page; leaf != 0;) {
            TPinnedPage l(table.IndexFile().FetchPage(slot, leaf, false));
            count += l->Count();
            leaf = l->Next;
          }
          return count;
        }
        // Branch pointers are numbered from 1, so this one leads to the lowest keys.
        page = p->Pointer(1);
      }
      return 0;
    }
    return table.IndexFile().KeyCount(keys);
  }

  static bool HasWord(TDataCursor& cursor, uint16_t field, const std::string& word,
                      int32_t autoInc) {
    TKeyCursor keys;
    TDataTable& table = cursor.Table();
    keys.Layout = table.IndexFile().KeyLayoutOf(kTextSlot, table.DataFile().FieldDefs(),
                                                cursor.LanguageId(), cursor.SortId());
    // The key is built by hand: a leading 1, the field number with its high byte first, the word,
    // then the record's number. Field 258 would give the bytes 1, 1, 2. Bytes not set stay zero,
    // which pads a short word. The word must fit kTextWordLength and be in capitals, as the index
    // holds "beta" as BETA.
    uint8_t key[kTextKeyLength] = {1, uint8_t(field >> 8), uint8_t(field)};
    std::memcpy(key + kTextWordOffset, word.data(), word.size());
    EncodeInt32Key(autoInc, key + kTextWordOffset + kTextWordLength);
    return table.IndexFile().FindKey(keys, key);
  }

  // Whether any cached page of the slot's tree is modified (not yet written).
  static bool TreeModified(TDataCursor& cursor, int slot) {
    TIndexFile& index = cursor.Table().IndexFile();
    // The tree is walked level by level from the root. Leaves add nothing to the next level, so
    // the loop ends after the leaf level, or earlier at the first modified page.
    std::vector<int32_t> level{index.RootPageNumber(slot)};
    if (level[0] == 0) return false;
    while (!level.empty()) {
      std::vector<int32_t> below;
      for (int32_t page : level) {
        TPinnedPage p(index.FetchPage(slot, page, false));
        if (p->Modified) return true;
        if (!p->IsLeaf())
          for (int i = 1; i <= p->Count(); ++i) below.push_back(p->Pointer(i));
      }
      level.swap(below);
    }
    return false;
  }

  // Looks at the table's write lock and record sets as well as the cursor's own held record, so a
  // lock released in one place but forgotten in another is still found.
  static void ExpectNoLocks(TDataCursor& cursor) {
    TDataTable& table = cursor.Table();
    EXPECT_FALSE(table.WriteLocked());
    EXPECT_EQ(table.LockedRecords().CountIncluded(), 0);
    EXPECT_EQ(table.EditedRecords().CountIncluded(), 0);
    EXPECT_EQ(cursor.HeldRecord(), 0);
  }

  std::unique_ptr<TDataSession> session_;
  TDataDirectory* memory_ = nullptr;
  bool created_ = false;
};

TEST_F(DataCursorUpdateTest, DuplicateInAUniqueIndexIsRefusedAndChangesNothing) {
  auto cursor = Articles();
  Insert(*cursor, 7, "first", "alpha words");
  // Read before the failing insert, to show afterwards that a refused record uses up no
  // auto-increment number.
  const int32_t lastAutoInc = cursor->Table().DataFile().LastAutoInc();
  const TFailure insert = FailureOf([&] { Insert(*cursor, 7, "second", "beta words", "body"); });
  EXPECT_EQ(insert.code, VELLUM_KEYVIOL);
  EXPECT_EQ(insert.index, "ByCode");
  EXPECT_EQ(cursor->RecordCount(), 1);
  EXPECT_EQ(cursor->Table().DataFile().LastAutoInc(), lastAutoInc);
  // One key per index, all from the first record: the refused post must leave none behind,
  // whichever index refused it.
  for (int slot : {0, 1, 2, kDeletedSlot}) EXPECT_EQ(Keys(*cursor, slot), 1) << slot;
  // The first record has number 1, so 2 is the number the refused record would have carried in its
  // word keys.
  EXPECT_FALSE(HasWord(*cursor, kTitle, "BETA", 2));
  EXPECT_EQ(cursor->OpenBlobs().Count(), 1u);  // the pending memo stays for a corrected post
  cursor->CancelEdit();
  ExpectNoLocks(*cursor);
  EXPECT_EQ(Problems(cursor->Table()), "");

  // An update onto another record's code is refused the same way.
  Insert(*cursor, 8, "third");
  std::vector<uint8_t> image = CurrentImage(*cursor);
  ASSERT_EQ(cursor->BeginEdit(image.data()), 0);
  SetInt(*cursor, image, kCode, 7);
  SetText(*cursor, image, kName, "renamed");
  EXPECT_EQ(FailureOf([&] { cursor->PostUpdate(image.data(), true); }).index, "ByCode");
  // "third" is record 2, which also shows that the refused insert took no record slot.
  EXPECT_EQ(cursor->HeldRecord(), 2);  // the edit goes on, still locked
  cursor->CancelEdit();
  ExpectNoLocks(*cursor);
  EXPECT_EQ(GetText(*cursor, CurrentImage(*cursor), kName), "third");
  EXPECT_EQ(Problems(cursor->Table()), "");
}

TEST_F(DataCursorUpdateTest, AutoIncrementNumbersGoOnWhenADeletedSlotIsReused) {
  auto cursor = Articles();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(Insert(*cursor, i, "n"), i);
    EXPECT_EQ(cursor->CurrentRecordNumber(), i);
  }
  ASSERT_TRUE(cursor->GoToOrdinal(2));
  // Record 2 goes on the free chain. The next insert takes that slot again but not its number: it
  // becomes record 2 with number 4, and the chain is empty once more.
  cursor->DeleteRecord(CurrentImage(*cursor).data(), true);
  EXPECT_EQ(GetInt(*cursor, CurrentImage(*cursor), kId), 3);  // the nearest remaining record
  EXPECT_EQ(Insert(*cursor, 4, "n"), 4);
  EXPECT_EQ(cursor->CurrentRecordNumber(), 2);
  EXPECT_EQ(cursor->Table().DataFile().Header().FirstFreeRecord, 0);
  // Reusing the slot replaces the deleted record's key with that of number 4, so the index still
  // has one key per record slot instead of growing to four.
  EXPECT_EQ(Keys(*cursor, kDeletedSlot), 3);
  EXPECT_EQ(Problems(cursor->Table()), "");
}

TEST_F(DataCursorUpdateTest, UpdateOfFieldsNoIndexHoldsTouchesNoKey) {
  auto cursor = Articles("articles", true);  // exclusive: the pages stay in the cache
  Insert(*cursor, 1, "alpha", "red blue", "some body text");
  Insert(*cursor, 2, "beta", "green");
  // Writes out the pages the two inserts changed. Without this their Modified flags would still be
  // set and the checks below could not tell what the update itself touched.
  cursor->Table().FlushTable(false, true, false);
  ASSERT_TRUE(cursor->GoToOrdinal(1));

  std::vector<uint8_t> image = CurrentImage(*cursor);
  ASSERT_EQ(cursor->BeginEdit(image.data()), 0);
  SetText(*cursor, image, kNote, "only a note");
  SetInt(*cursor, image, kHits, 5);
  SetText(*cursor, image, kTitle, "RED Blue");  // the same words in another spelling
  cursor->PostUpdate(image.data(), true);
  for (int slot : {0, 1, 2, kDeletedSlot, kTextSlot}) EXPECT_FALSE(TreeModified(*cursor, slot));
  // The record page must be modified, or the untouched trees would prove only that nothing was
  // posted.
  EXPECT_TRUE(cursor->Table().DataFile().CachedRecord(1)->Modified);

  // The check sees a changed key: a new name changes the name index and nothing else.
  image = CurrentImage(*cursor);
  SetText(*cursor, image, kName, "gamma");
  // Posted without a BeginEdit: an update may come straight from a current image, and the post
  // then does its own locking.
  cursor->PostUpdate(image.data(), true);
  EXPECT_TRUE(TreeModified(*cursor, 2));
  // Nothing was flushed since the first update, so these trees have stayed untouched through both
  // posts.
  for (int slot : {0, 1, kDeletedSlot, kTextSlot}) EXPECT_FALSE(TreeModified(*cursor, slot));
  EXPECT_EQ(GetText(*cursor, CurrentImage(*cursor), kNote), "only a note");
  EXPECT_EQ(Problems(cursor->Table()), "");
}

TEST_F(DataCursorUpdateTest, ChangedWordsAloneChangeWordKeys) {
  auto cursor = Articles();
  const int32_t id = Insert(*cursor, 1, "alpha", "red blue", "apple pear");
  std::vector<uint8_t> image = CurrentImage(*cursor);
  SetText(*cursor, image, kTitle, "blue green");
  SetMemo(*cursor, image, kBody, "pear plum");
  cursor->PostUpdate(image.data(), true);
  EXPECT_FALSE(HasWord(*cursor, kTitle, "RED", id));
  EXPECT_TRUE(HasWord(*cursor, kTitle, "BLUE", id));
  EXPECT_TRUE(HasWord(*cursor, kTitle, "GREEN", id));
  EXPECT_FALSE(HasWord(*cursor, kBody, "APPLE", id));
  EXPECT_TRUE(HasWord(*cursor, kBody, "PEAR", id));
  EXPECT_TRUE(HasWord(*cursor, kBody, "PLUM", id));
  // Four keys before and four after: RED and APPLE went, GREEN and PLUM came, BLUE and PEAR
  // stayed. A count of 6 would mean that old words were left behind.
  EXPECT_EQ(Keys(*cursor, kTextSlot), 4);
  EXPECT_EQ(GetMemo(*cursor, CurrentImage(*cursor), kBody), "pear plum");
  EXPECT_EQ(Problems(cursor->Table()), "");
}

TEST_F(DataCursorUpdateTest, DeletingTheOnlyRecordLeavesOneDeletedSlotKey) {
  auto cursor = Articles();
  const int32_t id = Insert(*cursor, 1, "only", "lonely words", "a memo of some length");
  cursor->DeleteRecord(CurrentImage(*cursor).data(), true);
  EXPECT_EQ(cursor->RecordCount(), 0);
  EXPECT_EQ(cursor->Table().IndexFile().RecordCount(), 0);
  EXPECT_TRUE(cursor->Bof() && cursor->Eof());
  // An emptied tree gives up its root page too, so root 0 is expected here rather than a root with
  // no keys.
  for (int slot : {0, 1, 2, kTextSlot})
    EXPECT_EQ(cursor->Table().IndexFile().RootPageNumber(slot), 0);
  EXPECT_EQ(Keys(*cursor, kDeletedSlot), 1);
  TKeyCursor keys;
  // Language and sort are passed as 0 because this key is one byte and a number, with no text to
  // collate.
  keys.Layout = cursor->Table().IndexFile().KeyLayoutOf(
      kDeletedSlot, cursor->Table().DataFile().FieldDefs(), 0, 0);
  uint8_t key[kDeletedKeyLength] = {1};
  EncodeInt32Key(id, key + 1);
  EXPECT_TRUE(cursor->Table().IndexFile().FindKey(keys, key));
  // The memo's blocks all went back to the free chain.
  EXPECT_NE(cursor->Table().BlobFile().Header().FirstFreeBlock(), 0);
  EXPECT_EQ(Problems(cursor->Table()), "");
  ExpectNoLocks(*cursor);
}

TEST_F(DataCursorUpdateTest, PessimisticEditKeepsOtherEditorsOutUntilCancel) {
  auto first = Articles();
  Insert(*first, 1, "shared");
  auto second = Articles();
  second->First();
  std::vector<uint8_t> a = CurrentImage(*first);
  std::vector<uint8_t> b = CurrentImage(*second);
  // Reading the current record with the lock flag set holds the record just as BeginEdit does.
  ASSERT_EQ(first->GetCurrentRecord(a.data(), true), 0);
  EXPECT_EQ(first->HeldRecord(), 1);
  EXPECT_EQ(CodeOf([&] { second->GetCurrentRecord(b.data(), true); }), VELLUM_RECLOCKFAILED);
  EXPECT_EQ(CodeOf([&] { second->DeleteRecord(b.data(), true); }), VELLUM_RECLOCKFAILED);
  SetText(*second, b, kNote, "sneaky");
  EXPECT_EQ(CodeOf([&] { second->PostUpdate(b.data(), true); }), VELLUM_RECLOCKFAILED);
  // The refused post must not keep the table's write lock, or the other cursors could no longer
  // write.
  EXPECT_FALSE(second->Table().WriteLocked());

  // A cursor of another session holds the record's lock byte: it fails after its retries.
  TDataSession other;
  // With no retries the refusal comes at once instead of after a wait.
  other.SetLockRetryCount(0);
  TDataDirectory& otherMemory = other.OpenDirectory("Memory", "");
  auto third = OpenTestCursor(otherMemory, "articles", true);
  std::vector<uint8_t> c = CurrentImage(*third);
  EXPECT_EQ(CodeOf([&] { third->BeginEdit(c.data()); }), VELLUM_RECLOCKFAILED);

  first->CancelEdit();
  EXPECT_EQ(first->HeldRecord(), 0);
  // Read again so that the "sneaky" note set for the refused post is not part of the image now
  // being edited.
  b = CurrentImage(*second);
  ASSERT_EQ(second->BeginEdit(b.data()), 0);
  SetText(*second, b, kNote, "mine now");
  second->PostUpdate(b.data(), true);
  EXPECT_EQ(second->HeldRecord(), 0);  // the post ends the edit
  // The other session's image was read before the change: its edit learns of it at the lock.
  EXPECT_EQ(CodeOf([&] { third->BeginEdit(c.data()); }), VELLUM_KEYORRECDELETED);
  c = CurrentImage(*third);
  ASSERT_EQ(third->BeginEdit(c.data()), 0);
  EXPECT_EQ(GetText(*third, c, kNote), "mine now");
  third->CancelEdit();
  ExpectNoLocks(*second);
  ExpectNoLocks(*third);
}

TEST_F(DataCursorUpdateTest, ClosingACursorGivesItsEditLockBack) {
  auto first = Articles();
  Insert(*first, 1, "shared");
  auto second = Articles();
  std::vector<uint8_t> a = CurrentImage(*first);
  ASSERT_EQ(first->BeginEdit(a.data()), 0);
  // The cursor is destroyed in the middle of its edit, with no CancelEdit. If closing did not
  // release the record, the BeginEdit below would fail with VELLUM_RECLOCKFAILED.
  first.reset();
  std::vector<uint8_t> b = CurrentImage(*second);
  EXPECT_EQ(second->BeginEdit(b.data()), 0);
  second->CancelEdit();
  ExpectNoLocks(*second);
}

TEST_F(DataCursorUpdateTest, WritesInsideATransactionAreUndoneByRollback) {
  auto cursor = Articles();
  Insert(*cursor, 1, "kept", "kept words", "kept body");
  memory_->StartTransaction();
  Insert(*cursor, 2, "gone", "gone words", "gone body");
  std::vector<uint8_t> image = CurrentImage(*cursor);
  SetText(*cursor, image, kName, "renamed");
  cursor->PostUpdate(image.data(), true);
  ASSERT_TRUE(cursor->GoToOrdinal(1));
  cursor->DeleteRecord(CurrentImage(*cursor).data(), true);
  // Two records less the deleted one. The count is also 1 after the rollback, so the name and memo
  // checks below are what show that the right record came back.
  EXPECT_EQ(cursor->RecordCount(), 1);
  memory_->Rollback();
  // The cursor still stands where the undone delete left it, so it is refreshed before anything is
  // read through it.
  cursor->Refresh();
  EXPECT_EQ(cursor->RecordCount(), 1);
  cursor->First();
  image = CurrentImage(*cursor);
  EXPECT_EQ(GetText(*cursor, image, kName), "kept");
  EXPECT_EQ(GetMemo(*cursor, image, kBody), "kept body");
  EXPECT_EQ(Problems(cursor->Table()), "");

  // A second transaction shows that the table can still be written and committed after a rollback.
  memory_->StartTransaction();
  Insert(*cursor, 3, "committed", "", "committed body");
  memory_->Commit();
  EXPECT_EQ(cursor->RecordCount(), 2);
  EXPECT_EQ(Problems(cursor->Table()), "");
  ExpectNoLocks(*cursor);
}

TEST_F(DataCursorUpdateTest, OptimisticPostOfARecordChangedMeanwhileIsRefused) {
  session_->SetLockProtocol(lpOptimistic);
  auto first = Articles();
  Insert(*first, 1, "shared");
  auto second = Articles();
  second->First();
  std::vector<uint8_t> a = CurrentImage(*first);
  std::vector<uint8_t> b = CurrentImage(*second);
  ASSERT_EQ(first->BeginEdit(a.data()), 0);
  // Both edits can begin on the same record because neither locks it. The conflict comes out only
  // when the second one posts.
  ASSERT_EQ(second->BeginEdit(b.data()), 0);
  EXPECT_EQ(first->HeldRecord(), 0);  // no lock while editing
  SetText(*first, a, kNote, "first");
  first->PostUpdate(a.data(), true);
  SetText(*second, b, kNote, "second");
  EXPECT_EQ(CodeOf([&] { second->PostUpdate(b.data(), true); }), VELLUM_KEYORRECDELETED);
  EXPECT_TRUE(second->RecordChangedFlag());
  // Until the edit is given up every post of it is refused.
  EXPECT_EQ(CodeOf([&] { second->PostUpdate(b.data(), true); }), VELLUM_KEYORRECDELETED);
  second->CancelEdit();
  EXPECT_FALSE(second->RecordChangedFlag());
  // A stale image is refused when the edit begins.
  EXPECT_EQ(CodeOf([&] { second->BeginEdit(b.data()); }), VELLUM_KEYORRECDELETED);
  b = CurrentImage(*second);
  ASSERT_EQ(second->BeginEdit(b.data()), 0);
  EXPECT_EQ(GetText(*second, b, kNote), "first");
  SetText(*second, b, kNote, "second");
  second->PostUpdate(b.data(), true);
  // The first cursor reads the other's change without a Refresh.
  EXPECT_EQ(GetText(*first, CurrentImage(*first), kNote), "second");
  ExpectNoLocks(*first);
  EXPECT_EQ(Problems(first->Table()), "");
}

TEST_F(DataCursorUpdateTest, BlankRequiredFieldIsRefusedBeforeAnyKeyIsInserted) {
  TTableDefinition definition = ArticleDefinition();
  // Field numbers start at 1 but the vector at 0, hence the subtraction.
  definition.Fields[kName - 1].Required = 1;
  definition.Fields[kBody - 1].Required = 1;
  CreateTestTable(*memory_, "required", true, definition);
  auto cursor = OpenTestCursor(*memory_, "required", true);
  std::vector<uint8_t> image = NewImage(*cursor);
  SetInt(*cursor, image, kCode, 1);
  SetText(*cursor, image, kTitle, "words here");
  SetMemo(*cursor, image, kBody, "body");
  TFailure failure = FailureOf([&] { cursor->PostInsert(image.data(), true); });
  EXPECT_EQ(failure.code, VELLUM_REQDERR);
  EXPECT_EQ(failure.field, "name");
  SetText(*cursor, image, kName, "   ");  // all blanks are stored blank
  EXPECT_EQ(CodeOf([&] { cursor->PostInsert(image.data(), true); }), VELLUM_REQDERR);
  for (int slot : {0, 1, 2, kDeletedSlot, kTextSlot})
    EXPECT_EQ(cursor->Table().IndexFile().RootPageNumber(slot), 0) << slot;
  // Next record number 1 and last number 0 are the values of a new table: the refused posts took
  // neither a slot nor a number.
  EXPECT_EQ(cursor->Table().DataFile().Header().NextRecordNumber, 1);
  EXPECT_EQ(cursor->Table().DataFile().LastAutoInc(), 0);
  ExpectNoLocks(*cursor);

  // A memo is blank unless a value is pending for it.
  SetText(*cursor, image, kName, "named");
  // The memo set before the two refusals is still pending, so the body passes the required check
  // without being set again.
  cursor->PostInsert(image.data(), true);
  image = CurrentImage(*cursor);
  SetMemo(*cursor, image, kBody, "");
  failure = FailureOf([&] { cursor->PostUpdate(image.data(), true); });
  EXPECT_EQ(failure.code, VELLUM_REQDERR);
  EXPECT_EQ(failure.field, "body");
  EXPECT_EQ(Problems(cursor->Table()), "");
}

// One limited field of each kind: a value below, inside and above its limits.
struct TLimitCase {
  const char* name;
  uint8_t type;
  uint8_t size;
  // Limits are given as text whatever the field's type, so each case also tests their conversion
  // to that type.
  const char* minimum;
  const char* maximum;
  std::function<void(TDataCursor&, std::vector<uint8_t>&, int)> set;  // -1, 0, 1
};

// SetField receives a bare pointer, so T must match the stored type of the field exactly, such as
// int16_t for a smallint. A type of another width would make it read the wrong bytes.
template <typename T>
std::function<void(TDataCursor&, std::vector<uint8_t>&, int)> Values(T below, T inside, T above) {
  return [=](TDataCursor& cursor, std::vector<uint8_t>& image, int which) {
    const T value = which < 0 ? below : which == 0 ? inside : above;
    cursor.SetField(2, image.data(), &value);
  };
}

TEST_F(DataCursorUpdateTest, MinimumAndMaximumOfStringsNumbersAndDates) {
  auto text = [](const char* below, const char* inside, const char* above) {
    return [=](TDataCursor& cursor, std::vector<uint8_t>& image, int which) {
      cursor.SetField(2, image.data(), which < 0 ? below : which == 0 ? inside : above);
    };
  };
  // Dates are day numbers, and times are milliseconds. 2000 is a leap year, so its last day is
  // day2000 + 365 and day2000 + 366 is the first one refused. The time 17:30 is 1050 minutes or
  // 63000000 ms, so 63000001 is too late.
  const int32_t day2000 = EncodeDayNumber(2000, 1, 1);
  // Some inside values equal a limit (smallint 10, float 2.5, the first day of 2000), which shows
  // that limits are inclusive. "B" falls below "b", so case counts in strings. A timestamp limit
  // without a time means the start of that day: one millisecond past midnight on 2000-01-02 is
  // already too high.
  const TLimitCase cases[] = {
      {"string", ftvString, 10, "Bravo", "Mike", text("Alpha", "Kilo", "Zulu")},
      {"string case", ftvString, 10, "b", "m", text("B", "c", "n")},
      {"integer", ftvInteger, 0, "-5", "20", Values<int32_t>(-6, 0, 21)},
      {"smallint", ftvSmallInt, 0, "10", "20", Values<int16_t>(9, 10, 21)},
      {"largeint", ftvLargeInt, 0, "-9000000000", "9000000000",
       Values<int64_t>(-9000000001LL, 0, 9000000001LL)},
      {"float", ftvFloat, 0, "1.5", "2.5", Values<double>(1.49, 2.5, 2.51)},
      {"date", ftvDate, 0, "2000-01-01", "2000-12-31",
       Values<int32_t>(day2000 - 1, day2000, day2000 + 366)},
      {"time", ftvTime, 0, "08:00", "17:30:00",
       Values<int32_t>(8 * 3600000 - 1, 12 * 3600000, (17 * 60 + 30) * 60000 + 1)},
      {"timestamp", ftvTimeStamp, 0, "2000-01-01 12:00", "2000-01-02",
       Values<double>(day2000 * 86400000.0 + 12 * 3600000.0 - 1,
                      day2000 * 86400000.0 + 13 * 3600000.0, (day2000 + 1) * 86400000.0 + 1)},
  };
  int table = 0;
  for (const TLimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTableDefinition definition;
    TFieldDescriptor limited = MakeField(2, "limited", c.type, 0, c.size);
    limited.MinValue.Set(c.minimum);
    limited.MaxValue.Set(c.maximum);
    definition.Fields = {MakeField(1, "id", ftvInteger, fstAutoInc), limited};
    definition.PrimaryIndex = MakeIndex("", {1}, true);
    definition.SecondaryIndexes = {MakeIndex("ByLimited", {2}, false)};
    // All cases share one directory, so each gets a table name of its own.
    const std::string name = "limits" + std::to_string(table++);
    CreateTestTable(*memory_, name, true, definition);
    auto cursor = OpenTestCursor(*memory_, name, true);
    std::vector<uint8_t> image = NewImage(*cursor);
    c.set(*cursor, image, -1);
    TFailure failure = FailureOf([&] { cursor->PostInsert(image.data(), true); });
    EXPECT_EQ(failure.code, VELLUM_MINVALERR);
    EXPECT_EQ(failure.field, "limited");
    c.set(*cursor, image, 1);
    EXPECT_EQ(CodeOf([&] { cursor->PostInsert(image.data(), true); }), VELLUM_MAXVALERR);
    EXPECT_EQ(cursor->RecordCount(), 0);
    c.set(*cursor, image, 0);
    EXPECT_EQ(CodeOf([&] { cursor->PostInsert(image.data(), true); }), 0);
    cursor->SetField(2, image.data(), nullptr);  // a blank value is within any limits
    // The image still carries the number from the post before it. The insert assigns a new one, or
    // the primary index would refuse the record as a duplicate.
    EXPECT_EQ(CodeOf([&] { cursor->PostInsert(image.data(), true); }), 0);
    image = CurrentImage(*cursor);
    c.set(*cursor, image, 1);
    EXPECT_EQ(CodeOf([&] { cursor->PostUpdate(image.data(), true); }), VELLUM_MAXVALERR);
    cursor->CancelEdit();
    // The record with the inside value and the blank one; the refused posts added nothing.
    EXPECT_EQ(cursor->RecordCount(), 2);
    EXPECT_EQ(Problems(cursor->Table()), "");
  }
}

TEST_F(DataCursorUpdateTest, MemoValuesAreSavedWithNewStamps) {
  auto cursor = Articles();
  const std::string longText(1000, 'x');
  Insert(*cursor, 1, "memo", "", longText);
  std::vector<uint8_t> image = CurrentImage(*cursor);
  // A memo takes nine bytes in the record: a flag byte, the first block of its chain at offset 1
  // and its stamp at offset 5. The numbers are copied out with memcpy because they need not be
  // aligned.
  const uint16_t offset = cursor->FieldDefinition(kBody).Offset;
  int32_t first = 0, stamp = 0;
  std::memcpy(&first, image.data() + offset + 1, 4);
  std::memcpy(&stamp, image.data() + offset + 5, 4);
  EXPECT_EQ(image[offset], 1);
  EXPECT_NE(first, 0);
  EXPECT_EQ(stamp, cursor->Table().DataFile().Header().LastBlobStamp);
  EXPECT_EQ(GetMemo(*cursor, image, kBody), longText);

  SetMemo(*cursor, image, kBody, "short");
  cursor->PostUpdate(image.data(), true);
  image = CurrentImage(*cursor);
  int32_t newFirst = 0, newStamp = 0;
  std::memcpy(&newFirst, image.data() + offset + 1, 4);
  std::memcpy(&newStamp, image.data() + offset + 5, 4);
  EXPECT_EQ(newFirst, first);  // the chain is reused in place
  EXPECT_GT(newStamp, stamp);
  EXPECT_EQ(GetMemo(*cursor, image, kBody), "short");

  // A new record made from this one's image gets a chain of its own.
  std::vector<uint8_t> copy = image;
  // The code must change because ByCode is unique. The memo reference in the copy still names the
  // first record's chain, and writing to that chain would overwrite "short" in the first record.
  SetInt(*cursor, copy, kCode, 2);
  SetMemo(*cursor, copy, kBody, "copied and changed");
  cursor->PostInsert(copy.data(), true);
  EXPECT_EQ(GetMemo(*cursor, CurrentImage(*cursor), kBody), "copied and changed");
  ASSERT_TRUE(cursor->GoToOrdinal(1));
  EXPECT_EQ(GetMemo(*cursor, CurrentImage(*cursor), kBody), "short");

  // An emptied memo is stored blank; an update with no pending value keeps the chain.
  image = CurrentImage(*cursor);
  SetMemo(*cursor, image, kBody, "");
  cursor->PostUpdate(image.data(), true);
  image = CurrentImage(*cursor);
  EXPECT_TRUE(std::all_of(image.begin() + offset, image.begin() + offset + 9,
                          [](uint8_t b) { return b == 0; }));
  ASSERT_TRUE(cursor->GoToOrdinal(2));
  image = CurrentImage(*cursor);
  SetText(*cursor, image, kNote, "n");
  cursor->PostUpdate(image.data(), true);
  EXPECT_EQ(GetMemo(*cursor, CurrentImage(*cursor), kBody), "copied and changed");
  EXPECT_EQ(Problems(cursor->Table()), "");

  // Values of two records pending at once are refused before anything changes.
  std::vector<uint8_t> other = CurrentImage(*cursor);
  ASSERT_TRUE(cursor->GoToOrdinal(1));
  image = CurrentImage(*cursor);
  SetMemo(*cursor, image, kBody, "one");
  SetMemo(*cursor, other, kBody, "two");
  // Both values are pending on this one cursor, but the post is for record 1 only. CancelEdit then
  // drops both, not just the one belonging to the posted record.
  EXPECT_EQ(CodeOf([&] { cursor->PostUpdate(image.data(), true); }), VELLUM_MEMOCORRUPT);
  cursor->CancelEdit();
  EXPECT_EQ(cursor->OpenBlobs().Count(), 0u);
  EXPECT_EQ(GetMemo(*cursor, CurrentImage(*cursor), kBody), "");
  EXPECT_EQ(Problems(cursor->Table()), "");
}

TEST_F(DataCursorUpdateTest, KeptAutoIncrementNumbersAreUniqueAndRaiseTheLastNumber) {
  auto cursor = Articles();
  cursor->KeepAutoIncNumbers = true;
  std::vector<uint8_t> image = NewImage(*cursor);
  SetInt(*cursor, image, kId, 40);
  SetInt(*cursor, image, kCode, 1);
  cursor->PostInsert(image.data(), true);
  EXPECT_EQ(GetInt(*cursor, CurrentImage(*cursor), kId), 40);
  EXPECT_EQ(cursor->Table().DataFile().LastAutoInc(), 40);
  image = NewImage(*cursor);
  SetInt(*cursor, image, kId, 40);
  SetInt(*cursor, image, kCode, 2);
  // The primary index on id refuses it first; the deleted-slot index would refuse it too.
  EXPECT_EQ(CodeOf([&] { cursor->PostInsert(image.data(), true); }), VELLUM_KEYVIOL);
  SetInt(*cursor, image, kId, 12);
  cursor->PostInsert(image.data(), true);
  // A kept number raises the last number only when it is higher: 40 did, 12 does not. The next
  // assigned number is therefore 41, not 13.
  EXPECT_EQ(cursor->Table().DataFile().LastAutoInc(), 40);
  cursor->KeepAutoIncNumbers = false;
  EXPECT_EQ(Insert(*cursor, 3, "n"), 41);
  EXPECT_EQ(Problems(cursor->Table()), "");
}

TEST_F(DataCursorUpdateTest, ReadOnlyCursorWritesNothing) {
  // Called only to create the table; the cursor it returns is closed at once.
  Articles();
  auto cursor = std::make_unique<TDataCursor>(*memory_);
  cursor->SetTableName("articles");
  cursor->SetInMemory(true);
  // The cursor is set up by hand so that read-only is in force before it opens.
  cursor->SetReadOnly(true);
  cursor->OpenCursor();
  std::vector<uint8_t> image = NewImage(*cursor);
  EXPECT_EQ(CodeOf([&] { cursor->PostInsert(image.data(), true); }), VELLUM_OSEACCES);
  EXPECT_EQ(cursor->RecordCount(), 0);
}

}  // namespace
}  // namespace vellum
