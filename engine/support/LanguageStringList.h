// TLanguageStringList: a string list that sorts and searches by a locale, ignoring case.
//
// The engine keeps its stop words and word lists in one. Items are 8-bit texts; order and
// equality are CompareLocaleText under the list's language id and sort id with case ignored,
// over whole texts. The duplicates setting decides what Add does with an item equal to one
// already present in a sorted list (the engine sets it to ignore duplicates).
//
// Ownership: the list owns copies of its items.
// Thread use: one thread at a time; no lock.
// Invariants:
//   1. While Sorted() holds, items are in ascending locale order (ties keep their order).
//   2. With dupIgnore or dupError a sorted list never holds two equal items that Add added.
//   3. Positions are 0-based; Find and FindPrefix return a position in [0, Count()].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellum {

enum class TDuplicates { dupIgnore, dupAccept, dupError };

class TLanguageStringList {
 public:
  TLanguageStringList() = default;
  TLanguageStringList(uint16_t languageId, uint16_t sortId)
      : languageId_(languageId), sortId_(sortId) {}

  uint16_t LanguageId() const { return languageId_; }
  uint16_t SortId() const { return sortId_; }
  // Changing the locale of a sorted list sorts it again.
  void SetLocale(uint16_t languageId, uint16_t sortId);

  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates duplicates) { duplicates_ = duplicates; }

  bool Sorted() const { return sorted_; }
  // Turning sorting on sorts the items.
  void SetSorted(bool sorted);

  int Count() const { return static_cast<int>(items_.size()); }
  // Requires: 0 <= index < Count().
  const std::string& operator[](int index) const { return items_[index]; }
  const std::vector<std::string>& Items() const { return items_; }

  // Unsorted: appends. Sorted: inserts at the item's place; an item equal to one present is
  // inserted after the equal ones with dupAccept, dropped with dupIgnore (the position of the
  // present one is returned) and refused with dupError (kelvane::Exception
  // "String list does not allow duplicates"). Returns the item's position.
  int Add(std::string_view text);
  // Requires: 0 <= index < Count(); the list is not sorted, or the caller keeps the order.
  void Insert(int index, std::string_view text);
  // Requires: 0 <= index < Count().
  void Delete(int index);
  void Clear() { items_.clear(); }

  // Stable sort of all items by the list's locale, ignoring case.
  void Sort();

  // Requires for Find and FindPrefix: the list is sorted.
  // Binary search of the text. True when an equal item exists; `index` is then the position
  // of the first equal item with dupAccept and of an equal item otherwise. False: `index` is
  // where the text would be inserted.
  bool Find(std::string_view text, int& index) const;
  // Binary search among the items from `start` on, comparing only the first `length`
  // characters of item and text (length 0: whole texts). True when an item begins with the
  // first `length` characters of the text; `index` is the first such item at or after
  // `start`, and `start` moves past it so that repeated calls walk every item with the
  // prefix. False: `index` and `start` are where such an item would be inserted.
  bool FindPrefix(std::string_view text, int& start, int32_t length, int& index) const;

  // Position of an item equal to the text (Find on a sorted list, a linear locale search
  // otherwise); -1 when there is none.
  int IndexOf(std::string_view text) const;

 private:
  int Compare(std::string_view a, int32_t length, std::string_view b) const;

  uint16_t languageId_ = 0;
  uint16_t sortId_ = 0;
  TDuplicates duplicates_ = TDuplicates::dupIgnore;
  bool sorted_ = false;
  std::vector<std::string> items_;
};

}  // namespace vellum
