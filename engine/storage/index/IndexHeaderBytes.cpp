#include "engine/storage/index/IndexHeaderBytes.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace vellum {

namespace {

// The shared blocks in use, by the hash of their bytes. Entries are weak: a block goes when
// its last header lets it go, and the entries of blocks gone are swept out whenever the
// registry has doubled since the last sweep, so it never holds more than twice the live ones
// (plus the first 64).
struct TBlockRegistry {
  std::mutex mutex;
  std::unordered_multimap<size_t, std::weak_ptr<const TIndexHeaderBytes::TBlock>> blocks;
  size_t sweepAt = 64;
};

TBlockRegistry& Registry() {
  static TBlockRegistry registry;
  return registry;
}

const TIndexHeaderBytes::TBlock& Zeros() {
  static const TIndexHeaderBytes::TBlock zeros{};
  return zeros;
}

}  // namespace

void TIndexHeaderBytes::Assign(const uint8_t* bytes) {
  const size_t hash =
      std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes), kSize));
  std::shared_ptr<const TBlock> block;
  {
    TBlockRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    const auto [first, last] = registry.blocks.equal_range(hash);
    for (auto it = first; it != last && block == nullptr; ++it) {
      std::shared_ptr<const TBlock> candidate = it->second.lock();
      if (candidate != nullptr && std::memcmp(candidate->data(), bytes, kSize) == 0)
        block = std::move(candidate);
    }
    if (block == nullptr) {
      // Its own allocation, not make_shared's: an entry left behind by a block gone then keeps
      // only the control block, not the 4 KB.
      std::shared_ptr<TBlock> fresh(std::make_unique<TBlock>());
      std::memcpy(fresh->data(), bytes, kSize);
      if (registry.blocks.size() >= registry.sweepAt) {
        std::erase_if(registry.blocks, [](const auto& entry) { return entry.second.expired(); });
        registry.sweepAt = std::max<size_t>(64, registry.blocks.size() * 2);
      }
      registry.blocks.emplace(hash, fresh);
      block = std::move(fresh);
    }
  }
  own_.reset();
  shared_ = std::move(block);
}

const uint8_t* TIndexHeaderBytes::data() const {
  if (own_ != nullptr) return own_->data();
  if (shared_ != nullptr) return shared_->data();
  return Zeros().data();
}

TIndexHeaderBytes::TBlock& TIndexHeaderBytes::Own() {
  if (own_ == nullptr) {
    auto own = std::make_unique<TBlock>(shared_ != nullptr ? *shared_ : Zeros());
    own_ = std::move(own);
    shared_.reset();
  }
  return *own_;
}

}  // namespace vellum
