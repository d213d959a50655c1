// TSharedFieldDefs: a table's field definitions as its open data file and its cursors hold
// them, one read-only list shared by every holder in the process whose definitions are the
// same.
//
// Every session's clone of the shared book image opens a data file with the image's field
// definitions (768 bytes each), and each of its cursors keeps a copy of them from its open to
// its close: one list now serves them all. Assigning a list looks it up among the lists in use
// by its encoded bytes (the 768-byte form of every definition) and shares the one it finds, or
// makes the new list such a one. A holder that changes a definition assigns a changed copy,
// so a change never reaches another holder. Copying a TSharedFieldDefs shares its list.
//
// Ownership: a list is owned jointly (std::shared_ptr) by its holders; the registry of lists
// in use keeps only weak references, and a list leaves it when its last holder lets it go.
// Thread use: one holder is used by one thread at a time; any number of threads may share
// lists and assign at once: the registry has a mutex of its own, and a list never changes.
// Invariants:
//   1. A list never changes once shared; an empty holder reads as an empty list.
//   2. The registry holds each live list once, under the hash of its encoded bytes, and at
//      most twice as many entries as live lists (plus 64) before it sweeps out those gone.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "engine/storage/table/TableHeader.h"

namespace vellum {

class TSharedFieldDefs {
 public:
  using TList = std::vector<TFieldDescriptor>;

  TSharedFieldDefs() = default;
  // Shares the list of `fields`' definitions in use, or makes `fields` that list.
  TSharedFieldDefs& operator=(TList fields);

  const TList& List() const;
  operator const TList&() const { return List(); }
  operator std::span<const TFieldDescriptor>() const { return List(); }
  size_t size() const { return List().size(); }
  bool empty() const { return List().empty(); }
  const TFieldDescriptor& operator[](size_t at) const { return List()[at]; }
  const TFieldDescriptor& at(size_t at) const { return List().at(at); }
  const TFieldDescriptor* begin() const { return List().data(); }
  const TFieldDescriptor* end() const { return List().data() + List().size(); }
  void clear() { list_.reset(); }

  // Whether `other` reads the very same list (for tests).
  bool SharesWith(const TSharedFieldDefs& other) const {
    return list_ != nullptr && list_ == other.list_;
  }

 private:
  std::shared_ptr<const TList> list_;
};

}  // namespace vellum
