// TDataFile: the owner of a table's data file (.DAT). It holds the table header and the field
// definitions in memory while the file is open, hands record images to cursors from a cache,
// decides which slot a new record takes, gives out auto-increment numbers and BLOB change
// stamps, writes changed records and the header back, and owns the lock bytes through which
// several openers of one table coordinate. The on-disk layouts are in TableHeader.h (header
// and definitions) and Record.h (record slots).
//
// Ownership: owned by its table (TDataFileOwner, not owned here). Owns the definitions, the
// cached records and the pool of spare records; cursors borrow records (GetRecord,
// AllocateRecord) and give them back (ReleaseRecord).
// The table sets FileName, InMemory, Exclusive and Temporary (TFileHandler) before Open or
// CreateData, and runs VerifyHeader after Open.
// Thread use: the cursors of one table, serialised by the table layer. Every positioned
// transfer holds the file object's guard from the seek to the end of the read or write.
//
// Record cache:
//
//     GetRecord(n) -- hit: four most recent, then binary search --> record, use count + 1
//          | miss: the cursor's change check, then one batch read in the direction of travel
//          v
//     cache list (sorted by number) + chain (most -> least recently used), capacity from the
//     session's DataCacheBytes / DataCacheRecords; evicts from the least recently used end
//     --> pool (TRecordStack, 64 spares) --> freed
//
// Invariants:
//   1. The cache list is sorted by record number and holds each number at most once; every
//      cached record is in the chain and every record in the chain is cached.
//   2. A record that is modified or in use (use count above 0) is never evicted and keeps its
//      image when a batch read passes over its slot; a modified record reaches the file only
//      through FlushRecords.
//   3. The header's next record number is record slots + 1, counting slots appended in the
//      cache; the file holds them after the next FlushRecords.
//   4. No record number exceeds 200,000,000 and no slot ends beyond 4,000,000,000 bytes.
//   5. Lock bytes lie above 4,000,000,000 and never cover data.
//   6. A record a cursor holds stays valid until it is released, also when the cache is
//      dropped meanwhile (it is then detached: out of the cache, freed on its release).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/files/FileHandler.h"
#include "engine/storage/table/Record.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/storage/table/TableHeader.h"

namespace vellum {

constexpr int32_t kMaxRecordNumber = 200000000;
constexpr int64_t kMaxDataFileSize = 4000000000LL;
constexpr int32_t kReadBatchBytes = 8192;
constexpr int64_t kWriteLockByte = 4294967295LL;
constexpr int64_t kRecordLockBase = 4294967294LL;  // record n locks byte base - n
constexpr int32_t kWriteByteAttempts = 32767;
constexpr int32_t kWriteByteWaitMs = 3;

// The cipher of an encrypted table. Blocks are enciphered in place; `fileOffset` is where the
// block lies in the file, so a cipher may depend on the position.
class TTableCipher {
 public:
  virtual ~TTableCipher() = default;
  virtual void Encipher(uint8_t* bytes, size_t count, int64_t fileOffset) = 0;
  virtual void Decipher(uint8_t* bytes, size_t count, int64_t fileOffset) = 0;
  // The verifier kept in the header (at most 15 bytes) for this password.
  virtual std::string PasswordVerifier(std::string_view password) = 0;
};

// What the data file needs from the open table that owns it.
class TDataFileOwner {
 public:
  virtual ~TDataFileOwner() = default;
  virtual std::string_view TableName() const = 0;
  // Session settings.
  virtual int32_t DataCacheBytes() const = 0;
  virtual int32_t DataCacheRecords() const = 0;
  virtual bool ForceBufferFlush() const = 0;
  virtual bool StrictChangeDetection() const = 0;
  // The table is opened exclusively by this opener.
  virtual bool IsExclusive() const = 0;
  // This opener holds the table's write lock.
  virtual bool IsWriteLocked() const = 0;
  // Whether the table was written to since it was opened, and the mark that it was.
  virtual bool WrittenTo() const = 0;
  virtual void MarkWrittenTo() = 0;
  // The index file's flag that the primary index has no key fields: new records then always
  // take new slots, so record number order stays arrival order.
  virtual bool PrimaryIndexHasNoKeyFields() const = 0;
  // The cipher of an encrypted table; nullptr when none is known.
  virtual TTableCipher* Cipher() = 0;
};

// A table owner with fixed settings, for a data file used on its own (tools, tests,
// benchmarks). The defaults are the session defaults.
class TFixedDataFileOwner : public TDataFileOwner {
 public:
  std::string Name = "table";
  int32_t CacheBytes = 16384;
  int32_t CacheRecords = 8192;
  bool ForceFlush = false;
  bool StrictChanges = false;
  bool Exclusive = true;
  bool WriteLocked = false;
  bool Written = false;
  bool PrimaryWithoutKeyFields = false;
  TTableCipher* TableCipher = nullptr;

  std::string_view TableName() const override { return Name; }
  int32_t DataCacheBytes() const override { return CacheBytes; }
  int32_t DataCacheRecords() const override { return CacheRecords; }
  bool ForceBufferFlush() const override { return ForceFlush; }
  bool StrictChangeDetection() const override { return StrictChanges; }
  bool IsExclusive() const override { return Exclusive; }
  bool IsWriteLocked() const override { return WriteLocked; }
  bool WrittenTo() const override { return Written; }
  void MarkWrittenTo() override { Written = true; }
  bool PrimaryIndexHasNoKeyFields() const override { return PrimaryWithoutKeyFields; }
  TTableCipher* Cipher() override { return TableCipher; }
};

enum class TReadDirection { Forward, Backward };

// What GetRecord asks of the cursor that wants a record. The cursor implements it.
class TRecordCursor {
 public:
  virtual ~TRecordCursor() = default;
  // On a cache miss: checks whether another opener changed the table and takes the changes
  // in. True when it found changes; the record is then not fetched.
  virtual bool CheckForChanges() = 0;
  // During a walk of a record set: how many consecutive record numbers from n on, in the
  // direction of travel, belong to the cursor's current range (1 to `limit`).
  virtual int32_t ConsecutiveInRange(int32_t n, TReadDirection direction, int32_t limit) = 0;
};

class TDataFile : public TFileHandler {
 public:
  explicit TDataFile(TDataFileOwner& table);
  ~TDataFile() override;

  // Opens the file, reads the header (VELLUM_OLDVERSION when the version is not 5), reads the
  // definitions (VELLUM_HEADERCORRUPT for more than 1,024 fields) and sizes the cache. Any failure
  // closes the file again.
  void Open() override;
  // Frees the definitions, drops the cache and closes the file.
  void Close() override;
  // Builds the header and definitions of a checked definition (CheckTableDefinition) and
  // creates the file empty; header and definitions reach the file at the first flush.
  void CreateData(const TTableDefinition& definition);
  // The open checks of the header and definitions against the file (VerifyDataHeader).
  void VerifyHeader();

  // Header and definitions I/O.
  void ReadHeader();
  // True, with the header replaced, when the file's change count differs from the one in
  // memory; the definitions are not read again.
  bool HeaderChanged();
  // Writes the header when it changed or `force` is set: true when it wrote.
  bool WriteHeader(bool force);
  void MarkHeaderChanged();
  void ReadFieldDefs();
  // Writes the definitions when they changed: true when it wrote.
  bool WriteFieldDefs();
  // Truncates the file after the definitions and empties the header's record counts.
  void EmptyData();

  // Records. GetRecord: the record with its use count raised, or nullptr when the cursor's
  // change check found changes. VELLUM_FILECORRUPT for n = 0, VELLUM_TABLEFULL when appending
  // beyond the limits. `cursor` may be nullptr (no change check, no walk).
  TRecord* GetRecord(TRecordCursor* cursor, int32_t n, TReadDirection direction, bool walk,
                     bool readAhead);
  // Lowers the use count, never below 0.
  void ReleaseRecord(TRecord* record);
  // The record for a new record: a deleted slot from the free chain or a new slot at the
  // end; nullptr when the cursor's change check found changes.
  TRecord* AllocateRecord(TRecordCursor* cursor);
  // Makes the record's slot the head of the free chain.
  void FreeRecord(TRecord* record);
  // Zero image with the record's number in bytes 1 to 4; with `takeAutoInc`, NextAutoInc
  // in bytes 5 to 8. Marks the record modified.
  void ClearRecord(TRecord* record, bool takeAutoInc);
  // Writes modified records that are not in use, in runs of consecutive slots: true when
  // anything was written.
  bool FlushRecords();
  // Empties the cache without writing. Records go back to the pool, except those a cursor
  // still holds: they leave the cache but stay valid until ReleaseRecord lets them go.
  void DropRecords();
  // Shrinks the cache to the session's limits.
  void TrimRecords();

  int32_t NextAutoInc();
  void SetLastAutoInc(int32_t value);
  // The header values a restructuring rewrites in place; the header is marked changed when
  // any of them differs.
  void SetHeaderValues(std::string_view description, int16_t userMajorVersion,
                       int16_t userMinorVersion);
  int32_t NextBlobStamp();

  bool LockRecordByte(int32_t n);
  bool UnlockRecordByte(int32_t n);
  // Tries 32,767 times, 3 ms apart: false when the byte stayed locked.
  bool LockWriteByte();
  bool UnlockWriteByte();

  // Header and definition accessors.
  const TDataFileHeader& Header() const { return header_; }
  int32_t RecordSize() const { return header_.RecordSize; }
  int32_t FieldCount() const { return header_.FieldCount; }
  int32_t BlobFieldCount() const { return header_.BlobFieldCount; }
  uint32_t BlobBlockSize() const { return header_.EffectiveBlobBlockSize(); }
  int16_t LanguageId() const { return header_.LanguageId; }
  int16_t SortId() const { return header_.SortId; }
  int16_t UserMajorVersion() const { return header_.UserMajorVersion; }
  int16_t UserMinorVersion() const { return header_.UserMinorVersion; }
  std::string Description() const { return header_.Description.Get(); }
  int32_t LastAutoInc() const { return header_.LastAutoInc; }
  bool Encrypted() const { return header_.Encrypted != 0; }
  int32_t RecordCount() const { return header_.NextRecordNumber - 1; }
  // Copies of a definition; false when there is none.
  bool FieldDefByNumber(int32_t number, TFieldDescriptor& field) const;
  bool FieldDefByPosition(int32_t position, TFieldDescriptor& field) const;  // 0-based
  // Case-insensitive; `position` gets the 0-based position.
  bool FieldDefByName(std::string_view name, TFieldDescriptor& field, int32_t& position) const;
  const std::vector<TFieldDescriptor>& FieldDefs() const { return fields_; }
  // Changes a definition in place and marks the definitions for rewriting. Requires: a valid
  // position.
  void ChangeFieldDef(int32_t position, uint16_t number, std::string_view name,
                      std::string_view description, uint8_t subType, bool required,
                      std::string_view minValue, std::string_view maxValue,
                      std::string_view defaultValue);
  bool FieldDefsChanged() const { return fieldDefsChanged_; }
  bool HeaderIsChanged() const { return header_.HeaderChanged != 0; }

  // Cache figures.
  int32_t RecordsPerBatch() const { return recordsPerBatch_; }
  size_t CachedCount() const { return cache_.size(); }
  size_t CacheCapacity() const { return cacheCapacity_; }
  size_t SpareCount() const { return pool_.Count(); }
  size_t DetachedCount() const { return detached_.size(); }
  int64_t CacheHits() const { return cacheHits_; }
  int64_t Reads() const { return reads_; }
  int64_t ReadBatches() const { return readBatches_; }
  // The cached record n, or nullptr; no use count is raised and nothing moves.
  TRecord* CachedRecord(int32_t n) const;

  // Offset of record slot n in the file.
  int64_t SlotOffset(int32_t n) const;
  int64_t DataOffset() const {
    return kDataHeaderSize + static_cast<int64_t>(kFieldDescriptorSize) * header_.FieldCount;
  }

 private:
  [[noreturn]] void RaiseTable(uint16_t code) const;
  void SetHeaderChanged() { header_.HeaderChanged = 1; }
  void SizeCache();
  int32_t CacheLimit() const;
  // The table's name, which a failed positioned transfer reports.
  std::string ErrorTableName() const override;
  void FlushIfForced();

  // Cache list and chain.
  ptrdiff_t FindCached(int32_t n) const;  // index in cache_, or -1
  size_t LowerBound(int32_t n) const;
  void Unlink(TRecord* record);
  void LinkMostRecent(TRecord* record);
  void MoveToMostRecent(TRecord* record);
  // The least recently used record that nobody holds and that is not modified, or nullptr;
  // passedModified tells whether the walk went past modified records nobody holds.
  TRecord* FindEvictable(bool& passedModified) const;
  // A record for number n with a clear image at the most recently used end; not yet in the
  // cache list.
  std::unique_ptr<TRecord> TakeRecord(int32_t n);
  TRecord* InsertCached(std::unique_ptr<TRecord> record);
  void ReadBatch(int32_t n, int32_t count, TReadDirection direction);
  void LoadImage(TRecord* record, const uint8_t* slot);
  void CheckCipher();
  // Decodes header bytes, deciphering the description of an encrypted table in place.
  void DecodeHeader(uint8_t* bytes, TDataFileHeader& header);
  void FreeDetached();

  TDataFileOwner& table_;
  int64_t readWindowOffset_ = 0;
  int64_t readWindowLength_ = 0;
  std::vector<uint8_t> writeBuffer_;
  int32_t recordsPerBatch_ = 1;
  TDataFileHeader header_;
  bool fieldDefsChanged_ = false;
  std::vector<TFieldDescriptor> fields_;
  TRecord* mostRecent_ = nullptr;
  TRecord* leastRecent_ = nullptr;
  // Sorted by record number. Owns its records: a record leaves it only into the pool (which
  // frees what it cannot keep) or into TakeRecord's unique_ptr.
  std::vector<TRecord*> cache_;
  size_t cacheCapacity_ = 0;
  std::vector<TRecord*> flushList_;
  // Records dropped from the cache while a cursor held them; owned, freed on release.
  std::vector<std::unique_ptr<TRecord>> detached_;
  TRecordStack pool_;
  int64_t cacheHits_ = 0;
  int64_t reads_ = 0;
  int64_t readBatches_ = 0;
};

}  // namespace vellum
