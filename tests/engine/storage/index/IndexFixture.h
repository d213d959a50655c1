// Shared pieces of the index tests: an owner with adjustable settings, an in-memory index
// file with one index over given fields, and the tree check that every mutating test runs.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/storage/files/FileList.h"
#include "engine/storage/index/IndexFile.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/support/EngineError.h"
#include "tests/engine/storage/TableFixtures.h"

namespace vellum::testing {

class TTestOwner : public TIndexFileOwner {
 public:
  std::string TableName() const override { return "t"; }
  int32_t IndexCacheBytes() const override { return cacheBytes; }
  bool WriteLockedHere() const override { return writeLocked; }
  void MarkWritten() override { ++written; }

  int32_t cacheBytes = 16384;
  bool writeLocked = false;
  int written = 0;
};

// A cursor that counts its change checks and can report changes taken in.
class TIndexTestCursor : public TKeyCursor {
 public:
  bool CheckForChanges() override {
    ++checks;
    if (reportChanges > 0) {
      --reportChanges;
      if (onChanges) onChanges();
      return true;
    }
    return false;
  }
  int checks = 0;
  int reportChanges = 0;
  std::function<void()> onChanges;
};

// Code of the engine error `f` raises, 0 when it raises none.
template <typename F>
int RaisedCode(F&& f) {
  try {
    f();
  } catch (const EVellumEngineError& e) {
    return e.ErrorCode;
  }
  return 0;
}

inline std::string Hex(const uint8_t* bytes, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// One leaf entry as the tests see it.
struct TEntry {
  std::string key;
  int32_t record = 0;
};

// Walks the whole tree of the cursor's index and reports the first broken rule ("" when the
// tree is sound): page types, entry order, parent keys equal to their child's first key,
// record counts, level links, fill rules, leaf contents equal to `expected` (in order), and
// ordinals equal to ranks for every `ordinalStep`-th entry.
inline std::string CheckTree(TIndexFile& file, TKeyCursor& cursor,
                             const std::vector<TEntry>& expected, size_t ordinalStep = 1) {
  const int slot = cursor.Layout.slot;
  const TPageFormat format = file.FormatOf(slot);
  const int k = format.keyLength;
  std::ostringstream fault;
  const int32_t root = file.RootPageNumber(slot);
  if (expected.empty()) {
    if (root != 0) return "empty index with root " + std::to_string(root);
    return "";
  }
  if (root == 0) return "root 0 with " + std::to_string(expected.size()) + " keys";
  std::set<int32_t> seen;
  std::vector<int32_t> level = {root};
  std::vector<TEntry> leaves;
  for (int depth = 1; !level.empty(); ++depth) {
    if (depth > kMaxTreeDepth) return "deeper than 64 levels";
    std::vector<int32_t> below;
    bool leafLevel = false;
    for (size_t i = 0; i < level.size(); ++i) {
      const int32_t number = level[i];
      if (!seen.insert(number).second) return "page " + std::to_string(number) + " seen twice";
      TPinnedPage page(file.FetchPage(slot, number, false));
      const bool isRoot = depth == 1;
      if (isRoot && !page->IsRoot()) return "root of type " + std::to_string(page->Type);
      if (!isRoot && page->IsRoot()) return "inner page of root type";
      if (i == 0) leafLevel = page->IsLeaf();
      if (page->IsLeaf() != leafLevel) return "leaves on mixed levels";
      if (page->Count() == 0) return "empty page " + std::to_string(number);
      // Level links follow the order of the parents' entries.
      const int32_t prev = i == 0 ? 0 : level[i - 1];
      const int32_t next = i + 1 == level.size() ? 0 : level[i + 1];
      if (page->Prev != prev || page->Next != next) {
        fault << "page " << number << " links " << page->Prev << "/" << page->Next << " expected "
              << prev << "/" << next;
        return fault.str();
      }
      if (page->IsCompressedLeaf()) {
        if (page->CompressedSize > kPageEntrySpace) return "compressed leaf over 4,083 bytes";
        uint8_t bytes[kPageSize];
        if (!page->Encode(bytes)) return "compressed leaf does not encode";
        TPage copy(&file);
        if (!copy.Decode(bytes, format, false) || copy.Count() != page->Count())
          return "compressed leaf does not decode to itself";
        for (int pos = 1; pos <= page->Count(); ++pos)
          if (std::memcmp(copy.Key(pos), page->Key(pos), k) != 0 ||
              copy.Pointer(pos) != page->Pointer(pos))
            return "compressed entry changed in encoding";
      } else if (page->Count() > page->Capacity()) {
        return "page over capacity";
      } else if (!isRoot && page->Count() < page->Capacity() / 2) {
        fault << "page " << number << " holds " << page->Count() << " of " << page->Capacity();
        return fault.str();
      }
      if (isRoot && !page->IsLeaf() && page->Count() < 2) return "root branch with one entry";
      for (int pos = 2; pos <= page->Count(); ++pos)
        if (CompareKeys(cursor.Layout, page->Key(pos - 1), page->Key(pos), k) >= 0)
          return "entries out of order in page " + std::to_string(number);
      if (page->IsLeaf()) {
        for (int pos = 1; pos <= page->Count(); ++pos)
          leaves.push_back(
              {std::string(reinterpret_cast<const char*>(page->Key(pos)), k), page->Pointer(pos)});
        continue;
      }
      for (int pos = 1; pos <= page->Count(); ++pos) {
        const int32_t child = page->Pointer(pos);
        TPinnedPage childPage(file.FetchPage(slot, child, false));
        if (childPage->Count() == 0) return "empty child";
        if (std::memcmp(childPage->Key(1), page->Key(pos), k) != 0)
          return "parent key differs from first key of child " + std::to_string(child);
        if (format.BranchCounts() && page->RecordCount(pos) != childPage->SubtreeCount()) {
          fault << "count " << page->RecordCount(pos) << " for child " << child << " holding "
                << childPage->SubtreeCount();
          return fault.str();
        }
        below.push_back(child);
      }
    }
    if (leafLevel && !below.empty()) return "children below leaves";
    level = below;
  }
  if (leaves.size() != expected.size()) {
    fault << leaves.size() << " leaf entries, expected " << expected.size();
    return fault.str();
  }
  for (size_t i = 0; i < leaves.size(); ++i)
    if (leaves[i].key != expected[i].key || leaves[i].record != expected[i].record) {
      fault << "leaf entry " << i + 1 << " is "
            << Hex(reinterpret_cast<const uint8_t*>(leaves[i].key.data()), k) << " -> "
            << leaves[i].record << ", expected "
            << Hex(reinterpret_cast<const uint8_t*>(expected[i].key.data()), k) << " -> "
            << expected[i].record;
      return fault.str();
    }
  if (format.BranchCounts()) {
    if (file.KeyCount(cursor) != static_cast<int32_t>(expected.size())) return "key count";
    for (size_t i = 0; i < expected.size(); i += ordinalStep) {
      const int32_t ordinal = static_cast<int32_t>(i + 1);
      const auto* key = reinterpret_cast<const uint8_t*>(expected[i].key.data());
      const TKeyPosition at = file.FindOrdinal(cursor, ordinal);
      TPinnedPage page(file.FetchPage(slot, at.page, false));
      if (std::memcmp(page->Key(at.position), key, k) != 0)
        return "ordinal " + std::to_string(ordinal) + " lands on another key";
      if (file.KeyOrdinal(cursor, key) != ordinal)
        return "key of rank " + std::to_string(ordinal) + " has ordinal " +
               std::to_string(file.KeyOrdinal(cursor, key));
    }
  }
  return "";
}

// Levels of the slot's tree (0 when empty), down its leftmost path.
inline int TreeDepth(TIndexFile& file, int slot) {
  int depth = 0;
  for (int32_t page = file.RootPageNumber(slot); page != 0 && depth <= kMaxTreeDepth; ++depth) {
    TPinnedPage p(file.FetchPage(slot, page, false));
    page = p->IsLeaf() ? 0 : p->Pointer(1);
  }
  return depth;
}

// Each test gets its own registry, as an engine start would make it.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override { StartFileList(); }
  void TearDown() override { StopFileList(); }
};

// An in-memory index file with one secondary index (slot 1) over the given fields, and the
// record images and keys the tests feed it.
class TIndexHarness {
 public:
  TIndexHarness(const std::string& fileName, std::vector<TFieldDescriptor> fields,
                TIndexDescriptor index, uint16_t languageId = 0, int32_t cacheBytes = 16384)
      : fields_(std::move(fields)), languageId_(languageId) {
    recordSize_ = LayoutRecord(fields_);
    index.KeyLength = static_cast<int16_t>(IndexKeyLength(index, fields_));
    owner.cacheBytes = cacheBytes;
    file = std::make_unique<TIndexFile>(owner, fileName, true, true);
    file->CreateIndexFile();
    file->StorePrimaryIndex(TIndexDescriptor());  // no primary key: the index under test is slot 1
    slot = file->AppendIndex(index);
    cursor.Layout = file->KeyLayoutOf(slot, fields_, languageId_, 0);
  }

  int KeyLength() const { return cursor.Layout.keyLength; }

  std::vector<uint8_t> NewImage(int32_t autoInc) const {
    std::vector<uint8_t> image(static_cast<size_t>(recordSize_), 0);
    std::memcpy(image.data() + 5, &autoInc, 4);
    return image;
  }
  // Sets field `number` (1-based) to the value bytes; a null `value` leaves it blank.
  void Set(std::vector<uint8_t>& image, int number, const void* value, size_t length) const {
    const TFieldDescriptor& field = fields_[number - 1];
    uint8_t* at = image.data() + field.Offset;
    std::memset(at, 0, 1u + field.StoredLength);
    if (value == nullptr) return;
    at[0] = 1;
    std::memcpy(at + 1, value, std::min<size_t>(length, field.StoredLength));
  }
  void SetText(std::vector<uint8_t>& image, int number, const std::string& text) const {
    if (text.empty()) return Set(image, number, nullptr, 0);
    Set(image, number, text.c_str(), text.size() + 1);
  }
  template <typename T>
  void SetValue(std::vector<uint8_t>& image, int number, T value) const {
    Set(image, number, &value, sizeof(T));
  }

  std::string Key(const std::vector<uint8_t>& image) const {
    std::string key(static_cast<size_t>(KeyLength()), '\0');
    BuildKey(cursor.Layout, image, reinterpret_cast<uint8_t*>(key.data()));
    return key;
  }
  static const uint8_t* Bytes(const std::string& key) {
    return reinterpret_cast<const uint8_t*>(key.data());
  }

  // Writes every page and the header, closes the file and opens it again.
  void Reopen() {
    file->FlushPages(false);
    file->WriteHeader(false);
    file->Close();
    file->Open();
  }

  // Pages on the slot's free-page list (at most `limit`, so a cycle cannot hold the test).
  int FreeListLength(int limit = 1000000) {
    int count = 0;
    for (int32_t page = file->FreeListHead(slot); page != 0 && count < limit; ++count) {
      TPinnedPage free(file->FetchPage(slot, page, true));
      page = free->Next;
    }
    return count;
  }

  TTestOwner owner;
  TIndexTestCursor cursor;
  std::unique_ptr<TIndexFile> file;
  int slot = 0;

 private:
  std::vector<TFieldDescriptor> fields_;
  uint16_t languageId_;
  int32_t recordSize_ = 0;
};

}  // namespace vellum::testing
