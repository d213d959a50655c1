// Randomized saves, growths, shrinks and frees of BLOB values against an in-memory model,
// with flushes, cache drops, trims and reopens in between. Every value must load back equal to
// the model, and every block must stay in exactly one chain or on the free chain.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/blob/BlobBuffer.h"
#include "engine/storage/blob/BlobFile.h"
#include "engine/storage/blob/BlobTestSupport.h"
#include "engine/storage/files/FileList.h"

namespace vellum {
namespace {

using testing::CheckBlobBlocks;
using testing::TBlobTestCursor;
using testing::TBlobTestTable;

struct TModelSlot {
  int32_t first = 0;
  int32_t stamp = 0;
  std::string value;
};

class BlobModelTest : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    StartFileList();
    static std::atomic<int> counter{0};
    name_ = "blobmodel" + std::to_string(++counter) + ".BLB";
  }
  void TearDown() override {
    cursor_.reset();
    file_.reset();
    if (FileList() != nullptr) FileList()->DeleteFile(name_, true);
  }

  std::string RandomValue(size_t length) {
    std::string s(length, '\0');
    for (char& c : s) c = static_cast<char>(rng_() & 0xFF);
    return s;
  }
  size_t RandomLength() {
    const uint32_t kind = rng_() % 100;
    if (kind < 10) return 0;
    if (kind < 55) return rng_() % 2000;
    if (kind < 85) return rng_() % 20000;
    return rng_() % (100 * 1024 + 1);
  }

  // Opens the slot's value as the cursor does, lets `change` alter it, then posts it with a new
  // stamp (SaveBlob, or FreeBlob for an emptied value).
  template <typename Change>
  void Post(TModelSlot& slot, Change change) {
    TBlobBuffer buffer(*cursor_, 1, 1, slot.first, slot.stamp);
    buffer.LoadBlob();
    ASSERT_EQ(buffer.Length(), static_cast<int32_t>(slot.value.size()));
    change(buffer);
    slot.stamp = ++lastStamp_;
    buffer.SetStamp(slot.stamp);
    if (buffer.Length() == 0) {
      buffer.FreeBlob();
    } else {
      buffer.SaveBlob();
    }
    slot.first = buffer.FirstBlock();
    slot.value.assign(reinterpret_cast<const char*>(buffer.Data()),
                      static_cast<size_t>(buffer.Length()));
  }

  std::string Load(const TModelSlot& slot) {
    TBlobBuffer buffer(*cursor_, 1, 1, slot.first, slot.stamp);
    buffer.LoadBlob();
    return std::string(reinterpret_cast<const char*>(buffer.Data()),
                       static_cast<size_t>(buffer.Length()));
  }

  std::vector<int32_t> Firsts() const {
    std::vector<int32_t> firsts;
    for (const TModelSlot& slot : slots_) firsts.push_back(slot.first);
    return firsts;
  }

  void Reopen() {
    file_->FlushBlocks();
    file_->WriteBlobHeader(false);
    file_->Close();
    file_->Open();
    file_->VerifyBlobHeader();
  }

  std::mt19937 rng_;
  TBlobTestTable table_;
  std::string name_;
  std::unique_ptr<TBlobFile> file_;
  std::unique_ptr<TBlobTestCursor> cursor_;
  std::vector<TModelSlot> slots_;
  int32_t lastStamp_ = 0;
};

TEST_P(BlobModelTest, ChainsMatchTheModel) {
  const uint16_t blockSize = GetParam();
  rng_.seed(20261222u + blockSize);
  file_ = std::make_unique<TBlobFile>(table_, name_, true);
  file_->SetBlockSize(blockSize);
  file_->Create();
  cursor_ = std::make_unique<TBlobTestCursor>(*file_);
  slots_.resize(24);

  constexpr int kSteps = 3000;
  for (int step = 1; step <= kSteps; ++step) {
    TModelSlot& slot = slots_[rng_() % slots_.size()];
    const uint32_t op = rng_() % 100;
    // Some writes run under this opener's write lock, where the cache grows instead of
    // flushing to make room; such a write ends with the table's flush, as a post does.
    table_.writeLocked = rng_() % 4 == 0;
    if (op < 35) {
      const std::string value = RandomValue(RandomLength());
      Post(slot, [&](TBlobBuffer& b) {
        b.SetBlobLength(static_cast<int32_t>(value.size()));
        if (!value.empty()) {
          b.WriteBytes(0, reinterpret_cast<const uint8_t*>(value.data()),
                       static_cast<int32_t>(value.size()));
        }
      });
    } else if (op < 55) {
      const std::string extra = RandomValue(rng_() % 6000 + 1);
      Post(slot, [&](TBlobBuffer& b) {
        b.WriteBytes(b.Length(), reinterpret_cast<const uint8_t*>(extra.data()),
                     static_cast<int32_t>(extra.size()));
      });
    } else if (op < 75) {
      Post(slot, [&](TBlobBuffer& b) {
        const int32_t length = b.Length() == 0 ? 0 : static_cast<int32_t>(rng_() % b.Length());
        b.SetBlobLength(length);
        if (length > 0) b.WriteBytes(0, reinterpret_cast<const uint8_t*>("x"), 1);
      });
    } else if (op < 85) {
      Post(slot, [&](TBlobBuffer& b) { b.SetBlobLength(0); });
    } else {
      ASSERT_EQ(Load(slot), slot.value) << "step " << step;
    }
    if (table_.writeLocked) {
      file_->FlushBlocks();
      file_->WriteBlobHeader(false);
      table_.writeLocked = false;
    }

    if (step % 50 == 0) {
      switch (rng_() % 4) {
        case 0:
          file_->FlushBlocks();
          file_->WriteBlobHeader(false);
          break;
        case 1:
          file_->FlushBlocks();
          file_->DropBlocks();
          break;
        case 2:
          file_->TrimBlocks();
          break;
        case 3:
          Reopen();
          break;
      }
    }
    if (step % 250 == 0) {
      ASSERT_EQ(CheckBlobBlocks(*file_, Firsts()), "") << "step " << step;
    }
  }

  Reopen();
  file_->DropBlocks();
  for (size_t i = 0; i < slots_.size(); ++i) {
    ASSERT_EQ(Load(slots_[i]), slots_[i].value) << "slot " << i;
  }
  EXPECT_EQ(CheckBlobBlocks(*file_, Firsts()), "");
  EXPECT_GT(file_->BlockCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, BlobModelTest, ::testing::Values<uint16_t>(64, 512));

}  // namespace
}  // namespace vellum
