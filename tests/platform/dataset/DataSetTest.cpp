/*
 * Tests the TDataSet base class, its fields and the component ownership beneath it, using an
 * in-memory descendant in place of a real table. The tests call public methods such as Append,
 * Edit and Post, and the base class carries them out through the descendant's overrides, which
 * work on a vector of rows. Those overrides share one position index that says where the next
 * fetch starts, while memo text being edited waits in a separate string until the post. The last
 * tests cover day-number and time arithmetic, and the order in which an owner notifies, loads and
 * frees its components.
 */
#include "platform/dataset/DataSet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace kelvane {
namespace {

// A data set over a vector of rows. The record buffer is, per stored field, a null flag and
// the native value, then the calculated area, then the 4-byte row index (-1 for a new row).
// Memo values live beside the rows; a buffer refers to its row's memo through the row index.
class TVectorDataSet : public TDataSet {
 public:
  explicit TVectorDataSet(TComponent* owner) : TDataSet(owner) {}
  // Close runs here because virtual calls made from the base destructor would no longer reach the
  // overrides of this class.
  ~TVectorDataSet() override { Close(); }

  struct Row {
    std::vector<uint8_t> image;
    std::string memo;
  };
  // Outlives a Close, which only clears open_, so rows added before closing are there again after
  // the next Open.
  std::vector<Row> rows;
  // Makes one InternalPost throw; the flag is cleared before the throw, so a retry goes through.
  bool failNextPost = false;

 protected:
  void InternalOpen() override { open_ = true; }
  void InternalClose() override { open_ = false; }
  bool IsCursorOpen() const override { return open_; }
  // The order matters: FieldNo - 1 indexes kOffsets, so a field added or moved here needs the same
  // change there and in ImageSize. The memo comes last and has no slot in the image.
  void InternalInitFieldDefs() override {
    FieldDefs().Clear();
    FieldDefs().Add("id", ftInteger, 0, true);
    FieldDefs().Add("name", ftString, 10);
    FieldDefs().Add("day", ftDate);
    FieldDefs().Add("text", ftMemo);
  }
  // 22 bytes: id has its flag at 0 and value at 1 to 4, name its flag at 5 and 11 bytes at 6 to
  // 16, day its flag at 17 and value at 18 to 21.
  int ImageSize() const { return (1 + 4) + (1 + 11) + (1 + 4); }
  int CalcFieldsOffset() const override { return ImageSize(); }
  // The row index takes the last 4 bytes, so its place shifts with the size of the calculated
  // area; without calculated fields it is at offset 22 of 26.
  int RecordBufferSize() const override { return ImageSize() + CalcFieldsSize() + 4; }
  int RowOf(const uint8_t* buffer) const {
    int32_t row;
    std::memcpy(&row, buffer + RecordBufferSize() - 4, 4);
    return row;
  }
  void SetRowOf(uint8_t* buffer, int32_t row) {
    std::memcpy(buffer + RecordBufferSize() - 4, &row, 4);
  }
  // Moves pos_ first and then copies that row, so a fetch depends on where the last one stopped.
  // Running off an end parks pos_ just outside the rows, and a fetch the other way comes back in:
  // with 3 rows, gmNext at 2 sets 3 and returns grEOF, then gmPrior fetches row 2. With no rows,
  // both directions report their end at once. The remaining mode rereads the row at pos_ and gives
  // grError when pos_ is outside.
  TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool) override {
    const int count = static_cast<int>(rows.size());
    if (mode == gmNext) {
      if (pos_ >= count - 1) {
        pos_ = count;
        return grEOF;
      }
      ++pos_;
    } else if (mode == gmPrior) {
      if (pos_ <= 0) {
        pos_ = -1;
        return grBOF;
      }
      --pos_;
    } else if (pos_ < 0 || pos_ >= count) {
      return grError;
    }
    std::memcpy(buffer, rows[pos_].image.data(), ImageSize());
    SetRowOf(buffer, pos_);
    return grOK;
  }
  // Stops before row 0 rather than on it, so that the next gmNext fetches row 0; InternalLast
  // mirrors this for gmPrior.
  void InternalFirst() override { pos_ = -1; }
  void InternalLast() override { pos_ = static_cast<int>(rows.size()); }
  void InternalSetToRecord(const uint8_t* buffer) override { pos_ = RowOf(buffer); }
  // Zeroing the buffer clears the null flags, which makes every field null. The pending memo is
  // emptied too, or the new row would take over text from an earlier edit.
  void InternalInitRecord(uint8_t* buffer) override {
    std::memset(buffer, 0, RecordBufferSize());
    SetRowOf(buffer, -1);
    pendingMemo_.clear();
  }
  // Starts from the stored memo, so a post that never touched the memo field writes the same text
  // back.
  void InternalEdit() override { pendingMemo_ = rows.at(pos_).memo; }
  // Stores image and pending memo together. An insert goes to the end of the vector and moves pos_
  // there; an edit replaces the row at pos_. The calculated area and the row index are left out of
  // the stored image.
  void InternalPost() override {
    if (failNextPost) {
      failNextPost = false;
      DatabaseError("post refused");
    }
    std::vector<uint8_t> image(ActiveBuffer(), ActiveBuffer() + ImageSize());
    if (State() == dsInsert) {
      rows.push_back(Row{image, pendingMemo_});
      pos_ = static_cast<int>(rows.size()) - 1;
    } else {
      rows.at(pos_) = Row{image, pendingMemo_};
    }
  }
  // pos_ stays put and so names the row that followed. After deleting the last row it equals the
  // row count, where a reread gives grError but gmPrior still finds the new last row.
  void InternalDelete() override { rows.erase(rows.begin() + pos_); }
  // The bookmark is the bare row index, so it keeps its meaning only while no earlier row is
  // deleted.
  TBookmark GetBookmarkData(const uint8_t* buffer) override {
    const int row = RowOf(buffer);
    return TBookmark(reinterpret_cast<const uint8_t*>(&row),
                     reinterpret_cast<const uint8_t*>(&row) + 4);
  }
  void InternalGotoBookmark(const TBookmark& bookmark) override {
    std::memcpy(&pos_, bookmark.data(), 4);
  }
  int GetRecordCount() override { return static_cast<int>(rows.size()); }
  int GetRecNo() override { return pos_ + 1; }

 public:
  // Returns false for a null field and leaves the buffer untouched; a null buffer asks only
  // whether there is a value.
  bool GetFieldData(const TField& field, void* buffer) override {
    const uint8_t* record = ActiveBuffer();
    int offset;
    int size = field.DataSize();
    if (field.Calculated()) {
      offset = CalcFieldsOffset() + CalcFieldOffset(field);
    } else {
      static const int kOffsets[] = {0, 5, 17};
      offset = kOffsets[field.FieldNo - 1];
    }
    if (record[offset] == 0) return false;
    if (buffer != nullptr) std::memcpy(buffer, record + offset + 1, size);
    return true;
  }
  // A null buffer makes the field null by clearing its flag. Writes are also accepted in
  // dsCalcFields, but raise no change event there, since filling in calculated values is not an
  // edit by the user of the data set.
  void SetFieldData(TField& field, const void* buffer) override {
    if (State() != dsEdit && State() != dsInsert && State() != dsCalcFields)
      DatabaseError("Table is not in edit or insert mode.");
    uint8_t* record = ActiveBuffer();
    int offset;
    if (field.Calculated()) {
      offset = CalcFieldsOffset() + CalcFieldOffset(field);
    } else {
      static const int kOffsets[] = {0, 5, 17};
      offset = kOffsets[field.FieldNo - 1];
    }
    record[offset] = buffer != nullptr ? 1 : 0;
    if (buffer != nullptr) std::memcpy(record + offset + 1, buffer, field.DataSize());
    if (State() != dsCalcFields) DataEvent(deFieldChange, &field);
  }
  // While editing, reads come from the pending memo, so unsaved text is visible; a new row has
  // index -1 and no stored memo to look up. A write stream delivers its text only when it is
  // freed, which must happen before the post and while the data set still exists.
  std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode) override {
    if (mode == bmRead) {
      const int row = RowOf(ActiveBuffer());
      const bool editing = State() == dsEdit || State() == dsInsert;
      return std::make_unique<TMemoryStream>(editing ? pendingMemo_ : rows.at(row).memo);
    }
    if (State() != dsEdit && State() != dsInsert)
      DatabaseError("Table is not in edit or insert mode.");
    DataEvent(deFieldChange, &field);
    return std::make_unique<TWriteBack>(pendingMemo_);
  }

 private:
  // Writes its bytes into the pending memo when it is freed.
  class TWriteBack : public TMemoryStream {
   public:
    explicit TWriteBack(std::string& target) : target_(target) {}
    ~TWriteBack() override { target_ = AsString(); }

   private:
    std::string& target_;
  };
  bool open_ = false;
  // Ranges from -1, before the first row, to rows.size(), after the last; GetRecNo adds one to it.
  int pos_ = -1;
  std::string pendingMemo_;
};

class DataSetTest : public ::testing::Test {
 protected:
  // Leaves the set open with ids 1 to count, names "row1" onward and day null. Looking up "ID" for
  // the field "id" also shows that names ignore case.
  void AddRows(int count) {
    data->Open();
    for (int i = 1; i <= count; ++i) {
      data->Append();
      data->FieldByName("ID").SetAsInteger(i);
      data->FieldByName("name").SetAsString("row" + std::to_string(i));
      data->FieldByName("text").SetAsString("memo " + std::to_string(i));
      data->Post();
    }
  }
  std::vector<int> WalkForward() {
    std::vector<int> ids;
    for (data->First(); !data->Eof(); data->Next())
      ids.push_back(data->FieldByName("id").AsInteger());
    return ids;
  }

  std::unique_ptr<TVectorDataSet> data = TComponent::CreateUnowned<TVectorDataSet>();
};

// With no rows both ends hold at once, and Next and Prior must do nothing instead of throwing.
TEST_F(DataSetTest, EmptyDataSetHasBothEnds) {
  data->Open();
  EXPECT_TRUE(data->Active());
  EXPECT_TRUE(data->Bof());
  EXPECT_TRUE(data->Eof());
  EXPECT_TRUE(data->IsEmpty());
  data->Next();
  data->Prior();
  EXPECT_TRUE(data->Eof());
  EXPECT_EQ(data->FieldCount(), 4);
  EXPECT_THROW(data->Delete(), EDatabaseError);
  EXPECT_THROW(data->FieldByName("nothere"), EDatabaseError);
}

TEST_F(DataSetTest, AppendPostThenWalkBothWays) {
  AddRows(3);
  EXPECT_EQ(WalkForward(), (std::vector<int>{1, 2, 3}));
  // Eof stays on the last record; a Prior after it goes to the one before.
  EXPECT_TRUE(data->Eof());
  EXPECT_EQ(data->FieldByName("id").AsInteger(), 3);
  data->Prior();
  EXPECT_EQ(data->FieldByName("id").AsInteger(), 2);
  std::vector<int> backward;
  for (data->Last(); !data->Bof(); data->Prior())
    backward.push_back(data->FieldByName("id").AsInteger());
  EXPECT_EQ(backward, (std::vector<int>{3, 2, 1}));
  data->First();
  // MoveBy returns the steps really taken: from the first of 3 records only 2 of the 5 are
  // possible.
  EXPECT_EQ(data->MoveBy(5), 2);
  EXPECT_TRUE(data->Eof());
  EXPECT_EQ(data->MoveBy(-1), -1);
  EXPECT_EQ(data->FieldByName("text").AsString(), "memo 2");
  EXPECT_EQ(data->RecordCount(), 3);
}

TEST_F(DataSetTest, EditCancelRestoresAndPostStores) {
  AddRows(2);
  data->First();
  data->Edit();
  EXPECT_EQ(data->State(), dsEdit);
  data->FieldByName("name").SetAsString("changed");
  EXPECT_TRUE(data->Modified());
  data->Cancel();
  EXPECT_EQ(data->FieldByName("name").AsString(), "row1");
  data->Edit();
  // The field holds 10 characters, so the longer text is cut without an error.
  data->FieldByName("name").SetAsString("a much longer name than ten");
  data->Post();
  EXPECT_EQ(data->FieldByName("name").AsString(), "a much lon");
  EXPECT_EQ(data->State(), dsBrowse);
}

// Append leaves the first record, yet Cancel must come back to it and not to the end of the set.
TEST_F(DataSetTest, CancelledInsertReturnsToTheBrowsedRecord) {
  AddRows(2);
  data->First();
  data->Append();
  data->FieldByName("id").SetAsInteger(99);
  data->Cancel();
  EXPECT_EQ(data->FieldByName("id").AsInteger(), 1);
  EXPECT_EQ(data->RecordCount(), 2);
}

// The missing id must be caught before InternalPost, which would have added a row: the final count
// of 1 shows that it was. The second half has the handler answer one refused post with daRetry.
TEST_F(DataSetTest, RequiredFieldAndFailedPostKeepTheEdit) {
  data->Open();
  data->Append();
  data->FieldByName("name").SetAsString("x");
  try {
    data->Post();
    FAIL() << "post without the required id";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'id' must have a value");
  }
  EXPECT_EQ(data->State(), dsInsert);
  data->FieldByName("id").SetAsInteger(1);
  data->failNextPost = true;
  int retries = 0;
  data->OnPostError = [&](TDataSet&, EDatabaseError&, TDataAction& action) {
    ++retries;
    action = daRetry;
  };
  data->Post();
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(data->RecordCount(), 1);
}

// Deleting id 2 lands on 3; deleting 3, then the last row, falls back to 1.
TEST_F(DataSetTest, DeleteMovesToTheNextRecord) {
  AddRows(3);
  data->First();
  data->Next();
  data->Delete();
  EXPECT_EQ(data->FieldByName("id").AsInteger(), 3);
  data->Delete();
  EXPECT_EQ(data->FieldByName("id").AsInteger(), 1);
  data->Delete();
  EXPECT_TRUE(data->IsEmpty());
  EXPECT_TRUE(data->Eof() && data->Bof());
}

TEST_F(DataSetTest, BookmarksReturnToTheirRecord) {
  AddRows(4);
  data->First();
  data->Next();
  const TBookmark mark = data->GetBookmark();
  data->Last();
  data->GotoBookmark(mark);
  EXPECT_EQ(data->FieldByName("id").AsInteger(), 2);
}

TEST_F(DataSetTest, EventsRunInOrder) {
  std::vector<std::string> seen;
  auto note = [&](const char* what) { return [&seen, what](TDataSet&) { seen.push_back(what); }; };
  data->BeforeOpen = note("BeforeOpen");
  data->AfterOpen = note("AfterOpen");
  data->BeforeInsert = note("BeforeInsert");
  data->OnNewRecord = note("OnNewRecord");
  data->AfterInsert = note("AfterInsert");
  data->BeforePost = note("BeforePost");
  data->AfterPost = note("AfterPost");
  data->BeforeClose = note("BeforeClose");
  data->AfterClose = note("AfterClose");
  data->Open();
  data->Append();
  data->FieldByName("id").SetAsInteger(7);
  data->Post();
  // The handlers hold seen by reference and the data set outlives the test body, so it is closed
  // while seen still exists.
  data->Close();
  EXPECT_EQ(seen, (std::vector<std::string>{"BeforeOpen", "AfterOpen", "BeforeInsert",
                                            "OnNewRecord", "AfterInsert", "BeforePost", "AfterPost",
                                            "BeforeClose", "AfterClose"}));
  EXPECT_EQ(data->FieldCount(), 0);  // default fields go with the closing
}

TEST_F(DataSetTest, FieldConversions) {
  data->Open();
  data->Append();
  TField& id = data->FieldByName("id");
  TField& day = data->FieldByName("day");
  EXPECT_TRUE(id.IsNull());
  EXPECT_EQ(id.AsString(), "");
  id.SetAsString(" 42 ");
  EXPECT_EQ(id.AsInteger(), 42);
  EXPECT_THROW(id.SetAsString("4x"), EDatabaseError);
  // 2 to the power 40 does not fit the 32-bit integer field.
  EXPECT_THROW(id.SetAsLargeInt(int64_t{1} << 40), EDatabaseError);
  EXPECT_THROW(id.AsDateTime(), EDatabaseError);
  day.SetAsString("1899-12-30");
  EXPECT_DOUBLE_EQ(day.AsDateTime(), 0.0);
  day.SetAsDateTime(45000.75);  // the time of day is dropped for a date
  EXPECT_EQ(day.AsString(), "2023-03-15");
  EXPECT_THROW(day.SetAsString("2023-02-30"), EDatabaseError);
  day.SetAsString("");
  EXPECT_TRUE(day.IsNull());
}

TEST_F(DataSetTest, ClosedDataSetRefusesFieldAccess) {
  AddRows(1);
  TField* name = data->FindField("name");
  ASSERT_NE(name, nullptr);
  std::unique_ptr<TField> persistent = CreateFieldForType(ftInteger, 0);
  data->Close();
  // A field added before opening replaces the default set, so FieldCount is 1 instead of 4. The
  // data set takes ownership, and kept stays usable across the Open.
  persistent->FieldName = "id";
  TField& kept = data->AddField(std::move(persistent));
  EXPECT_THROW(kept.AsInteger(), EDatabaseError);
  data->Open();
  EXPECT_EQ(data->FieldCount(), 1);
  EXPECT_EQ(kept.AsInteger(), 1);
  EXPECT_THROW(data->AddField(CreateFieldForType(ftString, 5)), EDatabaseError);
}

TEST(DateArithmetic, DayNumbersRoundTrip) {
  EXPECT_EQ(EncodeDayNumber(1, 1, 1), 1);
  // Day 1 is 0001-01-01, which puts the zero of date values, 1899-12-30, at 693594. An impossible
  // date encodes as 0: 1900 was no leap year, 2000 was.
  EXPECT_EQ(EncodeDayNumber(1899, 12, 30), 693594);
  EXPECT_EQ(EncodeDayNumber(2000, 2, 29), 730179);
  EXPECT_EQ(EncodeDayNumber(1900, 2, 29), 0);
  for (int32_t day : {1, 59, 60, 693594, 730179, 3652059}) {
    int y, m, d;
    DecodeDayNumber(day, y, m, d);
    EXPECT_EQ(EncodeDayNumber(y, m, d), day);
  }
  int32_t ms = 0;
  EXPECT_TRUE(ParseTime("23:59:59.999", ms));
  EXPECT_EQ(ms, 86399999);
  EXPECT_FALSE(ParseTime("24:00", ms));
  // 3723004 is 3600000 + 120000 + 3000 + 4 milliseconds.
  EXPECT_EQ(FormatTime(3723004), "01:02:03.004");
}

// --- components --------------------------------------------------------------------------

class TProbe : public TComponent {
 public:
  // The log is not owned and must outlive the probe, whose destructor still writes to it.
  TProbe(TComponent* owner, std::vector<std::string>* log) : TComponent(owner), log_(log) {}
  ~TProbe() override { log_->push_back("free " + Name()); }
  void Notification(TComponent& component, TOperation operation) override {
    log_->push_back(Name() + (operation == opInsert ? " sees insert of " : " sees removal of ") +
                    component.Name());
  }
  void Loaded() override { log_->push_back("loaded " + Name()); }
  void AfterConstruction() override { log_->push_back("made " + Name()); }

 private:
  std::vector<std::string>* log_;
};

// Names are set only after creation, so the early entries show empty ones. Loading is begun first,
// which holds back the Loaded calls until EndLoading. The inner block destroys the module before
// the log is compared.
TEST(Component, OwnerTellsItsComponentsAndFreesThemLastFirst) {
  std::vector<std::string> log;
  {
    auto module = TComponent::CreateUnowned<TDataModule>();
    module->BeginLoading();
    TProbe& a = TComponent::Create<TProbe>(*module, &log);
    a.SetName("A");
    EXPECT_TRUE(a.IsLoading());
    TProbe& b = TComponent::Create<TProbe>(*module, &log);
    b.SetName("B");
    // Names are unique regardless of case and cannot start with a digit; B keeps its name after
    // both refusals.
    EXPECT_THROW(b.SetName("a"), EDatabaseError);
    EXPECT_THROW(b.SetName("1x"), EDatabaseError);
    module->EndLoading();
    EXPECT_FALSE(a.IsLoading());
    EXPECT_EQ(module->FindComponent("b"), &b);
    module->RemoveComponent(a);
    EXPECT_EQ(module->ComponentCount(), 1);
  }
  const std::vector<std::string> expected = {" sees insert of ",
                                             "made ",  // A before it has a name
                                             "A sees insert of ",
                                             " sees insert of ",
                                             "made ",
                                             "loaded A",
                                             "loaded B",
                                             "B sees removal of A",
                                             "free A",
                                             "free B"};
  // A length mismatch must stop the test here, as the loop indexes expected by the size of log.
  ASSERT_EQ(log.size(), expected.size());
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i], expected[i]) << i;
}

}  // namespace
}  // namespace kelvane
