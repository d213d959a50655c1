// The index file: its header, the open checks, page numbers and free lists, the page caches
// and flushing, positioning searches, temporary indexes, the lock regions, and corrupted
// pages, which must raise 8965 and never crash or loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/storage/files/PhysicalFile.h"
#include "tests/engine/storage/files/FileLayerFixture.h"
#include "tests/engine/storage/index/IndexFixture.h"

namespace vellum::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// A key of the unique index takes 5 bytes, a null flag and four value bytes. A non-unique key
// takes 9, because four more bytes tell records with equal values apart. The harness is returned
// as a temporary, so it is built in place in the caller's variable.
TIndexHarness IntegerIndex(const std::string& name, bool unique = true, int32_t cache = 16384) {
  return TIndexHarness(name, {MakeField(1, "n", ftvInteger)}, MakeIndex("ix", {1}, unique), 0,
                       cache);
}

// With autoInc left at 1 the same value gives the same key bytes on each call, so a test can
// insert a key and later rebuild it to search for it or delete it.
std::string IntKey(TIndexHarness& h, int32_t value, int32_t autoInc = 1) {
  Bytes image = h.NewImage(autoInc);
  h.SetValue(image, 1, value);
  return h.Key(image);
}

// Both bounds are included, and the record pointer stored with a key is the value itself.
// IntEntries pairs keys and pointers in the same way, so the two must change together.
void InsertRange(TIndexHarness& h, int32_t from, int32_t to) {
  for (int32_t v = from; v <= to; ++v)
    h.file->InsertKey(h.cursor, TIndexHarness::Bytes(IntKey(h, v)), v);
}

// The expected content for CheckTree after InsertRange over the same bounds, in ascending value
// order, which is also the byte order of the keys.
std::vector<TEntry> IntEntries(TIndexHarness& h, int32_t from, int32_t to) {
  std::vector<TEntry> entries;
  for (int32_t v = from; v <= to; ++v) entries.push_back({IntKey(h, v), v});
  return entries;
}

// Reads through a file handler of its own, past the header and pages the index file holds in
// memory. What it returns is therefore what was really stored, and changes not yet flushed do not
// show.
Bytes ReadRaw(const std::string& name, int64_t offset, int32_t count) {
  TFileHandler raw(name, true, false, false);
  raw.Open();
  Bytes bytes(static_cast<size_t>(count));
  raw.Seek(kSeekFromStart, offset);
  raw.Read(bytes.data(), count, false);
  return bytes;
}

// Overwrites stored bytes behind the back of an index file. An object that already has the header
// or the page in memory goes on using its copy, so a test must open the file, call ReadHeader or
// drop the pages before the patch counts.
void PatchRaw(const std::string& name, int64_t offset, const Bytes& bytes) {
  TFileHandler raw(name, true, false, false);
  raw.Open();
  raw.Seek(kSeekFromStart, offset);
  raw.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Writes everything, reopens the file for shared use so the test can patch it, and drops the
// caches so every page comes from the file again.
void ShareAndDrop(TIndexHarness& h) {
  // The flag has to change before Reopen, since it is the new open that takes the file shared.
  h.file->Exclusive = false;
  h.Reopen();
}

// Spells the header of an empty index file out byte by byte, so a change of the stored format
// shows here even if writer and reader change together. Byte 8 is the version that Open checks,
// and bytes 9 to 12 hold the next page number, 1 because the header fills page 0.
TEST_F(IndexTest, NewHeaderBytes) {
  TTestOwner owner;
  TIndexFile file(owner, "Memory/new.IDX", true, true);
  file.CreateIndexFile();
  file.Close();
  Bytes expected(kIndexHeaderSize, 0);
  expected[8] = 5;
  expected[9] = 1;
  const char deleted[] = "Sys Deleted";
  // Index slots start at byte 14 and take 120 bytes each, so slot 31 begins at 14 + 3720 = 3734. A
  // slot opens with its name behind a length byte, here 11 for "Sys Deleted", and has the key
  // length at offset 31.
  const int d = 14 + 31 * 120;
  expected[d] = 11;
  std::memcpy(expected.data() + d + 1, deleted, 11);
  expected[d + 31] = 5;
  const char text[] = "Sys Text";
  // Slot 32, the word index, begins at 14 + 3840 = 3854. Its key length is 68, and the byte at
  // offset 36 is its compression.
  const int t = 14 + 32 * 120;
  expected[t] = 8;
  std::memcpy(expected.data() + t + 1, text, 8);
  expected[t + 31] = 68;
  expected[t + 36] = 3;
  expected[3979] = 1;
  EXPECT_EQ(Hex(expected.data(), expected.size()),
            Hex(ReadRaw("Memory/new.IDX", 0, kIndexHeaderSize).data(), kIndexHeaderSize));
}

// Filling the header with pseudo-random bytes makes the round trip cover bytes that no named field
// reads: if Decode dropped one, Encode could not give it back. The numbers planted afterwards pin
// the offsets, which a round trip alone would not do, as two matching mistakes would cancel out.
TEST(IndexFileHeader, CodecGivesBackEveryByteAndReadsNumbersAtTheirOffsets) {
  Bytes stored(kIndexHeaderSize);
  uint32_t state = 7;
  for (uint8_t& b : stored) b = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 24);
  // Stores the lowest byte first whatever the machine's own byte order, so 0x0A0B at offset 9
  // becomes 0B 0A 00 00.
  const auto put32 = [&](int offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) stored[size_t(offset + i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, 0x01020304);
  // The next page number takes bytes 9 to 12 and the count of secondary indexes follows at 13, so
  // the number has an odd offset and cannot be read as an aligned integer.
  put32(9, 0x00000A0B);
  // The record count comes straight after the 33 slots: 14 + 33 * 120 = 3974.
  put32(3974, 0x11223344);
  put32(14 + 5 * 120 + 86, 0x00C0FFEE);  // slot 5's root page
  stored[13] = 7;
  TIndexFileHeader header;
  header.Decode(stored.data());
  EXPECT_EQ(header.ChangeCount, 0x01020304);
  EXPECT_EQ(header.NextPage, 0x0A0B);
  EXPECT_EQ(header.SecondaryCount, 7);
  EXPECT_EQ(header.RecordCount, 0x11223344);
  EXPECT_EQ(header.Slots[5].RootPage, 0x00C0FFEE);
  EXPECT_EQ(TIndexFileHeader::StoredChangeCount(stored.data()), 0x01020304);
  Bytes encoded(kIndexHeaderSize, 0);
  header.Encode(encoded.data());
  EXPECT_EQ(Hex(encoded.data(), encoded.size()), Hex(stored.data(), stored.size()));
}

// Each patch damages one header value and is undone before the next, so every refusal has a single
// cause. The last open shows that a refused file object can still be used once the stored bytes
// are right.
TEST_F(IndexTest, OpenRefusesOtherVersionsAndTooManyIndexes) {
  TTestOwner owner;
  {
    TIndexFile file(owner, "Memory/v.IDX", true, false);
    file.CreateIndexFile();
  }
  TIndexFile file(owner, "Memory/v.IDX", true, false);
  PatchRaw("Memory/v.IDX", 8, {4});
  EXPECT_EQ(VELLUM_OLDVERSION, RaisedCode([&] { file.Open(); }));
  EXPECT_FALSE(file.IsOpen);
  PatchRaw("Memory/v.IDX", 8, {5});
  // Secondary indexes are numbered from slot 1, so a count of 31 would reach into slot 31, which
  // belongs to "Sys Deleted".
  PatchRaw("Memory/v.IDX", 13, {31});
  EXPECT_EQ(VELLUM_HEADERCORRUPT, RaisedCode([&] { file.Open(); }));
  PatchRaw("Memory/v.IDX", 13, {0});
  // The key length is stored low byte first: 0x0F + 0x02 * 256 = 527.
  PatchRaw("Memory/v.IDX", 14 + 32 * 120 + 31, {0x0F, 0x02});  // word index key length 527
  EXPECT_EQ(VELLUM_HEADERCORRUPT, RaisedCode([&] { file.Open(); }));
  PatchRaw("Memory/v.IDX", 14 + 32 * 120 + 31, {68, 0});
  file.Open();
  EXPECT_TRUE(file.IsOpen);
}

// Ten keys fit in one leaf, so page 1 is the only page in use. Page 0 is the header and page 2 is
// the next page to be handed out; neither may be read as an index page.
TEST_F(IndexTest, PageNumbersOutsideTheFileAreCorrupt) {
  TIndexHarness h = IntegerIndex("Memory/p0.IDX");
  InsertRange(h, 1, 10);
  EXPECT_EQ(VELLUM_INDEXCORRUPT, RaisedCode([&] { h.file->GetPage(h.cursor, 0, false); }));
  EXPECT_EQ(VELLUM_INDEXCORRUPT, RaisedCode([&] { h.file->GetPage(h.cursor, 2, false); }));
  TPinnedPage root(h.file->GetPage(h.cursor, 1, false));
  EXPECT_EQ(10, root->Count());
}

// An entry is 5 key bytes and a 4-byte pointer, and a page has 4083 bytes for entries, so 453
// entries fit (4077 bytes). The 454th key forces the split into 227 and 227.
TEST_F(IndexTest, AscendingKeysSplitTheFirstLeafInHalves) {
  TIndexHarness h = IntegerIndex("Memory/split.IDX");
  ASSERT_EQ(5, h.KeyLength());
  // Fills the root leaf to its last place, so that the next single insert is the one that splits
  // it.
  InsertRange(h, 1, 453);
  {
    TPinnedPage root(h.file->FetchPage(h.slot, h.file->RootPageNumber(h.slot), false));
    EXPECT_EQ(ptRootLeaf, root->Type);
    EXPECT_EQ(453, root->Count());
    EXPECT_EQ(453, root->Capacity());
  }
  InsertRange(h, 454, 454);
  TPinnedPage root(h.file->FetchPage(h.slot, h.file->RootPageNumber(h.slot), false));
  ASSERT_EQ(ptRootBranch, root->Type);
  ASSERT_EQ(2, root->Count());
  // A branch entry carries the number of keys below its child; ordinals and key counts can be
  // worked out from these without reading the leaves.
  EXPECT_EQ(227, root->RecordCount(1));
  EXPECT_EQ(227, root->RecordCount(2));
  TPinnedPage left(h.file->FetchPage(h.slot, root->Pointer(1), false));
  TPinnedPage right(h.file->FetchPage(h.slot, root->Pointer(2), false));
  EXPECT_EQ(ptLeaf, left->Type);
  EXPECT_EQ(ptLeaf, right->Type);
  EXPECT_EQ(227, left->Count());
  EXPECT_EQ(227, right->Count());
  // Leaves of one level are linked both ways, so a split has to set Next on the left page and Prev
  // on the right one.
  EXPECT_EQ(right->PageNumber, left->Next);
  EXPECT_EQ(left->PageNumber, right->Prev);
  // The key of a branch entry is the first key of its child: the left leaf keeps 1 to 227, so the
  // right one starts at 228.
  EXPECT_EQ(IntKey(h, 228), std::string(reinterpret_cast<const char*>(root->Key(2)), 5));
  EXPECT_EQ("", CheckTree(*h.file, h.cursor, IntEntries(h, 1, 454)));
}

// Pages given up by deletes go to the index's free list and are taken from there before the file
// grows. The second filling therefore needs no page beyond those of the first.
TEST_F(IndexTest, DeletingEveryKeyFreesThePagesForReuse) {
  TIndexHarness h = IntegerIndex("Memory/free.IDX", false);
  InsertRange(h, 1, 3000);
  const int32_t next = h.file->NextPageNumber();
  ASSERT_GT(next, 4);
  // The even values go from the top down and the odd ones from the bottom up, so pages run empty
  // at both ends of the tree and leaves are thinned out before they vanish.
  for (int32_t v = 3000; v >= 1; v -= 2)
    h.file->DeleteKey(h.cursor, TIndexHarness::Bytes(IntKey(h, v)));
  for (int32_t v = 1; v <= 3000; v += 2)
    h.file->DeleteKey(h.cursor, TIndexHarness::Bytes(IntKey(h, v)));
  EXPECT_EQ(0, h.file->RootPageNumber(h.slot));
  // Page numbers start at 1, so next - 1 is the count of pages ever handed out. With the tree
  // empty, the free list must hold every one of them, the old root included.
  EXPECT_EQ(next - 1, h.FreeListLength());
  h.Reopen();
  EXPECT_EQ(next - 1, h.FreeListLength());
  InsertRange(h, 1, 3000);
  EXPECT_EQ(next, h.file->NextPageNumber());
  EXPECT_EQ("", CheckTree(*h.file, h.cursor, IntEntries(h, 1, 3000), 7));
}

// Only even values are stored, so every odd value falls in a gap and the two searches must land on
// its two neighbours. Some gaps lie between two leaves, where the neighbour is on another page
// than the one the descent reached.
TEST_F(IndexTest, PositioningSearchesBetweenKeys) {
  TIndexHarness h = IntegerIndex("Memory/pos.IDX");
  for (int32_t v = 2; v <= 4000; v += 2)
    h.file->InsertKey(h.cursor, TIndexHarness::Bytes(IntKey(h, v)), v);
  auto keyAt = [&](const TKeyPosition& at) {
    TPinnedPage page(h.file->FetchPage(h.slot, at.page, false));
    return std::string(reinterpret_cast<const char*>(page->Key(at.position)), 5);
  };
  for (int32_t odd = 1; odd < 4000; odd += 2) {
    const std::string key = IntKey(h, odd);
    const TKeyPosition up = h.file->FindNotLess(h.cursor, TIndexHarness::Bytes(key), 5);
    ASSERT_FALSE(up.exact);
    ASSERT_EQ(IntKey(h, odd + 1), keyAt(up)) << odd;
    // keysBefore counts the keys in front of the position found. For 7 the search stops at 8 with
    // 2, 4 and 6 before it, and 7 / 2 = 3.
    ASSERT_EQ(odd / 2, up.keysBefore);
    const TKeyPosition down = h.file->FindNotGreater(h.cursor, TIndexHarness::Bytes(key), 5);
    // Nothing is below 1, so the downward search reports position 0 and -1 keys before it. There
    // is no key at position 0, which is why keyAt must not be called for it.
    if (odd == 1) {
      EXPECT_EQ(0, down.position);
      EXPECT_EQ(-1, down.keysBefore);
      continue;
    }
    ASSERT_EQ(IntKey(h, odd - 1), keyAt(down)) << odd;
    // For 7 the downward search stops at 6, which has 2 and 4 in front of it: 7 / 2 - 1 = 2.
    ASSERT_EQ(odd / 2 - 1, down.keysBefore);
  }
  // Past the last key the position is one behind the last entry of the last leaf, with all 2000
  // keys before it. A caller has to compare it with Count() before reading a key there.
  const std::string beyond = IntKey(h, 5000);
  const TKeyPosition end = h.file->FindNotLess(h.cursor, TIndexHarness::Bytes(beyond), 5);
  TPinnedPage last(h.file->FetchPage(h.slot, end.page, false));
  EXPECT_EQ(last->Count() + 1, end.position);
  EXPECT_EQ(2000, end.keysBefore);
  // A prefix search: the null byte alone finds the first key.
  const TKeyPosition first = h.file->FindNotLess(h.cursor, TIndexHarness::Bytes(beyond), 1);
  EXPECT_EQ(IntKey(h, 2), keyAt(first));
  EXPECT_TRUE(first.exact);
  // Ordinals count from 1 and 0 means not found: 2000 is the 1000th even value, while 2001 is not
  // stored. Likewise an ordinal past the 2000 keys gives page 0.
  EXPECT_EQ(1000, h.file->KeyOrdinal(h.cursor, TIndexHarness::Bytes(IntKey(h, 2000))));
  EXPECT_EQ(0, h.file->KeyOrdinal(h.cursor, TIndexHarness::Bytes(IntKey(h, 2001))));
  EXPECT_EQ(0, h.file->FindOrdinal(h.cursor, 2001).page);
}

// The cache is large enough to hold the whole tree, so a page is missed only because the caches
// were dropped, and the count of checks follows from the descent alone.
TEST_F(IndexTest, ChangesTakenInRestartTheSearch) {
  TIndexHarness h = IntegerIndex("Memory/chg.IDX", true, 1 << 20);
  InsertRange(h, 1, 2000);
  h.Reopen();
  // The cursor takes in changes at the first miss: the caches go and the search starts again.
  h.cursor.reportChanges = 1;
  h.cursor.onChanges = [&] { h.file->DropPages(false); };
  EXPECT_TRUE(h.file->FindKey(h.cursor, TIndexHarness::Bytes(IntKey(h, 1500))));
  EXPECT_EQ(3, h.cursor.checks);  // root missed (changes), root and leaf missed again
  EXPECT_TRUE(h.file->FindKey(h.cursor, TIndexHarness::Bytes(IntKey(h, 1501))));
  EXPECT_EQ(3, h.cursor.checks);  // hits ask nothing
  // Now every miss reports changes and empties the caches again, so the descent cannot get past
  // the root. The search has to give up with an error after a limited number of restarts instead
  // of going round for ever, even though key 7 exists.
  h.cursor.reportChanges = 1000;
  h.file->DropPages(false);
  EXPECT_EQ(VELLUM_INDEXCORRUPT,
            RaisedCode([&] { h.file->FindKey(h.cursor, TIndexHarness::Bytes(IntKey(h, 7))); }));
}

// A key scan reads the pages below the root that the cache does not hold in their stored
// bytes and keeps only the root; like a search it starts again when the cursor took in
// changes. Keys of 100 bytes make a tree of three levels.
TEST_F(IndexTest, AScanKeepsOnlyTheRootAndStopsForChangesTakenIn) {
  // With entries a little over 100 bytes a page holds fewer than 40, so 3000 keys need more than
  // 75 leaves. One branch cannot list that many, which forces a level between root and leaves.
  TIndexHarness h("Memory/scan.IDX", {MakeField(1, "s", ftvString, 0, 100)},
                  MakeIndex("ix", {1}, true), 0, 16384);
  auto key = [&](int32_t value) {
    char text[101];
    // Six digits and 94 zeros make exactly 100 characters, and the buffer has one more for the
    // terminator. The leading zeros make the text order of the values the same as their numeric
    // order.
    std::snprintf(text, sizeof text, "%06d%094d", value, 0);
    Bytes image = h.NewImage(value);
    h.SetText(image, 1, text);
    return h.Key(image);
  };
  for (int32_t v = 1; v <= 3000; ++v) h.file->InsertKey(h.cursor, TIndexHarness::Bytes(key(v)), v);
  const int depth = TreeDepth(*h.file, h.slot);
  ASSERT_GE(depth, 3);
  // Empties the caches filled by the inserts; otherwise the count of cached pages after the scan
  // would say nothing about the scan.
  h.Reopen();
  class TValues : public TKeyVisitor {
   public:
    void Visit(const uint8_t* /*key*/, int32_t pointer) override { got.push_back(pointer); }
    std::vector<int32_t> got;
  };
  auto scan = [&](int32_t from, int32_t to, TValues& values) {
    return h.file->ScanKeys(h.cursor, TIndexHarness::Bytes(key(from)),
                            TIndexHarness::Bytes(key(to)), h.KeyLength(), values);
  };
  TValues values;
  ASSERT_TRUE(scan(250, 2750, values));
  // Both ends of the scan belong to the range: 2750 - 250 + 1 = 2501 values, in key order.
  std::vector<int32_t> want(2501);
  for (int32_t i = 0; i < 2501; ++i) want[i] = 250 + i;
  EXPECT_EQ(want, values.got);
  EXPECT_EQ(1u, h.file->CachedPages(h.slot));

  // The root is still cached from the first scan, so the first miss, and with it the report of
  // changes, comes below the root while the scan is under way.
  h.cursor.reportChanges = 1;
  h.cursor.onChanges = [&] { h.file->DropPages(false); };
  TValues stopped;
  // False means the scan was broken off and not that the range is empty. What the visitor received
  // so far may be incomplete, so the caller starts again with a fresh one, as done next.
  EXPECT_FALSE(scan(10, 20, stopped));
  TValues again;
  ASSERT_TRUE(scan(10, 20, again));
  EXPECT_EQ(11u, again.got.size());
  EXPECT_EQ(10, again.got.front());
  EXPECT_EQ(1u, h.file->CachedPages(h.slot));
}

// A cache that is full of changed pages must normally write them to make room. Under the write
// lock it grows instead, so the pages stay in memory until FlushPages, and TrimCaches then brings
// the cache back to its two pages.
TEST_F(IndexTest, CachesGrowUnderTheWriteLockAndTrimAfterAFlush) {
  TIndexHarness h = IntegerIndex("Memory/cache.IDX");
  ASSERT_EQ(16384, h.owner.cacheBytes);  // two pages a cache
  InsertRange(h, 1, 1500);               // flushes whenever the cache is full of changes
  EXPECT_LE(h.file->CachedPages(h.slot), 6u);
  h.owner.writeLocked = true;
  InsertRange(h, 1501, 6000);
  const size_t grown = h.file->CachedPages(h.slot);
  EXPECT_GT(grown, 6u);
  const int written = h.owner.written;
  EXPECT_TRUE(h.file->FlushPages(false));
  EXPECT_GT(h.owner.written, written);
  // The result tells whether anything was written; the first flush left no changed page behind.
  EXPECT_FALSE(h.file->FlushPages(false));
  h.file->TrimCaches();
  EXPECT_EQ(2u, h.file->CachedPages(h.slot));
  EXPECT_LE(h.file->SparePages(), TPageStack::kCapacity);
  EXPECT_EQ("", CheckTree(*h.file, h.cursor, IntEntries(h, 1, 6000), 13));
}

// Pages of a temporary index are numbered and stored apart from the index file, and its definition
// lives in memory only. Both must hold, or a reader of the index file would find a definition
// whose root page is not there.
TEST_F(IndexTest, TemporaryIndexLivesInItsOwnFile) {
  TIndexHarness h = IntegerIndex("Memory/tmp.IDX");
  InsertRange(h, 1, 600);
  ShareAndDrop(h);
  const int32_t next = h.file->NextPageNumber();
  TIndexDescriptor temporary = MakeIndex("tmp", {1}, false);
  temporary.KeyLength = 9;
  temporary.Temporary = 1;
  const int slot = h.file->AppendIndex(temporary);
  ASSERT_EQ(2, slot);
  TIndexTestCursor cursor;
  cursor.Layout = h.file->KeyLayoutOf(slot, std::vector{MakeField(1, "n", ftvInteger)}, 0, 0);
  for (int32_t v = 1; v <= 2000; ++v) {
    Bytes image = h.NewImage(v);
    // Only seven different values occur, so the 2000 keys differ by the record number that
    // NewImage(v) puts into the last four bytes.
    h.SetValue(image, 1, v % 7);
    std::string key(9, '\0');
    BuildKey(cursor.Layout, image, reinterpret_cast<uint8_t*>(key.data()));
    h.file->InsertKey(cursor, TIndexHarness::Bytes(key), v);
  }
  // The main file's next page is where it was before the 2000 inserts: none of the new pages came
  // from it.
  EXPECT_EQ(next, h.file->NextPageNumber());
  EXPECT_EQ(2000, h.file->KeyCount(cursor));
  EXPECT_TRUE(h.file->FlushPages(true));
  h.file->DropPages(true);
  EXPECT_EQ(2000, h.file->KeyCount(cursor));  // read back from the temporary file
  EXPECT_TRUE(h.file->WriteHeader(true));
  EXPECT_EQ(1, ReadRaw("Memory/tmp.IDX", 13, 1)[0]);  // the stored header leaves it out
  EXPECT_EQ(2, h.file->SecondaryCount());
  h.Reopen();
  // Reopening reads the stored header, so the temporary index is gone while the first index is
  // intact.
  EXPECT_EQ(1, h.file->SecondaryCount());
  EXPECT_EQ("", CheckTree(*h.file, h.cursor, IntEntries(h, 1, 600)));
}

// The words share a prefix of 20 characters and each of the 300 words occurs ten times, which
// gives the leaf compression much to save. The record number at the end of the key keeps the
// repeats distinct.
TEST_F(IndexTest, WordIndexLeavesHoldManyWordsWithSharedPrefixes) {
  TIndexHarness h = IntegerIndex("Memory/words.IDX");
  TIndexTestCursor cursor;
  cursor.Layout = h.file->KeyLayoutOf(kTextSlot, {}, 0, 0);
  ASSERT_EQ(kTextKeyLength, cursor.Layout.keyLength);
  ASSERT_EQ(3, cursor.Layout.compression);
  std::vector<TEntry> expected;
  for (int32_t i = 1; i <= 3000; ++i) {
    std::string key(kTextKeyLength, '\0');
    auto* b = reinterpret_cast<uint8_t*>(key.data());
    b[0] = 1;
    EncodeUInt16Key(2, b + 1);
    const std::string word = "INTERNATIONALISATION" + std::to_string(i % 300);
    std::memcpy(b + kTextWordOffset, word.data(), word.size());
    EncodeInt32Key(i, b + kTextWordOffset + kTextWordLength);
    h.file->InsertKey(cursor, b, i);
    expected.push_back({key, i});
  }
  // The keys were inserted by record number, where word 10 follows word 9; in byte order "10"
  // comes before "9". CheckTree needs the byte order, and std::string compares its characters as
  // unsigned bytes, just that order.
  std::sort(expected.begin(), expected.end(),
            [](const TEntry& a, const TEntry& b) { return a.key < b.key; });
  EXPECT_EQ("", CheckTree(*h.file, cursor, expected));
  {
    TPinnedPage root(h.file->FetchPage(kTextSlot, h.file->RootPageNumber(kTextSlot), false));
    ASSERT_FALSE(root->IsLeaf());
    TPinnedPage leaf(h.file->FetchPage(kTextSlot, root->Pointer(1), false));
    // An uncompressed entry would take 68 + 4 = 72 bytes, so 4083 / 72 = 56 would fit. The leaf
    // must hold more than four times as many, over 224.
    EXPECT_GT(leaf->Count(), 4 * (4083 / 72));
  }
  h.Reopen();
  EXPECT_EQ("", CheckTree(*h.file, cursor, expected));
}

// LockRead returns the place the reader locked, which UnlockRead needs back, or 0 when it got
// none. A writer needs the whole region, so a single reader is enough to hold it off.
TEST_F(IndexTest, ReadersHoldDifferentBytesAndKeepTheWriterWaiting) {
  TTestOwner owner;
  {
    TIndexFile file(owner, "Memory/locks.IDX", true, false);
    file.CreateIndexFile();
  }
  TIndexFile reader1(owner, "Memory/locks.IDX", true, false);
  TIndexFile reader2(owner, "Memory/locks.IDX", true, false);
  TIndexFile writer(owner, "Memory/locks.IDX", true, false);
  reader1.Open();
  reader2.Open();
  writer.Open();
  const int32_t s1 = reader1.LockRead();
  const int32_t s2 = reader2.LockRead();
  ASSERT_GT(s1, 0);
  ASSERT_GT(s2, 0);
  EXPECT_NE(s1, s2);
  // With no retries the attempt fails at once, which shows that the readers block the writer
  // before a thread is started to wait.
  writer.LockRetries = 0;
  EXPECT_FALSE(writer.LockWrite());
  writer.LockRetries = 5000;  // up to 15 seconds
  // The flag is read while the thread runs, so it must be atomic. The plain bool beside it is read
  // only after join, which orders the two accesses.
  std::atomic<bool> done{false};
  bool locked = false;
  std::thread waiting([&] {
    locked = writer.LockWrite();
    done = true;
  });
  // The pause gives the writer time to get the lock wrongly; a slow machine can hide such a
  // mistake but cannot make the test fail. Up to the join only EXPECT is used, because an ASSERT
  // would leave the function and destroy a thread that is still joinable, which ends the program.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(done);
  reader1.UnlockRead(s1);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(done);
  reader2.UnlockRead(s2);
  waiting.join();
  EXPECT_TRUE(locked);
  reader1.LockRetries = 2;
  EXPECT_EQ(0, reader1.LockRead());  // a writer holds the whole region
  writer.UnlockWrite();
  EXPECT_GT(reader1.LockRead(), 0);
}

// The slots of secondary indexes stay without gaps: with ix, b, c and d in 1 to 4, deleting slot 2
// moves c to 2 and d to 3. A slot number kept from before a delete may therefore name another
// index.
TEST_F(IndexTest, DefinitionSlots) {
  TIndexHarness h = IntegerIndex("Memory/defs.IDX");
  for (const char* name : {"b", "c", "d"}) {
    TIndexDescriptor d = MakeIndex(name, {1}, false);
    d.KeyLength = 9;
    d.StoreMark = 7;
    h.file->AppendIndex(d);
  }
  EXPECT_EQ(4, h.file->SecondaryCount());
  // AppendIndex does not take over the caller's StoreMark of 7; a new slot starts at 0.
  EXPECT_EQ(0, h.file->ReadIndex(3).StoreMark);
  h.file->DeleteIndex(2);
  EXPECT_EQ(3, h.file->SecondaryCount());
  EXPECT_EQ("c", h.file->IndexName(2));
  EXPECT_EQ("d", h.file->IndexName(3));
  h.file->RenameIndex(3, "Renamed");
  // Names are compared without regard to case or to blanks around them.
  EXPECT_TRUE(h.file->IndexNameExists(" RENAMED "));
  EXPECT_FALSE(h.file->IndexNameExists("b"));
  h.file->IncRecordCount();
  h.file->IncRecordCount();
  h.file->DecRecordCount();
  // An empty descriptor in the primary slot is how a table without a primary key is stored, and it
  // must survive the reopening below.
  h.file->StorePrimaryIndex(TIndexDescriptor());
  EXPECT_TRUE(h.file->NoPrimaryKey());
  h.Reopen();
  EXPECT_EQ(1, h.file->RecordCount());
  EXPECT_EQ("Renamed", h.file->IndexName(3));
  EXPECT_TRUE(h.file->NoPrimaryKey());
  // The first index still works after its neighbours moved.
  InsertRange(h, 1, 50);
  EXPECT_EQ("", CheckTree(*h.file, h.cursor, IntEntries(h, 1, 50)));
}

// AppendIndex, SetRoot and ReplaceIndex accept these definitions as they come; VerifyHeader is
// what compares them with the table's fields. Each case has a file of its own, so one damage
// cannot hide another.
TEST_F(IndexTest, HeaderChecksAgainstTheFields) {
  const std::vector<TFieldDescriptor> fields = [] {
    std::vector<TFieldDescriptor> f = {MakeField(1, "n", ftvInteger),
                                       MakeField(2, "s", ftvString, 0, 20),
                                       MakeField(3, "memo", ftvBlob, fstMemo)};
    // Fills in the record layout of the field list in place, so it has to run before the list
    // becomes const.
    LayoutRecord(f);
    return f;
  }();
  struct TCase {
    const char* name;
    std::function<void(TIndexFile&)> damage;
    int code;
  };
  auto secondary = [](const char* name, std::initializer_list<uint16_t> numbers) {
    TIndexDescriptor d = MakeIndex(name, numbers, false);
    d.KeyLength = 9;
    return d;
  };
  const TCase cases[] = {
      {"Sound", [](TIndexFile&) {}, 0},
      {"DuplicateName", [&](TIndexFile& f) { f.AppendIndex(secondary(" IX ", {1})); },
       VELLUM_HEADERCORRUPT},
      {"NameStartsWithDigit", [&](TIndexFile& f) { f.AppendIndex(secondary("1x", {1})); },
       VELLUM_HEADERCORRUPT},
      {"BlobKey", [&](TIndexFile& f) { f.AppendIndex(secondary("b", {3})); }, VELLUM_HEADERCORRUPT},
      {"MissingField", [&](TIndexFile& f) { f.AppendIndex(secondary("m", {4})); },
       VELLUM_HEADERCORRUPT},
      {"GapInFields",
       [&](TIndexFile& f) {
         TIndexDescriptor d = secondary("g", {1});
         // The field numbers become 1, 0, 1. A zero ends the list, so a number after it is an
         // error.
         d.FieldNumbers[2] = 1;
         f.AppendIndex(d);
       },
       VELLUM_HEADERCORRUPT},
      {"RootPastTheFile", [](TIndexFile& f) { f.SetRoot(1, 5); }, VELLUM_HEADERCORRUPT},
      {"TextIndexOnInteger",
       [&](TIndexFile& f) {
         // Field 1 is the integer, which has no words to index. The case on the string and the
         // memo below uses the same steps and must pass, so it is the field type that is refused
         // here.
         TIndexDescriptor text = f.ReadIndex(kTextSlot);
         text.FieldCount = 1;
         text.FieldNumbers[0] = 1;
         f.ReplaceIndex(kTextSlot, text);
       },
       VELLUM_HEADERCORRUPT},
      {"TextIndexOnMemo",
       [&](TIndexFile& f) {
         TIndexDescriptor text = f.ReadIndex(kTextSlot);
         text.FieldCount = 2;
         text.FieldNumbers[0] = 2;
         text.FieldNumbers[1] = 3;
         f.ReplaceIndex(kTextSlot, text);
       },
       0},
  };
  // RaisedCode gives 0 when nothing was raised, which is what the sound cases expect.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TIndexHarness h(std::string("Memory/check_") + c.name + ".IDX", fields,
                    MakeIndex("ix", {1}, false));
    c.damage(*h.file);
    EXPECT_EQ(c.code, RaisedCode([&] { h.file->VerifyHeader(fields); }));
  }
}

// A table cipher that flips every byte: stored bytes differ, read bytes are the same.
class TFlipOwner : public TTestOwner {
 public:
  bool Encrypted() const override { return true; }
  void Encipher(uint8_t* bytes, size_t count, int64_t /*fileOffset*/) override {
    for (size_t i = 0; i < count; ++i) bytes[i] ^= 0xFF;
  }
  // XOR with 0xFF undoes itself, so deciphering is the same operation as enciphering.
  void Decipher(uint8_t* bytes, size_t count, int64_t fileOffset) override {
    Encipher(bytes, count, fileOffset);
  }
};

// A round trip alone would also succeed if the cipher were never called, so the test looks at the
// stored bytes as well: the version 5 and the type byte at the start of the root page must both be
// flipped.
TEST_F(IndexTest, EncryptedTablesCipherHeaderAndPages) {
  TFlipOwner owner;
  TIndexFile file(owner, "Memory/enc.IDX", true, false);
  file.CreateIndexFile();
  TIndexDescriptor d = MakeIndex("ix", {1}, true);
  d.KeyLength = 5;
  const int slot = file.AppendIndex(d);
  TIndexTestCursor cursor;
  cursor.Layout = file.KeyLayoutOf(slot, std::vector{MakeField(1, "n", ftvInteger)}, 0, 0);
  // Builds the keys by hand: a null flag of 1, then the integer with its highest byte first and
  // its sign bit flipped, so that 0 is 80 00 00 00 and byte order is numeric order.
  uint8_t key[5] = {1, 0x80, 0, 0, 0};
  for (int i = 0; i < 1000; ++i) {
    key[3] = static_cast<uint8_t>(i >> 8);
    key[4] = static_cast<uint8_t>(i);
    file.InsertKey(cursor, key, i);
  }
  file.FlushPages(false);
  file.WriteHeader(false);
  file.Close();
  EXPECT_EQ(5 ^ 0xFF, ReadRaw("Memory/enc.IDX", 8, 1)[0]);
  EXPECT_EQ(ptRootBranch ^ 0xFF,
            ReadRaw("Memory/enc.IDX", 4096L * file.RootPageNumber(slot), 1)[0]);
  file.Open();
  EXPECT_EQ(1000, file.KeyCount(cursor));
  // 3 * 256 + 0xE7 = 999, the last key inserted.
  key[3] = 3;
  key[4] = 0xE7;
  EXPECT_TRUE(file.FindKey(cursor, key));
  // A scan deciphers the pages it reads in place.
  file.Close();
  file.Open();
  class TValues : public TKeyVisitor {
   public:
    void Visit(const uint8_t* /*key*/, int32_t pointer) override { got.push_back(pointer); }
    std::vector<int32_t> got;
  } values;
  const uint8_t low[5] = {1, 0x80, 0, 0, 10};
  const uint8_t high[5] = {1, 0x80, 0, 3, 0xE7};
  ASSERT_TRUE(file.ScanKeys(cursor, low, high, 5, values));
  // From 10 to 999 with both ends included: 990 keys.
  ASSERT_EQ(990u, values.got.size());
  EXPECT_EQ(10, values.got.front());
  EXPECT_EQ(999, values.got.back());
}

// Emptying forgets every page, the free ones included, and cuts the file back to its header. The
// inserts afterwards must start again at page 1 without following an old root or free list.
TEST_F(IndexTest, EmptyIndexesTruncatesTheFile) {
  TIndexHarness h = IntegerIndex("Memory/empty.IDX");
  InsertRange(h, 1, 2000);
  h.file->FlushPages(false);
  h.file->EmptyIndexes();
  EXPECT_EQ(1, h.file->NextPageNumber());
  EXPECT_EQ(0, h.file->RootPageNumber(h.slot));
  EXPECT_EQ(0, h.file->FreeListHead(h.slot));
  EXPECT_EQ(kIndexHeaderSize, h.file->GetSize());
  InsertRange(h, 5, 9);
  h.Reopen();
  EXPECT_EQ("", CheckTree(*h.file, h.cursor, IntEntries(h, 5, 9)));
}

// HeaderChanged both asks and takes in: it answers true once for a new stored header and adopts
// its roots and change count, after which the same header is no news.
TEST_F(IndexTest, AnotherOpenersHeaderIsTakenInOnce) {
  TIndexHarness h = IntegerIndex("Memory/shared.IDX", false);
  ShareAndDrop(h);
  TTestOwner otherOwner;
  TIndexFile other(otherOwner, "Memory/shared.IDX", true, false);
  other.Open();
  EXPECT_FALSE(other.HeaderChanged());
  InsertRange(h, 1, 700);
  // The pages go out before the header, so that the roots named in the stored header already exist
  // in the file when the other opener takes it in.
  h.file->FlushPages(false);
  EXPECT_TRUE(h.file->WriteHeader(false));
  EXPECT_FALSE(h.file->WriteHeader(false));  // nothing changed since
  EXPECT_TRUE(other.HeaderChanged());
  EXPECT_FALSE(other.HeaderChanged());
  EXPECT_EQ(h.file->RootPageNumber(h.slot), other.RootPageNumber(h.slot));
  EXPECT_EQ(h.file->ChangeCount(), other.ChangeCount());
  TIndexTestCursor cursor;
  cursor.Layout = h.cursor.Layout;
  EXPECT_EQ(700, other.KeyCount(cursor));
  // A non-unique index answers no duplicate question; FindKey still finds the key.
  const std::string key = IntKey(h, 5);
  EXPECT_FALSE(other.KeyExists(cursor, TIndexHarness::Bytes(key)));
  EXPECT_TRUE(other.FindKey(cursor, TIndexHarness::Bytes(key)));
}

// A parameter page is kept by the index but is not part of its tree: its entry space is free for
// any bytes, which must come back unchanged and not be read as keys.
TEST_F(IndexTest, ParameterPagesKeepTheirRawBytes) {
  TIndexHarness h = IntegerIndex("Memory/param.IDX");
  TIndexTestCursor cursor;
  cursor.Layout = h.file->KeyLayoutOf(kTextSlot, {}, 0, 0);
  EXPECT_EQ(nullptr, h.file->ParameterPage(cursor));
  {
    TPinnedPage page(h.file->AllocatePage(cursor));
    page->SetType(ptParameter);
    // i * 7 is cut to its low byte, so neighbouring bytes differ and a shifted or shortened copy
    // would be noticed.
    for (int i = 0; i < kPageEntrySpace; ++i) page->RawBytes()[i] = static_cast<uint8_t>(i * 7);
    // RawBytes gives direct access to the buffer and the loop above only stores into it, so the
    // test marks the page as changed itself.
    page->Modified = true;
    h.file->SetParameterPage(kTextSlot, page->PageNumber);
  }
  h.Reopen();
  TPinnedPage page(h.file->ParameterPage(cursor));
  ASSERT_TRUE(page);
  EXPECT_EQ(ptParameter, page->Type);
  int same = 0;
  for (int i = 0; i < kPageEntrySpace; ++i)
    same += page->RawBytes()[i] == static_cast<uint8_t>(i * 7);
  EXPECT_EQ(kPageEntrySpace, same);
}

// The same keys go into a stored and a temporary index on disk, which are flushed by separate
// calls. After closing, only the stored one remains.
TEST_F(IndexTest, DiskIndexFileWithATemporaryIndex) {
  TScratchFolder folder;
  TTestOwner owner;
  const std::vector<TFieldDescriptor> fields = [] {
    std::vector<TFieldDescriptor> f = {MakeField(1, "n", ftvInteger)};
    LayoutRecord(f);
    return f;
  }();
  TIndexFile file(owner, folder.Path("t.IDX"), false, true);
  file.CreateIndexFile();
  TIndexDescriptor index = MakeIndex("ix", {1}, true);
  index.KeyLength = 5;
  const int slot = file.AppendIndex(index);
  TIndexDescriptor temporary = index;
  temporary.Name.Set("tmp");
  temporary.Temporary = 1;
  const int temporarySlot = file.AppendIndex(temporary);
  TIndexTestCursor cursor;
  TIndexTestCursor temporaryCursor;
  cursor.Layout = file.KeyLayoutOf(slot, fields, 0, 0);
  temporaryCursor.Layout = file.KeyLayoutOf(temporarySlot, fields, 0, 0);
  std::vector<TEntry> expected;
  for (int32_t v = 1; v <= 5000; ++v) {
    std::string key(5, '\0');
    key[0] = 1;
    // The values 3, 6, 9 and so on differ from the pointers 1, 2, 3, so a mix-up of key and
    // pointer would show in CheckTree.
    EncodeInt32Key(v * 3, reinterpret_cast<uint8_t*>(key.data()) + 1);
    file.InsertKey(cursor, TIndexHarness::Bytes(key), v);
    file.InsertKey(temporaryCursor, TIndexHarness::Bytes(key), v);
    expected.push_back({key, v});
  }
  EXPECT_TRUE(file.FlushPages(false));
  EXPECT_TRUE(file.FlushPages(true));
  file.DropPages(true);
  EXPECT_EQ("", CheckTree(file, temporaryCursor, expected, 11));
  file.WriteHeader(false);
  file.Close();
  EXPECT_EQ(1, file.SecondaryCount());
  file.Open();
  EXPECT_EQ("", CheckTree(file, cursor, expected, 11));
  // The file ends exactly behind its last page, with nothing left over and nothing missing.
  EXPECT_EQ(static_cast<int64_t>(file.NextPageNumber()) * kPageSize, file.GetSize());
}

TEST_F(IndexTest, FailedCutOfTheTemporaryFileReleasesItsGuard) {
  // Emptying the indexes cuts the temporary indexes' file too; when that write fails, the
  // file object's guard must not stay held, or every other thread that touches the file
  // would wait for ever.
  TScratchFolder folder;
  TTestOwner owner;
  TIndexFile file(owner, folder.Path("t.IDX"), false, true);
  file.CreateIndexFile();
  TIndexDescriptor temporary = MakeIndex("tmp", {1}, true);
  temporary.KeyLength = 5;
  temporary.Temporary = 1;
  file.AppendIndex(temporary);
  ASSERT_NE(file.TemporaryFile(), nullptr);
  // The file object and its name are fetched before the fault is set, because both are needed
  // after EmptyIndexes has failed. The hook refers to the name, so the name must outlive it.
  TAbstractFile* const object = file.TemporaryFile()->File;
  const std::string temporaryName = file.TemporaryFile()->FileName;
  SetWriteFaultHook([&](std::string_view path) {
    return path == temporaryName ? TWriteFault::Fail : TWriteFault::None;
  });
  // RaisedCode catches the error, so the next line is reached and the hook does not stay in place
  // for later writes.
  const int code = RaisedCode([&] { file.EmptyIndexes(); });
  SetWriteFaultHook(nullptr);
  EXPECT_EQ(code, VELLUM_WRITEERR);
  bool free = false;
  // The guard is tried from a second thread because the failing thread could not tell: if it still
  // held the lock, a recursive lock would be granted to it again, and trying a plain mutex it owns
  // is undefined.
  std::thread other([&] {
    free = object->Guard().try_lock();
    if (free) object->Guard().unlock();
  });
  other.join();
  EXPECT_TRUE(free);
  EXPECT_EQ(kIndexHeaderSize, file.GetSize());  // the index file itself was cut
}

// The next page number is patched so that the limit is reached without writing a file of that
// size. A refused insert must leave the next page and the root as they were.
TEST_F(IndexTest, FileLimitRefusesNewPages) {
  TIndexHarness h = IntegerIndex("Memory/full.IDX");
  ShareAndDrop(h);
  // Page 976,562 would end past 4,000,000,000 bytes; page 976,561 just fits.
  const int32_t tooFar = 976562;
  Bytes next(4);
  std::memcpy(next.data(), &tooFar, 4);
  PatchRaw("Memory/full.IDX", 9, next);
  // Takes the patched number into memory; without it the insert would still count from the old
  // header.
  h.file->ReadHeader();
  EXPECT_EQ(VELLUM_TABLEFULL, RaisedCode([&] { InsertRange(h, 1, 1); }));
  EXPECT_EQ(tooFar, h.file->NextPageNumber());
  EXPECT_EQ(0, h.file->RootPageNumber(h.slot));
  const int32_t fits = tooFar - 1;
  std::memcpy(next.data(), &fits, 4);
  PatchRaw("Memory/full.IDX", 9, next);
  h.file->ReadHeader();
  InsertRange(h, 1, 1);
  // The page that just fits becomes the root, and the next page number then stands at the first
  // one that is refused.
  EXPECT_EQ(fits, h.file->RootPageNumber(h.slot));
  EXPECT_EQ(tooFar, h.file->NextPageNumber());
}

// ---- Corrupted pages ----

class CorruptIndexTest : public IndexTest {
 protected:
  // Two leaves under a root branch (1,000 keys of length 5), written and read back shared.
  void SetUp() override {
    IndexTest::SetUp();
    h_ = std::make_unique<TIndexHarness>(kName, std::vector{MakeField(1, "n", ftvInteger)},
                                         MakeIndex("ix", {1}, true));
    InsertRange(*h_, 1, 1000);
    ShareAndDrop(*h_);
    // Where the pages lie is read from the tree instead of being assumed, and the tests patch by
    // these numbers: leaf1_ holds the lowest keys, leaf2_ those from 228 on.
    root_ = h_->file->RootPageNumber(h_->slot);
    TPinnedPage root(h_->file->FetchPage(h_->slot, root_, false));
    leaf1_ = root->Pointer(1);
    leaf2_ = root->Pointer(2);
    h_->file->DropPages(false);
  }
  void TearDown() override {
    // The harness must go first, while the base fixture it was set up under is still in place.
    h_.reset();
    IndexTest::TearDown();
  }
  int FindCode(int32_t value) {
    // Without dropping the pages the search could be answered from the cache and miss the patched
    // bytes. A result of 0 says only that nothing was raised; whether the key was found is not
    // looked at.
    h_->file->DropPages(false);
    return RaisedCode(
        [&] { h_->file->FindKey(h_->cursor, TIndexHarness::Bytes(IntKey(*h_, value))); });
  }
  // The same for a key scan from `from` to `to`, which reads the pages below the root in
  // place.
  int ScanCode(int32_t from, int32_t to) {
    h_->file->DropPages(false);
    class TNothing : public TKeyVisitor {
      void Visit(const uint8_t*, int32_t) override {}
    } nothing;
    return RaisedCode([&] {
      h_->file->ScanKeys(h_->cursor, TIndexHarness::Bytes(IntKey(*h_, from)),
                         TIndexHarness::Bytes(IntKey(*h_, to)), h_->KeyLength(), nothing);
    });
  }
  // Gives the stored form of a page built by hand, so that a test can plant a page that is well
  // formed in itself but wrong at its place in the tree.
  Bytes PageBytes(const TPage& page) {
    Bytes bytes(kPageSize);
    EXPECT_TRUE(page.Encode(bytes.data()));
    return bytes;
  }

  static constexpr const char* kName = "Memory/corrupt.IDX";
  std::unique_ptr<TIndexHarness> h_;
  int32_t root_ = 0;
  int32_t leaf1_ = 0;
  int32_t leaf2_ = 0;
};

TEST_F(CorruptIndexTest, SoundFileAnswers) {
  EXPECT_EQ(0, FindCode(500));
  EXPECT_EQ(0, ScanCode(1, 1000));
}

TEST_F(CorruptIndexTest, UnknownPageType) {
  // The first byte of a page is its type.
  PatchRaw(kName, 4096L * root_, {9});
  EXPECT_EQ(VELLUM_INDEXCORRUPT, FindCode(500));
  EXPECT_EQ(VELLUM_INDEXCORRUPT, ScanCode(400, 600));
}

TEST_F(CorruptIndexTest, LeafTypeAtTheRoot) {
  // A leaf type is valid further down, but the root has types of its own, so the check has to know
  // where in the tree the page stands.
  PatchRaw(kName, 4096L * root_, {ptLeaf});
  EXPECT_EQ(VELLUM_INDEXCORRUPT, FindCode(500));
  EXPECT_EQ(VELLUM_INDEXCORRUPT, ScanCode(400, 600));
}

TEST_F(CorruptIndexTest, EntryCountPastThePage) {
  // Bytes 1 and 2 hold the entry count, here 0x7FFF = 32767 where 453 fit. If it were believed,
  // the search would read far behind the page.
  PatchRaw(kName, 4096L * leaf1_ + 1, {0xFF, 0x7F});
  EXPECT_EQ(VELLUM_INDEXCORRUPT, FindCode(3));
  EXPECT_EQ(0, FindCode(900));  // the other leaf is sound
  EXPECT_EQ(VELLUM_INDEXCORRUPT, ScanCode(3, 5));
  EXPECT_EQ(0, ScanCode(900, 950));
}

TEST_F(CorruptIndexTest, ChildPointingBackAtTheRoot) {
  Bytes root = ReadRaw(kName, 4096L * root_, kPageSize);
  // The entries start behind the 13-byte page header and the pointer follows the 5 key bytes, so
  // bytes 18 to 21 are the pointer of the first child.
  std::memcpy(root.data() + 13 + 5, &root_, 4);
  PatchRaw(kName, 4096L * root_, root);
  EXPECT_EQ(VELLUM_INDEXCORRUPT, FindCode(3));
  EXPECT_EQ(VELLUM_INDEXCORRUPT, ScanCode(3, 5));
}

TEST_F(CorruptIndexTest, BranchCycleBelowTheRoot) {
  // The first leaf becomes a branch whose only child is itself: the descent must stop.
  TPage cycle(nullptr);
  // Reset gives the page the key format of this index, so it must come before the entry is
  // inserted and the page is encoded.
  cycle.Reset(h_->file->FormatOf(h_->slot));
  cycle.SetType(ptBranch);
  const std::string key = IntKey(*h_, 1);
  cycle.InsertEntry(1, TIndexHarness::Bytes(key), leaf1_, 1);
  cycle.Next = leaf2_;
  PatchRaw(kName, 4096L * leaf1_, PageBytes(cycle));
  EXPECT_EQ(VELLUM_INDEXCORRUPT, FindCode(3));
  EXPECT_EQ(VELLUM_INDEXCORRUPT, ScanCode(3, 5));
}

TEST_F(CorruptIndexTest, FreePageInTheTree) {
  TPage free(nullptr);
  free.Reset(h_->file->FormatOf(h_->slot));
  free.SetType(ptLeaf);
  // Type and layout are those of a good leaf; only the mark of a free page gives it away. Writing
  // into it would put keys on a page that may be handed out again, so the insert must refuse as
  // well as the search.
  free.Free = true;
  PatchRaw(kName, 4096L * leaf2_, PageBytes(free));
  EXPECT_EQ(VELLUM_INDEXCORRUPT, FindCode(300));
  EXPECT_EQ(VELLUM_INDEXCORRUPT, RaisedCode([&] {
              h_->file->InsertKey(h_->cursor, TIndexHarness::Bytes(IntKey(*h_, 300)), 1);
            }));
}

TEST_F(CorruptIndexTest, BrokenLevelLinkFoundWhenMerging) {
  // The second leaf forgets its left neighbour; emptying it must not follow the broken link.
  Bytes leaf = ReadRaw(kName, 4096L * leaf2_, kPageSize);
  // Bytes 3 to 6 hold the number of the previous page, and 0 means there is none.
  std::memset(leaf.data() + 3, 0, 4);
  PatchRaw(kName, 4096L * leaf2_, leaf);
  h_->file->DropPages(false);
  int code = 0;
  // Deletes from the top until an error comes up. The deletes before it may succeed, because the
  // broken link matters only when the second leaf is to be joined with a neighbour or taken out.
  for (int32_t v = 1000; v >= 1 && code == 0; --v)
    code =
        RaisedCode([&] { h_->file->DeleteKey(h_->cursor, TIndexHarness::Bytes(IntKey(*h_, v))); });
  EXPECT_EQ(VELLUM_INDEXCORRUPT, code);
}

// Deleting or replacing a key that should be there but is not means index and records disagree, so
// it is reported as corruption. The closing check shows that neither failed call changed the tree,
// not even by adding the new key 5001.
TEST_F(CorruptIndexTest, MissingKeyIsNotDeleted) {
  EXPECT_EQ(VELLUM_INDEXCORRUPT, RaisedCode([&] {
              h_->file->DeleteKey(h_->cursor, TIndexHarness::Bytes(IntKey(*h_, 5000)));
            }));
  EXPECT_EQ(VELLUM_INDEXCORRUPT, RaisedCode([&] {
              h_->file->ReplaceKey(h_->cursor, TIndexHarness::Bytes(IntKey(*h_, 5000)),
                                   TIndexHarness::Bytes(IntKey(*h_, 5001)), 1);
            }));
  EXPECT_EQ("", CheckTree(*h_->file, h_->cursor, IntEntries(*h_, 1, 1000)));
}

TEST_F(CorruptIndexTest, CompressedLeafOverItsSpace) {
  TIndexHarness h(std::string("Memory/cz.IDX"), {MakeField(1, "n", ftvInteger)}, [] {
    TIndexDescriptor d = MakeIndex("z", {1}, true);
    d.Compression = 3;
    return d;
  }());
  InsertRange(h, 1, 100);
  ShareAndDrop(h);
  // In a compressed leaf bytes 11 and 12 tell how much of the entry space is used. 0x0FF4 is 4084,
  // one more than the 4083 bytes a page has, so this tests the limit exactly.
  PatchRaw("Memory/cz.IDX", 4096L * h.file->RootPageNumber(h.slot) + 11, {0xF4, 0x0F});
  h.file->DropPages(false);
  EXPECT_EQ(VELLUM_INDEXCORRUPT,
            RaisedCode([&] { h.file->FindKey(h.cursor, TIndexHarness::Bytes(IntKey(h, 5))); }));
}

}  // namespace
}  // namespace vellum::testing
