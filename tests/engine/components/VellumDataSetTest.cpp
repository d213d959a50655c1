/*
 * Exercises the data set side of the table component: how engine descriptors become field
 * definitions, what a record buffer carries, and how memos, calculated fields and typed values are
 * read and written. Only the first test works on bare descriptors; the others run on tables in the
 * in-memory database that the fixture sets up. Several create a table through one component, close
 * it to give up its exclusive hold, and open it again through others. That works because a table
 * stays in memory when its component closes.
 */
#include "engine/components/VellumDataSet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/components/VellumBlobStream.h"
#include "engine/storage/table/FieldTypes.h"
#include "tests/engine/components/TableFixture.h"

namespace vellum {
namespace {

using namespace kelvane;
using namespace vellum::componenttest;

// The size is stored as Decimals too, so one argument serves both a string length and the scale of
// a BCD field.
TFieldDescriptor Descriptor(uint16_t number, const std::string& name, uint8_t type,
                            uint8_t subType = 0, uint8_t size = 0) {
  TFieldDescriptor d;
  d.FieldNumber = number;
  d.Name.Set(name);
  d.Type = type;
  d.SubType = subType;
  d.Size = size;
  d.Decimals = size;
  return d;
}

TEST(FieldDefsFromDescriptors, TypesRenamingAndSkippedFields) {
  // Names that differ only in case clash, and the later one gets the first free suffix. "Name"
  // becomes "Name_1", which then pushes "name_1" to "name_1_1". The fourth field finds both "name"
  // and "name_1" taken and ends as "name_2".
  std::vector<TFieldDescriptor> fields = {
      Descriptor(1, "name", ftvString, 0, 20),
      Descriptor(2, "Name", ftvString, fstFixedChar, 5),
      Descriptor(3, "name_1", ftvInteger),
      Descriptor(4, "name", ftvInteger, fstAutoInc),
      Descriptor(5, "ext", 14),  // 80-bit float: no field class
      Descriptor(6, "memo", ftvBlob, fstMemo),
      Descriptor(7, "hidden", ftvInteger),
      Descriptor(8, "amount", ftvBcd, 0, 4),
      Descriptor(9, "big", ftvLargeInt),
      Descriptor(10, "cash", ftvFloat, fstMoney),
      Descriptor(11, "count", ftvCardinal),
  };
  fields[1].Required = 1;
  // This is the field "hidden". It drops out like "ext", so eleven descriptors give nine
  // definitions.
  fields[6].NotStored = 1;
  TFieldDefs defs;
  FieldDefsFromDescriptors(fields, defs);
  struct Expected {
    const char* name;
    kelvane::TFieldType type;
    int size;
    int number;
  };
  // The numbers keep the gaps at 5 and 7: a definition refers to its field by the engine's number,
  // not by its place in the list.
  const std::vector<Expected> expected = {
      {"name", ftString, 20, 1},   {"Name_1", ftFixedChar, 5, 2}, {"name_1_1", ftInteger, 0, 3},
      {"name_2", ftAutoInc, 0, 4}, {"memo", ftMemo, 0, 6},        {"amount", ftBCD, 4, 8},
      {"big", ftLargeint, 0, 9},   {"cash", ftCurrency, 0, 10},   {"count", ftInteger, 0, 11},
  };
  // Stops the test on a wrong count, as the loop would otherwise index past the end of the
  // expected list.
  ASSERT_EQ(defs.Count(), static_cast<int>(expected.size()));
  for (int i = 0; i < defs.Count(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(defs[i].Name, expected[i].name);
    EXPECT_EQ(defs[i].DataType, expected[i].type);
    EXPECT_EQ(defs[i].Size, expected[i].size);
    EXPECT_EQ(defs[i].FieldNo, expected[i].number);
  }
  EXPECT_TRUE(defs[1].Required);
  // Definition 5 is "amount". Its Size is the scale, 4, while the total number of digits is held
  // in Precision.
  EXPECT_EQ(defs[5].Precision, 32);
}

// A table component that shows its record buffer.
class TShownTable : public TVellumTable {
 public:
  using TVellumTable::TVellumTable;
  // The tests fetch the pointer anew after each move instead of keeping it.
  const uint8_t* Buffer() const { return ActiveBuffer(); }
};

class DataSetTest : public TableTest {
 protected:
  // Sets no definitions, so the table must exist already and its fields come from the table
  // itself. It also leaves the exclusive setting alone.
  TShownTable& ShownTable(const std::string& name) {
    shown_.push_back(TComponent::CreateUnowned<TShownTable>());
    TShownTable& table = *shown_.back();
    table.SetDatabaseName("Memory");
    table.SetTableName(name);
    table.SetSessionName(session_->SessionName());
    return table;
  }
  void TearDown() override {
    // These tables use the session and database that the base TearDown frees, so they must go
    // before it.
    shown_.clear();
    TableTest::TearDown();
  }
  std::vector<std::unique_ptr<TShownTable>> shown_;
};

TEST_F(DataSetTest, RecordBufferHoldsRecordNumberFlagAndBookmark) {
  TVellumTable& made = CreatedBookTable("layout");
  for (int page = 1; page <= 3; ++page) AppendPage(made, "p.pdf", "t");
  // BookTable opens exclusively, so this component has to let go before another one can open the
  // table.
  made.Close();
  TShownTable& table = ShownTable("layout");
  table.Open();
  EXPECT_EQ(table.BufferRecordNumber(table.Buffer()), 1);
  EXPECT_EQ(table.BufferBookmarkFlag(table.Buffer()), bfCurrent);
  table.Last();
  EXPECT_EQ(table.BufferRecordNumber(table.Buffer()), 3);
  // The bookmark is kept while the table moves to the first record, then brings it back to the
  // record with id 3.
  const TBookmark third = table.GetBookmark();
  table.First();
  EXPECT_NE(table.GetBookmark(), third);
  table.GotoBookmark(third);
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 3);
  table.SetRecNo(2);
  EXPECT_EQ(table.RecNo(), 2);
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 2);
  table.Append();
  // A record being appended has no number yet, so both the buffer and RecNo give -1.
  EXPECT_EQ(table.BufferRecordNumber(table.Buffer()), -1);
  EXPECT_EQ(table.BufferBookmarkFlag(table.Buffer()), bfInserted);
  EXPECT_EQ(table.RecNo(), -1);
  table.Cancel();
  // Cancel returns to the record that was current before Append, here number 2.
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 2);
  EXPECT_EQ(table.RecordSize(), table.Cursor().RecordSize());
  // The primary index on id is the current index; its key fields are known to the data set.
  EXPECT_EQ(table.KeyFieldNumbers(), (std::vector<uint16_t>{1}));
}

TEST_F(DataSetTest, BlobStreamsReadWriteAndSeek) {
  TVellumTable& table = CreatedBookTable("streams");
  AppendPage(table, "a.pdf", "0123456789");
  TField& text = table.FieldByName("text");
  {
    auto stream = table.CreateBlobStream(text, bmRead);
    EXPECT_EQ(stream->Size(), 10);
    char part[4] = {};
    EXPECT_EQ(stream->Read(part, 4), 4);
    EXPECT_EQ(std::string(part, 4), "0123");
    // Three before the end of ten bytes is position 7. From there only three bytes are left, so a
    // read of four returns 3.
    EXPECT_EQ(stream->Seek(-3, soEnd), 7);
    EXPECT_EQ(stream->Read(part, 4), 3);
    EXPECT_EQ(std::string(part, 3), "789");
    EXPECT_EQ(stream->Read(part, 4), 0);  // past the end reads nothing
    EXPECT_EQ(stream->Seek(2, soBeginning), 2);
    EXPECT_EQ(stream->Seek(1, soCurrent), 3);
    // The stream may be opened for reading while the table is only browsing; it is the write that
    // is refused.
    EXPECT_DB_ERROR(stream->Write("x", 1), "Table is not in edit or insert mode.");
  }
  // A stream opened for writing is refused at once, before a byte is written.
  EXPECT_DB_ERROR(table.CreateBlobStream(text, bmWrite), "Table is not in edit or insert mode.");

  table.Edit();
  {
    // Read and write starts from the stored value; later streams see what was written.
    auto stream = table.CreateBlobStream(text, bmReadWrite);
    // Without this move the two letters would go over the start of the stored text instead of
    // after it.
    stream->Seek(0, soEnd);
    stream->Write("AB", 2);
  }
  EXPECT_TRUE(table.Modified());
  // The field already gives the new text although nothing has been posted.
  EXPECT_EQ(text.AsString(), "0123456789AB");
  {
    auto stream = table.CreateBlobStream(text, bmWrite);  // truncates
    EXPECT_EQ(stream->Size(), 0);
    stream->Write("new", 3);
  }
  EXPECT_EQ(text.AsString(), "new");
  // Takes back both writes made since Edit, including the truncation.
  table.Cancel();
  EXPECT_EQ(text.AsString(), "0123456789");

  table.Edit();
  // An empty memo is stored as no value, so the field reads as "" and is null as well.
  text.SetAsString("");
  table.Post();
  EXPECT_EQ(text.AsString(), "");
  EXPECT_TRUE(text.IsNull());

  text.ReadOnly = true;
  // Edit mode is entered so that the refusal can come only from the read-only field, not from the
  // state of the table.
  table.Edit();
  EXPECT_DB_ERROR(table.CreateBlobStream(text, bmWrite), "Field text cannot be modified.");
  table.Cancel();
}

TEST_F(DataSetTest, CalculatedFieldsDisplayLabelsAndOrigins) {
  // CreatedBookTable would not do here, because its restructure gives the fields no descriptions
  // and this test needs one on id.
  TVellumTable& made = BookTable("calc");
  made.CreateTable();
  made.RestructureFieldDefs().Clear();
  made.RestructureFieldDefs().Add(1, "id", ftAutoInc, 0, false, "", "", "", "Page number", 0);
  made.RestructureFieldDefs().Add(2, "pdfname", ftString, 100, false, "", "", "", "", 0);
  made.RestructureFieldDefs().Add(3, "text", ftMemo, 0, false, "", "", "", "", 0);
  made.RestructureIndexDefs().Add("", "id", ixPrimary | ixUnique, 0);
  Restructure(made);
  made.Open();
  AppendPage(made, "a.pdf", "alpha");
  AppendPage(made, "b.pdf", "beta");
  made.Close();

  TShownTable& table = ShownTable("calc");
  auto field = [&](std::unique_ptr<TField> made, const std::string& name, TFieldKind kind) {
    made->FieldName = name;
    made->FieldKind = kind;
    // The fields are added before Open. Once a table has fields of its own, none are made for the
    // remaining columns, which is why "text" is not found below.
    table.AddField(std::move(made));
  };
  field(std::make_unique<TIntegerField>(ftAutoInc), "id", fkData);
  field(std::make_unique<TStringField>(100), "pdfname", fkData);
  field(std::make_unique<TStringField>(40), "label", fkCalculated);
  // Inside this handler the calculated field can be assigned while the table is browsing; the same
  // assignment outside it is refused at the end of the test. For the first record it builds "#1
  // a.pdf".
  table.OnCalcFields = [](TDataSet& dataSet) {
    dataSet.FieldByName("label").SetAsString("#" + dataSet.FieldByName("id").AsString() + " " +
                                             dataSet.FieldByName("pdfname").AsString());
  };
  // Takes the label from the description stored by the restructure. The one for pdfname is empty,
  // so that field shows its own name.
  table.AutoDisplayLabels = true;
  table.Open();
  EXPECT_EQ(table.FieldByName("label").AsString(), "#1 a.pdf");
  table.Next();
  EXPECT_EQ(table.FieldByName("label").AsString(), "#2 b.pdf");
  EXPECT_EQ(table.FieldByName("id").DisplayName(), "Page number");
  EXPECT_EQ(table.FieldByName("pdfname").DisplayName(), "pdfname");
  EXPECT_EQ(table.FieldByName("pdfname").Origin, "calc.pdfname");
  EXPECT_EQ(table.FindField("text"), nullptr);  // persistent fields: no default ones
  EXPECT_DB_ERROR(table.FieldByName("label").SetAsString("x"),
                  "Table is not in edit or insert mode.");
}

TEST_F(DataSetTest, TwoSharedComponentsSeeEachOthersPosts) {
  TVellumTable& made = CreatedBookTable("shared");
  // Both components below open the table shared, which cannot work while this one holds it
  // exclusively.
  made.Close();
  TVellumTable& first = BookTable("shared");
  first.SetExclusive(false);
  TVellumTable& second = BookTable("shared");
  second.SetExclusive(false);
  first.Open();
  second.Open();
  AppendPage(first, "one.pdf", "first's page");
  // The second component opened the table when it was empty and has to refresh before it can show
  // the new record.
  second.Refresh();
  EXPECT_EQ(second.RecordCount(), 1);
  EXPECT_EQ(second.FieldByName("text").AsString(), "first's page");
  // A record the one edits is locked against the other's edit.
  first.Edit();
  EXPECT_THROW(second.Edit(), EVellumEngineError);
  // The failed Edit must leave the component browsing, ready to try again.
  EXPECT_EQ(second.State(), dsBrowse);
  first.FieldByName("pdfname").SetAsString("uno.pdf");
  // Posting also releases the record lock, so the second component can edit the record further
  // down.
  first.Post();
  second.Refresh();
  EXPECT_EQ(second.FieldByName("pdfname").AsString(), "uno.pdf");
  second.Edit();
  second.FieldByName("text").SetAsString("second's text");
  second.Post();
  first.Refresh();
  EXPECT_EQ(first.FieldByName("text").AsString(), "second's text");
  // A memo changed by the other since this one read its record (8708 for the old chain): the
  // read takes in the change, reads the record again and then the new value.
  EXPECT_EQ(first.FieldByName("pdfname").AsString(), "uno.pdf");
  second.Edit();
  second.FieldByName("text").SetAsString(std::string(300, 'n'));
  second.Post();
  // No Refresh comes before this read, unlike the checks above: reading the memo has to notice the
  // change by itself.
  EXPECT_EQ(first.FieldByName("text").AsString(), std::string(300, 'n'));
  second.Delete();
  first.Refresh();
  EXPECT_TRUE(first.IsEmpty());
}

TEST_F(DataSetTest, DatabaseNamesAndUseReasons) {
  TVellumTable& table = CreatedBookTable("reasons");
  TVellumDatabase* database = table.Database();
  ASSERT_NE(database, nullptr);
  // An open table holds its database for a stated reason and is counted among its data sets until
  // it closes.
  EXPECT_TRUE(table.HoldsReason(drOpen));
  EXPECT_EQ(database->DataSetCount(), 1);
  EXPECT_DB_ERROR(table.SetSessionName("x"), "Cannot perform this operation on an open dataset");
  // Closing the database closes the data sets that use it.
  database->Close();
  EXPECT_FALSE(table.Active());
  // The table lets go of the database on closing. The local pointer stays valid because the module
  // owns the component.
  EXPECT_EQ(table.Database(), nullptr);
  EXPECT_EQ(database->DataSetCount(), 0);
  // Names can be set again now that the table is closed; a backslash is turned into a slash.
  table.SetDatabaseName("a\\b");
  EXPECT_EQ(table.DatabaseName(), "a/b");
}

TEST_F(DataSetTest, EveryFieldTypeRoundTripsThroughTheRecord) {
  struct Case {
    const char* name;
    kelvane::TFieldType type;
    int size;
    const char* text;
  };
  // The values survive the way to text and back exactly. 3.25 and -12.5 have exact binary forms,
  // 65535 is the largest 16-bit value, -9000000000 does not fit in 32 bits, 2024-02-29 exists only
  // in a leap year, and "abcd" fills its four characters.
  const std::vector<Case> cases = {
      {"s", ftString, 10, "hello"},
      {"fc", ftFixedChar, 4, "abcd"},
      {"si", ftSmallint, 0, "-1234"},
      {"i", ftInteger, 0, "2000000000"},
      {"w", ftWord, 0, "65535"},
      {"b", ftBoolean, 0, "True"},
      {"f", ftFloat, 0, "3.25"},
      {"c", ftCurrency, 0, "-12.5"},
      {"bcd", ftBCD, 2, "1234.56"},
      {"d", ftDate, 0, "2024-02-29"},
      {"t", ftTime, 0, "23:59:58.125"},
      {"dt", ftDateTime, 0, "1999-12-31 08:30:00"},
      {"big", ftLargeint, 0, "-9000000000"},
      {"m", ftMemo, 0, "memo text"},
  };
  // Built by hand rather than by BookTable, whose three fields would otherwise be part of the
  // table. No restructure is needed either.
  tables_.push_back(TComponent::CreateUnowned<TVellumTable>());
  TVellumTable& table = *tables_.back();
  table.SetDatabaseName("Memory");
  table.SetTableName("types");
  table.SetSessionName(session_->SessionName());
  table.SetExclusive(true);
  for (const Case& c : cases) table.FieldDefs().Add(c.name, c.type, c.size, false);
  table.CreateTable();
  table.Open();
  table.Append();
  for (const Case& c : cases) table.FieldByName(c.name).SetAsString(c.text);
  table.Post();
  // Closing and opening again makes the checks read the stored record rather than the values just
  // assigned.
  table.Close();
  table.Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table.FieldByName(c.name).DataType(), c.type);
    EXPECT_EQ(table.FieldByName(c.name).AsString(), c.text);
  }
  // Blank fields read as no value.
  table.Append();
  // No field was defined as required, so a record with nothing set can be posted. It stays
  // current, and the check below reads it.
  table.Post();
  for (const Case& c : cases) EXPECT_TRUE(table.FieldByName(c.name).IsNull()) << c.name;
}

}  // namespace
}  // namespace vellum
