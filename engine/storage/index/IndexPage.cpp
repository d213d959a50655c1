#include "engine/storage/index/IndexPage.h"

#include <algorithm>

#include "engine/support/LittleEndian.h"

namespace vellum {
namespace {

constexpr size_t kEntryArrayStep = 4096;

// Leading bytes of b equal to a's, at most 254.
int CommonPrefix(const uint8_t* a, const uint8_t* b, int k) {
  const int limit = std::min(k, kMaxCompressionRun);
  int p = 0;
  while (p < limit && a[p] == b[p]) ++p;
  return p;
}

// Zero bytes counted back from key[last], over at most `span` bytes and at most 254.
int TrailingZeros(const uint8_t* key, int last, int span) {
  const int limit = std::min(span, kMaxCompressionRun);
  int t = 0;
  while (t < limit && key[last - t] == 0) ++t;
  return t;
}

// Bytes of the key middle that the trail count may cover, after a prefix of p bytes.
// Non-unique keys always store their last 4 bytes (the auto-increment number).
int TrailSpan(int k, int p, bool unique, int compression) {
  if (unique) return k - p;
  if (compression == 3 && k - p < 5) return 0;
  return k - p - 4;
}

// Copies a run of up to a key's length, as a page decode does for every entry's prefix and
// middle. The compiler turns a memcpy of a variable length into a string instruction whose
// start-up costs more than most runs' bytes; whole 16-byte and 8-byte moves do not.
// Requires: the runs do not overlap.
inline void CopyRun(uint8_t* to, const uint8_t* from, int n) {
  for (; n >= 16; n -= 16, to += 16, from += 16) std::memcpy(to, from, 16);
  if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (int i = 0; i < n; ++i) to[i] = from[i];
  }
}

// Zeroes a run of up to a key's length (an entry's trailing zeros), for the same reason.
inline void ZeroRun(uint8_t* to, int n) {
  static constexpr uint8_t kZeros[16] = {};
  for (; n >= 16; n -= 16, to += 16) std::memcpy(to, kZeros, 16);
  if (n >= 8) {
    std::memcpy(to, kZeros, 8);
    std::memcpy(to + n - 8, kZeros, 8);
  } else if (n >= 4) {
    std::memcpy(to, kZeros, 4);
    std::memcpy(to + n - 4, kZeros, 4);
  } else {
    for (int i = 0; i < n; ++i) to[i] = 0;
  }
}

// The form of a compressed leaf's entries.
struct TStoredForm {
  int k;
  int compression;
  bool unique;
};

// Reads the stored entry at r (moved past it) into key[0..k-1]: its first p bytes are those of
// `previous`, copied unless `previous` is `key` itself (a buffer that still holds the previous
// entry). False when the bytes cannot be the entry: p or t past what the key allows, p > 0 for
// the first entry, or the entry running past `end`.
// `clean`, when given, is the first byte of `key` from which the bytes up to the end of the
// trail's reach (the key's end, 4 bytes before it for a non-unique key) are known to be zero;
// only the trail bytes before it are cleared, and it is moved for the entry read. Without
// `key` the entry is only checked and passed over.
[[gnu::always_inline]] inline bool ReadStoredEntry(const uint8_t*& r, const uint8_t* end,
                                                   const TStoredForm& form, bool first,
                                                   const uint8_t* previous, uint8_t* key, int& p,
                                                   int& t, int32_t& pointer, int* clean = nullptr) {
  const int k = form.k;
  const int headBytes = form.compression == 3 ? 2 : 1;
  if (end - r < headBytes) return false;
  p = 0;
  t = 0;
  if (form.compression == 1 || form.compression == 3) p = *r++;
  if (form.compression >= 2) t = *r++;
  if (p > k || p > kMaxCompressionRun || (first && p != 0)) return false;
  const int span = TrailSpan(k, p, form.unique, form.compression);
  if (t > std::max(span, 0) || t > kMaxCompressionRun) return false;
  const bool splitTail = form.compression >= 2 && !form.unique && span > 0;
  const int middle = splitTail ? k - 4 - p - t : k - p - t;
  const int needed = middle + (splitTail ? 4 : 0) + 4;
  if (end - r < needed) return false;
  if (key == nullptr) {
    r += needed;
    return true;
  }
  if (p > 0 && previous != key) CopyRun(key, previous, p);
  CopyRun(key + p, r, middle);
  r += middle;
  const int zeros = p + middle;
  if (clean == nullptr) {
    ZeroRun(key + zeros, t);
  } else {
    const int reach = form.unique ? k : k - 4;
    if (*clean > zeros) ZeroRun(key + zeros, std::min(*clean, zeros + t) - zeros);
    // The trail ran to its reach, or the middle did past it.
    *clean = std::min(zeros, reach);
  }
  if (splitTail) {
    std::memcpy(key + k - 4, r, 4);
    r += 4;
  }
  pointer = LoadLE<int32_t>(r);
  r += 4;
  return true;
}

}  // namespace

void TPage::Reset(const TPageFormat& format) {
  KeyLength = format.keyLength;
  Slot = format.slot;
  Descending = format.descending;
  Unique = format.unique;
  NoCounts = format.noCounts;
  Compression = format.compression;
  Modified = false;
  CompressedSize = 0;
  EntryCount = 0;
  std::memset(Header, 0, sizeof(Header));
  Prev = 0;
  Next = 0;
  Type = ptRootBranch;
  Free = false;
}

void TPage::SetType(uint8_t type) {
  const bool wasCompressed = IsCompressedLeaf();
  Type = type;
  if (wasCompressed != IsCompressedLeaf()) RecountAll();
}

int TPage::Capacity() const {
  if (IsCompressedLeaf()) return 0;
  return IsLeaf() ? Format().FixedLeafCapacity() : Format().BranchCapacity();
}

bool TPage::Overflows() const {
  if (IsCompressedLeaf()) return CompressedSize > kPageEntrySpace;
  return EntryCount > Capacity();
}

bool TPage::Underflows() const {
  if (IsCompressedLeaf()) return false;
  return EntryCount < Capacity() / 2;
}

int32_t TPage::SubtreeCount() const {
  if (IsLeaf()) return EntryCount;
  int32_t total = 0;
  for (int pos = 1; pos <= EntryCount; ++pos) total += RecordCount(pos);
  return total;
}

void TPage::Reserve(int entries) {
  const size_t needed = static_cast<size_t>(entries) * Stride();
  if (needed <= entries_.size()) return;
  entries_.resize((needed + kEntryArrayStep - 1) / kEntryArrayStep * kEntryArrayStep);
}

uint8_t* TPage::RawBytes() {
  if (entries_.size() < kPageEntrySpace) entries_.resize(kEntryArrayStep);
  return entries_.data();
}

int TPage::StoredSize(int pos) const {
  const int k = KeyLength;
  switch (Compression) {
    case 1:
      return k - PrefixCount(pos) + 5;
    case 2:
      return k - TrailCount(pos) + 5;
    case 3:
      return k - PrefixCount(pos) - TrailCount(pos) + 6;
    default:
      return k + 4;
  }
}

int TPage::Recount(int pos) {
  uint8_t* entry = Entry(pos);
  const int k = KeyLength;
  int p = 0;
  int t = 0;
  if (Compression != 2 && pos > 1) p = CommonPrefix(Entry(pos - 1), entry, k);
  if (Compression >= 2) {
    const int span = TrailSpan(k, p, Unique != 0, Compression);
    const int last = Unique != 0 ? k - 1 : k - 5;
    if (span > 0) t = TrailingZeros(entry, last, span);
  }
  entry[k + 8] = static_cast<uint8_t>(p);
  entry[k + 9] = static_cast<uint8_t>(t);
  return StoredSize(pos);
}

void TPage::RecountRange(int first, int last) {
  if (!IsCompressedLeaf()) return;
  last = std::min(last, static_cast<int>(EntryCount));
  int size = CompressedSize;
  for (int pos = std::max(first, 1); pos <= last; ++pos) {
    size -= StoredSize(pos);
    size += Recount(pos);
  }
  CompressedSize = static_cast<uint16_t>(size);
}

void TPage::RecountAll() {
  if (!IsCompressedLeaf()) {
    CompressedSize = 0;
    return;
  }
  int size = 0;
  for (int pos = 1; pos <= EntryCount; ++pos) size += Recount(pos);
  // A page being filled for a split may pass 65,535 bytes only with thousands of entries,
  // which no caller builds; the clamp keeps the overflow test meaningful all the same.
  CompressedSize = static_cast<uint16_t>(std::min(size, 0xFFFF));
}

void TPage::InsertEntry(int pos, const uint8_t* key, int32_t pointer, int32_t count) {
  Reserve(EntryCount + 1);
  uint8_t* entry = Entry(pos);
  std::memmove(entry + Stride(), entry, static_cast<size_t>(EntryCount - pos + 1) * Stride());
  std::memcpy(entry, key, KeyLength);
  Store(entry + KeyLength, pointer);
  Store(entry + KeyLength + 4, count);
  entry[KeyLength + 8] = 0;
  entry[KeyLength + 9] = 0;
  ++EntryCount;
  if (IsCompressedLeaf()) {
    CompressedSize = static_cast<uint16_t>(CompressedSize + StoredSize(pos));
    RecountRange(pos, pos + 1);
  }
}

void TPage::RemoveEntry(int pos) {
  if (IsCompressedLeaf()) CompressedSize = static_cast<uint16_t>(CompressedSize - StoredSize(pos));
  uint8_t* entry = Entry(pos);
  std::memmove(entry, entry + Stride(), static_cast<size_t>(EntryCount - pos) * Stride());
  --EntryCount;
  RecountRange(pos, pos);
}

void TPage::SetKey(int pos, const uint8_t* key) {
  std::memcpy(Entry(pos), key, KeyLength);
  RecountRange(pos, pos + 1);
}

void TPage::CopyEntries(const TPage& from, int first, int count, int at) {
  if (count <= 0) return;
  Reserve(EntryCount + count);
  uint8_t* target = Entry(at);
  std::memmove(target + static_cast<size_t>(count) * Stride(), target,
               static_cast<size_t>(EntryCount - at + 1) * Stride());
  std::memcpy(target, from.Entry(first), static_cast<size_t>(count) * Stride());
  EntryCount = static_cast<uint16_t>(EntryCount + count);
  RecountAll();
}

void TPage::RemoveEntries(int first, int count) {
  if (count <= 0) return;
  uint8_t* entry = Entry(first);
  std::memmove(entry, entry + static_cast<size_t>(count) * Stride(),
               static_cast<size_t>(EntryCount - first - count + 1) * Stride());
  EntryCount = static_cast<uint16_t>(EntryCount - count);
  RecountAll();
}

bool TPage::Encode(uint8_t* out) const {
  if (IsCompressedLeaf() && CompressedSize > kPageEntrySpace) return false;
  std::memset(out, 0, kPageSize);
  const int count = Free ? 0 : EntryCount;
  out[0] = Type;
  StoreLE<int16_t>(out + 1, static_cast<int16_t>(count));
  StoreLE<int32_t>(out + 3, Prev);
  StoreLE<int32_t>(out + 7, Next);
  StoreLE<int16_t>(out + 11,
                   static_cast<int16_t>(IsCompressedLeaf() && !Free ? CompressedSize : 0));
  uint8_t* w = out + kPageHeaderSize;
  if (Type == ptParameter) {
    if (entries_.size() >= kPageEntrySpace) std::memcpy(w, entries_.data(), kPageEntrySpace);
    return true;
  }
  if (Free) return true;
  const int k = KeyLength;
  if (!IsLeaf()) {
    const bool counts = Format().BranchCounts();
    for (int pos = 1; pos <= count; ++pos) {
      std::memcpy(w, Key(pos), k);
      StoreLE<int32_t>(w + k, Pointer(pos));
      w += k + 4;
      if (counts) {
        StoreLE<int32_t>(w, RecordCount(pos));
        w += 4;
      }
    }
    return true;
  }
  for (int pos = 1; pos <= count; ++pos) {
    const uint8_t* key = Key(pos);
    const int p = Compression == 1 || Compression == 3 ? PrefixCount(pos) : 0;
    const int t = Compression >= 2 ? TrailCount(pos) : 0;
    if (Compression == 1 || Compression == 3) *w++ = static_cast<uint8_t>(p);
    if (Compression >= 2) *w++ = static_cast<uint8_t>(t);
    if (Compression >= 2 && Unique == 0 && TrailSpan(k, p, false, Compression) > 0) {
      // The middle part without its trailing zeros, then the auto-increment number.
      const int middle = k - 4 - p - t;
      std::memcpy(w, key + p, middle);
      w += middle;
      std::memcpy(w, key + k - 4, 4);
      w += 4;
    } else {
      const int stored = k - p - t;
      std::memcpy(w, key + p, stored);
      w += stored;
    }
    StoreLE<int32_t>(w, Pointer(pos));
    w += 4;
  }
  return true;
}

bool TPage::Decode(const uint8_t* in, const TPageFormat& format, bool reuse) {
  Reset(format);
  std::memcpy(Header, in, kPageHeaderSize);
  const uint8_t type = in[0];
  const int count = LoadLE<int16_t>(in + 1);
  Prev = LoadLE<int32_t>(in + 3);
  Next = LoadLE<int32_t>(in + 7);
  const int storedSize = LoadLE<int16_t>(in + 11);
  if (type > ptParameter) return false;
  Type = type;
  if (reuse) return true;
  const uint8_t* r = in + kPageHeaderSize;
  if (type == ptParameter) {
    std::memcpy(RawBytes(), r, kPageEntrySpace);
    return true;
  }
  if (count < 0 || storedSize < 0 || storedSize > kPageEntrySpace) return false;
  const int k = KeyLength;
  if (!IsLeaf() || Compression == 0) {
    // A branch is checked as one searched in its stored bytes is (its record counts too).
    TStoredBranch stored;
    if (!IsLeaf() && !stored.Open(in, format)) return false;
    const bool counts = !IsLeaf() && format.BranchCounts();
    const int size = k + (counts ? 8 : 4);
    if (count * size > kPageEntrySpace) return false;
    Reserve(count);
    for (int pos = 1; pos <= count; ++pos) {
      uint8_t* entry = Entry(pos);
      std::memcpy(entry, r, k);
      Store(entry + k, LoadLE<int32_t>(r + k));
      const int32_t records = counts ? LoadLE<int32_t>(r + k + 4) : (IsLeaf() ? 1 : 0);
      Store(entry + k + 4, records);
      entry[k + 8] = 0;
      entry[k + 9] = 0;
      r += size;
    }
    EntryCount = static_cast<uint16_t>(count);
    return true;
  }
  // Compressed leaf: every entry takes at least 5 bytes.
  if (count * 5 > kPageEntrySpace) return false;
  Reserve(count);
  const uint8_t* end = in + kPageHeaderSize + storedSize;
  const TStoredForm form{k, Compression, Unique != 0};
  for (int pos = 1; pos <= count; ++pos) {
    uint8_t* entry = Entry(pos);
    int p = 0;
    int t = 0;
    int32_t pointer = 0;
    if (!ReadStoredEntry(r, end, form, pos == 1, pos == 1 ? entry : Entry(pos - 1), entry, p, t,
                         pointer))
      return false;
    Store(entry + k, pointer);
    Store(entry + k + 4, 1);
    entry[k + 8] = static_cast<uint8_t>(p);
    entry[k + 9] = static_cast<uint8_t>(t);
  }
  if (r != end) return false;
  EntryCount = static_cast<uint16_t>(count);
  CompressedSize = static_cast<uint16_t>(storedSize);
  return true;
}

// ---- TStoredLeaf ----

bool TStoredLeaf::Open(const uint8_t* page, const TPageFormat& format) {
  type_ = page[0];
  count_ = LoadLE<int16_t>(page + 1);
  next_ = LoadLE<int32_t>(page + 7);
  const int storedSize = LoadLE<int16_t>(page + 11);
  k_ = format.keyLength;
  compression_ = format.compression;
  unique_ = format.unique != 0;
  position_ = 0;
  clean_ = 0;
  r_ = page + kPageHeaderSize;
  if (type_ != ptLeaf && type_ != ptRootLeaf) return false;
  if (count_ < 0 || storedSize < 0 || storedSize > kPageEntrySpace) return false;
  if (k_ <= 0 || k_ > kMaxKeyLength) return false;
  std::memset(key_, 0, static_cast<size_t>(k_));
  if (compression_ == 0) {
    end_ = r_ + static_cast<ptrdiff_t>(count_) * (k_ + 4);
    return count_ * (k_ + 4) <= kPageEntrySpace;
  }
  end_ = r_ + storedSize;
  // A compressed leaf of no entries stores no bytes, as its decode demands.
  return count_ * 5 <= kPageEntrySpace && (count_ > 0 || storedSize == 0);
}

bool TStoredLeaf::Step() {
  ++position_;
  if (compression_ == 0) {
    key_ptr_ = r_;
    pointer_ = LoadLE<int32_t>(r_ + k_);
    r_ += k_ + 4;
    return true;
  }
  int p = 0;
  int t = 0;
  const TStoredForm form{k_, compression_, unique_};
  key_ptr_ = key_;
  if (!ReadStoredEntry(r_, end_, form, position_ == 1, key_, key_, p, t, pointer_, &clean_))
    return false;
  prefix_ = p;
  return true;
}

bool TStoredLeaf::PassLongerPrefixes(int shared) {
  if (compression_ != 1 && compression_ != 3) return true;
  const TStoredForm form{k_, compression_, unique_};
  int t = 0;
  int32_t pointer = 0;
  for (;;) {
    const bool more = position_ < count_ && r_ < end_;
    if (!more || *r_ <= shared) break;
    ++position_;
    if (!ReadStoredEntry(r_, end_, form, position_ == 1, nullptr, nullptr, prefix_, t, pointer))
      return false;
  }
  return true;
}

bool TStoredLeaf::SkipRest() {
  if (compression_ == 0) return true;  // Open checked the fixed entries' bytes
  const TStoredForm form{k_, compression_, unique_};
  int p = 0;
  int t = 0;
  int32_t pointer = 0;
  for (; position_ < count_; ++position_)
    if (!ReadStoredEntry(r_, end_, form, position_ == 0, nullptr, nullptr, p, t, pointer))
      return false;
  // The stored bytes end with the last entry, as a decode of the page demands.
  return r_ == end_;
}

// ---- TStoredBranch ----

bool TStoredBranch::Open(const uint8_t* page, const TPageFormat& format) {
  type_ = page[0];
  count_ = LoadLE<int16_t>(page + 1);
  const int storedSize = LoadLE<int16_t>(page + 11);
  k_ = format.keyLength;
  const bool counts = format.BranchCounts();
  size_ = k_ + (counts ? 8 : 4);
  entries_ = page + kPageHeaderSize;
  if (type_ != ptRootBranch && type_ != ptBranch) return false;
  if (count_ < 0 || storedSize < 0 || storedSize > kPageEntrySpace) return false;
  if (count_ * size_ > kPageEntrySpace) return false;
  if (!counts) return true;
  // A branch's record counts add up to its subtree's: none is negative, their sum fits.
  int64_t total = 0;
  for (int pos = 1; pos <= count_; ++pos) {
    const int32_t records = LoadLE<int32_t>(Key(pos) + k_ + 4);
    total += records;
    if (records < 0 || total > INT32_MAX) return false;
  }
  return true;
}

}  // namespace vellum
