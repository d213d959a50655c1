#include "engine/storage/text/WordIndexBlobs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/blob/BlobBuffer.h"
#include "engine/storage/blob/BlobFile.h"
#include "engine/storage/files/FileList.h"
#include "engine/support/EngineError.h"

namespace vellum {
namespace {

// The BLOB file's table and cursor sides with their defaults (names of this file's own, so
// that no other test's helpers of the same name are taken instead).
class TMemoTable : public TBlobTable {
 public:
  bool IsExclusive() const override { return true; }
};

class TMemoCursor : public TBlobCursor {
 public:
  explicit TMemoCursor(TBlobFile& file) : file_(file) {}
  TBlobFile& CursorBlobFile() override { return file_; }
  bool CheckForChangesByOthers() override { return false; }

 private:
  TBlobFile& file_;
};

class WordIndexBlobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartFileList();
    file_ = std::make_unique<TBlobFile>(table_, "WORDBLOBS.BLB", true);
    file_->SetBlockSize(64);
    file_->Create();
    cursor_ = std::make_unique<TMemoCursor>(*file_);
  }
  void TearDown() override {
    cursor_.reset();
    file_.reset();
    StopFileList();
  }

  // Saves a value as a post would and returns its first block.
  int32_t Save(const std::string& value, int32_t stamp) {
    TBlobBuffer buffer(*cursor_, 1, 2, 0, stamp);
    buffer.WriteBytes(0, reinterpret_cast<const uint8_t*>(value.data()), int32_t(value.size()));
    buffer.SaveBlob();
    return buffer.FirstBlock();
  }

  TMemoTable table_;
  std::unique_ptr<TBlobFile> file_;
  std::unique_ptr<TMemoCursor> cursor_;
  const TTextField memo_{2, 3, 22, 20, 8};
};

TEST_F(WordIndexBlobsTest, ReadsTheMemoAnImageNames) {
  const std::string text(300, 'm');  // several 64-byte blocks
  const int32_t first = Save(text + " tail", 7);
  uint8_t image[40] = {};
  image[20] = 1;
  std::memcpy(image + 21, &first, 4);
  const int32_t stamp = 7;
  std::memcpy(image + 25, &stamp, 4);
  std::string value;
  ReadBlobValueOfImage(*cursor_, image, memo_, 1, value);
  EXPECT_EQ(value, text + " tail");

  // A blank field has no value; a stamp that is not the chain's fails with its own code.
  uint8_t blank[40] = {};
  ReadBlobValueOfImage(*cursor_, blank, memo_, 1, value);
  EXPECT_TRUE(value.empty());
  const int32_t wrongStamp = 8;
  std::memcpy(image + 25, &wrongStamp, 4);
  try {
    ReadBlobValueOfImage(*cursor_, image, memo_, 1, value);
    ADD_FAILURE() << "no error";
  } catch (const EVellumEngineError& e) {
    EXPECT_EQ(e.ErrorCode, VELLUM_KEYORRECDELETED);
  }
}

TEST_F(WordIndexBlobsTest, OpenValuesCarryTheirLoadedCopy) {
  const int32_t first = Save("old words", 3);
  TBlobBufferList open;
  TBlobBuffer& memo = open.Open(*cursor_, 1, 2, first, 3);
  memo.LoadBlob();
  memo.KeepLoadedCopy();
  TBlobBuffer& other = open.Open(*cursor_, 1, 5, 0, 0);
  other.LoadBlob();
  std::vector<TOpenBlobValue> values;
  CollectOpenBlobValues(open, 2, values);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_FALSE(values[0].changed);
  EXPECT_EQ(values[0].current, "old words");
  EXPECT_EQ(values[0].loaded, "old words");
  memo.SetBlobLength(0);
  memo.WriteBytes(0, reinterpret_cast<const uint8_t*>("new"), 3);
  CollectOpenBlobValues(open, 2, values);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(values[0].changed);
  EXPECT_EQ(values[0].current, "new");
  EXPECT_EQ(values[0].loaded, "old words");
}

}  // namespace
}  // namespace vellum
