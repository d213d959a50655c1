// The table verifier: a table built through the three files as posts would build it verifies
// clean, in the caches and after a reopen; every corruption made by changing bytes of one of
// its files is reported, and no damage makes the verifier fail or loop.
#include "engine/storage/verify/TableVerifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/blob/BlobBuffer.h"
#include "engine/storage/blob/BlobFile.h"
#include "engine/storage/files/FileHandler.h"
#include "engine/storage/files/FileList.h"
#include "engine/storage/index/IndexFile.h"
#include "engine/storage/index/IndexKey.h"
#include "engine/storage/session/DataSession.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/table/DataFile.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/text/IndexWordHost.h"
#include "engine/storage/text/TextIndexParameters.h"
#include "engine/storage/text/WordIndex.h"
#include "engine/support/EngineError.h"
#include "engine/support/LittleEndian.h"
#include "tests/engine/storage/TableFixtures.h"
#include "tests/engine/storage/files/FileLayerFixture.h"

namespace vellum::testing {
namespace {

// Field numbers count from 1, so code that uses them to index FieldDefs() subtracts one:
// kNotesField is 4 and its descriptor is element 3. They must stay equal to the numbers given in
// VerifierDefinition.
constexpr uint16_t kNameField = 2;
constexpr uint16_t kCodeField = 3;
constexpr uint16_t kNotesField = 4;
// Both slots follow from the order in which Create appends the secondary indexes after the primary
// index in slot 0. Reordering SecondaryIndexes in the definition would make these constants name
// the wrong trees.
constexpr int kByCodeSlot = 1;
constexpr int kByNameSlot = 2;

// id (auto-increment, primary key), name (string 24, non-unique compressed index and word
// index), code (integer, unique index), notes (memo in 64-byte blocks, word index).
TTableDefinition VerifierDefinition(bool primaryKey) {
  TTableDefinition d;
  // The corruptions count on this size: a 64-byte block is an 18-byte header and 46 bytes of data,
  // and BlockOffsetOf repeats the 64. A change here has to be carried through to those places.
  d.BlobBlockSize = 64;
  d.Fields = {MakeField(1, "id", ftvInteger, fstAutoInc), MakeField(2, "name", ftvString, 0, 24),
              MakeField(3, "code", ftvInteger), MakeField(4, "notes", ftvBlob, fstMemo)};
  // Without a primary key the descriptor keeps its default state, and Insert and Remove then start
  // their key loops at slot 1.
  if (primaryKey) d.PrimaryIndex = MakeIndex("", {1}, true);
  TIndexDescriptor byName = MakeIndex("ByName", {2}, false);
  // Full compression means entries of varying length, so TLocator::Entry and FirstLeaf cannot be
  // used on this index; the corruptions that address single entries use ByCode or the primary
  // index.
  byName.Compression = kcFull;
  d.SecondaryIndexes = {MakeIndex("ByCode", {3}, true), byName};
  d.HasTextIndex = true;
  d.TextIndex = MakeIndex("", {2, 4}, false);
  d.TextIndex.Compression = kcFull;
  CheckTableDefinition(d, "verify");
  return d;
}

class TVerifierTable;

// The word index's side of the test table: the index file's key operations, and the memo
// value of the record being posted or deleted as the cursor's one open BLOB value.
class TTestWordHost : public TIndexFileWordHost {
 public:
  TTestWordHost(TIndexFile& index, TKeyCursor& keys, std::vector<TFieldDescriptor> fields)
      : TIndexFileWordHost(index, keys), fields_(std::move(fields)) {}

  std::string_view TableName() const override { return "verify"; }
  uint16_t LanguageId() const override { return 0; }
  uint16_t SortId() const override { return 0; }
  const TCharOrderMap& CharOrderMap() const override { return order_; }
  // The field list comes from the text descriptor stored in the index file, not from the
  // definition, so it also holds after a reopen. For field numbers 2 and 4 it yields elements 1
  // and 3 of fields_.
  std::vector<TTextField> TextIndexFields() const override {
    std::vector<TTextField> out;
    const TIndexDescriptor d = indexFile_.ReadIndex(kTextSlot);
    for (int i = 0; i < d.FieldCount; ++i) {
      const TFieldDescriptor& f = fields_[d.FieldNumbers[size_t(i)] - 1];
      out.push_back({f.FieldNumber, f.Type, f.SubType, f.Offset, f.StoredLength});
    }
    return out;
  }
  uint8_t CurrentIndex() const override { return current_; }
  // The slot and the key layout have to change together, because the key operations read the
  // layout of the shared key cursor. That cursor is the table's own keys_, so word work leaves it
  // set to another index.
  void SetCurrentIndex(uint8_t slot) override {
    current_ = slot;
    keyCursor_.Layout = indexFile_.KeyLayoutOf(slot, fields_, 0, 0);
  }
  // An empty or absent memo gives no value at all, matching Insert, which stores nothing for empty
  // notes. The text is passed in both string places, so indexing and removal see the same words
  // whichever one they read.
  void OpenBlobValues(uint16_t field, std::vector<TOpenBlobValue>& values) override {
    values.clear();
    if (field == kNotesField && memo != nullptr && !memo->empty())
      values.push_back({kNotesField, true, *memo, *memo});
  }
  // The memo text is handed over through OpenBlobValues, so a call here means the word index took
  // a path this host does not support, and the test fails.
  void ReadBlobValue(const uint8_t*, uint16_t, std::string&) override {
    ADD_FAILURE() << "no rebuild here";
  }

  // Not owned: the string has to outlive the word operation that reads it. Null means the record
  // has no memo.
  const std::string* memo = nullptr;

 private:
  std::vector<TFieldDescriptor> fields_;
  TCharOrderMap order_{};
  uint8_t current_ = 0;
};

// A disk table written through its three files the way the cursor's posts write it: record
// slot, BLOB chain with a fresh stamp, the keys of every index, "Sys Deleted" and the words.
class TVerifierTable : public TBlobCursor {
 public:
  explicit TVerifierTable(std::string base, bool inMemory = false, bool primaryKey = true)
      : base_(std::move(base)), inMemory_(inMemory), primaryKey_(primaryKey) {
    // Tells the data file that there are no key fields, which keeps deleted slots from being
    // reused. The test without a primary key relies on this when it expects next record number
    // 127.
    dataOwner_.PrimaryWithoutKeyFields = !primaryKey;
  }
  // The owner objects are declared after the three files and so would be destroyed before them.
  // Closing and resetting the files here makes sure they are gone while their owners still exist.
  ~TVerifierTable() override { CloseFiles(); }

  std::string Path(const char* extension) const { return base_ + extension; }

  // The descriptors go in by slot: primary first, then the secondary ones in definition order,
  // then the text index in its fixed slot. The word settings come last because writing them needs
  // both the stored indexes and a created BLOB file.
  void Create() {
    definition_ = VerifierDefinition(primaryKey_);
    MakeFiles();
    data->CreateData(definition_);
    index->CreateIndexFile();
    index->StorePrimaryIndex(definition_.PrimaryIndex);
    for (const TIndexDescriptor& d : definition_.SecondaryIndexes) index->AppendIndex(d);
    index->ReplaceIndex(kTextSlot, definition_.TextIndex);
    blob->SetBlockSize(definition_.BlobBlockSize);
    blob->Create();
    // The word settings stored, so the table has a parameter chain.
    TTestWordHost host(*index, keys_, data->FieldDefs());
    TTextIndexSettings settings;
    settings.UseDefaults();
    WriteTextIndexParameters(host, settings, "verify");
  }

  // MakeFiles builds new file objects, so nothing cached before a Close or Drop survives and the
  // content is read from the files again. The data file has to open first, since its header
  // supplies the block size the BLOB file needs before its own open.
  void Open() {
    MakeFiles();
    data->Open();
    index->Open();
    blob->SetBlockSize(data->Header().BlobBlockSize);
    blob->Open();
  }

  // Writes out cached records, pages and blocks together with the three headers, but keeps the
  // files open. TLocator depends on this, as it reads the disk files directly while the table is
  // still open.
  void Flush() {
    data->FlushRecords();
    data->WriteFieldDefs();
    data->WriteHeader(true);
    index->FlushPages(false);
    index->WriteHeader(true);
    blob->FlushBlocks();
    blob->WriteBlobHeader(true);
  }

  void Close() {
    Flush();
    CloseFiles();
  }
  // Closes without writing anything.
  void Drop() { CloseFiles(); }

  std::vector<std::string> Verify() { return VerifyTable(*data, *index, blob.get()); }

  // Adds one record in the order a post needs: take a slot, fill the image, save the memo, add the
  // index keys, then the words. The id is not written here, so the primary key is built from what
  // ClearRecord leaves in the image. Returns the record number.
  int32_t Insert(const std::string& name, int32_t code, const std::string& notes) {
    const std::vector<TFieldDescriptor>& fields = data->FieldDefs();
    const size_t size = size_t(data->RecordSize());
    TRecord* record = data->AllocateRecord(nullptr);
    const int32_t n = record->RecordNumber;
    // The image is copied before ClearRecord wipes it. Its first byte is the deleted flag, which
    // later tells whether the slot is a reused one.
    const std::vector<uint8_t> old(record->Image(), record->Image() + size);
    data->ClearRecord(record, true);
    uint8_t* image = record->Image();
    // A field is a null flag byte followed by its value. An empty name leaves the flag alone, and
    // a longer one is cut to the 24 bytes of the field, so the copy cannot run into the next
    // field.
    if (!name.empty()) {
      uint8_t* at = image + fields[kNameField - 1].Offset;
      at[0] = 1;
      std::memcpy(at + 1, name.data(), std::min<size_t>(name.size(), 24));
    }
    uint8_t* codeAt = image + fields[kCodeField - 1].Offset;
    codeAt[0] = 1;
    StoreLE<int32_t>(codeAt + 1, code);
    if (!notes.empty()) {
      // Zero for first block and stamp starts a new value with no chain yet. The stamp is set
      // before saving so that it reaches the blocks, and the first block is read after saving,
      // once the chain exists.
      TBlobBuffer value(*this, n, kNotesField, 0, 0);
      value.WriteBytes(0, reinterpret_cast<const uint8_t*>(notes.data()), int32_t(notes.size()));
      const int32_t stamp = data->NextBlobStamp();
      value.SetStamp(stamp);
      value.SaveBlob();
      uint8_t* at = image + fields[kNotesField - 1].Offset;
      // The memo field takes nine bytes: the flag at 0, the first block at 1 and the stamp at 5.
      // Remove clears the same nine bytes, and the corruptions patch them at these offsets.
      at[0] = 1;
      StoreLE<int32_t>(at + 1, value.FirstBlock());
      StoreLE<int32_t>(at + 5, stamp);
    }
    uint8_t key[kMaxKeyLength];
    for (int slot = primaryKey_ ? 0 : 1; slot <= kByNameSlot; ++slot) {
      // The layout is chosen anew for each slot because keys_ is shared by all the trees and by
      // the word host. Without it the key would be built and inserted in the shape of whichever
      // index was used last.
      UseIndex(slot);
      BuildKey(keys_.Layout, {image, size}, key);
      index->InsertKey(keys_, key, n);
    }
    UseIndex(kDeletedSlot);
    BuildDeletedKey({image, size}, key);
    // A reused slot still has its "Sys Deleted" key from the time it was removed, so that key is
    // exchanged for the live one. Inserting instead would leave two keys for the same record. A
    // newly appended slot has no such key and gets a plain insert.
    if (old[0] != 0) {
      uint8_t oldKey[kDeletedKeyLength];
      BuildDeletedKey(old, oldKey);
      index->ReplaceKey(keys_, oldKey, key, n);
    } else {
      index->InsertKey(keys_, key, n);
    }
    index->IncRecordCount();
    Words(&notes).IndexRecordWords(image, n);
    data->ReleaseRecord(record);
    return n;
  }

  // Undoes Insert for a live record. Keys and words are derived from the image, so they are
  // removed before FreeRecord turns the slot into a free one.
  void Remove(int32_t n) {
    const std::vector<TFieldDescriptor>& fields = data->FieldDefs();
    const size_t size = size_t(data->RecordSize());
    TRecord* record = data->GetRecord(nullptr, n, TReadDirection::Forward, false, false);
    uint8_t* image = record->Image();
    uint8_t key[kMaxKeyLength];
    for (int slot = primaryKey_ ? 0 : 1; slot <= kByNameSlot; ++slot) {
      UseIndex(slot);
      BuildKey(keys_.Layout, {image, size}, key);
      index->DeleteKey(keys_, key);
    }
    UseIndex(kDeletedSlot);
    BuildDeletedKey({image, size}, key);
    uint8_t deletedKey[kDeletedKeyLength];
    // The key for the deleted state differs from the live one in its first byte alone, the deleted
    // flag. Setting it by hand gives the new key while the image still says live.
    std::memcpy(deletedKey, key, sizeof deletedKey);
    deletedKey[0] = 1;
    index->ReplaceKey(keys_, key, deletedKey, n);
    index->DecRecordCount();
    uint8_t* notesAt = image + fields[kNotesField - 1].Offset;
    std::string notes;
    // The memo is loaded before its chain is freed, because the word index needs the text to know
    // which keys to delete. A null memo skips both the load and the free.
    if (notesAt[0] != 0) {
      TBlobBuffer value(*this, n, kNotesField, LoadLE<int32_t>(notesAt + 1),
                        LoadLE<int32_t>(notesAt + 5));
      value.LoadBlob();
      notes.assign(reinterpret_cast<const char*>(value.Data()), size_t(value.Length()));
    }
    Words(&notes).RemoveRecordWords(image);
    if (notesAt[0] != 0) {
      int32_t first = LoadLE<int32_t>(notesAt + 1);
      blob->FreeChain(this, first, false, LoadLE<int32_t>(notesAt + 5));
      // Clears flag, first block and stamp, so the freed slot no longer refers to blocks that
      // another record may take.
      std::memset(notesAt, 0, 9);
    }
    data->FreeRecord(record);
    data->ReleaseRecord(record);
  }

  // Where things are, for the corruptions.
  int64_t SlotOffset(int32_t n) const { return data->SlotOffset(n); }
  uint16_t FieldOffset(uint16_t field) const { return data->FieldDefs()[field - 1].Offset; }
  // Takes the record from the table's cache, so it also sees values not yet flushed. The record
  // must be released again, and 0 is what a null memo gives.
  int32_t NotesFirstBlock(int32_t n) {
    TRecord* r = data->GetRecord(nullptr, n, TReadDirection::Forward, false, false);
    const int32_t first = LoadLE<int32_t>(r->Image() + FieldOffset(kNotesField) + 1);
    data->ReleaseRecord(r);
    return first;
  }

  // TBlobCursor
  TBlobFile& CursorBlobFile() override { return *blob; }
  // The table is opened exclusively, so there are no other writers whose changes would need
  // checking.
  bool CheckForChangesByOthers() override { return false; }

  std::unique_ptr<TDataFile> data;
  std::unique_ptr<TIndexFile> index;
  std::unique_ptr<TBlobFile> blob;

 private:
  // The word index over a host that lives as long as the statement it is used in.
  struct TWords {
    std::unique_ptr<TTestWordHost> host;
    std::unique_ptr<TWordIndex> index;
    void IndexRecordWords(const uint8_t* image, int32_t n) { index->IndexRecordWords(image, n); }
    void RemoveRecordWords(const uint8_t* image) { index->RemoveRecordWords(image); }
  };
  // The result is meant to be used as a temporary, as in Words(&notes).IndexRecordWords(image, n):
  // it lasts to the end of that statement, and notes has to last as long.
  TWords Words(const std::string* memo) {
    TWords words;
    words.host = std::make_unique<TTestWordHost>(*index, keys_, data->FieldDefs());
    words.host->memo = memo;
    words.index = std::make_unique<TWordIndex>(*words.host);
    return words;
  }

  void UseIndex(int slot) { keys_.Layout = index->KeyLayoutOf(slot, data->FieldDefs(), 0, 0); }

  // Creates the file objects without opening them, so all three exist even when a later open
  // throws. That is what lets the random damage test call Drop after a refused open.
  void MakeFiles() {
    dataOwner_.Name = "verify";
    data = std::make_unique<TDataFile>(dataOwner_);
    data->FileName = Path(".DAT");
    data->InMemory = inMemory_;
    data->Exclusive = true;
    index = std::make_unique<TIndexFile>(indexOwner_, Path(".IDX"), inMemory_, true);
    blob = std::make_unique<TBlobFile>(blobOwner_, Path(".BLB"), inMemory_, true);
  }

  // The null checks make a second call harmless, which happens whenever a table is closed by hand
  // and then destroyed. Nothing is flushed here; Close does that first.
  void CloseFiles() {
    if (data) data->Close();
    if (index) index->Close();
    if (blob) blob->Close();
    data.reset();
    index.reset();
    blob.reset();
  }

  std::string base_;
  bool inMemory_;
  bool primaryKey_;
  TTableDefinition definition_;
  TFixedDataFileOwner dataOwner_;
  TIndexFileOwner indexOwner_;
  class TOwner : public TBlobTable {
   public:
    bool IsExclusive() const override { return true; }
  } blobOwner_;
  TKeyCursor keys_;
};

// ---- Byte access to the closed files ----

std::vector<uint8_t> ReadBytes(const std::string& path, int64_t offset, size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::vector<uint8_t> bytes(count);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(count));
  return bytes;
}

void WriteBytes(const std::string& path, int64_t offset, const std::vector<uint8_t>& bytes) {
  // Opening for both input and output keeps the rest of the file; output alone would truncate it.
  // The file has to exist already.
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(offset);
  io.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

int32_t ReadInt(const std::string& path, int64_t offset) {
  return LoadLE<int32_t>(ReadBytes(path, offset, 4).data());
}

// The descriptors lie one after another by slot, behind the first 14 bytes of the index header.
int64_t DescriptorOffset(int slot) {
  return 14 + int64_t(slot) * kIndexDescriptorSize;
}
int64_t PageOffset(int32_t page) {
  return int64_t(page) * kPageSize;
}
int64_t BlockOffsetOf(int32_t block) {
  // The 64 must equal the block size in VerifierDefinition.
  return BlockOffset(block, 64);
}

// No problems give an empty string, so comparing with "" checks for none and prints every line
// when there are some.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Looks for a part of a line, because one damaged spot often causes several problems and the
// numbers in them depend on the built table.
bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

const std::vector<std::string> kWords = {"amber", "birch",  "cedar",  "delta", "ember",
                                         "fjord", "grove",  "harbor", "iris",  "juniper",
                                         "kelp",  "lichen", "the",    "and",   "moss"};

class TableVerifierTest : public FileLayerTest {
 protected:
  // A table of `count` records with two- or three-level indexes, memos of zero to several
  // blocks, deleted slots (some reused) and freed BLOB blocks.
  void Build(TVerifierTable& table, int count) {
    table.Create();
    // The fixed seed gives a build the same table on every run, so a corruption finds the same
    // records and pages each time.
    std::mt19937 random(7);
    auto text = [&](int words) {
      std::string s;
      // Words are separated by a comma and a space after the first and every third one that
      // follows, otherwise by a space, for example "amber, birch cedar delta, ".
      for (int i = 0; i < words; ++i) s += kWords[random() % kWords.size()] + (i % 3 ? " " : ", ");
      return s;
    };
    for (int i = 1; i <= count; ++i) {
      // Every fifth record has no memo, and a word count of 0 gives an empty one too. The text is
      // made in its own statement, so its random draws come before those for the name.
      const std::string notes = i % 5 == 0 ? std::string() : text(int(random() % 40));
      table.Insert(text(1 + int(random() % 3)), 1000 + i, notes);
    }
    // Frees records 3, 10, 17 and so on, then adds one record for every 20 built. With 500 records
    // that is 72 removed and 25 added, leaving 453 live. Records 1 and 2 stay live, which several
    // corruptions need.
    for (int32_t n = 3; n <= count; n += 7) table.Remove(n);
    // Codes from 1000000 up cannot meet the earlier 1001 to 1000 + count, which the unique ByCode
    // index would not allow.
    for (int i = 0; i < count / 20; ++i) table.Insert(text(2), 1000000 + i, text(6));
  }
};

TEST_F(TableVerifierTest, BuiltTableVerifiesCleanInTheCachesAndAfterReopening) {
  TVerifierTable table(folder_.Path("verify"));
  Build(table, 700);
  // Unwritten records, pages and blocks count: nothing has been flushed yet.
  EXPECT_EQ(Join(table.Verify()), "");
  table.Close();
  table.Open();
  EXPECT_EQ(Join(table.Verify()), "");
  // The verifier changed nothing: neither the headers held nor the files.
  const std::vector<uint8_t> indexHeader(table.index->HeaderBytes(),
                                         table.index->HeaderBytes() + kIndexHeaderSize);
  // A copy, not a reference, as the comparison after the second Verify would otherwise set the
  // header against itself.
  const auto blobHeader = table.blob->Header().bytes;
  const int32_t dataChanges = table.data->Header().ChangeCount;
  std::vector<std::vector<uint8_t>> files;
  for (const char* extension : {".DAT", ".IDX", ".BLB"})
    files.push_back(ReadDiskFile(table.Path(extension)));
  table.Verify();
  EXPECT_EQ(table.data->Header().ChangeCount, dataChanges);
  EXPECT_FALSE(table.data->HeaderIsChanged());
  EXPECT_TRUE(std::equal(indexHeader.begin(), indexHeader.end(), table.index->HeaderBytes()));
  EXPECT_EQ(table.blob->Header().bytes, blobHeader);
  // Drop rather than Close, because Close would write the files itself and hide whether the
  // verifier had changed them.
  table.Drop();
  int i = 0;
  for (const char* extension : {".DAT", ".IDX", ".BLB"})
    EXPECT_EQ(ReadDiskFile(table.Path(extension)), files[size_t(i++)]) << extension;
  table.Open();
  // Deleting every record leaves empty trees (pages on the free lists) and all blocks free.
  for (int32_t n = 1; n < table.data->Header().NextRecordNumber; ++n) {
    TRecord* r = table.data->GetRecord(nullptr, n, TReadDirection::Forward, false, false);
    // The flag is read and the record released before Remove, which fetches the same record again.
    const bool live = !r->Deleted();
    table.data->ReleaseRecord(r);
    if (live) table.Remove(n);
  }
  EXPECT_EQ(Join(table.Verify()), "");
  // Root page 0 stands for an empty tree.
  EXPECT_EQ(table.index->RootPageNumber(0), 0);
}

TEST_F(TableVerifierTest, InMemoryTableVerifiesCleanAndItsDamageShows) {
  TVerifierTable table("verify", true);
  Build(table, 500);
  EXPECT_EQ(Join(table.Verify()), "");
  table.Close();
  // The index header's record count raised by one, in the in-memory file itself.
  {
    TFileHandler file("verify.IDX", true, false, false);
    file.Open();
    int32_t count = 0;
    file.Seek(kSeekFromStart, 3974);
    file.Read(&count, 4, false);
    ++count;
    file.Seek(kSeekFromStart, 3974);
    file.Write(&count, 4);
  }
  table.Open();
  // Of 500 records 72 are removed and 25 added, so the data file holds 453 live ones and the
  // raised header count is 454.
  EXPECT_EQ(Join(table.Verify()),
            "verify.IDX: header: record count 454, the data file holds 453 live "
            "records\n");
}

// ---- Corruptions: each changes bytes of one closed file ----

struct TPatch {
  std::string path;
  int64_t offset;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Int32Bytes(int32_t value) {
  std::vector<uint8_t> bytes(4);
  StoreLE<int32_t>(bytes.data(), value);
  return bytes;
}

// Without primary key fields deleted slots are never reused: each delete starts the free
// chain anew, and only what the chain holds is checked.
TEST_F(TableVerifierTest, TableWithoutPrimaryKeyFieldsChecksOnlyTheChainItHas) {
  TVerifierTable table(folder_.Path("verify"), false, false);
  Build(table, 120);
  EXPECT_EQ(Join(table.Verify()), "");
  // Records 3 to 115 in steps of 7 make 17 free slots, yet the 6 later inserts are appended all
  // the same: 120 + 6 = 126 slots, so the next number is 127.
  EXPECT_EQ(table.data->Header().NextRecordNumber, 127);  // 120 + 6 appended, none reused
  table.Close();
  // The header's first free record pointed at a live record.
  WriteBytes(table.Path(".DAT"), 9, Int32Bytes(1));
  table.Open();
  EXPECT_EQ(Join(table.Verify()),
            "verify.DAT: free chain: the header's first free record leads to live record 1\n");
}

// Finds what to damage while the table is open and flushed (the files hold everything); the
// patches are applied once it is closed.
struct TLocator {
  TVerifierTable& table;
  std::string dat = table.Path(".DAT");
  std::string idx = table.Path(".IDX");
  std::string blb = table.Path(".BLB");

  int KeyLength(int slot) const {
    return LoadLE<int16_t>(ReadBytes(idx, DescriptorOffset(slot) + 31, 2).data());
  }
  int32_t Root(int slot) const { return ReadInt(idx, DescriptorOffset(slot) + 86); }
  uint8_t PageType(int32_t page) const { return ReadBytes(idx, PageOffset(page), 1)[0]; }
  int16_t PageCount(int32_t page) const {
    return LoadLE<int16_t>(ReadBytes(idx, PageOffset(page) + 1, 2).data());
  }
  // Offset of entry pos (1-based) of an uncompressed page with counts.
  int64_t Entry(int slot, int32_t page, int pos) const {
    const bool leaf = PageType(page) >= ptLeaf;
    return PageOffset(page) + kPageHeaderSize +
           int64_t(pos - 1) * (KeyLength(slot) + (leaf ? 4 : 8));
  }
  // Follows the child page of entry 1, stored right behind its key, until a leaf is reached. It
  // uses Entry, so it suits uncompressed indexes only, and the tree must not be empty.
  int32_t FirstLeaf(int slot) const {
    int32_t page = Root(slot);
    while (PageType(page) <= ptBranch) page = ReadInt(idx, Entry(slot, page, 1) + KeyLength(slot));
    return page;
  }
  bool Live(int32_t n) const { return ReadBytes(dat, table.SlotOffset(n), 1)[0] == 0; }
  int64_t NotesAt(int32_t n) const { return table.SlotOffset(n) + table.FieldOffset(kNotesField); }
  int32_t FirstBlock(int32_t n) const { return ReadInt(dat, NotesAt(n) + 1); }
  int32_t Total(int32_t block) const { return ReadInt(blb, BlockOffsetOf(block) + 14); }
  // The n-th (from 0) live record whose memo takes at least `blocks` blocks.
  int32_t RecordWithBlocks(int blocks, int skip = 0) const {
    for (int32_t n = 1; n < table.data->Header().NextRecordNumber; ++n) {
      if (!Live(n) || ReadBytes(dat, NotesAt(n), 1)[0] == 0) continue;
      // A block holds 46 bytes, so three blocks need a total above 92: 93 bytes fill two and put
      // one in the third. The length test comes first, so skip counts down only for records that
      // match.
      if (Total(FirstBlock(n)) > (blocks - 1) * 46 && skip-- == 0) return n;
    }
    ADD_FAILURE() << "no memo of " << blocks << " blocks";
    // Record 1 is live in a table from Build, so the caller can go on after the failure has been
    // recorded.
    return 1;
  }
  int32_t NextBlock(int32_t block) const { return ReadInt(blb, BlockOffsetOf(block) + 4); }
};

// One kind of damage. The function only collects patches, as the files are still open when it
// runs; the test writes them after closing.
struct TCorruption {
  const char* what;
  std::function<void(TLocator&, std::vector<TPatch>&)> damage;
  std::string expected;  // part of one of the problem lines
};

const std::vector<TCorruption>& Corruptions() {
  static const std::vector<TCorruption> cases = {
      {"a key missing from an index (the leaf's entry count lowered)",
       [](TLocator& at, std::vector<TPatch>& p) {
         const int32_t leaf = at.FirstLeaf(kByCodeSlot);
         std::vector<uint8_t> count(2);
         // The last entry's bytes stay in the page, but the lowered count puts them out of reach,
         // so its record has no key in this index.
         StoreLE<int16_t>(count.data(), int16_t(at.PageCount(leaf) - 1));
         p.push_back({at.idx, PageOffset(leaf) + 1, count});
       },
       "no key in the index \"ByCode\""},
      {"an extra key for a deleted record",
       [](TLocator& at, std::vector<TPatch>& p) {
         const int32_t leaf = at.FirstLeaf(kByCodeSlot);
         const int16_t count = at.PageCount(leaf);
         std::vector<uint8_t> entry = ReadBytes(at.idx, at.Entry(kByCodeSlot, leaf, count), 9);
         // The entry is a copy of the last one: a null flag, four bytes of code, then the record
         // number. Raising the last key byte puts the new key behind the old one, so order is kept
         // and the deleted record is what shows.
         entry[4] = uint8_t(entry[4] + 1);       // a key above the last one
         // Record 3 is the first one Build removes. Only 35 of the 100 freed slots are filled
         // again, and this one is expected to stay free.
         StoreLE<int32_t>(entry.data() + 5, 3);  // record 3 is deleted
         p.push_back({at.idx, at.Entry(kByCodeSlot, leaf, count + 1), entry});
         std::vector<uint8_t> newCount(2);
         StoreLE<int16_t>(newCount.data(), int16_t(count + 1));
         p.push_back({at.idx, PageOffset(leaf) + 1, newCount});
       },
       "a key for deleted record 3"},
      {"keys out of order (two keys of a leaf swapped)",
       [](TLocator& at, std::vector<TPatch>& p) {
         const int32_t leaf = at.FirstLeaf(kByCodeSlot);
         // Only the 5 key bytes change places, not the record numbers behind them.
         const auto first = ReadBytes(at.idx, at.Entry(kByCodeSlot, leaf, 1), 5);
         const auto second = ReadBytes(at.idx, at.Entry(kByCodeSlot, leaf, 2), 5);
         p.push_back({at.idx, at.Entry(kByCodeSlot, leaf, 1), second});
         p.push_back({at.idx, at.Entry(kByCodeSlot, leaf, 2), first});
       },
       "keys out of order at entries 1 and 2"},
      {"a wrong branch count",
       [](TLocator& at, std::vector<TPatch>& p) {
         const int32_t root = at.Root(kPrimaryIndexSlot);
         // Behind the 5-byte key of the id and the 4-byte child page lies the entry's count. The
         // root must be a branch for this, which 700 records ensure.
         const int64_t count = at.Entry(kPrimaryIndexSlot, root, 1) + 5 + 4;
         p.push_back({at.idx, count, Int32Bytes(ReadInt(at.idx, count) + 1)});
       },
       "entry 1 counts"},
      {"a cycle in a page link (a branch entry leading back to the root)",
       [](TLocator& at, std::vector<TPatch>& p) {
         const int32_t root = at.Root(kPrimaryIndexSlot);
         p.push_back({at.idx, at.Entry(kPrimaryIndexSlot, root, 2) + 5, Int32Bytes(root)});
       },
       "(a cycle)"},
      {"a wrong record count in the index header",
       [](TLocator& at, std::vector<TPatch>& p) {
         p.push_back({at.idx, 3974, Int32Bytes(ReadInt(at.idx, 3974) + 1)});
       },
       "header: record count"},
      {"a next record number below the slots of the file",
       [](TLocator& at, std::vector<TPatch>& p) {
         p.push_back({at.dat, 13, Int32Bytes(ReadInt(at.dat, 13) - 1)});
       },
       "record slots, the file holds"},
      {"a last auto-increment number below the records' numbers",
       [](TLocator& at, std::vector<TPatch>& p) {
         // The last inserts of Build are not removed again, so the highest ids belong to live
         // records and lie above the lowered number.
         p.push_back({at.dat, 17, Int32Bytes(ReadInt(at.dat, 17) - 5)});
       },
       "above the last one the header gave out"},
      {"a record whose BLOB chain is broken (a next link cleared)",
       [](TLocator& at, std::vector<TPatch>& p) {
         const int32_t first = at.FirstBlock(at.RecordWithBlocks(3));
         // A next link of 0 ends the chain. The first block gives 46 bytes while the stored total
         // says more than 92.
         p.push_back({at.blb, BlockOffsetOf(first) + 4, Int32Bytes(0)});
       },
       "the chain ends after 46 of"},
      {"two records sharing one BLOB chain",
       [](TLocator& at, std::vector<TPatch>& p) {
         const int32_t a = at.RecordWithBlocks(2);
         const int32_t b = at.RecordWithBlocks(2, 1);
         // The 8 bytes are first block and stamp together. Copying the block alone would show up
         // as a wrong stamp as well.
         p.push_back({at.dat, at.NotesAt(b) + 1, ReadBytes(at.dat, at.NotesAt(a) + 1, 8)});
       },
       "which is already in the value of field \"notes\" of record"},
      {"a block whose stamp is not its record's",
       [](TLocator& at, std::vector<TPatch>& p) {
         const int32_t second = at.NextBlock(at.FirstBlock(at.RecordWithBlocks(3)));
         const int64_t stamp = BlockOffsetOf(second) + 10;
         p.push_back({at.blb, stamp, Int32Bytes(ReadInt(at.blb, stamp) + 1)});
       },
       ", the record's is"},
      {"a cycle in a block chain",
       [](TLocator& at, std::vector<TPatch>& p) {
         const int32_t first = at.FirstBlock(at.RecordWithBlocks(3));
         // The second block leads back to the first. Asking for three blocks makes sure the chain
         // goes on at that point.
         p.push_back({at.blb, BlockOffsetOf(at.NextBlock(first)) + 4, Int32Bytes(first)});
       },
       "(a cycle)"},
      {"lost blocks (the free chain cut off at the header)",
       [](TLocator& at, std::vector<TPatch>& p) {
         // With no free blocks the header would already hold 0 and the patch would change nothing.
         EXPECT_NE(ReadInt(at.blb, 5), 0) << "the table has free blocks";
         p.push_back({at.blb, 5, Int32Bytes(0)});
       },
       "in no value's chain and not on the free chain"},
      {"a word changed in a memo (its key missing from the word index)",
       [](TLocator& at, std::vector<TPatch>& p) {
         const int32_t first = at.FirstBlock(at.RecordWithBlocks(1));
         // Offset 18 is the first data byte, so the memo's first word changes its first letter,
         // "amber" to "Qmber". None of the words in kWords starts with a q, so the new word has no
         // key.
         p.push_back({at.blb, BlockOffsetOf(first) + 18, {'Q'}});
       },
       "is missing from the index \"Sys Text\""},
      {"a cycle in the free chain of records",
       [](TLocator& at, std::vector<TPatch>& p) {
         const int32_t head = ReadInt(at.dat, 9);
         // The link to the next free record follows the deleted flag, at byte 1 of the slot. The
         // head now names itself as its own successor.
         p.push_back({at.dat, at.table.SlotOffset(head) + 1, Int32Bytes(head)});
       },
       "comes back to record"},
      {"a live record marked deleted",
       [](TLocator& at, std::vector<TPatch>& p) {
         // Only the flag byte changes, so record 2 keeps its keys in every index.
         p.push_back({at.dat, at.table.SlotOffset(2), {1}});
       },
       "a key for deleted record 2"},
      {"a null flag that is neither 0 nor 1",
       [](TLocator& at, std::vector<TPatch>& p) {
         p.push_back({at.dat, at.table.SlotOffset(1) + at.table.FieldOffset(kNameField), {2}});
       },
       "record 1 field \"name\": null flag 2"},
      {"a free-page list that leads into a tree",
       [](TLocator& at, std::vector<TPatch>& p) {
         // The list head in the ByName descriptor now points at a page that the primary tree uses,
         // so the same page is reached twice.
         p.push_back({at.idx, DescriptorOffset(kByNameSlot) + 90,
                      Int32Bytes(at.FirstLeaf(kPrimaryIndexSlot))});
       },
       "which is already in the tree of the primary index"},
  };
  return cases;
}

TEST_F(TableVerifierTest, EveryCorruptionIsReportedByTheFileItLiesIn) {
  for (const TCorruption& c : Corruptions()) {
    SCOPED_TRACE(c.what);
    TVerifierTable table(folder_.Path("verify"));
    Build(table, 700);
    table.Flush();
    std::vector<TPatch> patches;
    TLocator at{table};
    c.damage(at, patches);
    // Closing flushes the caches, so the patches have to come afterwards or they would be
    // overwritten.
    table.Close();
    for (const TPatch& patch : patches) WriteBytes(patch.path, patch.offset, patch.bytes);
    table.Open();
    std::vector<std::string> problems;
    // Damage has to come back as problem lines, not as an exception.
    ASSERT_NO_THROW(problems = table.Verify());
    EXPECT_TRUE(HasLine(problems, c.expected)) << Join(problems);
    for (const std::string& line : problems)
      EXPECT_EQ(line.rfind("verify.", 0), 0u) << "a line that names no file: " << line;
    table.Close();
  }
}

// Random damage anywhere in any of the three files: whatever opens must verify without
// failing, looping or touching memory it does not own.
TEST_F(TableVerifierTest, RandomDamageNeverMakesTheVerifierFail) {
  TVerifierTable table(folder_.Path("verify"));
  Build(table, 300);
  table.Close();
  const std::vector<std::string> paths = {table.Path(".DAT"), table.Path(".IDX"),
                                          table.Path(".BLB")};
  std::vector<std::vector<uint8_t>> originals;
  for (const std::string& path : paths) originals.push_back(ReadDiskFile(path));
  std::mt19937 random(11);
  int opened = 0;
  int reported = 0;
  for (int round = 0; round < 300; ++round) {
    // All three files are restored each round, so damage does not add up and a reported problem
    // belongs to this round alone.
    for (size_t i = 0; i < paths.size(); ++i) WriteDiskFile(paths[i], originals[i]);
    const size_t file = random() % paths.size();
    std::vector<uint8_t> bytes = originals[file];
    const int changes = 1 + int(random() % 8);
    for (int k = 0; k < changes; ++k) bytes[random() % bytes.size()] = uint8_t(random());
    WriteDiskFile(paths[file], bytes);
    try {
      table.Open();
    } catch (const EVellumEngineError&) {
      table.Drop();  // the open checks refused the header
      continue;
    }
    ++opened;
    std::vector<std::string> problems;
    EXPECT_NO_THROW(problems = table.Verify()) << "round " << round;
    if (!problems.empty()) ++reported;
    // The extra line is the closing "... and" line that follows a list cut off at the limit.
    EXPECT_LE(problems.size(), kDefaultMaxProblems + 1);
    table.Drop();
  }
  // Without this bound the test would pass even if nearly every damaged file were refused at open
  // and the verifier hardly ran.
  EXPECT_GT(opened, 200);
  // Most damage lands in record slots, index entries or blocks, where it shows.
  EXPECT_GT(reported, opened / 2);
}

TEST_F(TableVerifierTest, ProblemListStopsAtItsLimit) {
  TVerifierTable table(folder_.Path("verify"));
  Build(table, 200);
  table.Close();
  // Every record's deleted flag set: each one's keys now point at deleted records.
  const std::string dat = table.Path(".DAT");
  // The table is opened just to learn the slot offsets and the next record number, and closed
  // again before the patches are written.
  table.Open();
  std::vector<TPatch> patches;
  for (int32_t n = 1; n < table.data->Header().NextRecordNumber; ++n)
    patches.push_back({dat, table.SlotOffset(n), {1}});
  table.Close();
  for (const TPatch& patch : patches) WriteBytes(patch.path, patch.offset, patch.bytes);
  table.Open();
  const std::vector<std::string> problems =
      VerifyTable(*table.data, *table.index, table.blob.get(), 10);
  // Ten problems, the limit passed in, and one closing line for the rest.
  ASSERT_EQ(problems.size(), 11u);
  EXPECT_EQ(problems.back().rfind("... and ", 0), 0u) << problems.back();
}
// An open table of a directory is verified through its own three files.
TEST(TableVerifierOfOpenTable, ChecksTheTablesFiles) {
  // This test has no fixture, so it stops the engine first to begin with a new one. The inner
  // block then ends the session before the engine is stopped.
  StopEngine();
  StartEngine();
  {
    TDataSession session;
    TDataDirectory& memory = session.OpenDirectory("Memory", "");
    TDataTable* table = nullptr;
    ASSERT_EQ(memory.CreateTable("verify", true, false, VerifierDefinition(true), table), 0);
    ASSERT_TRUE(table->HasBlobs());
    EXPECT_EQ(Join(VerifyTable(*table)), "");
    // Raises the count in the header held in memory. The verifier reports it without a flush,
    // which shows that it works on the open table's state.
    table->IndexFile().IncRecordCount();
    EXPECT_EQ(Join(VerifyTable(*table)),
              "verify.IDX: header: record count 1, the data file holds 0 live records\n");
    memory.CloseTable(*table, false);
    session.CloseDirectory(memory);
  }
  StopEngine();
}

}  // namespace
}  // namespace vellum::testing
