// TIndexFileWordHost: the index-file half of TWordIndexHost, over a table's TIndexFile.
//
// The word index asks its cursor for key operations on "Sys Text", for range scans of word
// keys and for the pages of the parameter chain. All of that is the index file's work, so
// this class does it once for every cursor: a cursor derives from it and adds what only it
// knows (its table's name, locale and fields, its current index, its open BLOB values).
//
// Ownership: refers to the index file and to the key cursor whose layout is that of the
// current index; both outlive it. Thread use: the cursor's.
// Invariants:
//   1. Key operations and scans run while the key cursor's layout is "Sys Text" (the word
//      index switches to it first).
//   2. No page stays pinned after a call returns, also when it fails.
#pragma once

#include <cstdint>

#include "engine/storage/index/IndexFile.h"
#include "engine/storage/text/WordIndex.h"

namespace vellum {

class TIndexFileWordHost : public TWordIndexHost {
 public:
  TIndexFileWordHost(TIndexFile& indexFile, TKeyCursor& keyCursor)
      : indexFile_(indexFile), keyCursor_(keyCursor) {}

  // TParameterPages over slot 32.
  int32_t FirstParameterPage() override;
  void SetFirstParameterPage(int32_t page) override;
  int32_t AllocatePage() override;
  void ReadPage(int32_t page, uint8_t& type, int32_t& next, TParameterData& data) override;
  void WritePage(int32_t page, uint8_t type, int32_t next, const TParameterData& data) override;

  // Key operations on "Sys Text".
  void InsertKey(const uint8_t* key, int32_t recordNumber) override;
  // Sorts the entries into index order and inserts them in one pass (InsertSortedKeys).
  void InsertKeys(std::vector<TWordBatchEntry>& entries) override;
  bool DeleteKey(const uint8_t* key) override;
  bool ScanKeyRange(const uint8_t* low, const uint8_t* high, TRecordsBitmap& set) override;

 protected:
  TIndexFile& indexFile_;
  TKeyCursor& keyCursor_;
};

}  // namespace vellum
