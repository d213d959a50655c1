#include "engine/components/VellumTable.h"
#include "tests/engine/components/TableFixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/storage/index/IndexKey.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"

namespace vellum {
namespace {

using namespace kelvane;
using namespace vellum::componenttest;

std::string PageText(int page) {
  std::string text;
  for (int line = 0; line < 5 + page % 7; ++line) {
    text += "Line " + std::to_string(line) + " of page " + std::to_string(page) + " tells of the";
    text += page % 10 == 3 ? " lighthouse keeper" : " harbour";
    text += page % 25 == 0 ? " and the Kelvane bridge" : "";
    text += "\r\n";
  }
  return text;
}

TEST_F(TableTest, BookTableSequenceEndToEnd) {
  TVellumTable& table = BookTable("SessionAbc123");
  EXPECT_FALSE(table.Exists());
  table.CreateTable();
  EXPECT_TRUE(table.Exists());
  EXPECT_FALSE(table.Active());
  FillRestructureDefs(table);
  Restructure(table);
  EXPECT_FALSE(table.Active());
  table.Open();
  ASSERT_TRUE(table.Active());
  EXPECT_TRUE(table.Cursor().IsExclusive());
  EXPECT_EQ(table.Cursor().Table().DataFile().BlobBlockSize(), 64u);
  ASSERT_EQ(table.FieldCount(), 3);
  EXPECT_EQ(table.Fields(0).DataType(), ftAutoInc);
  EXPECT_EQ(table.Fields(1).Size(), 100);
  EXPECT_EQ(table.Fields(2).DataType(), ftMemo);
  EXPECT_TRUE(table.Eof());

  std::vector<std::string> texts(301);
  for (int page = 1; page <= 300; ++page) {
    texts[page] = PageText(page);
    char name[32];
    std::snprintf(name, sizeof name, "page%03d.pdf", page);
    AppendPage(table, name, texts[page]);
  }
  EXPECT_EQ(table.RecordCount(), 300);

  // Every page reads back as written, numbered from 1 in order.
  int seen = 0;
  for (table.First(); !table.Eof(); table.Next()) {
    ++seen;
    ASSERT_EQ(table.FieldByName("id").AsInteger(), seen);
    char name[32];
    std::snprintf(name, sizeof name, "page%03d.pdf", seen);
    EXPECT_EQ(table.FieldByName("pdfname").AsString(), name);
    EXPECT_EQ(table.FieldByName("text").AsString(), texts[seen]);
  }
  EXPECT_EQ(seen, 300);

  table.SetFilter("TEXTSEARCH('lighthouse keeper' IN text)");
  table.SetFiltered(true);
  std::vector<int> found;
  for (table.First(); !table.Eof(); table.Next()) {
    const int id = table.FieldByName("id").AsInteger();
    found.push_back(id);
    char name[32];
    std::snprintf(name, sizeof name, "page%03d.pdf", id);
    EXPECT_EQ(table.FieldByName("pdfname").AsString(), name);
    EXPECT_EQ(table.FieldByName("text").AsString(), texts[id]);
  }
  std::vector<int> expected;
  for (int page = 1; page <= 300; ++page)
    if (page % 10 == 3) expected.push_back(page);
  EXPECT_EQ(found, expected);

  // "which" is on no page, but it is one of the stop words, which a search leaves out; a word
  // on no page that is not a stop word matches none.
  table.SetFilter("TEXTSEARCH('tells which' IN text)");
  EXPECT_EQ(table.RecordCount(), 300);
  table.SetFilter("TEXTSEARCH('kelvane' IN text)");
  EXPECT_EQ(table.RecordCount(), 12);
  table.SetFilter("TEXTSEARCH('zeppelin' IN text)");
  EXPECT_TRUE(table.Eof());
  EXPECT_TRUE(table.Bof());
  table.SetFiltered(false);
  EXPECT_EQ(table.RecordCount(), 300);
  table.Close();

  // The stop words are the restructure's: without "WHICH" among them the word must be found.
  table.Restructure(0, 0, 1, 0, false, "", "", 64, -1, "", std::vector<std::string>{"THE"}, "", "",
                    true);
  table.SetFilter("TEXTSEARCH('tells which' IN text)");
  table.SetFiltered(true);
  table.Open();
  EXPECT_EQ(table.RecordCount(), 0);
  EXPECT_TRUE(table.Eof());
  table.SetFilter("TEXTSEARCH('tells the' IN text)");
  EXPECT_EQ(table.RecordCount(), 300);
  EXPECT_EQ(table.FieldByName("text").AsString(), texts[1]);
  table.Close();

  // A table of that name is used as it is: the next component sees it exists.
  TVellumTable& again = BookTable("SessionAbc123");
  EXPECT_TRUE(again.Exists());
  again.Open();
  EXPECT_EQ(again.RecordCount(), 300);
}

// A memo may hold a zero byte: a text search reads a memo only up to it, while the word index
// holds the words of the whole value. Through the word index every search still finds what
// the same search finds testing each record, so the words after a zero byte find nothing.
TEST_F(TableTest, MemosWithAZeroByteSearchAsRecordByRecord) {
  TVellumTable& indexed = BookTable("zeroindexed");
  TVellumTable& scanned = BookTable("zeroscanned");
  for (TVellumTable* table : {&indexed, &scanned}) {
    table->CreateTable();
    FillRestructureDefs(*table);
    Restructure(*table, 64, table == &indexed ? "text" : "");
    table->Open();
  }
  using namespace std::string_literals;
  const std::string texts[] = {"alpha beta\0gamma delta"s, "gamma alpha", "\0gamma"s,
                               "delta gamma beta", "beta\0\0alpha"s};
  // Enough other pages that the filter takes the keys rather than reading every page.
  for (int page = 0; page < 300; ++page) {
    const std::string text = page < 5 ? texts[page] : "other words " + std::to_string(page);
    for (TVellumTable* table : {&indexed, &scanned}) AppendPage(*table, "p.pdf", text);
  }
  const auto found = [](TVellumTable& table, const std::string& search) {
    table.SetFilter("TEXTSEARCH('" + search + "' IN text)");
    table.SetFiltered(true);
    std::vector<int> ids;
    for (table.First(); !table.Eof(); table.Next())
      ids.push_back(table.FieldByName("id").AsInteger());
    return ids;
  };
  const struct {
    const char* search;
    std::vector<int> ids;
  } cases[] = {{"alpha", {1, 2}}, {"gamma", {2, 4}}, {"delta", {4}},       {"beta", {1, 4, 5}},
               {"gam*", {2, 4}},  {"zeta", {}},      {"alpha gamma", {2}}, {"beta delta", {4}}};
  for (const auto& c : cases) {
    const std::vector<int> fromIndex = found(indexed, c.search);
    EXPECT_EQ(fromIndex, found(scanned, c.search)) << c.search;
    EXPECT_EQ(fromIndex, c.ids) << c.search;
  }
  EXPECT_EQ(found(indexed, "other").size(), 295u);
  EXPECT_EQ(found(scanned, "other").size(), 295u);
  EXPECT_FALSE(indexed.Cursor().Table().MemoWordsExact());
}

// What an in-memory table knows of its memos' word keys: exact while no memo value with a zero
// byte went into them (the filter then answers from the keys alone), kept through a close in
// the data file's mark, lost for good (until the table is emptied and made again) once such a
// value goes in.
TEST_F(TableTest, AnInMemoryTableKnowsWhenItsMemoKeysAreExact) {
  TVellumTable& table = BookTable("exactmemos");
  table.CreateTable();
  FillRestructureDefs(table);
  Restructure(table, 64, "text");
  table.Open();
  EXPECT_TRUE(table.Cursor().Table().MemoWordsExact());  // no record yet
  for (int page = 1; page <= 50; ++page) AppendPage(table, "p.pdf", PageText(page));
  const auto count = [&](const std::string& search) {
    table.SetFilter("TEXTSEARCH('" + search + "' IN text)");
    table.SetFiltered(true);
    const int n = table.RecordCount();
    table.SetFiltered(false);
    return n;
  };
  EXPECT_TRUE(table.Cursor().Table().MemoWordsExact());
  EXPECT_EQ(count("lighthouse"), 5);
  table.Close();
  table.Open();
  EXPECT_TRUE(table.Cursor().Table().MemoWordsExact());  // the close's mark
  EXPECT_EQ(count("lighthouse"), 5);
  using namespace std::string_literals;
  AppendPage(table, "p.pdf", "a lighthouse\0keeper"s);
  EXPECT_FALSE(table.Cursor().Table().MemoWordsExact());
  EXPECT_EQ(count("lighthouse"), 6);  // looked up as a prefix: LIGHTHOUSEKEEPER
  EXPECT_EQ(count("keeper"), 5);      // after the zero byte: not read
  table.Close();
  table.Open();
  EXPECT_FALSE(table.Cursor().Table().MemoWordsExact());
  EXPECT_EQ(count("lighthouse"), 6);
}

// A restructuring that puts the memo into the word index reads every memo: one with a zero
// byte takes the knowledge away, whatever the data file's mark said before.
TEST_F(TableTest, ARestructureThatIndexesTheMemoLearnsOfItsZeroBytes) {
  using namespace std::string_literals;
  TVellumTable& table = BookTable("laterindexed");
  table.CreateTable();
  FillRestructureDefs(table);
  Restructure(table);  // no word-indexed field yet
  table.Open();
  for (int page = 1; page <= 50; ++page) AppendPage(table, "p.pdf", PageText(page));
  AppendPage(table, "p.pdf", "a lighthouse\0keeper"s);
  table.Close();  // the memos are in no word index: the close marks the file
  FillRestructureDefs(table);
  Restructure(table, 64, "text");
  table.SetFilter("TEXTSEARCH('lighthouse' IN text)");
  table.SetFiltered(true);
  table.Open();
  EXPECT_FALSE(table.Cursor().Table().MemoWordsExact());
  EXPECT_EQ(table.RecordCount(), 6);
  table.SetFilter("TEXTSEARCH('keeper' IN text)");
  EXPECT_EQ(table.RecordCount(), 5);
}

TEST_F(TableTest, FilteredTrueAgainMovesToTheFirstMatch) {
  TVellumTable& table = CreatedBookTable("refilter");
  for (int page = 1; page <= 20; ++page)
    AppendPage(table, "p" + std::to_string(page) + ".pdf", page % 2 == 0 ? "even page" : "odd");
  table.SetFilter("TEXTSEARCH('even' IN text)");
  table.SetFiltered(true);
  table.Next();
  table.Next();
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 6);
  table.SetFiltered(true);
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 2);
  EXPECT_TRUE(table.Bof());
}

TEST_F(TableTest, FilterThatDoesNotParseRaisesAndKeepsTheOldFilter) {
  TVellumTable& table = CreatedBookTable("badfilter");
  for (int page = 1; page <= 10; ++page) AppendPage(table, "p.pdf", page <= 3 ? "yes" : "no");
  table.SetFilter("TEXTSEARCH('yes' IN text)");
  table.SetFiltered(true);
  EXPECT_EQ(table.RecordCount(), 3);
  EXPECT_ENGINE_ERROR(table.SetFilter("id = = 3"), VELLUM_INVALIDFILTER);
  EXPECT_EQ(table.Filter(), "TEXTSEARCH('yes' IN text)");
  EXPECT_EQ(table.RecordCount(), 3);
  int count = 0;
  for (table.First(); !table.Eof(); table.Next()) ++count;
  EXPECT_EQ(count, 3);
  // The filter still in force is the one that goes when Filtered is switched off.
  table.SetFiltered(false);
  EXPECT_EQ(table.RecordCount(), 10);
  table.SetFiltered(true);
  EXPECT_EQ(table.RecordCount(), 3);
  // On a closed table the text is only stored; opening parses it.
  table.Close();
  table.SetFilter("id > 8");
  table.Open();
  EXPECT_EQ(table.RecordCount(), 2);
  table.Close();
  table.SetFilter("id >");
  EXPECT_ENGINE_ERROR(table.Open(), VELLUM_INVALIDFILTER);
  EXPECT_FALSE(table.Active());
  EXPECT_EQ(table.Database(), nullptr);
}

TEST_F(TableTest, StringsAreCutAndEmptyMemosReadEmpty) {
  TVellumTable& table = CreatedBookTable("cut");
  table.Append();
  table.FieldByName("pdfname").SetAsString(std::string(150, 'x') + "tail");
  table.Post();
  EXPECT_EQ(table.FieldByName("pdfname").AsString(), std::string(100, 'x'));
  EXPECT_EQ(table.FieldByName("text").AsString(), "");
  EXPECT_TRUE(table.FieldByName("text").IsNull());
  table.Append();
  table.FieldByName("pdfname").SetAsString(std::string("ab\0cd", 5));
  table.FieldByName("text").SetAsString("");
  table.Post();
  EXPECT_EQ(table.FieldByName("pdfname").AsString(), "ab");
  EXPECT_EQ(table.FieldByName("text").AsString(), "");
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 2);
}

TEST_F(TableTest, FieldWritesNeedAnEditStateAndAWritableField) {
  TVellumTable& table = CreatedBookTable("writes");
  AppendPage(table, "a.pdf", "text");
  EXPECT_DB_ERROR(table.FieldByName("pdfname").SetAsString("b"),
                  "Table is not in edit or insert mode.");
  EXPECT_DB_ERROR(table.FieldByName("text").SetAsString("b"),
                  "Table is not in edit or insert mode.");
  table.FieldByName("pdfname").ReadOnly = true;
  table.Edit();
  EXPECT_DB_ERROR(table.FieldByName("pdfname").SetAsString("b"),
                  "Field pdfname cannot be modified.");
  table.FieldByName("text").SetAsString("changed text");
  table.Post();
  EXPECT_EQ(table.FieldByName("text").AsString(), "changed text");
  EXPECT_EQ(table.FieldByName("pdfname").AsString(), "a.pdf");
  EXPECT_EQ(table.RecordCount(), 1);
}

TEST_F(TableTest, EditCancelDeleteAndEndsOfTable) {
  TVellumTable& table = CreatedBookTable("edits");
  EXPECT_TRUE(table.Bof());
  EXPECT_TRUE(table.Eof());
  for (int page = 1; page <= 5; ++page) AppendPage(table, std::to_string(page) + ".pdf", "t");
  table.First();
  EXPECT_TRUE(table.Bof());
  table.Prior();
  EXPECT_TRUE(table.Bof());
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 1);
  table.Last();
  table.Next();
  EXPECT_TRUE(table.Eof());
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 5);
  table.Prior();
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 4);

  // An edit keeps the record's number and auto-increment value.
  table.Edit();
  table.FieldByName("pdfname").SetAsString("four.pdf");
  table.FieldByName("text").SetAsString("four");
  table.Post();
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 4);
  EXPECT_EQ(table.FieldByName("pdfname").AsString(), "four.pdf");

  table.Edit();
  table.FieldByName("pdfname").SetAsString("lost.pdf");
  table.Cancel();
  EXPECT_EQ(table.FieldByName("pdfname").AsString(), "four.pdf");

  table.Append();
  table.FieldByName("pdfname").SetAsString("never.pdf");
  table.Cancel();
  EXPECT_EQ(table.RecordCount(), 5);
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 4);

  table.First();
  table.Next();
  table.Delete();
  EXPECT_EQ(table.RecordCount(), 4);
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 3);
  std::vector<int> ids;
  for (table.First(); !table.Eof(); table.Next())
    ids.push_back(table.FieldByName("id").AsInteger());
  EXPECT_EQ(ids, (std::vector<int>{1, 3, 4, 5}));
  // The next append takes the next auto-increment number, not the freed one.
  AppendPage(table, "6.pdf", "t");
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 6);

  // CopyOnAppend starts the new record as a copy, memo included.
  table.CopyOnAppend = true;
  table.Append();
  table.Post();
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 7);
  EXPECT_EQ(table.FieldByName("pdfname").AsString(), "6.pdf");
  EXPECT_EQ(table.FieldByName("text").AsString(), "t");
}

TEST_F(TableTest, RecordCallbackFilterAndFindWithoutFiltered) {
  TVellumTable& table = CreatedBookTable("callback");
  for (int page = 1; page <= 12; ++page) AppendPage(table, std::to_string(page) + ".pdf", "t");
  table.SetOnFilterRecord([](TDataSet& dataSet, bool& accept) {
    accept = dataSet.FieldByName("id").AsInteger() % 4 == 0;
  });
  // Not filtered: the find operations use the filters for the call only.
  EXPECT_TRUE(table.FindFirst());
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 4);
  EXPECT_TRUE(table.FindNext());
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 8);
  EXPECT_EQ(table.RecordCount(), 12);
  EXPECT_TRUE(table.FindLast());
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 12);
  EXPECT_FALSE(table.FindNext());
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 12);
  // From a record that does not pass, the search goes on from that record.
  table.First();
  table.Next();
  table.Next();
  table.Next();
  table.Next();  // id 5
  EXPECT_TRUE(table.FindPrior());
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 4);
  table.Next();
  EXPECT_TRUE(table.FindNext());
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 8);
  table.First();
  EXPECT_FALSE(table.FindPrior());
  EXPECT_EQ(table.FieldByName("id").AsInteger(), 1);

  // Both filters together: the expression and the callback.
  table.SetFilter("id > 5");
  table.SetFiltered(true);
  std::vector<int> ids;
  for (table.First(); !table.Eof(); table.Next())
    ids.push_back(table.FieldByName("id").AsInteger());
  EXPECT_EQ(ids, (std::vector<int>{8, 12}));
  // A handler that fails accepts the record.
  std::vector<std::string> shown;
  table.OnFilterRecordError = [&](TVellumDataSet&, const std::exception& e) {
    shown.push_back(e.what());
  };
  table.SetOnFilterRecord([](TDataSet&, bool&) { throw EDatabaseError("handler failed"); });
  EXPECT_EQ(table.RecordCount(), 7);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0], "handler failed");
}

TEST_F(TableTest, RestructureSettingsAndTheirRefusals) {
  TVellumTable& table = BookTable("blocks");
  table.CreateTable();
  FillRestructureDefs(table);
  EXPECT_ENGINE_ERROR(Restructure(table, 63), VELLUM_BLOBLIMIT);
  EXPECT_EQ(table.Database(), nullptr);  // the reason is given back on failure too
  Restructure(table, 64);
  table.Open();
  EXPECT_EQ(table.Cursor().Table().DataFile().BlobBlockSize(), 64u);
  EXPECT_EQ(table.Cursor().Table().IndexFile().ReadIndex(kTextSlot).FieldCount, 0);
  AppendPage(table, "a.pdf", std::string(1000, 'w'));
  table.Close();

  // A text-index field list names the word-indexed fields.
  Restructure(table, 64, "text");
  table.Open();
  const TIndexDescriptor text = table.Cursor().Table().IndexFile().ReadIndex(kTextSlot);
  ASSERT_EQ(text.FieldCount, 1);
  EXPECT_EQ(text.FieldNumbers[0], 3);
  EXPECT_EQ(table.FieldByName("text").AsString(), std::string(1000, 'w'));
  EXPECT_DB_ERROR(Restructure(table), "Cannot perform this operation on an open dataset");
  table.Close();
  EXPECT_DB_ERROR(Restructure(table, 64, "nosuch"), "Field 'nosuch' not found");

  EXPECT_DB_ERROR(table.RestructureFieldDefs().Add(4, "n", ftInteger, 4, false, "", "", "", "", 0),
                  "Invalid field size");
}

TEST_F(TableTest, RestructureReportsProgressAndDataLoss) {
  TVellumTable& table = CreatedBookTable("loss");
  for (int page = 1; page <= 40; ++page) AppendPage(table, std::to_string(page) + ".pdf", "t");
  table.Close();
  // Dropping pdfname loses a field of every record.
  table.RestructureFieldDefs().Clear();
  table.RestructureFieldDefs().Add(1, "id", ftAutoInc, 0, false, "", "", "", "", 0);
  table.RestructureFieldDefs().Add(3, "text", ftMemo, 0, false, "", "", "", "", 0);
  std::vector<int> progress;
  std::vector<TDataLossCause> causes;
  table.OnRestructureProgress = [&](TVellumTable&, int percent) { progress.push_back(percent); };
  table.OnDataLost = [&](TVellumTable&, TDataLossCause cause, const std::string&, bool& go,
                         bool& stopAsking) {
    causes.push_back(cause);
    go = true;
    stopAsking = true;
  };
  Restructure(table);
  ASSERT_FALSE(causes.empty());
  EXPECT_EQ(causes[0], TDataLossCause::dlFieldDeletion);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  table.FieldDefs().Clear();
  table.UpdateFieldDefs();
  ASSERT_EQ(table.FieldDefs().Count(), 2);
  EXPECT_EQ(table.FieldDefs()[1].Name, "text");
  table.Open();
  EXPECT_EQ(table.RecordCount(), 40);
  EXPECT_EQ(table.FindField("pdfname"), nullptr);
}

TEST_F(TableTest, PrimaryIndexAfterASecondaryOneTakesSlotZero) {
  TVellumTable& table = BookTable("slots");
  table.IndexDefs().Clear();
  table.IndexDefs().Add("byName", "pdfname", ixCaseInsensitive);
  table.IndexDefs().Add("", "id", ixPrimary | ixUnique);
  table.CreateTable();
  table.IndexDefs().Clear();
  table.UpdateIndexDefs();
  ASSERT_EQ(table.IndexDefs().Count(), 2);
  EXPECT_EQ(table.IndexDefs()[0].Fields, "id");
  EXPECT_EQ(table.IndexDefs()[0].Options, ixPrimary | ixUnique);
  EXPECT_EQ(table.IndexDefs()[1].Name, "byName");
  EXPECT_EQ(table.IndexDefs()[1].Fields, "pdfname");
  EXPECT_NE(table.IndexDefs()[1].Options & ixCaseInsensitive, 0u);
  table.FieldDefs().Clear();
  table.UpdateFieldDefs();
  ASSERT_EQ(table.FieldDefs().Count(), 3);
  EXPECT_EQ(table.FieldDefs()[1].Name, "pdfname");
  EXPECT_EQ(table.FieldDefs()[1].DataType, ftString);
  EXPECT_EQ(table.FieldDefs()[1].Size, 100);

  // Opening on the secondary index orders by name.
  table.SetIndexName("byName");
  table.Open();
  AppendPage(table, "b.pdf", "");
  AppendPage(table, "a.pdf", "");
  AppendPage(table, "C.pdf", "");
  std::vector<std::string> names;
  for (table.First(); !table.Eof(); table.Next())
    names.push_back(table.FieldByName("pdfname").AsString());
  EXPECT_EQ(names, (std::vector<std::string>{"a.pdf", "b.pdf", "C.pdf"}));
  table.Close();
  // Selecting by field names takes the first index on those fields.
  table.SetIndexFieldNames("PDFNAME");
  table.Open();
  EXPECT_EQ(table.FieldByName("pdfname").AsString(), "a.pdf");
  EXPECT_EQ(table.KeyFieldNumbers(), (std::vector<uint16_t>{2}));
  EXPECT_TRUE(table.KeyCaseInsensitive());
  table.Close();
  table.SetIndexFieldNames("text");
  EXPECT_DB_ERROR(table.Open(), "Index for fields 'text' not found");
  EXPECT_FALSE(table.Active());
}

TEST_F(TableTest, ExistsAndCreateTableOnAnExistingTable) {
  TVellumTable& table = BookTable("exists");
  table.CreateTable();
  table.Open();
  AppendPage(table, "kept.pdf", "kept");
  EXPECT_TRUE(table.Exists());
  EXPECT_DB_ERROR(table.CreateTable(), "Cannot perform this operation on an open dataset");
  table.Close();

  // A second component fails in the engine and leaves the table as it was.
  TVellumTable& other = BookTable("exists");
  EXPECT_ENGINE_ERROR(other.CreateTable(), VELLUM_TABLEEXISTS);
  EXPECT_EQ(other.Database(), nullptr);
  other.Open();
  EXPECT_EQ(other.RecordCount(), 1);
  EXPECT_EQ(other.FieldByName("text").AsString(), "kept");
  other.Close();

  // Without a name there is no table, and no session or database is asked.
  TVellumTable& unnamed = BookTable("");
  unnamed.SetSessionName("NoSuchSession");
  EXPECT_FALSE(unnamed.Exists());
  unnamed.SetTableName("exists");
  EXPECT_DB_ERROR(unnamed.Exists(), "Session name NoSuchSession is not valid.");

  other.DeleteTable();
  EXPECT_FALSE(other.Exists());
  EXPECT_THROW(other.Open(), EVellumEngineError);
}

TEST_F(TableTest, NamesWithFoldersAndOpenModes) {
  TVellumTable& memory = BookTable("a/b/book");
  EXPECT_EQ(memory.TableName(), "book");
  EXPECT_EQ(memory.DatabaseName(), "Memory");
  EXPECT_TRUE(memory.InMemory());
  tables_.push_back(TComponent::CreateUnowned<TVellumTable>());
  TVellumTable& disk = *tables_.back();
  disk.SetTableName("a\\b\\book");
  EXPECT_EQ(disk.TableName(), "book");
  EXPECT_EQ(disk.DatabaseName(), "a/b");
  EXPECT_FALSE(disk.InMemory());
  // The default session opens the folder through a temporary database; there is no table.
  EXPECT_ENGINE_ERROR(disk.Open(), VELLUM_OSENOENT);
  EXPECT_EQ(disk.Database(), nullptr);

  memory.CreateTable();
  memory.Open();
  EXPECT_DB_ERROR(memory.SetTableName("other"), "Cannot perform this operation on an open dataset");
  EXPECT_DB_ERROR(memory.SetExclusive(false), "Cannot perform this operation on an open dataset");
  EXPECT_DB_ERROR(memory.SetDatabaseName("x"), "Cannot perform this operation on an open dataset");
  memory.SetTableName("book");  // the same value changes nothing
  memory.Close();
  memory.SetReadOnly(true);
  memory.SetExclusive(false);
  memory.Open();
  EXPECT_FALSE(memory.CanModify());
  EXPECT_DB_ERROR(memory.Append(), "Cannot modify a read-only dataset");
}

TEST_F(TableTest, QueryCarriesItsSettingsAndRefusesToOpen) {
  auto& query = TComponent::Create<TVellumQuery>(*module_);
  EXPECT_EQ(query.SessionName(), session_->SessionName());
  query.SetDatabaseName("Memory");
  query.MaxRowCount = -1;
  query.SQL = {"SELECT * FROM book"};
  EXPECT_EQ(query.EngineVersion(), "3.30");
  EXPECT_DB_ERROR(query.Open(), "SQL is not available in this engine: a query cannot be opened.");
  EXPECT_FALSE(query.Active());
  EXPECT_EQ(query.Database(), nullptr);
}

}  // namespace
}  // namespace vellum

namespace vellum::componenttest {

// An encrypted book table opens through the session's OnPassword: the handler may add the
// password and ask again, or give up, which fails the opening with 10498.
TEST_F(TableTest, EncryptedTablesAskTheSessionsOnPassword) {
  TVellumTable& table = CreatedBookTable("sealed");
  AppendPage(table, "vault.pdf", "behind the seventh door");
  table.Close();
  FillRestructureDefs(table);
  table.Restructure(0, 0, 1, 0, true, "Quince7", "", 64, -1, "", kStopWords, SpaceChars(),
                    IncludeChars(), true);

  int asked = 0;
  session_->OnPassword = [&](TVellumSession&, bool& retry) {
    ++asked;
    retry = false;
  };
  EXPECT_ENGINE_ERROR(table.Open(), VELLUM_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(table.Active());

  session_->OnPassword = [&](TVellumSession& session, bool& retry) {
    ++asked;
    session.EngineSession().AddPassword("Quince7");
    retry = true;
  };
  table.Open();
  EXPECT_EQ(asked, 2);
  table.First();
  EXPECT_EQ(table.FieldByName("text").AsString(), "behind the seventh door");
  table.Close();
}

}  // namespace vellum::componenttest
