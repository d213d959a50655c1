// TIndexFile: a table's index file (.IDX) with every B+ tree of the table, its page caches,
// free-page lists and lock regions; TPageStack: the pool of spare pages.
//
// Ownership: a table owns its index file; the index file owns every cached page (one cache
// per index slot), the page pool, the transfer buffers and, while temporary indexes exist,
// a second file for their pages. It refers to its table (TIndexFileOwner) for the session
// settings, the cipher and the written-to mark.
// Thread use: one table's cursors are serialised by the table layer; no lock here. Between
// openers of one disk table the lock regions and the header's change count coordinate.
//
// File layout: the header occupies bytes 0 to 4,095; page n (from 1) bytes n x 4,096 to
// n x 4,096 + 4,095. Page number 0 means no page. All indexes share one numbering; the file
// only grows.
//
// Header, 4,096 bytes (little-endian):
//
// | Offset | Width | Meaning                                                              |
// |--------|-------|----------------------------------------------------------------------|
// | 0      | 4     | change count: raised at every header write and MarkHeaderChanged     |
// | 4      | 4     | reserved, zero                                                       |
// | 8      | 1     | format version, always 5                                             |
// | 9      | 4     | next page number (pages + 1; 1 for an empty file)                     |
// | 13     | 1     | number of secondary indexes, 0 to 30                                 |
// | 14     | 3,960 | 33 index descriptors of 120 bytes (TIndexDescriptor): slot 0 primary, |
// |        |       | 1-30 secondary in creation order, 31 "Sys Deleted", 32 "Sys Text"   |
// | 3,974  | 4     | record count: live records of the table                              |
// | 3,978  | 1     | no-primary-key flag                                                  |
// | 3,979  | 1     | header-changed flag (not interpreted when read)                      |
// | 3,980  | 116   | reserved, zero                                                       |
//
// Descriptor bytes that the index file maintains: 86 root page, 90 first free page, 94
// cleared when a definition is stored, 96 first parameter page (slot 32), 100 no-counts flag,
// 101 temporary flag. The header is held decoded (TIndexFileHeader): its descriptors are read
// and written only through TIndexDescriptor, its numbers only through the little-endian
// helpers, and nothing else in the index file knows an offset of it.
//
// Lock regions (far above any data):
//
// | Lock        | Offset              | Length | Taken by                                  |
// |-------------|---------------------|--------|-------------------------------------------|
// | write       | 4,294,901,759       | 65,536 | LockWrite                                 |
// | read slot s | 4,294,967,295 - s   | 1      | LockRead, s drawn from 1 to 65,535        |
//
// A reader holds one random byte of the write region, so a write lock fails while any reader
// holds a byte and a reader fails while a writer holds the region.
//
// Invariants:
//   1. A pinned or modified page is never evicted; modified pages reach the file only through
//      FlushPages.
//   2. Each slot's cache list is sorted by page number and holds every page in that slot's
//      most-recently-used chain, no other.
//   3. Freed pages go to the head of their own index's free-page list and are reused only by
//      that index, before the file grows.
//   4. WriteHeader never stores a temporary slot.
//   5. No page is pinned across a change check: key operations hold page numbers, not pages,
//      while they descend, so a cursor that drops the caches leaves no dangling page behind.
//   6. TIndexFileHeader's Encode(Decode(bytes)) == bytes for every 4,096-byte header.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/files/FileHandler.h"
#include "engine/storage/index/IndexKey.h"
#include "engine/storage/index/IndexPage.h"
#include "engine/storage/index/IndexSlots.h"
#include "engine/storage/table/TableHeader.h"

namespace vellum {

constexpr int32_t kIndexHeaderSize = 4096;
constexpr uint8_t kIndexFileVersion = 5;
constexpr int32_t kMaxPageNumber = 2000000000;
constexpr int64_t kMaxIndexFileBytes = 4000000000;
constexpr int64_t kWriteLockOffset = 4294901759;
constexpr int64_t kWriteLockLength = 65536;
constexpr int64_t kReadLockTop = 4294967295;

// The index file header, decoded: every one of its 4,096 bytes, the reserved ones kept as read.
struct TIndexFileHeader {
  static constexpr int32_t kSize = kIndexHeaderSize;
  static constexpr size_t kReservedBytes = 116;

  int32_t ChangeCount = 0;
  std::array<uint8_t, 4> Reserved4{};
  uint8_t Version = 0;
  int32_t NextPage = 0;
  uint8_t SecondaryCount = 0;
  TIndexSlots Slots;  // shared with every header read from the same bytes
  int32_t RecordCount = 0;
  uint8_t NoPrimaryKey = 0;
  uint8_t HeaderChanged = 0;
  std::array<uint8_t, kReservedBytes> Reserved{};

  void Decode(const uint8_t* in);   // reads kSize bytes
  void Encode(uint8_t* out) const;  // writes kSize bytes
  // The change count of a stored header, without decoding the rest.
  static int32_t StoredChangeCount(const uint8_t* in);
};

// What the index file asks of the table that owns it. The defaults suit a table of a session
// with default settings that is never encrypted.
class TIndexFileOwner {
 public:
  virtual ~TIndexFileOwner() = default;
  virtual std::string TableName() const { return std::string(); }
  // The session's index cache setting in bytes; a cache holds this / 8,192 pages.
  virtual int32_t IndexCacheBytes() const { return 16384; }
  virtual bool StrictChangeDetection() const { return false; }
  virtual bool ForceBufferFlush() const { return false; }
  // The folder for temporary index files, with a trailing separator.
  virtual std::string PrivateDirectory() const;
  // Whether this opener holds the table's write lock (full caches then grow, not flush).
  virtual bool WriteLockedHere() const { return false; }
  virtual void MarkWritten() {}
  // The table cipher of an encrypted table, applied to the header and to whole pages in place;
  // `fileOffset` is where the unit lies in its file.
  virtual bool Encrypted() const { return false; }
  virtual void Encipher(uint8_t* /*bytes*/, size_t /*count*/, int64_t /*fileOffset*/) {}
  virtual void Decipher(uint8_t* /*bytes*/, size_t /*count*/, int64_t /*fileOffset*/) {}
};

// The side of a cursor that key operations use: the current index's key layout and the check
// for changes by other openers.
class TKeyCursor {
 public:
  virtual ~TKeyCursor() = default;
  // Asked before a page is read from the file (unless strict change detection is on): true
  // when another opener had changed the table and the changes were taken in.
  virtual bool CheckForChanges() { return false; }

  TKeyLayout Layout;
};

// Where a positioning search ended: a leaf page, an entry position in it (which may be 0 or
// one past the last entry, see the search) and the number of keys before that position in
// index order. Page 0 when the index is empty.
struct TKeyPosition {
  int32_t page = 0;
  int position = 0;
  int32_t keysBefore = 0;
  bool exact = false;  // the entry at the position equals the key
};

class TIndexFile;

// What a key scan hands every key it passes: the key (key length bytes, valid during the call)
// and its pointer (the record number).
class TKeyVisitor {
 public:
  virtual ~TKeyVisitor() = default;
  virtual void Visit(const uint8_t* key, int32_t pointer) = 0;
};

class TPageStack {
 public:
  static constexpr size_t kCapacity = 4;
  explicit TPageStack(TIndexFile* indexFile) : indexFile_(indexFile) {}
  // The last spare page (emptied by the caller) or a new one.
  std::unique_ptr<TPage> Take();
  // Keeps the page while fewer than 4 are spare; frees it otherwise.
  void Return(std::unique_ptr<TPage> page);
  size_t Count() const { return spare_.size(); }

 private:
  TIndexFile* indexFile_;
  std::vector<std::unique_ptr<TPage>> spare_;
};

// A pinned page, unpinned when the holder goes out of scope (also when an operation fails).
class TPinnedPage {
 public:
  TPinnedPage() = default;
  explicit TPinnedPage(TPage* page) : page_(page) {}
  TPinnedPage(TPinnedPage&& other) noexcept : page_(other.page_) { other.page_ = nullptr; }
  TPinnedPage& operator=(TPinnedPage&& other) noexcept;
  TPinnedPage(const TPinnedPage&) = delete;
  TPinnedPage& operator=(const TPinnedPage&) = delete;
  ~TPinnedPage() { Reset(); }
  void Reset();
  TPage* get() const { return page_; }
  TPage* operator->() const { return page_; }
  TPage& operator*() const { return *page_; }
  explicit operator bool() const { return page_ != nullptr; }

 private:
  TPage* page_ = nullptr;
};

class TIndexFile : public TFileHandler {
 public:
  TIndexFile(TIndexFileOwner& owner, std::string_view fileName, bool inMemory, bool exclusive);
  ~TIndexFile() override;

  // ---- File and header ----
  // Opens the file and reads the header; VELLUM_OLDVERSION for another version,
  // VELLUM_HEADERCORRUPT for more than 30 secondary indexes. The file is closed again when a check
  // fails, its header cleared.
  void Open() override;
  // Drops the temporary indexes and every cached page, closes the file.
  void Close() override;
  // Creates the file with the header of a new index file (written at once).
  void CreateIndexFile();
  void ReadHeader();
  // True (and the header replaced) when the file's change count differs from the one held.
  // With `always` the stored header replaces the one held even when the counts agree (a
  // rollback takes the file's header back); the temporary slots stay in both cases.
  bool HeaderChanged(bool always = false);
  // Writes the header when it was changed or `force` is set: whether it wrote.
  bool WriteHeader(bool force);
  void MarkHeaderChanged();
  // Truncates the file after the header and empties every index (cached pages are dropped).
  void EmptyIndexes();
  // The checks at open (VELLUM_HEADERCORRUPT unless named): version (VELLUM_OLDVERSION), names, key
  // fields against the table's fields, page numbers, the word index's fields.
  void VerifyHeader(std::span<const TFieldDescriptor> fields);

  // ---- Pages ----
  // The page pinned, or nullptr when the cursor took in changes by another opener first (the
  // caller starts again from the root). Only a miss asks the cursor. Raises VELLUM_INDEXCORRUPT for
  // page 0, a page at or past the next page number (new pages come from AllocatePage) or bytes that
  // cannot be one of the index's pages.
  TPage* GetPage(TKeyCursor& cursor, int32_t pageNumber, bool reuse);
  // For a scan that reads pages in place: a cached page comes as GetPage gives it (`page`
  // pinned); one that the cache does not hold comes as its stored bytes (deciphered), in
  // `bytes`, with `page` null, valid until the next read of any index file on this thread,
  // unless `keep` asks for it to be read into the cache as GetPage does. False, as GetPage's
  // nullptr, when the cursor took in changes by another opener first.
  bool GetPageForScan(TKeyCursor& cursor, int32_t pageNumber, bool keep, TPage*& page,
                      const uint8_t*& bytes);
  // The same without any change check: for operations that already hold their path.
  TPage* FetchPage(int slot, int32_t pageNumber, bool reuse);
  void UnpinPage(TPage* page);
  // A new, empty, pinned page for the slot: the head of its free-page list, else a new page
  // number (VELLUM_TABLEFULL past 2,000,000,000 pages or 4,000,000,000 bytes).
  TPage* AllocatePage(int slot);
  TPage* AllocatePage(TKeyCursor& cursor) { return AllocatePage(cursor.Layout.slot); }
  // Puts the page at the head of its index's free-page list.
  void FreePage(TPage* page);
  void FreePage(TKeyCursor& /*cursor*/, TPage* page) { FreePage(page); }
  TPage* RootPage(TKeyCursor& cursor);
  TPage* ParameterPage(TKeyCursor& cursor);
  void SetRoot(int slot, int32_t pageNumber);
  void SetParameterPage(int slot, int32_t pageNumber);
  // Writes the modified, unpinned pages of the temporary (or of the other) indexes in runs of
  // consecutive page numbers: whether anything was written.
  bool FlushPages(bool temporary);
  // Every cached page of the temporary (or of the other) indexes goes back to the pool.
  // Requires: none of them is pinned.
  void DropPages(bool temporary);
  // Shrinks every cache to the session's target, keeping modified and pinned pages.
  void TrimCaches();
  // Cached pages of a slot (for checks and tests).
  size_t CachedPages(int slot) const { return caches_[slot].pages.size(); }
  size_t SparePages() const { return pool_.Count(); }
  // The file of the temporary indexes, nullptr while there is none (for checks and tests).
  const TFileHandler* TemporaryFile() const { return temporaryFile_.get(); }

  // ---- Locks ----
  bool LockWrite();
  // Whether the region was held and is released.
  bool UnlockWrite();
  // The read slot held, 0 when none could be taken.
  int32_t LockRead();
  bool UnlockRead(int32_t slot);
  // Further attempts after a failed lock and the pause between them.
  int32_t LockRetries = 32767;
  int32_t LockRetryDelayMs = 3;

  // ---- Definitions ----
  // Primary index into slot 0 (no key fields: slot 0 cleared and the no-primary-key flag set).
  void StorePrimaryIndex(const TIndexDescriptor& descriptor);
  // Appends a secondary index; its slot (1 to 30). A temporary descriptor opens the temporary
  // file on first use.
  int AppendIndex(const TIndexDescriptor& descriptor);
  // Stores a descriptor into a slot as it is (the word index into slot 32).
  void ReplaceIndex(int slot, const TIndexDescriptor& descriptor);
  void RenameIndex(int slot, std::string_view name);
  // Removes a secondary index; the ones after it move down a slot.
  void DeleteIndex(int slot);
  TIndexDescriptor ReadIndex(int slot) const;
  std::string IndexName(int slot) const;
  int SecondaryCount() const { return header_.SecondaryCount; }
  void SetSecondaryCount(int count);
  int32_t RecordCount() const;
  void SetRecordCount(int32_t count);
  void IncRecordCount() { SetRecordCount(RecordCount() + 1); }
  void DecRecordCount() { SetRecordCount(RecordCount() - 1); }
  bool NoPrimaryKey() const { return header_.NoPrimaryKey != 0; }
  void SetNoPrimaryKey(bool value);
  // Whether a primary or secondary index has this name (case-insensitive).
  bool IndexNameExists(std::string_view name) const;
  // The key layout of a slot under the table's fields and locale.
  TKeyLayout KeyLayoutOf(int slot, std::span<const TFieldDescriptor> fields, uint16_t languageId,
                         uint16_t sortId) const;

  // ---- Keys (IndexTree.cpp) ----
  bool FindKey(TKeyCursor& cursor, const uint8_t* key);
  // FindKey for a unique or system index; false for any other.
  bool KeyExists(TKeyCursor& cursor, const uint8_t* key);
  void InsertKey(TKeyCursor& cursor, const uint8_t* key, int32_t recordNumber);
  // Removes the key; VELLUM_INDEXCORRUPT (and nothing changed) when the index does not hold it.
  void DeleteKey(TKeyCursor& cursor, const uint8_t* key);
  void ReplaceKey(TKeyCursor& cursor, const uint8_t* oldKey, const uint8_t* newKey,
                  int32_t recordNumber);
  // Inserts `count` keys given in index order, as many InsertKey calls would: entry i lies at
  // entries + i x stride, its key followed by its record number (int32, host order). Two
  // differences change only the tree's shape: a page that overflows with an entry added at its
  // end keeps every entry but that one, so keys added in order fill their pages; and the
  // slot's cache holds at least kSortedInsertCache pages meanwhile, so that each page is read
  // and written about once. Requires: stride >= key length + 4.
  void InsertSortedKeys(TKeyCursor& cursor, const uint8_t* entries, size_t stride, size_t count);
  static constexpr size_t kSortedInsertCache = 64;
  // Calls visitor.Visit for every key from the first not less than `low` to the last not
  // greater than `high` (both n bytes compared), in index order, and returns true; false when
  // the cursor took in changes by another opener on the way (the caller starts again). Pages
  // below the root that the cache does not hold are read in their stored bytes and not kept.
  bool ScanKeys(TKeyCursor& cursor, const uint8_t* low, const uint8_t* high, int n,
                TKeyVisitor& visitor);
  // The first key not less than `key`: the position may be one past the last entry of its
  // leaf (the key that follows is then the first of the next leaf, if any).
  TKeyPosition FindNotLess(TKeyCursor& cursor, const uint8_t* key, int n);
  // The last key not greater than `key`: the position may be 0 (the key before is the last of
  // the previous leaf, if any).
  TKeyPosition FindNotGreater(TKeyCursor& cursor, const uint8_t* key, int n);
  // The entry with ordinal n (1-based, by the branch record counts); page 0 when n is out of
  // range or the index carries no counts.
  TKeyPosition FindOrdinal(TKeyCursor& cursor, int32_t ordinal);
  // The ordinal of the key (1-based), 0 when the index does not hold it.
  int32_t KeyOrdinal(TKeyCursor& cursor, const uint8_t* key);
  // Keys in the index (the root's subtree count).
  int32_t KeyCount(TKeyCursor& cursor);

  // ---- Header values ----
  // The header as held, encoded: 4,096 bytes, valid until the next call (for checks and tests;
  // the buffer is made at the first call).
  const uint8_t* HeaderBytes() const;
  int32_t ChangeCount() const;
  int32_t NextPageNumber() const;
  // The most pages a walk of links in the slot (a leaf chain, a free-page list, a parameter
  // chain) can pass before it must have come back to one: the pages below the header's next
  // page number that the file holds or the slot's cache keeps. A longer walk runs in a circle
  // and raises VELLUM_INDEXCORRUPT.
  int32_t PageWalkLimit(int slot);
  int32_t RootPageNumber(int slot) const;
  int32_t FreeListHead(int slot) const;
  int32_t ParameterPageNumber(int slot) const;
  bool IsTemporarySlot(int slot) const;
  TPageFormat FormatOf(int slot) const;

  [[noreturn]] void RaiseCode(uint16_t code) const;

 protected:
  // A failed transfer names the table (the file goes into the message).
  std::string ErrorTableName() const override;

 private:
  struct TPageCache {
    std::vector<std::unique_ptr<TPage>> pages;  // sorted by page number
    TPage* mostRecent = nullptr;
    TPage* leastRecent = nullptr;
    size_t capacity = 0;
  };

  friend class TIndexTree;

  void InitNewHeader();
  void SetFreeListHead(int slot, int32_t page);
  size_t CacheTarget() const;
  // Index in the slot's sorted list of the page, or where it would go.
  size_t FindCached(const TPageCache& cache, int32_t pageNumber) const;
  TPage* LookUp(int slot, int32_t pageNumber);
  void Touch(TPageCache& cache, TPage* page);
  void Unchain(TPageCache& cache, TPage* page);
  // A page object for a new cache entry of the slot (see the cache rules).
  std::unique_ptr<TPage> TakePage(int slot);
  TPage* Insert(int slot, std::unique_ptr<TPage> page);
  // VELLUM_INDEXCORRUPT for page 0 or a page at or past the slot's next page number.
  void CheckPageNumber(int slot, int32_t pageNumber) const;
  // The page's stored bytes, deciphered, in this thread's read buffer (valid until its next
  // read).
  const uint8_t* ReadPageBytes(int slot, int32_t pageNumber);
  TPage* ReadPage(int slot, int32_t pageNumber, bool reuse);
  // Pins a page found or read for pageNumber (VELLUM_INDEXCORRUPT when it is another).
  TPage* Pin(TPage* page, int32_t pageNumber) const;
  // GetPage and GetPageForScan: the cached page, or on a miss (after the change check) the
  // page read into the cache, or with `keep` false its bytes alone.
  bool FindOrRead(TKeyCursor& cursor, int32_t pageNumber, bool reuse, bool keep, TPage*& page,
                  const uint8_t*& bytes);
  TFileHandler& FileOf(int slot);
  void EnsureTemporaryFile();
  void DropTemporaryIndexes();
  bool FlushSlots(bool temporary);
  void DropSlot(int slot);

  TIndexFileOwner& owner_;
  std::vector<uint8_t> writeBuffer_;
  TIndexFileHeader header_;
  mutable std::vector<uint8_t> headerImage_;  // HeaderBytes' buffer
  TPageStack pool_;
  TPageCache caches_[kIndexSlotCount];
  std::vector<TPage*> workList_;
  std::unique_ptr<TFileHandler> temporaryFile_;
  int32_t temporaryNextPage_ = 1;
  std::minstd_rand random_;  // 8 bytes of state: only spreads openers over lock slots
};

}  // namespace vellum
