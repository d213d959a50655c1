/*
 * Checks a file handler against in-memory and disk files, often by running the same steps once for
 * each. Opening a handler gives it a file object plus a handle number of its own, and handlers
 * open on the same name share that object, so handle counts and region locks are seen through each
 * of them. Failures are expected as engine errors, whose code and table name are compared, while
 * short reads are accepted only when the caller asks for that. The last case stops the file list
 * before it uses a handler.
 */
#include "engine/storage/files/FileHandler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "engine/storage/files/FileLayerFixture.h"
#include "engine/storage/files/MemoryFile.h"
#include "engine/storage/files/PhysicalFile.h"
#include "engine/support/EngineError.h"

namespace vellum {
namespace {

using testing::FileLayerTest;
using testing::Pattern;
using testing::WriteDiskFile;

// The code and table name of the engine error `action` raises; 0 when it raises none.
template <class Action>
std::pair<int32_t, std::string> Raised(Action&& action) {
  // Only engine errors are turned into a result; another exception type passes through and fails
  // the test that called.
  try {
    action();
  } catch (const EVellumEngineError& error) {
    return {error.ErrorCode, error.ErrorTableName};
  }
  return {0, std::string()};
}

class FileHandlerTest : public FileLayerTest {};

TEST_F(FileHandlerTest, OpenOfAMissingFileRaises11010WithTheFileName) {
  // The same name is tried as a memory file and as a disk file, and both must give the same code.
  for (const bool inMemory : {true, false}) {
    const std::string name = folder_.Path("missing.dat");
    TFileHandler handler(name, inMemory, false, false);
    const auto [code, table] = Raised([&] { handler.Open(); });
    EXPECT_EQ(code, VELLUM_OSENOENT);
    EXPECT_EQ(table, name);
    EXPECT_FALSE(handler.IsOpen);
    EXPECT_EQ(handler.Handle, 0);
  }
  // Refused before any file is touched: nothing entered the registry.
  EXPECT_EQ(Registry().Count(), 0u);
}

TEST_F(FileHandlerTest, LifecycleThroughTheRegistry) {
  for (const bool inMemory : {true, false}) {
    const std::string name = folder_.Path(inMemory ? "m.dat" : "d.dat");
    {
      // The inner block ends the writer's life before the reader opens, so the content must
      // outlast the handler that wrote it.
      TFileHandler writer(name, inMemory, true, false);
      writer.Create();
      EXPECT_TRUE(writer.IsOpen);
      // The first handle of a new file object is 1, which leaves 0 free to mean "not open".
      EXPECT_EQ(writer.Handle, 1);
      const auto data = Pattern(5000, 1);
      writer.Write(data.data(), 5000);
      writer.Flush();
      // The write left the position at 5000, so it is moved to 100 to give GetSize a position it
      // could disturb.
      EXPECT_EQ(writer.Seek(kSeekFromStart, 100), 100);
      EXPECT_EQ(writer.GetSize(), 5000);
      EXPECT_EQ(writer.Seek(kSeekFromCurrent, 0), 100);  // GetSize keeps the position
      writer.Close();
      EXPECT_FALSE(writer.IsOpen);
      EXPECT_EQ(writer.Handle, 0);
      EXPECT_EQ(writer.File, nullptr);
      writer.Close();  // closing twice is harmless
    }
    TFileHandler reader(name, inMemory, false, false);
    EXPECT_TRUE(reader.Exists());
    reader.Open();
    // Kept for the comparison after the second handler has gone: the shared object must survive
    // that close.
    const TAbstractFile* file = reader.File;
    const int32_t handle = reader.Handle;
    reader.Open();  // already open: nothing happens
    EXPECT_EQ(reader.Handle, handle);
    std::vector<uint8_t> back(5000);
    EXPECT_EQ(reader.Read(back.data(), 5000, false), 5000);
    EXPECT_EQ(back, Pattern(5000, 1));
    {
      // A handler destroyed while open gives its handle back.
      TFileHandler second(name, inMemory, false, false);
      // This open joins the reader's file object, raising its count to 2; the destructor at the
      // end of the block brings it back to 1.
      second.Open();
      EXPECT_EQ(reader.File->HandleCount(), 2);
    }
    EXPECT_EQ(reader.File->HandleCount(), 1);
    EXPECT_EQ(reader.File, file);
    reader.Close();
  }
}

TEST_F(FileHandlerTest, ShortReadsAndFailedWritesRaise) {
  TFileHandler handler("short.dat", true, false, false);
  std::vector<uint8_t> buffer(100);
  // On a handler that was never opened, reads and writes raise, even with short reads allowed,
  // while Seek, GetSize and LockRegion just answer 0 or false.
  EXPECT_EQ(Raised([&] { handler.Read(buffer.data(), 1, true); }).first, VELLUM_READERR);
  EXPECT_EQ(Raised([&] { handler.Write(buffer.data(), 1); }).first, VELLUM_WRITEERR);
  EXPECT_EQ(handler.Seek(kSeekFromStart, 5), 0);
  EXPECT_EQ(handler.GetSize(), 0);
  EXPECT_FALSE(handler.LockRegion(true, 0, 1));

  handler.Create();
  handler.Write(buffer.data(), 40);
  // With 40 bytes written, only 10 remain after position 30. A read of 20 therefore raises when
  // the last argument is false and returns 10 when it is true.
  handler.Seek(kSeekFromStart, 30);
  const auto [code, table] = Raised([&] { handler.Read(buffer.data(), 20, false); });
  EXPECT_EQ(code, VELLUM_READERR);
  EXPECT_EQ(table, "short.dat");
  // Set again because the failed read may have moved the position.
  handler.Seek(kSeekFromStart, 30);
  EXPECT_EQ(handler.Read(buffer.data(), 20, true), 10);
  EXPECT_EQ(handler.Read(buffer.data(), 20, true), 0);  // at the end
  // Allowing short reads does not excuse a negative count.
  EXPECT_EQ(Raised([&] { handler.Read(buffer.data(), -1, true); }).first, VELLUM_READERR);

  // Past what an in-memory file can address: its own code, and nothing changes.
  handler.Seek(kSeekFromStart, kMemoryFileMaxSize - 5);
  // Starting 5 bytes below the limit, a write of 10 would end 5 bytes beyond it.
  EXPECT_EQ(Raised([&] { handler.Write(buffer.data(), 10); }).first, VELLUM_OSEINVMEM);
  handler.Seek(kSeekFromStart, -1);
  EXPECT_EQ(Raised([&] { handler.Write(buffer.data(), 10); }).first, VELLUM_WRITEERR);
  // Neither the far seek nor the two refused writes changed the size from 40.
  EXPECT_EQ(handler.GetSize(), 40);

  // A zero-byte write truncates.
  handler.Seek(kSeekFromStart, 0);
  // The cut is made at the current position, hence the seek to 0 first.
  handler.Write(nullptr, 0);
  EXPECT_EQ(handler.GetSize(), 0);
}

// Whether another thread can take the file object's guard (the guard is re-entrant, so the
// thread that holds it would always get it again).
bool GuardFreeElsewhere(TAbstractFile* file) {
  bool free = false;
  std::thread other([&] {
    // The probing thread must also do the unlocking, because a mutex may be released only by the
    // thread that holds it.
    free = file->Guard().try_lock();
    if (free) file->Guard().unlock();
  });
  // Joining first makes the other thread's write to the flag visible here and keeps the captured
  // local alive while it is used.
  other.join();
  return free;
}

TEST_F(FileHandlerTest, PositionedTransfersCheckTheSeekAndAlwaysReleaseTheGuard) {
  for (const bool inMemory : {true, false}) {
    SCOPED_TRACE(inMemory ? "in memory" : "on disk");
    const std::string name = folder_.Path(inMemory ? "m.dat" : "d.dat");
    TFileHandler handler(name, inMemory, false, false);
    handler.Create();
    const auto data = Pattern(50, 3);
    // Writing 50 bytes at offset 100 of an empty file makes it 150 long.
    handler.WriteAt(100, data.data(), 50);
    EXPECT_EQ(handler.GetSize(), 150);
    std::vector<uint8_t> buffer(50);
    EXPECT_EQ(handler.ReadAt(100, buffer.data(), 50, false), 50);
    EXPECT_EQ(buffer, data);
    // Bytes 140 to 149 are all that is left, so 10 of the 20 arrive; the strict read of the same
    // range raises.
    EXPECT_EQ(handler.ReadAt(140, buffer.data(), 20, true), 10);
    EXPECT_EQ(Raised([&] { handler.ReadAt(140, buffer.data(), 20, false); }),
              std::make_pair(int32_t(VELLUM_READERR), name));
    // The read above left by an exception, which is the path where a guard could stay held.
    EXPECT_TRUE(GuardFreeElsewhere(handler.File));
    handler.WriteAt(120, nullptr, 0);  // sets the end there
    EXPECT_EQ(handler.GetSize(), 120);
    // The remaining steps need the system's own seek and write errors, so they run for the disk
    // file only.
    if (inMemory) continue;

    // A seek the system refuses: nothing is transferred, and the guard is free again.
    EXPECT_EQ(Raised([&] { handler.ReadAt(-1, buffer.data(), 10, true); }).first, VELLUM_READERR);
    EXPECT_TRUE(GuardFreeElsewhere(handler.File));
    EXPECT_EQ(Raised([&] { handler.WriteAt(-1, data.data(), 10); }).first, VELLUM_WRITEERR);
    EXPECT_TRUE(GuardFreeElsewhere(handler.File));
    EXPECT_EQ(handler.GetSize(), 120);

    // A write that fails in the file layer raises through WriteAt, guard released, with the
    // system's reason and the file.
    for (const TWriteFault fault : {TWriteFault::Fail, TWriteFault::NoSpace}) {
      SetWriteFaultHook([fault](std::string_view) { return fault; });
      std::string message;
      int32_t code = 0;
      // Caught by hand because Raised gives back only the code and table name, and the full
      // message is compared here.
      try {
        handler.WriteAt(0, data.data(), 10);
      } catch (const EVellumEngineError& error) {
        code = error.ErrorCode;
        message = error.what();
      }
      // The hook is not tied to this handler, so it is removed before anything else writes.
      SetWriteFaultHook(nullptr);
      EXPECT_EQ(code, VELLUM_WRITEERR);
      EXPECT_EQ(message, "Vellum Engine Error # 9218 Error writing to the table '" + name + "': " +
                             (fault == TWriteFault::Fail ? "Input/output error"
                                                         : "No space left on device") +
                             " (" + name + ")");
    }
    EXPECT_TRUE(GuardFreeElsewhere(handler.File));
    // The range 100 to 119 ends exactly at the size of 120, so even a strict read gets all 20
    // bytes, the first 20 of the pattern.
    EXPECT_EQ(handler.ReadAt(100, buffer.data(), 20, false), 20);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 20, buffer.begin()));
  }
}

TEST_F(FileHandlerTest, FailingFlushRaises9218) {
  // A disk file whose descriptor is gone reports the flush as failed.
  const std::string path = folder_.Path("f.dat");
  TFileHandler handler(path, false, false, false);
  handler.Create();
  TFileHandler stale(path, false, false, false);
  // Filled in by hand instead of through Open, so it points at the real file object but carries a
  // handle unknown to it.
  stale.File = handler.File;
  stale.Handle = handler.Handle + 100;  // a number the file never gave out
  EXPECT_EQ(Raised([&] { stale.Flush(); }).first, VELLUM_WRITEERR);
  // Detached before its destructor runs, so that it has no handle to give back; the real handler
  // must still flush afterwards.
  stale.File = nullptr;
  stale.Handle = 0;
  handler.Flush();
}

TEST_F(FileHandlerTest, RegionLocksGoThroughTheSharedObject) {
  for (const bool inMemory : {true, false}) {
    const std::string name = folder_.Path(inMemory ? "locks.dat" : "disk-locks.dat");
    TFileHandler a(name, inMemory, false, false);
    a.Create();
    a.Close();
    a.Open();
    TFileHandler b(name, inMemory, false, false);
    b.Open();
    // The steps below make sense only if both handlers share one object, so the test stops here
    // otherwise.
    ASSERT_EQ(a.File, b.File);
    EXPECT_TRUE(a.LockRegion(true, 0xFFFFFFFE, 1));
    EXPECT_FALSE(b.LockRegion(true, 0xFFFFFFFE, 1));  // another handle of the same file
    // This range covers 0xFFFFFFFD and 0xFFFFFFFE, and the second is already locked; overlap is
    // refused even to the handler that took the lock.
    EXPECT_FALSE(a.LockRegion(true, 0xFFFFFFFD, 2));
    // A release must match the locked range: length 2 does not free a lock of length 1, which is
    // still there for the next line to release.
    EXPECT_FALSE(b.LockRegion(false, 0xFFFFFFFE, 2));
    EXPECT_TRUE(b.LockRegion(false, 0xFFFFFFFE, 1));  // regions are the file's, not a handle's
    EXPECT_TRUE(b.LockRegion(true, 0xFFFFFFFE, 1));
    // Now the lock taken through b keeps a out, although a held the region first.
    EXPECT_FALSE(a.LockRegion(true, 0xFFFFFFFE, 1));
  }
}

TEST_F(FileHandlerTest, RenameDeleteAndReadOnlyAttribute) {
  const std::string path = folder_.Path("r.dat");
  TFileHandler handler(path, false, false, false);
  handler.Create();
  // Renaming and deleting are both refused while the handler is open, so it is closed before they
  // are tried again.
  EXPECT_EQ(Raised([&] { handler.Rename(path + ".x"); }).first, VELLUM_OSEACCES);
  EXPECT_EQ(Raised([&] { handler.Delete(); }).first, VELLUM_OSEACCES);
  handler.Close();
  handler.Rename(path + ".x");
  // The handler follows the rename, so the Delete below removes the new name.
  EXPECT_EQ(handler.FileName, path + ".x");
  EXPECT_TRUE(std::filesystem::exists(path + ".x"));
  handler.Delete();
  EXPECT_FALSE(handler.Exists());
  EXPECT_EQ(Raised([&] { handler.Delete(); }).first, VELLUM_OSENOENT);

  WriteDiskFile(path, Pattern(10, 2));
  // The owner keeps read permission only, so Open has to settle for read access and report it
  // through both flags.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  TFileHandler reader(path, false, false, false);
  reader.Open();
  EXPECT_TRUE(reader.ReadOnly);
  EXPECT_TRUE(reader.ReadOnlyAttribute);
  const uint8_t byte = 1;
  EXPECT_EQ(Raised([&] { reader.Write(&byte, 1); }).first, VELLUM_WRITEERR);
}

TEST_F(FileHandlerTest, CopiesThroughTheHandler) {
  TFileHandler table("Memory/t.idx", true, true, false);
  table.Create();
  const auto data = Pattern(200000, 3);
  table.Write(data.data(), static_cast<int32_t>(data.size()));
  const std::string backup = folder_.Path("t.ibk");
  table.CopyToFile(0, nullptr, nullptr, true, backup, false);
  // The table is emptied before the copy back, so the bytes compared at the end can come only from
  // the backup.
  table.Seek(kSeekFromStart, 0);
  table.Write(nullptr, 0);
  table.CopyFromFile(0, nullptr, nullptr, true, backup, false);
  std::vector<uint8_t> back(data.size());
  table.Seek(kSeekFromStart, 0);
  EXPECT_EQ(table.Read(back.data(), static_cast<int32_t>(back.size()), false),
            static_cast<int32_t>(back.size()));
  EXPECT_EQ(back, data);

  TFileHandler blocker(folder_.Path("busy.ibk"), false, false, false);
  blocker.Create();
  const auto [code, name] =
      Raised([&] { table.CopyToFile(0, nullptr, nullptr, false, blocker.FileName, false); });
  EXPECT_EQ(code, VELLUM_OSEACCES);
  // The error names the table being copied, not the busy target.
  EXPECT_EQ(name, "Memory/t.idx");

  // A closed handler copies nothing.
  TFileHandler closed("Memory/closed", true, false, false);
  closed.CopyToFile(0, nullptr, nullptr, false, "Memory/never", true);
  EXPECT_FALSE(Registry().FileExists("Memory/never", true));
}

TEST(FileHandlerWithoutEngine, RaisesNotInitialized) {
  // Stopped explicitly, since an earlier test may have left the list running.
  StopFileList();
  TFileHandler handler("x.dat", true, false, false);
  try {
    handler.Open();
    ADD_FAILURE() << "no raise";
  } catch (const EVellumEngineError& error) {
    EXPECT_EQ(error.ErrorCode, VELLUM_NOTINITIALIZED);
  }
  // Closing a handler whose Open failed must not raise, even with the list stopped.
  handler.Close();
}

}  // namespace
}  // namespace vellum
