// TRecord: one record image held in a data file's record cache; TRecordStack: the pool of
// spare TRecord objects of one data file.
//
// Record slot (record size bytes, record number n at 127 + 768 x fields + (n - 1) x size):
//   | Off | W        | Type   | Meaning                                                   |
//   | 0   | 1        | uint8  | deleted flag: 0 live, 1 deleted slot                      |
//   | 1   | 4        | int32  | live: its own record number; deleted: next free slot (0 ends) |
//   | 5   | 4        | int32  | the record's auto-increment number                        |
//   | 9   | size - 9 | bytes  | every stored field: a null flag (0 blank, 1 set) and its value |
//
// Ownership: a cached TRecord is owned by its data file's cache list, a spare one by the pool;
// cursors borrow records from TDataFile::GetRecord and give them back with ReleaseRecord.
// Thread use: the cursors of one table, serialised by the table layer.
// Invariants:
//   1. The image capacity is a multiple of 64 and at least the record size; bytes beyond the
//      record size are zero.
//   2. A record whose use count is above 0 or that is modified is never evicted from the cache
//      and never reloaded from the file.
//   3. The pool keeps at most 64 spare records; further ones are freed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/support/LittleEndian.h"

namespace vellum {

class TDataFile;

// Bytes 0 to 8 of every record image: the deleted flag, the link and the auto-increment number.
constexpr int32_t kRecordHeaderSize = 9;
constexpr uint16_t kAutoIncOffset = 5;

// The auto-increment number of a record image (bytes 5 to 8): the one reading of it, for
// cached records, images being built and the images keys are made from alike.
inline int32_t AutoIncOfImage(const uint8_t* image) {
  return LoadLE<int32_t>(image + kAutoIncOffset);
}
inline void SetAutoIncOfImage(uint8_t* image, int32_t value) {
  StoreLE(image + kAutoIncOffset, value);
}

class TRecord {
 public:
  explicit TRecord(TDataFile* dataFile) : DataFile(dataFile) {}
  TRecord(const TRecord&) = delete;
  TRecord& operator=(const TRecord&) = delete;

  TDataFile* DataFile;  // not owned
  bool Modified = false;
  uint16_t UseCount = 0;
  int32_t RecordNumber = 0;

  uint8_t* Image() { return image_.get(); }
  const uint8_t* Image() const { return image_.get(); }
  int32_t ImageCapacity() const { return imageCapacity_; }
  int32_t RecordSize() const { return recordSize_; }

  // Makes the image hold `recordSize` bytes, all zero.
  void Resize(int32_t recordSize);
  // Zero image with bytes 1 to 4 set to the record number.
  void Clear();

  bool Deleted() const { return image_[0] != 0; }
  // Bytes 1 to 4: a live record's own number, a deleted slot's free-chain link.
  int32_t Link() const;
  void SetLink(int32_t value);
  // Bytes 5 to 8.
  int32_t AutoIncNumber() const;
  void SetAutoIncNumber(int32_t value);

  // The SQL engine's sort key (blocks grown in steps of 64 bytes).
  void SetSortKey(const uint8_t* key, int32_t length);
  const uint8_t* SortKey() const { return sortKey_.get(); }
  int32_t SortKeyLength() const { return sortKeyLength_; }

  TRecord* Older = nullptr;  // towards the least recently used end of the cache chain
  TRecord* Newer = nullptr;  // towards the most recently used end

 private:
  std::unique_ptr<uint8_t[]> image_;
  int32_t imageCapacity_ = 0;
  int32_t recordSize_ = 0;
  std::unique_ptr<uint8_t[]> sortKey_;
  int32_t sortKeyLength_ = 0;
  int32_t sortKeyCapacity_ = 0;
};

class TRecordStack {
 public:
  static constexpr size_t kCapacity = 64;

  explicit TRecordStack(TDataFile* dataFile) : dataFile_(dataFile) { spare_.reserve(kCapacity); }

  // A spare record, or a new one when the pool is empty. Its image holds `recordSize` zeros.
  std::unique_ptr<TRecord> Take(int32_t recordSize);
  // Keeps the record when the pool has room, frees it otherwise.
  void Give(std::unique_ptr<TRecord> record);
  size_t Count() const { return spare_.size(); }
  void Clear() { spare_.clear(); }

 private:
  TDataFile* dataFile_;  // not owned
  std::vector<std::unique_ptr<TRecord>> spare_;
};

}  // namespace vellum
