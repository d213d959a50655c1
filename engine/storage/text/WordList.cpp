#include "engine/storage/text/WordList.h"

#include <algorithm>
#include <cstring>

namespace vellum {

namespace {

// Byte order of two upper-cased words, a shorter word first when one begins the other.
inline int CompareUpper(const char* a, int aLength, const char* b, int bLength) {
  int n = std::min(aLength, bLength);
  int c = std::memcmp(a, b, size_t(n));
  if (c != 0) return c < 0 ? -1 : 1;
  return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}

// The first 8 bytes of a zero-padded buffer as a big-endian number, so that numbers order as
// the bytes do.
inline uint64_t HeadOf(const uint8_t* padded) {
  uint64_t head;
  std::memcpy(&head, padded, 8);
  return __builtin_bswap64(head);
}

// A hash of a zero-padded word, 8 bytes at a time.
inline uint32_t HashWord(const uint8_t* padded, int length) {
  uint64_t h = uint64_t(length) * 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < length; i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, padded + i, 8);
    h = (h ^ chunk) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  return uint32_t(h);
}

}  // namespace

void TWordList::Reset(const TTextLocale& locale) {
  locale_ = &locale;
  chars_.clear();
  entries_.clear();
  InvalidateTable();
  sorted_ = true;
}

void TWordList::InvalidateTable() {
  // Slots of an older generation count as empty, so nothing needs wiping.
  if (++generation_ == 0) {
    std::fill(table_.begin(), table_.end(), 0);
    generation_ = 1;
  }
}

void TWordList::Append(const char* word, int length, const uint8_t* upper, uint32_t hash,
                       uint64_t head) {
  Entry e{uint32_t(chars_.size()), uint16_t(length), 1, hash, head};
  chars_.append(word, size_t(length));
  chars_.push_back('\0');
  chars_.append(reinterpret_cast<const char*>(upper), size_t(length));
  chars_.push_back('\0');
  entries_.push_back(e);
}

void TWordList::GrowTable() {
  const size_t size = table_.empty() ? 256 : table_.size() * 2;
  table_.assign(size, 0);
  const uint32_t mask = uint32_t(size) - 1;
  const uint64_t stamp = uint64_t(generation_) << 32;
  for (size_t i = 0; i < entries_.size(); ++i) {
    uint32_t slot = entries_[i].hash & mask;
    while ((table_[slot] >> 32) == generation_) slot = (slot + 1) & mask;
    table_[slot] = stamp | uint32_t(i + 1);
  }
}

void TWordList::AddWord(const char* word, int length) {
  // Zero-padded to whole 8-byte chunks for the head and the hash.
  uint8_t upper[kMaxWordLength + 8] = {};
  const TTextLocale& locale = *locale_;
  for (int i = 0; i < length; ++i) upper[i] = locale.upper[uint8_t(word[i])];

  if (locale.Bytewise()) {
    // Merge duplicates through the hash of the upper-cased bytes; sort once in EndWords.
    if ((entries_.size() + 1) * 2 > table_.size()) GrowTable();
    const uint32_t hash = HashWord(upper, length);
    const uint64_t head = HeadOf(upper);
    const uint32_t mask = uint32_t(table_.size()) - 1;
    uint32_t slot = hash & mask;
    while ((table_[slot] >> 32) == generation_) {
      Entry& e = entries_[uint32_t(table_[slot]) - 1];
      if (e.hash == hash && e.length == length && e.head == head &&
          (length <= 8 || std::memcmp(Upper(e) + 8, upper + 8, size_t(length - 8)) == 0)) {
        if (e.count < kMaxCount) ++e.count;
        return;
      }
      slot = (slot + 1) & mask;
    }
    table_[slot] = uint64_t(generation_) << 32 | uint32_t(entries_.size() + 1);
    Append(word, length, upper, hash, head);
    sorted_ = false;
    return;
  }

  // A collation: equal words need not have equal bytes, so place the word by binary search.
  int position = 0;
  if (Find(std::string_view(word, size_t(length)), position)) {
    Entry& e = entries_[position];
    if (e.count < kMaxCount) ++e.count;
    return;
  }
  Append(word, length, upper, 0, 0);
  std::rotate(entries_.begin() + position, entries_.end() - 1, entries_.end());
}

void TWordList::EndWords() {
  if (sorted_) return;
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
    if (a.head != b.head) return a.head < b.head;
    return CompareUpper(Upper(a), a.length, Upper(b), b.length) < 0;
  });
  // The hash table holds entry indexes of the arrival order; they are stale now.
  InvalidateTable();
  sorted_ = true;
}

std::string_view TWordList::Word(int position) const {
  const Entry& e = entries_[position];
  return {Spelling(e), e.length};
}

std::string_view TWordList::UpperWord(int position) const {
  const Entry& e = entries_[position];
  return {Upper(e), e.length};
}

const char* TWordList::Terminated(std::string_view text) const {
  scratch_.assign(text.data(), text.size());
  return scratch_.c_str();
}

int TWordList::Compare(const Entry& e, const char* word, int length) const {
  if (locale_->Bytewise()) {
    uint8_t upper[256];
    const int n = std::min(length, 256);
    for (int i = 0; i < n; ++i) upper[i] = locale_->upper[uint8_t(word[i])];
    return CompareUpper(Upper(e), e.length, reinterpret_cast<const char*>(upper), length);
  }
  return locale_->CompareNoCase(Spelling(e), word);
}

bool TWordList::Find(std::string_view word, int& position) const {
  const bool bytewise = locale_->Bytewise();
  // Fold the searched word once rather than at every probe.
  uint8_t upper[256];
  const int length = int(std::min<size_t>(word.size(), sizeof upper));
  const char* terminated = nullptr;
  if (bytewise) {
    for (int i = 0; i < length; ++i) upper[i] = locale_->upper[uint8_t(word[i])];
  } else {
    terminated = Terminated(word);
  }
  int low = 0, high = Count() - 1;
  bool found = false;
  while (low <= high) {
    const int middle = (low + high) / 2;
    const Entry& e = entries_[middle];
    const int c =
        bytewise ? CompareUpper(Upper(e), e.length, reinterpret_cast<const char*>(upper), length)
                 : locale_->CompareNoCase(Spelling(e), terminated);
    if (c < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
      if (c == 0) found = true;
    }
  }
  position = low;
  return found;
}

bool TWordList::FindPrefix(std::string_view prefix, int length, int& position) const {
  // Length 0 compares whole words, as the locale's comparison does.
  const bool whole = length <= 0;
  const bool bytewise = locale_->Bytewise();
  uint8_t upper[256];
  const int n = int(std::min<size_t>(
      whole ? prefix.size() : std::min<size_t>(size_t(length), prefix.size()), sizeof upper));
  const char* terminated = nullptr;
  if (bytewise) {
    for (int i = 0; i < n; ++i) upper[i] = locale_->upper[uint8_t(prefix[i])];
  } else {
    terminated = Terminated(prefix);
  }
  const char* key = reinterpret_cast<const char*>(upper);
  int low = std::max(position, 0), high = Count() - 1;
  bool found = false;
  while (low <= high) {
    const int middle = (low + high) / 2;
    const Entry& e = entries_[middle];
    int c;
    if (bytewise) {
      // Over the first n characters; a shorter word orders before the prefix.
      c = whole ? CompareUpper(Upper(e), e.length, key, n)
                : CompareUpper(Upper(e), std::min<int>(e.length, n), key, n);
    } else {
      c = whole ? locale_->CompareNoCase(Spelling(e), terminated)
                : locale_->ComparePrefixNoCase(Spelling(e), terminated, length);
    }
    if (c < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
      if (c == 0) found = true;
    }
  }
  position = low;
  return found;
}

bool TWordList::BeginsWith(int position, std::string_view prefix, int length) const {
  if (position < 0 || position >= Count()) return false;
  const Entry& e = entries_[position];
  if (length <= 0) return Compare(e, prefix.data(), int(prefix.size())) == 0;
  if (locale_->Bytewise()) {
    const int n = std::min(length, int(prefix.size()));
    if (e.length < n) return false;
    const char* u = Upper(e);
    for (int i = 0; i < n; ++i)
      if (uint8_t(u[i]) != locale_->upper[uint8_t(prefix[i])]) return false;
    return true;
  }
  return locale_->ComparePrefixNoCase(Spelling(e), Terminated(prefix), length) == 0;
}

void TWordList::Remove(int position) {
  entries_.erase(entries_.begin() + position);
}

}  // namespace vellum
