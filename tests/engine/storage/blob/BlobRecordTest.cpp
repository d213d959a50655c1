// The BLOB file together with the data file of the book table: the block size comes from the
// data header, every save takes a new change stamp from it, and the record's memo field keeps
// the first block and the stamp.
#include <gtest/gtest.h>

#include <string>

#include "engine/storage/TableFixtures.h"
#include "engine/storage/blob/BlobBuffer.h"
#include "engine/storage/blob/BlobFile.h"
#include "engine/storage/blob/BlobTestSupport.h"
#include "engine/storage/files/FileList.h"
#include "engine/storage/table/DataFile.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/support/EngineError.h"

namespace vellum {
namespace {

using testing::TBlobTestCursor;
using testing::TBlobTestTable;

class BlobRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartFileList();
    owner_.Name = "book";
    data_.FileName = "blobrecord.DAT";
    data_.InMemory = true;
    TTableDefinition book = testing::BookDefinition();  // 64-byte BLOB blocks
    CheckTableDefinition(book, "book");
    data_.CreateData(book);
    blobs_.SetBlockSize(data_.BlobBlockSize());
    blobs_.Create();
    ASSERT_TRUE(data_.FieldDefByNumber(3, text_));
  }
  void TearDown() override {
    data_.Close();
    blobs_.Close();
    FileList()->DeleteFile("blobrecord.DAT", true);
    FileList()->DeleteFile("blobrecord.BLB", true);
  }

  // Posts `value` into the memo of record n the way a cursor does: a new stamp from the data
  // header, the value saved into its chain, and reference and stamp written into the field.
  void PostMemo(int32_t n, const std::string& value) {
    TRecord* record = data_.GetRecord(nullptr, n, TReadDirection::Forward, false, false);
    uint8_t* field = record->Image() + text_.Offset;
    TBlobBuffer memo(cursor_, n, 3, LoadLE<int32_t>(field + 1), LoadLE<int32_t>(field + 5));
    memo.SetBlobLength(static_cast<int32_t>(value.size()));
    memo.WriteBytes(0, reinterpret_cast<const uint8_t*>(value.data()),
                    static_cast<int32_t>(value.size()));
    memo.SetStamp(data_.NextBlobStamp());
    StoreLE<int32_t>(field + 5, memo.Stamp());
    memo.SaveBlob();
    field[0] = memo.FirstBlock() != 0 ? 1 : 0;
    StoreLE<int32_t>(field + 1, memo.FirstBlock());
    record->Modified = true;
    data_.ReleaseRecord(record);
  }
  std::string LoadMemo(int32_t n) {
    TRecord* record = data_.GetRecord(nullptr, n, TReadDirection::Forward, false, false);
    const uint8_t* field = record->Image() + text_.Offset;
    TBlobBuffer memo(cursor_, n, 3, LoadLE<int32_t>(field + 1), LoadLE<int32_t>(field + 5));
    data_.ReleaseRecord(record);
    memo.LoadBlob();
    return std::string(reinterpret_cast<const char*>(memo.Data()),
                       static_cast<size_t>(memo.Length()));
  }
  void FlushTable() {
    data_.FlushRecords();
    data_.WriteHeader(false);
    data_.WriteFieldDefs();
    blobs_.FlushBlocks();
    blobs_.WriteBlobHeader(false);
  }

  TFixedDataFileOwner owner_;
  TDataFile data_{owner_};
  TBlobTestTable table_;
  TBlobFile blobs_{table_, "blobrecord.BLB", true};
  TBlobTestCursor cursor_{blobs_};
  TFieldDescriptor text_;
};

TEST_F(BlobRecordTest, TheMemoFieldCarriesFirstBlockAndStamp) {
  EXPECT_EQ(blobs_.BlockSize(), 64);
  EXPECT_EQ(text_.Offset, 111);
  for (int i = 0; i < 2; ++i) {
    TRecord* record = data_.AllocateRecord(nullptr);
    data_.ClearRecord(record, true);
    data_.ReleaseRecord(record);
  }
  const std::string page1(1000, 'a');
  const std::string page2 = "a short page";
  PostMemo(1, page1);
  PostMemo(2, page2);
  EXPECT_EQ(blobs_.BlockCount(), 22 + 1);  // 1,000 bytes in 46-byte blocks, then one more
  FlushTable();

  // Both files again from scratch: the references in the records find their chains.
  data_.Close();
  blobs_.Close();
  data_.Open();
  data_.VerifyHeader();
  blobs_.SetBlockSize(data_.BlobBlockSize());
  blobs_.Open();
  blobs_.VerifyBlobHeader();
  EXPECT_EQ(LoadMemo(1), page1);
  EXPECT_EQ(LoadMemo(2), page2);
  EXPECT_EQ(data_.Header().LastBlobStamp, 2);

  // A record whose stamp is not the one of its chain: the value was changed by another.
  TRecord* record = data_.GetRecord(nullptr, 1, TReadDirection::Forward, false, false);
  StoreLE<int32_t>(record->Image() + text_.Offset + 5,
                   1 + LoadLE<int32_t>(record->Image() + text_.Offset + 5));
  data_.ReleaseRecord(record);
  try {
    LoadMemo(1);
    ADD_FAILURE() << "the memo loaded with a wrong stamp";
  } catch (const EVellumEngineError& e) {
    EXPECT_EQ(e.ErrorCode, VELLUM_KEYORRECDELETED);
    EXPECT_NE(std::string(e.what()).find("'blobtest'"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vellum
