/*
 * Checks a bitmap of record numbers, the pool that recycles such bitmaps, and the scoped holder
 * that borrows one from the process-wide pool. The bitmap is exercised by hand-worked cases first,
 * then by random sets whose counts and steps must match slow helpers that test one record at a
 * time. Record numbers start at 1, and the allocation can reach past the size, so many cases check
 * that leftover bits there never leak into a result. The pool cases follow a set through acquire,
 * use, release and reuse: its bits are cleared on the way, while its size and allocation stay.
 */
#include "engine/support/RecordsBitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vellum {
namespace {

// Reference answers by testing one record number at a time.
int32_t NaiveCount(const TRecordsBitmap& set, int32_t below) {
  // The bound is exclusive, and the second loop condition also stops at the size, so the answer
  // does not depend on what IsIncluded says about bits beyond it.
  int32_t count = 0;
  for (int32_t r = 1; r < below && r <= set.Size(); ++r) count += set.IsIncluded(r);
  return count;
}

// Moves to the n-th included record after position. Position and counter are updated at each hit,
// so a step that runs out of records returns false but keeps the moves it made. With n of zero or
// less it succeeds and changes nothing.
bool NaiveStepForward(const TRecordsBitmap& set, int32_t& position, int32_t n, int32_t& counter) {
  if (n <= 0) return true;
  // A negative position is treated as 0, so the search never starts below record 1.
  for (int32_t r = std::max(position, 0) + 1; r <= set.Size(); ++r) {
    if (!set.IsIncluded(r)) continue;
    position = r;
    ++counter;
    if (--n == 0) return true;
  }
  return false;
}

// Mirror of the forward step, with the counter going down at each hit.
bool NaiveStepBackward(const TRecordsBitmap& set, int32_t& position, int32_t n, int32_t& counter) {
  if (n <= 0) return true;
  // A position past the end starts at the last record: with size 33 and position 1000 the first
  // record tested is 33.
  for (int32_t r = std::min(position - 1, set.Size()); r >= 1; --r) {
    if (!set.IsIncluded(r)) continue;
    position = r;
    --counter;
    if (--n == 0) return true;
  }
  return false;
}

// Record r lives in word (r - 1) / 32 at bit (r - 1) % 32, so records 1 and 32 give 0x80000001 in
// word 0, and record 33 is bit 0 of word 1.
TEST(RecordsBitmap, SizeRoundsToWordsAndAllocatesIn256Bytes) {
  TRecordsBitmap set;
  EXPECT_EQ(set.AllocatedBytes(), 0u);
  set.SetSize(33);
  EXPECT_EQ(set.Size(), 33);
  EXPECT_EQ(set.RoundedSize(), 64);
  EXPECT_EQ(set.WordCount(), 2);
  EXPECT_EQ(set.AllocatedBytes(), 256u);
  set.Include(33);
  set.Include(1);
  set.Include(32);
  EXPECT_EQ(set.Bits()[0], 0x80000001u);
  EXPECT_EQ(set.Bits()[1], 1u);
  EXPECT_TRUE(set.IsIncluded(33));
  EXPECT_FALSE(set.IsIncluded(34));
  set.Exclude(32);
  EXPECT_EQ(set.Bits()[0], 1u);

  set.SetSize(2048);
  EXPECT_EQ(set.AllocatedBytes(), 256u);
  EXPECT_TRUE(set.IsIncluded(33));  // bits already allocated survive growth
  // 2048 records fill 64 words, exactly 256 bytes; one more record needs a 65th word, 260 bytes,
  // which rounds up to 512.
  set.SetSize(2049);
  EXPECT_EQ(set.AllocatedBytes(), 512u);
  EXPECT_EQ(set.WordCount(), 65);
  EXPECT_TRUE(set.IsIncluded(1));
  EXPECT_FALSE(set.IsIncluded(2049));
  set.SetSize(10);  // never shrinks
  EXPECT_EQ(set.AllocatedBytes(), 512u);
  EXPECT_EQ(set.WordCount(), 1);
  set.SetSize(0);
  EXPECT_EQ(set.AllocatedBytes(), 512u);
  EXPECT_EQ(set.CountIncluded(), 0);
  set.SetSize(-5);
  EXPECT_EQ(set.Size(), 0);
}

TEST(RecordsBitmap, RecordNumbersOutsideTheAllocationAreNeverIncluded) {
  TRecordsBitmap set;
  // The call is dropped, not remembered: record 1 is still absent after the allocation is made
  // below.
  set.Include(1);  // nothing allocated yet
  EXPECT_FALSE(set.IsIncluded(1));
  set.SetSize(10);
  set.Include(0);
  set.Include(-3);
  // Size 10 allocates 256 bytes, room for 2048 records, so 2049 is the first number with no bit
  // behind it.
  set.Include(2049);
  EXPECT_FALSE(set.IsIncluded(0));
  EXPECT_FALSE(set.IsIncluded(2049));
  EXPECT_EQ(set.CountIncluded(), 0);
}

TEST(RecordsBitmap, CountingIgnoresBitsPastTheSize) {
  TRecordsBitmap set;
  set.SetSize(64);
  set.IncludeAll();
  EXPECT_EQ(set.CountIncluded(), 64);
  set.SetSize(40);
  EXPECT_EQ(set.CountIncluded(), 40);
  EXPECT_EQ(set.CountIncludedBefore(1000), 40);

  set.ExcludeAll();
  set.SetSize(33);
  set.Include(2);
  set.Include(33);
  set.Invert();  // also sets bits 34..64, which are not part of the set
  // 33 records less the two that were included before the inversion leaves 31.
  EXPECT_EQ(set.CountIncluded(), 31);
  EXPECT_FALSE(set.IsIncluded(2));
  int32_t position = 32;
  int32_t counter = 0;
  EXPECT_FALSE(set.StepForward(position, 1, counter));
  EXPECT_EQ(position, 32);
  // The search starts from the size, 33, which the inversion cleared, and so lands on 32.
  position = 1000;
  EXPECT_TRUE(set.StepBackward(position, 1, counter));
  EXPECT_EQ(position, 32);
}

TEST(RecordsBitmap, CountIncludedBefore) {
  TRecordsBitmap set;
  set.SetSize(100);
  set.Include(2);
  set.Include(5);
  EXPECT_EQ(set.CountIncludedBefore(1), 0);
  EXPECT_EQ(set.CountIncludedBefore(-7), 0);
  EXPECT_EQ(set.CountIncludedBefore(2), 0);
  EXPECT_EQ(set.CountIncludedBefore(3), 1);
  // The bound itself is not counted: record 5 is included but adds nothing until the bound is 6.
  EXPECT_EQ(set.CountIncludedBefore(5), 1);
  EXPECT_EQ(set.CountIncludedBefore(6), 2);
  EXPECT_EQ(set.CountIncludedBefore(INT32_MAX), 2);
}

TEST(RecordsBitmap, StepsFromTheEnds) {
  TRecordsBitmap set;
  set.SetSize(2048);
  for (int32_t r : {3, 7, 2048}) set.Include(r);

  int32_t position = 0;
  int32_t counter = 0;
  EXPECT_TRUE(set.StepForward(position, 1, counter));
  EXPECT_EQ(position, 3);
  EXPECT_EQ(counter, 1);
  EXPECT_TRUE(set.StepForward(position, 2, counter));
  EXPECT_EQ(position, 2048);
  EXPECT_EQ(counter, 3);
  EXPECT_FALSE(set.StepForward(position, 1, counter));  // from the last included record
  EXPECT_EQ(position, 2048);
  EXPECT_EQ(counter, 3);

  position = 0;
  counter = 0;
  // Five are asked for and three exist, so the step fails yet leaves position and counter at the
  // third hit.
  EXPECT_FALSE(set.StepForward(position, 5, counter));  // the size comes first
  EXPECT_EQ(position, 2048);
  EXPECT_EQ(counter, 3);

  // One past the size is the starting point from which a backward step can still reach the last
  // record.
  position = 2049;
  EXPECT_TRUE(set.StepBackward(position, 1, counter));
  EXPECT_EQ(position, 2048);
  EXPECT_EQ(counter, 2);
  EXPECT_TRUE(set.StepBackward(position, 2, counter));
  EXPECT_EQ(position, 3);
  EXPECT_EQ(counter, 0);
  EXPECT_FALSE(set.StepBackward(position, 1, counter));  // from the first included record
  EXPECT_EQ(position, 3);
  position = 1;
  EXPECT_FALSE(set.StepBackward(position, 1, counter));
  EXPECT_EQ(position, 1);

  position = 5;
  EXPECT_TRUE(set.StepForward(position, 0, counter));
  EXPECT_EQ(position, 5);

  TRecordsBitmap empty;
  position = 0;
  EXPECT_FALSE(empty.StepForward(position, 1, counter));
  EXPECT_FALSE(empty.StepBackward(position, 1, counter));
  EXPECT_EQ(empty.CountIncluded(), 0);
}

// Counting and stepping against the record-by-record reference, over sets made of zero words,
// words of ones and mixed words, with bits past the size set.
TEST(RecordsBitmap, MatchesRecordByRecordReference) {
  // The fixed seed makes the sets the same on each run, so a failure can be repeated.
  std::mt19937 random(20261222);
  // The sizes sit on and around the edges of a word (32, 64) and of the first 256-byte allocation
  // (2048 records).
  for (int32_t size : {1, 31, 32, 33, 64, 65, 2047, 2048, 2049, 5000}) {
    for (int trial = 0; trial < 8; ++trial) {
      TRecordsBitmap set;
      // Sets bits beyond the final size. The loop below rewrites just the words within WordCount,
      // so for size 1 the later words that held records up to 71 are not touched by it.
      set.SetSize(size + 70);
      set.IncludeAll();
      set.SetSize(size);
      set.SetSize(size);  // same size: no effect
      for (int32_t word = 0; word < set.WordCount(); ++word) {
        switch (random() % 4) {
          case 0:
            set.Bits()[word] = 0;
            break;
          case 1:
            set.Bits()[word] = 0xFFFFFFFFu;
            break;
          case 2:
            // Combining two random values with AND leaves about a quarter of the bits set, a
            // sparser word than the default case gives.
            set.Bits()[word] = random() & random();
            break;
          default:
            set.Bits()[word] = static_cast<uint32_t>(random());
            break;
        }
      }
      ASSERT_EQ(set.CountIncluded(), NaiveCount(set, size + 1)) << size;
      for (int probe = 0; probe < 40; ++probe) {
        // Ranges from 0 to size + 2, so probes also start before the first record and past the
        // last.
        const int32_t r = static_cast<int32_t>(random() % (size + 3));
        ASSERT_EQ(set.CountIncludedBefore(r), NaiveCount(set, r)) << size << " before " << r;
        // Includes 0, and often exceeds what small sets hold, which exercises the partial moves of
        // a failed step.
        const int32_t n = static_cast<int32_t>(random() % 80);
        for (bool forward : {true, false}) {
          int32_t position = r, counter = 100;
          int32_t expectedPosition = r, expectedCounter = 100;
          const bool found = forward ? set.StepForward(position, n, counter)
                                     : set.StepBackward(position, n, counter);
          const bool expectedFound =
              forward ? NaiveStepForward(set, expectedPosition, n, expectedCounter)
                      : NaiveStepBackward(set, expectedPosition, n, expectedCounter);
          ASSERT_EQ(found, expectedFound)
              << size << (forward ? " fwd " : " back ") << r << "+" << n;
          ASSERT_EQ(position, expectedPosition) << size << " from " << r << " n " << n;
          ASSERT_EQ(counter, expectedCounter) << size << " from " << r << " n " << n;
        }
      }
    }
  }
}

TEST(RecordsBitmap, CombineWordByWord) {
  TRecordsBitmap a, b;
  a.SetSize(70);
  b.SetSize(70);
  for (int32_t r : {1, 33, 64, 70}) a.Include(r);
  for (int32_t r : {33, 65, 70}) b.Include(r);

  TRecordsBitmap both;
  both.AssignFrom(a);
  both.IntersectWith(b);
  // The sets share 33 and 70; together they hold 1, 33, 64, 65 and 70, and inverting those five
  // out of 70 records leaves 65.
  EXPECT_EQ(both.CountIncluded(), 2);
  EXPECT_TRUE(both.IsIncluded(33));
  EXPECT_TRUE(both.IsIncluded(70));

  TRecordsBitmap either;
  either.AssignFrom(a);
  either.UniteWith(b);
  EXPECT_EQ(either.CountIncluded(), 5);

  either.Invert();
  EXPECT_EQ(either.CountIncluded(), 65);
  EXPECT_FALSE(either.IsIncluded(65));

  // A set that lacks words intersects as zeros and unites as nothing.
  TRecordsBitmap small;
  // 10 records take one word against 157 for 5000, so the two sets differ in word count.
  small.SetSize(10);
  TRecordsBitmap big;
  big.SetSize(5000);
  big.IncludeAll();
  big.UniteWith(small);
  EXPECT_EQ(big.CountIncluded(), 5000);
  big.IntersectWith(small);
  EXPECT_EQ(big.CountIncluded(), 0);
}

TEST(RecordsBitmap, AssignFromCopiesSizeAndBits) {
  TRecordsBitmap source;
  source.SetSize(3000);
  source.Include(2999);
  TRecordsBitmap target;
  target.SetSize(10);
  target.Include(4);
  target.AssignFrom(source);
  EXPECT_EQ(target.Size(), 3000);
  EXPECT_EQ(target.WordCount(), source.WordCount());
  // 3000 records need 94 words, 376 bytes, rounded up to 512. Record 4 of the old target must be
  // gone, hence the count of 1.
  EXPECT_EQ(target.AllocatedBytes(), 512u);
  EXPECT_EQ(target.CountIncluded(), 1);
  EXPECT_TRUE(target.IsIncluded(2999));

  TRecordsBitmap smaller;
  smaller.SetSize(5);
  smaller.Include(5);
  target.AssignFrom(smaller);  // the larger allocation stays
  EXPECT_EQ(target.Size(), 5);
  EXPECT_EQ(target.AllocatedBytes(), 512u);
  EXPECT_EQ(target.CountIncluded(), 1);
  // Assigning a set to itself must keep its bits.
  target.AssignFrom(target);
  EXPECT_EQ(target.CountIncluded(), 1);
}

TEST(RecordsBitmapStack, AcquiredSetsAreEmptyAndKeepTheirAllocation) {
  TRecordsBitmapStack pool;
  std::unique_ptr<TRecordsBitmap> set = pool.AcquireBitmap();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->Size(), 0);
  EXPECT_EQ(set->AllocatedBytes(), 0u);
  set->SetSize(5000);
  set->IncludeAll();
  TRecordsBitmap* address = set.get();
  pool.ReleaseBitmap(set);
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(pool.IdleCount(), 1u);
  pool.ReleaseBitmap(set);  // a cleared reference is ignored
  EXPECT_EQ(pool.IdleCount(), 1u);

  set = pool.AcquireBitmap();
  EXPECT_EQ(set.get(), address);
  // An acquired set is empty in the sense that no record is included; its old size remains, so a
  // taker must call SetSize for its own range. The 157 words of 5000 records take 628 bytes,
  // rounded up to 768.
  EXPECT_EQ(set->Size(), 5000);
  EXPECT_EQ(set->AllocatedBytes(), 768u);
  EXPECT_EQ(set->CountIncluded(), 0);
  EXPECT_EQ(pool.IdleCount(), 0u);
  pool.ReleaseBitmap(set);
}

TEST(RecordsBitmapStack, HoldsAtMost64IdleSets) {
  TRecordsBitmapStack pool;
  std::vector<std::unique_ptr<TRecordsBitmap>> sets;
  for (int i = 0; i < 65; ++i) sets.push_back(pool.AcquireBitmap());
  for (auto& set : sets) pool.ReleaseBitmap(set);
  EXPECT_EQ(pool.IdleCount(), 64u);
  // The 65th set is not kept by the pool, but its reference is cleared like the others.
  for (auto& set : sets) EXPECT_EQ(set, nullptr);
  pool.Clear();
  EXPECT_EQ(pool.IdleCount(), 0u);
}

TEST(RecordsBitmapStack, ConcurrentAcquireAndRelease) {
  TRecordsBitmapStack pool;
  std::vector<std::thread> threads;
  // Each thread writes its own element, so no lock is needed. With vector<bool> neighbouring
  // elements could share a byte and the writes would race.
  std::vector<int> dirty(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the thread
    // runs.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 500; ++round) {
        std::unique_ptr<TRecordsBitmap> a = pool.AcquireBitmap();
        std::unique_ptr<TRecordsBitmap> b = pool.AcquireBitmap();
        if (a->CountIncluded() != 0 || b->CountIncluded() != 0) ++dirty[t];
        // The sets go back with bits set and with differing sizes, so a set handed out uncleared
        // would show up in a later round's count.
        a->SetSize(100 + t);
        a->IncludeAll();
        b->SetSize(50);
        b->Include(7);
        pool.ReleaseBitmap(a);
        pool.ReleaseBitmap(b);
      }
    });
  }
  // Joining first makes the counters and the pool's idle count final before they are read.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(dirty[t], 0);
  EXPECT_LE(pool.IdleCount(), 64u);
  // Each thread holds two sets at once, so at least two must exist, and all have been released by
  // now.
  EXPECT_GE(pool.IdleCount(), 2u);
}

// A pooled work set goes back to the process-wide pool also when the work raises, and the
// next taker gets it empty with its allocation kept.
TEST(PooledRecordsBitmap, GoesBackToThePoolWhenTheWorkRaises) {
  // The pool is shared by the whole process; emptying it makes the idle counts below independent
  // of earlier tests.
  RecordsBitmapStack().Clear();
  TRecordsBitmap* address = nullptr;
  EXPECT_THROW(
      {
        TPooledRecordsBitmap work;
        work->SetSize(5000);
        (*work).IncludeAll();
        address = &*work;
        throw std::runtime_error("work failed");
      },
      std::runtime_error);
  // Unwinding destroyed the holder before the exception was caught, so its set is already back.
  EXPECT_EQ(RecordsBitmapStack().IdleCount(), 1u);
  {
    TPooledRecordsBitmap next;
    // The same address proves that the set was reused rather than newly made.
    EXPECT_EQ(&*next, address);
    EXPECT_EQ(next->CountIncluded(), 0);
    EXPECT_EQ(next->AllocatedBytes(), 768u);
    EXPECT_EQ(RecordsBitmapStack().IdleCount(), 0u);
  }
  EXPECT_EQ(RecordsBitmapStack().IdleCount(), 1u);
  RecordsBitmapStack().Clear();
}

}  // namespace
}  // namespace vellum
