// TPage: one 4,096-byte page of an index B+ tree, held in memory; TPageFormat: the descriptor
// bytes that decide how its entries are stored.
//
// Ownership: pages are owned by their index file (TIndexFile): by one index's page cache while
// cached, by the page pool (TPageStack) while spare. Callers pin a page while they use it.
// Thread use: one table's cursors are serialised by the table layer; no lock here.
//
// Page on disk (little-endian):
//
// | Offset | Width | Meaning                                                                  |
// |--------|-------|--------------------------------------------------------------------------|
// | 0      | 1     | page type: 0 root branch, 1 branch, 2 leaf, 3 root leaf, 4 parameter page |
// | 1      | 2     | number of entries (signed 16-bit); 0 for a page on a free-page list      |
// | 3      | 4     | previous page on the same level, 0 at the left end                       |
// | 7      | 4     | next page on the same level, 0 at the right end; on a free-page list the |
// |        |       | next free page; in a parameter chain the next parameter page             |
// | 11     | 2     | compressed size: entry bytes used by a compressed leaf, 0 otherwise      |
// | 13     | 4,083 | entries, one after the other; the rest is zero                           |
//
// Stored entry forms, for key length k:
//   branch (types 0, 1):  key[0..k-1], child page (int32), record count of the child's subtree
//                         (int32; left out for the word index and under the no-counts flag)
//   leaf, compression 0:  key[0..k-1], pointer (int32, the record number)
//   leaf, compression 1:  p, key[p..k-1], pointer          p = leading bytes equal to the
//                                                          previous entry's (0 for the first)
//   leaf, compression 2:  t, key[0..k-1-t], pointer        t = trailing zero bytes left out;
//                         (non-unique: t, key[0..k-5-t], key[k-4..k-1], pointer: the
//                         auto-increment number that ends the key is always stored)
//   leaf, compression 3:  p, t, key[p..] without its t trailing zeros, pointer (non-unique:
//                         the last 4 key bytes always stored; t = 0 when k - p < 5)
// p and t are at most 254. Branch pages and the leaves of an index without compression use
// the fixed forms.
//
// In memory every entry takes k + 10 bytes whatever the compression: the full key (prefix
// filled in, trailing zeros restored), the pointer (child page or record number), the record
// count (1 for a leaf entry), p and t. Pointer and count are little-endian there too, so
// every number of a page, held or stored, goes through the one pair of helpers.
//
// Invariants:
//   1. A pinned or modified page is never evicted from its cache.
//   2. CompressedSize always equals the stored size of the entries for a compressed leaf
//      (each entry's p is counted against the entry before it) and is 0 otherwise.
//   3. Entry positions are 1-based: entry 1 is the first, Count() the last.
//   4. A branch entry's key equals the first key of its child page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/storage/index/IndexKey.h"
#include "engine/support/LittleEndian.h"

namespace vellum {

class TIndexFile;

constexpr int kPageSize = 4096;
constexpr int kPageHeaderSize = 13;
constexpr int kPageEntrySpace = 4083;
constexpr int kMaxCompressionRun = 254;
constexpr int kMaxTreeDepth = 64;

enum TPageType : uint8_t {
  ptRootBranch = 0,
  ptBranch = 1,
  ptLeaf = 2,
  ptRootLeaf = 3,
  ptParameter = 4,
};

// The descriptor bytes that decide how an index's pages store their entries.
struct TPageFormat {
  uint16_t keyLength = 0;
  uint8_t slot = 0;
  uint8_t descending = 0;
  uint8_t unique = 0;
  uint8_t noCounts = 0;
  uint8_t compression = 0;

  // Branch entries carry subtree record counts unless the index is the word index or its
  // no-counts flag is set.
  bool BranchCounts() const { return noCounts == 0 && slot != kTextSlot; }
  int BranchEntrySize() const { return keyLength + (BranchCounts() ? 8 : 4); }
  int BranchCapacity() const { return kPageEntrySpace / BranchEntrySize(); }
  int FixedLeafCapacity() const { return kPageEntrySpace / (keyLength + 4); }
};

class TPage {
 public:
  explicit TPage(TIndexFile* indexFile) : IndexFile(indexFile) {}
  TPage(const TPage&) = delete;
  TPage& operator=(const TPage&) = delete;

  // Empties the page for an index of this format: no entries, links 0, type 0, not free,
  // not modified. The entry array keeps its capacity.
  void Reset(const TPageFormat& format);
  TPageFormat Format() const {
    return {KeyLength, Slot, Descending, Unique, NoCounts, Compression};
  }

  // Changes the page type; a page that becomes (or stops being) a compressed leaf has its
  // compressed size recomputed.
  void SetType(uint8_t type);
  bool IsLeaf() const { return Type == ptLeaf || Type == ptRootLeaf; }
  bool IsRoot() const { return Type == ptRootBranch || Type == ptRootLeaf; }
  // Leaves of an index with compression store their entries in variable sizes.
  bool IsCompressedLeaf() const { return IsLeaf() && Compression != 0; }
  int Count() const { return EntryCount; }
  // Most entries the page holds; 0 for a compressed leaf (bounded by bytes instead).
  int Capacity() const;
  // More entries than the page holds, or a compressed leaf over 4,083 bytes.
  bool Overflows() const;
  // Fewer than capacity div 2 entries; a compressed leaf never underflows by count.
  bool Underflows() const;

  // Entry access, pos from 1 to Count().
  uint8_t* Key(int pos) { return Entry(pos); }
  const uint8_t* Key(int pos) const { return Entry(pos); }
  int32_t Pointer(int pos) const { return Load(Entry(pos) + KeyLength); }
  void SetPointer(int pos, int32_t value) { Store(Entry(pos) + KeyLength, value); }
  int32_t RecordCount(int pos) const { return Load(Entry(pos) + KeyLength + 4); }
  void SetRecordCount(int pos, int32_t value) { Store(Entry(pos) + KeyLength + 4, value); }
  uint8_t PrefixCount(int pos) const { return Entry(pos)[KeyLength + 8]; }
  uint8_t TrailCount(int pos) const { return Entry(pos)[KeyLength + 9]; }
  // Records below this page: the number of entries of a leaf, the sum of the entry counts of
  // a branch.
  int32_t SubtreeCount() const;

  // Inserts an entry so that it becomes entry `pos` (1 .. Count() + 1).
  void InsertEntry(int pos, const uint8_t* key, int32_t pointer, int32_t count);
  void RemoveEntry(int pos);
  void SetKey(int pos, const uint8_t* key);
  // Inserts `count` entries of `from`, starting at its entry `first`, before entry `at` of
  // this page (at = Count() + 1 appends).
  void CopyEntries(const TPage& from, int first, int count, int at);
  // Removes `count` entries starting at entry `first`.
  void RemoveEntries(int first, int count);

  // The 4,083 raw bytes of a parameter page (type 4).
  uint8_t* RawBytes();

  // Writes the page's 4,096 bytes. False when a compressed leaf is over 4,083 bytes (the
  // caller raises VELLUM_INDEXCORRUPT); nothing is written then.
  bool Encode(uint8_t* out) const;
  // Reads the page from its 4,096 bytes under `format`. With `reuse` only the header is taken
  // (the page comes off a free-page list to be overwritten). False when the bytes cannot be a
  // page of this index: an unknown type, an entry count past the page, a prefix or trail count
  // past the key, a compressed size over 4,083 or not matching its entries, or a branch record
  // count that is negative or takes the page's total past 2,147,483,647.
  bool Decode(const uint8_t* in, const TPageFormat& format, bool reuse);

  // Fields, in the order of the page record.
  TIndexFile* IndexFile;
  bool Modified = false;
  uint16_t PinCount = 0;
  int32_t PageNumber = 0;
  uint16_t CompressedSize = 0;
  uint16_t EntryCount = 0;
  uint16_t KeyLength = 0;
  uint8_t Slot = 0;
  uint8_t Descending = 0;
  uint8_t Unique = 0;
  uint8_t NoCounts = 0;
  uint8_t Compression = 0;
  uint8_t Header[kPageHeaderSize] = {};
  int32_t Prev = 0;
  int32_t Next = 0;
  uint8_t Type = 0;
  bool Free = false;
  TPage* Newer = nullptr;  // most-recently-used chain of the index's cache
  TPage* Older = nullptr;

 private:
  int Stride() const { return KeyLength + 10; }
  uint8_t* Entry(int pos) { return entries_.data() + static_cast<size_t>(pos - 1) * Stride(); }
  const uint8_t* Entry(int pos) const {
    return entries_.data() + static_cast<size_t>(pos - 1) * Stride();
  }
  static int32_t Load(const uint8_t* p) { return LoadLE<int32_t>(p); }
  static void Store(uint8_t* p, int32_t v) { StoreLE(p, v); }
  void Reserve(int entries);
  // Stored size of entry pos under the page's compression, from its p and t.
  int StoredSize(int pos) const;
  // Recounts p and t of entry pos (against entry pos - 1) and returns its stored size.
  int Recount(int pos);
  // Recounts entries first .. last (clamped to the page) and adjusts CompressedSize.
  void RecountRange(int first, int last);
  void RecountAll();

  std::vector<uint8_t> entries_;  // grown in steps of 4,096 bytes
};

// TStoredLeaf: the entries of a leaf page read one after the other straight from its 4,096
// stored bytes, each key built in a buffer of its own, with the checks TPage::Decode makes: a
// scan that does not keep the page need not fill a whole entry array (for a word-index leaf
// about 26 KB of keys, most of them trailing zeros) to read a few of its entries.
// Ownership: refers to the caller's page bytes, which must outlive it and stay unchanged.
// Invariants:
//   1. After Open succeeded and n calls of Step that succeeded, Key() and Pointer() are those
//      of entry n (Position() == n), exactly as TPage::Decode would have made entry n.
//   2. Open, the Steps and a SkipRest that all succeeded mean that TPage::Decode accepts the
//      page as a leaf; a failure of any of them, that it refuses it. A reader that stops early
//      calls SkipRest all the same.
class TStoredLeaf {
 public:
  // False when the bytes cannot be a leaf of this format: a type other than leaf or root
  // leaf, an entry count past the page, or a compressed size over 4,083.
  bool Open(const uint8_t* page, const TPageFormat& format);
  bool IsRoot() const { return type_ == ptRootLeaf; }
  int Count() const { return count_; }
  int32_t Next() const { return next_; }
  int Position() const { return position_; }

  // Reads the next entry. Requires: Position() < Count(). False when its bytes are not a
  // valid entry.
  bool Step();
  // Moves over the next entries while each shares more than `shared` leading bytes with the
  // one before it (none without prefix compression), checked as Step checks them, without
  // building their keys: Key() and Pointer() stay those of the entry read last, Prefix()
  // becomes the last passed entry's. False when one of them is not a valid entry. The next
  // Step still builds its key right: it takes at most `shared` bytes from its predecessor,
  // and every passed entry kept more than that of the key read last.
  bool PassLongerPrefixes(int shared);
  // Checks every entry left without building its key, and that the stored entries end with
  // the last one: a scan that stops early still refuses a page that its decode would refuse.
  bool SkipRest();
  const uint8_t* Key() const { return key_ptr_; }
  int32_t Pointer() const { return pointer_; }
  // Leading bytes the entry read last shares with the entry before it (0 without prefix
  // compression).
  int Prefix() const { return prefix_; }

 private:
  const uint8_t* r_ = nullptr;    // the next stored entry
  const uint8_t* end_ = nullptr;  // past the last stored entry
  const uint8_t* key_ptr_ = key_;
  int32_t pointer_ = 0;
  int32_t next_ = 0;
  int count_ = 0;
  int position_ = 0;
  int prefix_ = 0;
  int clean_ = 0;  // key_ is zero from here to the trail's reach (see ReadStoredEntry)
  int k_ = 0;
  int compression_ = 0;
  bool unique_ = false;
  uint8_t type_ = 0;
  uint8_t key_[kMaxKeyLength] = {};
};

// TStoredBranch: a branch page in its 4,096 stored bytes. Branch entries have one fixed size,
// so a search finds its child there without decoding the page.
// Ownership: refers to the caller's page bytes, which must outlive it and stay unchanged.
// Invariant: Open succeeds exactly when TPage::Decode accepts the bytes as a branch page.
class TStoredBranch {
 public:
  // False when the bytes cannot be a branch of this format: another type, an entry count past
  // the page, a compressed size outside 0 to 4,083, or record counts that are negative or add
  // up past 2,147,483,647.
  bool Open(const uint8_t* page, const TPageFormat& format);
  bool IsRoot() const { return type_ == ptRootBranch; }
  int Count() const { return count_; }
  // Entry access, pos from 1 to Count().
  const uint8_t* Key(int pos) const { return entries_ + static_cast<ptrdiff_t>(pos - 1) * size_; }
  int32_t Pointer(int pos) const { return LoadLE<int32_t>(Key(pos) + k_); }

 private:
  const uint8_t* entries_ = nullptr;
  int count_ = 0;
  int size_ = 0;
  int k_ = 0;
  uint8_t type_ = 0;
};

}  // namespace vellum
