#include "engine/storage/blob/BlobFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/blob/BlobBuffer.h"
#include "engine/storage/blob/BlobTestSupport.h"
#include "engine/storage/files/FileList.h"
#include "engine/support/EngineError.h"
#include "tests/engine/storage/ErrorCodeOf.h"

namespace vellum {
namespace {

using testing::CodeOf;

using testing::CheckBlobBlocks;
using testing::TBlobTestCursor;
using testing::TBlobTestTable;

std::string Pattern(size_t length, uint32_t seed) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 17 + i / 7) & 0xFF);
  return s;
}

class BlobFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartFileList();
    static std::atomic<int> counter{0};
    name_ = "blobfiletest" + std::to_string(++counter) + ".BLB";
  }
  void TearDown() override {
    cursors_.clear();
    files_.clear();
    if (FileList() != nullptr) FileList()->DeleteFile(name_, true);
  }

  TBlobFile& Create(uint32_t blockSize) {
    TBlobFile& file = Add();
    file.SetBlockSize(blockSize);
    file.Create();
    return file;
  }
  // Another handler on the same file (not yet opened).
  TBlobFile& Add(TBlobTestTable* table = nullptr) {
    files_.push_back(std::make_unique<TBlobFile>(table ? *table : table_, name_, true));
    cursors_.push_back(std::make_unique<TBlobTestCursor>(*files_.back()));
    return *files_.back();
  }
  TBlobTestCursor& CursorOf(size_t i = 0) { return *cursors_[i]; }

  // Saves value into the chain that `first` names with `stamp`, as a cursor posts it.
  void Save(int32_t& first, int32_t stamp, const std::string& value, size_t cursor = 0) {
    TBlobBuffer buffer(CursorOf(cursor), 1, 1, first, stamp);
    buffer.SetBlobLength(static_cast<int32_t>(value.size()));
    if (!value.empty())
      buffer.WriteBytes(0, reinterpret_cast<const uint8_t*>(value.data()),
                        static_cast<int32_t>(value.size()));
    buffer.SaveBlob();
    EXPECT_FALSE(buffer.Modified());
    first = buffer.FirstBlock();
  }
  std::string Load(int32_t first, int32_t stamp, size_t cursor = 0) {
    TBlobBuffer buffer(CursorOf(cursor), 1, 1, first, stamp);
    buffer.LoadBlob();
    return std::string(reinterpret_cast<const char*>(buffer.Data()),
                       static_cast<size_t>(buffer.Length()));
  }
  std::vector<uint8_t> RawBytes(TBlobFile& file) {
    std::vector<uint8_t> bytes(static_cast<size_t>(file.GetSize()));
    file.Seek(kSeekFromStart, 0);
    file.Read(bytes.data(), static_cast<int32_t>(bytes.size()), true);
    return bytes;
  }
  void Persist(TBlobFile& file) {
    file.FlushBlocks();
    file.WriteBlobHeader(false);
  }

  TBlobTestTable table_;
  std::string name_;
  std::vector<std::unique_ptr<TBlobFile>> files_;
  std::vector<std::unique_ptr<TBlobTestCursor>> cursors_;
};

TEST_F(BlobFileTest, WritesTheHeaderAndBlocksByteForByte) {
  TBlobFile& file = Create(64);
  int32_t first = 0;
  Save(first, 7, "hello world");
  Persist(file);
  const std::vector<uint8_t> bytes = RawBytes(file);
  ASSERT_EQ(bytes.size(), 512u + 64u);
  const uint8_t header[14] = {1, 0, 0, 0, 5, 0, 0, 0, 0, 2, 0, 0, 0, 1};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(bytes[i], header[i]) << "header offset " << i;
  for (int i = 14; i < 512; ++i) ASSERT_EQ(bytes[i], 0) << "header offset " << i;
  const uint8_t block[18] = {0, 0, 0, 0, 0, 0, 0, 0, 11, 0, 7, 0, 0, 0, 11, 0, 0, 0};
  for (int i = 0; i < 18; ++i) EXPECT_EQ(bytes[512 + i], block[i]) << "block offset " << i;
  EXPECT_EQ(std::string(bytes.begin() + 530, bytes.begin() + 541), "hello world");
  for (size_t i = 541; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << "block byte " << i;
  // A header written without pending changes carries flag 0 and a raised count.
  file.WriteBlobHeader(true);
  const std::vector<uint8_t> again = RawBytes(file);
  EXPECT_EQ(again[0], 2);
  EXPECT_EQ(again[13], 0);
}

TEST_F(BlobFileTest, ValueLengthsTakeTheirBlocks) {
  struct Case {
    size_t length;
    int32_t blocks;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {494, 1}, {495, 2}, {988, 2}, {989, 3}, {5000, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    TBlobFile& file = Create(512);
    int32_t first = 0;
    const std::string value = Pattern(c.length, 3);
    Save(first, 9, value);
    EXPECT_EQ(file.BlockCount(), c.blocks);
    EXPECT_EQ(first == 0, c.length == 0);  // an empty value is stored blank
    Persist(file);
    file.DropBlocks();
    EXPECT_EQ(Load(first, 9), value);
    EXPECT_EQ(CheckBlobBlocks(file, {first}), "");
    cursors_.clear();
    files_.clear();
  }
}

TEST_F(BlobFileTest, ShorteningFreesTheTailWhichTheNextSaveReuses) {
  TBlobFile& file = Create(512);
  int32_t memo = 0;
  Save(memo, 1, Pattern(1000, 1));
  ASSERT_EQ(file.BlockCount(), 3);
  Save(memo, 2, Pattern(10, 2));
  EXPECT_EQ(file.BlockCount(), 3);
  EXPECT_EQ(memo, 1);  // the first block is rewritten in place
  // Block 2 went to the free chain first, then block 3 in front of it.
  EXPECT_EQ(file.Header().FirstFreeBlock(), 3);
  EXPECT_EQ(CheckBlobBlocks(file, {memo}), "");
  EXPECT_EQ(Load(memo, 2), Pattern(10, 2));

  int32_t other = 0;
  Save(other, 3, Pattern(900, 3));
  EXPECT_EQ(file.BlockCount(), 3);  // both freed blocks reused before the file grows
  EXPECT_EQ(file.Header().FirstFreeBlock(), 0);
  EXPECT_EQ(CheckBlobBlocks(file, {memo, other}), "");
  Persist(file);
  file.DropBlocks();
  EXPECT_EQ(Load(other, 3), Pattern(900, 3));
  EXPECT_EQ(Load(memo, 2), Pattern(10, 2));

  // A value that keeps its size rewrites the same blocks.
  Save(other, 4, Pattern(900, 4));
  EXPECT_EQ(file.BlockCount(), 3);
  EXPECT_EQ(Load(other, 4), Pattern(900, 4));
  // Emptying frees the whole chain.
  Save(other, 5, "");
  EXPECT_EQ(other, 0);
  EXPECT_EQ(CheckBlobBlocks(file, {memo}), "");
}

TEST_F(BlobFileTest, CorruptChainsAndStampsFailWithTheirCodes) {
  TBlobFile& file = Create(64);
  int32_t a = 0;
  int32_t b = 0;
  Save(a, 11, Pattern(200, 1));  // blocks 1..5
  Save(b, 12, Pattern(100, 2));  // blocks 6..8
  Persist(file);

  EXPECT_EQ(CodeOf([&] { Load(a, 99); }), VELLUM_KEYORRECDELETED);
  EXPECT_EQ(CodeOf([&] { file.GetBlock(nullptr, 0, 1, false); }), VELLUM_MEMOCORRUPT);
  EXPECT_EQ(CodeOf([&] { file.GetBlock(nullptr, 20, 1, false); }), VELLUM_MEMOCORRUPT);
  int32_t wrong = a;
  EXPECT_EQ(CodeOf([&] { file.FreeChain(nullptr, wrong, false, 99); }), VELLUM_MEMOCORRUPT);
  EXPECT_EQ(wrong, a);

  auto patch = [&](int32_t n, auto change) {
    TBlockPin block(file.GetBlock(nullptr, n, 1, false));
    change(*block.get());
    block->modified = true;
  };
  // A later block of the chain with another stamp: changed by someone else.
  patch(3, [](TBlock& blk) { blk.stamp = 5; });
  EXPECT_EQ(CodeOf([&] { Load(a, 11); }), VELLUM_KEYORRECDELETED);
  patch(3, [](TBlock& blk) { blk.stamp = 11; });
  // A chain that ends before the total length.
  patch(4, [](TBlock& blk) { blk.next = 0; });
  EXPECT_EQ(CodeOf([&] { Load(a, 11); }), VELLUM_ENDOFBLOB);
  // A chain pointing outside the file.
  patch(4, [](TBlock& blk) { blk.next = 40; });
  EXPECT_EQ(CodeOf([&] { Load(a, 11); }), VELLUM_MEMOCORRUPT);
  // A chain that runs in a circle and never fills its value.
  patch(4, [](TBlock& blk) {
    blk.next = 4;
    blk.used = 0;
  });
  EXPECT_EQ(CodeOf([&] { Load(a, 11); }), VELLUM_MEMOCORRUPT);
  // A block held by another holder while the value is walked.
  patch(4, [](TBlock& blk) {
    blk.next = 5;
    blk.used = 46;
  });
  EXPECT_EQ(Load(a, 11), Pattern(200, 1));
  {
    TBlockPin held(file.GetBlock(nullptr, 2, 1, false));
    EXPECT_EQ(CodeOf([&] { Load(a, 11); }), VELLUM_MEMOCORRUPT);
    int32_t ref = a;
    EXPECT_EQ(CodeOf([&] { file.FreeChain(nullptr, ref, true, 11); }), VELLUM_MEMOCORRUPT);
  }
  // Transfers past a block's data and a negative length.
  {
    TBlockPin block(file.GetBlock(nullptr, 1, 1, false));
    uint8_t bytes[64] = {};
    EXPECT_EQ(CodeOf([&] { block->WriteData(40, bytes, 7); }), VELLUM_INVALIDBLOBLEN);
    EXPECT_EQ(CodeOf([&] { block->ReadData(0, bytes, 47); }), VELLUM_INVALIDBLOBLEN);
  }
  TBlobBuffer buffer(CursorOf(), 1, 1, 0, 0);
  EXPECT_EQ(CodeOf([&] { buffer.SetBlobLength(-1); }), VELLUM_INVALIDBLOBLEN);
  EXPECT_EQ(Load(b, 12), Pattern(100, 2));
}

TEST_F(BlobFileTest, OpenChecksTheHeader) {
  {
    TBlobFile& file = Create(512);
    int32_t first = 0;
    Save(first, 1, Pattern(1200, 1));  // 3 blocks
    Persist(file);
    file.Close();
  }
  // nextBlock 1 keeps the stored next block number.
  auto reopenWith = [&](int32_t firstFree, uint8_t version, int32_t nextBlock = 1) {
    files_.clear();
    cursors_.clear();
    TBlobFile& writer = Add();
    writer.SetBlockSize(512);
    writer.Open();
    writer.ReadBlobHeader();
    TBlobFileHeader header = writer.Header();
    header.SetFirstFreeBlock(firstFree);
    header.SetVersion(version);
    if (nextBlock != 1) header.SetNextBlockNumber(nextBlock);
    writer.Seek(kSeekFromStart, 0);
    writer.Write(header.bytes.data(), kBlobHeaderSize);
    writer.Close();
    TBlobFile& reader = Add();
    reader.SetBlockSize(512);
    return CodeOf([&] {
      reader.Open();
      reader.VerifyBlobHeader();
    });
  };
  EXPECT_EQ(reopenWith(0, 5), 0);
  EXPECT_EQ(reopenWith(3, 5), 0);
  EXPECT_EQ(reopenWith(4, 5), VELLUM_HEADERCORRUPT);  // beyond the last block
  EXPECT_EQ(reopenWith(-1, 5), VELLUM_HEADERCORRUPT);
  // A next block number below 1 counts no blocks, not a wrapped-around number of them.
  EXPECT_EQ(reopenWith(0, 5, 0), VELLUM_HEADERCORRUPT);
  EXPECT_EQ(reopenWith(0, 5, INT32_MIN), VELLUM_HEADERCORRUPT);
  EXPECT_EQ(reopenWith(0, 4), VELLUM_OLDVERSION);
  EXPECT_FALSE(files_.back()->IsOpen);  // a failed open closes the file again

  // Without blocks the first free block must be 0.
  files_.clear();
  cursors_.clear();
  TBlobFile& empty = Create(512);
  empty.WriteBlobHeader(false);
  empty.Close();
  EXPECT_EQ(reopenWith(1, 5), VELLUM_HEADERCORRUPT);
}

TEST_F(BlobFileTest, BlockSizesThatCannotBeAddressedAreRefused) {
  TBlobFile& file = Add();
  file.SetBlockSize(63);
  EXPECT_EQ(CodeOf([&] { file.Create(); }), VELLUM_HEADERCORRUPT);
  file.SetBlockSize(70000);
  EXPECT_EQ(CodeOf([&] { file.Create(); }), VELLUM_HEADERCORRUPT);
  file.SetBlockSize(0);
  file.Create();
  EXPECT_EQ(file.BlockSize(), 512);
}

TEST_F(BlobFileTest, AppendingPastTheSizeLimitFails) {
  TBlobFile& file = Create(512);
  TBlobFileHeader header = file.Header();
  header.SetNextBlockNumber(7'812'499);  // the last block that still ends inside 4,000,000,000
  file.Seek(kSeekFromStart, 0);
  file.Write(header.bytes.data(), kBlobHeaderSize);
  file.ReadBlobHeader();
  TBlock* last = file.AllocateBlock(nullptr);
  EXPECT_EQ(last->number, 7'812'499);
  file.ReleaseBlock(last);
  EXPECT_EQ(CodeOf([&] { file.AllocateBlock(nullptr); }), VELLUM_TABLEFULL);
  EXPECT_EQ(file.BlockCount(), 7'812'499);  // nothing changed
  file.DropBlocks();
}

TEST_F(BlobFileTest, BatchedReadsAndCacheLimits) {
  table_.limits = {.BlobCacheBytes = 32768, .BlobCacheBlocks = 4};
  TBlobFile& file = Create(512);
  EXPECT_EQ(file.CacheCapacity(), 4);
  EXPECT_EQ(file.BlocksPerBatch(), 32);
  int32_t first = 0;
  const std::string value = Pattern(20 * 494, 5);
  // Under this opener's write lock nothing is flushed to make room: the cache grows instead.
  table_.writeLocked = true;
  Save(first, 1, value);
  EXPECT_EQ(file.CachedBlocks(), 20);
  EXPECT_GE(file.CacheCapacity(), 20);
  table_.writeLocked = false;
  Persist(file);
  file.TrimBlocks();
  EXPECT_EQ(file.CachedBlocks(), 4);
  EXPECT_EQ(file.CacheCapacity(), 4);
  EXPECT_LE(file.SpareBlocks(), TBlockStack::kCapacity);

  // A load from a cold cache reads the first block alone and the rest of the chain ahead in
  // one batch.
  table_.limits = TBlobCacheLimits{};
  file.TrimBlocks();
  EXPECT_EQ(file.CacheCapacity(), 64);
  file.DropBlocks();
  const int64_t batches = file.ReadBatches();
  EXPECT_EQ(Load(first, 1), value);
  EXPECT_EQ(file.ReadBatches() - batches, 2);

  // With a full cache, a changed value is flushed to make room and still reads back.
  table_.limits = {.BlobCacheBytes = 32768, .BlobCacheBlocks = 4};
  file.TrimBlocks();
  const std::string changed = Pattern(20 * 494, 6);
  Save(first, 2, changed);
  Persist(file);
  file.DropBlocks();
  EXPECT_EQ(Load(first, 2), changed);
  EXPECT_EQ(CheckBlobBlocks(file, {first}), "");
}

TEST_F(BlobFileTest, RewritingALongChainReadsEachBatchOnce) {
  // 2,000 blocks of 64 bytes against a cache of 512: while the rewritten blocks pile up
  // modified, a read batch must not evict its own blocks and read them again one by one.
  TBlobFile& file = Create(64);
  ASSERT_EQ(file.CacheCapacity(), 512);
  ASSERT_EQ(file.BlocksPerBatch(), 256);
  int32_t first = 0;
  Save(first, 1, Pattern(2000 * 46, 1));
  Persist(file);
  for (bool writeLocked : {false, true}) {
    SCOPED_TRACE(writeLocked ? "under the write lock" : "without the write lock");
    table_.writeLocked = writeLocked;
    file.DropBlocks();
    const int64_t batches = file.ReadBatches();
    Save(first, 2, Pattern(2000 * 46, 2));
    EXPECT_LE(file.ReadBatches() - batches, 2000 / 255 + 2);
    EXPECT_EQ(file.BlockCount(), 2000);
    table_.writeLocked = false;
    Persist(file);
    file.TrimBlocks();
  }
  file.DropBlocks();
  EXPECT_EQ(Load(first, 2), Pattern(2000 * 46, 2));
}

TEST_F(BlobFileTest, FlushRunsLongerThanAMebibyteArePieced) {
  // 17,000 consecutive modified blocks of 64 bytes: one run of 1,088,000 bytes, written as
  // a piece of 16,384 blocks and one of 616.
  TBlobFile& file = Create(64);
  table_.writeLocked = true;
  int32_t first = 0;
  const std::string value = Pattern(17000 * 46, 4);
  Save(first, 1, value);
  EXPECT_EQ(file.CachedBlocks(), 17000);
  table_.writeLocked = false;
  Persist(file);
  EXPECT_EQ(file.GetSize(), 512 + 17000 * 64);
  file.DropBlocks();
  EXPECT_EQ(Load(first, 1), value);
}

TEST_F(BlobFileTest, ModifiedBlocksSurviveABatchReadOverThem) {
  TBlobFile& file = Create(64);
  int32_t first = 0;
  Save(first, 1, Pattern(46 * 6, 1));
  Persist(file);
  file.DropBlocks();
  {
    TBlockPin third(file.GetBlock(nullptr, 3, 1, false));
    third->data[0] = 0xEE;
    third->modified = true;
  }
  // Reading blocks 1 to 6 in one batch must not reload the modified block 3 from the file.
  TBlockPin firstBlock(file.GetBlock(nullptr, 1, 6, true));
  TBlockPin third(file.GetBlock(nullptr, 3, 1, false));
  EXPECT_EQ(third->data[0], 0xEE);
  EXPECT_TRUE(third->modified);
}

TEST_F(BlobFileTest, EncryptedTablesEncipherHeaderAndBlocks) {
  table_.encrypted = true;
  TBlobFile& file = Create(64);
  int32_t first = 0;
  const std::string value = Pattern(300, 8);
  Save(first, 3, value);
  Persist(file);
  const std::vector<uint8_t> raw = RawBytes(file);
  EXPECT_NE(raw[4], 5);  // the version byte is enciphered
  EXPECT_EQ(std::string(raw.begin() + 530, raw.begin() + 576).find(value.substr(0, 20)),
            std::string::npos);
  file.Close();
  TBlobFile& again = Add();
  again.SetBlockSize(64);
  again.Open();
  again.VerifyBlobHeader();
  EXPECT_EQ(Load(first, 3, 1), value);
}

TEST_F(BlobFileTest, EncryptedTablesWithoutTheirCipherAreRefused) {
  {
    TBlobFile& file = Create(64);
    file.WriteBlobHeader(false);
    file.Close();
  }
  table_.encrypted = true;
  table_.withCipher = false;
  TBlobFile& file = Add();
  file.SetBlockSize(64);
  EXPECT_EQ(CodeOf([&] { file.Open(); }), VELLUM_INVALIDPASSWORD);
  EXPECT_FALSE(file.IsOpen);
  EXPECT_EQ(CodeOf([&] { file.Create(); }), VELLUM_INVALIDPASSWORD);
}

TEST_F(BlobFileTest, DroppingTheCacheDetachesHeldBlocks) {
  TBlobFile& file = Create(64);
  int32_t first = 0;
  Save(first, 1, Pattern(100, 1));
  Persist(file);
  TBlockPin held(file.GetBlock(nullptr, first, 1, false));
  held->data[0] = 0x11;  // a change nobody writes
  file.DropBlocks();
  EXPECT_EQ(file.CachedBlocks(), 0);
  EXPECT_EQ(held->data[0], 0x11);  // still valid for its holder
  EXPECT_EQ(held->number, first);
  // Not served again: the next fetch reads the block from the file.
  TBlockPin fresh(file.GetBlock(nullptr, first, 1, false));
  EXPECT_NE(fresh.get(), held.get());
  EXPECT_EQ(fresh->data[0], static_cast<uint8_t>(Pattern(1, 1)[0]));
  const size_t spare = file.SpareBlocks();
  held.Reset();
  EXPECT_EQ(file.SpareBlocks(), spare + 1);  // pooled at its release
  EXPECT_EQ(file.CachedBlocks(), 1);
}

TEST_F(BlobFileTest, EmptyBlobsForgetsEveryBlock) {
  TBlobFile& file = Create(64);
  int32_t first = 0;
  Save(first, 1, Pattern(500, 1));
  Persist(file);
  file.EmptyBlobs();
  EXPECT_EQ(file.BlockCount(), 0);
  EXPECT_EQ(file.Header().FirstFreeBlock(), 0);
  EXPECT_EQ(file.GetSize(), 512);
  EXPECT_EQ(file.CachedBlocks(), 0);
  first = 0;
  Save(first, 2, "again");
  EXPECT_EQ(first, 1);
}

TEST_F(BlobFileTest, AReaderTakesInAnotherOpenersChanges) {
  table_.exclusive = false;
  TBlobFile& writer = Create(64);
  int32_t first = 0;
  Save(first, 1, Pattern(300, 1));
  Persist(writer);
  // A created file is open exclusively; both openers now share it.
  writer.Close();
  writer.Open();
  TBlobFile& reader = Add();
  reader.SetBlockSize(64);
  reader.Open();
  CursorOf(1).followChanges = true;
  EXPECT_EQ(Load(first, 1, 1), Pattern(300, 1));
  EXPECT_EQ(CursorOf(1).changesTaken, 0);
  // A value read whole leaves nothing in the cache; a block fetched on its own stays there.
  EXPECT_EQ(reader.CachedBlocks(), 0);
  { TBlockPin warm(reader.GetBlock(nullptr, first, 1, false)); }
  EXPECT_EQ(reader.CachedBlocks(), 1);

  // The writer rewrites the value longer; the reader's cached first block is stale.
  table_.writeLocked = true;
  Save(first, 2, Pattern(600, 2));
  Persist(writer);
  table_.writeLocked = false;
  // The new record's stamp: the first block is a hit with the old stamp.
  EXPECT_EQ(CodeOf([&] { Load(first, 2, 1); }), VELLUM_KEYORRECDELETED);
  // After a miss the reader looks for changes, drops its blocks and starts the load again.
  reader.DropBlocks();
  {
    TBlockPin warm(reader.GetBlock(nullptr, first, 1, false));  // only the first block cached
  }
  EXPECT_EQ(Load(first, 2, 1), Pattern(600, 2));
  EXPECT_EQ(CursorOf(1).changesTaken, 1);
  EXPECT_EQ(reader.BlockCount(), writer.BlockCount());

  // Under strict change detection the cursor took in changes with its read lock already: a
  // miss reads without asking again.
  table_.strict = true;
  reader.DropBlocks();
  const int checks = CursorOf(1).checks;
  EXPECT_EQ(Load(first, 2, 1), Pattern(600, 2));
  EXPECT_EQ(CursorOf(1).checks, checks);
}

TEST_F(BlobFileTest, OpenBlobValuesAreLimitedPerCursor) {
  Create(512);
  TBlobBufferList list;
  for (int i = 0; i < 128; ++i) list.Open(CursorOf(), 1, static_cast<uint16_t>(i + 1), 0, 0);
  EXPECT_EQ(CodeOf([&] { list.Open(CursorOf(), 1, 200, 0, 0); }), VELLUM_OPENBLOBLIMIT);
  EXPECT_EQ(list.Count(), 128u);
  TBlobBuffer* found = list.Find(1, 64);
  ASSERT_NE(found, nullptr);
  list.Close(found);
  EXPECT_EQ(list.Find(1, 64), nullptr);
  list.Open(CursorOf(), 1, 200, 0, 0);
  EXPECT_EQ(list.Count(), 128u);
}

TEST_F(BlobFileTest, SetLengthAndLoadedCopy) {
  TBlobFile& file = Create(64);
  int32_t first = 0;
  Save(first, 1, "abcdef");
  TBlobBuffer buffer(CursorOf(), 1, 1, first, 1);
  buffer.LoadBlob();
  buffer.KeepLoadedCopy();
  buffer.SetBlobLength(6);
  EXPECT_FALSE(buffer.Modified());  // same length: nothing changes
  buffer.SetBlobLength(3);
  EXPECT_TRUE(buffer.Modified());
  buffer.SetBlobLength(5);
  const std::string grown(reinterpret_cast<const char*>(buffer.Data()), 5);
  EXPECT_EQ(grown, std::string("abc\0\0", 5));  // new bytes are zero
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.LoadedCopy()),
                        static_cast<size_t>(buffer.LoadedCopyLength())),
            "abcdef");
  buffer.SetStamp(2);
  buffer.SaveBlob();
  EXPECT_EQ(Load(first, 2), std::string("abc\0\0", 5));
  buffer.SetBlobLength(0);
  buffer.SetStamp(3);
  buffer.SaveBlob();
  EXPECT_EQ(buffer.FirstBlock(), 0);
  EXPECT_EQ(file.Header().FirstFreeBlock(), 1);
}

}  // namespace
}  // namespace vellum
