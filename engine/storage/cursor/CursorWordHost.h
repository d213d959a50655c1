// TCursorWordHost: a data cursor as its word index sees it (TWordIndexHost). The index-file
// half (parameter pages, key operations and scans of "Sys Text") is TIndexFileWordHost's; this
// class adds what only the cursor knows: its table's name, locale and word-indexed fields, the
// switch of its current index, and its open BLOB values.
//
// Ownership: owned by the cursor it serves, which outlives it; made when the cursor opens.
// Thread use: the cursor's.
// Invariants:
//   1. SetCurrentIndex changes only the key layout; the cursor's position is left alone (the
//      word index switches back when it is done).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/text/IndexWordHost.h"

namespace vellum {

class TDataCursor;

class TCursorWordHost : public TIndexFileWordHost {
 public:
  explicit TCursorWordHost(TDataCursor& cursor);

  std::string_view TableName() const override;
  uint16_t LanguageId() const override;
  uint16_t SortId() const override;
  const TCharOrderMap& CharOrderMap() const override;
  std::vector<TTextField> TextIndexFields() const override;
  uint8_t CurrentIndex() const override;
  void SetCurrentIndex(uint8_t slot) override;
  void OpenBlobValues(uint16_t field, std::vector<TOpenBlobValue>& values) override;
  void ReadBlobValue(const uint8_t* image, uint16_t field, std::string& value) override;
  bool MemoWordsExact() const override;
  void NoteMemoWithZeroByte() override;

 private:
  TDataCursor& cursor_;
};

}  // namespace vellum
