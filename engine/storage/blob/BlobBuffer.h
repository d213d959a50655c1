// TBlobBuffer: one BLOB value opened by a cursor, held whole in memory.
// TBlobBufferList: the BLOB values a cursor has open for its current record (at most 128).
//
// The cursor opens a buffer when it reads or writes a BLOB field of the current record:
// LoadBlob reads the value's chain into memory, the cursor reads and changes the bytes, and
// when the record is posted the cursor gives a changed value a new change stamp (the data
// file's NextBlobStamp), writes stamp and reference into the record and calls SaveBlob (or
// FreeBlob for an emptied value).
// Ownership: the cursor owns its buffers (through TBlobBufferList); a buffer owns its value and
// the copy kept as loaded. The BLOB file is reached through the cursor.
// Thread use: the cursor's thread.
// Invariants:
//   1. Length() is the value's length; the value holds exactly that many bytes.
//   2. After LoadBlob or SaveBlob the buffer is not modified; SetBlobLength and WriteBytes mark
//      it modified.
//   3. FirstBlock() is 0 exactly when no chain holds the value (an empty value is stored blank).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/blob/BlobFile.h"

namespace vellum {

class TBlobBuffer {
 public:
  // The value of field `fieldNumber` of record `recordNumber`, whose BLOB field holds
  // `firstBlock` and `stamp`. Nothing is read until LoadBlob.
  TBlobBuffer(TBlobCursor& cursor, int32_t recordNumber, uint16_t fieldNumber, int32_t firstBlock,
              int32_t stamp);

  // Reads the value of the chain into memory. VELLUM_KEYORRECDELETED when a block's stamp is not
  // the buffer's (the value was changed or freed by another opener), VELLUM_ENDOFBLOB when the
  // chain ends before the total length, VELLUM_MEMOCORRUPT when it leaves the file or a block is
  // held elsewhere.
  void LoadBlob();
  // Gives the value length n: bytes beyond n go, new bytes are zero; 0 releases the memory.
  // Marks the buffer modified when n differs. VELLUM_INVALIDBLOBLEN for a negative n.
  void SetBlobLength(int32_t n);
  // Writes the value into its chain, reusing the old chain in place and growing or freeing its
  // tail; an empty value frees the chain. Requires: the cursor has given the buffer its new
  // stamp (SetStamp) and written it into the record.
  void SaveBlob();
  // Frees the chain of an emptied value; the first block becomes 0.
  void FreeBlob();
  // Keeps a copy of the value as it is now (the cursor asks right after loading when the
  // field belongs to the full-text index, so the old words can be removed).
  void KeepLoadedCopy();

  // Copies up to count bytes from offset into dest: the count copied (0 at or past the end).
  int32_t ReadBytes(int32_t offset, uint8_t* dest, int32_t count) const;
  // Writes count bytes at offset, growing the value when they pass its end; marks modified.
  void WriteBytes(int32_t offset, const uint8_t* src, int32_t count);

  const uint8_t* Data() const { return value_.data(); }
  int32_t Length() const { return length_; }
  const uint8_t* LoadedCopy() const { return copy_.data(); }
  int32_t LoadedCopyLength() const { return copyLength_; }
  bool Modified() const { return modified_; }
  int32_t Stamp() const { return stamp_; }
  void SetStamp(int32_t stamp) { stamp_ = stamp; }
  int32_t FirstBlock() const { return firstBlock_; }
  int32_t RecordNumber() const { return recordNumber_; }
  uint16_t FieldNumber() const { return fieldNumber_; }

  // Kept for the cursor, which decides what they mean.
  int32_t OpenMode = 0;
  int32_t OpenCount = 0;

 private:
  bool LoadOnce(TBlobFile& file);

  TBlobCursor* cursor_;
  bool modified_ = false;
  int32_t stamp_;
  int32_t recordNumber_;
  uint16_t fieldNumber_;
  int32_t firstBlock_;
  std::vector<uint8_t> value_;
  std::vector<uint8_t> copy_;
  int32_t length_ = 0;
  int32_t copyLength_ = 0;
};

class TBlobBufferList {
 public:
  static constexpr size_t kMaxOpenBlobs = 128;

  // The open buffer of that record and field, or nullptr.
  TBlobBuffer* Find(int32_t recordNumber, uint16_t fieldNumber) const;
  // Opens a buffer for the field (not yet loaded). VELLUM_OPENBLOBLIMIT when 128 are open already.
  TBlobBuffer& Open(TBlobCursor& cursor, int32_t recordNumber, uint16_t fieldNumber,
                    int32_t firstBlock, int32_t stamp);
  void Close(TBlobBuffer* buffer);
  void CloseAll() { buffers_.clear(); }
  size_t Count() const { return buffers_.size(); }
  TBlobBuffer& operator[](size_t i) const { return *buffers_[i]; }

 private:
  std::vector<std::unique_ptr<TBlobBuffer>> buffers_;
};

}  // namespace vellum
