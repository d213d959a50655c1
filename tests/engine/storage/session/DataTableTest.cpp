// Open tables in their directories: sharing and exclusive opens, file names, create, rename and
// delete, the missing index file, temporary names, record, read and write locks between
// openers (two sessions of this process, and two processes on a disk table), change counts,
// and directory transactions that roll back or commit the records, keys and headers.
//
// Nothing here goes through a cursor: records, memos and keys are written with the files' own
// operations, the way a post writes them.
#include "engine/storage/session/DataTable.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/blob/BlobBuffer.h"
#include "engine/storage/files/FileList.h"
#include "engine/storage/index/IndexKey.h"
#include "engine/storage/session/DataSession.h"
#include "engine/support/EngineError.h"
#include "engine/support/LittleEndian.h"
#include "tests/engine/storage/TableFixtures.h"

namespace vellum {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds from a steady clock, so a change of the system time can't disturb the waits
// measured below. The cast cuts off fractions: 249.9 ms counts as 249 and still falls below a
// bound of 250.
int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Turns an engine error into its code so that a test can compare it, with 0 for a call that raised
// nothing. Exceptions of other types pass through: in a forked child they end in the catch-all of
// RunPair.
template <typename F>
int RaisedCode(F&& f) {
  try {
    f();
  } catch (const EVellumEngineError& e) {
    return e.ErrorCode;
  }
  return 0;
}

// Reads the file from disk, past the engine's caches, so comparisons see what was really written.
// A path that can't be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadDiskFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The book table with a primary index on its auto-increment id, checked for creation.
TTableDefinition Book() {
  TTableDefinition book = testing::BookDefinition();
  CheckTableDefinition(book, "book");
  return book;
}

// The BLOB side of a cursor: changes by others are taken in through the table.
class TBlobSide : public TBlobCursor {
 public:
  explicit TBlobSide(TDataTable& table) : table_(table) {}
  TBlobFile& CursorBlobFile() override { return table_.BlobFile(); }
  bool CheckForChangesByOthers() override { return table_.CheckForChanges(); }

 private:
  // A reference without ownership: the table must stay open for as long as this object is used.
  TDataTable& table_;
};

// Makes a cursor for index 0, the primary key. The layout is worked out from the data file's field
// definitions, language and sort order, so that AddPage builds its key bytes in the form the index
// file expects.
TKeyCursor PrimaryCursor(TDataTable& table) {
  TKeyCursor cursor;
  TDataFile& data = table.DataFile();
  cursor.Layout =
      table.IndexFile().KeyLayoutOf(0, data.FieldDefs(), data.LanguageId(), data.SortId());
  return cursor;
}

// Returns a copy of the field's description. In the book table number 2 is the PDF name and 3 the
// memo; a number that isn't found is reported as a test failure and the default descriptor comes
// back.
TFieldDescriptor Field(TDataTable& table, uint16_t number) {
  TFieldDescriptor field;
  EXPECT_TRUE(table.DataFile().FieldDefByNumber(number, field));
  return field;
}

// The flush that ends a write: a shared table writes at once, an exclusive one only raises its
// change counts and writes when it is flushed or closed.
void FlushAfterWrite(TDataTable& table) {
  if (!table.Exclusive()) {
    table.FlushTable(false, true, false, true);
    return;
  }
  table.DataFile().MarkHeaderChanged();
  table.IndexFile().MarkHeaderChanged();
  if (table.HasBlobs()) table.BlobFile().MarkBlobHeaderChanged();
}

// Appends a page as a post does: a new record with the next auto-increment number, its PDF
// name, its memo in the BLOB file, its primary key, the raised record count and the flush that
// ends every write. Returns the record number.
int32_t AddPage(TDataTable& table, const std::string& pdf, const std::string& text) {
  // True if the lock is taken here, and only then is it given back at the end. A caller that
  // already holds the write lock, as the parent process does in the write lock test, must still
  // hold it afterwards.
  const bool locked = !table.WriteLocked();
  if (locked) table.WriteLock();
  TDataFile& data = table.DataFile();
  TRecord* record = data.AllocateRecord(nullptr);
  data.ClearRecord(record, true);
  // Copied while the record is held, because the number is still needed for the key and the return
  // value after the record has gone back to the cache.
  const int32_t n = record->RecordNumber;
  uint8_t* image = record->Image();
  const TFieldDescriptor pdfname = Field(table, 2);
  // A field begins with one byte that is set to 1 when it has a value, and the value itself
  // follows at Offset + 1. The same layout holds for the memo below, and the readers skip this
  // byte too.
  image[pdfname.Offset] = 1;
  std::memcpy(image + pdfname.Offset + 1, pdf.data(), pdf.size());
  const TFieldDescriptor memo = Field(table, 3);
  TBlobSide side(table);
  // First block 0 and stamp 0 describe a memo that has nothing stored yet. Text builds the same
  // kind of buffer, but from the numbers kept in the record.
  TBlobBuffer buffer(side, n, 3, 0, 0);
  buffer.SetBlobLength(static_cast<int32_t>(text.size()));
  buffer.WriteBytes(0, reinterpret_cast<const uint8_t*>(text.data()),
                    static_cast<int32_t>(text.size()));
  // The stamp is set before the save, and the same value goes into the record below, so that block
  // chain and record carry matching stamps when Text loads the memo.
  buffer.SetStamp(data.NextBlobStamp());
  buffer.SaveBlob();
  image[memo.Offset] = 1;
  // Must come after SaveBlob, since the buffer started out with block 0. The memo field holds no
  // text, just nine bytes: the flag at 0, the first block at 1 to 4 and the stamp at 5 to 8, both
  // little-endian.
  StoreLE<int32_t>(image + memo.Offset + 1, buffer.FirstBlock());
  StoreLE<int32_t>(image + memo.Offset + 5, buffer.Stamp());
  TKeyCursor cursor = PrimaryCursor(table);
  std::vector<uint8_t> key(cursor.Layout.keyLength);
  // The key is built from the record image, so the fields must be filled in and the record still
  // held at this point.
  BuildKey(cursor.Layout, std::span<const uint8_t>(image, data.RecordSize()), key.data());
  table.IndexFile().InsertKey(cursor, key.data(), n);
  // The index file keeps a record count of its own beside the keys. Inserting a key is a separate
  // step, so both are needed to keep the index in line with the data file; the tests check the two
  // numbers separately.
  table.IndexFile().IncRecordCount();
  // Marked while the record is still held. After the release neither the record nor the image
  // pointer may be used here.
  record->Modified = true;
  data.ReleaseRecord(record);
  FlushAfterWrite(table);
  if (locked) table.WriteUnlock();
  return n;
}

// Reads the name up to its first zero byte and copies it into a string before the record is
// released, because the image belongs to the cache.
std::string PdfName(TDataTable& table, int32_t n) {
  TRecord* record = table.DataFile().GetRecord(nullptr, n, TReadDirection::Forward, false, false);
  const std::string name(
      reinterpret_cast<const char*>(record->Image() + Field(table, 2).Offset + 1));
  table.DataFile().ReleaseRecord(record);
  return name;
}

// Follows the record to its memo: first block at + 1 and stamp at + 5, as AddPage stored them.
std::string Text(TDataTable& table, int32_t n) {
  TRecord* record = table.DataFile().GetRecord(nullptr, n, TReadDirection::Forward, false, false);
  const uint8_t* field = record->Image() + Field(table, 3).Offset;
  TBlobSide side(table);
  TBlobBuffer buffer(side, n, 3, LoadLE<int32_t>(field + 1), LoadLE<int32_t>(field + 5));
  // Block number and stamp have been read out by now, so the record can go back before the BLOB
  // file is read. The field pointer must not be used from here on.
  table.DataFile().ReleaseRecord(record);
  buffer.LoadBlob();
  // The length comes from the buffer and not from a terminator, so a zero byte in a text would be
  // kept.
  return std::string(reinterpret_cast<const char*>(buffer.Data()),
                     static_cast<size_t>(buffer.Length()));
}

// Asks the index for its number of keys, which is not the same as the record count the index file
// carries. Comparing both finds an index where just one of them was changed or rolled back.
int32_t KeyCount(TDataTable& table) {
  TKeyCursor cursor = PrimaryCursor(table);
  return table.IndexFile().KeyCount(cursor);
}

// What a transaction must leave alone or carry to the file.
struct TTableState {
  int32_t records;
  int32_t keys;
  int32_t indexRecordCount;
  int32_t blocks;
  int32_t dataChanges;
  int32_t indexChanges;
  int32_t blobChanges;
  // The defaulted comparison takes in each member, so one added here becomes part of the rollback
  // check without further work, provided StateOf fills it in.
  bool operator==(const TTableState&) const = default;
};

TTableState StateOf(TDataTable& table) {
  // Filled by position: the order must follow the struct, and as all members are int32_t the
  // compiler would accept two that are swapped. The table must have a BLOB file.
  return {table.DataFile().RecordCount(), KeyCount(table),         table.IndexFile().RecordCount(),
          table.BlobFile().BlockCount(),  table.DataChangeCount(), table.IndexChangeCount(),
          table.BlobChangeCount()};
}

class TScratch {
 public:
  TScratch() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, otherwise the folder would be made in the root directory.
    // The string can't be const, because mkdtemp writes the name it chose over the X characters.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vellum-tables-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    // The closing slash lets the tests append a file name directly, as in Path() + "book.DAT".
    path_ = pattern + "/";
  }
  ~TScratch() {
    // Passing an error code picks the overload that reports a failed removal instead of throwing,
    // which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Gives each test a freshly started engine, a session and an empty folder on disk. In-memory files
// live in the engine's registry and outlast the tables opened on them, so without the restart one
// test could find the tables of another.
class DataTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stop is needed because starting an engine that already runs changes nothing, and a
    // registry left by an earlier test would stay in use.
    StopEngine();
    StartEngine();
  }
  // Directories are closed before the engine stops, since stopping frees the registry their files
  // belong to. The loop takes index 0 because the list shrinks, and comes back to the same
  // directory if it was opened more than once: each close takes off one open.
  void TearDown() override {
    while (session_.DirectoryCount() > 0) session_.CloseDirectory(session_.Directory(0));
    StopEngine();
  }

  // The new table stays open and is exclusive to its creator, whatever a test needs later. To
  // share it, close it and open it again. The caller closes the returned table or leaves that to
  // the closing of its directory.
  TDataTable& Create(TDataDirectory& directory, const std::string& name, bool inMemory) {
    TDataTable* table = nullptr;
    EXPECT_EQ(directory.CreateTable(name, inMemory, false, Book(), table), 0);
    return *table;
  }
  TDataTable& Open(TDataDirectory& directory, const std::string& name, bool inMemory,
                   bool exclusive = false) {
    TDataTable* table = nullptr;
    // A table that is in use is refused through a negative result such as -VELLUM_OSEACCES, while
    // a missing or damaged table raises an exception. The result 0 therefore means that the table
    // is open.
    EXPECT_EQ(directory.OpenTable(name, inMemory, false, exclusive, table), 0);
    return *table;
  }
  // A disk table of three pages, closed again.
  void MakeDiskBook(TDataDirectory& directory) {
    TDataTable& book = Create(directory, "book", false);
    // The texts differ in length and letter, so a mixed-up memo shows at once: page 1 has 100
    // times 'b', page 2 has 200 times 'c' and page 3 has 300 times 'd'.
    for (int i = 1; i <= 3; ++i)
      AddPage(book, "page" + std::to_string(i) + ".pdf", std::string(100 * i, 'a' + i));
    directory.CloseTable(book, false);
  }

  TDataSession session_;
  TScratch scratch_;
};

TEST(TableFileName, ExtensionIsReplacedOrAppended) {
  // Blanks around the name are dropped and the case of the base name is kept. A table extension is
  // replaced in either case, so "Book.dat" becomes "Book.BLB", but another ending belongs to the
  // name: "my.book" gets ".DAT" appended.
  struct {
    const char* folder;
    const char* name;
    std::string_view extension;
    const char* expected;
  } cases[] = {
      {"", "book", kDataExtension, "book.DAT"},
      {"", "  book ", kIndexExtension, "book.IDX"},
      {"/data/", "Book.dat", kBlobExtension, "/data/Book.BLB"},
      {"/data/", "pages.DAT", kIndexBackupExtension, "/data/pages.IBK"},
      {"", "my.book", kDataExtension, "my.book.DAT"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TableFileName(c.folder, c.name, c.extension), c.expected) << c.name;
}

TEST_F(DataTableTest, OpensShareOneTableAndExclusiveOpensAreRefused) {
  TDataDirectory& memory = session_.OpenDirectory("Memory", "");
  TDataTable& created = Create(memory, "book", true);
  EXPECT_TRUE(created.IsOpen());
  EXPECT_TRUE(created.Exclusive());
  EXPECT_EQ(created.OpenCount(), 1);
  TDataTable* other = nullptr;
  // The creator still holds the table exclusively, so even a shared open is refused. That it is
  // refused at all shows that "BOOK" was taken for "book".
  EXPECT_EQ(memory.OpenTable("BOOK", true, false, false, other), -VELLUM_OSEACCES);
  memory.CloseTable(created, false);
  // The last close removes the table object from the directory, but the in-memory files stay, as
  // the next check shows.
  EXPECT_EQ(memory.TableCount(), 0);
  EXPECT_TRUE(memory.TableExists("book", true));
  // Memory and disk are searched separately: the same name asked for as a disk table isn't found.
  EXPECT_FALSE(memory.TableExists("book", false));

  TDataTable& first = Open(memory, "book", true);
  TDataTable& second = Open(memory, " Book ", true);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.OpenCount(), 2);
  EXPECT_FALSE(first.Exclusive());
  // Here the refusal works the other way round: shared openers keep out an exclusive open, and a
  // create as well, because it would empty the files under them.
  EXPECT_EQ(memory.OpenTable("book", true, false, true, other), -VELLUM_OSEACCES);
  EXPECT_EQ(memory.CreateTable("book", true, false, Book(), other), -VELLUM_OSEACCES);
  // Both references name one object with an open count of 2, so this close just lowers the count
  // and the table stays usable through the other.
  memory.CloseTable(first, false);
  EXPECT_TRUE(second.IsOpen());
  EXPECT_EQ(memory.TableCount(), 1);
  memory.CloseTable(second, false);
  EXPECT_EQ(memory.TableCount(), 0);

  // Another session's "Memory" reaches the same in-memory files.
  TDataSession otherSession;
  TDataDirectory& shared = otherSession.OpenDirectory("memory", "");
  TDataTable* again = nullptr;
  ASSERT_EQ(shared.OpenTable("book", true, false, false, again), 0);
  EXPECT_EQ(again->DataFile().FieldCount(), 3);
  // The table was not closed by itself; closing its directory closes it too.
  otherSession.CloseDirectory(shared);
}

// In memory a table name folds the windows-1252 letters as the registry folds the names of
// its files: "\xE9t\xE9" and "\xC9T\xC9" (ete and ETE with acute accents) are one file, so they
// must be one table object, and an open table must be found by either spelling.
TEST_F(DataTableTest, AccentedCapitalsNameTheSameInMemoryTable) {
  // The escape ends before the t because that is no hexadecimal digit. A letter from a to f in
  // this place would be read as part of the number.
  const std::string small = "\xE9t\xE9";
  const std::string capital = "\xC9T\xC9";
  TDataDirectory& memory = session_.OpenDirectory("Memory", "");
  TDataTable& created = Create(memory, small, true);
  AddPage(created, "one.pdf", "first page");
  TDataTable* other = nullptr;
  EXPECT_EQ(memory.OpenTable(capital, true, false, false, other), -VELLUM_OSEACCES);
  memory.CloseTable(created, false);

  TDataTable& first = Open(memory, small, true);
  TDataTable& second = Open(memory, " " + capital + " ", true);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.OpenCount(), 2);
  EXPECT_EQ(memory.TableCount(), 1);
  // Delete, rename and create each look for an open table before they touch the files. If one of
  // them compared names byte by byte, it would miss the open table and change files that are in
  // use.
  EXPECT_EQ(memory.DeleteTable(capital, true), -VELLUM_OSEACCES);
  EXPECT_EQ(memory.RenameTable(capital, "pages", false, true), -VELLUM_OSEACCES);
  EXPECT_EQ(memory.CreateTable(capital, true, false, Book(), other), -VELLUM_OSEACCES);
  EXPECT_EQ(PdfName(second, 1), "one.pdf");
  memory.CloseTable(first, false);
  memory.CloseTable(second, false);
  EXPECT_EQ(memory.TableCount(), 0);

  // Closed, the table is still found by the other spelling, and moves whole.
  EXPECT_TRUE(memory.TableExists(capital, true));
  ASSERT_EQ(memory.RenameTable(capital, "pages", false, true), 0);
  EXPECT_FALSE(memory.TableExists(small, true));
  TDataTable& renamed = Open(memory, "PAGES", true);
  EXPECT_EQ(PdfName(renamed, 1), "one.pdf");
  memory.CloseTable(renamed, false);
  // The table gets its accented name back in small letters and is deleted by the capitals, so a
  // name given by a rename has to fold like one given at creation.
  ASSERT_EQ(memory.RenameTable("pages", small, false, true), 0);
  ASSERT_EQ(memory.DeleteTable(capital, true), 0);
  EXPECT_FALSE(memory.TableExists(small, true));
}

TEST_F(DataTableTest, CreatingAClosedInMemoryTableAgainEmptiesIt) {
  TDataDirectory& memory = session_.OpenDirectory("Memory", "");
  TDataTable& book = Create(memory, "book", true);
  AddPage(book, "one.pdf", "first page");
  AddPage(book, "two.pdf", std::string(500, 'x'));
  memory.CloseTable(book, false);

  TDataTable& reopened = Open(memory, "book", true);
  EXPECT_EQ(reopened.DataFile().RecordCount(), 2);
  EXPECT_EQ(KeyCount(reopened), 2);
  EXPECT_EQ(PdfName(reopened, 2), "two.pdf");
  EXPECT_EQ(Text(reopened, 2), std::string(500, 'x'));
  memory.CloseTable(reopened, false);

  // The closed table's files are still registered. Creating it again must empty these entries and
  // use them, and not add a second set under the same name, so the count has to stay equal.
  const size_t files = FileList()->Count();
  TDataTable& recreated = Create(memory, "book", true);
  EXPECT_EQ(FileList()->Count(), files);
  EXPECT_EQ(recreated.DataFile().RecordCount(), 0);
  EXPECT_EQ(KeyCount(recreated), 0);
  EXPECT_EQ(recreated.BlobFile().BlockCount(), 0);
  memory.CloseTable(recreated, false);
}

TEST_F(DataTableTest, RenameAndDeleteRefuseAnOpenTableAndMoveEveryFile) {
  TDataDirectory& disk = session_.OpenDirectory("data", scratch_.Path());
  TDataTable& book = Create(disk, "book", false);
  AddPage(book, "one.pdf", "text");
  // The session's own open is enough for a refusal: files may move or vanish only once nobody uses
  // the table.
  EXPECT_EQ(disk.RenameTable("book", "pages", false, false), -VELLUM_OSEACCES);
  EXPECT_EQ(disk.DeleteTable("book", false), -VELLUM_OSEACCES);
  disk.CloseTable(book, false);

  ASSERT_EQ(disk.RenameTable("book", "pages", false, false), 0);
  EXPECT_FALSE(disk.TableExists("book", false));
  EXPECT_TRUE(disk.TableExists("pages", false));
  for (const char* file : {"pages.DAT", "pages.IDX", "pages.BLB"})
    EXPECT_TRUE(std::filesystem::exists(scratch_.Path() + file)) << file;

  // To the backup names: a stale backup on disk gives way.
  std::ofstream(scratch_.Path() + "pages.DBK") << "stale";
  // The third argument asks for the backup extensions, which is why old and new name may be equal:
  // pages.DAT becomes pages.DBK, pages.IDX becomes pages.IBK and pages.BLB becomes pages.BBK.
  ASSERT_EQ(disk.RenameTable("pages", "pages", true, false), 0);
  for (const char* file : {"pages.DBK", "pages.IBK", "pages.BBK"})
    EXPECT_TRUE(std::filesystem::exists(scratch_.Path() + file)) << file;
  // The stale file held 5 bytes, so a larger one must be the renamed data file.
  EXPECT_GT(std::filesystem::file_size(scratch_.Path() + "pages.DBK"), 5u);
  EXPECT_FALSE(disk.TableExists("pages", false));

  // A new name with a folder of its own is used as it is.
  std::filesystem::rename(scratch_.Path() + "pages.DBK", scratch_.Path() + "back.DAT");
  std::filesystem::rename(scratch_.Path() + "pages.IBK", scratch_.Path() + "back.IDX");
  std::filesystem::rename(scratch_.Path() + "pages.BBK", scratch_.Path() + "back.BLB");
  std::filesystem::create_directory(scratch_.Path() + "sub");
  ASSERT_EQ(disk.RenameTable("back", scratch_.Path() + "sub/moved", false, false), 0);
  TDataDirectory& sub = session_.OpenDirectory("sub", scratch_.Path() + "sub");
  EXPECT_TRUE(sub.TableExists("moved", false));
  TDataTable& moved = Open(sub, "moved", false);
  // Reading the memo needs the data file and the BLOB file together, so this shows that both
  // arrived in the new folder.
  EXPECT_EQ(Text(moved, 1), "text");
  sub.CloseTable(moved, false);

  ASSERT_EQ(sub.DeleteTable("moved", false), 0);
  EXPECT_TRUE(std::filesystem::is_empty(scratch_.Path() + "sub"));
  // Deleting what isn't there gives a negative result, unlike opening it, which raises the error.
  EXPECT_EQ(sub.DeleteTable("moved", false), -VELLUM_OSENOENT);
}

TEST_F(DataTableTest, AMissingIndexFileIsMadeAnewAndAsksForARebuild) {
  TDataDirectory& disk = session_.OpenDirectory("data", scratch_.Path());
  MakeDiskBook(disk);
  std::filesystem::remove(scratch_.Path() + "book.IDX");

  TDataTable& book = Open(disk, "book", false);
  EXPECT_TRUE(book.NeedsIndexRebuild());
  EXPECT_TRUE(std::filesystem::exists(scratch_.Path() + "book.IDX"));
  // The new index file knows nothing of the table's records: no keys and a count of 0, beside 3
  // records in the data file. That gap is what the rebuild request stands for.
  EXPECT_EQ(book.IndexFile().SecondaryCount(), 0);
  EXPECT_EQ(book.IndexFile().RecordCount(), 0);
  EXPECT_EQ(book.DataFile().RecordCount(), 3);
  EXPECT_EQ(PdfName(book, 3), "page3.pdf");
  // The new file is shared like the rest of the table: a second session opens it too.
  TDataSession other;
  TDataTable* second = nullptr;
  ASSERT_EQ(
      other.OpenDirectory("data", scratch_.Path()).OpenTable("book", false, false, false, second),
      0);
  // By now the index file exists, so this opener finds nothing missing. The request belongs to the
  // table object that made the file and is not stored, which is also why it is gone after the
  // reopen below.
  EXPECT_FALSE(second->NeedsIndexRebuild());
  other.CloseDirectory(second->Directory());
  disk.CloseTable(book, false);

  TDataTable& again = Open(disk, "book", false);
  EXPECT_FALSE(again.NeedsIndexRebuild());
  disk.CloseTable(again, false);
}

TEST_F(DataTableTest, AFailedOpenLeavesTheDirectoryAsItWas) {
  TDataDirectory& disk = session_.OpenDirectory("data", scratch_.Path());
  TDataTable* table = nullptr;
  EXPECT_EQ(RaisedCode([&] { disk.OpenTable("nothing", false, false, false, table); }),
            VELLUM_OSENOENT);
  EXPECT_EQ(disk.TableCount(), 0);
  // A data file that is not a table.
  std::ofstream(scratch_.Path() + "junk.DAT") << std::string(200, 'j');
  // Just some error is asked for here, whichever check turns the file down first.
  EXPECT_NE(RaisedCode([&] { disk.OpenTable("junk", false, false, false, table); }), 0);
  EXPECT_EQ(disk.TableCount(), 0);
  // The files opened on the way to the failure must be given back too, or they would stay
  // registered with no table to close them.
  EXPECT_EQ(FileList()->Count(), 0u);
}

TEST_F(DataTableTest, TempTableNamesUseFiveDigitsOfTheThreadAndSkipTakenNames) {
  TDataDirectory& memory = session_.OpenDirectory("Memory", "");
  // The name is made of the first five digits of the number, without its sign, and a counter that
  // starts at 0: 1234567 gives 12345 and then 0. A shorter number is not padded, so 42 gives 420.
  EXPECT_EQ(memory.TempTableName(true, 1234567), "123450.DAT");
  EXPECT_EQ(memory.TempTableName(true, -98765), "987650.DAT");
  EXPECT_EQ(memory.TempTableName(true, 42), "420.DAT");
  TDataTable& taken = Create(memory, "123450.DAT", true);
  // The name with counter 0 is taken by the table just created, so the counter moves on to 1.
  EXPECT_EQ(memory.TempTableName(true, 1234567), "123451.DAT");
  EXPECT_EQ(memory.TempTableName(false, 1234567), "123450.DAT");  // another kind of file
  memory.CloseTable(taken, false);

  // Without a number the calling thread's id is used, cut to five digits in the same way.
  const std::string digits = std::to_string(::gettid()).substr(0, 5);
  EXPECT_EQ(memory.TempTableName(true), digits + "0.DAT");
}

TEST_F(DataTableTest, ATemporaryTableGoesWithItsLastClose) {
  TDataDirectory& memory = session_.OpenDirectory("Memory", "");
  const std::string name = memory.TempTableName(true);
  TDataTable* temp = nullptr;
  ASSERT_EQ(memory.CreateTable(name, true, true, Book(), temp), 0);
  EXPECT_TRUE(temp->Temporary());
  AddPage(*temp, "scratch.pdf", "a page nobody keeps");
  EXPECT_TRUE(memory.TableExists(name, true));
  memory.CloseTable(*temp, true);
  EXPECT_EQ(memory.TableCount(), 0);
  EXPECT_FALSE(memory.TableExists(name, true));
  // An ordinary in-memory table would leave its files registered after the last close. For a
  // temporary one the registry has to be empty again.
  EXPECT_EQ(FileList()->Count(), 0u);
}

TEST_F(DataTableTest, EmptyingATableEmptiesItsThreeFiles) {
  TDataDirectory& disk = session_.OpenDirectory("data", scratch_.Path());
  MakeDiskBook(disk);
  const auto sizeOf = [&](const char* file) {
    return std::filesystem::file_size(scratch_.Path() + file);
  };
  // Taken while the table is closed, so that all of its pages are in the file.
  const auto dataSize = sizeOf("book.DAT");
  TDataTable& book = Open(disk, "book", false, true);
  book.EmptyTable();
  EXPECT_EQ(book.DataFile().RecordCount(), 0);
  EXPECT_EQ(KeyCount(book), 0);
  EXPECT_EQ(book.BlobFile().BlockCount(), 0);
  disk.CloseTable(book, false);
  EXPECT_LT(sizeOf("book.DAT"), dataSize);
  // The index and BLOB files shrink to their bare headers. For the data file the test asks just
  // for a smaller size than with three records.
  EXPECT_EQ(sizeOf("book.IDX"), static_cast<uintmax_t>(kIndexHeaderSize));
  EXPECT_EQ(sizeOf("book.BLB"), static_cast<uintmax_t>(kBlobHeaderSize));
  TDataTable& again = Open(disk, "book", false);
  EXPECT_EQ(again.DataFile().RecordCount(), 0);
  // Record numbers start again at 1, so nothing of the three deleted records is left in the count.
  EXPECT_EQ(AddPage(again, "fresh.pdf", "the first page again"), 1);
  disk.CloseTable(again, false);
}

TEST_F(DataTableTest, BackupAndRestoreOfTheIndexFile) {
  TDataDirectory& disk = session_.OpenDirectory("data", scratch_.Path());
  MakeDiskBook(disk);
  TDataTable& book = Open(disk, "book", false, true);
  book.BackupIndex();
  const std::string backup = scratch_.Path() + "book.IBK";
  EXPECT_EQ(ReadDiskFile(backup), ReadDiskFile(scratch_.Path() + "book.IDX"));
  book.IndexFile().EmptyIndexes();
  // The emptied index is written to disk first, so that the restore has a real difference to undo.
  book.FlushTable(false, false, false);
  EXPECT_EQ(KeyCount(book), 0);

  // Puts the backup in place of the current index and removes it afterwards; the call further
  // down, with both arguments turned round, does neither.
  book.RestoreIndex(false, true);
  EXPECT_FALSE(std::filesystem::exists(backup));
  // The table's buffers still describe the emptied index. They must be dropped so that the next
  // count is read from the restored file.
  book.DiscardBuffers(true, true);
  EXPECT_EQ(KeyCount(book), 3);
  EXPECT_EQ(book.IndexFile().RecordCount(), 3);

  book.BackupIndex();
  book.RestoreIndex(true, false);  // keep the current index and the backup
  EXPECT_TRUE(std::filesystem::exists(backup));
  disk.CloseTable(book, false);
}

TEST_F(DataTableTest, RecordLocksBetweenSessionsAndTheirReleaseAtTheTransactionEnd) {
  TDataDirectory& disk = session_.OpenDirectory("data", scratch_.Path());
  MakeDiskBook(disk);
  TDataTable& mine = Open(disk, "book", false);
  TDataSession otherSession;
  // With no retries a refused lock fails at once. The defaults, 15 retries 100 ms apart, would add
  // about 1.5 seconds to each attempt expected to fail.
  otherSession.SetLockRetryCount(0);
  TDataDirectory& otherDisk = otherSession.OpenDirectory("data", scratch_.Path());
  TDataTable* theirs = nullptr;
  ASSERT_EQ(otherDisk.OpenTable("book", false, false, false, theirs), 0);

  // Record numbers start at 1, so 0 is turned down like a lock that can't be had. In the same way
  // an unlock of a record that isn't held is an error and not ignored.
  EXPECT_EQ(RaisedCode([&] { mine.LockRecord(0); }), VELLUM_RECLOCKFAILED);
  EXPECT_EQ(RaisedCode([&] { mine.UnlockRecord(2); }), VELLUM_UNLOCKFAILED);
  // False doesn't mean that the lock failed, for a failure raises an error. The next line shows
  // that the record is held.
  EXPECT_FALSE(mine.LockRecord(2));
  EXPECT_TRUE(mine.LockedRecords().IsIncluded(2));
  EXPECT_EQ(RaisedCode([&] { theirs->LockRecord(2); }), VELLUM_RECLOCKFAILED);
  EXPECT_FALSE(theirs->LockRecord(3));
  theirs->UnlockRecord(3);
  // The read slot taken for the attempt is given back with it: writers are not kept out.
  EXPECT_FALSE(mine.ReadLocked(1));
  EXPECT_FALSE(theirs->ReadLocked(1));

  // Inside a transaction an unlock only marks the record; the lock ends with the transaction.
  disk.StartTransaction();
  EXPECT_TRUE(mine.TransactionLocked());
  EXPECT_FALSE(mine.LockRecord(2));  // held already: not locked twice
  mine.UnlockRecord(2);
  EXPECT_TRUE(mine.ReleaseMarkedRecords().IsIncluded(2));
  // The record is still refused to others after the unlock, because they could otherwise read or
  // change a row whose new contents may yet be rolled back.
  EXPECT_EQ(RaisedCode([&] { theirs->LockRecord(2); }), VELLUM_RECLOCKFAILED);
  disk.Commit();
  // The commit frees the record because it was marked for release by the earlier unlock.
  EXPECT_FALSE(mine.LockedRecords().IsIncluded(2));
  EXPECT_FALSE(theirs->LockRecord(2));
  theirs->UnlockRecord(2);

  // Closing releases what an opener still holds.
  EXPECT_FALSE(mine.LockRecord(1));
  disk.CloseTable(mine, false);
  EXPECT_FALSE(theirs->LockRecord(1));
  otherSession.CloseDirectory(otherDisk);
}

// Nobody else can have an exclusive table open, and a read-only one can't be written, so lock
// calls do nothing. The lock queries stay false as well, so code must not take them as proof that
// a lock call was left out.
TEST_F(DataTableTest, ExclusiveAndReadOnlyTablesTakeNoLocks) {
  TDataDirectory& disk = session_.OpenDirectory("data", scratch_.Path());
  MakeDiskBook(disk);
  TDataTable& book = Open(disk, "book", false, true);
  EXPECT_FALSE(book.LockRecord(0));  // no-op, not even the check of the number
  EXPECT_FALSE(book.ReadLock());
  EXPECT_FALSE(book.WriteLock());
  EXPECT_FALSE(book.ReadLocked());
  EXPECT_FALSE(book.WriteLocked());
  disk.CloseTable(book, false);

  // The permissions are changed while the table is closed and on all three files. The next open
  // then has to settle for reading, although nothing in the call asks for that.
  for (const char* file : {"book.DAT", "book.IDX", "book.BLB"})
    std::filesystem::permissions(scratch_.Path() + file, std::filesystem::perms::owner_read);
  TDataTable& readOnly = Open(disk, "book", false);
  EXPECT_TRUE(readOnly.ReadOnlyAttribute());
  EXPECT_TRUE(readOnly.ReadOnly());
  EXPECT_FALSE(readOnly.ReadLock());
  EXPECT_FALSE(readOnly.LockRecord(1));
  EXPECT_EQ(readOnly.DataFile().RecordCount(), 3);
  disk.CloseTable(readOnly, false);
}

TEST_F(DataTableTest, ReadAndWriteLocksSeeChangesByOthers) {
  TDataDirectory& disk = session_.OpenDirectory("data", scratch_.Path());
  MakeDiskBook(disk);
  TDataTable& reader = Open(disk, "book", false);
  TDataSession otherSession;
  TDataDirectory& otherDisk = otherSession.OpenDirectory("data", scratch_.Path());
  TDataTable* writer = nullptr;
  ASSERT_EQ(otherDisk.OpenTable("book", false, false, false, writer), 0);

  // The results of ReadLock and WriteLock tell whether changes by others were taken in, not
  // whether the lock was had. Nothing was written since the open, so it is false here.
  EXPECT_FALSE(reader.ReadLock());
  EXPECT_TRUE(reader.ReadLocked());
  EXPECT_FALSE(reader.ReadLock());  // held already
  // The reader's own write lock is not kept out by its read slots.
  EXPECT_FALSE(reader.WriteLock());
  // While the write lock is held it stands in place of the read lock; the unlock brings the read
  // lock back, so the reader's own nesting stays intact.
  EXPECT_FALSE(reader.ReadLocked());
  reader.WriteUnlock();
  EXPECT_TRUE(reader.ReadLocked());
  reader.ReadUnlock();
  // Reading the record now puts it into the reader's cache. The check for "Page1.pdf" further down
  // would fail if that copy were still used after the change.
  EXPECT_EQ(PdfName(reader, 1), "page1.pdf");  // cached now

  AddPage(*writer, "page4.pdf", "written by the other session");
  // Taken without a lock, so it still shows the reader's old view with three pages. Taking the
  // read lock compares the change counts, drops what is out of date and reports true.
  const TTableState before = StateOf(reader);
  EXPECT_TRUE(reader.ReadLock());
  EXPECT_NE(StateOf(reader), before);
  EXPECT_EQ(reader.DataFile().RecordCount(), 4);
  EXPECT_EQ(KeyCount(reader), 4);
  EXPECT_EQ(Text(reader, 4), "written by the other session");
  // The changes were taken in with the lock, so a second look finds nothing new.
  EXPECT_FALSE(reader.CheckForChanges());
  reader.ReadUnlock();

  // A change of the records alone is seen through the data header.
  EXPECT_FALSE(writer->WriteLock());
  TRecord* record = writer->DataFile().GetRecord(nullptr, 1, TReadDirection::Forward, false, false);
  // Offset + 1 is the first character of the name, after the flag byte: "page1.pdf" becomes
  // "Page1.pdf". No key, memo or count is touched.
  record->Image()[Field(*writer, 2).Offset + 1] = 'P';
  record->Modified = true;
  writer->DataFile().ReleaseRecord(record);
  writer->FlushTable(false, true, false);
  writer->WriteUnlock();
  // The write lock takes in changes as the read lock does, so that a writer never builds on an old
  // copy of the table.
  EXPECT_TRUE(reader.WriteLock());
  EXPECT_EQ(PdfName(reader, 1), "Page1.pdf");
  reader.WriteUnlock();
  otherSession.CloseDirectory(otherDisk);
  disk.CloseTable(reader, false);
}

// ---- Transactions -----------------------------------------------------------------------------

struct TTransactionCase {
  // Becomes the end of the test's name, so it must be unique among the cases and made of letters,
  // digits or underscores, as GoogleTest requires.
  const char* name;
  bool inMemory;
  bool exclusive;
};

class DataTableTransactionTest : public DataTableTest,
                                 public ::testing::WithParamInterface<TTransactionCase> {
 protected:
  // Each call opens the directory once more, so a test calls it once and keeps the reference. A
  // second call makes sense after the directory was closed.
  TDataDirectory& Directory() {
    return GetParam().inMemory ? session_.OpenDirectory("Memory", "")
                               : session_.OpenDirectory("data", scratch_.Path());
  }
  // The table with three pages, open as the case says; the caches hold at most four records
  // and blocks, so a transaction of many pages overflows them.
  TDataTable& Book(TDataDirectory& directory) {
    // Inside this class the name Book means this method and hides the free function. Create
    // belongs to the base class and still uses the free one for its definition.
    session_.DataCacheRecords = 4;
    session_.BlobCacheBlocks = 4;
    TDataTable& created = Create(directory, "book", GetParam().inMemory);
    for (int i = 1; i <= 3; ++i)
      AddPage(created, "page" + std::to_string(i) + ".pdf", std::string(100 * i, 'a' + i));
    directory.CloseTable(created, false);
    // A table fresh from Create is exclusive in all cases. Closing it and opening it again is what
    // gives the shared or exclusive kind the case asks for.
    return Open(directory, "book", GetParam().inMemory, GetParam().exclusive);
  }
  std::vector<std::vector<uint8_t>> DiskFiles() {
    // The in-memory cases return an empty list, so the file comparisons carry weight in the two
    // disk cases.
    std::vector<std::vector<uint8_t>> files;
    if (!GetParam().inMemory)
      for (const char* file : {"book.DAT", "book.IDX", "book.BLB"})
        files.push_back(ReadDiskFile(scratch_.Path() + file));
    return files;
  }
  void AddPages(TDataTable& table, int count) {
    for (int i = 0; i < count; ++i)
      AddPage(table, "new" + std::to_string(i) + ".pdf", std::string(300, 'n'));
  }
};

TEST_P(DataTableTransactionTest, RollbackLeavesRecordsKeysAndHeadersAsTheyWere) {
  TDataDirectory& directory = Directory();
  TDataTable& book = Book(directory);
  // Holds the change counts as well as the sizes, so the rollback must also take back what the
  // exclusive flushes raised.
  const TTableState before = StateOf(book);
  const auto filesBefore = DiskFiles();

  directory.StartTransaction();
  EXPECT_TRUE(directory.InTransaction());
  EXPECT_TRUE(book.InTransaction());
  AddPages(book, 20);
  // Records change too: the first page gets another name.
  book.WriteLock();
  TRecord* record = book.DataFile().GetRecord(nullptr, 1, TReadDirection::Forward, false, false);
  // Changes an old record beside the new ones: "page1.pdf" becomes "Xage1.pdf". Cutting off the
  // added records alone would not undo this.
  record->Image()[Field(book, 2).Offset + 1] = 'X';
  record->Modified = true;
  book.DataFile().ReleaseRecord(record);
  FlushAfterWrite(book);
  book.WriteUnlock();
  // Three pages from the start and 20 added ones. The table's own reads see the uncommitted state.
  EXPECT_EQ(book.DataFile().RecordCount(), 23);
  EXPECT_EQ(KeyCount(book), 23);
  EXPECT_EQ(Text(book, 23), std::string(300, 'n'));
  // Reads between the writes find the caches full of changed records and blocks.
  EXPECT_EQ(PdfName(book, 1), "Xage1.pdf");
  for (int32_t n = 2; n <= 3; ++n) EXPECT_EQ(Text(book, n), std::string(100 * n, 'a' + n));
  EXPECT_EQ(DiskFiles(), filesBefore);  // nothing reached the files

  directory.Rollback();
  EXPECT_FALSE(directory.InTransaction());
  EXPECT_FALSE(book.InTransaction());
  EXPECT_FALSE(book.TransactionLocked());
  EXPECT_EQ(StateOf(book), before);
  EXPECT_EQ(PdfName(book, 1), "page1.pdf");
  EXPECT_EQ(Text(book, 3), std::string(300, 'd'));
  EXPECT_EQ(DiskFiles(), filesBefore);

  // The table goes on from there.
  AddPage(book, "after.pdf", "after the rollback");
  // The new page gets number 4. If counts or free blocks of the lost 20 pages had survived the
  // rollback, the number or the text read next would be wrong.
  EXPECT_EQ(book.DataFile().RecordCount(), 4);
  EXPECT_EQ(Text(book, 4), "after the rollback");
  directory.CloseTable(book, false);
}

TEST_P(DataTableTransactionTest, CommitCarriesTheChangesToTheFiles) {
  TDataDirectory& directory = Directory();
  TDataTable& book = Book(directory);
  const TTableState before = StateOf(book);
  directory.StartTransaction();
  // The counts run from 3 to 8 here and to 13 after the second batch, which is written after a
  // read from the middle of the transaction.
  AddPages(book, 5);
  // A read that misses the caches asks for changes by others: under the transaction lock there
  // can be none, and the uncommitted pages stay.
  EXPECT_EQ(Text(book, 2), std::string(200, 'c'));
  EXPECT_FALSE(book.CheckForChanges());
  EXPECT_EQ(book.DataFile().RecordCount(), 8);
  AddPages(book, 5);
  directory.Commit();
  EXPECT_FALSE(book.InTransaction());
  EXPECT_FALSE(book.WriteLocked());
  EXPECT_FALSE(book.TransactionLocked());
  EXPECT_EQ(book.DataFile().RecordCount(), 13);
  // Other openers notice a write by its change counts, so a commit that left them unchanged would
  // stay unseen by them.
  EXPECT_GT(book.DataChangeCount(), before.dataChanges);
  EXPECT_GT(book.IndexChangeCount(), before.indexChanges);

  // Another session reads the files as they are now.
  TDataSession otherSession;
  TDataDirectory& other = GetParam().inMemory ? otherSession.OpenDirectory("Memory", "")
                                              : otherSession.OpenDirectory("data", scratch_.Path());
  // Closed before the other session opens it, since in the exclusive cases that open would be
  // refused.
  directory.CloseTable(book, false);
  TDataTable* check = nullptr;
  ASSERT_EQ(other.OpenTable("book", GetParam().inMemory, false, false, check), 0);
  EXPECT_EQ(check->DataFile().RecordCount(), 13);
  EXPECT_EQ(KeyCount(*check), 13);
  EXPECT_EQ(check->IndexFile().RecordCount(), 13);
  // The second batch has the numbers 9 to 13 and the names new0 to new4, so record 13 is
  // "new4.pdf".
  EXPECT_EQ(PdfName(*check, 13), "new4.pdf");
  EXPECT_EQ(Text(*check, 13), std::string(300, 'n'));
  otherSession.CloseDirectory(other);
}

TEST_P(DataTableTransactionTest, TablesClosedOrOpenedInsideATransactionFollowIt) {
  TDataDirectory& directory = Directory();
  TDataTable& book = Book(directory);
  const TTableState before = StateOf(book);
  directory.StartTransaction();
  AddPages(book, 2);
  // A close inside the transaction keeps the table for the transaction's end.
  directory.CloseTable(book, false);
  ASSERT_EQ(directory.TableCount(), 1);
  EXPECT_TRUE(book.IsOpen());
  // Nobody has the table open any more, but the object holds the uncommitted pages and must live
  // until the transaction ends.
  EXPECT_EQ(book.OpenCount(), 0);
  // Opened again inside, it is the same table with its uncommitted pages; an exclusive table
  // stays in use until the transaction ends.
  TDataTable* again = nullptr;
  const int32_t reopened = directory.OpenTable("book", GetParam().inMemory, false, false, again);
  if (GetParam().exclusive) {
    EXPECT_EQ(reopened, -VELLUM_OSEACCES);
  } else {
    ASSERT_EQ(reopened, 0);
    EXPECT_EQ(again, &book);
    EXPECT_EQ(again->DataFile().RecordCount(), 5);
    directory.CloseTable(*again, false);
  }
  directory.Rollback();
  // With no opener left, the end of the transaction frees the table. The reference to it must not
  // be used after this.
  EXPECT_EQ(directory.TableCount(), 0);

  TDataTable& afterwards = Open(directory, "book", GetParam().inMemory);
  EXPECT_EQ(StateOf(afterwards).records, before.records);
  EXPECT_EQ(StateOf(afterwards).keys, before.keys);
  // A table opened while the directory is in a transaction joins it.
  directory.CloseTable(afterwards, false);
  directory.StartTransaction();
  TDataTable& joined = Open(directory, "book", GetParam().inMemory);
  EXPECT_TRUE(joined.InTransaction());
  AddPages(joined, 1);
  directory.CloseTable(joined, false);
  directory.Commit();
  EXPECT_EQ(directory.TableCount(), 0);  // closed and freed with the commit
  TDataTable& committed = Open(directory, "book", GetParam().inMemory);
  // Three pages and the one added by the joined table: its close before the commit did not lose
  // the page.
  EXPECT_EQ(committed.DataFile().RecordCount(), 4);
  directory.CloseTable(committed, false);
}

TEST_P(DataTableTransactionTest, ClosingTheDirectoryRollsBack) {
  TDataDirectory& directory = Directory();
  TDataTable& book = Book(directory);
  const auto filesBefore = DiskFiles();
  directory.StartTransaction();
  AddPages(book, 5);
  // The transaction is still open and its table too. The close has to undo the one and free the
  // other, and both references are dead afterwards.
  session_.CloseDirectory(directory);
  EXPECT_EQ(session_.DirectoryCount(), 0);
  EXPECT_EQ(DiskFiles(), filesBefore);
  TDataDirectory& again = Directory();
  TDataTable& check = Open(again, "book", GetParam().inMemory);
  EXPECT_EQ(check.DataFile().RecordCount(), 3);
  EXPECT_EQ(KeyCount(check), 3);
  again.CloseTable(check, false);
}

// Runs the four transaction tests for each pairing of disk or memory with shared or exclusive,
// which makes 16 tests.
INSTANTIATE_TEST_SUITE_P(Kinds, DataTableTransactionTest,
                         ::testing::Values(TTransactionCase{"DiskShared", false, false},
                                           TTransactionCase{"DiskExclusive", false, true},
                                           TTransactionCase{"MemoryShared", true, false},
                                           TTransactionCase{"MemoryExclusive", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Two processes on one disk table ------------------------------------------------------------

void Send(int fd, char c) {
  // A write that fails ends the calling process at once with code 100, because without the letter
  // the two sides would lose step with each other.
  if (::write(fd, &c, 1) != 1) ::_exit(100);
}
// Waits for one letter from the other process. It returns 0 when the other end is closed, which
// matches none of the letters sent, so a partner that died shows as a failed check and not as an
// endless wait.
char Receive(int fd) {
  char c = 0;
  if (::read(fd, &c, 1) != 1) return 0;
  return c;
}

class DataTableProcessTest : public DataTableTest {
 protected:
  // Runs `child` in a forked process (its own engine state from here on, its own descriptors
  // for the table's files) and returns its exit code; `parent` runs meanwhile here. The table
  // must not be open in this process when the child starts.
  template <typename Child, typename Parent>
  int RunPair(Child child, Parent parent) {
    int toChild[2];
    int toParent[2];
    EXPECT_EQ(::pipe(toChild), 0);
    EXPECT_EQ(::pipe(toParent), 0);
    const pid_t pid = ::fork();
    // Each side closes the two pipe ends it doesn't use. With a spare copy of a write end left
    // open, a reader would never see the end of the pipe after its partner died.
    if (pid == 0) {
      ::close(toChild[1]);
      ::close(toParent[0]);
      int result = 0;
      // No exception may leave the child, or a second copy of the test program would carry on from
      // here. The _exit below also skips destructors, so the child's copy of TScratch doesn't
      // delete the folder the parent still works in.
      try {
        result = child(toChild[0], toParent[1]);
      } catch (...) {
        result |= 64;
      }
      ::_exit(result);
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    // The order is turned round here: the child gets its reading end first, the parent its writing
    // end.
    parent(toChild[1], toParent[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(toChild[1]);
    ::close(toParent[0]);
    // A child ended by a signal has no exit code; 255 keeps it from passing as a success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  }
};

TEST_F(DataTableProcessTest, ALockedRecordFailsInTheOtherProcessAfterItsRetries) {
  TDataDirectory& disk = session_.OpenDirectory("data", scratch_.Path());
  MakeDiskBook(disk);
  const std::string path = scratch_.Path();
  const int result = RunPair(
      [&](int in, int out) {
        TDataSession session;
        TDataDirectory& directory = session.OpenDirectory("data", path);
        TDataTable* table = nullptr;
        if (directory.OpenTable("book", false, false, false, table) != 0) return 1;
        int bits = 0;
        // The parent sends 'L' once it holds record 2, so the attempts below are certain to meet a
        // lock.
        if (Receive(in) != 'L') bits |= 1;
        // No retries: one attempt, no wait (the wait would be 10 seconds).
        session.SetLockRetryCount(0);
        session.SetLockWaitTime(10000);
        auto start = Clock::now();
        if (RaisedCode([&] { table->LockRecord(2); }) != VELLUM_RECLOCKFAILED) bits |= 2;
        // Half the set wait of 10 seconds: one wait, even a single one, would go past it.
        if (MillisecondsSince(start) >= 5000) bits |= 4;
        // Three retries 60 ms apart: 10258 once they are spent.
        session.SetLockRetryCount(3);
        session.SetLockWaitTime(60);
        start = Clock::now();
        if (RaisedCode([&] { table->LockRecord(2); }) != VELLUM_RECLOCKFAILED) bits |= 8;
        // Three waits of 60 ms make 180 ms, and the attempt may not give up before that.
        if (MillisecondsSince(start) < 180) bits |= 16;
        // The defaults (15 retries, 100 ms): the record freed meanwhile is taken.
        session.SetLockRetryCount(15);
        session.SetLockWaitTime(100);
        Send(out, 'W');
        start = Clock::now();
        table->LockRecord(2);
        // The parent keeps the lock for 400 ms after the 'W'. The bound of 250 leaves room for the
        // child's clock starting late, and 15 retries of 100 ms, 1500 ms in all, are enough to
        // outlast the holder.
        if (MillisecondsSince(start) < 250) bits |= 32;
        table->UnlockRecord(2);
        session.CloseDirectory(directory);
        return bits;
      },
      [&](int out, int in) {
        TDataTable& table = Open(disk, "book", false);
        table.LockRecord(2);
        Send(out, 'L');
        EXPECT_EQ(Receive(in), 'W');
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        table.UnlockRecord(2);
        disk.CloseTable(table, false);
      });
  EXPECT_EQ(result, 0) << "bits: 1 protocol, 2 no 10258 without retries, 4 waited without "
                          "retries, 8 no 10258 after retries, 16 retries did not wait, "
                          "32 locked before the holder let go, 64 raised";
}

TEST_F(DataTableProcessTest, TheWriteLockKeepsWritersApartAndChangeCountsCarryTheirWrites) {
  TDataDirectory& disk = session_.OpenDirectory("data", scratch_.Path());
  MakeDiskBook(disk);
  const std::string path = scratch_.Path();
  const int result = RunPair(
      [&](int in, int out) {
        TDataSession session;
        TDataDirectory& directory = session.OpenDirectory("data", path);
        TDataTable* table = nullptr;
        if (directory.OpenTable("book", false, false, false, table) != 0) return 1;
        int bits = 0;
        // Reads before the parent has written, so the child holds an old view of the table that
        // the write lock must refresh.
        if (PdfName(*table, 3) != "page3.pdf") bits |= 1;
        if (Receive(in) != 'H') bits |= 1;
        // The parent holds the write lock and writes a page before it lets go.
        const auto start = Clock::now();
        if (!table->WriteLock()) bits |= 2;  // the parent's page was taken in
        // The parent sleeps 300 ms with the lock held after sending 'H'; 50 ms are allowed for the
        // child starting its clock late.
        if (MillisecondsSince(start) < 250) bits |= 4;
        if (table->DataFile().RecordCount() != 4 || KeyCount(*table) != 4) bits |= 8;
        if (Text(*table, 4) != "from the parent") bits |= 8;
        AddPage(*table, "child.pdf", "from the child");
        table->WriteUnlock();
        // Sent after the unlock, so that the parent's read lock finds the child's page complete.
        Send(out, 'D');
        session.CloseDirectory(directory);
        return bits;
      },
      [&](int out, int in) {
        TDataTable& table = Open(disk, "book", false);
        EXPECT_EQ(PdfName(table, 1), "page1.pdf");
        EXPECT_FALSE(table.WriteLock());
        Send(out, 'H');
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        AddPage(table, "parent.pdf", "from the parent");
        table.WriteUnlock();
        EXPECT_EQ(Receive(in), 'D');
        EXPECT_TRUE(table.ReadLock());  // the child's page is taken in
        // Three pages from the start, one from the parent and one from the child. A number short
        // of 5 would mean that one writer had overwritten the other's page.
        EXPECT_EQ(table.DataFile().RecordCount(), 5);
        EXPECT_EQ(KeyCount(table), 5);
        EXPECT_EQ(PdfName(table, 5), "child.pdf");
        EXPECT_EQ(Text(table, 5), "from the child");
        table.ReadUnlock();
        disk.CloseTable(table, false);
      });
  EXPECT_EQ(result, 0) << "bits: 1 protocol, 2 no changes seen, 4 the write lock did not wait, "
                          "8 the parent's page missing, 64 raised";
}

TEST_F(DataTableProcessTest, ARolledBackTransactionIsNeverSeenByTheOtherProcess) {
  TDataDirectory& disk = session_.OpenDirectory("data", scratch_.Path());
  MakeDiskBook(disk);
  const std::string path = scratch_.Path();
  const int result = RunPair(
      [&](int in, int out) {
        TDataSession session;
        TDataDirectory& directory = session.OpenDirectory("data", path);
        TDataTable* table = nullptr;
        if (directory.OpenTable("book", false, false, false, table) != 0) return 1;
        int bits = 0;
        if (Receive(in) != 'T') bits |= 1;
        // The parent's transaction added pages, uncommitted: a reader sees none of them.
        table->ReadLock();
        // This also shows that a read lock can be had while the other process is in a transaction.
        if (table->DataFile().RecordCount() != 3) bits |= 2;
        table->ReadUnlock();
        Send(out, 'R');
        if (Receive(in) != 'C') bits |= 1;
        table->ReadLock();
        // The committed page is number 4 and the only new one: the number used by the page rolled
        // back before it was free again.
        if (table->DataFile().RecordCount() != 4 || KeyCount(*table) != 4) bits |= 4;
        if (PdfName(*table, 4) != "second.pdf") bits |= 4;
        table->ReadUnlock();
        session.CloseDirectory(directory);
        return bits;
      },
      [&](int out, int in) {
        TDataTable& table = Open(disk, "book", false);
        disk.StartTransaction();
        AddPage(table, "first.pdf", "rolled back");
        Send(out, 'T');
        // Holds the transaction open until the child has done its read, otherwise the rollback
        // could come first and the check would prove nothing.
        EXPECT_EQ(Receive(in), 'R');
        disk.Rollback();
        disk.StartTransaction();
        AddPage(table, "second.pdf", "committed");
        disk.Commit();
        Send(out, 'C');
        disk.CloseTable(table, false);
      });
  EXPECT_EQ(result, 0) << "bits: 1 protocol, 2 uncommitted pages seen, 4 committed page missing, "
                          "64 raised";
}

}  // namespace
}  // namespace vellum
