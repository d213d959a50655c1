// Sixteen threads on one in-memory file and on the registry at once. Meant for the sanitizer
// build as much as for the results: a race or a lock order fault shows there.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/storage/files/FileHandler.h"
#include "engine/storage/files/FileLayerFixture.h"
#include "engine/support/EngineError.h"

namespace vellum {
namespace {

using testing::FileLayerTest;

constexpr int kThreads = 16;
constexpr int kRecordsPerThread = 300;
constexpr int32_t kRecordSize = 64;

struct TRecord {
  int32_t thread;
  int32_t serial;
  uint8_t fill[kRecordSize - 8];
};
static_assert(sizeof(TRecord) == kRecordSize);

TRecord MakeRecord(int thread, int serial) {
  TRecord record{thread, serial, {}};
  std::memset(record.fill, (thread * 31 + serial) & 0xFF, sizeof(record.fill));
  return record;
}

class FileLayerThreadsTest : public FileLayerTest {};

TEST_F(FileLayerThreadsTest, NoWriteIsLostAndTheRegistryHoldsTogether) {
  {
    TFileHandler creator("Memory/shared.dat", true, false, false);
    creator.Create();
  }
  std::atomic<int> failures{0};
  std::atomic<int> regionHolders[8] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        TFileHandler shared("memory/SHARED.dat", true, false, false);
        shared.Open();
        const std::string own = "Memory/own" + std::to_string(t) + ".dat";
        const std::string disk = folder_.Path("disk" + std::to_string(t) + ".dat");
        for (int i = 0; i < kRecordsPerThread; ++i) {
          // Appends: the seek to the end and the write are one step under the file lock.
          const TRecord record = MakeRecord(t, i);
          shared.EnterFileLock();
          shared.Seek(kSeekFromEnd, 0);
          shared.Write(&record, kRecordSize);
          shared.LeaveFileLock();

          // Region locks: whoever holds a region holds it alone.
          const int region = (t + i) % 8;
          if (shared.LockRegion(true, 0xFFFFFF00 + region, 1)) {
            if (regionHolders[region].fetch_add(1) != 0) failures.fetch_add(1);
            regionHolders[region].fetch_sub(1);
            if (!shared.LockRegion(false, 0xFFFFFF00 + region, 1)) failures.fetch_add(1);
          }

          // Registry traffic of the thread's own files, in memory and on disk.
          if (i % 10 == 0) {
            TFileHandler mine(i % 20 == 0 ? own : disk, i % 20 == 0, true, false);
            mine.Create();
            mine.Write(&record, kRecordSize);
            mine.Close();
            mine.Open();
            TRecord back{};
            mine.Read(&back, kRecordSize, false);
            if (std::memcmp(&back, &record, kRecordSize) != 0) failures.fetch_add(1);
            mine.Close();
            mine.Delete();
            if (mine.Exists()) failures.fetch_add(1);
          }
        }
        shared.Close();
      } catch (const EVellumEngineError& error) {
        ADD_FAILURE() << "thread " << t << ": " << error.what();
        failures.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  TFileHandler check("Memory/shared.dat", true, true, false);
  check.Open();
  ASSERT_EQ(check.GetSize(), int64_t{kThreads} * kRecordsPerThread * kRecordSize);
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kRecordsPerThread, false));
  std::vector<int> lastSerial(kThreads, -1);
  for (int n = 0; n < kThreads * kRecordsPerThread; ++n) {
    TRecord record{};
    check.Read(&record, kRecordSize, false);
    ASSERT_GE(record.thread, 0);
    ASSERT_LT(record.thread, kThreads);
    ASSERT_GE(record.serial, 0);
    ASSERT_LT(record.serial, kRecordsPerThread);
    const TRecord expected = MakeRecord(record.thread, record.serial);
    ASSERT_EQ(std::memcmp(&record, &expected, kRecordSize), 0) << "torn record " << n;
    EXPECT_FALSE(seen[record.thread][record.serial]);
    seen[record.thread][record.serial] = true;
    // Each thread's appends land in its own order.
    EXPECT_GT(record.serial, lastSerial[record.thread]);
    lastSerial[record.thread] = record.serial;
  }
  // Only the shared file remains: every thread's own files were deleted.
  EXPECT_EQ(Registry().Count(), 1u);
}

}  // namespace
}  // namespace vellum
