/*
 * Keeps a table's indexes in one paged file: a header with a descriptor for each index slot, then
 * numbered pages, while temporary indexes use a file of their own. A page request passes a number
 * check, then the slot's cache, then the file, and yields a pinned page, or raw bytes for a scan
 * that keeps nothing. Changed pages and header fields are first marked in memory; FlushPages and
 * WriteHeader carry them to the file. The header's change count lets one opener notice another's
 * writes. Caches are tied to slot numbers, so moving a descriptor means moving its cache too.
 */
#include "engine/storage/index/IndexFile.h"

#include "engine/storage/files/TableJournal.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/support/EngineError.h"
#include "engine/support/LittleEndian.h"
#include "engine/support/RandomSeed.h"

namespace vellum {
namespace {

// Header offsets (see the table in IndexFile.h); only the header's codec uses them.
constexpr int kOffsetChangeCount = 0;
constexpr int kOffsetReserved4 = 4;
constexpr int kOffsetVersion = 8;
constexpr int kOffsetNextPage = 9;
constexpr int kOffsetSecondaryCount = 13;
constexpr int kOffsetSlots = 14;
constexpr int kOffsetRecordCount = 3974;
constexpr int kOffsetNoPrimaryKey = 3978;
constexpr int kOffsetHeaderChanged = 3979;
constexpr int kOffsetReserved = 3980;
// The fields lie back to back, so these checks tie the offsets to the sizes: the descriptors must
// fill exactly the 3960 bytes from 14 to 3974. A change in slot count or descriptor size stops the
// build instead of shifting the stored layout.
static_assert(kOffsetSlots + kIndexSlotCount * kIndexDescriptorSize == kOffsetRecordCount);
static_assert(kOffsetReserved + TIndexFileHeader::kReservedBytes == kIndexHeaderSize);

constexpr size_t kBufferStep = 4096;
constexpr size_t kCacheGrowth = 4;

// Rounds up to whole steps and never shrinks: a need of 5000 bytes gives (5000 + 4095) / 4096 = 2
// steps, so 8192 bytes. Growing may move the storage, so data pointers must be taken after the
// call.
void Grow(std::vector<uint8_t>& buffer, size_t needed) {
  if (buffer.size() < needed) buffer.resize((needed + kBufferStep - 1) / kBufferStep * kBufferStep);
}

// The bytes of one page or header as read, before they are decoded. A read decodes them within
// the same call and reads nothing else meanwhile, so one buffer per thread serves every index
// file, and an open table that is not being read holds none.
std::vector<uint8_t>& ReadBuffer() {
  thread_local std::vector<uint8_t> buffer;
  Grow(buffer, kPageSize);
  return buffer;
}

// Strips spaces only, at both ends; tabs and other blanks stay. Text made up of spaces alone gives
// an empty string.
std::string Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::string();
  const size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

void TIndexFileHeader::Decode(const uint8_t* in) {
  ChangeCount = LoadLE<int32_t>(in + kOffsetChangeCount);
  std::copy_n(in + kOffsetReserved4, Reserved4.size(), Reserved4.begin());
  Version = in[kOffsetVersion];
  NextPage = LoadLE<int32_t>(in + kOffsetNextPage);
  SecondaryCount = in[kOffsetSecondaryCount];
  Slots.Decode(in + kOffsetSlots);
  RecordCount = LoadLE<int32_t>(in + kOffsetRecordCount);
  NoPrimaryKey = in[kOffsetNoPrimaryKey];
  HeaderChanged = in[kOffsetHeaderChanged];
  std::copy_n(in + kOffsetReserved, Reserved.size(), Reserved.begin());
}

void TIndexFileHeader::Encode(uint8_t* out) const {
  StoreLE(out + kOffsetChangeCount, ChangeCount);
  std::copy(Reserved4.begin(), Reserved4.end(), out + kOffsetReserved4);
  out[kOffsetVersion] = Version;
  StoreLE(out + kOffsetNextPage, NextPage);
  out[kOffsetSecondaryCount] = SecondaryCount;
  for (int slot = 0; slot < kIndexSlotCount; ++slot)
    Slots[slot].Encode(out + kOffsetSlots + slot * kIndexDescriptorSize);
  StoreLE(out + kOffsetRecordCount, RecordCount);
  out[kOffsetNoPrimaryKey] = NoPrimaryKey;
  out[kOffsetHeaderChanged] = HeaderChanged;
  std::copy(Reserved.begin(), Reserved.end(), out + kOffsetReserved);
}

// Takes the count straight from the raw header, so that HeaderChanged can compare it without
// decoding, and thereby replacing, the header in memory.
int32_t TIndexFileHeader::StoredChangeCount(const uint8_t* in) {
  return LoadLE<int32_t>(in + kOffsetChangeCount);
}

// An empty TMPDIR counts as unset. The result ends in a slash, because EnsureTemporaryFile appends
// the file name directly.
std::string TIndexFileOwner::PrivateDirectory() const {
  const char* dir = std::getenv("TMPDIR");
  std::string result = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  if (result.back() != '/') result += '/';
  return result;
}

// ---- TPageStack, TPinnedPage ----

std::unique_ptr<TPage> TPageStack::Take() {
  if (spare_.empty()) return std::make_unique<TPage>(indexFile_);
  std::unique_ptr<TPage> page = std::move(spare_.back());
  spare_.pop_back();
  return page;
}

// Takes ownership in either case: when the stack is full the page is destroyed on return. The
// links are cleared because they point at neighbours in a cache the page has left, and a stale
// link would mislead Unchain when the page is used again.
void TPageStack::Return(std::unique_ptr<TPage> page) {
  if (spare_.size() < kCapacity) {
    page->PinCount = 0;
    page->Modified = false;
    page->Newer = nullptr;
    page->Older = nullptr;
    spare_.push_back(std::move(page));
  }
}

// The old pin is released first and the source is emptied, so the pin that moves over is given
// back once, not twice.
TPinnedPage& TPinnedPage::operator=(TPinnedPage&& other) noexcept {
  if (this != &other) {
    Reset();
    page_ = other.page_;
    other.page_ = nullptr;
  }
  return *this;
}

// The count lives in the page itself, so the page must still exist here. The test for zero keeps
// the unsigned count from wrapping round.
void TPinnedPage::Reset() {
  if (page_ != nullptr && page_->PinCount > 0) --page_->PinCount;
  page_ = nullptr;
}

// ---- Construction, header ----

TIndexFile::TIndexFile(TIndexFileOwner& owner, std::string_view fileName, bool inMemory,
                       bool exclusive)
    : TFileHandler(fileName, inMemory, exclusive, false),
      owner_(owner),
      pool_(this),
      random_(static_cast<std::minstd_rand::result_type>(NextRandomSeed())) {
  // Each slot has a cache and a limit of its own; the limit may grow later in TakePage and is set
  // back by DropSlot.
  for (TPageCache& cache : caches_) cache.capacity = CacheTarget();
}

TIndexFile::~TIndexFile() {
  try {
    Close();
  } catch (const std::exception&) {
    // A destructor cannot raise; Close releases what it can before it fails.
  }
}

std::string TIndexFile::ErrorTableName() const {
  std::string name = owner_.TableName();
  return name.empty() ? FileName : name;
}

void TIndexFile::RaiseCode(uint16_t code) const {
  RaiseEngineError(code, {.table = owner_.TableName()});
}

// Encodes the header afresh on each call into a member buffer, so the bytes behind a pointer from
// an earlier call change with the next one.
const uint8_t* TIndexFile::HeaderBytes() const {
  headerImage_.resize(kIndexHeaderSize);
  header_.Encode(headerImage_.data());
  return headerImage_.data();
}

int32_t TIndexFile::ChangeCount() const {
  return header_.ChangeCount;
}
int32_t TIndexFile::NextPageNumber() const {
  return header_.NextPage;
}
// Bounds a walk along page links by the smaller of the claimed and the obtainable pages. If the
// header claims 1,000,000 but the file holds 40 pages and the slot's cache 5, the limit is 45.
// Cached pages count because a new page may not have reached the file yet.
int32_t TIndexFile::PageWalkLimit(int slot) {
  const int32_t next = IsTemporarySlot(slot) ? temporaryNextPage_ : NextPageNumber();
  // A header may claim any number of pages; only those read from the file or kept in the
  // cache can be passed, for any other fetch raises.
  const int64_t held =
      FileOf(slot).GetSize() / kPageSize + static_cast<int64_t>(caches_[slot].pages.size());
  return static_cast<int32_t>(std::clamp<int64_t>(std::min<int64_t>(next, held), 0, next));
}

int32_t TIndexFile::RecordCount() const {
  return header_.RecordCount;
}
int32_t TIndexFile::RootPageNumber(int slot) const {
  return header_.Slots[slot].RootPage;
}
int32_t TIndexFile::FreeListHead(int slot) const {
  return header_.Slots[slot].FreePage;
}
int32_t TIndexFile::ParameterPageNumber(int slot) const {
  return header_.Slots[slot].ParameterPage;
}
bool TIndexFile::IsTemporarySlot(int slot) const {
  return header_.Slots[slot].Temporary != 0;
}

// Key length is forced into 0 to kMaxKeyLength before it is narrowed, so a negative value cannot
// turn into a huge one. Of the compression value only the two lowest bits count: 7 becomes 3.
TPageFormat TIndexFile::FormatOf(int slot) const {
  const TIndexDescriptor& d = header_.Slots[slot];
  TPageFormat format;
  format.keyLength = static_cast<uint16_t>(std::clamp<int>(d.KeyLength, 0, kMaxKeyLength));
  format.slot = static_cast<uint8_t>(slot);
  format.descending = d.Descending;
  format.unique = d.Unique;
  format.noCounts = d.NoCounts;
  format.compression = static_cast<uint8_t>(d.Compression & 3);
  return format;
}

// An equal value returns early, here as in the other setters, so the change count stays put and
// other openers are not made to read the header again.
void TIndexFile::SetRecordCount(int32_t count) {
  if (count == RecordCount()) return;
  header_.RecordCount = count;
  MarkHeaderChanged();
}

void TIndexFile::SetNoPrimaryKey(bool value) {
  if (NoPrimaryKey() == value) return;
  header_.NoPrimaryKey = value ? 1 : 0;
  MarkHeaderChanged();
}

// The range check comes before the narrowing to one byte, which would otherwise turn 257 into 1.
void TIndexFile::SetSecondaryCount(int count) {
  if (count < 0 || count > kMaxSecondaryIndexes) RaiseCode(VELLUM_HEADERCORRUPT);
  if (header_.SecondaryCount == count) return;
  header_.SecondaryCount = static_cast<uint8_t>(count);
  MarkHeaderChanged();
}

// Builds the header in memory only. Page numbers start at 1 because a page lies at its number
// times kPageSize, and the header occupies the start of the file. The system slots get the key
// lengths that Open insists on.
void TIndexFile::InitNewHeader() {
  header_ = TIndexFileHeader{};
  header_.Version = kIndexFileVersion;
  header_.NextPage = 1;
  header_.HeaderChanged = 1;
  TIndexDescriptor& deleted = header_.Slots[kDeletedSlot];
  deleted.Name.Set(kDeletedIndexName);
  deleted.KeyLength = kDeletedIndexKeyLength;
  TIndexDescriptor& text = header_.Slots[kTextSlot];
  text.Name.Set(kTextIndexName);
  text.KeyLength = kTextIndexKeyLength;
  text.Compression = kcFull;
}

void TIndexFile::CreateIndexFile() {
  Create();
  InitNewHeader();
  // Pages cached from an earlier file under these slots must not be found as pages of the new one.
  for (int slot = 0; slot < kIndexSlotCount; ++slot) DropSlot(slot);
  Grow(writeBuffer_, kIndexHeaderSize);
  header_.Encode(writeBuffer_.data());
  if (owner_.Encrypted()) owner_.Encipher(writeBuffer_.data(), kIndexHeaderSize, 0);
  WriteAt(0, writeBuffer_.data(), kIndexHeaderSize);
  owner_.MarkWritten();
}

// Does nothing when already open. Otherwise the header is checked before any caller can use a slot
// from it, and a refusal leaves the object closed with an empty header before the exception goes
// on.
void TIndexFile::Open() {
  if (IsOpen) return;
  TFileHandler::Open();
  try {
    ReadHeader();
    if (header_.Version != kIndexFileVersion) RaiseCode(VELLUM_OLDVERSION);
    // More secondary indexes than slots would run their moves into the system slots.
    if (SecondaryCount() > kMaxSecondaryIndexes) RaiseCode(VELLUM_HEADERCORRUPT);
    // Read through a const view, which keeps the descriptors shared (TIndexSlots).
    for (const TIndexDescriptor& d : std::as_const(header_.Slots))
      if (d.KeyLength < 0 || d.KeyLength > kMaxKeyLength) RaiseCode(VELLUM_HEADERCORRUPT);
    // The system keys are built with their fixed lengths; pages of another length would be
    // read past the key buffers.
    if (FormatOf(kDeletedSlot).keyLength != kDeletedKeyLength ||
        FormatOf(kTextSlot).keyLength != kTextKeyLength)
      RaiseCode(VELLUM_HEADERCORRUPT);
  } catch (...) {
    // A refused header must not stay: the close that follows walks the secondary slots.
    header_ = TIndexFileHeader{};
    TFileHandler::Close();
    throw;
  }
}

// Calls neither FlushPages nor WriteHeader: pages and header fields still marked as changed are
// lost unless those ran first. Temporary indexes go first, while their descriptors still tell
// which cached pages are theirs.
void TIndexFile::Close() {
  DropTemporaryIndexes();
  for (int slot = 0; slot < kIndexSlotCount; ++slot) DropSlot(slot);
  TFileHandler::Close();
}

void TIndexFile::ReadHeader() {
  std::vector<uint8_t>& read = ReadBuffer();
  ReadAt(0, read.data(), kIndexHeaderSize, false);
  if (owner_.Encrypted()) owner_.Decipher(read.data(), kIndexHeaderSize, 0);
  // The stored flag is overridden after decoding, since a header just read cannot differ from the
  // file.
  header_.Decode(read.data());
  header_.HeaderChanged = 0;
}

// Returns true when the header in memory was replaced, which happens if the stored change count
// differs or the caller passes always. Pages already cached for the stored indexes are not
// discarded here; DropPages(false) does that.
bool TIndexFile::HeaderChanged(bool always) {
  std::vector<uint8_t>& read = ReadBuffer();
  ReadAt(0, read.data(), kIndexHeaderSize, false);
  if (owner_.Encrypted()) owner_.Decipher(read.data(), kIndexHeaderSize, 0);
  if (TIndexFileHeader::StoredChangeCount(read.data()) == ChangeCount() && !always) return false;
  // Temporary slots live only in this opener's memory; they survive the new header.
  std::vector<TIndexDescriptor> temporary;
  // These copies must be made before Decode below, which overwrites every slot of header_.
  std::vector<int> temporarySlots;
  for (int slot = 1; slot <= SecondaryCount(); ++slot) {
    if (!IsTemporarySlot(slot)) continue;
    temporarySlots.push_back(slot);
    temporary.push_back(header_.Slots[slot]);
  }
  header_.Decode(read.data());
  header_.HeaderChanged = 0;
  if (!temporarySlots.empty()) {
    // Temporary indexes follow the stored ones.
    int next = SecondaryCount() + 1;
    for (size_t i = 0; i < temporarySlots.size() && next <= kMaxSecondaryIndexes; ++i, ++next) {
      header_.Slots[next] = temporary[i];
      if (next != temporarySlots[i]) {
        std::swap(caches_[next], caches_[temporarySlots[i]]);
        for (auto& page : caches_[next].pages) page->Slot = static_cast<uint8_t>(next);
      }
    }
    header_.SecondaryCount = static_cast<uint8_t>(next - 1);
  }
  return true;
}

// Returns false when there was nothing to write. The header in memory keeps its temporary slots;
// only the copy that goes to the file is closed up.
bool TIndexFile::WriteHeader(bool force) {
  if (header_.HeaderChanged == 0 && !force) return false;
  // Counted again on top of MarkHeaderChanged, so one change and its write may raise the count by
  // 2. HeaderChanged tests for inequality alone, so the size of the step does not matter.
  ++header_.ChangeCount;
  TIndexFileHeader stored = header_;
  // Leave out the temporary slots: the stored secondary indexes close up behind each other.
  int kept = 0;
  const int count = SecondaryCount();
  // With slot 1 stored, 2 temporary and 3 stored, slot 3 is copied to 2, the copy's slot 3 is
  // cleared below, and the stored count becomes 2.
  for (int slot = 1; slot <= count; ++slot) {
    if (IsTemporarySlot(slot)) continue;
    ++kept;
    if (kept != slot) stored.Slots[kept] = header_.Slots[slot];
  }
  for (int slot = kept + 1; slot <= count; ++slot) stored.Slots[slot] = TIndexDescriptor{};
  stored.SecondaryCount = static_cast<uint8_t>(kept);
  Grow(writeBuffer_, kIndexHeaderSize);
  uint8_t* copy = writeBuffer_.data();
  stored.Encode(copy);
  if (owner_.Encrypted()) owner_.Encipher(copy, kIndexHeaderSize, 0);
  WriteAt(0, copy, kIndexHeaderSize);
  owner_.MarkWritten();
  // Cleared only after the write has succeeded; if WriteAt raises, the header still counts as
  // changed and a later call tries again.
  header_.HeaderChanged = 0;
  return true;
}

// Writes nothing to the file: the fields stay in memory until WriteHeader finds the flag set.
void TIndexFile::MarkHeaderChanged() {
  ++header_.ChangeCount;
  header_.HeaderChanged = 1;
  owner_.MarkWritten();
}

// Removes every tree but keeps the definitions. The file is cut at once, while the new header only
// waits in memory, so WriteHeader has to follow; until then the stored roots name pages that are
// gone. The change count is carried on rather than reset, so other openers notice.
void TIndexFile::EmptyIndexes() {
  // Cached pages belong to trees that no longer exist; flushing them later would overwrite the
  // pages of the new trees.
  for (int slot = 0; slot < kIndexSlotCount; ++slot) DropSlot(slot);
  WriteAt(kIndexHeaderSize, nullptr, 0);  // a write of 0 bytes sets the end of the file
  if (owner_.ForceBufferFlush()) Flush();
  if (temporaryFile_) {
    temporaryFile_->WriteAt(0, nullptr, 0);
    // The temporary file is cut to nothing as well, so its numbering starts over beside that of
    // the main file.
    temporaryNextPage_ = 1;
  }
  header_.Version = kIndexFileVersion;
  header_.NextPage = 1;
  header_.RecordCount = 0;
  for (TIndexDescriptor& d : header_.Slots) {
    d.RootPage = 0;
    d.FreePage = 0;
    d.ParameterPage = 0;
  }
  MarkHeaderChanged();
}

// Checks the header against the table's fields and raises at the first mismatch; it changes
// nothing. Open covers only what needs no field list, so key lengths, field types, names and page
// numbers are checked here.
void TIndexFile::VerifyHeader(std::span<const TFieldDescriptor> fields) {
  if (header_.Version != kIndexFileVersion) RaiseCode(VELLUM_OLDVERSION);
  const int count = SecondaryCount();
  if (count > kMaxSecondaryIndexes) RaiseCode(VELLUM_HEADERCORRUPT);
  const int32_t nextPage = NextPageNumber();
  // 0 stands for no page. With a next page of 10, the numbers 1 to 9 pass and 10, not yet handed
  // out, fails.
  auto pageValid = [&](int32_t page) { return page == 0 || (page >= 1 && page < nextPage); };
  auto pagesValid = [&](int slot) {
    return pageValid(RootPageNumber(slot)) && pageValid(FreeListHead(slot)) &&
           pageValid(ParameterPageNumber(slot));
  };
  auto fieldOf = [&](uint16_t number) -> const TFieldDescriptor* {
    // Field numbers count from 1 and the span from 0: number 3 is fields[2], and 0 never names a
    // field.
    if (number < 1 || number > fields.size()) return nullptr;
    return &fields[number - 1];
  };
  // Field numbers must be contiguous from the first: a 0 followed by a non-zero fails.
  auto contiguous = [](const TIndexDescriptor& d) {
    bool ended = false;
    for (int i = 0; i < kMaxIndexFields; ++i) {
      if (d.FieldNumbers[i] == 0)
        ended = true;
      else if (ended)
        return false;
    }
    // The bound on FieldCount must come first, since the range after it would otherwise run past
    // the array. Numbers 3, 1, 0 pass with a count of 2 and fail with a count of 3.
    return d.FieldCount <= kMaxIndexFields &&
           std::all_of(d.FieldNumbers.begin(), d.FieldNumbers.begin() + d.FieldCount,
                       [](uint16_t n) { return n != 0; });
  };

  std::vector<std::string> names;
  for (int slot = 0; slot <= count; ++slot) {
    const TIndexDescriptor d = ReadIndex(slot);
    // Names are compared trimmed and after UpperName, the same way as IndexNameExists does, so two
    // names that differ only in that respect count as duplicates.
    const std::string name = UpperName(Trimmed(d.Name.Get()));
    if (slot == 0) {
      if (!name.empty()) RaiseCode(VELLUM_HEADERCORRUPT);
      // A primary slot that is not unique is accepted only when the header says that the table has
      // no primary key.
      if (d.Unique == 0 && !NoPrimaryKey()) RaiseCode(VELLUM_HEADERCORRUPT);
    } else {
      if (name.empty() || !IsNameStart(static_cast<uint8_t>(name[0])))
        RaiseCode(VELLUM_HEADERCORRUPT);
      if (std::find(names.begin(), names.end(), name) != names.end())
        RaiseCode(VELLUM_HEADERCORRUPT);
      names.push_back(name);
    }
    if (!contiguous(d)) RaiseCode(VELLUM_HEADERCORRUPT);
    int32_t keyBytes = 0;
    for (int i = 0; i < d.FieldCount; ++i) {
      const TFieldDescriptor* field = fieldOf(d.FieldNumbers[i]);
      if (field == nullptr || field->Type == ftvBlob) RaiseCode(VELLUM_HEADERCORRUPT);
      // Each field takes one byte more than its key length. Key lengths of 4 and 10 give 5 + 11 =
      // 16, so KeyLength must be 16 for a unique index and 20 for one that is not, which carries 4
      // further bytes.
      keyBytes += FieldKeyLength(field->Type, field->Size) + 1;
    }
    const bool keyless = slot == 0 && NoPrimaryKey();
    if (keyBytes > kMaxKeyFieldBytes || (keyBytes == 0 && !keyless))
      RaiseCode(VELLUM_HEADERCORRUPT);
    if (!keyless && d.KeyLength != keyBytes + (d.Unique != 0 ? 0 : 4))
      RaiseCode(VELLUM_HEADERCORRUPT);
    if (!pagesValid(slot)) RaiseCode(VELLUM_HEADERCORRUPT);
  }
  const TIndexDescriptor text = ReadIndex(kTextSlot);
  if (!contiguous(text)) RaiseCode(VELLUM_HEADERCORRUPT);
  // The text slot takes strings and memo blobs, whereas the loop above refuses every blob as a key
  // field. Its key length does not depend on these fields and is checked in Open.
  for (int i = 0; i < text.FieldCount; ++i) {
    const TFieldDescriptor* field = fieldOf(text.FieldNumbers[i]);
    const bool textual =
        field != nullptr &&
        (field->Type == ftvString || (field->Type == ftvBlob && field->SubType == fstMemo));
    if (!textual) RaiseCode(VELLUM_HEADERCORRUPT);
  }
  if (!pagesValid(kTextSlot) || !pagesValid(kDeletedSlot)) RaiseCode(VELLUM_HEADERCORRUPT);
}

// ---- Definitions ----

void TIndexFile::StorePrimaryIndex(const TIndexDescriptor& descriptor) {
  TIndexDescriptor& slot = header_.Slots[kPrimaryIndexSlot];
  if (descriptor.FieldCount == 0) {
    slot = TIndexDescriptor{};
    header_.NoPrimaryKey = 1;
  } else {
    slot = descriptor;
    slot.Name.Set("");
    slot.Unique = 1;
    slot.StoreMark = 0;
    header_.NoPrimaryKey = 0;
  }
  MarkHeaderChanged();
}

// Returns the new slot, which is one past the last secondary index. A full header raises before
// anything has changed.
int TIndexFile::AppendIndex(const TIndexDescriptor& descriptor) {
  const int slot = SecondaryCount() + 1;
  if (slot > kMaxSecondaryIndexes) RaiseCode(VELLUM_INVALIDIDXDESC);
  TIndexDescriptor d = descriptor;
  d.StoreMark = 0;
  if (d.Temporary != 0) {
    // Done before the header is touched, so a file that cannot be created leaves no descriptor
    // behind. The page numbers are then zeroed because the index begins without a tree in that
    // file.
    EnsureTemporaryFile();
    d.RootPage = 0;
    d.FreePage = 0;
  }
  header_.Slots[slot] = d;
  // Clears whatever the cache of this slot number still held, so that the new index cannot find
  // pages of an earlier one.
  DropSlot(slot);
  header_.SecondaryCount = static_cast<uint8_t>(slot);
  MarkHeaderChanged();
  return slot;
}

// Accepts the primary and system slots too, not just the secondary ones. Root and free list come
// from the descriptor as given, and cached pages are discarded, including unsaved ones.
void TIndexFile::ReplaceIndex(int slot, const TIndexDescriptor& descriptor) {
  if (slot < 0 || slot >= kIndexSlotCount) RaiseCode(VELLUM_INVALIDIDXDESC);
  TIndexDescriptor d = descriptor;
  d.StoreMark = 0;
  header_.Slots[slot] = d;
  DropSlot(slot);
  MarkHeaderChanged();
}

void TIndexFile::RenameIndex(int slot, std::string_view name) {
  header_.Slots[slot].Name.Set(name);
  MarkHeaderChanged();
}

// Only secondary slots can go. Every index behind the removed one moves down by a slot, so slot
// numbers and key layouts taken earlier no longer fit.
void TIndexFile::DeleteIndex(int slot) {
  const int count = SecondaryCount();
  if (slot < 1 || slot > count) RaiseCode(VELLUM_INVALIDIDXDESC);
  // The removed index's pages become unreachable; its cached pages are discarded.
  DropSlot(slot);
  // Deleting slot 2 of 4 moves 3 to 2 and 4 to 3, then clears 4. The swaps carry the emptied cache
  // to the end, and each page's Slot must follow because FreePage picks the free list by it.
  for (int s = slot; s < count; ++s) {
    header_.Slots[s] = header_.Slots[s + 1];
    std::swap(caches_[s], caches_[s + 1]);
    for (auto& page : caches_[s].pages) page->Slot = static_cast<uint8_t>(s);
  }
  header_.Slots[count] = TIndexDescriptor{};
  header_.SecondaryCount = static_cast<uint8_t>(count - 1);
  MarkHeaderChanged();
}

TIndexDescriptor TIndexFile::ReadIndex(int slot) const {
  return header_.Slots[slot];
}

std::string TIndexFile::IndexName(int slot) const {
  return ReadIndex(slot).Name.Get();
}

bool TIndexFile::IndexNameExists(std::string_view name) const {
  const std::string wanted = UpperName(Trimmed(name));
  for (int slot = 0; slot <= SecondaryCount(); ++slot)
    if (UpperName(Trimmed(IndexName(slot))) == wanted) return true;
  return false;
}

// Combines the slot's descriptor with the table's field descriptions. Field sizes and offsets are
// copied, so a layout has to be built again after the table's structure or the slot numbers
// change.
TKeyLayout TIndexFile::KeyLayoutOf(int slot, std::span<const TFieldDescriptor> fields,
                                   uint16_t languageId, uint16_t sortId) const {
  const TIndexDescriptor d = ReadIndex(slot);
  const TPageFormat format = FormatOf(slot);
  TKeyLayout layout;
  layout.slot = static_cast<uint8_t>(slot);
  layout.keyLength = format.keyLength;
  layout.descending = d.Descending != 0;
  layout.caseInsensitive = d.CaseInsensitive != 0;
  layout.unique = d.Unique != 0;
  layout.compression = format.compression;
  layout.noCounts = d.NoCounts != 0;
  layout.languageId = languageId;
  layout.sortId = sortId;
  // The system slots have keys of fixed length that are not put together from table fields, so
  // their layout has no field entries.
  if (slot == kDeletedSlot || slot == kTextSlot) return layout;
  for (int i = 0; i < d.FieldCount && i < kMaxKeyFields; ++i) {
    const uint16_t number = d.FieldNumbers[i];
    // The number is tested before it is used as an index, because this method may run on a header
    // that VerifyHeader has not seen.
    if (number < 1 || number > fields.size()) RaiseCode(VELLUM_INVALIDIDXDESC);
    const TFieldDescriptor& f = fields[number - 1];
    TKeyField& k = layout.fields[i];
    k.type = f.Type;
    k.subtype = f.SubType;
    k.size = f.Size;
    k.keyLength = FieldKeyLength(f.Type, f.Size);
    k.offset = f.Offset;
    k.decimals = f.Decimals;
    k.descending = d.FieldDescending[i] != 0;
    layout.fieldCount = static_cast<uint8_t>(i + 1);
  }
  return layout;
}

// ---- Page cache ----

size_t TIndexFile::CacheTarget() const {
  // The result is a page count for each slot, not for the file: 1,048,576 bytes give 128. A
  // negative setting counts as 0, and then TakePage raises the limit as pages are needed.
  return static_cast<size_t>(std::max(owner_.IndexCacheBytes(), 0) / 8192);
}

// Temporary and stored indexes number their pages separately, so a page number means something
// only together with the file chosen here.
TFileHandler& TIndexFile::FileOf(int slot) {
  if (IsTemporarySlot(slot)) {
    if (!temporaryFile_) RaiseCode(VELLUM_INDEXCORRUPT);
    return *temporaryFile_;
  }
  return *this;
}

// Relies on the pages being sorted by number and returns a position, not a match. With pages 3, 7
// and 9, looking for 7 gives 1 and looking for 8 gives 2, the place to insert it. Callers must
// compare the number themselves.
size_t TIndexFile::FindCached(const TPageCache& cache, int32_t pageNumber) const {
  const auto it = std::lower_bound(
      cache.pages.begin(), cache.pages.end(), pageNumber,
      [](const std::unique_ptr<TPage>& page, int32_t number) { return page->PageNumber < number; });
  return static_cast<size_t>(it - cache.pages.begin());
}

// The tests on both ends let this run on a page that was never chained, as Touch does for a newly
// inserted one: the page has no links and is neither end, so the chain stays as it is.
void TIndexFile::Unchain(TPageCache& cache, TPage* page) {
  if (page->Newer != nullptr)
    page->Newer->Older = page->Older;
  else if (cache.mostRecent == page)
    cache.mostRecent = page->Older;
  if (page->Older != nullptr)
    page->Older->Newer = page->Newer;
  else if (cache.leastRecent == page)
    cache.leastRecent = page->Newer;
  page->Newer = nullptr;
  page->Older = nullptr;
}

void TIndexFile::Touch(TPageCache& cache, TPage* page) {
  if (cache.mostRecent == page) return;
  Unchain(cache, page);
  page->Older = cache.mostRecent;
  if (cache.mostRecent != nullptr) cache.mostRecent->Newer = page;
  cache.mostRecent = page;
  // An empty chain means the page is also the oldest; without this, the search for a victim would
  // have no starting point.
  if (cache.leastRecent == nullptr) cache.leastRecent = page;
}

// Tries the two most recently used pages before the binary search. A hit moves the page to the
// front but does not pin it, so the pointer holds only until a page is next evicted unless the
// caller pins it.
TPage* TIndexFile::LookUp(int slot, int32_t pageNumber) {
  TPageCache& cache = caches_[slot];
  TPage* recent = cache.mostRecent;
  if (recent != nullptr) {
    if (recent->PageNumber == pageNumber) return recent;
    if (recent->Older != nullptr && recent->Older->PageNumber == pageNumber) {
      TPage* page = recent->Older;
      Touch(cache, page);
      return page;
    }
  }
  const size_t at = FindCached(cache, pageNumber);
  if (at < cache.pages.size() && cache.pages[at]->PageNumber == pageNumber) {
    TPage* page = cache.pages[at].get();
    Touch(cache, page);
    return page;
  }
  return nullptr;
}

// Supplies a page object that is in no cache. Below the limit it comes from the pool; at the limit
// the least recently used page that is neither modified nor pinned is evicted. The caller owns the
// result and must overwrite its content and number.
std::unique_ptr<TPage> TIndexFile::TakePage(int slot) {
  TPageCache& cache = caches_[slot];
  if (cache.pages.size() < cache.capacity) return pool_.Take();
  auto findVictim = [&]() -> TPage* {
    for (TPage* page = cache.leastRecent; page != nullptr; page = page->Newer)
      if (!page->Modified && page->PinCount == 0) return page;
    return nullptr;
  };
  TPage* victim = findVictim();
  // Flushing turns modified pages into candidates for eviction. While the write lock is held here,
  // that is not done: changes stay in memory and the cache grows by kCacheGrowth instead.
  if (victim == nullptr && !owner_.WriteLockedHere()) {
    FlushPages(IsTemporarySlot(slot));
    victim = findVictim();
  }
  if (victim == nullptr) {
    cache.capacity += kCacheGrowth;
    return pool_.Take();
  }
  const size_t at = FindCached(cache, victim->PageNumber);
  // Finding the victim by number works only if no page changes its number while cached; a miss
  // means the sort order is broken, and erasing at that position would remove another page.
  if (at >= cache.pages.size() || cache.pages[at].get() != victim) RaiseCode(VELLUM_INDEXCORRUPT);
  Unchain(cache, victim);
  std::unique_ptr<TPage> page = std::move(cache.pages[at]);
  cache.pages.erase(cache.pages.begin() + static_cast<std::ptrdiff_t>(at));
  return page;
}

// PageNumber must be set beforehand, since it decides the position. The cache takes ownership, and
// the returned pointer survives later insertions because they move the owning pointers, not the
// pages.
TPage* TIndexFile::Insert(int slot, std::unique_ptr<TPage> page) {
  TPageCache& cache = caches_[slot];
  TPage* raw = page.get();
  const size_t at = FindCached(cache, raw->PageNumber);
  cache.pages.insert(cache.pages.begin() + static_cast<std::ptrdiff_t>(at), std::move(page));
  Touch(cache, raw);
  return raw;
}

void TIndexFile::CheckPageNumber(int slot, int32_t pageNumber) const {
  const int32_t limit = IsTemporarySlot(slot) ? temporaryNextPage_ : NextPageNumber();
  if (pageNumber <= 0 || pageNumber >= limit) RaiseCode(VELLUM_INDEXCORRUPT);
}

// The pointer leads into the thread's read buffer and is overwritten by the next read of a page or
// header on this thread. The number is widened before multiplying, so the offset is computed in 64
// bits.
const uint8_t* TIndexFile::ReadPageBytes(int slot, int32_t pageNumber) {
  std::vector<uint8_t>& read = ReadBuffer();
  const int64_t offset = static_cast<int64_t>(pageNumber) * kPageSize;
  FileOf(slot).ReadAt(offset, read.data(), kPageSize, false);
  if (owner_.Encrypted()) owner_.Decipher(read.data(), kPageSize, offset);
  return read.data();
}

TPage* TIndexFile::ReadPage(int slot, int32_t pageNumber, bool reuse) {
  std::unique_ptr<TPage> page = TakePage(slot);
  const bool valid = page->Decode(ReadPageBytes(slot, pageNumber), FormatOf(slot), reuse);
  if (!valid) {
    // The page has not been inserted yet, so a failed decode leaves no broken page in the cache.
    pool_.Return(std::move(page));
    RaiseCode(VELLUM_INDEXCORRUPT);
  }
  page->PageNumber = pageNumber;
  page->PinCount = 0;
  return Insert(slot, std::move(page));
}

TPage* TIndexFile::Pin(TPage* page, int32_t pageNumber) const {
  if (page->PageNumber != pageNumber) RaiseCode(VELLUM_INDEXCORRUPT);
  ++page->PinCount;
  return page;
}

// Unlike GetPage this involves no cursor and no check for changes by others. Each call adds a pin
// that the caller must give back.
TPage* TIndexFile::FetchPage(int slot, int32_t pageNumber, bool reuse) {
  CheckPageNumber(slot, pageNumber);
  TPage* page = LookUp(slot, pageNumber);
  if (page == nullptr) page = ReadPage(slot, pageNumber, reuse);
  return Pin(page, pageNumber);
}

// Returns false only when the cursor reports changes before a read; page and bytes are then both
// null. On success exactly one of them is set: a pinned page, or with keep off and no cached copy,
// raw bytes that need no unpinning.
bool TIndexFile::FindOrRead(TKeyCursor& cursor, int32_t pageNumber, bool reuse, bool keep,
                            TPage*& page, const uint8_t*& bytes) {
  const int slot = cursor.Layout.slot;
  CheckPageNumber(slot, pageNumber);
  page = LookUp(slot, pageNumber);
  bytes = nullptr;
  if (page == nullptr) {
    // Only a page that is not cached leads to this question, and it is asked before the read, so
    // no page is read for a cursor that has to start over. Strict change detection skips it.
    if (!owner_.StrictChangeDetection() && cursor.CheckForChanges()) return false;
    if (!keep) {
      bytes = ReadPageBytes(slot, pageNumber);
      return true;
    }
    page = ReadPage(slot, pageNumber, reuse);
  }
  Pin(page, pageNumber);
  return true;
}

TPage* TIndexFile::GetPage(TKeyCursor& cursor, int32_t pageNumber, bool reuse) {
  TPage* page = nullptr;
  const uint8_t* bytes = nullptr;
  return FindOrRead(cursor, pageNumber, reuse, true, page, bytes) ? page : nullptr;
}

bool TIndexFile::GetPageForScan(TKeyCursor& cursor, int32_t pageNumber, bool keep, TPage*& page,
                                const uint8_t*& bytes) {
  return FindOrRead(cursor, pageNumber, false, keep, page, bytes);
}

void TIndexFile::UnpinPage(TPage* page) {
  if (page != nullptr && page->PinCount > 0) --page->PinCount;
}

// Returns an empty page with a pin for the caller, taken from the slot's free list if it has one
// and otherwise from the end of the file. The header change waits for WriteHeader.
TPage* TIndexFile::AllocatePage(int slot) {
  const TPageFormat format = FormatOf(slot);
  TPage* page;
  const int32_t head = FreeListHead(slot);
  if (head != 0) {
    // A page on a free-page list holds no entries: one that does belongs to a tree, and
    // taking it would write over that tree. A page read for reuse is not decoded: its stored
    // count tells.
    const bool cached = head > 0 && LookUp(slot, head) != nullptr;
    page = FetchPage(slot, head, true);
    const int entries = cached ? page->Count() : LoadLE<int16_t>(page->Header + 1);
    if (entries != 0) {
      UnpinPage(page);
      RaiseCode(VELLUM_INDEXCORRUPT);
    }
    // Taken before Reset below, since the link to the rest of the free list is stored in the page
    // itself.
    const int32_t next = page->Next;
    SetFreeListHead(slot, next);
  } else {
    const bool temporary = IsTemporarySlot(slot);
    const int32_t number = temporary ? temporaryNextPage_ : NextPageNumber();
    // Tests the end of the new page, not its start, against the largest file size, and does so
    // before the number is used up.
    if (number > kMaxPageNumber ||
        static_cast<int64_t>(number) * kPageSize + kPageSize > kMaxIndexFileBytes)
      RaiseCode(VELLUM_TABLEFULL);
    // Fetched before the counter moves, so a failure while making room does not lose a page
    // number.
    std::unique_ptr<TPage> fresh = TakePage(slot);
    if (temporary) {
      ++temporaryNextPage_;
    } else {
      header_.NextPage = number + 1;
      MarkHeaderChanged();
    }
    fresh->PageNumber = number;
    fresh->PinCount = 1;
    page = Insert(slot, std::move(fresh));
  }
  // The number and the pins are saved and put back around Reset; the cache is sorted by that
  // number, and the caller still holds that pin.
  const int32_t number = page->PageNumber;
  const uint16_t pins = page->PinCount;
  page->Reset(format);
  page->PageNumber = number;
  page->PinCount = pins;
  return page;
}

void TIndexFile::SetFreeListHead(int slot, int32_t page) {
  if (FreeListHead(slot) == page) return;
  header_.Slots[slot].FreePage = page;
  MarkHeaderChanged();
}

// Puts the page at the head of its slot's free list. With 12 at the head, freeing 30 links 30 to
// 12 and makes 30 the head, so the next AllocatePage returns 30. The entries must go, because
// AllocatePage refuses a listed page that has any. The caller's pin remains.
void TIndexFile::FreePage(TPage* page) {
  const int slot = page->Slot;
  page->Next = FreeListHead(slot);
  page->Prev = 0;
  page->RemoveEntries(1, page->Count());
  page->Free = true;
  page->Modified = true;
  SetFreeListHead(slot, page->PageNumber);
}

// Null has two meanings: the index has no root yet, or the cursor reported changes. RootPageNumber
// tells them apart. A page that is returned is pinned.
TPage* TIndexFile::RootPage(TKeyCursor& cursor) {
  const int32_t root = RootPageNumber(cursor.Layout.slot);
  return root == 0 ? nullptr : GetPage(cursor, root, false);
}

TPage* TIndexFile::ParameterPage(TKeyCursor& cursor) {
  const int32_t first = ParameterPageNumber(cursor.Layout.slot);
  return first == 0 ? nullptr : GetPage(cursor, first, false);
}

void TIndexFile::SetRoot(int slot, int32_t pageNumber) {
  if (RootPageNumber(slot) == pageNumber) return;
  header_.Slots[slot].RootPage = pageNumber;
  MarkHeaderChanged();
}

void TIndexFile::SetParameterPage(int slot, int32_t pageNumber) {
  if (ParameterPageNumber(slot) == pageNumber) return;
  header_.Slots[slot].ParameterPage = pageNumber;
  MarkHeaderChanged();
}

// Writes the changed pages of either the stored or the temporary indexes and returns whether there
// were any. Pinned pages are passed over and stay marked, as their holder may still be changing
// them.
bool TIndexFile::FlushPages(bool temporary) {
  workList_.clear();
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    if (IsTemporarySlot(slot) != temporary) continue;
    for (const auto& page : caches_[slot].pages)
      if (page->Modified && page->PinCount == 0) workList_.push_back(page.get());
  }
  if (workList_.empty()) return false;
  // Page numbers are unique within one file, so the pages of all slots can be sorted together and
  // neighbours written at once: 5, 6, 7 and 9 become one write of three pages and one of a single
  // page.
  std::sort(workList_.begin(), workList_.end(),
            [](const TPage* a, const TPage* b) { return a->PageNumber < b->PageNumber; });
  TFileHandler& file = temporary ? *temporaryFile_ : static_cast<TFileHandler&>(*this);
  // One journal flush serves every page of the flush (a cache that spills, too).
  TTableJournal::TBatch batch(file.Journal);
  size_t first = 0;
  while (first < workList_.size()) {
    size_t last = first;
    while (last + 1 < workList_.size() &&
           workList_[last + 1]->PageNumber == workList_[last]->PageNumber + 1)
      ++last;
    const size_t pages = last - first + 1;
    Grow(writeBuffer_, pages * kPageSize);
    for (size_t i = 0; i < pages; ++i) {
      uint8_t* out = writeBuffer_.data() + i * kPageSize;
      if (!workList_[first + i]->Encode(out)) RaiseCode(VELLUM_INDEXCORRUPT);
      // Each page is enciphered at its own file offset, not that of the run, because ReadPageBytes
      // deciphers pages one at a time with that offset.
      if (owner_.Encrypted())
        owner_.Encipher(out, kPageSize,
                        static_cast<int64_t>(workList_[first + i]->PageNumber) * kPageSize);
    }
    file.WriteAt(static_cast<int64_t>(workList_[first]->PageNumber) * kPageSize,
                 writeBuffer_.data(), static_cast<int32_t>(pages * kPageSize));
    // Reset only after the run has been written; if a later run raises, its pages are still marked
    // for the next flush.
    for (size_t i = first; i <= last; ++i) workList_[i]->Modified = false;
    first = last + 1;
  }
  workList_.clear();
  owner_.MarkWritten();
  return true;
}

// Discards without looking at changes or pins, so unsaved pages are lost and page pointers into
// this slot must no longer be used. The limit also returns to the target if TakePage had raised
// it.
void TIndexFile::DropSlot(int slot) {
  TPageCache& cache = caches_[slot];
  for (auto& page : cache.pages) pool_.Return(std::move(page));
  cache.pages.clear();
  cache.mostRecent = nullptr;
  cache.leastRecent = nullptr;
  cache.capacity = CacheTarget();
}

void TIndexFile::DropPages(bool temporary) {
  for (int slot = 0; slot < kIndexSlotCount; ++slot)
    if (IsTemporarySlot(slot) == temporary) DropSlot(slot);
}

// Takes back the growth that TakePage allowed. Modified and pinned pages cannot go: with a target
// of 128 and 140 pages, 135 of them modified, trimming stops at 135 and that becomes the limit.
void TIndexFile::TrimCaches() {
  const size_t target = CacheTarget();
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    TPageCache& cache = caches_[slot];
    while (cache.pages.size() > target) {
      TPage* victim = nullptr;
      for (TPage* page = cache.leastRecent; page != nullptr; page = page->Newer)
        if (!page->Modified && page->PinCount == 0) {
          victim = page;
          break;
        }
      if (victim == nullptr) break;
      Unchain(cache, victim);
      const size_t at = FindCached(cache, victim->PageNumber);
      pool_.Return(std::move(cache.pages[at]));
      cache.pages.erase(cache.pages.begin() + static_cast<std::ptrdiff_t>(at));
    }
    cache.capacity = std::max(cache.pages.size(), target);
  }
}

// ---- Temporary indexes ----

void TIndexFile::EnsureTemporaryFile() {
  if (temporaryFile_) return;
  char suffix[32];
  std::snprintf(suffix, sizeof(suffix), "%d_%08x", static_cast<int>(getpid()),
                static_cast<unsigned>(random_()));
  const std::string name = owner_.PrivateDirectory() + "VT" + suffix + ".IDX";
  auto file = std::make_unique<TFileHandler>(name, InMemory, true, true);
  file->Create();
  temporaryFile_ = std::move(file);
  temporaryNextPage_ = 1;
}

// Needs no MarkHeaderChanged, because WriteHeader leaves temporary slots out of the stored header
// anyway.
void TIndexFile::DropTemporaryIndexes() {
  DropPages(true);
  int count = SecondaryCount();
  bool removed = false;
  // Running downwards keeps the slots still to be visited in place. With 2 and 4 temporary out of
  // 4, slot 4 is cleared first, then 3 moves to 2 and two stored indexes remain.
  for (int slot = count; slot >= 1; --slot) {
    if (!IsTemporarySlot(slot)) continue;
    for (int s = slot; s < count; ++s) {
      header_.Slots[s] = header_.Slots[s + 1];
      std::swap(caches_[s], caches_[s + 1]);
      for (auto& page : caches_[s].pages) page->Slot = static_cast<uint8_t>(s);
    }
    header_.Slots[count] = TIndexDescriptor{};
    --count;
    removed = true;
  }
  if (removed) header_.SecondaryCount = static_cast<uint8_t>(count);
  if (temporaryFile_) {
    const bool inMemory = temporaryFile_->InMemory;
    temporaryFile_->Close();
    // A disk file was unlinked when it was made; an in-memory one is removed by name.
    if (inMemory && temporaryFile_->Exists()) temporaryFile_->Delete();
    temporaryFile_.reset();
  }
}

// ---- Locks ----

bool TIndexFile::LockWrite() {
  for (int32_t attempt = 0;; ++attempt) {
    if (LockRegion(true, kWriteLockOffset, kWriteLockLength)) return true;
    if (attempt >= LockRetries) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(LockRetryDelayMs));
  }
}

bool TIndexFile::UnlockWrite() {
  return LockRegion(false, kWriteLockOffset, kWriteLockLength);
}

// Locks a single byte at a random distance below kReadLockTop, so readers seldom meet on the same
// one. The distance is returned and must be kept for UnlockRead; 0 means that no lock was
// obtained.
int32_t TIndexFile::LockRead() {
  std::uniform_int_distribution<int32_t> draw(0, 65535);
  for (int32_t attempt = 0;; ++attempt) {
    // Each attempt draws again, so a reader is not stuck waiting for one taken byte. A draw of 0
    // becomes 1, because 0 is the sign of failure.
    int32_t slot = draw(random_);
    if (slot == 0) slot = 1;
    if (LockRegion(true, kReadLockTop - slot, 1)) return slot;
    if (attempt >= LockRetries) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(LockRetryDelayMs));
  }
}

// A slot of 0 from a failed LockRead returns false without touching the file's locks.
bool TIndexFile::UnlockRead(int32_t slot) {
  return slot > 0 && LockRegion(false, kReadLockTop - slot, 1);
}

}  // namespace vellum
