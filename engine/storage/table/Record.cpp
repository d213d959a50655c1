/*
 * Manages the image and sort-key buffers of records and recycles record objects through a pool.
 * Take pops a spare or makes a new one, then calls Resize, which must run before the image is
 * touched, as it is null until then. Both buffers only grow, so a reused record allocates again
 * only for a larger size.
 */
#include "engine/storage/table/Record.h"

#include <cstring>

#include "engine/support/LittleEndian.h"

namespace vellum {
namespace {

constexpr int32_t kImageStep = 64;

// Rounds a non-negative n up to a multiple of 64: 64 stays 64, while 100 gives 163 / 64 = 2 steps,
// so 128.
int32_t RoundUp(int32_t n) {
  return (n + kImageStep - 1) / kImageStep * kImageStep;
}

}  // namespace

void TRecord::Resize(int32_t recordSize) {
  const int32_t wanted = RoundUp(recordSize < 1 ? 1 : recordSize);
  if (wanted > imageCapacity_) {
    image_ = std::make_unique<uint8_t[]>(wanted);  // value-initialised: zero
    imageCapacity_ = wanted;
  } else {
    // Clears the whole capacity, because a recycled image may hold a longer record's bytes past
    // the new end.
    std::memset(image_.get(), 0, imageCapacity_);
  }
  recordSize_ = recordSize;
}

void TRecord::Clear() {
  std::memset(image_.get(), 0, imageCapacity_);
  // The link fills bytes 1 to 4, so a shorter record has no room for it.
  if (recordSize_ >= 5) SetLink(RecordNumber);
}

int32_t TRecord::Link() const {
  return LoadLE<int32_t>(image_.get() + 1);
}
void TRecord::SetLink(int32_t value) {
  StoreLE(image_.get() + 1, value);
}
int32_t TRecord::AutoIncNumber() const {
  return AutoIncOfImage(image_.get());
}
void TRecord::SetAutoIncNumber(int32_t value) {
  SetAutoIncOfImage(image_.get(), value);
}

void TRecord::SetSortKey(const uint8_t* key, int32_t length) {
  if (length < 0) length = 0;
  if (length > sortKeyCapacity_) {
    const int32_t capacity = RoundUp(length);
    sortKey_ = std::make_unique<uint8_t[]>(capacity);
    sortKeyCapacity_ = capacity;
  }
  if (length > 0) std::memcpy(sortKey_.get(), key, length);
  sortKeyLength_ = length;
}

std::unique_ptr<TRecord> TRecordStack::Take(int32_t recordSize) {
  std::unique_ptr<TRecord> record;
  if (!spare_.empty()) {
    record = std::move(spare_.back());
    spare_.pop_back();
  } else {
    record = std::make_unique<TRecord>(dataFile_);
  }
  record->Resize(recordSize);
  record->Modified = false;
  record->UseCount = 0;
  record->RecordNumber = 0;
  record->Older = record->Newer = nullptr;
  return record;
}

void TRecordStack::Give(std::unique_ptr<TRecord> record) {
  if (spare_.size() < kCapacity) spare_.push_back(std::move(record));
}

}  // namespace vellum
