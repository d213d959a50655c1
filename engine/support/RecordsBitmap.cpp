/*
 * Keeps a set of record numbers as one bit per record in 32-bit words: record r is bit (r - 1) %
 * 32 of word (r - 1) / 32, so numbering starts at 1. Single-record access is bounded by the
 * allocated words, while counting and stepping are bounded by the size, so they cut off whatever
 * bits stand past it. Stepping moves a caller's position together with a running count of included
 * records. The pool at the end hands out emptied sets and takes them back for reuse.
 */
#include "engine/support/RecordsBitmap.h"

#include <algorithm>
#include <bit>

namespace vellum {
namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// The bits of a word that stand for record numbers up to `size` (the word starting at record
// number wordIndex * 32 + 1).
uint32_t SizeMask(int32_t wordIndex, int32_t size) {
  const int64_t wordEnd = (static_cast<int64_t>(wordIndex) + 1) * 32;
  if (wordEnd <= size) return kAllOnes;
  // Needs the word that holds record `size`: for size 40, word 1 gives (1 << 8) - 1 = 0xFF,
  // records 33 to 40.
  return (1u << (size % 32)) - 1;
}

// Bits set in a word, inline: without a popcount instruction in the target the library's
// popcount is a function call.
inline int32_t CountWord(uint32_t word) {
  if (word == 0) return 0;
  if (word == kAllOnes) return 32;
  // Sums neighbouring bits into pairs, then nibbles, then bytes; the multiplication adds the four
  // bytes into the top one. For 0xB the pairs hold 2 and 1, and the nibble 3.
  word = word - ((word >> 1) & 0x55555555u);
  word = (word & 0x33333333u) + ((word >> 2) & 0x33333333u);
  word = (word + (word >> 4)) & 0x0F0F0F0Fu;
  return static_cast<int32_t>((word * 0x01010101u) >> 24);
}

}  // namespace

void TRecordsBitmap::SetSize(int32_t n) {
  n = std::clamp(n, 0, kMaxSize);
  if (n == size_) return;
  size_ = n;
  roundedSize_ = static_cast<int32_t>((static_cast<uint32_t>(n) + 31) & ~31u);
  wordCount_ = roundedSize_ / 32;
  const size_t neededBytes = static_cast<size_t>(wordCount_) * 4;
  const size_t allocation = (neededBytes + kAllocationStep - 1) / kAllocationStep * kAllocationStep;
  // Storage only grows. New words start empty, but words already allocated keep their bits when
  // the size changes.
  if (allocation > bits_.size() * 4) bits_.resize(allocation / 4, 0);
}

bool TRecordsBitmap::IsIncluded(int32_t r) const {
  // r < 1 is tested first, so r - 1 is never negative when cast to an unsigned index.
  if (r < 1 || static_cast<size_t>(r - 1) / 32 >= bits_.size()) return false;
  return (bits_[(r - 1) / 32] >> ((r - 1) % 32)) & 1u;
}

void TRecordsBitmap::Include(int32_t r) {
  if (r < 1 || static_cast<size_t>(r - 1) / 32 >= bits_.size()) return;
  bits_[(r - 1) / 32] |= 1u << ((r - 1) % 32);
}

void TRecordsBitmap::Exclude(int32_t r) {
  if (r < 1 || static_cast<size_t>(r - 1) / 32 >= bits_.size()) return;
  bits_[(r - 1) / 32] &= ~(1u << ((r - 1) % 32));
}

int32_t TRecordsBitmap::CountIncluded() const {
  return CountIncludedBefore(size_ + 1);
}

int32_t TRecordsBitmap::CountIncludedBefore(int32_t r) const {
  // Record r itself is not counted. With r = 41 and size 40 or more, last is 40: word 0 is counted
  // whole and word 1 under the mask 0xFF.
  const int32_t last = std::min<int64_t>(static_cast<int64_t>(r) - 1, size_);
  if (last < 1) return 0;
  const int32_t fullWords = last / 32;
  int32_t count = 0;
  for (int32_t w = 0; w < fullWords; ++w) count += CountWord(bits_[w]);
  // The test also keeps a set that ends on a word boundary from reading one word too far.
  if (last % 32 != 0) count += CountWord(bits_[fullWords] & ((1u << (last % 32)) - 1));
  return count;
}

bool TRecordsBitmap::StepForward(int32_t& position, int32_t n, int32_t& counter) const {
  if (n <= 0) return true;
  // Bit `position` stands for record position + 1, so the current record is skipped without an
  // addition.
  const int32_t first = std::max(position, 0);  // 0-based bit of the first record to look at
  if (first >= size_) return false;
  const uint32_t* bits = bits_.data();
  int32_t w = static_cast<int32_t>(static_cast<uint32_t>(first) / 32);
  uint32_t word = bits[w] & (kAllOnes << (static_cast<uint32_t>(first) % 32));
  if (n == 1 && word != 0) {
    // A cursor's step to the next record: mostly found in the same word.
    const int32_t next = w * 32 + std::countr_zero(word) + 1;
    if (next > size_) return false;  // only bits past the size are left
    position = next;
    ++counter;
    return true;
  }
  const int32_t lastWord = (size_ - 1) / 32;
  const uint32_t lastMask = SizeMask(lastWord, size_);
  int32_t remaining = n;
  for (;;) {
    if (w == lastWord) word &= lastMask;
    if (word == kAllOnes && remaining >= 32) {
      // A word of ones passes 32 records at once.
      position = w * 32 + 32;
      counter += 32;
      remaining -= 32;
      if (remaining == 0) return true;
    } else if (word != 0) {
      // When one record is sought, any set bit suffices and the count is saved.
      const int32_t found = remaining > 1 ? CountWord(word) : 1;
      if (found < remaining) {
        // Moves to the highest included record of the word. If the set then runs out, the call
        // returns false with position and counter already advanced over the records found.
        position = w * 32 + 32 - std::countl_zero(word);
        counter += found;
        remaining -= found;
      } else {
        // The record sought is in this word: the remaining-th included bit.
        for (int32_t k = 1; k < remaining; ++k) word &= word - 1;
        // From position 5 with n = 2 and records 7, 9 and 12 included, clearing the lowest bit
        // once leaves record 9 lowest.
        position = w * 32 + std::countr_zero(word) + 1;
        counter += remaining;
        return true;
      }
    }
    if (w == lastWord) return false;
    word = bits[++w];
  }
}

bool TRecordsBitmap::StepBackward(int32_t& position, int32_t n, int32_t& counter) const {
  if (n <= 0) return true;
  // 0-based bit of the first record to look at (record number position - 1).
  const int64_t first = std::min<int64_t>(static_cast<int64_t>(position) - 1, size_) - 1;
  if (first < 0) return false;
  const uint32_t* bits = bits_.data();
  int32_t remaining = n;
  int32_t w = static_cast<int32_t>(first / 32);
  const int32_t offset = static_cast<int32_t>(first % 32);
  // Keeps the bits up to `offset`, which also drops those past the size; offset 31 is apart
  // because a shift by 32 is undefined.
  uint32_t word = bits[w] & (offset == 31 ? kAllOnes : (1u << (offset + 1)) - 1);
  if (n == 1 && word != 0) {
    position = w * 32 + 32 - std::countl_zero(word);
    --counter;
    return true;
  }
  for (;;) {
    if (word == kAllOnes && remaining >= 32) {
      position = w * 32 + 1;
      counter -= 32;
      remaining -= 32;
      if (remaining == 0) return true;
    } else if (word != 0) {
      const int32_t found = remaining > 1 ? CountWord(word) : 1;
      if (found < remaining) {
        // The mirror of the forward step: the lowest included record of the word is the last one
        // passed.
        position = w * 32 + std::countr_zero(word) + 1;
        counter -= found;
        remaining -= found;
      } else {
        // Clears the highest set bit each round, so the remaining-th record from the top is left
        // highest.
        for (int32_t k = 1; k < remaining; ++k) word &= ~(0x80000000u >> std::countl_zero(word));
        position = w * 32 + 32 - std::countl_zero(word);
        counter -= remaining;
        return true;
      }
    }
    if (w == 0) return false;
    word = bits[--w];
  }
}

void TRecordsBitmap::IntersectWith(const TRecordsBitmap& other) {
  const size_t shared = std::min<size_t>(wordCount_, other.bits_.size());
  for (size_t i = 0; i < shared; ++i) bits_[i] &= other.bits_[i];
  // Records beyond the other set's storage count as not included there.
  for (size_t i = shared; i < static_cast<size_t>(wordCount_); ++i) bits_[i] = 0;
}

void TRecordsBitmap::UniteWith(const TRecordsBitmap& other) {
  const size_t shared = std::min<size_t>(wordCount_, other.bits_.size());
  for (size_t i = 0; i < shared; ++i) bits_[i] |= other.bits_[i];
}

void TRecordsBitmap::Invert() {
  // Also flips the unused bits of the last word, which counting and stepping ignore.
  for (int32_t i = 0; i < wordCount_; ++i) bits_[i] = ~bits_[i];
}

void TRecordsBitmap::ExcludeAll() {
  // Clears the whole allocation, not just the words in use, so growing within it later brings no
  // old records back.
  std::fill(bits_.begin(), bits_.end(), 0u);
}

void TRecordsBitmap::IncludeAll() {
  std::fill(bits_.begin(), bits_.end(), kAllOnes);
}

void TRecordsBitmap::AssignFrom(const TRecordsBitmap& other) {
  if (&other == this) return;
  if (other.bits_.size() > bits_.size()) bits_.resize(other.bits_.size(), 0);
  // Words past the other set's storage keep their bits, but lie outside the size taken over.
  std::copy(other.bits_.begin(), other.bits_.end(), bits_.begin());
  size_ = other.size_;
  roundedSize_ = other.roundedSize_;
  wordCount_ = other.wordCount_;
}

std::unique_ptr<TRecordsBitmap> TRecordsBitmapStack::AcquireBitmap() {
  std::unique_ptr<TRecordsBitmap> set(idle_.TakeIdle());
  if (set == nullptr) return std::make_unique<TRecordsBitmap>();
  // Empties the bits only; size and storage stay as the last user left them.
  set->ExcludeAll();
  return set;
}

void TRecordsBitmapStack::ReleaseBitmap(std::unique_ptr<TRecordsBitmap>& set) {
  if (set == nullptr) return;
  // The caller's pointer is null from here on, whether or not the pool keeps the set.
  std::unique_ptr<TRecordsBitmap> released = std::move(set);
  // Ownership passes to the pool only when KeepIdle accepts the set, so release() must not run
  // otherwise.
  if (idle_.KeepIdle(released.get())) static_cast<void>(released.release());
  // Otherwise `released` is destroyed on return.
}

size_t TRecordsBitmapStack::IdleCount() const {
  return idle_.IdleCount();
}

void TRecordsBitmapStack::Clear() {
  idle_.DropIdle();
}

TRecordsBitmapStack& RecordsBitmapStack() {
  // Built on the first call and shared by the whole process; the language makes that
  // initialisation thread-safe.
  static TRecordsBitmapStack pool(true);
  return pool;
}

}  // namespace vellum
