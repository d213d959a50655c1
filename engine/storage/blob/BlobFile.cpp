/*
 * Moves BLOB blocks between the file and a write-back cache, and links them into value chains and
 * a free chain. GetBlock serves a block from the cache or through ReadBatch and raises its use
 * count; ReleaseBlock then puts it on the idle chain if unchanged or on the dirty list if
 * modified. FlushBlocks writes the dirty list and turns its blocks idle, which lets TakeBlock
 * evict them. ReadValue goes round this path and copies a chain without caching it. Blocks and
 * header are written separately, by FlushBlocks and WriteBlobHeader, and SetBlockSize has to come
 * before Open or Create.
 */
#include "engine/storage/blob/BlobFile.h"

#include "engine/storage/files/TableJournal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/support/EngineError.h"
#include "engine/support/RandomSeed.h"

namespace vellum {

// ---------------------------------------------------------------------------------------------
// TBlock

TBlock::TBlock(TBlobFile* file, uint16_t blockSize)
    : blobFile(file), data(static_cast<size_t>(BlockDataSize(blockSize)), 0) {}

// Leaves number, modified, use count and list links alone, so a cached block can be cleared in
// place; the caller sets modified afterwards as it needs.
void TBlock::Clear() {
  rawHeader.fill(0);
  std::fill(data.begin(), data.end(), 0);
  used = 0;
  stamp = 0;
  totalLength = 0;
  previous = 0;
  next = 0;
}

// stored must hold a whole block, header and data, because the copy length comes from the size of
// data and not from the used count.
void TBlock::LoadFrom(const uint8_t* stored) {
  std::memcpy(rawHeader.data(), stored, kBlockHeaderSize);
  std::memcpy(data.data(), stored + kBlockHeaderSize, data.size());
  const TBlockHeader h = DecodeBlockHeader(rawHeader.data());
  used = h.used;
  stamp = h.stamp;
  totalLength = h.total;
  previous = h.previous;
  next = h.next;
  modified = false;
}

// The decoded fields are what counts: a change to next or stamp shows in rawHeader only after this
// call. It does not clear modified; FlushBlocks does that after the write.
void TBlock::StoreTo(uint8_t* stored) {
  EncodeBlockHeader(
      TBlockHeader{
          .previous = previous, .next = next, .used = used, .stamp = stamp, .total = totalLength},
      rawHeader.data());
  std::memcpy(stored, rawHeader.data(), kBlockHeaderSize);
  std::memcpy(stored + kBlockHeaderSize, data.data(), data.size());
}

void TBlock::ReadData(int32_t offset, uint8_t* dest, int32_t count) const {
  // The sum is formed in 64 bits: offset 2147483647 plus count 1 would overflow an int32_t and
  // could slip past the check.
  if (offset < 0 || count < 0 || static_cast<int64_t>(offset) + count > DataSize()) {
    blobFile->RaiseBlob(VELLUM_INVALIDBLOBLEN);
  }
  // memcpy must not be given a null pointer even for 0 bytes, so an empty copy is skipped.
  if (count > 0) std::memcpy(dest, data.data() + offset, static_cast<size_t>(count));
}

void TBlock::WriteData(int32_t offset, const uint8_t* src, int32_t count) {
  if (offset < 0 || count < 0 || static_cast<int64_t>(offset) + count > DataSize()) {
    blobFile->RaiseBlob(VELLUM_INVALIDBLOBLEN);
  }
  if (count > 0) std::memcpy(data.data() + offset, src, static_cast<size_t>(count));
  // The mark alone does not schedule a write. The block joins the dirty list when its last holder
  // releases it, so change it only while holding it.
  modified = true;
}

// ---------------------------------------------------------------------------------------------
// TBlockStack

std::unique_ptr<TBlock> TBlockStack::Pop(uint16_t blockSize) {
  const auto dataSize = static_cast<size_t>(BlockDataSize(blockSize));
  if (spare_.empty()) return std::make_unique<TBlock>(blobFile_, blockSize);
  std::unique_ptr<TBlock> block = std::move(spare_.back());
  spare_.pop_back();
  // A spare block may date from another block size. One of the right size keeps its old bytes, so
  // the taker has to call LoadFrom or Clear.
  if (block->data.size() != dataSize) block->data.assign(dataSize, 0);
  return block;
}

// Clears the block's own links but does not repair its neighbours, so the block must already be
// out of the recency chain, the idle chain and the dirty list.
void TBlockStack::Push(std::unique_ptr<TBlock> block) {
  if (spare_.size() >= kCapacity) return;  // the block is freed here
  block->modified = false;
  block->useCount = 0;
  block->number = 0;
  block->older = block->newer = nullptr;
  block->idle = false;
  block->olderIdle = block->newerIdle = nullptr;
  block->detached = false;
  block->queued = false;
  spare_.push_back(std::move(block));
}

// ---------------------------------------------------------------------------------------------
// TBlobFile: construction, header, open and close

TBlobFile::TBlobFile(TBlobTable& table, std::string_view fileName, bool inMemory, bool exclusive,
                     bool temporary)
    : TFileHandler(fileName, inMemory, exclusive, temporary),
      table_(&table),
      pool_(this),
      slotRandom_(static_cast<std::minstd_rand::result_type>(NextRandomSeed() % 2147483646 + 1)) {}

// Modified blocks are lost here, so flush first. Pins must be gone as well, since releasing one
// calls back into this object.
TBlobFile::~TBlobFile() {
  // Blocks go before the handler closes the file; nothing is written here.
  dirty_.clear();
  cache_.clear();
  detached_.clear();
  mostRecent_ = leastRecent_ = nullptr;
  idleOldest_ = idleNewest_ = nullptr;
}

std::string TBlobFile::ErrorTableName() const {
  const std::string_view name = table_->TableName();
  return name.empty() ? FileName : std::string(name);
}

void TBlobFile::RaiseBlob(uint16_t code) const {
  const std::string_view name = table_->TableName();
  RaiseEngineError(code, {.table = name.empty() ? std::string_view(FileName) : name});
}

// A bad size is not reported here, since Open and Create raise VELLUM_HEADERCORRUPT from the flag.
// Without the range check 70000 would be cut to 4464 in 16 bits; the default stands in so that
// divisions by the block size still work.
void TBlobFile::SetBlockSize(uint32_t headerBlockSize) {
  const uint32_t size = headerBlockSize == 0 ? kDefaultBlobBlockSize : headerBlockSize;
  // A block smaller than 64 bytes or wider than the 16-bit block size cannot be addressed;
  // such a data header is refused when the file opens rather than read with a wrong size.
  blockSizeValid_ = size >= kMinBlobBlockSize && size <= 65535;
  blockSize_ = blockSizeValid_ ? static_cast<uint16_t>(size) : kDefaultBlobBlockSize;
}

void TBlobFile::SizeCache() {
  const TBlobCacheLimits limits = table_->BlobCacheLimits();
  cacheCapacity_ = BlobCacheCapacity(limits.BlobCacheBytes, limits.BlobCacheBlocks, blockSize_);
  // With capacity 0 TakeBlock goes straight to looking for a victim, and raises the capacity
  // itself when there is none.
  if (cacheCapacity_ < 0) cacheCapacity_ = 0;
  blocksPerBatch_ = BlocksPerReadBatch(blockSize_);
}

void TBlobFile::Open() {
  if (IsOpen) return;
  if (!blockSizeValid_) RaiseBlob(VELLUM_HEADERCORRUPT);
  // Blocks of an encrypted table are never read or written as plain bytes.
  if (table_->Encrypted() && table_->Cipher() == nullptr) RaiseBlob(VELLUM_INVALIDPASSWORD);
  TFileHandler::Open();
  // The file is already open when the header is checked, so a refusal has to close it again;
  // otherwise IsOpen would make the next Open return without checking.
  try {
    ReadBlobHeader();
    if (header_.Version() != kBlobFormatVersion) RaiseBlob(VELLUM_OLDVERSION);
    SizeCache();
  } catch (...) {
    TFileHandler::Close();
    throw;
  }
}

void TBlobFile::Close() {
  // Zeroing the use counts makes DropBlocks pool these blocks instead of detaching them. Pointers
  // still held are invalid after Close, and unwritten blocks and header changes are gone, so both
  // must be written before.
  cache_.ForEach([](std::unique_ptr<TBlock>& block) { block->useCount = 0; });
  DropBlocks();
  detached_.clear();
  TFileHandler::Close();
}

void TBlobFile::Create() {
  if (!blockSizeValid_) RaiseBlob(VELLUM_HEADERCORRUPT);
  if (table_->Encrypted() && table_->Cipher() == nullptr) RaiseBlob(VELLUM_INVALIDPASSWORD);
  DropBlocks();
  TFileHandler::Create();
  // The new header exists only in memory at this point; the changed mark makes the next
  // WriteBlobHeader store it.
  header_ = TBlobFileHeader{};
  header_.SetVersion(kBlobFormatVersion);
  header_.SetFirstFreeBlock(0);
  header_.SetNextBlockNumber(1);
  header_.SetChanged(true);
  SizeCache();
}

// Replaces the header in memory, unsaved changes included. The header is enciphered at file offset
// 0, so it has to be deciphered with that same offset.
void TBlobFile::ReadBlobHeader() {
  ReadAt(0, header_.bytes.data(), kBlobHeaderSize, false);
  Decipher(header_.bytes.data(), kBlobHeaderSize, 0);
  header_.SetChanged(false);
}

bool TBlobFile::BlobHeaderChanged() {
  TBlobFileHeader stored;
  ReadAt(0, stored.bytes.data(), kBlobHeaderSize, false);
  Decipher(stored.bytes.data(), kBlobHeaderSize, 0);
  // Any difference counts, not just a higher number. Only the header is replaced; cached blocks
  // stay as they are, so dropping stale ones is up to the caller.
  if (stored.ChangeCount() == header_.ChangeCount()) return false;
  header_ = stored;
  header_.SetChanged(false);
  return true;
}

bool TBlobFile::WriteBlobHeader(bool force) {
  if (!header_.Changed() && !force) return false;
  // The count rises even for a forced write of an unchanged header, which is how other openers
  // come to see a change.
  header_.SetChangeCount(header_.ChangeCount() + 1);
  // Encipher works in place, so it gets a copy; header_ has to stay readable.
  TBlobFileHeader copy = header_;
  Encipher(copy.bytes.data(), kBlobHeaderSize, 0);
  WriteAt(0, copy.bytes.data(), kBlobHeaderSize);
  table_->MarkWrittenTo();
  header_.SetChanged(false);
  return true;
}

// Unlike MarkHeaderDirty this raises the change count at once, and WriteBlobHeader raises it
// again: a count of 7 becomes 8 here and 9 in the file.
void TBlobFile::MarkBlobHeaderChanged() {
  header_.SetChangeCount(header_.ChangeCount() + 1);
  header_.SetChanged(true);
  table_->MarkWrittenTo();
}

void TBlobFile::EmptyBlobs() {
  DropBlocks();
  WriteAt(kBlobHeaderSize, nullptr, 0);  // a write of 0 bytes sets the end of the file
  // Numbering restarts at 1 because 0 marks the end of a chain. The stored header still has the
  // old numbers until WriteBlobHeader runs.
  header_.SetNextBlockNumber(1);
  header_.SetFirstFreeBlock(0);
  MarkHeaderDirty();
}

void TBlobFile::VerifyBlobHeader() const {
  if (header_.Version() != kBlobFormatVersion) RaiseBlob(VELLUM_OLDVERSION);
  const int32_t blocks = BlockCount();
  const int32_t firstFree = header_.FirstFreeBlock();
  if (blocks < 0) RaiseBlob(VELLUM_HEADERCORRUPT);
  // With next block number 11 there are 10 blocks, so a first free block from 0 to 10 passes.
  // Without blocks only 0 does.
  if (blocks == 0 ? firstFree != 0 : (firstFree < 0 || firstFree > blocks)) {
    RaiseBlob(VELLUM_HEADERCORRUPT);
  }
}

// The offset is part of the cipher call, so bytes must be enciphered and deciphered in the same
// units at the same file offsets. Open and Create have already refused an encrypted table without
// a cipher.
void TBlobFile::Encipher(uint8_t* bytes, size_t count, int64_t offset) {
  if (table_->Encrypted()) table_->Cipher()->Encipher(bytes, count, offset);
}

void TBlobFile::Decipher(uint8_t* bytes, size_t count, int64_t offset) {
  if (table_->Encrypted()) table_->Cipher()->Decipher(bytes, count, offset);
}

void TBlobFile::GrowBuffer(std::vector<uint8_t>& buffer, size_t need) {
  if (buffer.size() >= need) return;
  // Rounds up to whole 4096-byte steps: a need of 5000 gives 8192. The buffer does not shrink
  // again, so later transfers of that size need no allocation.
  buffer.resize((need + 4095) / 4096 * 4096, 0);
}

// ---------------------------------------------------------------------------------------------
// The cache

TBlock* TBlobFile::FindCached(int32_t n) const {
  return cache_.Find(n);
}

// Only a shortcut: nullptr here does not mean the block is not cached, so GetBlock asks FindCached
// next.
TBlock* TBlobFile::FindRecent(int32_t n) const {
  TBlock* block = mostRecent_;
  for (int i = 0; i < 4 && block != nullptr; ++i, block = block->older) {
    if (block->number == n) return block;
  }
  return nullptr;
}

// The block must not be in the chain yet. The first block linked becomes both ends.
void TBlobFile::LinkMostRecent(TBlock* block) {
  block->newer = nullptr;
  block->older = mostRecent_;
  if (mostRecent_ != nullptr) mostRecent_->newer = block;
  mostRecent_ = block;
  if (leastRecent_ == nullptr) leastRecent_ = block;
}

void TBlobFile::Unlink(TBlock* block) {
  if (block->newer != nullptr) block->newer->older = block->older;
  if (block->older != nullptr) block->older->newer = block->newer;
  if (mostRecent_ == block) mostRecent_ = block->older;
  if (leastRecent_ == block) leastRecent_ = block->newer;
  block->older = block->newer = nullptr;
}

// Changes the recency chain only. Eviction follows the idle chain, where a block moves to the
// newest end by being held and released again.
void TBlobFile::Touch(TBlock* block) {
  if (mostRecent_ == block) return;
  Unlink(block);
  LinkMostRecent(block);
}

void TBlobFile::LinkIdle(TBlock* block) {
  // Makes a second call harmless: ReadBatch may pass a block that is already idle, and it keeps
  // its place in the eviction order.
  if (block->idle) return;
  block->idle = true;
  block->newerIdle = nullptr;
  block->olderIdle = idleNewest_;
  if (idleNewest_ != nullptr) idleNewest_->newerIdle = block;
  idleNewest_ = block;
  if (idleOldest_ == nullptr) idleOldest_ = block;
}

// The list holds raw pointers, so RemoveCached must take a queued block off before it can be
// freed. A block fetched again after queuing stays listed, and FlushBlocks passes over it while it
// is held.
void TBlobFile::Queue(TBlock* block) {
  if (block->queued) return;
  block->queued = true;
  dirty_.push_back(block);
}

void TBlobFile::UnlinkIdle(TBlock* block) {
  if (!block->idle) return;
  if (block->newerIdle != nullptr) block->newerIdle->olderIdle = block->olderIdle;
  if (block->olderIdle != nullptr) block->olderIdle->newerIdle = block->newerIdle;
  if (idleNewest_ == block) idleNewest_ = block->olderIdle;
  if (idleOldest_ == block) idleOldest_ = block->newerIdle;
  block->olderIdle = block->newerIdle = nullptr;
  block->idle = false;
}

TBlock* TBlobFile::FindEvictable() {
  TBlock* block = idleOldest_;
  while (block != nullptr) {
    // Read before UnlinkIdle, which clears the block's links and would end the walk early.
    TBlock* newer = block->newerIdle;
    if (block->modified || block->useCount > 0) {
      UnlinkIdle(block);  // changed without being held: not idle after all
    } else if (!InReadWindow(block->number)) {
      return block;
    }
    // The blocks of the batch being read stay: evicting them would make the batch read
    // itself again block by block.
    block = newer;
  }
  return nullptr;
}

// Tries a spare block while there is room, then an idle victim, then a flush to make victims, and
// finally growth. A victim still carries its old header and data, so the caller must overwrite
// both.
std::unique_ptr<TBlock> TBlobFile::TakeBlock() {
  if (static_cast<int32_t>(cache_.size()) < cacheCapacity_) return pool_.Pop(blockSize_);
  TBlock* victim = FindEvictable();
  // Under the write lock nothing is flushed from here: the writer's modified blocks stay in memory
  // and the cache grows instead.
  if (victim == nullptr && !table_->IsWriteLocked()) {
    FlushBlocks();
    victim = FindEvictable();
  }
  if (victim == nullptr) {
    // Growing by 32 spares the next misses the fruitless search: a full cache of 64 goes to 96.
    // TrimBlocks takes the growth back.
    cacheCapacity_ += 32;
    return pool_.Pop(blockSize_);
  }
  return RemoveCached(victim);
}

// number must be set before this call, since the table is keyed by it. The block comes back
// neither held nor idle; the caller must make it one or the other, or eviction will not find it.
TBlock* TBlobFile::InsertCached(std::unique_ptr<TBlock> block) {
  TBlock* raw = cache_.Insert(block);
  if (raw == nullptr) RaiseBlob(VELLUM_MEMOCORRUPT);
  LinkMostRecent(raw);
  return raw;
}

std::unique_ptr<TBlock> TBlobFile::RemoveCached(TBlock* block) {
  // Compares the object and not just the number, so a block that is no longer the cached one
  // cannot remove its successor.
  if (cache_.Find(block->number) != block) RaiseBlob(VELLUM_MEMOCORRUPT);
  Unlink(block);
  UnlinkIdle(block);
  // Happens when GetBlock replaces a leftover block that was modified: its pending write is
  // cancelled with it.
  if (block->queued) {
    dirty_.erase(std::find(dirty_.begin(), dirty_.end(), block));
    block->queued = false;
  }
  return cache_.Remove(block->number);
}

bool TBlobFile::ShortReadAllowed() const {
  // Appended blocks may still be only in the cache of this opener.
  return (table_->IsExclusive() || table_->IsWriteLocked()) && table_->WrittenTo();
}

int32_t TBlobFile::ReadBlocks(int32_t n, int32_t count) {
  const int64_t offset = BlockOffset(n, blockSize_);
  GrowBuffer(readBuffer_, static_cast<size_t>(count) * blockSize_);
  const int32_t got = ReadAt(offset, readBuffer_.data(), count * blockSize_, ShortReadAllowed());
  ++readBatches_;
  // A block cut off by the end of the file is dropped: 1300 bytes of 512-byte blocks give 2.
  // Callers must expect fewer blocks than they asked for.
  const int32_t whole = got / blockSize_;
  if (table_->Encrypted()) {
    // FlushBlocks enciphers each block on its own at its own offset, so a batch cannot be
    // deciphered in one call.
    for (int32_t i = 0; i < whole; ++i) {
      Decipher(readBuffer_.data() + static_cast<size_t>(i) * blockSize_, blockSize_,
               BlockOffset(n + i, blockSize_));
    }
  }
  return whole;
}

int32_t TBlobFile::BatchFor(int32_t n, int32_t expected) const {
  // With 32 blocks per batch, 10 expected, n = 5 and next block number 8, this gives 3, blocks 5
  // to 7. The lower bound of 1 keeps the wanted block in the read even when the expected count is
  // 0.
  return std::max(1, std::min({blocksPerBatch_, expected, header_.NextBlockNumber() - n}));
}

TBlock* TBlobFile::ReadBatch(int32_t n, int32_t count) {
  // While the window is set, FindEvictable and FlushBlocks leave the blocks of this batch alone.
  readWindowOffset_ = BlockOffset(n, blockSize_);
  readWindowLength_ = static_cast<int64_t>(count) * blockSize_;
  TBlock* wanted = nullptr;
  try {
    const int32_t whole = ReadBlocks(n, count);
    for (int32_t i = 0; i < whole; ++i) {
      const int32_t number = n + i;
      const uint8_t* stored = readBuffer_.data() + static_cast<size_t>(i) * blockSize_;
      TBlock* block = FindCached(number);
      if (block != nullptr) {
        // A modified or held copy is left alone: the file may be older than it, or a holder may be
        // using its bytes. An idle copy is refreshed from the file.
        if (!block->modified && block->useCount == 0) {
          block->LoadFrom(stored);
          ++reads_;
        }
      } else {
        // TakeBlock may flush in the middle of the batch. That is harmless to stored, because
        // flushing uses writeBuffer_ and not readBuffer_.
        std::unique_ptr<TBlock> fresh = TakeBlock();
        fresh->number = number;
        fresh->LoadFrom(stored);
        ++reads_;
        block = InsertCached(std::move(fresh));
      }
      // The wanted block is held from here, so taking the later blocks of a batch larger than
      // the cache cannot evict it again.
      if (number == n) {
        wanted = block;
        ++wanted->useCount;
        UnlinkIdle(wanted);
      } else if (!block->modified && block->useCount == 0) {
        LinkIdle(block);
      }
    }
  } catch (...) {
    if (wanted != nullptr) --wanted->useCount;
    // The window must go on failure too, or its blocks could be neither evicted nor flushed
    // afterwards.
    readWindowOffset_ = readWindowLength_ = 0;
    throw;
  }
  readWindowOffset_ = readWindowLength_ = 0;
  return wanted;
}

int32_t TBlobFile::ChainWalkLimit() {
  const int32_t blocks = BlockCount();
  if (blocks <= 0 || blockSize_ == 0) return std::max(blocks, 0);
  // Blocks start after the header; a block the file does not hold and the cache does not keep
  // cannot be read, so a header that claims more blocks lengthens no walk.
  const int64_t size = GetSize();
  // A partial last block counts as one: 1300 bytes after the header are 3 blocks of 512. With 5
  // cached blocks the limit is 8, even if the header claims 1000. A block both stored and cached
  // counts twice, which only loosens the limit.
  const int64_t stored = size <= BlockOffset(1, blockSize_)
                             ? 0
                             : (size - BlockOffset(1, blockSize_) + blockSize_ - 1) / blockSize_;
  return static_cast<int32_t>(
      std::min<int64_t>(blocks, stored + static_cast<int64_t>(cache_.size())));
}

bool TBlobFile::ReadValue(TBlobCursor* cursor, int32_t first, int32_t stamp,
                          std::vector<uint8_t>& value) {
  const int32_t dataSize = BlockDataSize(blockSize_);
  const int32_t blocks = BlockCount();
  // The blocks of the last batch read, deciphered in the read buffer.
  int32_t batchFirst = 0;
  // An empty batch makes the first block that is not cached fail the range test below and so be
  // read.
  int32_t batchBlocks = 0;
  int32_t total = -1;  // known from the first block on
  int32_t copied = 0;
  int32_t walked = 0;
  const int32_t walkLimit = ChainWalkLimit();
  for (int32_t n = first;;) {
    if (n < 1 || n > blocks) RaiseBlob(VELLUM_MEMOCORRUPT);
    // A chain longer than the file's blocks runs in a circle.
    if (++walked > walkLimit) RaiseBlob(VELLUM_MEMOCORRUPT);
    TBlockHeader header;
    const uint8_t* data = nullptr;
    // The cache is asked before the batch for every block, so a cached change wins over older
    // bytes already in the read buffer.
    if (const TBlock* block = FindCached(n); block != nullptr) {
      // Only a writer of this very chain, or a chain crossing another, holds its blocks.
      if (block->useCount > 0) RaiseBlob(VELLUM_MEMOCORRUPT);
      ++hits_;
      header = TBlockHeader{.previous = block->previous,
                            .next = block->next,
                            .used = block->used,
                            .stamp = block->stamp,
                            .total = block->totalLength};
      data = block->data.data();
    } else {
      // Links that stay inside the last batch cost no further read; a jump outside it starts a new
      // batch at n.
      if (n < batchFirst || n >= batchFirst + batchBlocks) {
        // After a true answer the header and cache may have been replaced, so blocks, walkLimit
        // and the bytes copied so far no longer hold. The caller has to start again with a current
        // first block and stamp.
        if (cursor != nullptr && !table_->StrictChangeDetection() &&
            cursor->CheckForChangesByOthers()) {
          return false;
        }
        // The first block alone, then the rest of the chain ahead, as far as a batch goes.
        const int32_t expected = total < 0 ? 1 : BlocksForLength(total - copied, blockSize_);
        batchFirst = n;
        batchBlocks = ReadBlocks(n, BatchFor(n, expected));
        if (batchBlocks < 1) RaiseBlob(VELLUM_MEMOCORRUPT);
        reads_ += batchBlocks;
      }
      const uint8_t* stored = readBuffer_.data() + static_cast<size_t>(n - batchFirst) * blockSize_;
      header = DecodeBlockHeader(stored);
      data = stored + kBlockHeaderSize;
    }
    // Checked on every block before its bytes are taken, so a chain that was freed and reused
    // midway does not mix two values.
    if (header.stamp != stamp) RaiseBlob(VELLUM_KEYORRECDELETED);
    if (total < 0) {
      total = header.total;
      if (total < 0) RaiseBlob(VELLUM_MEMOCORRUPT);
      // The value grows as its blocks are read: a damaged length claims no more memory than
      // the file's blocks could hold before the chain runs out (VELLUM_ENDOFBLOB).
      value.clear();
      value.reserve(
          static_cast<size_t>(std::min<int64_t>(total, static_cast<int64_t>(blocks) * dataSize)));
    }
    // With 494 data bytes per block and a total of 600, the second block gives 106. The used count
    // is bounded by the other two, so a damaged one cannot read past the block or the value.
    const int32_t take = std::min({dataSize, total - copied, static_cast<int32_t>(header.used)});
    if (take > 0) value.insert(value.end(), data, data + take);
    copied += take;
    // The total decides the end, even if the last block still has a link; a total of 0 ends at the
    // first block.
    if (copied == total || header.next == 0) break;
    n = header.next;
  }
  if (copied != total) RaiseBlob(VELLUM_ENDOFBLOB);
  return true;
}

TBlock* TBlobFile::GetBlock(TBlobCursor* cursor, int32_t n, int32_t count, bool readAhead) {
  if (n <= 0) RaiseBlob(VELLUM_MEMOCORRUPT);
  const int32_t nextNumber = header_.NextBlockNumber();
  if (n == nextNumber) {
    if (!BlockNumberFits(n, blockSize_)) RaiseBlob(VELLUM_TABLEFULL);
    std::unique_ptr<TBlock> fresh = TakeBlock();
    // Looked up only after TakeBlock, which may have evicted or even returned this very block.
    if (TBlock* old = FindCached(n); old != nullptr) {
      // A block of an earlier, longer file that was left cached; the new block replaces it.
      if (old->useCount > 0) RaiseBlob(VELLUM_MEMOCORRUPT);
      pool_.Push(RemoveCached(old));
    }
    fresh->number = n;
    fresh->Clear();
    // The appended block is not due for writing until its holder changes it; AllocateBlock marks
    // it modified for that reason.
    fresh->modified = false;
    TBlock* block = InsertCached(std::move(fresh));
    // Raised only once the block is in the cache, so a failure above leaves the block count as it
    // was.
    header_.SetNextBlockNumber(n + 1);
    MarkHeaderDirty();
    ++block->useCount;
    return block;
  }
  if (n > nextNumber) RaiseBlob(VELLUM_MEMOCORRUPT);

  TBlock* block = FindRecent(n);
  if (block == nullptr) block = FindCached(n);
  if (block != nullptr) {
    ++hits_;
    Touch(block);
    ++block->useCount;
    UnlinkIdle(block);
    return block;
  }

  // nullptr tells the caller that the cursor took in changes: n came from a state that may be
  // outdated and must be worked out again from the header or record.
  if (cursor != nullptr && !table_->StrictChangeDetection() && cursor->CheckForChangesByOthers()) {
    return nullptr;
  }
  block = ReadBatch(n, readAhead ? BatchFor(n, count) : 1);
  if (block == nullptr) RaiseBlob(VELLUM_MEMOCORRUPT);
  return block;
}

void TBlobFile::ReleaseBlock(TBlock* block) {
  // Null and a surplus release are ignored, so the unsigned count cannot wrap from 0 to 65535.
  if (block == nullptr || block->useCount == 0) return;
  if (--block->useCount > 0) return;
  // A detached block no longer belongs to the cache, so changes its holder made are discarded and
  // not queued.
  if (block->detached) {
    auto it = std::find_if(detached_.begin(), detached_.end(),
                           [block](const auto& owned) { return owned.get() == block; });
    if (it != detached_.end()) {
      pool_.Push(std::move(*it));
      detached_.erase(it);
    }
    return;
  }
  if (block->modified) {
    Queue(block);
  } else {
    LinkIdle(block);
  }
}

bool TBlobFile::FlushBlocks() {
  flushList_.clear();
  // Compacts the list in place. With 9 (held), 5, 7 and 4 listed, 9 stays, and 4, 5 and 7 go out
  // in two writes: 4 to 5, then 7.
  size_t kept = 0;
  for (TBlock* block : dirty_) {
    if (!block->modified) {
      block->queued = false;
    } else if (block->useCount == 0 && !InReadWindow(block->number)) {
      block->queued = false;
      flushList_.emplace_back(block->number, block);
    } else {
      dirty_[kept++] = block;  // held again, or in the batch being read: a later flush
    }
  }
  dirty_.resize(kept);
  if (flushList_.empty()) return false;
  std::sort(flushList_.begin(), flushList_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // A run is written in pieces of at most 1 MiB, so the write buffer stays small; one journal
  // flush serves every run of the flush (a cache that spills, too).
  const size_t maxRun = std::max<size_t>(1, (size_t{1} << 20) / blockSize_);
  TTableJournal::TBatch batch(Journal);
  size_t runStart = 0;
  while (runStart < flushList_.size()) {
    size_t runEnd = runStart + 1;
    while (runEnd < flushList_.size() && runEnd - runStart < maxRun &&
           flushList_[runEnd].first == flushList_[runEnd - 1].first + 1) {
      ++runEnd;
    }
    const size_t runBlocks = runEnd - runStart;
    GrowBuffer(writeBuffer_, runBlocks * blockSize_);
    for (size_t i = 0; i < runBlocks; ++i) {
      uint8_t* stored = writeBuffer_.data() + i * blockSize_;
      flushList_[runStart + i].second->StoreTo(stored);
      // Works on the copy in the write buffer, so the cached block stays readable.
      Encipher(stored, blockSize_, BlockOffset(flushList_[runStart + i].first, blockSize_));
    }
    WriteAt(BlockOffset(flushList_[runStart].first, blockSize_), writeBuffer_.data(),
            static_cast<int32_t>(runBlocks * blockSize_));
    for (size_t i = runStart; i < runEnd; ++i) {
      // modified has to be cleared before the block turns idle, since the idle chain is for
      // unmodified blocks.
      flushList_[i].second->modified = false;
      LinkIdle(flushList_[i].second);
    }
    runStart = runEnd;
  }
  flushList_.clear();
  // Lets ShortReadAllowed accept short reads from now on. The header is not written here;
  // WriteBlobHeader does that.
  table_->MarkWrittenTo();
  return true;
}

// Unwritten changes are lost. Ownership moves out of the table entry by entry, and the final clear
// removes the emptied entries.
void TBlobFile::DropBlocks() {
  dirty_.clear();
  cache_.ForEach([this](std::unique_ptr<TBlock>& block) {
    Unlink(block.get());
    UnlinkIdle(block.get());
    block->queued = false;
    if (block->useCount > 0) {
      // Its holder still reads it; it goes to the pool when released.
      block->detached = true;
      detached_.push_back(std::move(block));
    } else {
      pool_.Push(std::move(block));
    }
  });
  cache_.clear();
}

void TBlobFile::TrimBlocks() {
  const TBlobCacheLimits limits = table_->BlobCacheLimits();
  int32_t limit = BlobCacheCapacity(limits.BlobCacheBytes, limits.BlobCacheBlocks, blockSize_);
  if (limit < 0) limit = 0;
  while (static_cast<int32_t>(cache_.size()) > limit) {
    TBlock* victim = FindEvictable();
    if (victim == nullptr) {
      // Unlike TakeBlock this flushes under the write lock too.
      FlushBlocks();
      victim = FindEvictable();
    }
    if (victim == nullptr) break;
    pool_.Push(RemoveCached(victim));
  }
  // If held blocks stop the trimming at 70 with a limit of 64, the capacity stays 70.
  cacheCapacity_ = std::max(static_cast<int32_t>(cache_.size()), limit);
  cache_.Shrink();  // a cache grown under the write lock gives its table's slots back too
}

// ---------------------------------------------------------------------------------------------
// The free chain and chains of values

TBlock* TBlobFile::FetchForWrite(TBlobCursor* cursor, int32_t n, int32_t count, bool readAhead) {
  // A writer holds the write lock, so a second look for changes finds none; two refusals in a
  // row mean the table keeps changing under the writer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Callers get a held block or an exception, so they can pin the result without testing for
    // nullptr.
    TBlock* block = GetBlock(cursor, n, count, readAhead);
    if (block != nullptr) return block;
  }
  RaiseBlob(VELLUM_MEMOCORRUPT);
}

void TBlobFile::CheckChainLink(int32_t n) const {
  // 0, the end mark, is refused too, so callers test for it first. A damaged header gives a block
  // count of -1, which refuses every number.
  if (n < 1 || n > BlockCount()) RaiseBlob(VELLUM_MEMOCORRUPT);
}

TBlock* TBlobFile::AllocateBlock(TBlobCursor* cursor) {
  for (int attempt = 0;; ++attempt) {
    // Read again on each attempt, because a refused fetch may have brought in a new header.
    const int32_t firstFree = header_.FirstFreeBlock();
    const int32_t n = firstFree != 0 ? firstFree : header_.NextBlockNumber();
    if (firstFree != 0) CheckChainLink(firstFree);
    TBlock* block = GetBlock(cursor, n, 1, false);
    if (block == nullptr) {
      // Changes taken in: the header may name another block now. As for every fetch of a
      // writer, a second refusal means the table keeps changing under the write lock.
      if (attempt > 0) RaiseBlob(VELLUM_MEMOCORRUPT);
      continue;
    }
    // This call's own hold accounts for 1. A higher count means the free chain leads into a block
    // someone is using.
    if (firstFree != 0 && block->useCount > 1) {
      ReleaseBlock(block);
      RaiseBlob(VELLUM_MEMOCORRUPT);
    }
    // Must come before Clear, which wipes the link. For a free chain 7, 3 the caller gets 7 and
    // the head becomes 3; an appended block has link 0, which equals the head already.
    if (header_.FirstFreeBlock() != block->next) {
      header_.SetFirstFreeBlock(block->next);
      MarkHeaderDirty();
    }
    block->Clear();
    block->modified = true;
    return block;
  }
}

// Overwrites the block's link, so a caller walking a chain must fetch the next block first. The
// block must be held, so that its release queues the change.
void TBlobFile::FreeBlock(TBlock* block) {
  block->next = header_.FirstFreeBlock();
  block->modified = true;
  header_.SetFirstFreeBlock(block->number);
  MarkHeaderDirty();
}

void TBlobFile::FreeChain(TBlobCursor* cursor, int32_t& first, bool tolerant, int32_t stamp) {
  if (first == 0) return;
  CheckChainLink(first);
  TBlockPin current(FetchForWrite(cursor, first, 1, false));
  // Strict callers get VELLUM_MEMOCORRUPT at the first foreign stamp, before that block is freed.
  auto takeStamp = [&](TBlock* block) {
    if (block->stamp == stamp) return;
    if (!tolerant) RaiseBlob(VELLUM_MEMOCORRUPT);
    block->stamp = stamp;
    block->modified = true;
  };
  takeStamp(current.get());
  // Only sizes the read-ahead; the links decide where the chain ends, so a wrong total length
  // costs reads but frees no wrong block.
  int32_t stillExpected = BlocksForLength(current->totalLength, blockSize_) - 1;
  int32_t walked = 1;
  const int32_t walkLimit = ChainWalkLimit();
  while (current->next != 0) {
    const int32_t nextNumber = current->next;
    CheckChainLink(nextNumber);
    if (++walked > walkLimit) RaiseBlob(VELLUM_MEMOCORRUPT);
    TBlockPin following(FetchForWrite(cursor, nextNumber, std::max(stillExpected, 1), true));
    // current is still pinned, so a block that links to itself shows a count of 2 here and is
    // caught.
    if (following->useCount > 1) RaiseBlob(VELLUM_MEMOCORRUPT);
    takeStamp(following.get());
    FreeBlock(current.get());
    // Hands the hold over without a release in between, and releases the block just freed. Chain
    // 4, 5, 9 with free head 2 ends as free chain 9, 5, 4, 2.
    current.Reset(following.Detach());
    --stillExpected;
  }
  FreeBlock(current.get());
  current.Reset();
  first = 0;
}

// ---------------------------------------------------------------------------------------------
// Lock regions

void TBlobFile::SetLockAttempts(int32_t attempts, int32_t waitMilliseconds) {
  // At least one attempt is made, and a negative wait becomes 0.
  lockAttempts_ = std::max(attempts, 1);
  lockWaitMilliseconds_ = std::max(waitMilliseconds, 0);
}

bool TBlobFile::LockBlobWrite() {
  for (int32_t attempt = 1; attempt <= lockAttempts_; ++attempt) {
    if (LockRegion(true, kBlobWriteRegionOffset, kBlobWriteRegionLength)) return true;
    // No wait follows the last attempt. The defaults wait 32,766 times 3 ms, about 98 seconds,
    // before giving up.
    if (attempt < lockAttempts_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(lockWaitMilliseconds_));
    }
  }
  return false;
}

bool TBlobFile::UnlockBlobWrite() {
  return LockRegion(false, kBlobWriteRegionOffset, kBlobWriteRegionLength);
}

int32_t TBlobFile::LockBlobRead() {
  std::uniform_int_distribution<int32_t> draw(1, kBlobReadSlots);
  for (int32_t attempt = 1; attempt <= lockAttempts_; ++attempt) {
    // A new slot is drawn for each attempt, so one occupied slot does not hold up a reader. The
    // write region covers all slots, so every attempt fails while a writer has it.
    const int32_t slot = draw(slotRandom_);
    if (LockRegion(true, BlobReadSlotOffset(slot), 1)) return slot;
    if (attempt < lockAttempts_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(lockWaitMilliseconds_));
    }
  }
  return 0;
}

bool TBlobFile::UnlockBlobRead(int32_t slot) {
  // Slot 0, the result of a failed LockBlobRead, is turned away here, so no byte outside the slots
  // is unlocked.
  if (slot < 1 || slot > kBlobReadSlots) return false;
  return LockRegion(false, BlobReadSlotOffset(slot), 1);
}

}  // namespace vellum
