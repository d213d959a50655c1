#include "engine/storage/files/AbstractFile.h"

#include <limits>

#include "engine/support/ErrorCodes.h"

namespace vellum {

TAbstractFile::TAbstractFile(std::string_view name, bool exclusive, bool temporary)
    : exclusive_(exclusive), temporary_(temporary), name_(name) {}

TAbstractFile::~TAbstractFile() = default;

int32_t TAbstractFile::FindHandle(int32_t number) {
  std::lock_guard lock(guard_);
  if (handleCount_ == 0) return -1;
  for (size_t i = 0; i < handles_.size(); ++i)
    if (handles_[i].Number == number) return static_cast<int32_t>(i);
  return -1;
}

int64_t TAbstractFile::GetSize() {
  std::lock_guard lock(guard_);
  return size_;
}

void TAbstractFile::ReleaseHandle(int32_t number) {
  std::lock_guard lock(guard_);
  for (auto it = handles_.begin(); it != handles_.end(); ++it) {
    if (it->Number == number) {
      handles_.erase(it);
      --handleCount_;
      // As the system drops a descriptor's locks with it, the last handle's close releases
      // the regions still locked, so a holder that ends without unlocking blocks no one.
      if (handleCount_ == 0) regions_.clear();
      return;
    }
  }
}

int32_t TAbstractFile::AddHandle() {
  if (lastHandleNumber_ == std::numeric_limits<int32_t>::max() ||
      handleCount_ == std::numeric_limits<uint16_t>::max())
    return -VELLUM_OSEMFILE;
  handles_.push_back({.Number = ++lastHandleNumber_, .Position = 0});
  ++handleCount_;
  return lastHandleNumber_;
}

THandleRecord* TAbstractFile::HandleRecord(int32_t number) {
  for (THandleRecord& handle : handles_)
    if (handle.Number == number) return &handle;
  return nullptr;
}

bool TAbstractFile::ValidRegion(int64_t offset, int64_t length) const {
  return offset >= 0 && length > 0 && offset <= std::numeric_limits<int64_t>::max() - (length - 1);
}

bool TAbstractFile::RegionIsFree(int64_t start, int64_t end) const {
  for (const TRegionRecord& region : regions_) {
    const bool startInside = start >= region.Start && start <= region.End;
    const bool otherStartInside = region.Start >= start && region.Start <= end;
    if (startInside || otherStartInside) return false;
  }
  return true;
}

int32_t TAbstractFile::FindRegion(int64_t offset, int64_t length) const {
  for (size_t i = 0; i < regions_.size(); ++i)
    if (regions_[i].Start == offset && regions_[i].Length == length) return static_cast<int32_t>(i);
  return -1;
}

bool TAbstractFile::LockRegion(int64_t offset, int64_t length) {
  std::lock_guard lock(guard_);
  if (!ValidRegion(offset, length)) return false;
  const int64_t end = offset + (length - 1);
  if (!RegionIsFree(offset, end)) return false;
  regions_.push_back({.Start = offset, .End = end, .Length = length});
  return true;
}

bool TAbstractFile::UnlockRegion(int64_t offset, int64_t length) {
  std::lock_guard lock(guard_);
  const int32_t index = FindRegion(offset, length);
  if (index < 0) return false;
  regions_.erase(regions_.begin() + index);
  return true;
}

std::string TAbstractFile::Name() {
  std::lock_guard lock(guard_);
  return name_;
}

bool TAbstractFile::Exclusive() {
  std::lock_guard lock(guard_);
  return exclusive_;
}

bool TAbstractFile::ReadOnly() {
  std::lock_guard lock(guard_);
  return readOnly_;
}

bool TAbstractFile::ReadOnlyAttribute() {
  std::lock_guard lock(guard_);
  return readOnlyAttribute_;
}

bool TAbstractFile::Temporary() {
  std::lock_guard lock(guard_);
  return temporary_;
}

uint16_t TAbstractFile::HandleCount() {
  std::lock_guard lock(guard_);
  return handleCount_;
}

int32_t TAbstractFile::LastHandleNumber() {
  std::lock_guard lock(guard_);
  return lastHandleNumber_;
}

void TAbstractFile::SetFlags(bool exclusive, bool temporary) {
  std::lock_guard lock(guard_);
  exclusive_ = exclusive;
  temporary_ = temporary;
}

std::vector<TRegionRecord> TAbstractFile::Regions() {
  std::lock_guard lock(guard_);
  return regions_;
}

}  // namespace vellum
