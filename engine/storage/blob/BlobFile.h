// TBlobFile: a table's BLOB file (.BLB), its header, block cache, free chain and lock regions.
// TBlock: one cached block. TBlockStack: the pool of spare blocks.
//
// BLOB values (memos, binary data, graphics) are kept as chains of fixed-size blocks; the
// layout of the file is in BlobLayout.h. TBlobFile hands blocks to the BLOB values of the
// cursors (TBlobBuffer, BlobBuffer.h) from a cache: a table by block number for lookups, the
// most-recently-used chain whose four newest blocks are looked at first, and the idle chain
// from which eviction takes its victim. Spare TBlock objects go back to a pool of 32. Modified
// blocks reach the file only through FlushBlocks, in runs of consecutive block numbers with one
// write each; reads come in batches of up to 16,384 bytes.
//
// Ownership: the table owns its TBlobFile; the BLOB file owns every TBlock (cache list and
// pool). A holder gets a raw pointer from GetBlock/AllocateBlock and gives it back with
// ReleaseBlock (TBlockPin does both); the pointer stays valid until then.
// Thread use: the cursors of one table are serialised by the table layer; nothing here locks
// except the file object's guard around every positioned transfer. Other openers of the same
// file (other tables, other processes) coordinate through the lock regions and the header's
// change count.
// Invariants:
//   1. The cache holds each block number at most once; lookups go by number, and flushes
//      write in block number order.
//   2. A block that is modified or held (use count > 0) is never evicted or reused; a held
//      block that DropBlocks detaches stays valid until its holder releases it.
//   3. The header in memory is this opener's truth between flushes; next block number - 1 is
//      the block count, and every block number handed out lies between 1 and the block count.
//   4. Every chain walk is capped by the block count, so a cycle on disk ends in
//   VELLUM_MEMOCORRUPT.
//   5. The idle chain holds every cached block that nobody holds and that is not modified
//      (blocks change only while held), so eviction finds its victim without walking past
//      the modified blocks a writer piles up under the write lock.
//   6. The dirty list holds, once each, every cached block that is modified and that nobody
//      holds (a block joins it at its release), so a flush writes them without looking at
//      the rest of the cache.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/storage/blob/BlobLayout.h"
#include "engine/storage/files/FileHandler.h"
#include "engine/storage/table/DataFile.h"
#include "engine/storage/table/NumberTable.h"

namespace vellum {

class TBlobFile;

// The two session limits that size a BLOB cache; the session holds them (defaults below).
struct TBlobCacheLimits {
  int32_t BlobCacheBytes = 32768;
  int32_t BlobCacheBlocks = 8192;
};

// What the BLOB file needs from its table. The table layer derives from it; the defaults suit
// a table opened alone, shared, without encryption.
class TBlobTable {
 public:
  virtual ~TBlobTable() = default;

  // The name errors report; empty means the BLOB file's name. The names and signatures that
  // TDataFileOwner shares are the same, so one table object can serve both files.
  virtual std::string_view TableName() const { return std::string_view(); }
  virtual TBlobCacheLimits BlobCacheLimits() const { return {}; }
  virtual bool StrictChangeDetection() const { return false; }
  // The table is opened for exclusive use.
  virtual bool IsExclusive() const { return false; }
  // This opener holds the table's write lock.
  virtual bool IsWriteLocked() const { return false; }
  // Something of the table was written since it was opened.
  virtual bool WrittenTo() const { return writtenTo_; }
  virtual void MarkWrittenTo() { writtenTo_ = true; }
  // The data header's encrypted flag, and the table cipher (the data file's), which enciphers
  // the header and every whole block in place at its file offset. An encrypted table without
  // a cipher cannot open or create its BLOB file (VELLUM_INVALIDPASSWORD).
  virtual bool Encrypted() const { return false; }
  virtual TTableCipher* Cipher() { return nullptr; }

 private:
  bool writtenTo_ = false;
};

// What the BLOB file needs from the cursor on whose behalf it fetches blocks.
class TBlobCursor {
 public:
  virtual ~TBlobCursor() = default;
  virtual TBlobFile& CursorBlobFile() = 0;
  // Asked on a cache miss unless StrictChangeDetection is set: looks for changes by other
  // openers and takes them in (dropping cached blocks); true when it found some.
  virtual bool CheckForChangesByOthers() = 0;
};

class TBlock {
 public:
  TBlock(TBlobFile* file, uint16_t blockSize);

  // Zeroes header and data.
  void Clear();
  // Takes header and data from one stored (already deciphered) block; clears modified.
  void LoadFrom(const uint8_t* stored);
  // Encodes the decoded header into the 18 bytes and copies header and data out.
  void StoreTo(uint8_t* stored);

  int32_t DataSize() const { return static_cast<int32_t>(data.size()); }
  // Copies count bytes of data from offset; VELLUM_INVALIDBLOBLEN when that passes the data size.
  void ReadData(int32_t offset, uint8_t* dest, int32_t count) const;
  // Copies count bytes into the data at offset and marks the block modified; VELLUM_INVALIDBLOBLEN
  // when that passes the data size.
  void WriteData(int32_t offset, const uint8_t* src, int32_t count);

  TBlobFile* blobFile;
  bool modified = false;
  uint16_t useCount = 0;
  int32_t number = 0;
  std::array<uint8_t, kBlockHeaderSize> rawHeader{};
  std::vector<uint8_t> data;
  uint16_t used = 0;
  int32_t stamp = 0;
  int32_t totalLength = 0;
  int32_t previous = 0;
  int32_t next = 0;
  TBlock* older = nullptr;
  TBlock* newer = nullptr;
  // The idle chain: cached blocks that nobody holds and that are not modified, in the order in
  // which they became idle; eviction takes its oldest end.
  bool idle = false;
  TBlock* olderIdle = nullptr;
  TBlock* newerIdle = nullptr;
  // Dropped from the cache while held: never served again, pooled at its last release.
  bool detached = false;
  // On the BLOB file's dirty list.
  bool queued = false;
};

class TBlockStack {
 public:
  static constexpr size_t kCapacity = 32;

  explicit TBlockStack(TBlobFile* file) : blobFile_(file) {}
  // A spare block sized for blockSize (a new one when the pool is empty).
  std::unique_ptr<TBlock> Pop(uint16_t blockSize);
  // Keeps the block when the pool has room, frees it otherwise.
  void Push(std::unique_ptr<TBlock> block);
  size_t Count() const { return spare_.size(); }

 private:
  TBlobFile* blobFile_;
  std::vector<std::unique_ptr<TBlock>> spare_;
};

class TBlobFile : public TFileHandler {
 public:
  TBlobFile(TBlobTable& table, std::string_view fileName, bool inMemory, bool exclusive = false,
            bool temporary = false);
  ~TBlobFile() override;

  // Set by the table before Open or Create: the data header's block size (0 stands for 512).
  void SetBlockSize(uint32_t headerBlockSize);
  uint16_t BlockSize() const { return blockSize_; }

  // Opens the file, reads the header, checks the version (VELLUM_OLDVERSION) and sizes the cache.
  void Open() override;
  // Drops the cache and closes the file.
  void Close() override;
  // Creates the file empty: version 5, no blocks, header marked changed.
  void Create() override;

  void ReadBlobHeader();
  // Reads the stored header; when its change count differs from this opener's, it replaces
  // the header in memory and the result is true.
  bool BlobHeaderChanged();
  // Writes the header when it was changed or force is set; true when it wrote.
  bool WriteBlobHeader(bool force);
  void MarkBlobHeaderChanged();
  // Truncates the file after the header and forgets every block.
  void EmptyBlobs();
  // The open check: version 5 (VELLUM_OLDVERSION); first free block 0 or within the blocks
  // (VELLUM_HEADERCORRUPT).
  void VerifyBlobHeader() const;

  const TBlobFileHeader& Header() const { return header_; }
  // Negative for a damaged header whose next block number is below 1.
  int32_t BlockCount() const {
    const int32_t next = header_.NextBlockNumber();
    return next < 1 ? -1 : next - 1;
  }

  // The most blocks a walk of links (a value's chain, the free chain) can pass before it must
  // have come back to one: the blocks below the header's next block number that the file
  // holds or the cache keeps. A longer walk runs in a circle and raises VELLUM_ENDOFBLOB.
  int32_t ChainWalkLimit();

  // Block n with its use count raised, or nullptr when the cursor took in changes by others
  // on a miss (nothing was read). n = next block number appends a clear block. With
  // read-ahead, up to count blocks forward from n are read in one batch.
  TBlock* GetBlock(TBlobCursor* cursor, int32_t n, int32_t count, bool readAhead);
  void ReleaseBlock(TBlock* block);
  // Reads the whole value whose chain starts at block `first` into `value`, without taking
  // the chain's blocks into the cache: a value read whole is read again whole, so keeping its
  // blocks would only push out the blocks that are worth keeping (a scan of the values of a
  // table would otherwise turn the cache over block by block). A block found in the cache is
  // read from there, since it may hold changes the file has not yet; the others come from
  // the file in the batches GetBlock would read. False when the cursor took in changes by
  // others on a miss: nothing is held then, and the read starts again. VELLUM_KEYORRECDELETED when
  // a block's stamp is not `stamp`, VELLUM_ENDOFBLOB when the chain ends before the total length,
  // VELLUM_MEMOCORRUPT when it leaves the file, runs in a circle or meets a block that is held.
  bool ReadValue(TBlobCursor* cursor, int32_t first, int32_t stamp, std::vector<uint8_t>& value);

  // A cleared block for a new link of a chain: the head of the free chain, or a new block.
  TBlock* AllocateBlock(TBlobCursor* cursor);
  // Puts the block at the head of the free chain.
  void FreeBlock(TBlock* block);
  // Frees the whole chain that starts at first and sets first to 0. A first block whose
  // stamp differs raises VELLUM_MEMOCORRUPT unless tolerant, in which case every block takes the
  // stamp.
  void FreeChain(TBlobCursor* cursor, int32_t& first, bool tolerant, int32_t stamp);

  // Writes every modified block that nobody holds; true when anything was written.
  bool FlushBlocks();
  // Forgets every cached block without writing. A block still held leaves the cache too but
  // stays valid for its holder until ReleaseBlock.
  void DropBlocks();
  // Shrinks the cache to the session's limits.
  void TrimBlocks();

  // The write region (covers every read slot); false after the last attempt.
  bool LockBlobWrite();
  bool UnlockBlobWrite();
  // A random read slot from 1 to 65,535, or 0 after the last attempt.
  int32_t LockBlobRead();
  bool UnlockBlobRead(int32_t slot);
  // Attempts and the wait between them for the lock regions (32,767 and 3 ms by default).
  void SetLockAttempts(int32_t attempts, int32_t waitMilliseconds);

  // Raises code with the table's name.
  [[noreturn]] void RaiseBlob(uint16_t code) const;

  // Cache statistics.
  int32_t CachedBlocks() const { return static_cast<int32_t>(cache_.size()); }
  int32_t CacheCapacity() const { return cacheCapacity_; }
  int32_t BlocksPerBatch() const { return blocksPerBatch_; }
  int64_t Hits() const { return hits_; }
  int64_t Reads() const { return reads_; }
  int64_t ReadBatches() const { return readBatches_; }
  size_t SpareBlocks() const { return pool_.Count(); }

 protected:
  // A failed transfer names the table (the file goes into the message).
  std::string ErrorTableName() const override;

 private:
  void SizeCache();
  void MarkHeaderDirty() { header_.SetChanged(true); }
  // Cached block n, or nullptr.
  TBlock* FindCached(int32_t n) const;
  TBlock* FindRecent(int32_t n) const;
  void LinkMostRecent(TBlock* block);
  void Unlink(TBlock* block);
  void Touch(TBlock* block);
  // A block object for number n: a spare one while the cache has room, otherwise the least
  // recently used block that nobody holds and that is not modified. Not yet in the cache.
  std::unique_ptr<TBlock> TakeBlock();
  TBlock* InsertCached(std::unique_ptr<TBlock> block);
  std::unique_ptr<TBlock> RemoveCached(TBlock* block);
  // The oldest idle block, or nullptr when every cached block is modified or held.
  TBlock* FindEvictable();
  void LinkIdle(TBlock* block);
  void UnlinkIdle(TBlock* block);
  // Puts a modified block on the dirty list (once).
  void Queue(TBlock* block);
  // Reads blocks n .. n + count - 1 and merges them into the cache; block n comes back held.
  TBlock* ReadBatch(int32_t n, int32_t count);
  // Reads blocks n .. n + count - 1 into the read buffer and deciphers them: the number of
  // whole blocks read (fewer at the end of the file when a short read is allowed).
  int32_t ReadBlocks(int32_t n, int32_t count);
  // Blocks to read for a miss at block n of a walk that still expects `expected` blocks.
  int32_t BatchFor(int32_t n, int32_t expected) const;
  bool ShortReadAllowed() const;
  bool InReadWindow(int32_t n) const {
    if (readWindowLength_ == 0) return false;
    const int64_t start = BlockOffset(n, blockSize_);
    return start < readWindowOffset_ + readWindowLength_ && start + blockSize_ > readWindowOffset_;
  }
  // GetBlock for a writer's walk: a fetch that reports changes taken in is tried again.
  TBlock* FetchForWrite(TBlobCursor* cursor, int32_t n, int32_t count, bool readAhead);
  void CheckChainLink(int32_t n) const;
  static void GrowBuffer(std::vector<uint8_t>& buffer, size_t need);
  void Encipher(uint8_t* bytes, size_t count, int64_t offset);
  void Decipher(uint8_t* bytes, size_t count, int64_t offset);

  TBlobTable* table_;
  std::vector<uint8_t> readBuffer_;
  std::vector<uint8_t> writeBuffer_;
  int64_t readWindowOffset_ = 0;
  int64_t readWindowLength_ = 0;
  TBlobFileHeader header_;
  uint16_t blockSize_ = kDefaultBlobBlockSize;
  bool blockSizeValid_ = true;
  TNumberTable<TBlock, &TBlock::number> cache_;  // by block number
  std::vector<TBlock*> dirty_;
  std::vector<std::pair<int32_t, TBlock*>> flushList_;  // by block number
  std::vector<std::unique_ptr<TBlock>> detached_;
  TBlock* mostRecent_ = nullptr;
  TBlock* leastRecent_ = nullptr;
  TBlock* idleOldest_ = nullptr;
  TBlock* idleNewest_ = nullptr;
  TBlockStack pool_;
  int64_t hits_ = 0;
  int64_t reads_ = 0;
  int64_t readBatches_ = 0;
  int32_t blocksPerBatch_ = 1;
  int32_t cacheCapacity_ = 0;
  int32_t lockAttempts_ = 32767;
  int32_t lockWaitMilliseconds_ = 3;
  std::minstd_rand slotRandom_;
};

// Holds a block for a scope and releases it at the end, also on failure.
class TBlockPin {
 public:
  TBlockPin() = default;
  explicit TBlockPin(TBlock* block) : block_(block) {}
  TBlockPin(const TBlockPin&) = delete;
  TBlockPin& operator=(const TBlockPin&) = delete;
  ~TBlockPin() { Reset(); }

  TBlock* get() const { return block_; }
  TBlock* operator->() const { return block_; }
  explicit operator bool() const { return block_ != nullptr; }
  // Gives up the hold without releasing it (the caller takes it over).
  TBlock* Detach() {
    TBlock* block = block_;
    block_ = nullptr;
    return block;
  }
  void Reset(TBlock* block = nullptr) {
    if (block_ != nullptr) block_->blobFile->ReleaseBlock(block_);
    block_ = block;
  }

 private:
  TBlock* block_ = nullptr;
};

}  // namespace vellum
