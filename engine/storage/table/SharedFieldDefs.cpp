#include "engine/storage/table/SharedFieldDefs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace vellum {

namespace {

struct TListRegistry {
  std::mutex mutex;
  std::unordered_multimap<size_t, std::weak_ptr<const TSharedFieldDefs::TList>> lists;
  size_t sweepAt = 64;
};

TListRegistry& Registry() {
  static TListRegistry registry;
  return registry;
}

std::vector<uint8_t> Encoded(const TSharedFieldDefs::TList& fields) {
  std::vector<uint8_t> bytes(fields.size() * kFieldDescriptorSize);
  for (size_t i = 0; i < fields.size(); ++i)
    fields[i].Encode(bytes.data() + i * kFieldDescriptorSize);
  return bytes;
}

}  // namespace

TSharedFieldDefs& TSharedFieldDefs::operator=(TList fields) {
  if (fields.empty()) {
    list_.reset();
    return *this;
  }
  const std::vector<uint8_t> bytes = Encoded(fields);
  const size_t hash = std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::shared_ptr<const TList> list;
  {
    TListRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    const auto [first, last] = registry.lists.equal_range(hash);
    for (auto it = first; it != last && list == nullptr; ++it) {
      std::shared_ptr<const TList> candidate = it->second.lock();
      if (candidate != nullptr && candidate->size() == fields.size() &&
          Encoded(*candidate) == bytes)
        list = std::move(candidate);
    }
    if (list == nullptr) {
      // Its own allocation, not make_shared's: an entry left behind by a list gone then keeps
      // only the control block.
      std::shared_ptr<const TList> fresh(std::make_unique<const TList>(std::move(fields)));
      if (registry.lists.size() >= registry.sweepAt) {
        std::erase_if(registry.lists, [](const auto& entry) { return entry.second.expired(); });
        registry.sweepAt = std::max<size_t>(64, registry.lists.size() * 2);
      }
      registry.lists.emplace(hash, fresh);
      list = std::move(fresh);
    }
  }
  list_ = std::move(list);
  return *this;
}

const TSharedFieldDefs::TList& TSharedFieldDefs::List() const {
  static const TList empty;
  return list_ != nullptr ? *list_ : empty;
}

}  // namespace vellum
