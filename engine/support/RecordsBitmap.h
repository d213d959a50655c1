// TRecordsBitmap: a record set, one bit per record number of a table.
// TRecordsBitmapStack: the process-wide pool of idle record sets.
// TPooledRecordsBitmap: a work set taken from the pool for one scope.
//
// Filters keep their result in a record set, the word index delivers the records holding a
// word as one, and the cursor counts, numbers and steps through a filtered table with it. Sets
// combine word by word (AND, OR, NOT); counting and stepping pass whole words of zeros and of
// ones at once.
//
// Bit layout: record number r (1-based) is bit (r - 1) % 32 of word (r - 1) / 32, least
// significant bit first.
//
// Ownership: a set owns its words. A set taken from the pool belongs to the taker until it is
// given back; the pool owns its idle sets and destroys them with itself. A TPooledRecordsBitmap
// owns its set for its scope and gives it back to the pool on every path out of it.
// Thread use: a set is used by one thread at a time. The pool is shared by every thread; the
// process-wide pool keeps a few idle sets per thread in front of its shared list
// (engine/support/IdlePool.h), so that many searches at once, each taking and giving back
// several work sets, do not all wait on the list's lock.
// Invariants:
//   1. AllocatedBytes() is a multiple of 256 and never shrinks (the storage goes away only
//      with the set).
//   2. RoundedSize() is Size() rounded up to a multiple of 32; WordCount() * 32 ==
//      RoundedSize(); WordCount() * 4 <= AllocatedBytes().
//   3. Bits past Size() in the last word, and words past WordCount(), are not part of the set:
//      word-wise operations (intersect, unite, invert, include all) may set them, counting and
//      stepping never see them.
//   4. The pool holds at most 64 idle sets, the threads' own idle sets counted in; an
//      acquired set is empty.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/support/IdlePool.h"

namespace vellum {

class TRecordsBitmap {
 public:
  // Largest size a set takes: the highest multiple of 32 a signed 32-bit count holds.
  static constexpr int32_t kMaxSize = 0x7FFFFFE0;
  static constexpr uint32_t kAllocationStep = 256;

  TRecordsBitmap() = default;
  TRecordsBitmap(const TRecordsBitmap&) = delete;
  TRecordsBitmap& operator=(const TRecordsBitmap&) = delete;

  // Covers record numbers 1 to n (n is clamped to 0 .. kMaxSize). Growing the storage zeroes
  // the new bytes; bits already allocated keep their values.
  void SetSize(int32_t n);

  int32_t Size() const { return size_; }
  int32_t RoundedSize() const { return roundedSize_; }
  int32_t WordCount() const { return wordCount_; }
  uint32_t AllocatedBytes() const { return static_cast<uint32_t>(bits_.size() * 4); }
  const uint32_t* Bits() const { return bits_.data(); }
  uint32_t* Bits() { return bits_.data(); }

  // Callers grow the set before they address a record number past the size. A record number
  // outside the allocation is never included: IsIncluded gives false and Include/Exclude do
  // nothing.
  bool IsIncluded(int32_t r) const;
  void Include(int32_t r);
  void Exclude(int32_t r);

  // Included records among record numbers 1 to Size().
  int32_t CountIncluded() const;
  // Included records with record numbers below r (0 when r < 2; r past the size counts the
  // whole set).
  int32_t CountIncludedBefore(int32_t r) const;

  // Moves `position` up through the next n included records (record numbers above position,
  // up to Size()), adding 1 to `counter` for each. True when n were found, with position on
  // the n-th; false when the size came first, with position on the last included record seen
  // (unchanged when none). n <= 0 finds at once.
  bool StepForward(int32_t& position, int32_t n, int32_t& counter) const;
  // The same downward from position - 1 to record number 1, subtracting 1 from counter for
  // each included record. A position past the size starts from Size().
  bool StepBackward(int32_t& position, int32_t n, int32_t& counter) const;

  // AND / OR with the other set's words over this set's word count. Requires: both sets cover
  // the same size; words the other set lacks count as zeros.
  void IntersectWith(const TRecordsBitmap& other);
  void UniteWith(const TRecordsBitmap& other);
  // NOT of every word in the word count.
  void Invert();
  // Every allocated byte to 0 / to 255; the size stays.
  void ExcludeAll();
  void IncludeAll();
  // Grows the storage to the other's allocation, takes its size and copies its bits.
  void AssignFrom(const TRecordsBitmap& other);

 private:
  std::vector<uint32_t> bits_;
  int32_t size_ = 0;
  int32_t roundedSize_ = 0;
  int32_t wordCount_ = 0;
};

class TRecordsBitmapStack {
 public:
  static constexpr size_t kMaxIdle = 64;
  // Idle sets a thread keeps for itself (the process-wide pool only); the thread takes from
  // and gives to the shared list half of them at a time.
  static constexpr size_t kThreadIdle = 4;

  // A pool with the shared list alone.
  TRecordsBitmapStack() : TRecordsBitmapStack(false) {}
  TRecordsBitmapStack(const TRecordsBitmapStack&) = delete;
  TRecordsBitmapStack& operator=(const TRecordsBitmapStack&) = delete;

  // The most recently released idle set (of this thread's, for the process-wide pool),
  // emptied (size and allocation kept from its last use), or a new set of size 0 with nothing
  // allocated when none is idle.
  std::unique_ptr<TRecordsBitmap> AcquireBitmap();
  // Gives the set back: it becomes idle unless 64 are idle already, in which case it is
  // destroyed. `set` is null afterwards; a null `set` is ignored.
  void ReleaseBitmap(std::unique_ptr<TRecordsBitmap>& set);

  // Idle sets, those the threads keep for themselves included.
  size_t IdleCount() const;
  // Destroys the idle sets of the shared list and of the calling thread (engine shutdown);
  // other threads' own idle sets go when those threads end.
  void Clear();

 private:
  friend TRecordsBitmapStack& RecordsBitmapStack();
  explicit TRecordsBitmapStack(bool threadCaches) : idle_(threadCaches) {}

  TIdlePool<TRecordsBitmap, kMaxIdle, kThreadIdle> idle_;
};

// The process-wide pool.
TRecordsBitmapStack& RecordsBitmapStack();

// A work set from the process-wide pool, empty when taken and given back when it goes out of
// scope, also when the work raises.
class TPooledRecordsBitmap {
 public:
  TPooledRecordsBitmap() : set_(RecordsBitmapStack().AcquireBitmap()) {}
  ~TPooledRecordsBitmap() { RecordsBitmapStack().ReleaseBitmap(set_); }
  TPooledRecordsBitmap(const TPooledRecordsBitmap&) = delete;
  TPooledRecordsBitmap& operator=(const TPooledRecordsBitmap&) = delete;

  TRecordsBitmap& operator*() { return *set_; }
  TRecordsBitmap* operator->() { return set_.get(); }

 private:
  std::unique_ptr<TRecordsBitmap> set_;
};

}  // namespace vellum
