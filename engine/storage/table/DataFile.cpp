/*
 * Serves a table's fixed-size records, its header and its field definitions from memory, and moves
 * them to and from the data file. GetRecord answers from the cache or reads a batch around the
 * wanted slot; changed records stay in memory until FlushRecords writes them in runs. The cache is
 * one set of records seen two ways: a list sorted by record number, which owns them, and a chain
 * ordered by recency, which picks what to evict. A record with a use count above zero is neither
 * evicted nor written. Header changes are only marked here and reach the file through WriteHeader.
 * For encrypted tables memory holds clear text, and only buffers on their way to the file are
 * enciphered.
 */
#include "engine/storage/table/DataFile.h"

#include "engine/storage/files/TableJournal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "engine/support/EngineError.h"

namespace vellum {
namespace {

// Buffers grow in whole steps so that slightly larger requests do not reallocate each time: a
// request for 5000 bytes makes 8192.
constexpr size_t kBufferStep = 4096;
// A run of consecutive dirty slots longer than this is written in several pieces.
constexpr int64_t kMaxWriteRunBytes = 1 << 20;

// Grows the buffer when it is too small and never shrinks it. The size may exceed the request, so
// callers must carry their own length rather than use buffer.size().
void Reserve(std::vector<uint8_t>& buffer, size_t bytes) {
  if (buffer.size() < bytes) buffer.resize((bytes + kBufferStep - 1) / kBufferStep * kBufferStep);
}

// The bytes of one read batch, between the file and the records they are copied into. A batch
// is read and copied within one call that reads no other batch, so one buffer per thread
// serves every data file, and an open table that is not being read holds none.
std::vector<uint8_t>& BatchBuffer(size_t bytes) {
  thread_local std::vector<uint8_t> buffer;
  Reserve(buffer, bytes);
  return buffer;
}

}  // namespace

TDataFile::TDataFile(TDataFileOwner& table) : table_(table), pool_(this) {}

TDataFile::~TDataFile() {
  Close();
}

void TDataFile::RaiseTable(uint16_t code) const {
  RaiseEngineError(code, {.table = table_.TableName()});
}

// ---------------------------------------------------------------------------------------------
// Open, close, create

void TDataFile::Open() {
  // Opening twice is harmless: the second call returns before it could reread the header over
  // unsaved changes.
  if (IsOpen) return;
  TFileHandler::Open();
  try {
    // The header comes first because the later steps depend on it: the record size sets the batch
    // and cache sizes, and the field count sets how much ReadFieldDefs allocates and reads, which
    // is why the count is checked before that call.
    ReadHeader();
    if (header_.Version != kDataFileVersion) RaiseTable(VELLUM_OLDVERSION);
    recordsPerBatch_ = RecordSize() > 0 ? std::max(1, kReadBatchBytes / RecordSize()) : 1;
    if (FieldCount() > kMaxFields) RaiseTable(VELLUM_HEADERCORRUPT);
    // Must precede ReadFieldDefs, which uses the cipher of an encrypted table without testing it
    // for null.
    CheckCipher();
    ReadFieldDefs();
    SizeCache();
  } catch (...) {
    Close();
    throw;
  }
}

// Discards changed records and definitions without writing them, so whoever wants them kept must
// flush first. It also serves as the cleanup of a failed Open, and therefore has to cope with a
// partly filled object.
void TDataFile::Close() {
  fields_.clear();
  fieldDefsChanged_ = false;
  DropRecords();
  // Cursors are closed before their table: nothing may hold a record any more.
  FreeDetached();
  TFileHandler::Close();
}

void TDataFile::CreateData(const TTableDefinition& definition) {
  std::vector<TFieldDescriptor> fields = definition.Fields;
  // Works on a copy of the field list, because LayoutRecord fills in the layout while the caller's
  // definition is const. The record size it returns replaces the one in the built header.
  const int32_t recordSize = LayoutRecord(fields);
  TDataFileHeader header = BuildDataHeader(definition);
  header.RecordSize = static_cast<uint16_t>(recordSize);
  TTableCipher* cipher = table_.Cipher();
  if (definition.Encrypted) {
    // Checked before the file is created, so that a missing cipher leaves no new file behind and
    // the members unchanged.
    if (cipher == nullptr) RaiseTable(VELLUM_INVALIDPASSWORD);
    header.PasswordVerifier.Set(cipher->PasswordVerifier(definition.Password));
  }
  TFileHandler::Create();
  DropRecords();
  header_ = header;
  // This function writes neither header nor definitions itself; both are marked changed, and the
  // next WriteHeader and WriteFieldDefs put them into the new file.
  header_.HeaderChanged = 1;
  fields_ = std::move(fields);
  fieldDefsChanged_ = true;
  recordsPerBatch_ = RecordSize() > 0 ? std::max(1, kReadBatchBytes / RecordSize()) : 1;
  SizeCache();
}

void TDataFile::VerifyHeader() {
  // The checks recompute the stored lengths: they work on a copy of the shared list, which
  // then takes its place.
  std::vector<TFieldDescriptor> fields = fields_.List();
  // Runs against the current file size, and an exception leaves the held field list as it was,
  // since the copy is only moved in afterwards.
  VerifyDataHeader(header_, fields, GetSize(), table_.TableName());
  fields_ = std::move(fields);
}

void TDataFile::CheckCipher() {
  // The cipher is the table's; without it an encrypted table can be neither read nor written.
  if (header_.Encrypted && table_.Cipher() == nullptr) RaiseTable(VELLUM_INVALIDPASSWORD);
}

std::string TDataFile::ErrorTableName() const {
  return std::string(table_.TableName());
}

void TDataFile::FlushIfForced() {
  if (table_.ForceBufferFlush()) Flush();
}

// ---------------------------------------------------------------------------------------------
// Header and definitions

// The description of an encrypted table is held enciphered; the rest of the header stays
// clear, being read before the password is known.
constexpr int64_t kDescriptionOffset = 35;
// Bytes 35 to 85 of the header. DecodeHeader and WriteHeader must agree on this range and on the
// offset handed to the cipher, or the description comes back garbled.
constexpr size_t kDescriptionWidth = 51;

// Decodes twice for an encrypted table: the first pass reads the clear part, which tells whether
// the table is encrypted at all, and the second picks up the description once its bytes are
// deciphered in place. The caller's buffer is changed by this.
void TDataFile::DecodeHeader(uint8_t* bytes, TDataFileHeader& header) {
  header.Decode(bytes);
  if (!header.Encrypted) return;
  TTableCipher* cipher = table_.Cipher();
  if (cipher == nullptr) RaiseTable(VELLUM_INVALIDPASSWORD);
  cipher->Decipher(bytes + kDescriptionOffset, kDescriptionWidth, kDescriptionOffset);
  header.Decode(bytes);
}

void TDataFile::ReadHeader() {
  uint8_t bytes[kDataHeaderSize];
  ReadAt(0, bytes, kDataHeaderSize, false);
  // The cipher takes the verifier from the header in hand.
  header_.Decode(bytes);
  DecodeHeader(bytes, header_);
  header_.HeaderChanged = 0;
}

// Compares the change count in the file with the one held and takes over the file's header when
// they differ. The count lies in the clear part, so the usual "nothing moved" answer needs no
// cipher. On a difference the held header is replaced whole, including changes not yet written;
// cached records are left alone, and dropping them is up to the caller.
bool TDataFile::HeaderChanged() {
  uint8_t bytes[kDataHeaderSize];
  ReadAt(0, bytes, kDataHeaderSize, false);
  TDataFileHeader onFile;
  onFile.Decode(bytes);
  if (onFile.ChangeCount == header_.ChangeCount) return false;
  DecodeHeader(bytes, onFile);
  header_ = onFile;
  header_.HeaderChanged = 0;
  return true;
}

// Returns whether anything was written. The flag is cleared only after WriteAt returns, so a
// failed write leaves the header marked for another try.
bool TDataFile::WriteHeader(bool force) {
  if (!header_.HeaderChanged && !force) return false;
  // Raised before encoding so that the file carries a count other openers do not hold yet; that
  // difference is how their HeaderChanged notices the write.
  ++header_.ChangeCount;
  header_.WriterVersion = kEngineWriterVersion;
  header_.LastWriteTime = HeaderTimeStampNow();
  uint8_t bytes[kDataHeaderSize];
  header_.Encode(bytes);
  if (header_.Encrypted) {
    TTableCipher* cipher = table_.Cipher();
    if (cipher == nullptr) RaiseTable(VELLUM_INVALIDPASSWORD);
    // Only the encoded copy is enciphered; header_ keeps the clear description.
    cipher->Encipher(bytes + kDescriptionOffset, kDescriptionWidth, kDescriptionOffset);
  }
  WriteAt(0, bytes, kDataHeaderSize);
  table_.MarkWrittenTo();
  header_.HeaderChanged = 0;
  return true;
}

// Raises the count without touching the file, as a flush inside a transaction needs. A later
// WriteHeader raises it again, so the count may jump, for example from 7 to 9 between two writes.
// That does no harm, because readers test for a different count, not for the next one.
void TDataFile::MarkHeaderChanged() {
  ++header_.ChangeCount;
  header_.HeaderChanged = 1;
  table_.MarkWrittenTo();
}

void TDataFile::ReadFieldDefs() {
  const int32_t count = header_.FieldCount;
  // The list is built aside and moved in at the end, so a failed read leaves the previous
  // definitions in place.
  std::vector<TFieldDescriptor> fields(count);
  if (count > 0) {
    const int32_t bytes = count * kFieldDescriptorSize;
    std::vector<uint8_t> block(bytes);
    ReadAt(kDataHeaderSize, block.data(), bytes, false);
    // The cipher is given the block's position in the file, right behind the header;
    // WriteFieldDefs must pass the same position.
    if (header_.Encrypted) table_.Cipher()->Decipher(block.data(), block.size(), kDataHeaderSize);
    for (int32_t i = 0; i < count; ++i) fields[i].Decode(block.data() + i * kFieldDescriptorSize);
  }
  fields_ = std::move(fields);
  fieldDefsChanged_ = false;
}

// Returns whether there was a change to write, which is also true for an empty field list, where
// no bytes go out. The changed flag falls only after the write and the optional flush have
// succeeded.
bool TDataFile::WriteFieldDefs() {
  if (!fieldDefsChanged_) return false;
  const int32_t bytes = static_cast<int32_t>(fields_.size()) * kFieldDescriptorSize;
  if (bytes > 0) {
    std::vector<uint8_t> block(bytes);
    for (size_t i = 0; i < fields_.size(); ++i)
      fields_[i].Encode(block.data() + i * kFieldDescriptorSize);
    if (header_.Encrypted) table_.Cipher()->Encipher(block.data(), block.size(), kDataHeaderSize);
    WriteAt(kDataHeaderSize, block.data(), bytes);
    table_.MarkWrittenTo();
  }
  FlushIfForced();
  fieldDefsChanged_ = false;
  return true;
}

void TDataFile::EmptyData() {
  // Cached records name slots that no longer exist; flushing them later would bring the
  // slots back.
  DropRecords();
  WriteAt(DataOffset(), nullptr, 0);
  FlushIfForced();
  header_.ChangeCount = 0;
  // With no free chain and the next number back at 1, the next AllocateRecord hands out slot 1.
  // Automatic numbers start over at 1 as well.
  header_.FirstFreeRecord = 0;
  header_.NextRecordNumber = 1;
  header_.LastAutoInc = 0;
  SetHeaderChanged();
}

// ---------------------------------------------------------------------------------------------
// Definitions

bool TDataFile::FieldDefByNumber(int32_t number, TFieldDescriptor& field) const {
  // Tries the common layout first, where field number n stands at position n - 1, and falls back
  // to a search when the numbers do not follow the positions. When nothing matches, the output
  // parameter is left untouched.
  if (number >= 1 && number <= static_cast<int32_t>(fields_.size()) &&
      fields_[number - 1].FieldNumber == number) {
    field = fields_[number - 1];
    return true;
  }
  for (const TFieldDescriptor& candidate : fields_)
    if (candidate.FieldNumber == number) {
      field = candidate;
      return true;
    }
  return false;
}

bool TDataFile::FieldDefByPosition(int32_t position, TFieldDescriptor& field) const {
  if (position < 0 || position >= static_cast<int32_t>(fields_.size())) return false;
  field = fields_[position];
  return true;
}

bool TDataFile::FieldDefByName(std::string_view name, TFieldDescriptor& field,
                               int32_t& position) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (SameName(fields_[i].Name.Get(), name)) {
      field = fields_[i];
      position = static_cast<int32_t>(i);
      return true;
    }
  return false;
}

// Changes only attributes that leave the record layout alone: neither the record size nor the
// cached images are adjusted here. The position counts from 0.
void TDataFile::ChangeFieldDef(int32_t position, uint16_t number, std::string_view name,
                               std::string_view description, uint8_t subType, bool required,
                               std::string_view minValue, std::string_view maxValue,
                               std::string_view defaultValue) {
  // The list is shared: the change goes into a copy, which then takes its place.
  std::vector<TFieldDescriptor> fields = fields_.List();
  // Throws std::out_of_range for a bad position, before the held list is changed.
  TFieldDescriptor& field = fields.at(position);
  field.FieldNumber = number;
  field.Name.Set(name);
  field.Description.Set(description);
  field.SubType = subType;
  field.Required = required ? 1 : 0;
  field.MinValue.Set(minValue);
  field.MaxValue.Set(maxValue);
  field.DefaultValue.Set(defaultValue);
  fields_ = std::move(fields);
  fieldDefsChanged_ = true;
}

// ---------------------------------------------------------------------------------------------
// Cache list and chain

int64_t TDataFile::SlotOffset(int32_t n) const {
  // Records are numbered from 1, so record 1 starts exactly at DataOffset(). The widening comes
  // before the multiplication because the product may exceed 32 bits. The result also serves as
  // the cipher position of the record, so reading and writing must both use it.
  return DataOffset() + static_cast<int64_t>(n - 1) * header_.RecordSize;
}

// The smaller of the record limit and what fits into the byte limit: 65536 bytes with records of
// 100 bytes give 655, even if 1000 records are allowed. Negative settings count as 0, and a record
// size of 0 leaves only the record limit.
int32_t TDataFile::CacheLimit() const {
  const int32_t records = std::max(0, table_.DataCacheRecords());
  if (RecordSize() == 0) return records;
  return std::min(std::max(0, table_.DataCacheBytes()) / RecordSize(), records);
}

void TDataFile::SizeCache() {
  // The list grows with the records cached, not to the capacity at once: a table that is only
  // opened caches one record.
  cacheCapacity_ = static_cast<size_t>(CacheLimit());
}

// Position of the first cached record numbered n or higher, which is also where n would be
// inserted. With 3, 7 and 9 cached, 7 gives 1 and 8 gives 2. Depends on the list staying sorted by
// record number.
size_t TDataFile::LowerBound(int32_t n) const {
  const auto it =
      std::lower_bound(cache_.begin(), cache_.end(), n,
                       [](const TRecord* r, int32_t number) { return r->RecordNumber < number; });
  return static_cast<size_t>(it - cache_.begin());
}

ptrdiff_t TDataFile::FindCached(int32_t n) const {
  const size_t i = LowerBound(n);
  return (i < cache_.size() && cache_[i]->RecordNumber == n) ? static_cast<ptrdiff_t>(i) : -1;
}

TRecord* TDataFile::CachedRecord(int32_t n) const {
  const ptrdiff_t i = FindCached(n);
  return i < 0 ? nullptr : cache_[i];
}

// Takes the record out of the recency chain only; it stays in the sorted list, which the caller
// must update if the record is leaving the cache.
void TDataFile::Unlink(TRecord* record) {
  if (record->Older) record->Older->Newer = record->Newer;
  if (record->Newer) record->Newer->Older = record->Older;
  if (mostRecent_ == record) mostRecent_ = record->Older;
  if (leastRecent_ == record) leastRecent_ = record->Newer;
  record->Older = record->Newer = nullptr;
}

// The record must not be in the chain already, as its old neighbours would keep pointing at it;
// MoveToMostRecent unlinks first for that reason.
void TDataFile::LinkMostRecent(TRecord* record) {
  record->Newer = nullptr;
  record->Older = mostRecent_;
  if (mostRecent_) mostRecent_->Newer = record;
  mostRecent_ = record;
  if (leastRecent_ == nullptr) leastRecent_ = record;
}

void TDataFile::MoveToMostRecent(TRecord* record) {
  if (mostRecent_ == record) return;
  Unlink(record);
  LinkMostRecent(record);
}

// Walks from the least recently used end to the first record that is neither held nor changed. The
// flag tells the caller that unheld changed records were passed on the way, so a flush could free
// older ones.
TRecord* TDataFile::FindEvictable(bool& passedModified) const {
  passedModified = false;
  for (TRecord* r = leastRecent_; r != nullptr; r = r->Newer) {
    if (r->UseCount != 0) continue;
    if (!r->Modified) return r;
    passedModified = true;
  }
  return nullptr;
}

// Supplies a cleared record for number n, from the pool while there is room, otherwise by reusing
// an evicted one. The result is already in the recency chain but not in the sorted list, so the
// caller must insert it there at once. Eviction may write to the file, though not under the write
// lock, where changes have to stay in memory.
std::unique_ptr<TRecord> TDataFile::TakeRecord(int32_t n) {
  std::unique_ptr<TRecord> record;
  if (cache_.size() < cacheCapacity_) {
    record = pool_.Take(RecordSize());
  } else {
    bool passedModified = false;
    TRecord* victim = FindEvictable(passedModified);
    // Modified records left at the least recently used end (the last writes before a run of
    // reads) would be walked past at every eviction from then on; written once, they let the
    // walk stop at its first record again.
    if ((victim == nullptr || passedModified) && !table_.IsWriteLocked() && FlushRecords())
      victim = FindEvictable(passedModified);
    if (victim == nullptr) {
      // Everything is held or must stay unwritten, so the cache grows past its limit instead of
      // failing. Growing by 64 spares the next calls a fruitless walk; TrimRecords brings the
      // capacity down again.
      cacheCapacity_ += 64;
      record = pool_.Take(RecordSize());
    } else {
      const ptrdiff_t i = FindCached(victim->RecordNumber);
      if (i < 0) RaiseTable(VELLUM_FILECORRUPT);
      Unlink(victim);
      // Ownership passes from the list's raw pointer to the unique_ptr, and the entry has to be
      // erased right after, or the list would own the record too.
      record.reset(cache_[i]);
      cache_.erase(cache_.begin() + i);
      record->Resize(RecordSize());
      record->Modified = false;
      record->UseCount = 0;
    }
  }
  record->RecordNumber = n;
  record->Clear();
  LinkMostRecent(record.get());
  return record;
}

TRecord* TDataFile::InsertCached(std::unique_ptr<TRecord> record) {
  TRecord* raw = record.get();
  // Inserting at the lower bound keeps the list sorted, which every lookup relies on. The number
  // must not be cached yet.
  cache_.insert(cache_.begin() + LowerBound(raw->RecordNumber), raw);
  record.release();  // the cache list owns it now
  return raw;
}

// Empties the cache without writing; unsaved changes are lost. Records still held move to
// detached_, so that the cursors' pointers stay valid until ReleaseRecord returns them to the
// pool.
void TDataFile::DropRecords() {
  for (TRecord* record : cache_) {
    record->Older = record->Newer = nullptr;
    // A cursor still holds this one: it leaves the cache but lives until it is released.
    if (record->UseCount > 0)
      detached_.emplace_back(record);
    else
      pool_.Give(std::unique_ptr<TRecord>(record));
  }
  cache_.clear();
  mostRecent_ = leastRecent_ = nullptr;
}

void TDataFile::FreeDetached() {
  detached_.clear();
}

// Evicts down to the configured limit, flushing only when no unchanged, unheld record is left. It
// stops early when the remaining records cannot go.
void TDataFile::TrimRecords() {
  const size_t limit = static_cast<size_t>(CacheLimit());
  while (cache_.size() > limit) {
    bool passedModified = false;
    TRecord* victim = FindEvictable(passedModified);
    if (victim == nullptr) {
      FlushRecords();
      victim = FindEvictable(passedModified);
    }
    if (victim == nullptr) break;
    const ptrdiff_t i = FindCached(victim->RecordNumber);
    if (i < 0) RaiseTable(VELLUM_FILECORRUPT);
    Unlink(victim);
    pool_.Give(std::unique_ptr<TRecord>(cache_[i]));
    cache_.erase(cache_.begin() + i);
  }
  // Held records may keep the cache above the limit: with a limit of 100 and 103 records left, the
  // capacity becomes 103.
  cacheCapacity_ = std::max(cache_.size(), limit);
}

// ---------------------------------------------------------------------------------------------
// Records

void TDataFile::LoadImage(TRecord* record, const uint8_t* slot) {
  // The record's number must be set before this, since it gives the cipher position.
  uint8_t* image = record->Image();
  std::memcpy(image, slot, RecordSize());
  if (header_.Encrypted)
    table_.Cipher()->Decipher(image, RecordSize(), SlotOffset(record->RecordNumber));
  // A live record carries its own number as link, while a deleted one keeps the link to the next
  // free slot that AllocateRecord follows.
  if (!record->Deleted()) record->SetLink(record->RecordNumber);
  record->Modified = false;
}

// Returns record n with its use count raised; the caller gives it back through ReleaseRecord.
// Asking for the number just past the end creates that slot. A null result means that the cursor's
// check took in changes by others, so the caller has to start over from fresh state.
TRecord* TDataFile::GetRecord(TRecordCursor* cursor, int32_t n, TReadDirection direction, bool walk,
                              bool readAhead) {
  if (n <= 0) RaiseTable(VELLUM_FILECORRUPT);
  const int32_t next = header_.NextRecordNumber;

  if (n == next) {
    // A new slot at the end: it reaches the file at the next flush.
    if (n > kMaxRecordNumber ||
        DataOffset() + static_cast<int64_t>(n) * RecordSize() > kMaxDataFileSize)
      RaiseTable(VELLUM_TABLEFULL);
    std::unique_ptr<TRecord> record = TakeRecord(n);
    TRecord* raw = record.get();
    // Appending keeps the list sorted, because a new slot has a higher number than any cached
    // record.
    cache_.push_back(raw);
    record.release();  // the cache list owns it now
    ++raw->UseCount;
    ++header_.NextRecordNumber;
    SetHeaderChanged();
    return raw;
  }

  TRecord* hit = nullptr;
  int looked = 0;
  // Looks at the four most recently used records before the binary search, as repeated requests
  // tend to hit the same few.
  for (TRecord* r = mostRecent_; r != nullptr && looked < 4; r = r->Older, ++looked)
    if (r->RecordNumber == n) {
      hit = r;
      break;
    }
  if (hit == nullptr) hit = CachedRecord(n);
  if (hit != nullptr) {
    ++cacheHits_;
    MoveToMostRecent(hit);
    ++hit->UseCount;
    return hit;
  }

  // Only a miss asks for changes, just before the file is read; a hit above is answered without a
  // check.
  if (cursor != nullptr && !table_.StrictChangeDetection() && cursor->CheckForChanges())
    return nullptr;

  int32_t count = 1;
  if (readAhead) {
    if (walk && cursor != nullptr)
      count = cursor->ConsecutiveInRange(n, direction, recordsPerBatch_);
    else
      count = recordsPerBatch_;
    count = std::min(count, recordsPerBatch_);
    // Forward batches stop at the last slot; backward ones never reach below record 1.
    count = std::min(count, direction == TReadDirection::Forward ? next - n : n);
    count = std::max(count, 1);
  }
  ReadBatch(n, count, direction);

  TRecord* record = CachedRecord(n);
  // ReadBatch leaves the wanted record held. If it is absent or not held, the file ended before
  // the slot was complete.
  if (record == nullptr || record->UseCount == 0) RaiseTable(VELLUM_FILECORRUPT);
  MoveToMostRecent(record);
  return record;
}

// Reads count neighbouring slots in one go and caches them, leaving record n with its use count
// raised. The direction only decides on which side of n they lie: for n = 10 and count = 4,
// forward reads 10 to 13 and backward 7 to 10.
void TDataFile::ReadBatch(int32_t n, int32_t count, TReadDirection direction) {
  const int32_t recordSize = RecordSize();
  const int32_t first = direction == TReadDirection::Forward ? n : n - count + 1;
  const int64_t offset = SlotOffset(first);
  const int32_t length = count * recordSize;
  std::vector<uint8_t>& batch = BatchBuffer(static_cast<size_t>(length));

  struct TWindowScope {
    TDataFile& file;
    ~TWindowScope() { file.readWindowOffset_ = file.readWindowLength_ = 0; }
  } window{*this};
  // Making room for the batch may flush the cache. A changed record inside the window must not be
  // written and then evicted then, because the batch buffer already holds its old bytes and the
  // loop would load those as current. FlushRecords skips this window, and the scope object clears
  // it on exceptions too.
  readWindowOffset_ = offset;
  readWindowLength_ = length;

  // Slots appended in the cache are not in the file yet while this opener alone writes.
  const bool allowShort = table_.IsExclusive() || (table_.IsWriteLocked() && table_.WrittenTo());
  const int32_t done = ReadAt(offset, batch.data(), length, allowShort);
  ++readBatches_;

  // A slot that was read only in part is dropped.
  const int32_t whole = recordSize > 0 ? done / recordSize : 0;
  reads_ += whole;
  TRecord* wanted = nullptr;
  try {
    for (int32_t i = 0; i < whole; ++i) {
      const int32_t number = first + i;
      const uint8_t* slot = batch.data() + static_cast<size_t>(i) * recordSize;
      TRecord* record = CachedRecord(number);
      if (record == nullptr) {
        record = InsertCached(TakeRecord(number));
        LoadImage(record, slot);
      } else if (!record->Modified && record->UseCount == 0) {
        LoadImage(record, slot);
      }
      if (number == n) {
        // Held from here on, so that the rest of the batch cannot evict it.
        ++record->UseCount;
        wanted = record;
      }
    }
  } catch (...) {
    // Undoes the hold, since the caller never receives the record.
    if (wanted != nullptr) --wanted->UseCount;
    throw;
  }
}

// Gives back one hold. A null or unheld record is ignored. The last release of a detached record
// returns it to the pool, so the pointer must not be used afterwards; a cached record simply
// becomes evictable.
void TDataFile::ReleaseRecord(TRecord* record) {
  if (record == nullptr || record->UseCount == 0) return;
  if (--record->UseCount > 0 || detached_.empty()) return;
  const auto it = std::find_if(detached_.begin(), detached_.end(),
                               [record](const auto& held) { return held.get() == record; });
  if (it != detached_.end()) {
    pool_.Give(std::move(*it));
    detached_.erase(it);
  }
}

// Hands out the head of the free chain, or a new slot at the end when the chain is empty or the
// primary index has no key fields. If the head is 5 and links to 9, slot 5 is returned and 9
// becomes the head. The record comes back held; a reused slot still has its old image and is not
// marked modified here. Null is passed on from GetRecord.
TRecord* TDataFile::AllocateRecord(TRecordCursor* cursor) {
  const bool atEnd = header_.FirstFreeRecord == 0 || table_.PrimaryIndexHasNoKeyFields();
  const int32_t slot = atEnd ? header_.NextRecordNumber : header_.FirstFreeRecord;
  TRecord* record = GetRecord(cursor, slot, TReadDirection::Forward, false, false);
  if (record == nullptr) return nullptr;
  int32_t link = 0;
  if (!atEnd) {
    link = record->Link();
    // A free-chain head that is live, or whose link leads outside the file, would hand out a
    // live record's slot.
    if (!record->Deleted() || link < 0 || link >= header_.NextRecordNumber || link == slot) {
      ReleaseRecord(record);
      RaiseTable(VELLUM_FILECORRUPT);
    }
  }
  if (header_.FirstFreeRecord != link) {
    header_.FirstFreeRecord = link;
    SetHeaderChanged();
  }
  return record;
}

// Puts the slot at the front of the free chain, so the last one freed is the first reused: with
// head 9, freeing 5 links 5 to 9 and makes 5 the head.
void TDataFile::FreeRecord(TRecord* record) {
  const bool atEnd = header_.FirstFreeRecord == 0 || table_.PrimaryIndexHasNoKeyFields();
  record->Image()[0] = 1;
  record->SetLink(atEnd ? 0 : header_.FirstFreeRecord);
  record->Modified = true;
  if (header_.FirstFreeRecord != record->RecordNumber) {
    header_.FirstFreeRecord = record->RecordNumber;
    SetHeaderChanged();
  }
}

void TDataFile::ClearRecord(TRecord* record, bool takeAutoInc) {
  record->Clear();
  // Has to follow the clearing, which would otherwise wipe the number.
  if (takeAutoInc) record->SetAutoIncNumber(NextAutoInc());
  record->Modified = true;
}

// Writes the changed records that nobody holds, joining neighbours into one write: 3, 4, 5 and 9
// go out as two writes, 3 to 5 and 9. Held records stay changed for a later flush. True when
// something was written, which tells TakeRecord that another search for a victim is worthwhile.
bool TDataFile::FlushRecords() {
  const int32_t recordSize = RecordSize();
  const int64_t windowEnd = readWindowOffset_ + readWindowLength_;
  flushList_.clear();
  for (TRecord* record : cache_) {
    if (!record->Modified || record->UseCount != 0) continue;
    const int64_t start = SlotOffset(record->RecordNumber);
    // Overlap test between the record's bytes and the batch being read; see ReadBatch for why
    // these records must wait.
    const bool inWindow =
        readWindowLength_ > 0 && start < windowEnd && start + recordSize > readWindowOffset_;
    if (!inWindow) flushList_.push_back(record);
  }
  if (flushList_.empty()) return false;

  const size_t maxRun =
      static_cast<size_t>(std::max<int64_t>(1, kMaxWriteRunBytes / std::max(1, recordSize)));
  // One journal flush serves every run of the flush (a cache that spills, too).
  TTableJournal::TBatch batch(Journal);
  size_t i = 0;
  while (i < flushList_.size()) {
    size_t end = i + 1;
    while (end < flushList_.size() && end - i < maxRun &&
           flushList_[end]->RecordNumber == flushList_[end - 1]->RecordNumber + 1)
      ++end;
    const size_t run = end - i;
    Reserve(writeBuffer_, run * recordSize);
    for (size_t k = 0; k < run; ++k) {
      uint8_t* out = writeBuffer_.data() + k * recordSize;
      // Enciphers the copy, never the cached image. Each record uses its own slot position, not
      // the start of the run, so that it can later be deciphered alone or in a different batch.
      std::memcpy(out, flushList_[i + k]->Image(), recordSize);
      if (header_.Encrypted)
        table_.Cipher()->Encipher(out, recordSize, SlotOffset(flushList_[i + k]->RecordNumber));
    }
    WriteAt(SlotOffset(flushList_[i]->RecordNumber), writeBuffer_.data(),
            static_cast<int32_t>(run * recordSize));
    // Cleared only after the run is written, so a failed write leaves these records and the later
    // runs marked as changed.
    for (size_t k = i; k < end; ++k) flushList_[k]->Modified = false;
    i = end;
  }
  table_.MarkWrittenTo();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Numbers

int32_t TDataFile::NextAutoInc() {
  const int32_t last = header_.LastAutoInc;
  // After 2147483647 the count starts again at 1 instead of overflowing. The new value reaches the
  // file with the next header write.
  header_.LastAutoInc = last == std::numeric_limits<int32_t>::max() ? 1 : last + 1;
  SetHeaderChanged();
  return header_.LastAutoInc;
}

void TDataFile::SetLastAutoInc(int32_t value) {
  // An unchanged value must not mark the header, which would cause a needless write and a new
  // change count for the other openers.
  if (header_.LastAutoInc == value) return;
  header_.LastAutoInc = value;
  SetHeaderChanged();
}

void TDataFile::SetHeaderValues(std::string_view description, int16_t userMajorVersion,
                                int16_t userMinorVersion) {
  // The comparison uses a string of the stored type, so the new text is judged in the form the
  // header would hold.
  TShortString<50> text = header_.Description;
  text.Set(description);
  if (text.Get() == header_.Description.Get() && userMajorVersion == header_.UserMajorVersion &&
      userMinorVersion == header_.UserMinorVersion)
    return;
  header_.Description.Set(description);
  header_.UserMajorVersion = userMajorVersion;
  header_.UserMinorVersion = userMinorVersion;
  SetHeaderChanged();
}

int32_t TDataFile::NextBlobStamp() {
  const int32_t last = header_.LastBlobStamp;
  header_.LastBlobStamp = last == std::numeric_limits<int32_t>::max() ? 1 : last + 1;
  SetHeaderChanged();
  return header_.LastBlobStamp;
}

// ---------------------------------------------------------------------------------------------
// Lock bytes

bool TDataFile::LockRecordByte(int32_t n) {
  // Lock bytes run downwards from the base, one per record, so record 3 locks the byte at base -
  // 3. This is a single attempt; retrying is left to the caller.
  return LockRegion(true, kRecordLockBase - n, 1);
}

bool TDataFile::UnlockRecordByte(int32_t n) {
  return LockRegion(false, kRecordLockBase - n, 1);
}

// Tries a fixed number of times and sleeps between attempts but not after the last, so the calling
// thread may block for that long. False means the byte could not be had; raising an error is left
// to the caller.
bool TDataFile::LockWriteByte() {
  for (int32_t attempt = 1; attempt <= kWriteByteAttempts; ++attempt) {
    if (LockRegion(true, kWriteLockByte, 1)) return true;
    if (attempt < kWriteByteAttempts)
      std::this_thread::sleep_for(std::chrono::milliseconds(kWriteByteWaitMs));
  }
  return false;
}

bool TDataFile::UnlockWriteByte() {
  return LockRegion(false, kWriteLockByte, 1);
}

}  // namespace vellum
