// Shared pieces of the BLOB file tests: a table whose locking state and cipher a test sets, a
// cursor that can report changes by others, and the block check that every block of the file
// is in exactly one chain or on the free chain.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/storage/BlobFile.h"

namespace vellum::testing {

class TTestTable : public TBlobTable {
 public:
  std::string TableName() const override { return "blobtest"; }
  TBlobCacheLimits BlobCacheLimits() const override { return limits; }
  bool StrictChangeDetection() const override { return strict; }
  bool Exclusive() const override { return exclusive; }
  bool WriteLocked() const override { return writeLocked; }
  bool Encrypted() const override { return encrypted; }
  // A byte-wise cipher that depends on the position, so a wrong or missing decipher shows.
  void Encipher(uint8_t* data, size_t count) override {
    for (size_t i = 0; i < count; ++i) data[i] = static_cast<uint8_t>(data[i] ^ (0x5A + i * 7));
  }
  void Decipher(uint8_t* data, size_t count) override { Encipher(data, count); }

  TBlobCacheLimits limits;
  bool strict = false;
  bool exclusive = true;
  bool writeLocked = false;
  bool encrypted = false;
};

class TBlobTestCursor : public TBlobCursor {
 public:
  explicit TBlobTestCursor(TBlobFile& file) : file_(file) {}
  TBlobFile& CursorBlobFile() override { return file_; }
  // Takes in changes the way the table does: a moved BLOB header drops the cached blocks.
  bool CheckForChangesByOthers() override {
    ++checks;
    if (!followChanges) return false;
    if (!file_.BlobHeaderChanged()) return false;
    file_.DropBlocks();
    ++changesTaken;
    return true;
  }

  bool followChanges = false;
  int checks = 0;
  int changesTaken = 0;

 private:
  TBlobFile& file_;
};

// Empty when every block 1 .. block count is in exactly one of the chains that start at
// `firstBlocks` or on the free chain; otherwise what is wrong first.
std::string CheckBlocks(TBlobFile& file, const std::vector<int32_t>& firstBlocks);

}  // namespace vellum::testing
