/*
 * Tests the process registry that maps names to file objects, in memory and on disk. A successful
 * open or create hands out a positive handle on a shared object, and a refusal comes back as a
 * negative error code, so nothing here depends on exceptions. The tests follow an object from its
 * first handle to its last close, where disk and temporary objects leave the registry and ordinary
 * in-memory files stay until deleted. Further tests cover name matching, frozen images, content
 * marks and copies with progress, and the last one forks a child to check exclusive opens between
 * processes.
 */
#include "engine/storage/files/FileList.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "engine/storage/files/FileLayerFixture.h"
#include "engine/storage/files/MemoryFile.h"
#include "engine/support/ErrorCodes.h"

namespace vellum {
namespace {

using testing::FileLayerTest;
using testing::Pattern;
using testing::ReadDiskFile;
using testing::WriteDiskFile;

// One open handle through the registry, for brevity.
struct TOpened {
  // Positive when the call succeeded, otherwise the error code negated, for example
  // -VELLUM_OSENOENT. Check it before using the object.
  int32_t handle = 0;
  TAbstractFile* file = nullptr;
  bool readOnly = false;
  bool readOnlyAttribute = false;
};

class FileListTest : public FileLayerTest {
 protected:
  TOpened Open(const std::string& name, bool inMemory, bool exclusive = false) {
    TOpened o;
    o.handle = Registry().OpenFile(name, inMemory, false, exclusive, o.file, o.readOnly,
                                   o.readOnlyAttribute);
    return o;
  }
  // The new file is held exclusively until closed, so tests close it before they open the same
  // name again.
  TOpened Create(const std::string& name, bool inMemory, bool temporary = false) {
    TOpened o;
    o.handle = Registry().CreateFile(name, inMemory, temporary, o.file);
    return o;
  }
  // Writes at the handle's current position. The assertion needs a function returning void, so the
  // helper has no result.
  void Write(const TOpened& o, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(o.file->WriteData(o.handle, bytes.data(), static_cast<int32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
  }
  // The seek to the end returns the size, which sizes the buffer. Afterwards the handle stands at
  // the end, so a following Write appends.
  std::vector<uint8_t> Content(const TOpened& o) {
    std::vector<uint8_t> out(static_cast<size_t>(o.file->SeekData(o.handle, kSeekFromEnd, 0)));
    o.file->SeekData(o.handle, kSeekFromStart, 0);
    EXPECT_EQ(o.file->ReadData(o.handle, out.data(), static_cast<int32_t>(out.size())),
              static_cast<int32_t>(out.size()));
    return out;
  }
  // The kind is taken from the object, as the registry refuses a close with the wrong one. After
  // the last close of a disk or temporary file the object is gone, and its pointer may only be
  // compared.
  void Close(const TOpened& o) {
    ASSERT_EQ(Registry().CloseFile(o.file, o.file->IsInMemory(), o.handle), 0);
  }
};

TEST_F(FileListTest, MissingNamesGive11010) {
  const std::string disk = folder_.Path("t.dat");
  EXPECT_EQ(Open(disk, false).handle, -VELLUM_OSENOENT);
  WriteDiskFile(disk, Pattern(10, 1));
  // An in-memory file is a different file, even when a disk file of that name exists.
  EXPECT_EQ(Open(disk, true).handle, -VELLUM_OSENOENT);
  // Delete and rename respect the kind too: the disk file of that name must not be touched by an
  // in-memory call.
  EXPECT_EQ(Registry().DeleteFile(disk, true), -VELLUM_OSENOENT);
  EXPECT_EQ(Registry().RenameFile(disk, true, disk + "x"), -VELLUM_OSENOENT);
  EXPECT_FALSE(Registry().FileExists(disk, true));
  EXPECT_TRUE(Registry().FileExists(disk, false));
  // Failed calls and existence checks must not leave entries behind.
  EXPECT_EQ(Registry().Count(), 0u);
}

TEST_F(FileListTest, ExclusiveConflictsGive11013) {
  struct Case {
    bool firstExclusive;
    bool secondExclusive;
    bool secondOpens;
  };
  // Two opens go together only if both are shared; a single exclusive one, first or second,
  // refuses the other.
  const Case cases[] = {
      {false, false, true}, {true, false, false}, {false, true, false}, {true, true, false}};
  for (const bool inMemory : {true, false}) {
    const std::string name = folder_.Path("x.dat");
    WriteDiskFile(name, Pattern(10, 2));
    // The disk file written above is of no use to the in-memory round, which needs its own file
    // made in the registry.
    if (inMemory) {
      const TOpened made = Create(name, true);
      ASSERT_GT(made.handle, 0);
      Close(made);
    }
    for (const Case& c : cases) {
      const TOpened first = Open(name, inMemory, c.firstExclusive);
      ASSERT_GT(first.handle, 0);
      const TOpened second = Open(name, inMemory, c.secondExclusive);
      if (c.secondOpens) {
        ASSERT_GT(second.handle, 0);
        EXPECT_EQ(second.file, first.file);  // one object per file
        Close(second);
      } else {
        EXPECT_EQ(second.handle, -VELLUM_OSEACCES) << inMemory << c.firstExclusive;
      }
      // Closed before the next case, so that a leftover handle cannot decide its result.
      Close(first);
    }
  }
}

TEST_F(FileListTest, OpenFilesCannotBeCreatedDeletedOrRenamed) {
  for (const bool inMemory : {true, false}) {
    const std::string name = folder_.Path(inMemory ? "m.dat" : "d.dat");
    const TOpened made = Create(name, inMemory);
    ASSERT_GT(made.handle, 0);
    Write(made, Pattern(100, 3));
    // The create must be refused before it empties the file; the content check below would show
    // the loss.
    EXPECT_EQ(Create(name, inMemory).handle, -VELLUM_OSEACCES);
    EXPECT_EQ(Registry().DeleteFile(name, inMemory), -VELLUM_OSEACCES);
    EXPECT_EQ(Registry().RenameFile(name, inMemory, name + ".new"), -VELLUM_OSEACCES);
    // A create is exclusive.
    EXPECT_EQ(Open(name, inMemory).handle, -VELLUM_OSEACCES);
    EXPECT_EQ(Content(made), Pattern(100, 3));
    Close(made);
  }
}

TEST_F(FileListTest, InMemoryContentOutlivesItsHandlesUntilDeleted) {
  const TOpened made = Create("Memory/book.dat", true);
  ASSERT_GT(made.handle, 0);
  Write(made, Pattern(9000, 4));
  Close(made);
  // No handle is left, yet the object still counts, because the registry is the only place where
  // its content lives.
  EXPECT_EQ(Registry().Count(), 1u);

  const TOpened again = Open("Memory/book.dat", true);
  ASSERT_GT(again.handle, 0);
  // The same object comes back, not a copy of it.
  EXPECT_EQ(again.file, made.file);
  EXPECT_EQ(Content(again), Pattern(9000, 4));
  Close(again);

  // A re-create starts empty.
  const TOpened remade = Create("Memory/book.dat", true);
  ASSERT_GT(remade.handle, 0);
  // Creating over an existing name is allowed once it has no handles, and the 9000 bytes are
  // dropped.
  EXPECT_EQ(remade.file->GetSize(), 0);
  Close(remade);

  EXPECT_EQ(Registry().DeleteFile("Memory/book.dat", true), 0);
  EXPECT_EQ(Registry().Count(), 0u);
  EXPECT_EQ(Open("Memory/book.dat", true).handle, -VELLUM_OSENOENT);
}

TEST_F(FileListTest, LastCloseFreesDiskAndTemporaryObjects) {
  const std::string disk = folder_.Path("d.dat");
  const TOpened a = Create(disk, false);
  ASSERT_GT(a.handle, 0);
  Close(a);
  // The object leaves the registry with its last handle, while the file stays on disk.
  EXPECT_EQ(Registry().Count(), 0u);
  EXPECT_TRUE(std::filesystem::exists(disk));

  // The last flag makes the file temporary, so unlike an ordinary in-memory file it does not
  // survive the close.
  const TOpened t = Create("scratch.idx", true, true);
  ASSERT_GT(t.handle, 0);
  Write(t, Pattern(10, 5));
  Close(t);
  EXPECT_EQ(Registry().Count(), 0u);

  const TOpened tempDisk = Create(folder_.Path("t.dat"), false, true);
  ASSERT_GT(tempDisk.handle, 0);
  Close(tempDisk);
  // For a temporary disk file the last close removes the file itself, not just the object.
  EXPECT_FALSE(std::filesystem::exists(folder_.Path("t.dat")));
}

TEST_F(FileListTest, CloseChecksObjectAndHandle) {
  const TOpened m = Create("m.dat", true);
  ASSERT_GT(m.handle, 0);
  // The object is known but the handle is not, which gives EBADF; when the object itself does not
  // match, the code is ENOENT.
  EXPECT_EQ(Registry().CloseFile(m.file, true, m.handle + 5), -VELLUM_OSEBADF);
  EXPECT_EQ(Registry().CloseFile(m.file, false, m.handle), -VELLUM_OSENOENT);  // wrong kind
  // Has the name of a registered file but was never registered: the registry must go by the
  // object, not by its name.
  TMemoryFile stranger("m.dat", false, false);
  EXPECT_EQ(Registry().CloseFile(&stranger, true, 1), -VELLUM_OSENOENT);
  EXPECT_EQ(Registry().CloseFile(m.file, true, m.handle), 0);
  // The file is still registered, but without open handles a close finds nothing to close.
  EXPECT_EQ(Registry().CloseFile(m.file, true, m.handle), -VELLUM_OSENOENT);  // no handles
}

TEST_F(FileListTest, NamesMatchTrimmedAndCaseInsensitivelyInMemoryOnly) {
  const TOpened m = Create("  Memory/Résumé.DAT ", true);
  ASSERT_GT(m.handle, 0);
  Close(m);
  // Blanks around the name are removed, while the letters keep the case they were created with.
  EXPECT_EQ(m.file->Name(), "Memory/Résumé.DAT");
  // "é" is one byte in the engine's 8-bit text: windows-1252 0xE9 matches 0xC9.
  const TOpened latin = Create("Memory/R\xE9sum\xE9.dat", true);
  ASSERT_GT(latin.handle, 0);
  Close(latin);
  EXPECT_TRUE(Registry().FileExists("memory/R\xC9SUM\xC9.DAT", true));
  // Only letter case is ignored; an accented letter does not match the plain one.
  EXPECT_FALSE(Registry().FileExists("memory/RESUME.DAT", true));

  // The variants change only the case of ASCII letters and leave é alone, since its UTF-8 bytes
  // are compared as separate 8-bit characters.
  for (const char* variant : {"memory/résumé.dat", "MEMORY/RéSUMé.DAT", " Memory/Résumé.DAT"}) {
    const TOpened o = Open(variant, true);
    ASSERT_GT(o.handle, 0) << variant;
    EXPECT_EQ(o.file, m.file);
    Close(o);
  }

  // Disk names are the file system's: trimmed, but letter case counts.
  const std::string lower = folder_.Path("case.dat");
  const std::string upper = folder_.Path("CASE.DAT");
  const TOpened a = Create(lower, false);
  const TOpened b = Create(" " + upper + "  ", false);
  ASSERT_GT(a.handle, 0);
  ASSERT_GT(b.handle, 0);
  // Two objects for names that differ in case only; the scratch folder must be on a file system
  // that tells them apart.
  EXPECT_NE(a.file, b.file);
  EXPECT_EQ(Open(lower + " ", false).handle, -VELLUM_OSEACCES);  // the same, exclusive
  Close(a);
  Close(b);
  EXPECT_TRUE(std::filesystem::exists(upper));
}

TEST_F(FileListTest, BadNamesAreRefusedWithoutChange) {
  // One character over the limit: 255 is the longest name accepted, 256 is refused.
  const std::string tooLong(256, 'n');
  const std::string longest(255, 'n');
  // The blank name counts as empty because names are trimmed before they are checked.
  for (const std::string& bad : {std::string(), std::string("   "), tooLong}) {
    for (const bool inMemory : {true, false}) {
      EXPECT_EQ(Create(bad, inMemory).handle, -VELLUM_OSENOENT);
      EXPECT_EQ(Open(bad, inMemory).handle, -VELLUM_OSENOENT);
      EXPECT_EQ(Registry().DeleteFile(bad, inMemory), -VELLUM_OSENOENT);
      EXPECT_EQ(Registry().RenameFile(bad, inMemory, "x"), -VELLUM_OSENOENT);
      EXPECT_FALSE(Registry().FileExists(bad, inMemory));
    }
  }
  const TOpened ok = Create(longest, true);
  ASSERT_GT(ok.handle, 0);
  Close(ok);
  // The new name of a rename has to pass the same check, and a refusal leaves the old name in
  // place.
  EXPECT_EQ(Registry().RenameFile(longest, true, tooLong), -VELLUM_OSENOENT);
  EXPECT_EQ(Registry().RenameFile(longest, true, ""), -VELLUM_OSENOENT);
  EXPECT_TRUE(Registry().FileExists(longest, true));
  EXPECT_EQ(Registry().Count(), 1u);
}

TEST_F(FileListTest, HandleNumbersAreNeverReusedByOneObject) {
  const TOpened first = Create("h.dat", true);
  // The count starts at 1, which the comparison at the end builds on.
  ASSERT_EQ(first.handle, 1);
  std::vector<int32_t> seen{first.handle};
  Close(first);
  for (int round = 0; round < 5; ++round) {
    const TOpened a = Open("h.dat", true);
    const TOpened b = Open("h.dat", true);
    seen.push_back(a.handle);
    seen.push_back(b.handle);
    Close(b);
    Close(a);
  }
  // A re-create empties the content but keeps the object and its counter, so a stale number can
  // never match a newer handle.
  const TOpened again = Create("h.dat", true);
  seen.push_back(again.handle);
  // One create, five rounds of two opens and the re-create give 1, then 2 to 11, then 12, so entry
  // i holds i + 1.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int32_t>(i + 1));
}

TEST_F(FileListTest, RenameAndDelete) {
  // In memory only the name changes; the content stays.
  const TOpened m = Create("old.dat", true);
  Write(m, Pattern(50, 6));
  Close(m);
  const TOpened other = Create("taken.dat", true);
  Close(other);
  // The target is compared without regard to case, so it is the existing taken.dat and the rename
  // is refused.
  EXPECT_EQ(Registry().RenameFile("old.dat", true, "TAKEN.dat"), -VELLUM_OSUNKNOWN);
  // The name found under the new spelling is the file itself, which must not count as taken.
  EXPECT_EQ(Registry().RenameFile("old.dat", true, "OLD.dat"), 0);  // itself, new case
  EXPECT_EQ(Registry().RenameFile("old.dat", true, "new.dat"), 0);
  EXPECT_FALSE(Registry().FileExists("old.dat", true));
  const TOpened renamed = Open("new.dat", true);
  ASSERT_GT(renamed.handle, 0);
  EXPECT_EQ(Content(renamed), Pattern(50, 6));
  Close(renamed);

  // Disk names not in the registry are renamed and deleted on disk; nothing is replaced.
  const std::string a = folder_.Path("a.dat");
  const std::string b = folder_.Path("b.dat");
  WriteDiskFile(a, Pattern(20, 7));
  WriteDiskFile(b, Pattern(30, 8));
  EXPECT_EQ(Registry().RenameFile(a, false, b), -VELLUM_OSUNKNOWN);
  // The refused rename must not have replaced the target, as a plain system rename would do.
  EXPECT_EQ(ReadDiskFile(b), Pattern(30, 8));
  EXPECT_EQ(Registry().DeleteFile(b, false), 0);
  EXPECT_EQ(Registry().RenameFile(a, false, b), 0);
  EXPECT_EQ(ReadDiskFile(b), Pattern(20, 7));
  EXPECT_EQ(Registry().DeleteFile(a, false), -VELLUM_OSENOENT);
  EXPECT_EQ(Registry().RenameFile(a, false, b), -VELLUM_OSENOENT);
  std::filesystem::create_directory(folder_.Path("dir"));
  EXPECT_FALSE(Registry().FileExists(folder_.Path("dir"), false));
  // Only new.dat and taken.dat are registered; the disk calls worked on the folder and added
  // nothing.
  EXPECT_EQ(Registry().Count(), 2u);
}

TEST_F(FileListTest, FilesFromAnImageAreInMemoryFilesOfTheirOwn) {
  const TOpened source = Create("book.dat", true);
  Write(source, Pattern(9000, 3));
  Close(source);
  const std::shared_ptr<const TMemoryFileImage> image = Registry().FreezeFile("BOOK.DAT");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(Registry().FreezeFile("none.dat"), nullptr);
  // The image is held by a shared pointer and must keep the bytes after its source is deleted.
  ASSERT_EQ(Registry().DeleteFile("book.dat", true), 0);

  ASSERT_EQ(Registry().CreateFileFromImage(" Clone.dat ", image), 0);
  // Found despite the other case and the trimmed blanks; an existing file is not replaced, even
  // with no handle open.
  EXPECT_EQ(Registry().CreateFileFromImage("CLONE.DAT", image), -VELLUM_OSEACCES);
  EXPECT_EQ(Registry().CreateFileFromImage("", image), -VELLUM_OSENOENT);
  ASSERT_EQ(Registry().CreateFileFromImage("other.dat", image), 0);
  EXPECT_EQ(Registry().Count(), 2u);

  // Opened, written and emptied like any in-memory file; the other one does not change.
  const TOpened clone = Open("clone.dat", true, /*exclusive=*/true);
  ASSERT_GT(clone.handle, 0);
  EXPECT_EQ(Content(clone), Pattern(9000, 3));
  // Content left the handle at the end, so these 100 bytes go after the 9000.
  Write(clone, Pattern(100, 9));
  // Back to the start, where the zero-byte write then cuts the clone to nothing.
  clone.file->SeekData(clone.handle, kSeekFromStart, 0);
  ASSERT_EQ(clone.file->WriteData(clone.handle, nullptr, 0), 0);
  Close(clone);
  const TOpened other = Open("other.dat", true);
  // The other file comes from the same image and must still have all 9000 bytes, so changes to the
  // clone cannot reach shared content.
  EXPECT_EQ(Content(other), Pattern(9000, 3));
  Close(other);
  EXPECT_EQ(Registry().DeleteFile("clone.dat", true), 0);
  EXPECT_EQ(Registry().DeleteFile("other.dat", true), 0);
  EXPECT_EQ(Registry().Count(), 0u);
}

// A content mark goes with the file until its content changes, and through a frozen image to
// the files made from it; a file of another name, a disk file or none has none.
TEST_F(FileListTest, AContentMarkLastsUntilTheContentChanges) {
  const TOpened source = Create("marked.dat", true);
  Write(source, Pattern(5000, 4));
  Close(source);
  // 0 means no mark, the state of a file that has just been written.
  EXPECT_EQ(Registry().ContentMark("marked.dat"), 0u);
  Registry().SetContentMark("MARKED.DAT", 5);
  Registry().SetContentMark("none.dat", 5);  // nothing to mark
  EXPECT_EQ(Registry().ContentMark("marked.dat"), 5u);
  EXPECT_EQ(Registry().ContentMark("none.dat"), 0u);

  // Reading and renaming keep it; the image and its files have it.
  const TOpened reader = Open("marked.dat", true);
  EXPECT_EQ(Content(reader), Pattern(5000, 4));
  Close(reader);
  ASSERT_EQ(Registry().RenameFile("marked.dat", true, "kept.dat"), 0);
  EXPECT_EQ(Registry().ContentMark("kept.dat"), 5u);
  const std::shared_ptr<const TMemoryFileImage> image = Registry().FreezeFile("kept.dat");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->ContentMark(), 5u);
  ASSERT_EQ(Registry().CreateFileFromImage("clone.dat", image), 0);
  EXPECT_EQ(Registry().ContentMark("clone.dat"), 5u);

  // A write (also of no bytes, which sets the end) clears it; the other files keep theirs.
  const TOpened clone = Open("clone.dat", true);
  // Setting the end at 100 drops 4900 of the 5000 bytes without writing one, and must still count
  // as a change.
  clone.file->SeekData(clone.handle, kSeekFromStart, 100);
  ASSERT_EQ(clone.file->WriteData(clone.handle, nullptr, 0), 0);
  Close(clone);
  EXPECT_EQ(Registry().ContentMark("clone.dat"), 0u);
  EXPECT_EQ(Registry().ContentMark("kept.dat"), 5u);
  const TOpened kept = Open("kept.dat", true);
  // Overwrites the first 10 bytes and leaves the length at 5000, so the mark must react to more
  // than a new size.
  Write(kept, Pattern(10, 1));
  Close(kept);
  EXPECT_EQ(Registry().ContentMark("kept.dat"), 0u);

  // Made anew, a file starts without one.
  Registry().SetContentMark("clone.dat", 5);
  // The create replaces a marked file, so the mark has to be dropped with the old content.
  const TOpened made = Create("clone.dat", true);
  Close(made);
  EXPECT_EQ(Registry().ContentMark("clone.dat"), 0u);
  EXPECT_EQ(Registry().DeleteFile("clone.dat", true), 0);
  EXPECT_EQ(Registry().DeleteFile("kept.dat", true), 0);
}

TEST_F(FileListTest, ReadOnlyAttributeIsReported) {
  const std::string path = folder_.Path("ro.dat");
  WriteDiskFile(path, Pattern(10, 9));
  // Takes write permission away from everyone; the open must still succeed, for reading only.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  const TOpened o = Open(path, false);
  ASSERT_GT(o.handle, 0);
  EXPECT_TRUE(o.readOnly);
  EXPECT_TRUE(o.readOnlyAttribute);
  Close(o);
}

// Copies ----------------------------------------------------------------------------------

struct TProgressLog {
  std::vector<int32_t> reported;
  // Static so that it fits a plain function pointer; the log travels through the data argument.
  static void Record(void* data, int32_t percentage) {
    static_cast<TProgressLog*>(data)->reported.push_back(percentage);
  }
};

TEST_F(FileListTest, CopiesOutAndBackInAreByteIdentical) {
  // Chosen around the chunk borders: nothing, one byte, one short of a chunk, exactly one, and
  // three with a rest of 17.
  const size_t sizes[] = {0, 1, kCopyChunkSize - 1, kCopyChunkSize, 3 * kCopyChunkSize + 17};
  int serial = 0;
  for (const bool compress : {false, true}) {
    for (const bool sourceInMemory : {true, false}) {
      for (const bool backupInMemory : {true, false}) {
        for (const size_t size : sizes) {
          // A fresh number for each of the 2 * 2 * 2 * 5 = 40 combinations gives each its own
          // names and pattern, so one cannot pass on another's files.
          const std::string tag = std::to_string(++serial);
          SCOPED_TRACE("compress " + std::to_string(compress) + " source in memory " +
                       std::to_string(sourceInMemory) + " backup in memory " +
                       std::to_string(backupInMemory) + " size " + std::to_string(size));
          const std::string sourceName = folder_.Path("src" + tag + ".dat");
          const std::string backupName = folder_.Path("bak" + tag + ".dbk");
          const auto original = Pattern(size, static_cast<uint32_t>(serial));

          const TOpened source = Create(sourceName, sourceInMemory);
          ASSERT_GT(source.handle, 0);
          Write(source, original);
          ASSERT_EQ(Registry().CopyOut(source.file, source.handle, 0, nullptr, nullptr, compress,
                                       backupName, backupInMemory),
                    0);
          // The backup stays in the registry without handles, so it opens again.
          const TOpened backup = Open(backupName, backupInMemory);
          ASSERT_GT(backup.handle, 0);
          const auto stored = Content(backup);
          Close(backup);
          if (!compress) {
            EXPECT_EQ(stored, original);
          }
          // Small sources are left out, since the overhead of a deflate stream can outweigh what
          // it saves. The larger ones contain runs of 512 equal bytes and must shrink.
          if (compress && size > 1000) {
            EXPECT_LT(stored.size(), size);
          }

          // Copy back over a source that meanwhile grew: the result is the copy, no more.
          source.file->SeekData(source.handle, kSeekFromEnd, 0);
          // Adds 70000 bytes that the copy has to remove: for size 1, the source goes from 70001
          // back to 1.
          Write(source, Pattern(70000, 99));
          ASSERT_EQ(Registry().CopyIn(source.file, source.handle, 0, nullptr, nullptr, compress,
                                      backupName, backupInMemory),
                    0);
          EXPECT_EQ(Content(source), original);
          Close(source);
        }
      }
    }
  }
}

TEST_F(FileListTest, CopyProgressComesInSteps) {
  const TOpened source = Create("p.dat", true);
  // Ten full chunks, so each one moves the progress by 10 percent.
  Write(source, Pattern(10 * kCopyChunkSize, 10));
  TProgressLog log;
  ASSERT_EQ(Registry().CopyOut(source.file, source.handle, 20, &TProgressLog::Record, &log, false,
                               "p.bak", true),
            0);
  // With a step of 20 the report at 10 is held back and every second chunk gets through.
  EXPECT_EQ(log.reported, (std::vector<int32_t>{20, 40, 60, 80, 100}));

  log.reported.clear();
  // With a step of 25, 30 is the first value far enough from 0, then 60 and 90; 100 is only 10
  // past 90 and is not reported.
  ASSERT_EQ(Registry().CopyIn(source.file, source.handle, 25, &TProgressLog::Record, &log, false,
                              "p.bak", true),
            0);
  // Ten chunks and a final empty read give 10, 20, ... 100, 100; a report comes only once
  // the percentage is 25 points past the last one reported.
  EXPECT_EQ(log.reported, (std::vector<int32_t>{30, 60, 90}));

  log.reported.clear();
  // A step of 0 holds nothing back, so the number of reports equals the number of reads.
  ASSERT_EQ(Registry().CopyOut(source.file, source.handle, 0, &TProgressLog::Record, &log, true,
                               "p.zbk", true),
            0);
  EXPECT_EQ(log.reported.size(), 11u);  // every chunk, the final empty read included
  EXPECT_EQ(log.reported.back(), 100);
  Close(source);
}

TEST_F(FileListTest, CopyFailuresLeaveTheRegistryAsItWas) {
  const TOpened source = Create("s.dat", true);
  Write(source, Pattern(1000, 11));
  // Left open on purpose: the handle from the create is exclusive, so the name can serve neither
  // as target nor as source.
  const TOpened busy = Create("busy.bak", true);
  EXPECT_EQ(
      Registry().CopyOut(source.file, source.handle, 0, nullptr, nullptr, false, "busy.bak", true),
      -VELLUM_OSEACCES);
  EXPECT_EQ(
      Registry().CopyOut(source.file, source.handle, 0, nullptr, nullptr, false, "s.dat", true),
      -VELLUM_OSEACCES);  // onto itself
  EXPECT_EQ(
      Registry().CopyIn(source.file, source.handle, 0, nullptr, nullptr, false, "busy.bak", true),
      -VELLUM_OSEACCES);  // the source must open exclusively
  EXPECT_EQ(
      Registry().CopyIn(source.file, source.handle, 0, nullptr, nullptr, false, "none.bak", true),
      -VELLUM_OSENOENT);
  // The handle is wrong, so the copy must fail without leaving x.bak behind; the count at the end
  // would show it.
  EXPECT_EQ(
      Registry().CopyOut(source.file, source.handle + 1, 0, nullptr, nullptr, false, "x.bak", true),
      -VELLUM_OSEBADF);
  Close(busy);

  // A source that is not a run of deflate streams, or one cut short, does not inflate.
  const TOpened junk = Create("junk.bak", true);
  // The first 512 bytes of a pattern are noise, so these 500 contain no run that could pass for
  // packed data.
  Write(junk, Pattern(500, 12));
  Close(junk);
  EXPECT_EQ(
      Registry().CopyIn(source.file, source.handle, 0, nullptr, nullptr, true, "junk.bak", true),
      -VELLUM_UNCOMPRESS);
  ASSERT_EQ(
      Registry().CopyOut(source.file, source.handle, 0, nullptr, nullptr, true, "z.bak", true), 0);
  const TOpened packed = Open("z.bak", true);
  // Moves 3 bytes before the end, where the empty write cuts, so the last stream is left
  // incomplete.
  packed.file->SeekData(packed.handle, kSeekFromEnd, -3);
  ASSERT_EQ(packed.file->WriteData(packed.handle, nullptr, 0), 0);
  Close(packed);
  EXPECT_EQ(Registry().CopyIn(source.file, source.handle, 0, nullptr, nullptr, true, "z.bak", true),
            -VELLUM_UNCOMPRESS);
  // Neither none.bak nor x.bak was added by the calls that failed.
  EXPECT_EQ(Registry().Count(), 4u);  // s, busy, junk, z
  Close(source);
}

// Two processes ----------------------------------------------------------------------------

TEST_F(FileListTest, ExclusiveOpenInOneProcessRefusesTheOther) {
  const std::string path = folder_.Path("proc.dat");
  WriteDiskFile(path, Pattern(10, 13));
  // Tries the open in a forked child and reports through its exit status: 0 opened, 1 refused with
  // EACCES, 2 any other error. The child leaves with _exit, which skips destructors and exit
  // handlers, so it does not run the parent's test cleanup.
  const auto childOpens = [&path](bool exclusive) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child's own registry, so its open reaches the system.
      TFileList mine;
      TAbstractFile* file = nullptr;
      bool readOnly = false;
      bool readOnlyAttribute = false;
      const int32_t h =
          mine.OpenFile(path, false, false, exclusive, file, readOnly, readOnlyAttribute);
      ::_exit(h > 0 ? 0 : (h == -VELLUM_OSEACCES ? 1 : 2));
    }
    // Waiting also makes sure the child and its descriptor are gone before the next step. The
    // result is -1 if the child did not exit normally.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  const TOpened exclusive = Open(path, false, true);
  ASSERT_GT(exclusive.handle, 0);
  // Even a shared open is refused while the parent holds the file exclusively.
  EXPECT_EQ(childOpens(false), 1);
  Close(exclusive);
  const TOpened shared = Open(path, false, false);
  ASSERT_GT(shared.handle, 0);
  EXPECT_EQ(childOpens(false), 0);
  // The parent's shared handle is enough to refuse an exclusive open elsewhere.
  EXPECT_EQ(childOpens(true), 1);
  Close(shared);
  // With the parent's handle closed nothing is held any more, so the refusals above came from the
  // open handles and not from the file.
  EXPECT_EQ(childOpens(true), 0);
}

}  // namespace
}  // namespace vellum
