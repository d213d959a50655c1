/*
 * Exercises a table data file from creation through appends, frees, flushes, caching, locking and
 * reopening, and checks both the results and the raw bytes. A test builds a file over an owner
 * object, creates a three-field book table in it and appends records. Images then go from the
 * cache to storage by a flush that writes records, header and field definitions in that order.
 * Tests steer cache size, write lock and sharing by changing the owner while the file is in use.
 * Two files opened on one name stand for two programs sharing a table.
 */
#include "engine/storage/table/DataFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/TableFixtures.h"
#include "engine/storage/files/FileLayerFixture.h"
#include "engine/support/EngineError.h"
#include "engine/support/LittleEndian.h"
#include "tests/engine/storage/ErrorCodeOf.h"

namespace vellum {
namespace {

using testing::CodeOf;

using testing::BookDefinition;
using testing::ReadDiskFile;
using testing::WriteDiskFile;

constexpr auto kForward = TReadDirection::Forward;
constexpr auto kBackward = TReadDirection::Backward;
// One flag byte, four link bytes, the four-byte id at 5, then pdfname as flag plus 101 bytes at 9
// and text as flag plus 8 bytes at 111: 111 + 9 = 120.
constexpr int32_t kBookRecord = 120;
// A 127-byte header and three definitions of 768 bytes put record 1 at byte 2,431; record n starts
// at 2,431 + (n - 1) x 120.
constexpr int64_t kBookData = 127 + 3 * 768;

// A cursor stand-in: counts the change checks and answers the read-ahead question.
class TFakeCursor : public TRecordCursor {
 public:
  bool changes = false;
  int32_t inRange = 1;
  int checks = 0;
  bool CheckForChanges() override {
    ++checks;
    return changes;
  }
  int32_t ConsecutiveInRange(int32_t, TReadDirection, int32_t limit) override {
    // The answer stays within the limit the file asks about, so a large inRange cannot stretch a
    // batch.
    return std::min(inRange, limit);
  }
};

// A position-dependent byte cipher, enough to see that every image passes through the hooks.
class TXorCipher : public TTableCipher {
 public:
  void Encipher(uint8_t* bytes, size_t count, int64_t offset) override {
    Apply(bytes, count, offset);
  }
  void Decipher(uint8_t* bytes, size_t count, int64_t offset) override {
    Apply(bytes, count, offset);
  }
  std::string PasswordVerifier(std::string_view password) override {
    // Keeps at most 14 characters of the password behind the "v", so "open sesame" gives "vopen
    // sesame".
    return "v" + std::string(password.substr(0, 14));
  }

 private:
  static void Apply(uint8_t* bytes, size_t count, int64_t offset) {
    // The mask depends on offset + i, so a buffer handled in pieces matches one handled whole:
    // byte 5 of a piece at offset 10 and byte 0 of a piece at offset 15 get the same mask.
    for (size_t i = 0; i < count; ++i) bytes[i] ^= static_cast<uint8_t>(0x5A + offset + i);
  }
};

class DataFileTest : public testing::FileLayerTest {
 protected:
  // Neither creates nor opens anything; the caller follows with CreateData or Open. The file works
  // through the owner it is given, and tests change that owner afterwards to alter its behaviour,
  // so the owner has to outlive the file.
  std::unique_ptr<TDataFile> MakeFile(const std::string& name, bool inMemory, TDataFileOwner& owner,
                                      bool exclusive = true) {
    auto file = std::make_unique<TDataFile>(owner);
    file->FileName = name;
    file->InMemory = inMemory;
    file->Exclusive = exclusive;
    return file;
  }

  static void CreateBook(TDataFile& file) {
    TTableDefinition book = BookDefinition();
    CheckTableDefinition(book, "book");
    file.CreateData(book);
  }

  // Records go out before the header, because the header's next record number tells other openers
  // which slots exist. Written the other way round, a reader could look for a slot that the file
  // does not hold yet.
  static void Flush(TDataFile& file) {
    file.FlushRecords();
    file.WriteHeader(false);
    file.WriteFieldDefs();
  }

  // Clears the flag byte and all 101 stored bytes first, so a short name leaves no tail of a
  // longer one. The name has to fit in 100 characters to keep the zero that NameOf stops at.
  // Setting Modified is what makes a later flush write the image.
  static void SetName(TRecord* record, const std::string& name) {
    std::memset(record->Image() + 9, 0, 102);
    record->Image()[9] = 1;
    std::memcpy(record->Image() + 10, name.data(), name.size());
    record->Modified = true;
  }
  static std::string NameOf(const TRecord* record) {
    return std::string(reinterpret_cast<const char*>(record->Image() + 10));
  }

  // Appends a new record with an auto-increment number and the given pdfname.
  static int32_t Append(TDataFile& file, const std::string& name) {
    // The record is held from here until ReleaseRecord. ClearRecord has to come before SetName,
    // since it resets the image the name is written into.
    TRecord* record = file.AllocateRecord(nullptr);
    file.ClearRecord(record, true);
    SetName(record, name);
    file.ReleaseRecord(record);
    // SetName left the record modified, which keeps it in the cache past its release, so its
    // number can still be read here.
    return record->RecordNumber;
  }

  // A disk book table with `count` records named r1, r2, ..., closed again.
  std::string WriteDiskBook(int count) {
    const std::string path = folder_.Path("book.DAT");
    auto file = MakeFile(path, false, owner_);
    CreateBook(*file);
    for (int i = 1; i <= count; ++i) Append(*file, "r" + std::to_string(i));
    Flush(*file);
    file->Close();
    return path;
  }

  TFixedDataFileOwner owner_;
};

// The raw bytes are compared with literal offsets and not through the file's own decoding, so a
// mistake made the same way in writing and reading would still show.
TEST_F(DataFileTest, BookTableIsWrittenByteForByteAndReadBack) {
  owner_.Name = "book";
  auto file = MakeFile("book.DAT", true, owner_);
  CreateBook(*file);
  EXPECT_EQ(file->RecordSize(), kBookRecord);
  EXPECT_EQ(Append(*file, "a.pdf"), 1);
  Flush(*file);
  // Taken before Close so that it can be compared with the count stored in the first four bytes.
  const int64_t written = file->Header().ChangeCount;
  file->Close();

  TFileHandler raw("book.DAT", true, false, false);
  raw.Open();
  std::vector<uint8_t> bytes(static_cast<size_t>(raw.GetSize()));
  // One record after the definitions: 2,431 + 120 = 2,551 bytes.
  ASSERT_EQ(bytes.size(), static_cast<size_t>(kBookData + kBookRecord));
  raw.Read(bytes.data(), static_cast<int32_t>(bytes.size()), false);
  raw.Close();

  // Header.
  EXPECT_EQ(LoadLE<int32_t>(&bytes[0]), written);
  EXPECT_EQ(LoadLE<uint32_t>(&bytes[4]), 64u);
  EXPECT_EQ(bytes[8], 5);
  EXPECT_EQ(LoadLE<int32_t>(&bytes[9]), 0);
  // The next record number is one past the last slot, so a table with one record stores 2.
  EXPECT_EQ(LoadLE<int32_t>(&bytes[13]), 2);
  EXPECT_EQ(LoadLE<int32_t>(&bytes[17]), 1);
  EXPECT_EQ(LoadLE<uint16_t>(&bytes[21]), 120);
  EXPECT_EQ(LoadLE<uint16_t>(&bytes[23]), 3);
  EXPECT_EQ(LoadLE<int16_t>(&bytes[25]), 1);
  EXPECT_EQ(LoadLE<int16_t>(&bytes[107]), 1);
  EXPECT_EQ(bytes[111], 1);  // written because of pending changes
  EXPECT_EQ(LoadLE<int64_t>(&bytes[116]), 33000);
  // Definitions: number, name, type, size, stored length, offset.
  struct Def {
    uint16_t number;
    const char* name;
    uint8_t type, subType, size, stored;
    uint16_t offset;
  };
  // The offsets follow from the stored lengths: id takes 4 bytes from 5, so pdfname starts at 9;
  // its flag and 101 bytes end at 110, so text starts at 111.
  const Def defs[] = {
      {1, "id", 6, 29, 0, 4, 5}, {2, "pdfname", 1, 0, 100, 101, 9}, {3, "text", 3, 22, 0, 8, 111}};
  for (int i = 0; i < 3; ++i) {
    // Definitions lie 768 bytes apart, at 127, 895 and 1,663.
    const uint8_t* d = &bytes[127 + 768 * i];
    EXPECT_EQ(LoadLE<uint16_t>(d), defs[i].number);
    // Byte 2 holds the name's length and the characters begin at 3, so the string is built from a
    // count and not up to a zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 3), d[2]), defs[i].name);
    EXPECT_EQ(d[84], defs[i].type);
    EXPECT_EQ(d[85], defs[i].subType);
    EXPECT_EQ(d[86], defs[i].size);
    EXPECT_EQ(d[88], defs[i].stored);
    EXPECT_EQ(LoadLE<uint16_t>(d + 90), defs[i].offset);
  }
  // The record: live, number 1, auto-increment 1, pdfname set at 9, text blank at 111.
  const uint8_t* r = &bytes[kBookData];
  EXPECT_EQ(r[0], 0);
  // A live record's link field holds its own number; in a freed record it holds the next free slot
  // or 0.
  EXPECT_EQ(LoadLE<int32_t>(r + 1), 1);
  // The id value sits directly at its offset, while pdfname and text begin with a flag byte that
  // is 0 for blank.
  EXPECT_EQ(LoadLE<int32_t>(r + 5), 1);
  EXPECT_EQ(r[9], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 10)), "a.pdf");
  EXPECT_EQ(r[111], 0);

  // Read back through the data file: the same definitions and record.
  file->Open();
  file->VerifyHeader();
  TTableDefinition book = BookDefinition();
  CheckTableDefinition(book, "book");
  ASSERT_EQ(file->FieldDefs().size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Both buffers start as zeros, so bytes that Encode leaves alone compare equal and the whole
    // 768-byte images can be matched.
    std::vector<uint8_t> a(768), b(768);
    file->FieldDefs()[i].Encode(a.data());
    book.Fields[i].Encode(b.data());
    EXPECT_EQ(a, b) << "field " << i + 1;
  }
  TRecord* record = file->GetRecord(nullptr, 1, kForward, false, true);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(0, std::memcmp(record->Image(), r, kBookRecord));
  int32_t position = -1;
  TFieldDescriptor found;
  // The lookup ignores case, and positions count from 0 while definition numbers count from 1:
  // pdfname is number 2 at position 1. Starting position at -1 proves that the call sets it.
  ASSERT_TRUE(file->FieldDefByName("PDFNAME", found, position));
  EXPECT_EQ(position, 1);
  EXPECT_EQ(found.Offset, 9);
  file->ReleaseRecord(record);
}

// Each corruption is written into a disk file of a good three-record book table and opened.
TEST_F(DataFileTest, CorruptHeadersFailToOpen) {
  const std::vector<uint8_t> good = ReadDiskFile(WriteDiskBook(3));
  ASSERT_EQ(good.size(), static_cast<size_t>(kBookData + 3 * kBookRecord));
  // File position of a byte within definition i, counted from 0: field(1, 90) is 127 + 768 + 90 =
  // 985, the low byte of pdfname's record offset.
  auto field = [](int i, int offset) { return static_cast<size_t>(127 + 768 * i + offset); };

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> corrupt;
    uint16_t code;
  };
  // Each entry makes one change to a copy of the good file, and code 0 means the file must still
  // open. With three records the header stores next record number 4, so 5 claims a slot that is
  // not there, and a first free record of 4 lies past the last slot. A first free record of 3 is
  // within range and passes here although slot 3 is live; that mismatch is reported when
  // AllocateRecord reaches the slot.
  const std::vector<Case> cases = {
      {"good file", [](auto&) {}, 0},
      {"version 4", [](auto& b) { b[8] = 4; }, VELLUM_OLDVERSION},
      {"unknown locale", [](auto& b) { StoreLE<int16_t>(&b[103], 12345); }, VELLUM_CANNOTLOADLDDRV},
      {"1,025 fields", [](auto& b) { StoreLE<uint16_t>(&b[23], 1025); }, VELLUM_HEADERCORRUPT},
      {"pdfname one byte late", [&](auto& b) { StoreLE<uint16_t>(&b[field(1, 90)], 10); },
       VELLUM_HEADERCORRUPT},
      {"auto-increment not at 5", [&](auto& b) { StoreLE<uint16_t>(&b[field(0, 90)], 9); },
       VELLUM_HEADERCORRUPT},
      {"duplicate names", [&](auto& b) { std::memcpy(&b[field(2, 2)], "\x07PDFNAME", 8); },
       VELLUM_HEADERCORRUPT},
      {"empty name", [&](auto& b) { b[field(2, 2)] = 0; }, VELLUM_HEADERCORRUPT},
      {"name of 31 characters", [&](auto& b) { b[field(2, 2)] = 31; }, VELLUM_HEADERCORRUPT},
      {"name begins with a digit", [&](auto& b) { b[field(2, 3)] = '7'; }, VELLUM_HEADERCORRUPT},
      {"duplicate numbers", [&](auto& b) { StoreLE<uint16_t>(&b[field(2, 0)], 2); },
       VELLUM_HEADERCORRUPT},
      {"type 0", [&](auto& b) { b[field(2, 84)] = 0; }, VELLUM_HEADERCORRUPT},
      {"string of 251", [&](auto& b) { b[field(1, 86)] = 251; }, VELLUM_HEADERCORRUPT},
      {"size on an integer", [&](auto& b) { b[field(0, 86)] = 4; }, VELLUM_HEADERCORRUPT},
      {"decimals on a string", [&](auto& b) { b[field(1, 87)] = 2; }, VELLUM_HEADERCORRUPT},
      {"bad default",
       [&](auto& b) {
         // The literal is split because a hex escape takes in every hex digit that follows, and a,
         // b and c are hex digits. The four bytes are the length 3 and then "abc".
         std::memcpy(&b[field(0, 196)],
                     "\x03"
                     "abc",
                     4);
       },
       VELLUM_HEADERCORRUPT},
      {"record size 121", [](auto& b) { StoreLE<uint16_t>(&b[21], 121); }, VELLUM_HEADERCORRUPT},
      {"length not whole slots", [](auto& b) { b.resize(b.size() + 7); }, VELLUM_HEADERCORRUPT},
      {"a slot missing", [](auto& b) { b.resize(b.size() - kBookRecord); }, VELLUM_HEADERCORRUPT},
      {"next record number 5", [](auto& b) { StoreLE<int32_t>(&b[13], 5); }, VELLUM_HEADERCORRUPT},
      {"first free -1", [](auto& b) { StoreLE<int32_t>(&b[9], -1); }, VELLUM_HEADERCORRUPT},
      {"first free 4 of 3", [](auto& b) { StoreLE<int32_t>(&b[9], 4); }, VELLUM_HEADERCORRUPT},
      {"first free 3 of 3", [](auto& b) { StoreLE<int32_t>(&b[9], 3); }, 0},
      {"BLOB block size 0", [](auto& b) { StoreLE<uint32_t>(&b[4], 0); }, 0},
  };
  int round = 0;
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.corrupt(bytes);
    // A path of its own for each round keeps one case's file from affecting the next.
    const std::string path = folder_.Path("corrupt" + std::to_string(round++) + ".DAT");
    WriteDiskFile(path, bytes);
    owner_.Name = "corrupt";
    auto file = MakeFile(path, false, owner_);
    std::string table;
    uint16_t code = 0;
    // Either call may reject the file, so both run inside the try. The exception is caught here
    // and not through CodeOf because the table name it carries is checked as well.
    try {
      file->Open();
      file->VerifyHeader();
    } catch (const EVellumEngineError& e) {
      code = static_cast<uint16_t>(e.ErrorCode);
      table = e.ErrorTableName;
    }
    EXPECT_EQ(code, c.code) << c.what;
    if (code != 0) {
      EXPECT_EQ(table, "corrupt") << c.what;
    }
    // For the remaining error codes the test makes no claim about whether the file is still open.
    if (c.code == VELLUM_OLDVERSION || c.code == 0) {
      EXPECT_EQ(file->IsOpen, c.code == 0) << c.what << ": a failed open closes the file";
    }
    if (c.code == 0) {
      // A stored block size of 0 is read as 512, while the good file's 64 is kept. Wrapping the
      // literal in std::string compares the text and not two pointers.
      EXPECT_EQ(file->BlobBlockSize(), c.what == std::string("BLOB block size 0") ? 512u : 64u);
    }
  }
}

TEST_F(DataFileTest, FreeChainReusesDeletedSlots) {
  auto file = MakeFile("chain.DAT", true, owner_);
  CreateBook(*file);
  EXPECT_EQ(Append(*file, "one"), 1);

  // Freeing the only record makes it the first free slot; the next allocation takes it back.
  TRecord* one = file->GetRecord(nullptr, 1, kForward, false, false);
  // The record is freed while still held; the release afterwards ends the hold and leaves the slot
  // on the chain.
  file->FreeRecord(one);
  file->ReleaseRecord(one);
  EXPECT_EQ(file->Header().FirstFreeRecord, 1);
  TRecord* again = file->AllocateRecord(nullptr);
  EXPECT_EQ(again->RecordNumber, 1);
  EXPECT_EQ(file->Header().FirstFreeRecord, 0);
  file->ClearRecord(again, true);
  file->ReleaseRecord(again);

  for (int i = 2; i <= 6; ++i) EXPECT_EQ(Append(*file, "r" + std::to_string(i)), i);
  // A freed slot becomes the head and links to the former head. Freeing 3 gives head 3 with link
  // 0, then freeing 5 gives head 5 with link 3.
  for (int n : {3, 5}) {
    TRecord* r = file->GetRecord(nullptr, n, kForward, false, false);
    file->FreeRecord(r);
    file->ReleaseRecord(r);
  }
  EXPECT_EQ(file->Header().FirstFreeRecord, 5);
  EXPECT_EQ(file->CachedRecord(5)->Link(), 3);
  EXPECT_EQ(file->CachedRecord(3)->Link(), 0);
  EXPECT_TRUE(file->CachedRecord(5)->Deleted());

  // The chain survives a flush and a reopen.
  Flush(*file);
  file->Close();
  file->Open();
  file->VerifyHeader();
  EXPECT_EQ(file->Header().FirstFreeRecord, 5);
  // Slots come back last freed first: 5, then 3. The chain is then empty, so the third allocation
  // takes the next record number, 7, and moves it to 8.
  const int order[] = {5, 3, 7};
  for (int expected : order) {
    TRecord* r = file->AllocateRecord(nullptr);
    EXPECT_EQ(r->RecordNumber, expected);
    file->ClearRecord(r, true);
    file->ReleaseRecord(r);
  }
  EXPECT_EQ(file->Header().FirstFreeRecord, 0);
  EXPECT_EQ(file->Header().NextRecordNumber, 8);
}

// With this owner setting a freed slot stays off the chain: record 2 gets link 0, and the next two
// appends take 4 and 5 instead of 2.
TEST_F(DataFileTest, PrimaryIndexWithoutKeyFieldsNeverReusesSlots) {
  owner_.PrimaryWithoutKeyFields = true;
  auto file = MakeFile("arrival.DAT", true, owner_);
  CreateBook(*file);
  for (int i = 1; i <= 3; ++i) Append(*file, "r");
  TRecord* two = file->GetRecord(nullptr, 2, kForward, false, false);
  file->FreeRecord(two);
  file->ReleaseRecord(two);
  EXPECT_EQ(two->Link(), 0);
  EXPECT_EQ(Append(*file, "new"), 4);
  EXPECT_EQ(Append(*file, "new"), 5);
}

TEST_F(DataFileTest, FreeChainHeadThatIsLiveIsCorruption) {
  auto file = MakeFile("bad.DAT", true, owner_);
  CreateBook(*file);
  for (int i = 1; i <= 3; ++i) Append(*file, "r");
  // A first free record that names a live slot would hand out that record's slot.
  TRecord* probe = file->GetRecord(nullptr, 1, kForward, false, false);
  file->FreeRecord(probe);  // chain: 1
  probe->Image()[0] = 0;    // ... but slot 1 is live again
  file->ReleaseRecord(probe);
  EXPECT_EQ(CodeOf([&] { file->AllocateRecord(nullptr); }), VELLUM_FILECORRUPT);
  // The failed allocation has to give back its hold on slot 1 and leave the chain head alone; a
  // leftover hold would pin the record in the cache.
  EXPECT_EQ(file->CachedRecord(1)->UseCount, 0);
  EXPECT_EQ(file->Header().FirstFreeRecord, 1);
}

TEST_F(DataFileTest, NumbersAndTheirWrap) {
  auto file = MakeFile("numbers.DAT", true, owner_);
  CreateBook(*file);
  // Clears the changed state left by creation, so the checks below see only what the number calls
  // do.
  Flush(*file);
  EXPECT_FALSE(file->HeaderIsChanged());
  // One below the largest 32-bit value: the next number is 2,147,483,647, and the one after it
  // wraps to 1, skipping 0 and the negative range.
  file->SetLastAutoInc(std::numeric_limits<int32_t>::max() - 1);
  EXPECT_TRUE(file->HeaderIsChanged());
  EXPECT_EQ(file->NextAutoInc(), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(file->NextAutoInc(), 1);
  EXPECT_EQ(file->LastAutoInc(), 1);
  Flush(*file);
  file->SetLastAutoInc(1);  // unchanged: no header write
  EXPECT_FALSE(file->HeaderIsChanged());
  EXPECT_EQ(file->NextBlobStamp(), 1);
  EXPECT_EQ(file->NextBlobStamp(), 2);
  EXPECT_TRUE(file->HeaderIsChanged());
}

TEST_F(DataFileTest, RecordZeroAndTheLimits) {
  auto file = MakeFile("limits.DAT", true, owner_);
  CreateBook(*file);
  // Record numbers start at 1, and 0 is the end mark of the free chain, so a request for 0 is
  // reported as corruption.
  EXPECT_EQ(CodeOf([&] { file->GetRecord(nullptr, 0, kForward, false, false); }),
            VELLUM_FILECORRUPT);
  Flush(*file);
  file->Close();

  // Craft headers whose next record number sits at the limits; no data is written.
  auto craft = [&](int32_t next) {
    // Rewrites the header through a separate handler, so the data file has to be closed when craft
    // is called; craft leaves it open on the new header.
    TFileHandler raw("limits.DAT", true, false, false);
    raw.Open();
    uint8_t header[127];
    raw.Read(header, 127, false);
    StoreLE<int32_t>(header + 13, next);
    raw.Seek(kSeekFromStart, 0);
    raw.Write(header, 127);
    raw.Close();
    file->Open();
  };
  // 2,431 + n x 120 <= 4,000,000,000 holds up to n = 33,333,313.
  craft(33333313);
  // The number asked for equals the next record number, so the request takes a new slot and moves
  // the counter on by one. That slot ends at 2,431 + 33,333,313 x 120 = 3,999,999,991 bytes; one
  // more would end at 4,000,000,111, so the next request fails and the counter stays put.
  TRecord* last = file->GetRecord(nullptr, 33333313, kForward, false, false);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(file->Header().NextRecordNumber, 33333314);
  EXPECT_EQ(CodeOf([&] { file->GetRecord(nullptr, 33333314, kForward, false, false); }),
            VELLUM_TABLEFULL);
  EXPECT_EQ(file->Header().NextRecordNumber, 33333314);
  file->ReleaseRecord(last);
  // The cached record is dropped without a flush before the close, so the test does not ask for a
  // write at the far end of the file.
  file->DropRecords();
  file->Close();

  // A table of 9-byte records reaches the record number limit first.
  TTableDefinition empty;
  auto small = MakeFile("small.DAT", true, owner_);
  small->CreateData(empty);
  Flush(*small);
  small->Close();
  TFileHandler raw("small.DAT", true, false, false);
  raw.Open();
  uint8_t header[127];
  raw.Read(header, 127, false);
  // The last usable number is 200,000,000. With 9-byte records the slot after it would end at 127
  // + 200,000,001 x 9 = 1,800,000,136 bytes, well inside the size limit, so it is the record
  // number that stops it.
  StoreLE<int32_t>(header + 13, 200000001);
  raw.Seek(kSeekFromStart, 0);
  raw.Write(header, 127);
  raw.Close();
  small->Open();
  EXPECT_EQ(small->RecordSize(), 9);
  EXPECT_EQ(CodeOf([&] { small->GetRecord(nullptr, 200000001, kForward, false, false); }),
            VELLUM_TABLEFULL);
  // Allocation and a direct request for the next slot hit the same limit, and neither moves the
  // counter.
  EXPECT_EQ(CodeOf([&] { small->AllocateRecord(nullptr); }), VELLUM_TABLEFULL);
  EXPECT_EQ(small->Header().NextRecordNumber, 200000001);
}

TEST_F(DataFileTest, ModifiedAndHeldRecordsAreNeverEvicted) {
  owner_.CacheRecords = 4;
  owner_.WriteLocked = true;  // no flush to make room
  auto file = MakeFile("pinned.DAT", true, owner_);
  CreateBook(*file);
  for (int i = 1; i <= 20; ++i) Append(*file, "r" + std::to_string(i));
  // Every record is modified: none could be evicted, so the cache grew instead.
  EXPECT_EQ(file->CachedCount(), 20u);
  EXPECT_GE(file->CacheCapacity(), 20u);
  owner_.WriteLocked = false;
  // Once written, the 20 records are no longer modified, so the trim below may discard them.
  Flush(*file);

  TRecord* held = file->GetRecord(nullptr, 1, kForward, false, false);
  TRecord* dirty = file->GetRecord(nullptr, 2, kForward, false, false);
  SetName(dirty, "changed");
  // After this release the Modified mark alone keeps record 2 in the cache, while record 1 is
  // clean and protected by its hold.
  file->ReleaseRecord(dirty);
  file->TrimRecords();
  EXPECT_EQ(file->CachedCount(), 4u);
  owner_.WriteLocked = true;
  // Records 1 and 2 occupy two of the four places, so these 18 requests share the other two and
  // force evictions around the protected pair.
  for (int n = 3; n <= 20; ++n)
    file->ReleaseRecord(file->GetRecord(nullptr, n, kForward, false, false));
  EXPECT_EQ(file->CachedRecord(1), held);
  ASSERT_NE(file->CachedRecord(2), nullptr);
  EXPECT_TRUE(file->CachedRecord(2)->Modified);
  EXPECT_EQ(NameOf(file->CachedRecord(2)), "changed");
  EXPECT_LE(file->CachedCount(), 4u);
  file->ReleaseRecord(held);
}

TEST_F(DataFileTest, BatchReadKeepsHeldAndModifiedImages) {
  WriteDiskBook(10);
  auto file = MakeFile(folder_.Path("book.DAT"), false, owner_);
  file->Open();
  // Read-ahead is off for records 5, 6 and 7, so each request loads its own slot and leaves the
  // others for the batch below.
  TRecord* held = file->GetRecord(nullptr, 5, kForward, false, false);
  SetName(held, "held");
  held->Modified = false;  // a cursor's edit in progress, not yet marked
  TRecord* dirty = file->GetRecord(nullptr, 6, kForward, false, false);
  SetName(dirty, "dirty");
  file->ReleaseRecord(dirty);
  TRecord* stale = file->GetRecord(nullptr, 7, kForward, false, false);
  SetName(stale, "stale");
  stale->Modified = false;
  file->ReleaseRecord(stale);

  const int64_t batches = file->ReadBatches();
  // This batch runs over slots 3 to 10 and so meets the three cached records on its way. Held or
  // modified images must survive it, otherwise an edit would be replaced by the older bytes in the
  // file.
  TRecord* three = file->GetRecord(nullptr, 3, kForward, false, true);
  EXPECT_EQ(file->ReadBatches(), batches + 1);
  EXPECT_EQ(NameOf(three), "r3");
  EXPECT_EQ(NameOf(file->CachedRecord(5)), "held");
  EXPECT_EQ(NameOf(file->CachedRecord(6)), "dirty");
  EXPECT_EQ(NameOf(file->CachedRecord(7)), "r7");  // neither held nor modified: reloaded
  EXPECT_EQ(NameOf(file->CachedRecord(10)), "r10");
  EXPECT_EQ(file->CachedRecord(10)->Link(), 10);
  // The batch filled the rest of the cache: no further read for record 9.
  file->ReleaseRecord(file->GetRecord(nullptr, 9, kForward, false, true));
  // The batch count has not moved, so record 9 came from the cache.
  EXPECT_EQ(file->ReadBatches(), batches + 1);
  file->ReleaseRecord(three);
  file->ReleaseRecord(held);
}

TEST_F(DataFileTest, BatchSizesFollowTheDirectionOfTravel) {
  WriteDiskBook(100);
  TFakeCursor cursor;
  auto file = MakeFile(folder_.Path("book.DAT"), false, owner_);
  file->Open();
  EXPECT_EQ(file->RecordsPerBatch(), 8192 / 120);

  struct Case {
    int32_t n;
    TReadDirection direction;
    bool walk, readAhead;
    int32_t inRange;
    int64_t records;
  };
  // From 50 forward there are 100 - 50 + 1 = 51 slots left, fewer than a batch of 68. From 20
  // there are 81, so the batch is cut to 68. Going backward from 90 the batch covers 23 to 90.
  const Case cases[] = {
      {50, kForward, false, false, 0, 1},   // no read-ahead: one record
      {50, kForward, false, true, 0, 51},   // up to the last slot
      {20, kForward, false, true, 0, 68},   // one batch of 8,192 bytes
      {3, kBackward, false, true, 0, 3},    // never below record 1
      {90, kBackward, false, true, 0, 68},  // a whole batch ending with 90
      {40, kForward, true, true, 7, 7},     // walking: the cursor's range
  };
  for (const Case& c : cases) {
    // Empties the cache so that every case is a miss; records kept from an earlier batch would
    // make the read counts wrong.
    file->DropRecords();
    // The cases with range 0 still read whole batches, which shows that the cursor's range counts
    // only when walking.
    cursor.inRange = c.inRange;
    const int64_t before = file->Reads();
    TRecord* r = file->GetRecord(&cursor, c.n, c.direction, c.walk, c.readAhead);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->RecordNumber, c.n);
    EXPECT_EQ(NameOf(r), "r" + std::to_string(c.n));
    // Reads counts records and not batches, so the difference is the number of slots fetched for
    // this one request.
    EXPECT_EQ(file->Reads() - before, c.records) << "n " << c.n;
    file->ReleaseRecord(r);
  }
}

TEST_F(DataFileTest, ChangeCheckOnAMiss) {
  WriteDiskBook(5);
  TFakeCursor cursor;
  auto file = MakeFile(folder_.Path("book.DAT"), false, owner_);
  file->Open();
  cursor.changes = true;
  // When the check finds a change, GetRecord returns null without reading anything, so a caller
  // that passes a cursor has to handle null.
  EXPECT_EQ(file->GetRecord(&cursor, 2, kForward, false, true), nullptr);
  EXPECT_EQ(cursor.checks, 1);
  EXPECT_EQ(file->Reads(), 0);
  owner_.StrictChanges = true;  // the strict mode checks elsewhere, not on a miss
  TRecord* r = file->GetRecord(&cursor, 2, kForward, false, false);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(cursor.checks, 1);
  file->ReleaseRecord(r);
  file->ReleaseRecord(file->GetRecord(&cursor, 2, kForward, false, false));  // a hit asks nothing
  EXPECT_EQ(cursor.checks, 1);
  EXPECT_GE(file->CacheHits(), 1);
}

TEST_F(DataFileTest, ShortBatchNearTheEndOfAFreshlyAppendedTable) {
  auto file = MakeFile("fresh.DAT", true, owner_);
  CreateBook(*file);
  for (int i = 1; i <= 10; ++i) Append(*file, "r" + std::to_string(i));
  Flush(*file);
  // Records 1 to 10 now exist only in the file, while 11 to 15, appended next, exist only as
  // modified images in the cache.
  file->DropRecords();
  for (int i = 11; i <= 15; ++i) Append(*file, "r" + std::to_string(i));  // not in the file yet

  // Slots 8 to 15 are asked for; the file holds 8 to 10.
  TRecord* eight = file->GetRecord(nullptr, 8, kForward, false, true);
  ASSERT_NE(eight, nullptr);
  EXPECT_EQ(NameOf(eight), "r8");
  // Eight slots are wanted but the file ends after slot 10, so three records are read: 8, 9 and
  // 10. The cached images of 11 to 15 must come through untouched.
  EXPECT_EQ(file->Reads(), 3);
  for (int n = 11; n <= 15; ++n) {
    ASSERT_NE(file->CachedRecord(n), nullptr);
    EXPECT_TRUE(file->CachedRecord(n)->Modified);
    EXPECT_EQ(NameOf(file->CachedRecord(n)), "r" + std::to_string(n));
  }
  file->ReleaseRecord(eight);
  Flush(*file);
  file->Close();

  // Another opener appends record 16 and writes its header before the record itself: a
  // shared reader without the write lock may not read short.
  TFixedDataFileOwner readerOwner, writerOwner;
  readerOwner.Exclusive = writerOwner.Exclusive = false;
  auto reader = MakeFile("fresh.DAT", true, readerOwner, false);
  auto writer = MakeFile("fresh.DAT", true, writerOwner, false);
  reader->Open();
  writer->Open();
  Append(*writer, "r16");
  // The stored next record number becomes 17 while slot 16 is still only in the writer's cache.
  writer->WriteHeader(false);
  ASSERT_TRUE(reader->HeaderChanged());
  EXPECT_EQ(reader->Header().NextRecordNumber, 17);
  // Without read-ahead only slot 15 is read, so the missing slot 16 does no harm here.
  TRecord* fifteen = reader->GetRecord(nullptr, 15, kForward, false, false);
  EXPECT_EQ(NameOf(fifteen), "r15");
  reader->ReleaseRecord(fifteen);
  EXPECT_EQ(CodeOf([&] { reader->GetRecord(nullptr, 16, kForward, false, true); }), VELLUM_READERR);
  // Short reads are allowed to a writer that wrote, but record 16 is then nowhere.
  readerOwner.WriteLocked = readerOwner.Written = true;
  EXPECT_EQ(CodeOf([&] { reader->GetRecord(nullptr, 16, kForward, false, true); }),
            VELLUM_FILECORRUPT);
  // Slot 16 now reaches the file, which makes the reader's next request valid.
  writer->FlushRecords();
  readerOwner.WriteLocked = readerOwner.Written = false;
  // This also shows that the two failed reads left no unfilled record 16 in the cache, since that
  // would be returned here as a hit.
  TRecord* sixteen = reader->GetRecord(nullptr, 16, kForward, false, true);
  EXPECT_EQ(NameOf(sixteen), "r16");
  reader->ReleaseRecord(sixteen);
}

TEST_F(DataFileTest, FlushWritesRunsOfDirtySlots) {
  auto file = MakeFile("runs.DAT", true, owner_);
  CreateBook(*file);
  for (int i = 1; i <= 9; ++i) Append(*file, "r" + std::to_string(i));
  Flush(*file);
  EXPECT_FALSE(file->FlushRecords());  // nothing left to write
  // Gives one run, 2 to 4, and the single slots 7 and 9. Slot 8, changed below while held, lies
  // between two dirty slots and must be left out of the first flush; 5 and 6 are clean and must
  // keep their contents.
  for (int n : {2, 3, 4, 7, 9}) {
    TRecord* r = file->GetRecord(nullptr, n, kForward, false, false);
    SetName(r, "x" + std::to_string(n));
    file->ReleaseRecord(r);
  }
  TRecord* busy = file->GetRecord(nullptr, 8, kForward, false, false);
  SetName(busy, "busy");  // modified but held: stays until released
  EXPECT_TRUE(file->FlushRecords());
  EXPECT_TRUE(busy->Modified);
  file->ReleaseRecord(busy);
  // Only record 8 is left to write, now that it has been released.
  EXPECT_TRUE(file->FlushRecords());
  file->Close();
  file->Open();
  const char* expected[] = {"r1", "x2", "x3", "x4", "r5", "r6", "x7", "busy", "x9"};
  for (int n = 1; n <= 9; ++n) {
    TRecord* r = file->GetRecord(nullptr, n, kForward, false, true);
    EXPECT_EQ(NameOf(r), expected[n - 1]);
    file->ReleaseRecord(r);
  }
}

TEST_F(DataFileTest, TrimAndDropReturnRecordsToThePool) {
  owner_.CacheRecords = 100;
  auto file = MakeFile("pool.DAT", true, owner_);
  // 90 records of 120 bytes are 10,800 bytes, far below this limit, so the record count is what
  // bounds the cache.
  owner_.CacheBytes = 1 << 20;
  CreateBook(*file);
  for (int i = 1; i <= 90; ++i) Append(*file, "r");
  Flush(*file);
  EXPECT_EQ(file->CachedCount(), 90u);
  TRecord* held = file->GetRecord(nullptr, 1, kForward, false, false);
  owner_.CacheRecords = 10;
  // Cutting 90 records to 10 takes 80 out of the cache: 64 fill the pool and the other 16 are not
  // kept. The held record has to be among the 10 that stay.
  file->TrimRecords();
  EXPECT_EQ(file->CachedCount(), 10u);
  EXPECT_EQ(file->CacheCapacity(), 10u);
  EXPECT_EQ(file->CachedRecord(1), held);
  EXPECT_EQ(file->SpareCount(), 64u);  // the pool keeps 64 spares
  file->ReleaseRecord(held);
  file->ReleaseRecord(held);  // never below 0
  EXPECT_EQ(held->UseCount, 0);
  file->DropRecords();
  EXPECT_EQ(file->CachedCount(), 0u);
  // The pool was already full, so the 10 records dropped here do not raise the count.
  EXPECT_EQ(file->SpareCount(), 64u);
}

// Dropping the cache while a cursor holds a record (a change by another opener was taken in)
// must not free the record under the cursor.
TEST_F(DataFileTest, DroppedCacheKeepsHeldRecordsAlive) {
  owner_.CacheBytes = 1 << 20;
  auto file = MakeFile("drop.DAT", true, owner_);
  CreateBook(*file);
  for (int i = 1; i <= 100; ++i) Append(*file, "r" + std::to_string(i));
  Flush(*file);
  TRecord* held = file->GetRecord(nullptr, 50, kForward, false, false);
  file->DropRecords();
  EXPECT_EQ(file->CachedCount(), 0u);
  EXPECT_EQ(file->DetachedCount(), 1u);
  EXPECT_EQ(NameOf(held), "r50");  // still the cursor's, untouched

  // The dropped cache no longer knows record 50, so this request builds a second image from the
  // file while the first is still held.
  TRecord* fresh = file->GetRecord(nullptr, 50, kForward, false, false);
  EXPECT_NE(fresh, held);  // the detached record is never served again
  EXPECT_EQ(NameOf(fresh), "r50");
  file->ReleaseRecord(fresh);
  // The last release takes the record off the detached list, so held must not be used after this
  // line.
  file->ReleaseRecord(held);
  EXPECT_EQ(file->DetachedCount(), 0u);
}

TEST_F(DataFileTest, HeaderChangeCountsBetweenOpeners) {
  auto file = MakeFile("shared.DAT", true, owner_);
  CreateBook(*file);
  Append(*file, "r1");
  Flush(*file);
  // Creating the table and appending a record count as one change, because the count rises with a
  // header write and not with each edit.
  EXPECT_EQ(file->Header().ChangeCount, 1);
  EXPECT_FALSE(file->WriteHeader(false));
  file->Close();

  TFixedDataFileOwner ownerA, ownerB;
  ownerA.Exclusive = ownerB.Exclusive = false;
  auto a = MakeFile("shared.DAT", true, ownerA, false);
  auto b = MakeFile("shared.DAT", true, ownerB, false);
  a->Open();
  b->Open();
  EXPECT_FALSE(b->HeaderChanged());

  const double before = HeaderTimeStampNow();
  Append(*a, "r2");
  a->FlushRecords();
  EXPECT_TRUE(a->WriteHeader(false));
  EXPECT_TRUE(ownerA.Written);
  EXPECT_EQ(a->Header().ChangeCount, 2);
  EXPECT_EQ(a->Header().WriterVersion, 33000);
  EXPECT_GE(a->Header().LastWriteTime, before - 1e-6);

  // HeaderChanged also takes the new header in, so b knows of record 2 at once and a second call
  // finds nothing new.
  EXPECT_TRUE(b->HeaderChanged());
  EXPECT_EQ(b->Header().NextRecordNumber, 3);
  EXPECT_FALSE(b->HeaderChanged());
  TRecord* two = b->GetRecord(nullptr, 2, kForward, false, false);
  EXPECT_EQ(NameOf(two), "r2");
  b->ReleaseRecord(two);

  // The count rises to 3 in a's copy alone. The forced write below adds one more, so b goes from 2
  // straight to 4.
  a->MarkHeaderChanged();  // inside a transaction: counted, not written
  EXPECT_EQ(a->Header().ChangeCount, 3);
  EXPECT_FALSE(b->HeaderChanged());
  EXPECT_TRUE(a->WriteHeader(true));
  EXPECT_TRUE(b->HeaderChanged());
  EXPECT_EQ(b->Header().ChangeCount, 4);
}

// The lock positions checked here, 4,294,967,293 for record 1 and 4,294,967,295 for the write
// lock, are above the 4,000,000,000 bytes that table data may reach, so a lock cannot cover record
// bytes.
TEST_F(DataFileTest, LockBytesLieAboveTheData) {
  auto file = MakeFile("locks.DAT", true, owner_);
  CreateBook(*file);
  Flush(*file);
  file->Close();
  TFixedDataFileOwner ownerA, ownerB;
  ownerA.Exclusive = ownerB.Exclusive = false;
  auto a = MakeFile("locks.DAT", true, ownerA, false);
  auto b = MakeFile("locks.DAT", true, ownerB, false);
  a->Open();
  b->Open();

  EXPECT_TRUE(a->LockRecordByte(1));
  EXPECT_FALSE(b->LockRecordByte(1));
  // Locking the raw position fails because a holds it, which pins down where record 1's lock byte
  // lies.
  EXPECT_FALSE(b->LockRegion(true, 4294967293LL, 1));  // record 1's byte
  EXPECT_TRUE(b->LockRecordByte(2));
  EXPECT_TRUE(a->UnlockRecordByte(1));
  // A second unlock reports false because the lock is already gone.
  EXPECT_FALSE(a->UnlockRecordByte(1));
  EXPECT_TRUE(b->LockRecordByte(1));

  EXPECT_TRUE(a->LockWriteByte());
  EXPECT_FALSE(b->LockRegion(true, 4294967295LL, 1));
  EXPECT_TRUE(a->UnlockWriteByte());
  EXPECT_TRUE(b->LockWriteByte());
  EXPECT_TRUE(b->UnlockWriteByte());
}

TEST_F(DataFileTest, EmptyDataTruncatesAndResetsTheCounts) {
  auto file = MakeFile("empty.DAT", true, owner_);
  CreateBook(*file);
  for (int i = 1; i <= 5; ++i) Append(*file, "r");
  TRecord* r = file->GetRecord(nullptr, 2, kForward, false, false);
  file->FreeRecord(r);
  file->ReleaseRecord(r);
  Flush(*file);
  // This takes the freed slot 2 and stays unflushed. EmptyData has to discard the modified image
  // as well as the chain, or the next flush would write a record behind the truncated end.
  Append(*file, "cached only");
  file->EmptyData();
  EXPECT_EQ(file->GetSize(), kBookData);
  EXPECT_EQ(file->CachedCount(), 0u);
  EXPECT_EQ(file->Header().FirstFreeRecord, 0);
  EXPECT_EQ(file->Header().NextRecordNumber, 1);
  EXPECT_EQ(file->LastAutoInc(), 0);
  Flush(*file);
  // The change count starts over too: it was 1 before EmptyData and would be 2 now had it been
  // kept.
  EXPECT_EQ(file->Header().ChangeCount, 1);
  EXPECT_EQ(file->GetSize(), kBookData);
  file->VerifyHeader();
  EXPECT_EQ(Append(*file, "first again"), 1);
}

TEST_F(DataFileTest, ChangedDefinitionsAreRewritten) {
  auto file = MakeFile("defs.DAT", true, owner_);
  CreateBook(*file);
  Flush(*file);
  EXPECT_FALSE(file->WriteFieldDefs());
  // Equal definitions are one shared list, held also by a copy (as a cursor keeps one); a
  // change goes into the changed file's own list and reaches neither.
  auto other = MakeFile("defs2.DAT", true, owner_);
  CreateBook(*other);
  // Copied by value, so it goes on referring to the old list after the change below.
  const TSharedFieldDefs held = file->SharedFieldDefs();
  EXPECT_TRUE(held.SharesWith(other->SharedFieldDefs()));
  file->ChangeFieldDef(1, 2, "file", "the PDF", 0, true, "", "", "none.pdf");
  EXPECT_FALSE(held.SharesWith(file->SharedFieldDefs()));
  for (const TSharedFieldDefs* unchanged : {&held, &other->SharedFieldDefs()}) {
    EXPECT_EQ((*unchanged)[1].Name.Get(), "pdfname");
    EXPECT_EQ((*unchanged)[1].Required, 0);
  }
  EXPECT_TRUE(file->FieldDefsChanged());
  EXPECT_TRUE(file->WriteFieldDefs());
  file->Close();
  file->Open();
  file->VerifyHeader();
  TFieldDescriptor field;
  int32_t position = 0;
  ASSERT_TRUE(file->FieldDefByName("FILE", field, position));
  EXPECT_EQ(position, 1);
  EXPECT_EQ(field.Description.Get(), "the PDF");
  EXPECT_EQ(field.DefaultValue.Get(), "none.pdf");
  EXPECT_EQ(field.Required, 1);
  // Numbers run from 1 to 3 and positions from 0 to 2, so 3 is a valid number but not a valid
  // position.
  ASSERT_TRUE(file->FieldDefByNumber(3, field));
  EXPECT_EQ(field.Name.Get(), "text");
  EXPECT_FALSE(file->FieldDefByNumber(4, field));
  EXPECT_FALSE(file->FieldDefByPosition(3, field));
}

TEST_F(DataFileTest, EncryptedTablesPassImagesThroughTheCipher) {
  // Declared before the file, so it is destroyed after it; the owner outlives both and holds a
  // plain pointer, which is reset further down.
  TXorCipher cipher;
  owner_.TableCipher = &cipher;
  const std::string path = folder_.Path("secret.DAT");
  auto file = MakeFile(path, false, owner_);
  TTableDefinition book = BookDefinition();
  book.Encrypted = true;
  book.Password = "open sesame";
  CheckTableDefinition(book, "secret");
  file->CreateData(book);
  Append(*file, "hidden.pdf");
  Flush(*file);
  file->Close();

  const std::vector<uint8_t> bytes = ReadDiskFile(path);
  ASSERT_EQ(bytes.size(), static_cast<size_t>(kBookData + kBookRecord));
  EXPECT_EQ(bytes[86], 1);
  // The header stays readable: byte 86 marks the table as encrypted, byte 87 holds the verifier's
  // length, here 12, and its characters start at 88.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[88]), bytes[87]), "vopen sesame");
  const std::string all(bytes.begin(), bytes.end());
  // Searching the whole file covers the record and the field definitions, so neither part may be
  // stored in clear.
  EXPECT_EQ(all.find("hidden.pdf"), std::string::npos);
  EXPECT_EQ(all.find("pdfname"), std::string::npos);

  file->Open();
  file->VerifyHeader();
  TRecord* r = file->GetRecord(nullptr, 1, kForward, false, true);
  EXPECT_EQ(NameOf(r), "hidden.pdf");
  file->ReleaseRecord(r);
  file->Close();

  owner_.TableCipher = nullptr;  // without its cipher the table cannot be read
  EXPECT_EQ(CodeOf([&] { file->Open(); }), VELLUM_INVALIDPASSWORD);
  EXPECT_FALSE(file->IsOpen);
  // Creating an encrypted table without a cipher is refused in the same way as opening one.
  EXPECT_EQ(CodeOf([&] { MakeFile(folder_.Path("other.DAT"), false, owner_)->CreateData(book); }),
            VELLUM_INVALIDPASSWORD);
}

// Random appends, frees, allocations, edits, flushes, trims and drops against a map of the
// live records, with a cache small enough to evict all the time; then a reopen.
TEST_F(DataFileTest, MatchesAModelUnderRandomOperations) {
  owner_.CacheRecords = 7;
  auto file = MakeFile("model.DAT", true, owner_);
  CreateBook(*file);
  std::map<int32_t, std::string> live;
  std::vector<int32_t> freed;  // the free chain, head last
  // The fixed seed gives the same sequence on every run, so a failing step can be reproduced.
  std::mt19937 random(11);
  auto pick = [&]() {
    // Needs at least one live record, as the remainder by a size of 0 is undefined. The loop's
    // first branch takes over when the map is empty.
    auto it = live.begin();
    std::advance(it, random() % live.size());
    return it->first;
  };
  for (int step = 0; step < 20000; ++step) {
    // Out of ten values, 0 to 2 append, 3 and 4 free, 5 and 6 read, 7 edits, 8 flushes, and 9
    // trims one time in four. Appends outnumber frees, so the table grows over the run.
    const int op = static_cast<int>(random() % 10);
    if (op < 3 || live.empty()) {
      const std::string name = "v" + std::to_string(step);
      // Worked out before the append, which changes both the chain and the next record number: the
      // head of the chain comes first, a new slot only when the chain is empty.
      const int32_t expected = freed.empty() ? file->Header().NextRecordNumber : freed.back();
      const int32_t n = Append(*file, name);
      ASSERT_EQ(n, expected);
      if (!freed.empty()) freed.pop_back();
      live[n] = name;
    } else if (op < 5) {
      const int32_t n = pick();
      // A random direction makes the batches run both up and down from the record, over neighbours
      // that may be modified in the cache.
      TRecord* r = file->GetRecord(nullptr, n, random() % 2 ? kForward : kBackward, false, true);
      file->FreeRecord(r);
      file->ReleaseRecord(r);
      live.erase(n);
      freed.push_back(n);
    } else if (op < 8) {
      const int32_t n = pick();
      TRecord* r = file->GetRecord(nullptr, n, random() % 2 ? kForward : kBackward, false, true);
      ASSERT_EQ(NameOf(r), live[n]) << "record " << n << " step " << step;
      if (op == 7) {
        live[n] = "e" + std::to_string(step);
        SetName(r, live[n]);
      }
      file->ReleaseRecord(r);
    } else if (op == 8) {
      file->FlushRecords();
    } else if (random() % 4 == 0) {
      file->TrimRecords();
    }
    // The file's chain head has to match the model after every step, so a wrong link is caught
    // close to the operation that caused it.
    ASSERT_EQ(file->Header().FirstFreeRecord, freed.empty() ? 0 : freed.back());
  }
  Flush(*file);
  file->Close();
  file->Open();
  file->VerifyHeader();
  // Visits every slot, freed ones included, so a record that came back to life is found as well as
  // one that was lost.
  for (int32_t n = 1; n < file->Header().NextRecordNumber; ++n) {
    TRecord* r = file->GetRecord(nullptr, n, kForward, false, true);
    const auto it = live.find(n);
    EXPECT_EQ(r->Deleted(), it == live.end()) << n;
    if (it != live.end()) {
      EXPECT_EQ(NameOf(r), it->second);
      EXPECT_EQ(r->Link(), n);
    }
    file->ReleaseRecord(r);
  }
}

}  // namespace
}  // namespace vellum
