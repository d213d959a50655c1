// The BLOB file's lock regions: a reader's slot keeps every writer out, between two openers
// of one process and between two processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/storage/blob/BlobFile.h"
#include "engine/storage/blob/BlobTestSupport.h"
#include "engine/storage/files/FileList.h"

namespace vellum {
namespace {

using testing::TBlobTestTable;

// Few, short attempts so that a refusal is quick.
void QuickLocks(TBlobFile& file) {
  file.SetLockAttempts(3, 1);
}

TEST(BlobLock, ReadSlotsAndTheWriteRegionExcludeEachOther) {
  StartFileList();
  for (bool inMemory : {true, false}) {
    SCOPED_TRACE(inMemory ? "in memory" : "on disk");
    const std::string name = inMemory ? std::string("bloblock.BLB")
                                      : (std::filesystem::temp_directory_path() /
                                         ("bloblock-" + std::to_string(::getpid()) + ".BLB"))
                                            .string();
    TBlobTestTable table;
    {
      TBlobFile creator(table, name, inMemory);
      creator.Create();
      creator.WriteBlobHeader(false);
    }
    TBlobFile first(table, name, inMemory);
    TBlobFile second(table, name, inMemory);
    first.Open();
    second.Open();
    QuickLocks(first);
    QuickLocks(second);

    const int32_t slot = first.LockBlobRead();
    ASSERT_GE(slot, 1);
    ASSERT_LE(slot, kBlobReadSlots);
    EXPECT_FALSE(second.LockBlobWrite());
    const int32_t otherSlot = second.LockBlobRead();  // readers share the file
    EXPECT_GE(otherSlot, 1);
    EXPECT_NE(otherSlot, slot);
    EXPECT_TRUE(second.UnlockBlobRead(otherSlot));
    EXPECT_TRUE(first.UnlockBlobRead(slot));
    EXPECT_FALSE(first.UnlockBlobRead(slot));  // nothing left to release

    ASSERT_TRUE(second.LockBlobWrite());
    EXPECT_EQ(first.LockBlobRead(), 0);
    EXPECT_FALSE(first.LockBlobWrite());
    EXPECT_TRUE(second.UnlockBlobWrite());
    const int32_t again = first.LockBlobRead();
    EXPECT_GE(again, 1);
    EXPECT_TRUE(first.UnlockBlobRead(again));

    first.Close();
    second.Close();
    FileList()->DeleteFile(name, inMemory);
  }
}

// One byte through a pipe, so the two processes take turns.
void Send(int fd, char c) {
  ASSERT_EQ(::write(fd, &c, 1), 1);
}
char Receive(int fd) {
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : '\0';
}

TEST(BlobLock, AReadSlotBlocksTheWriteRegionOfAnotherProcess) {
  StartFileList();
  const std::string name = (std::filesystem::temp_directory_path() /
                            ("bloblock2-" + std::to_string(::getpid()) + ".BLB"))
                               .string();
  {
    TBlobTestTable table;
    TBlobFile creator(table, name, false);
    creator.Create();
    creator.WriteBlobHeader(false);
    creator.Close();  // the disk file object leaves the registry with its last handle
  }
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the file on its own descriptor, so its locks are another owner's.
    ::close(toChild[1]);
    ::close(toParent[0]);
    int result = 0;
    try {
      TBlobTestTable table;
      TBlobFile file(table, name, false);
      file.Open();
      QuickLocks(file);
      if (Receive(toChild[0]) != 'R') result |= 1;
      // The parent holds a read slot: no write region, but a slot of our own.
      if (file.LockBlobWrite()) result |= 2;
      const int32_t slot = file.LockBlobRead();
      if (slot == 0 || !file.UnlockBlobRead(slot)) result |= 4;
      Send(toParent[1], 'T');
      if (Receive(toChild[0]) != 'U') result |= 1;
      // The parent let go of its slot.
      if (!file.LockBlobWrite()) result |= 8;
      Send(toParent[1], 'W');
      if (Receive(toChild[0]) != 'D') result |= 1;
      if (!file.UnlockBlobWrite()) result |= 16;
      file.Close();
    } catch (...) {
      result |= 32;
    }
    ::_exit(result);
  }
  ::close(toChild[0]);
  ::close(toParent[1]);
  TBlobTestTable table;
  TBlobFile file(table, name, false);
  file.Open();
  QuickLocks(file);
  const int32_t slot = file.LockBlobRead();
  ASSERT_GE(slot, 1);
  Send(toChild[1], 'R');
  EXPECT_EQ(Receive(toParent[0]), 'T');
  EXPECT_TRUE(file.UnlockBlobRead(slot));
  Send(toChild[1], 'U');
  EXPECT_EQ(Receive(toParent[0]), 'W');
  // The child holds the write region now: no read slot here.
  EXPECT_EQ(file.LockBlobRead(), 0);
  Send(toChild[1], 'D');
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 protocol, 2 write granted over a read slot, "
                                       "4 no read slot, 8 write refused, 16 unlock, 32 raised";
  const int32_t after = file.LockBlobRead();
  EXPECT_GE(after, 1);
  EXPECT_TRUE(file.UnlockBlobRead(after));
  file.Close();
  ::close(toChild[1]);
  ::close(toParent[0]);
  std::filesystem::remove(name);
}

}  // namespace
}  // namespace vellum
