/*
 * Runs TPhysicalFile against real files in a scratch folder, comparing what the object reports
 * with what the disk holds. Handles opened on one object share its descriptor and position, while
 * a second object on the same path gets a descriptor of its own, which is how the sharing and
 * locking tests create conflicts inside one process. The last lock test forks, so that the
 * conflict also crosses a process boundary. Failures come back as negative results, either a
 * negated engine code or plain -1, so a handle is usable only when it is above 0.
 */
#include "engine/storage/files/PhysicalFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "engine/storage/files/FileLayerFixture.h"
#include "engine/support/ErrorCodes.h"

namespace vellum {
namespace {

using testing::Pattern;
using testing::ReadDiskFile;
using testing::TScratchFolder;
using testing::WriteDiskFile;

// The codes are written as numbers, so renumbering a constant fails here. An errno of 0 still maps
// to a failure, 11047, the same as EIO and ENOSPC. The mapping returns positive codes; OpenHandle
// and CreateNew hand them out negated.
TEST(PhysicalFile, ErrnoMapsToEngineCodes) {
  const std::pair<int, int32_t> cases[] = {
      {ENOENT, 11010}, {ENOTDIR, 11010}, {EMFILE, 11012},  {ENFILE, 11012},      {EACCES, 11013},
      {EPERM, 11013},  {EBUSY, 11013},   {ETXTBSY, 11013}, {EWOULDBLOCK, 11013}, {EBADF, 11014},
      {ENOMEM, 11016}, {ENODEV, 11023},  {ENXIO, 11023},   {EXDEV, 11025},       {EIO, 11047},
      {ENOSPC, 11047}, {0, 11047},
  };
  for (const auto& [error, code] : cases) EXPECT_EQ(OSErrorToEngineCode(error), code) << error;
}

TEST(PhysicalFile, OpenRefusesWhatIsNotAnOrdinaryFile) {
  TScratchFolder folder;
  TPhysicalFile missing(folder.Path("none.dat"), false, false);
  EXPECT_EQ(missing.OpenHandle(), -VELLUM_OSENOENT);
  TPhysicalFile underFile(folder.Path("none.dat/x"), false, false);
  EXPECT_EQ(underFile.OpenHandle(), -VELLUM_OSENOENT);
  std::filesystem::create_directory(folder.Path("dir"));
  // A directory exists, so it is reported as access refused and not as missing. Neither failed
  // attempt may leave a handle counted or a descriptor open.
  TPhysicalFile directory(folder.Path("dir"), false, false);
  EXPECT_EQ(directory.OpenHandle(), -VELLUM_OSEACCES);
  EXPECT_EQ(directory.CreateNew(), -VELLUM_OSEACCES);
  EXPECT_EQ(directory.HandleCount(), 0);
  EXPECT_EQ(directory.Descriptor(), -1);
}

TEST(PhysicalFile, ReadOnlyAttributeOpensForReadingOnly) {
  TScratchFolder folder;
  const std::string path = folder.Path("ro.dat");
  WriteDiskFile(path, Pattern(100, 1));
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);

  // Nothing in the constructor arguments asks for reading only: the object takes that from the
  // file's mode when it opens.
  TPhysicalFile file(path, false, false);
  const int32_t h = file.OpenHandle();
  ASSERT_GT(h, 0);
  EXPECT_TRUE(file.ReadOnly());
  EXPECT_TRUE(file.ReadOnlyAttribute());
  const auto data = Pattern(10, 2);
  EXPECT_EQ(file.WriteData(h, data.data(), 10), -1);
  std::vector<uint8_t> back(100);
  // All 100 bytes arrive without a seek, so the refused write did not move the position.
  EXPECT_EQ(file.ReadData(h, back.data(), 100), 100);
  EXPECT_EQ(back, Pattern(100, 1));
  // A create would empty it: refused like the open for writing.
  file.ReleaseHandle(h);
  EXPECT_EQ(file.CreateNew(), -VELLUM_OSEACCES);
  EXPECT_EQ(ReadDiskFile(path).size(), 100u);
}

TEST(PhysicalFile, HandlesShareOnePositionAndZeroByteWritesTruncate) {
  TScratchFolder folder;
  const std::string path = folder.Path("a.dat");
  TPhysicalFile file(path, false, false);
  const int32_t a = file.CreateNew();
  const int32_t b = file.OpenHandle();
  ASSERT_EQ(a, 1);
  ASSERT_EQ(b, 2);
  // Kept to show later that releasing one of two handles neither closes nor reopens the
  // descriptor.
  const int fd = file.Descriptor();
  const auto data = Pattern(1000, 3);
  ASSERT_EQ(file.WriteData(a, data.data(), 1000), 1000);
  EXPECT_EQ(file.SeekData(b, kSeekFromCurrent, 0), 1000);
  // The write through a left the shared position at 1000. Moving b to 400 leaves a 1000 - 400 =
  // 600 bytes to read, and after those it is at the end and gets 0.
  EXPECT_EQ(file.SeekData(b, kSeekFromStart, 400), 400);
  std::vector<uint8_t> back(1000);
  EXPECT_EQ(file.ReadData(a, back.data(), 1000), 600);  // a reads from b's seek
  EXPECT_EQ(file.ReadData(a, back.data(), 10), 0);
  // A seek before the start fails here, whereas TMemoryFile accepts a negative position and
  // refuses the write that follows.
  EXPECT_EQ(file.SeekData(a, kSeekFromStart, -1), -1);

  file.SeekData(a, kSeekFromStart, 250);
  EXPECT_EQ(file.WriteData(a, nullptr, 0), 0);
  EXPECT_EQ(file.GetSize(), 250);
  EXPECT_TRUE(file.FlushData(a));

  // Only the last handle closes the descriptor.
  file.ReleaseHandle(a);
  EXPECT_EQ(file.Descriptor(), fd);
  file.ReleaseHandle(b);
  EXPECT_EQ(file.Descriptor(), -1);
  EXPECT_EQ(file.ReadData(b, back.data(), 1), -1);
  EXPECT_EQ(ReadDiskFile(path), std::vector<uint8_t>(data.begin(), data.begin() + 250));
}

TEST(PhysicalFile, TemporaryFilesLeaveNoNameBehind) {
  TScratchFolder folder;
  const std::string path = folder.Path("tmp.dat");
  TPhysicalFile file(path, true, true);
  const int32_t h = file.CreateNew();
  ASSERT_GT(h, 0);
  // The name is gone while the handle is still open. The data stays reachable through the
  // descriptor, because the system keeps an unlinked file until its last descriptor closes.
  EXPECT_FALSE(std::filesystem::exists(path));
  const auto data = Pattern(300, 4);
  ASSERT_EQ(file.WriteData(h, data.data(), 300), 300);
  file.SeekData(h, kSeekFromStart, 0);
  std::vector<uint8_t> back(300);
  EXPECT_EQ(file.ReadData(h, back.data(), 300), 300);
  EXPECT_EQ(back, data);
  // Removing succeeds even though the name has already gone.
  EXPECT_EQ(file.Remove(), 0);
  file.ReleaseHandle(h);

  // An existing file opened as temporary goes when it is closed.
  const std::string kept = folder.Path("kept.dat");
  WriteDiskFile(kept, data);
  TPhysicalFile opened(kept, false, true);
  const int32_t k = opened.OpenHandle();
  ASSERT_GT(k, 0);
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_EQ(opened.GetSize(), 300);
}

TEST(PhysicalFile, SharingBetweenDescriptors) {
  TScratchFolder folder;
  const std::string path = folder.Path("a.dat");
  const auto data = Pattern(500, 5);
  WriteDiskFile(path, data);

  struct Case {
    bool firstExclusive;
    bool secondExclusive;
    bool secondOpens;
  };
  // Only two shared opens can coexist; an exclusive one on either side refuses the second.
  const Case cases[] = {
      {false, false, true}, {true, false, false}, {false, true, false}, {true, true, false}};
  for (const Case& c : cases) {
    // Both objects live for one round only, so the locks of one case are gone before the next
    // opens the same path.
    TPhysicalFile first(path, c.firstExclusive, false);
    TPhysicalFile second(path, c.secondExclusive, false);
    ASSERT_GT(first.OpenHandle(), 0);
    const int32_t result = second.OpenHandle();
    EXPECT_EQ(result > 0, c.secondOpens) << c.firstExclusive << c.secondExclusive;
    if (!c.secondOpens) {
      EXPECT_EQ(result, -VELLUM_OSEACCES);
    }
  }

  // A create is unshared, and a file held by another descriptor keeps its content.
  TPhysicalFile holder(path, false, false);
  ASSERT_GT(holder.OpenHandle(), 0);
  TPhysicalFile creator(path, true, false);
  // The refusal has to come before any truncation, or the holder would lose its 500 bytes.
  EXPECT_EQ(creator.CreateNew(), -VELLUM_OSEACCES);
  EXPECT_EQ(ReadDiskFile(path), data);
}

TEST(PhysicalFile, RegionLocksConflictWithinAndAcrossDescriptors) {
  TScratchFolder folder;
  const std::string path = folder.Path("a.dat");
  WriteDiskFile(path, Pattern(10, 6));
  TPhysicalFile file(path, false, false);
  const int32_t a = file.OpenHandle();
  ASSERT_GT(a, 0);
  ASSERT_GT(file.OpenHandle(), 0);
  TPhysicalFile other(path, false, false);
  ASSERT_GT(other.OpenHandle(), 0);

  // Lock bytes sit far above the data, at the top of a 4 GB range.
  const int64_t top = 0xFFFFFFF0;
  // Covers top to top + 3, so top + 4 is the first free byte. The file has only 10 bytes; a region
  // need not lie inside the data.
  ASSERT_TRUE(file.LockRegion(top, 4));
  EXPECT_FALSE(file.LockRegion(top + 3, 1));   // the object's own list
  EXPECT_FALSE(other.LockRegion(top + 3, 1));  // the system's lock
  EXPECT_TRUE(other.LockRegion(top + 4, 1));
  // This object's own list has no entry for top + 4, so the refusal must come from the system's
  // lock held by the other descriptor.
  EXPECT_FALSE(file.LockRegion(top + 4, 1));
  EXPECT_FALSE(file.UnlockRegion(top, 3));
  EXPECT_TRUE(file.UnlockRegion(top, 4));
  // Succeeds only if the exact unlock also reached the system; the attempt with length 3 released
  // nothing.
  EXPECT_TRUE(other.LockRegion(top, 4));
  EXPECT_FALSE(file.LockRegion(top, 1));

  // Closing the last handle releases the system's locks with the descriptor.
  other.ReleaseHandle(1);
  // The five bytes span both regions the other object held, 4 at top and 1 at top + 4, so both
  // must be gone.
  EXPECT_TRUE(file.LockRegion(top, 5));
  EXPECT_FALSE(file.LockRegion(0, 0));
}

// Runs `child` in a forked process; its result is the exit status (0 is success).
int RunInChild(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  // _exit ends the child without running the test program's exit handlers or flushing output
  // buffers copied from the parent.
  if (pid == 0) ::_exit(child());
  int status = 0;
  // A child killed by a signal gives -1, which no exit status can equal.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(PhysicalFile, AnotherProcessWaitsForNothingAndGetsTheRegionOnceReleased) {
  TScratchFolder folder;
  const std::string path = folder.Path("shared.dat");
  WriteDiskFile(path, Pattern(10, 7));
  TPhysicalFile file(path, false, false);
  ASSERT_GT(file.OpenHandle(), 0);
  ASSERT_TRUE(file.LockRegion(1000, 10));

  // The child opens its own object to get a separate descriptor, and reports by exit status
  // because a failed expectation there would not reach the parent: 0 is granted, 1 refused, 2
  // could not open. Its lock ends with the process, so one attempt does not block the next.
  const auto tryLock = [&path](int64_t offset, int64_t length) {
    return RunInChild([&] {
      TPhysicalFile mine(path, false, false);
      if (mine.OpenHandle() <= 0) return 2;
      return mine.LockRegion(offset, length) ? 0 : 1;
    });
  };
  // The parent holds 1000 to 1009: byte 1009 is refused and 1010 is free.
  EXPECT_EQ(tryLock(1009, 1), 1);
  EXPECT_EQ(tryLock(1010, 5), 0);
  ASSERT_TRUE(file.UnlockRegion(1000, 10));
  EXPECT_EQ(tryLock(1000, 10), 0);
}

}  // namespace
}  // namespace vellum
