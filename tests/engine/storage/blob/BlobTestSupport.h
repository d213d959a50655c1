// Shared pieces of the BLOB file tests: a table whose locking state and cipher a test sets, a
// cursor that can report changes by others, and the block check that every block of the file
// is in exactly one chain or on the free chain.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/blob/BlobFile.h"

namespace vellum::testing {

// A byte-wise cipher that depends on the file offset, so a wrong offset or a missing decipher
// shows.
class TBlobTestCipher : public TTableCipher {
 public:
  void Encipher(uint8_t* bytes, size_t count, int64_t fileOffset) override {
    for (size_t i = 0; i < count; ++i) {
      bytes[i] =
          static_cast<uint8_t>(bytes[i] ^ (0x5A + (fileOffset + static_cast<int64_t>(i)) * 7));
    }
  }
  void Decipher(uint8_t* bytes, size_t count, int64_t fileOffset) override {
    Encipher(bytes, count, fileOffset);
  }
  std::string PasswordVerifier(std::string_view password) override { return std::string(password); }
};

class TBlobTestTable : public TBlobTable {
 public:
  std::string_view TableName() const override { return "blobtest"; }
  TBlobCacheLimits BlobCacheLimits() const override { return limits; }
  bool StrictChangeDetection() const override { return strict; }
  bool IsExclusive() const override { return exclusive; }
  bool IsWriteLocked() const override { return writeLocked; }
  bool Encrypted() const override { return encrypted; }
  TTableCipher* Cipher() override { return withCipher ? &cipher : nullptr; }

  TBlobCacheLimits limits;
  bool strict = false;
  bool exclusive = true;
  bool writeLocked = false;
  bool encrypted = false;
  bool withCipher = true;
  TBlobTestCipher cipher;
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
std::string CheckBlobBlocks(TBlobFile& file, const std::vector<int32_t>& firstBlocks);

}  // namespace vellum::testing
