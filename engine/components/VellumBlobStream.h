// TVellumBlobStream: a stream over one BLOB (memo, graphic, ...) field of a data set's record.
//
// A read stream loads the field's value of the record buffer the data set's state selects
// (the value held for an edited or inserted record when it was written); a record changed or
// deleted by another opener since it was read (VELLUM_KEYORRECDELETED) makes the data set refresh
// its cursor, read the record again and try once more. A write stream needs a field that is not
// read-only and a data set in edit or insert state; it starts the value empty and writes into the
// value the data set holds for the record until it is posted or cancelled. Reading past the end
// reads nothing; a seek goes from the beginning, the position or the end.
//
// Ownership: made by TVellumDataSet::CreateBlobStream and held by the caller; it refers to the
// data set and the field, which outlive it. Thread use: the data set's.
// Invariants:
//   1. The position is never negative.
//   2. A stream that wrote marks the field modified and signals a field change when freed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dataset/DataSet.h"
#include "platform/dataset/Stream.h"

namespace vellum {

class TVellumDataSet;

class TVellumBlobStream : public kelvane::TStream {
 public:
  TVellumBlobStream(kelvane::TField& field, TVellumDataSet& dataSet, kelvane::TBlobStreamMode mode);
  ~TVellumBlobStream() override;
  TVellumBlobStream(const TVellumBlobStream&) = delete;
  TVellumBlobStream& operator=(const TVellumBlobStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, kelvane::TSeekOrigin origin) override;
  int64_t Size() override;

 private:
  std::string& Value() { return held_ != nullptr ? *held_ : loaded_; }

  kelvane::TField& field_;
  TVellumDataSet& dataSet_;
  uint16_t fieldNo_;
  const uint8_t* buffer_;
  int32_t position_ = 0;
  bool opened_ = false;
  bool modified_ = false;
  bool writable_ = false;
  std::string* held_ = nullptr;  // the value the data set holds for the edited record
  std::string loaded_;           // the value read from the table
};

}  // namespace vellum
