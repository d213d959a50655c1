/*
 * Replaces equal field definition lists by one shared list, found through a process-wide registry.
 * Assignment encodes the new list, hashes those bytes and asks the registry for a match; the list
 * itself is moved into a new shared one only when none is found.
 */
#include "engine/storage/table/SharedFieldDefs.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "engine/support/WeakIntern.h"

namespace vellum {

namespace {

TWeakIntern<TSharedFieldDefs::TList>& Registry() {
  static TWeakIntern<TSharedFieldDefs::TList> registry;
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
  // The hash only narrows the search; the byte comparison decides, so different lists with
  // colliding hashes stay apart. The size test spares encoding a candidate of another length.
  std::shared_ptr<const TList> list = Registry().Find(
      hash,
      [&](const TList& candidate) {
        return candidate.size() == fields.size() && Encoded(candidate) == bytes;
      },
      [&] { return std::make_unique<const TList>(std::move(fields)); });
  list_ = std::move(list);
  return *this;
}

const TSharedFieldDefs::TList& TSharedFieldDefs::List() const {
  static const TList empty;
  return list_ != nullptr ? *list_ : empty;
}

}  // namespace vellum
