/*
 * Keeps a list of texts that, once sorted, is searched by halving instead of scanned. Sorting,
 * insertion and searching all order items through Compare, so they agree only while the locale is
 * unchanged; a new locale therefore sorts a sorted list again. Add uses Find both to detect an
 * equal item and to get the insertion place.
 */
#include "engine/support/LanguageStringList.h"

#include <algorithm>

#include "engine/support/Locale.h"
#include "platform/dataset/Exception.h"

namespace vellum {

int TLanguageStringList::Compare(std::string_view a, int32_t length, std::string_view b) const {
  return CompareLocaleText(languageId_, sortId_, a, true, length, b);
}

void TLanguageStringList::SetLocale(uint16_t languageId, uint16_t sortId) {
  languageId_ = languageId;
  sortId_ = sortId;
  if (sorted_) Sort();
}

void TLanguageStringList::SetSorted(bool sorted) {
  // Sorts only when going from off to on, so after an out-of-order Insert into a sorted list Sort
  // must be called directly. Equal items already present stay.
  if (sorted && !sorted_) Sort();
  sorted_ = sorted;
}

int TLanguageStringList::Add(std::string_view text) {
  if (!sorted_) {
    items_.emplace_back(text);
    return Count() - 1;
  }
  int index = 0;
  // With dupAccept, adding "B" to a, b, b, c finds index 1, and the loop below moves it to 3.
  if (Find(text, index)) {
    switch (duplicates_) {
      case TDuplicates::dupIgnore:
        return index;
      case TDuplicates::dupError:
        throw kelvane::Exception("String list does not allow duplicates");
      case TDuplicates::dupAccept:
        // After the equal items, so that equal items keep the order they came in.
        while (index < Count() && Compare(items_[index], 0, text) == 0) ++index;
        break;
    }
  }
  items_.emplace(items_.begin() + index, text);
  return index;
}

void TLanguageStringList::Insert(int index, std::string_view text) {
  items_.emplace(items_.begin() + index, text);
}

void TLanguageStringList::Delete(int index) {
  items_.erase(items_.begin() + index);
}

void TLanguageStringList::Sort() {
  std::stable_sort(
      items_.begin(), items_.end(),
      [this](const std::string& a, const std::string& b) { return Compare(a, 0, b) < 0; });
}

bool TLanguageStringList::Find(std::string_view text, int& index) const {
  int low = 0;
  int high = Count() - 1;
  bool found = false;
  while (low <= high) {
    const int middle = low + (high - low) / 2;
    const int result = Compare(items_[middle], 0, text);
    if (result < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
      if (result == 0) {
        found = true;
        // Puts low above high, which ends the loop with this item's position in low; with
        // dupAccept the search continues to the left.
        if (duplicates_ != TDuplicates::dupAccept) low = middle;
      }
    }
  }
  index = low;
  return found;
}

bool TLanguageStringList::FindPrefix(std::string_view text, int& start, int32_t length,
                                     int& index) const {
  // Several items share a prefix whatever the duplicates setting, so the search always goes
  // on to the first of them; stopping at any equal one would skip those before it.
  int low = std::clamp(start, 0, Count());
  int high = Count() - 1;
  bool found = false;
  while (low <= high) {
    const int middle = low + (high - low) / 2;
    const int result = Compare(items_[middle], length, text);
    if (result < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
      if (result == 0) found = true;
    }
  }
  index = low;
  // With car, cart, dog and length 3, repeated calls for "car" from start 0 give index 0, then 1,
  // then false with index and start at 2.
  start = found ? low + 1 : low;
  return found;
}

int TLanguageStringList::IndexOf(std::string_view text) const {
  if (sorted_) {
    int index = 0;
    return Find(text, index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i)
    if (Compare(items_[i], 0, text) == 0) return i;
  return -1;
}

}  // namespace vellum
