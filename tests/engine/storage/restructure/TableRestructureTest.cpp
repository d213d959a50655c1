// Table creation and restructuring over real tables of a directory: which kind of change each
// definition change takes, what the copy keeps and loses, the data-loss and progress
// callbacks, and tables left as they were by a stop or a failure. Every table is checked with
// the engine's own verifier.
#include "engine/storage/restructure/TableRestructure.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/files/FileList.h"
#include "engine/storage/restructure/TableRecordWriter.h"
#include "engine/storage/session/DataSession.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/verify/TableVerifier.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"
#include "tests/engine/storage/ErrorCodeOf.h"
#include "tests/engine/storage/TableFixtures.h"
#include "tests/engine/storage/files/FileLayerFixture.h"

namespace vellum {
namespace {

using testing::CodeOf;

using testing::MakeField;
using testing::MakeIndex;

// id auto-increment, name string 20, qty integer, note memo; primary index on id.
TTableDefinition ItemsDefinition() {
  TTableDefinition d;
  d.UserMajorVersion = 1;
  // Other tests vary this value: 256 makes a restructuring copy the table, and 32 is refused with
  // VELLUM_BLOBLIMIT.
  d.BlobBlockSize = 64;
  // Field numbers count from 1 and vector positions from 0, so Fields[1] is name while an index on
  // name is MakeIndex(..., {2}, ...).
  d.Fields = {MakeField(1, "id", ftvInteger, fstAutoInc), MakeField(2, "name", ftvString, 0, 20),
              MakeField(3, "qty", ftvInteger), MakeField(4, "note", ftvBlob, fstMemo)};
  d.PrimaryIndex = MakeIndex("", {1}, true);
  return d;
}

// An empty optional leaves the field blank in the record. An empty note is still handed over as a
// blob value and reads back as blank.
struct TRow {
  std::optional<std::string> name;
  std::optional<int32_t> qty;
  std::string note;
};

// One call of the data-loss callback, kept so that a test can compare the whole sequence of
// reports, order included.
struct TLoss {
  TDataLossKind kind;
  std::string name;
  bool operator==(const TLoss&) const = default;
  // GoogleTest finds this function by argument-dependent lookup and uses it to print the losses
  // when a comparison fails.
  friend void PrintTo(const TLoss& loss, std::ostream* out) {
    *out << "{kind " << loss.kind << ", \"" << loss.name << "\"}";
  }
};

// Runs the same helpers over a table named items in the memory directory or on disk. A usual test
// creates it, adds rows, takes Current as the starting definition, edits that and calls
// Restructure, then compares Rows, Problems and the recorded losses. Each helper opens and closes
// the table itself, so none may be called from inside a WithTable callback.
class TableRestructureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartEngine();
    session_ = std::make_unique<TDataSession>();
    session_->SetPrivateDirectory(folder_.Path("private"));
    std::filesystem::create_directory(folder_.Path("private"));
    memory_ = &session_->OpenDirectory("Memory", "");
    disk_ = &session_->OpenDirectory("data", folder_.Path(""));
  }
  void TearDown() override {
    // Destroying the session ends both directories, so memory_ and disk_ must not be used
    // afterwards; the engine stops last.
    session_.reset();
    StopEngine();
  }

  TDataDirectory& Dir(bool inMemory) { return inMemory ? *memory_ : *disk_; }

  template <typename F>
  void WithTable(bool inMemory, F&& f, const std::string& name = "items") {
    TDataTable* table = nullptr;
    // A failed open leaves this helper without running f. Helpers that return a value then hand
    // back their empty default, with the test already marked as failed.
    ASSERT_EQ(Dir(inMemory).OpenTable(name, inMemory, false, true, table), 0);
    {
      // The access object lives in its own block so that it is gone before CloseTable.
      TTableAccess access(*table);
      f(access);
    }
    Dir(inMemory).CloseTable(*table, false);
  }

  void Create(bool inMemory, TTableDefinition d = ItemsDefinition(),
              const TWordIndexRequest& words = {}) {
    // The last argument decides about an existing table: false, as here, raises
    // VELLUM_TABLEEXISTS, while true replaces it.
    CreateTable(Dir(inMemory), "items", inMemory, std::move(d), true, words, false);
  }

  // Gives nullptr for an absent field, which lets AddRows work on tables whose fields were
  // dropped. The pointer leads into the field list of the open table, so use it only inside the
  // same WithTable callback.
  static const TFieldDescriptor* Field(TTableAccess& access, const std::string& name) {
    for (const TFieldDescriptor& f : access.Fields())
      if (SameName(f.Name.Get(), name)) return &f;
    return nullptr;
  }

  void AddRows(bool inMemory, const std::vector<TRow>& rows) {
    WithTable(inMemory, [&](TTableAccess& access) {
      for (const TRow& row : rows) {
        // The zero fill makes every field blank until its presence byte is set, and it ends a
        // shorter text for Rows, which reads strings up to a zero byte.
        std::vector<uint8_t> image(static_cast<size_t>(access.Data().RecordSize()));
        // Taking the next number here gives the rows ids in the order of the list, 1, 2, 3 in a
        // new table.
        StoreLE<int32_t>(image.data() + 5, access.Data().NextAutoInc());
        if (const TFieldDescriptor* f = Field(access, "name"); f && row.name) {
          image[f->Offset] = 1;
          // Copies the text without a length check, so a name in a test row must fit the width of
          // the field, 20 characters in ItemsDefinition.
          std::memcpy(image.data() + f->Offset + 1, row.name->data(), row.name->size());
        }
        if (const TFieldDescriptor* f = Field(access, "qty"); f && row.qty) {
          image[f->Offset] = 1;
          StoreLE<int32_t>(image.data() + f->Offset + 1, *row.qty);
        }
        std::vector<TRecordBlob> blobs;
        if (const TFieldDescriptor* f = Field(access, "note"); f != nullptr)
          blobs.push_back({f, row.note});
        PostTableRecord(access, image, blobs);
      }
    });
  }

  // The record number n counts from 1 and includes deleted slots. It equals the id as long as
  // records have stayed in the slots they were added to.
  void RemoveRow(bool inMemory, int32_t n) {
    WithTable(inMemory, [&](TTableAccess& access) { RemoveTableRecord(access, n, {}, true); });
  }

  // Every live record as "id|field|field...", fields rendered by type, "-" for blank.
  std::vector<std::string> Rows(bool inMemory) {
    std::vector<std::string> rows;
    WithTable(inMemory, [&](TTableAccess& access) {
      TDataFile& data = access.Data();
      // Record numbers run from 1 to RecordCount, which includes deleted slots; those are skipped
      // below.
      for (int32_t n = 1; n <= data.RecordCount(); ++n) {
        THeldRecord record(data, data.GetRecord(nullptr, n, TReadDirection::Forward, false, false));
        if (record->Deleted()) continue;
        const uint8_t* image = record->Image();
        std::string row;
        for (const TFieldDescriptor& f : access.Fields()) {
          // Testing for an empty row works because the id comes first and renders as at least one
          // digit.
          if (!row.empty()) row += "|";
          // Must come before the blank test: the number is read from byte 5 of the record, where
          // AddRows stores it, without setting a presence byte.
          if (IsAutoIncField(f)) {
            row += std::to_string(LoadLE<int32_t>(image + 5));
          } else if (image[f.Offset] == 0) {
            row += "-";
          } else if (f.Type == ftvString) {
            row += reinterpret_cast<const char*>(image + f.Offset + 1);
          } else if (f.Type == ftvInteger) {
            row += std::to_string(LoadLE<int32_t>(image + f.Offset + 1));
          } else if (f.Type == ftvBlob) {
            std::string value;
            // The image holds no memo text itself, so the value is fetched through the table by
            // field number.
            access.ReadBlobValue(image, f.FieldNumber, value);
            row += value;
          } else {
            row += "?";
          }
        }
        rows.push_back(row);
      }
    });
    return rows;
  }

  // An empty list means that the verifier found nothing wrong.
  std::vector<std::string> Problems(bool inMemory) {
    std::vector<std::string> problems;
    WithTable(inMemory, [&](TTableAccess& access) { problems = VerifyTable(access.Table()); });
    return problems;
  }

  // The definition the table has now, as a restructuring would be handed it.
  TTableDefinition Current(bool inMemory) {
    TTableDefinition d;
    WithTable(inMemory, [&](TTableAccess& access) {
      TDataFile& data = access.Data();
      d.LanguageId = data.LanguageId();
      d.SortId = data.SortId();
      d.UserMajorVersion = data.UserMajorVersion();
      d.UserMinorVersion = data.UserMinorVersion();
      d.Description = data.Description();
      d.BlobBlockSize = data.BlobBlockSize();
      d.Fields = data.FieldDefs();
      d.PrimaryIndex = access.Index().ReadIndex(kPrimaryIndexSlot);
      // Secondary indexes take slots 1 to SecondaryCount, so the index in slot s ends up at
      // SecondaryIndexes[s - 1].
      for (int s = 1; s <= access.Index().SecondaryCount(); ++s)
        d.SecondaryIndexes.push_back(access.Index().ReadIndex(s));
      const TIndexDescriptor text = access.Index().ReadIndex(kTextSlot);
      // A table without a word index still answers for the text slot, with a descriptor of no
      // fields.
      d.HasTextIndex = text.FieldCount > 0;
      if (d.HasTextIndex) d.TextIndex = text;
    });
    return d;
  }

  // With the defaults a call changes nothing but what d says: -1 keeps the last auto-increment
  // number, an empty word request leaves the word settings alone, and a disk table keeps its
  // backups.
  TRestructureResult Restructure(bool inMemory, TTableDefinition d, int32_t lastAutoInc = -1,
                                 const TWordIndexRequest& words = {}, bool noBackup = false) {
    return RestructureTable(Dir(inMemory), "items", inMemory, std::move(d), true, lastAutoInc,
                            words, noBackup, callbacks_);
  }

  // Records every data-loss report; answers with `keepGoing`.
  void RecordLosses(bool keepGoing) {
    // The askAgain answer is left as it came, so later losses are reported too. The callback stays
    // set for later calls and losses_ keeps growing, so a test clears the list before it counts
    // again.
    callbacks_.DataLoss = [this, keepGoing](TDataLossKind kind, const std::string& name,
                                            bool& /*askAgain*/, bool& go) {
      losses_.push_back({kind, name});
      go = keepGoing;
    };
  }

  bool FileExists(const std::string& name, bool inMemory) {
    // Memory files are looked up by bare name, disk files by their path in the scratch folder.
    return FileList()->FileExists(inMemory ? name : folder_.Path(name), inMemory);
  }

  // Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector.
  static std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::vector<TRow> Numbered(int count) {
    std::vector<TRow> rows;
    // Row 3 is item3 with quantity 3 and the memo "note 3"; row 7 is item7 with quantity 0 and no
    // memo. Quantities repeat every seven rows, while names are all different.
    for (int i = 1; i <= count; ++i)
      rows.push_back(
          {"item" + std::to_string(i), i % 7, i % 3 == 0 ? "note " + std::to_string(i) : ""});
    return rows;
  }

  // Declared first and so destroyed last, after the session that works on files in it.
  testing::TScratchFolder folder_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* memory_ = nullptr;
  TDataDirectory* disk_ = nullptr;
  TRestructureCallbacks callbacks_;
  std::vector<TLoss> losses_;
};

// ---- Creation and the checks --------------------------------------------------------------

TEST_F(TableRestructureTest, CreateMakesAnEmptySoundTableAndRefusesAnExistingOne) {
  for (bool inMemory : {true, false}) {
    SCOPED_TRACE(inMemory ? "in memory" : "on disk");
    Create(inMemory, ItemsDefinition(), {.StopWords = std::vector<std::string>{"Alpha", "beta"}});
    EXPECT_TRUE(Dir(inMemory).TableExists("items", inMemory));
    EXPECT_TRUE(Problems(inMemory).empty());
    AddRows(inMemory, {{"a", 1, "x"}});
    // The row added just before must still be there afterwards, which shows that the refusal comes
    // before anything is replaced.
    EXPECT_EQ(CodeOf([&] { Create(inMemory); }), VELLUM_TABLEEXISTS);
    EXPECT_EQ(Rows(inMemory).size(), 1u);
    WithTable(inMemory, [](TTableAccess& access) {
      access.Words().LoadTextIndexSettings();
      const TTextIndexSettings& settings = access.Words().TextIndexSettings();
      EXPECT_EQ(settings.StopWords().Count(), 2);
      // The list was given "Alpha", so stop words match without regard to case.
      EXPECT_TRUE(settings.IsStopWord("ALPHA"));
      EXPECT_EQ(settings.SpaceChars(), DefaultSpaceChars());  // an empty set keeps the default
    });
    // With true as the last argument the existing table is replaced, and its row and its own stop
    // words go with it.
    CreateTable(Dir(inMemory), "items", inMemory, ItemsDefinition(), true, {}, true);
    EXPECT_TRUE(Rows(inMemory).empty());
    WithTable(inMemory, [](TTableAccess& access) {
      access.Words().LoadTextIndexSettings();  // no list keeps the default stop words
      EXPECT_EQ(access.Words().TextIndexSettings().StopWords().Count(),
                static_cast<int>(TTextIndexSettings::DefaultStopWords().size()));
    });
  }
}

TEST_F(TableRestructureTest, CursorStateAndDefinitionChecksInTheirOrder) {
  // The calls go through the checks in order: an open cursor, then missing exclusive access, then
  // the third flag. The first call sets just the open flag wrong, and the last passes them all;
  // CodeOf gives 0 when nothing is raised.
  EXPECT_EQ(CodeOf([] { CheckCursorForRestructure(true, true, false, "t"); }), VELLUM_TABLEOPEN);
  EXPECT_EQ(CodeOf([] { CheckCursorForRestructure(false, false, false, "t"); }),
            VELLUM_NEEDEXCLACCESS);
  EXPECT_EQ(CodeOf([] { CheckCursorForRestructure(false, true, true, "t"); }), VELLUM_OSEACCES);
  EXPECT_EQ(CodeOf([] { CheckCursorForRestructure(false, true, false, "t"); }), 0);

  // All the indexes are on field 2 under different names, so that their number is the one thing
  // wrong with them.
  auto withSecondaries = [](int count, uint32_t blobBlockSize) {
    TTableDefinition d = ItemsDefinition();
    d.BlobBlockSize = blobBlockSize;
    for (int i = 0; i < count; ++i)
      d.SecondaryIndexes.push_back(MakeIndex("i" + std::to_string(i), {2}, false));
    return d;
  };
  struct TCase {
    const char* what;
    TTableDefinition definition;
    bool allowNoKey;
    int32_t lastAutoInc;
    int32_t code;
  };
  TTableDefinition noKey = ItemsDefinition();
  noKey.PrimaryIndex = TIndexDescriptor{};
  TTableDefinition badField = withSecondaries(31, 64);
  // A string of size 0 joined with 31 indexes gives two errors in one definition, and the code
  // that comes back tells which check runs first.
  badField.Fields[1].Size = 0;
  // Two count limits show here. 33 secondary indexes stop at the first count; 32 get past it and
  // reach the block size check; 31 with a good block size and good fields stop in the later index
  // checks; 30 pass.
  const std::vector<TCase> cases = {
      {"32 indexes pass the first count, the block size fails", withSecondaries(32, 32), true, -1,
       VELLUM_BLOBLIMIT},
      {"33 indexes fail before the block size", withSecondaries(33, 32), true, -1,
       VELLUM_INDEXLIMIT},
      {"a field fails before 31 indexes", badField, true, -1, VELLUM_INVALIDFLDTYPE},
      {"31 indexes fail in the index checks", withSecondaries(31, 64), true, -1, VELLUM_INDEXLIMIT},
      {"last auto-increment below -1", ItemsDefinition(), true, -2, VELLUM_FLDLIMIT},
      {"primary index without key fields refused", noKey, false, -1, VELLUM_INVALIDIDXDESC},
      {"primary index without key fields allowed", noKey, true, -1, 0},
      {"a sound definition", withSecondaries(30, 64), true, 5, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TTableDefinition d = c.definition;
    EXPECT_EQ(CodeOf([&] { CheckRestructureDefinition(d, c.allowNoKey, c.lastAutoInc, "t"); }),
              c.code);
  }
}

TEST_F(TableRestructureTest, TheCursorChecksItsStateAndHandsOnItsCallbacks) {
  TDataCursor cursor(*memory_);
  cursor.SetTableName("items");
  cursor.SetInMemory(true);
  // Without exclusive access the call must be refused before it creates anything; the same call
  // succeeds once the flag is set.
  cursor.SetExclusive(false);
  EXPECT_EQ(CodeOf([&] { cursor.CreateTable(ItemsDefinition(), true, {}, false); }),
            VELLUM_NEEDEXCLACCESS);
  cursor.SetExclusive(true);
  cursor.CreateTable(ItemsDefinition(), true, {}, false);
  AddRows(true, Numbered(3));
  std::vector<int> reported;
  std::vector<TLoss> losses;
  cursor.Progress = [&](int percent) { reported.push_back(percent); };
  // Neither answer is touched, and the copy still runs to the end, so going on is what happens
  // when a callback only listens.
  cursor.DataLoss = [&](TDataLossKind kind, const std::string& name, bool&, bool&) {
    losses.push_back({kind, name});
  };
  TTableDefinition d = Current(true);
  // Position 2 is qty, the one field whose loss must be reported.
  d.Fields.erase(d.Fields.begin() + 2);
  EXPECT_EQ(cursor.RestructureTable(d, true, -1, {}, false).Kind, TRestructureKind::Copy);
  // Three records give one third, two thirds and all: 33, 67 and 100 after rounding, each at least
  // a default step of 20 past the one before.
  EXPECT_EQ(reported, (std::vector<int>{33, 67, 100}));
  EXPECT_EQ(losses, (std::vector<TLoss>{{dlFieldDropped, "qty"}}));
  const TTableDefinition same = Current(true);
  // The same definition would be accepted from a closed cursor; it is the open cursor alone that
  // causes the refusal.
  cursor.OpenCursor();
  EXPECT_EQ(CodeOf([&] { cursor.RestructureTable(same, true, -1, {}, false); }), VELLUM_TABLEOPEN);
  cursor.CloseCursor();
  EXPECT_EQ(Rows(true).size(), 3u);
}

// ---- In place -----------------------------------------------------------------------------

TEST_F(TableRestructureTest, OwnDefinitionsChangeOnlyDefinitionsAndHeaderValues) {
  TTableDefinition d = ItemsDefinition();
  d.SecondaryIndexes = {MakeIndex("byname", {2}, false)};
  Create(false, d);
  // 300 rows make the index file larger than its first 4096 bytes, so that there are pages to
  // compare.
  AddRows(false, Numbered(300));
  const std::vector<std::string> before = Rows(false);
  const std::vector<uint8_t> pagesBefore = FileBytes(folder_.Path("items.IDX"));
  ASSERT_GT(pagesBefore.size(), 4096u);

  TTableDefinition changed = Current(false);
  changed.Description = "the items";
  changed.UserMinorVersion = 4;
  // Only the name differs; the field keeps its number, type and size, so its values can stay where
  // they are.
  changed.Fields[1].Name.Set("title");
  changed.Fields[2].Description.Set("how many");
  changed.SecondaryIndexes[0].Name.Set("bytitle");
  EXPECT_EQ(Restructure(false, changed).Kind, TRestructureKind::InPlace);

  const std::vector<uint8_t> pagesAfter = FileBytes(folder_.Path("items.IDX"));
  // Equal sizes are required first because std::equal below takes just the start of the second
  // range.
  ASSERT_EQ(pagesAfter.size(), pagesBefore.size());
  // The first 4096 bytes are left out because the new index name may change them; everything after
  // must be the same byte for byte.
  EXPECT_TRUE(std::equal(pagesBefore.begin() + 4096, pagesBefore.end(), pagesAfter.begin() + 4096))
      << "an index page was rewritten";
  // Rows prints values and no field names, so the renamed field does not alter the strings.
  EXPECT_EQ(Rows(false), before);
  // Nothing was copied or rebuilt, so even with backups wanted there are no backup files.
  EXPECT_FALSE(FileExists("items.IBK", false));
  EXPECT_FALSE(FileExists("items.DBK", false));
  WithTable(false, [](TTableAccess& access) {
    EXPECT_EQ(access.Data().Description(), "the items");
    EXPECT_EQ(access.Data().UserMinorVersion(), 4);
    EXPECT_EQ(access.Fields()[1].Name.Get(), "title");
    EXPECT_EQ(access.Fields()[2].Description.Get(), "how many");
    EXPECT_EQ(access.Index().IndexName(1), "bytitle");
  });
  EXPECT_TRUE(Problems(false).empty());
}

TEST_F(TableRestructureTest, LastAutoIncrementValueRules) {
  Create(true);
  AddRows(true, Numbered(5));  // numbers 1 to 5
  auto last = [&] {
    int32_t value = 0;
    WithTable(true, [&](TTableAccess& access) { value = access.Data().LastAutoInc(); });
    return value;
  };
  Restructure(true, Current(true), -1);
  EXPECT_EQ(last(), 5) << "-1 keeps the table's value";
  Restructure(true, Current(true), 50);
  EXPECT_EQ(last(), 50);
  // The stored value was 50 and the request is 2. The result is 5, the highest number in use, so
  // the value may go down but not below a number some record has.
  Restructure(true, Current(true), 2);
  EXPECT_EQ(last(), 5) << "in place, a value below the highest number is raised to it";

  TTableDefinition wider = Current(true);
  // The number 9 belongs to no field of the table, so this counts as a new field. The copy numbers
  // fields by position, which makes it 5 and leaves 9 unused for the next addition.
  wider.Fields.push_back(MakeField(9, "extra", ftvInteger));
  EXPECT_EQ(Restructure(true, wider, 3).Kind, TRestructureKind::Copy);
  EXPECT_EQ(last(), 5) << "after a copy, a value below the highest number is raised to it";
  TTableDefinition wider2 = Current(true);
  wider2.Fields.push_back(MakeField(9, "more", ftvInteger));
  // 80 lies above the highest number, 5, so it is taken as given after a copy as well.
  Restructure(true, wider2, 80);
  EXPECT_EQ(last(), 80);
  EXPECT_TRUE(Problems(true).empty());
}

// ---- Index rebuilds -----------------------------------------------------------------------

TEST_F(TableRestructureTest, NewSecondaryIndexBuildsOnlyThatIndexAndRemovingItFreesItsPages) {
  Create(false);
  AddRows(false, Numbered(1000));
  int32_t primaryRoot = 0, deletedRoot = 0, pagesBeforeIndex = 0;
  WithTable(false, [&](TTableAccess& access) {
    // The root page numbers show later whether these two indexes were left alone; a rebuilt tree
    // would be expected to have another root.
    primaryRoot = access.Index().RootPageNumber(kPrimaryIndexSlot);
    deletedRoot = access.Index().RootPageNumber(kDeletedSlot);
    pagesBeforeIndex = access.Index().NextPageNumber();
  });
  const std::vector<std::string> before = Rows(false);

  TTableDefinition d = Current(false);
  d.SecondaryIndexes = {MakeIndex("byname", {2}, false)};
  // The last argument asks for no backup, which is why no IBK file may be found below, although
  // the index file was changed.
  EXPECT_EQ(Restructure(false, d, -1, {}, true).Kind, TRestructureKind::IndexRebuild);
  int32_t pagesWithIndex = 0;
  WithTable(false, [&](TTableAccess& access) {
    TIndexFile& index = access.Index();
    EXPECT_EQ(index.SecondaryCount(), 1);
    EXPECT_EQ(index.RootPageNumber(kPrimaryIndexSlot), primaryRoot);
    EXPECT_EQ(index.RootPageNumber(kDeletedSlot), deletedRoot);
    TKeyCursor cursor = access.CursorFor(1);
    EXPECT_EQ(index.KeyCount(cursor), 1000);
    pagesWithIndex = index.NextPageNumber();
  });
  // The new index must take more than one page, so that the count of freed pages below covers a
  // tree and not a single page.
  EXPECT_GT(pagesWithIndex, pagesBeforeIndex + 1);
  EXPECT_EQ(Rows(false), before);
  EXPECT_FALSE(FileExists("items.IBK", false)) << "no backup was wanted";
  EXPECT_FALSE(FileExists("items.DBK", false)) << "nothing was copied";
  EXPECT_TRUE(Problems(false).empty());

  // The rest of d is still the table's own definition, so dropping the index is the only change.
  d.SecondaryIndexes.clear();
  EXPECT_EQ(Restructure(false, d).Kind, TRestructureKind::IndexRebuild);
  // This call leaves noBackup at its default of false, unlike the one before.
  EXPECT_TRUE(FileExists("items.IBK", false)) << "a disk table keeps its index backup";
  WithTable(false, [&](TTableAccess& access) {
    TIndexFile& index = access.Index();
    EXPECT_EQ(index.SecondaryCount(), 0);
    EXPECT_EQ(index.NextPageNumber(), pagesWithIndex) << "the file does not grow";
    // Every page the index took is on the free-page list of "Sys Deleted" now.
    int32_t freePages = 0;
    // The second condition ends the walk if the list runs in a circle: it cannot hold more pages
    // than the file has.
    for (int32_t p = index.FreeListHead(kDeletedSlot); p != 0 && freePages < pagesWithIndex;
         ++freePages) {
      TPinnedPage page(index.FetchPage(kDeletedSlot, p, true));
      // The next number is copied while the page is pinned; the pin ends with this pass of the
      // loop.
      p = page->Next;
    }
    // If the file had 40 pages before the index and 52 with it, the list must hold exactly 12.
    EXPECT_EQ(freePages, pagesWithIndex - pagesBeforeIndex);
  });
  EXPECT_EQ(Rows(false), before);
  EXPECT_TRUE(Problems(false).empty());
}

TEST_F(TableRestructureTest, ChangingOnlyTheStopWordsRebuildsOnlyTheWordIndex) {
  TTableDefinition d = ItemsDefinition();
  d.SecondaryIndexes = {MakeIndex("byqty", {3}, false)};
  d.HasTextIndex = true;
  d.TextIndex = MakeIndex("", {2, 4}, false);
  // A list that is given but empty means no stop words at all, while no list means the defaults.
  // So "the", "is" and "a" are indexed at first.
  Create(true, d, {.StopWords = std::vector<std::string>{}});
  AddRows(true,
          {{"red apple", 1, "the apple is red"}, {"green pear", 2, "a pear"}, {"red pear", 3, ""}});
  ASSERT_TRUE(Problems(true).empty());
  int32_t primaryRoot = 0, secondaryRoot = 0;
  WithTable(true, [&](TTableAccess& access) {
    primaryRoot = access.Index().RootPageNumber(kPrimaryIndexSlot);
    secondaryRoot = access.Index().RootPageNumber(1);
  });
  // The definition is the table's own, so the stop words are the only difference and the word
  // index the only one to rebuild.
  EXPECT_EQ(
      Restructure(true, Current(true), -1, {.StopWords = std::vector<std::string>{"RED", "a"}})
          .Kind,
      TRestructureKind::IndexRebuild);
  WithTable(true, [&](TTableAccess& access) {
    EXPECT_EQ(access.Index().RootPageNumber(kPrimaryIndexSlot), primaryRoot);
    EXPECT_EQ(access.Index().RootPageNumber(1), secondaryRoot);
    access.Words().LoadTextIndexSettings();
    EXPECT_TRUE(access.Words().TextIndexSettings().IsStopWord("red"));
    TRecordsBitmap found;
    found.SetSize(8);
    // The lookup narrows a set that starts with every record included. "pear" is in the names of
    // records 2 and 3, so two remain.
    found.IncludeAll();
    bool restart = false;
    access.Words().TextSearchLookup(2, "pear", found, restart);
    EXPECT_EQ(found.CountIncluded(), 2);
  });
  // The verifier splits the words under the stored settings: "red" and "a" have no keys now.
  EXPECT_TRUE(Problems(true).empty());
  // A memory table keeps no index backup, although backups were not switched off.
  EXPECT_FALSE(FileExists("items.IBK", true));
  // The same words in another case and order are no change at all.
  EXPECT_EQ(
      Restructure(true, Current(true), -1, {.StopWords = std::vector<std::string>{"A", "red"}})
          .Kind,
      TRestructureKind::InPlace);
}

TEST_F(TableRestructureTest, MakingAnIndexUniqueReportsTheDuplicateAndDeletesItWhenContinued) {
  TTableDefinition d = ItemsDefinition();
  d.SecondaryIndexes = {MakeIndex("byqty", {3}, false)};
  d.HasTextIndex = true;  // the deleted record's words and memo go too
  d.TextIndex = MakeIndex("", {2, 4}, false);
  Create(true, d);
  // Records 2 and 3 share quantity 2. The record met second is the duplicate, so record 3 is the
  // one to go.
  AddRows(true, {{"a", 1, "one"}, {"b", 2, "two"}, {"c", 2, "three words here"}, {"d", 3, ""}});
  const std::vector<std::string> before = Rows(true);
  TTableDefinition unique = Current(true);
  unique.SecondaryIndexes[0].Unique = 1;

  RecordLosses(false);
  EXPECT_FALSE(Restructure(true, unique).Completed);
  // The report names the index whose key is violated, not the field or the record.
  EXPECT_EQ(losses_, (std::vector<TLoss>{{dlKeyViolation, "byqty"}}));
  EXPECT_EQ(Rows(true), before) << "a stopped rebuild leaves the table as it was";
  // The old definition must be back as well as the rows, or later writes would be checked against
  // a uniqueness the table does not have.
  WithTable(true, [](TTableAccess& access) { EXPECT_EQ(access.Index().ReadIndex(1).Unique, 0); });
  EXPECT_TRUE(Problems(true).empty());
  EXPECT_FALSE(FileExists("items.IBK", true));

  losses_.clear();
  RecordLosses(true);
  EXPECT_TRUE(Restructure(true, unique).Completed);
  EXPECT_EQ(losses_, (std::vector<TLoss>{{dlKeyViolation, "byqty"}}));
  // Ids 1, 2 and 4 remain: a rebuild deletes in place and does not move or renumber the other
  // records.
  EXPECT_EQ(Rows(true), (std::vector<std::string>{"1|a|1|one", "2|b|2|two", "4|d|3|-"}));
  WithTable(true, [](TTableAccess& access) {
    EXPECT_EQ(access.Index().RecordCount(), 3);
    // Slot 3 now heads the chain of free records, so the deletion went through the data file too
    // and not just through the indexes.
    EXPECT_EQ(access.Data().Header().FirstFreeRecord, 3);
  });
  EXPECT_TRUE(Problems(true).empty());
}

// ---- Copies -------------------------------------------------------------------------------

TEST_F(TableRestructureTest, AddingAFieldCopiesLiveRecordsWithDefaultsAndTheirNumbers) {
  for (bool inMemory : {true, false}) {
    SCOPED_TRACE(inMemory ? "in memory" : "on disk");
    TTableDefinition withWords = ItemsDefinition();
    withWords.HasTextIndex = true;
    withWords.TextIndex = MakeIndex("", {2, 4}, false);
    Create(inMemory, withWords);
    // The four rows cover a short memo, a blank quantity and a memo of 300 bytes, which is longer
    // than one 64-byte blob block.
    AddRows(inMemory, {{"a", 1, "first memo"},
                       {"b", std::nullopt, ""},
                       {"c", 3, "third"},
                       {"d", 4, std::string(300, 'm')}});
    RemoveRow(inMemory, 2);
    TTableDefinition d = Current(inMemory);
    // The number 7 just marks the field as new. It is placed third, so the copy gives it number 3
    // and moves qty to 4 and note to 5.
    TFieldDescriptor extra = MakeField(7, "extra", ftvInteger);
    extra.DefaultValue.Set("42");
    d.Fields.insert(d.Fields.begin() + 2, extra);
    // The rule applies to copied values too: "a" in the old table becomes "A" in the new one.
    d.Fields[1].CharCase = 2;  // upper case
    EXPECT_EQ(Restructure(inMemory, d).Kind, TRestructureKind::Copy);
    // The ids stay 1, 3 and 4 although the copied records now fill slots 1 to 3, so a number
    // belongs to the record and not to its slot.
    EXPECT_EQ(Rows(inMemory), (std::vector<std::string>{"1|A|42|1|first memo", "3|C|42|3|third",
                                                        "4|D|42|4|" + std::string(300, 'm')}));
    WithTable(inMemory, [](TTableAccess& access) {
      EXPECT_EQ(access.Data().RecordCount(), 3) << "deleted slots are not copied";
      EXPECT_EQ(access.Fields()[2].FieldNumber, 3) << "fields are numbered by position";
      EXPECT_EQ(access.Fields()[3].FieldNumber, 4);
      // Index definitions refer to fields by number, so they must follow the renumbering: id keeps
      // 1, while the memo in the word index goes from 4 to 5.
      EXPECT_EQ(access.Index().ReadIndex(kPrimaryIndexSlot).FieldNumbers[0], 1);
      const TIndexDescriptor words = access.Index().ReadIndex(kTextSlot);
      EXPECT_EQ(words.FieldNumbers[0], 2);
      EXPECT_EQ(words.FieldNumbers[1], 5) << "the memo moved to position 5";
    });
    EXPECT_TRUE(Problems(inMemory).empty());
    // A copy replaces the data, index and blob files, so a disk table keeps all three backups and
    // a memory table none.
    for (const char* backup : {"items.DBK", "items.IBK", "items.BBK"})
      EXPECT_EQ(FileExists(backup, inMemory), !inMemory) << backup;
  }
}

TEST_F(TableRestructureTest, NoBackupLeavesNoBackupFiles) {
  Create(false);
  AddRows(false, Numbered(10));
  // 1000 bytes need several blocks both of 64 and of 256 bytes, so the copy has to split the memo
  // anew.
  AddRows(false, {{"long", 1, std::string(1000, 'z')}});
  const std::vector<std::string> before = Rows(false);
  TTableDefinition d = Current(false);
  d.BlobBlockSize = 256;  // the memos move into blocks of another size
  // The same kind of change with backups allowed leaves three files on disk; the last argument is
  // what suppresses them.
  EXPECT_EQ(Restructure(false, d, -1, {}, true).Kind, TRestructureKind::Copy);
  EXPECT_EQ(Rows(false), before);
  WithTable(false, [](TTableAccess& access) { EXPECT_EQ(access.Data().BlobBlockSize(), 256u); });
  for (const char* backup : {"items.DBK", "items.IBK", "items.BBK"})
    EXPECT_FALSE(FileExists(backup, false)) << backup;
  EXPECT_TRUE(Problems(false).empty());
}

TEST_F(TableRestructureTest, DroppingAFieldReportsItOnceAndAStopLeavesTheTable) {
  Create(true);
  AddRows(true, Numbered(5));
  const std::vector<std::string> before = Rows(true);
  TTableDefinition d = Current(true);
  d.Fields.erase(d.Fields.begin() + 2);  // qty

  RecordLosses(false);
  EXPECT_EQ(Restructure(true, d).Completed, false);
  // One report for the field, although all five records hold a quantity.
  EXPECT_EQ(losses_, (std::vector<TLoss>{{dlFieldDropped, "qty"}}));
  EXPECT_EQ(Rows(true), before);
  EXPECT_EQ(Current(true).Fields.size(), 4u);
  EXPECT_TRUE(Problems(true).empty());
  // The table items is closed at this point and is not counted, so anything above 0 would be a
  // table left behind by the stopped copy.
  EXPECT_EQ(memory_->TableCount(), 0) << "the temporary table is gone";

  losses_.clear();
  RecordLosses(true);
  EXPECT_TRUE(Restructure(true, d).Completed);
  EXPECT_EQ(losses_, (std::vector<TLoss>{{dlFieldDropped, "qty"}}));
  // The columns are now id, name and note; the first row has no memo because Numbered gives one to
  // each third row.
  EXPECT_EQ(Rows(true).front(), "1|item1|-");
  EXPECT_TRUE(Problems(true).empty());
}

TEST_F(TableRestructureTest, ChangedTypesAndSizesConvertOrReportTheValue) {
  TTableDefinition d = ItemsDefinition();
  d.Fields[1].Size = 100;
  d.Fields[2] = MakeField(3, "qty", ftvString, 0, 10);
  Create(true, d);
  // The images are built by hand because AddRows would write qty as a binary integer, and here it
  // is a string field.
  WithTable(true, [&](TTableAccess& access) {
    const TFieldDescriptor* name = Field(access, "name");
    const TFieldDescriptor* qty = Field(access, "qty");
    // Row 1 converts to 12. Row 2 has a name of 60 characters for a field of 10, and "abc" is no
    // number. Row 3 has a name of exactly 10 characters and a number with spaces around it, which
    // becomes -7.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"short", "12"}, {std::string(60, 'x'), "abc"}, {"exactly10!", " -7 "}};
    for (const auto& [n, q] : values) {
      std::vector<uint8_t> image(static_cast<size_t>(access.Data().RecordSize()));
      StoreLE<int32_t>(image.data() + 5, access.Data().NextAutoInc());
      image[name->Offset] = 1;
      std::memcpy(image.data() + name->Offset + 1, n.data(), n.size());
      image[qty->Offset] = 1;
      std::memcpy(image.data() + qty->Offset + 1, q.data(), q.size());
      std::vector<TRecordBlob> blobs;
      PostTableRecord(access, image, blobs);
    }
  });
  TTableDefinition changed = Current(true);
  changed.Fields[1].Size = 10;
  changed.Fields[2] = MakeField(3, "qty", ftvInteger);
  RecordLosses(true);
  EXPECT_TRUE(Restructure(true, changed).Completed);
  // Only "abc" is reported. Cutting the 60 x's down to ten is not treated as a loss and calls
  // nothing.
  EXPECT_EQ(losses_, (std::vector<TLoss>{{dlConversion, "qty"}}));
  EXPECT_EQ(Rows(true),
            (std::vector<std::string>{"1|short|12|-", "2|xxxxxxxxxx|-|-", "3|exactly10!|-7|-"}));
  EXPECT_TRUE(Problems(true).empty());

  // A memo cannot become a string: kind 4 for every value it held.
  TTableDefinition memoToText = Current(true);
  losses_.clear();
  AddRows(true, {{"m", 1, "memo"}});
  memoToText.Fields[3] = MakeField(4, "note", ftvString, 0, 20);
  EXPECT_TRUE(Restructure(true, memoToText).Completed);
  // The three older rows have blank memos and cause no report; only the row just added had
  // something to lose.
  EXPECT_EQ(losses_, (std::vector<TLoss>{{dlConversion, "note"}}));
  EXPECT_EQ(Rows(true).back(), "4|m|1|-");
}

TEST_F(TableRestructureTest, CopiedDuplicatesAndRequiredValuesGoToTheCallback) {
  Create(true);
  // Record 2 repeats quantity 1 and record 3 has no name. Records 1 and 4 break neither rule.
  AddRows(true, {{"a", 1, ""}, {"b", 1, ""}, {std::nullopt, 2, ""}, {"d", 3, ""}});
  TTableDefinition d = Current(true);
  d.Fields[1].Required = 1;  // forces a copy
  d.SecondaryIndexes = {MakeIndex("byqty", {3}, true)};
  RecordLosses(true);
  EXPECT_TRUE(Restructure(true, d).Completed);
  // The reports come in record order: record 2 for the unique index, then record 3 for the
  // required field. Going on leaves the record out rather than storing it with the violation.
  EXPECT_EQ(losses_, (std::vector<TLoss>{{dlKeyViolation, "byqty"}, {dlValidity, "name"}}));
  EXPECT_EQ(Rows(true), (std::vector<std::string>{"1|a|1|-", "4|d|3|-"}));
  EXPECT_TRUE(Problems(true).empty());

  // An answer that stops further questions lets the rest go without asking.
  Create(false);
  // All three rows have quantity 1, so two records must go: the callback hears of the second, and
  // the third is left out silently.
  AddRows(false, {{"a", 1, ""}, {"b", 1, ""}, {"c", 1, ""}});
  TTableDefinition unique = Current(false);
  unique.Fields[1].Required = 1;
  unique.SecondaryIndexes = {MakeIndex("byqty", {3}, true)};
  int asked = 0;
  callbacks_.DataLoss = [&](TDataLossKind, const std::string&, bool& askAgain, bool&) {
    ++asked;
    askAgain = false;
  };
  EXPECT_TRUE(Restructure(false, unique).Completed);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Rows(false).size(), 1u);
}

TEST_F(TableRestructureTest, NewLimitsLeaveOutTheRecordsOutsideThem) {
  Create(true);
  AddRows(true, {{"apple", 1, ""},
                 {"melon", 5, ""},
                 {"cherry", 12, ""},
                 {"banana", 9, ""},
                 {"kiwi", std::nullopt, ""}});
  TTableDefinition d = Current(true);
  // Both limits belong to the allowed range: banana with 9 stays, cherry with 12 goes. A blank
  // value is not held against the limits, so kiwi stays.
  d.Fields[2].MinValue.Set("2");
  d.Fields[2].MaxValue.Set("9");
  d.Fields[1].MinValue.Set("b");
  RecordLosses(true);
  EXPECT_TRUE(Restructure(true, d).Completed);
  // apple breaks two limits, the name below "b" and the quantity below 2, but only the name is
  // reported: one report for the record, for the field that comes first.
  EXPECT_EQ(losses_, (std::vector<TLoss>{{dlValidity, "name"}, {dlValidity, "qty"}}));
  EXPECT_EQ(Rows(true), (std::vector<std::string>{"2|melon|5|-", "4|banana|9|-", "5|kiwi|-|-"}));
  EXPECT_TRUE(Problems(true).empty());
}

// ---- Stops, failures and progress ---------------------------------------------------------

TEST_F(TableRestructureTest, AFailureInTheMiddleLeavesTheOldTableExactlyAsItWas) {
  // One kind of change to run twice: first with an error forced half-way, then to the end, where
  // kind is what it must report.
  struct TCase {
    const char* what;
    bool inMemory;
    std::function<TTableDefinition(TTableDefinition)> change;
    TRestructureKind kind;
  };
  const std::vector<TCase> cases = {
      {"copy in memory", true,
       [](TTableDefinition d) {
         d.Fields.push_back(MakeField(9, "extra", ftvInteger));
         return d;
       },
       TRestructureKind::Copy},
      {"copy on disk", false,
       [](TTableDefinition d) {
         d.Fields.push_back(MakeField(9, "extra", ftvInteger));
         return d;
       },
       TRestructureKind::Copy},
      {"rebuild in memory", true,
       [](TTableDefinition d) {
         d.SecondaryIndexes = {MakeIndex("byname", {2}, false)};
         // Turning the primary index round as well makes the rebuild replace an index the table
         // already depends on, not just add a new one.
         d.PrimaryIndex.Descending = 1;
         return d;
       },
       TRestructureKind::IndexRebuild},
      {"rebuild on disk", false,
       [](TTableDefinition d) {
         d.SecondaryIndexes = {MakeIndex("byname", {2}, false)};
         return d;
       },
       TRestructureKind::IndexRebuild},
  };
  // Steps of one percent make the callback arrive close to the middle; with larger steps the first
  // report at or above 50 could come much later.
  session_->SetProgressSteps(1);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    Create(c.inMemory, ItemsDefinition());
    AddRows(c.inMemory, Numbered(400));
    // A deleted slot makes sure that the free record chain has to survive the failure too.
    RemoveRow(c.inMemory, 17);
    const std::vector<std::string> before = Rows(c.inMemory);
    // Both attempts start from this definition, so the second one asks for exactly what the first
    // failed to do.
    const TTableDefinition old = Current(c.inMemory);
    std::vector<uint8_t> indexBefore;
    if (!c.inMemory) indexBefore = FileBytes(folder_.Path("items.IDX"));
    // The error is forced half-way through the records.
    callbacks_.Progress = [](int32_t percent) {
      // The error leaves the callback as an exception and passes through the restructuring, which
      // must undo its work on the way out.
      if (percent >= 50) RaiseEngineError(VELLUM_WRITEERR);
    };
    EXPECT_EQ(CodeOf([&] { Restructure(c.inMemory, c.change(old)); }), VELLUM_WRITEERR);
    // Cleared before the second attempt, which would otherwise fail in the same way.
    callbacks_.Progress = nullptr;
    EXPECT_EQ(Rows(c.inMemory), before);
    const TTableDefinition after = Current(c.inMemory);
    EXPECT_EQ(after.Fields.size(), old.Fields.size());
    EXPECT_EQ(after.SecondaryIndexes.size(), old.SecondaryIndexes.size());
    EXPECT_EQ(after.PrimaryIndex.Descending, old.PrimaryIndex.Descending);
    if (!c.inMemory) {
      const std::vector<uint8_t> indexAfter = FileBytes(folder_.Path("items.IDX"));
      ASSERT_GE(indexAfter.size(), 4096u);
      // As in the in-place test, the comparison leaves out the first 4096 bytes: all old index
      // pages must be unchanged behind them.
      EXPECT_TRUE(
          std::equal(indexBefore.begin() + 4096, indexBefore.end(), indexAfter.begin() + 4096));
    }
    EXPECT_TRUE(Problems(c.inMemory).empty());
    // Backups appear with a finished change only, so a failed one must leave none, on disk as well
    // as in memory.
    for (const char* backup : {"items.DBK", "items.IBK", "items.BBK"})
      EXPECT_FALSE(FileExists(backup, c.inMemory)) << backup;
    // The table still restructures afterwards.
    EXPECT_EQ(Restructure(c.inMemory, c.change(old)).Kind, c.kind);
    EXPECT_TRUE(Problems(c.inMemory).empty());
    EXPECT_EQ(Rows(c.inMemory).size(), before.size());
    // The name must be free again, because Create refuses an existing table in the next round.
    EXPECT_EQ(Dir(c.inMemory).DeleteTable("items", c.inMemory), 0);
    // Deleting the table leaves its backups on disk, and the next disk case would take them for
    // files of its failed attempt. A rebuild leaves no DBK; remove accepts a file that does not
    // exist.
    if (!c.inMemory)
      for (const char* backup : {"items.DBK", "items.IBK", "items.BBK"})
        std::filesystem::remove(folder_.Path(backup));
  }
}

TEST_F(TableRestructureTest, ProgressArrivesInStepsAndEndsAt100) {
  Create(true);
  AddRows(true, Numbered(1000));
  std::vector<int32_t> reported;
  callbacks_.Progress = [&](int32_t percent) { reported.push_back(percent); };
  TTableDefinition d = Current(true);
  d.Fields.push_back(MakeField(9, "extra", ftvInteger));
  Restructure(true, d);
  // No step was set, so the default of 20 percent applies to the 1000 records.
  EXPECT_EQ(reported, (std::vector<int32_t>{20, 40, 60, 80, 100}));

  reported.clear();
  session_->SetProgressSteps(30);
  d = Current(true);
  d.SecondaryIndexes = {MakeIndex("byname", {2}, false)};
  Restructure(true, d);
  // 100 is no multiple of 30, yet the last report still arrives as 100, so a caller can rely on it
  // as the end.
  EXPECT_EQ(reported, (std::vector<int32_t>{30, 60, 90, 100}));

  reported.clear();
  Restructure(true, Current(true));
  EXPECT_EQ(reported, (std::vector<int32_t>{100})) << "in place: only the final report";
}

}  // namespace
}  // namespace vellum
