#include "engine/support/Locale.h"

#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/support/EngineError.h"
#include "engine/support/LanguageList.h"

namespace vellum {
namespace {

using TCaseTable = std::array<uint8_t, 256>;

// Case mapping under language id 0: English (USA) in windows-1252. a-z and à-þ (but not ÷)
// have their capitals 32 below; š, œ, ž and ÿ have theirs in the 0x80 row. µ, ß and ƒ have no
// capital in the code page and stay.
constexpr TCaseTable MakeAnsiUpper() {
  TCaseTable table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<uint8_t>(c);
  for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<uint8_t>(c - 32);
  for (int c = 0xE0; c <= 0xFE; ++c)
    if (c != 0xF7) table[c] = static_cast<uint8_t>(c - 32);
  table[0x9A] = 0x8A;
  table[0x9C] = 0x8C;
  table[0x9E] = 0x8E;
  table[0xFF] = 0x9F;
  return table;
}

constexpr TCaseTable MakeAnsiLower() {
  TCaseTable table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<uint8_t>(c);
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<uint8_t>(c + 32);
  for (int c = 0xC0; c <= 0xDE; ++c)
    if (c != 0xD7) table[c] = static_cast<uint8_t>(c + 32);
  table[0x8A] = 0x9A;
  table[0x8C] = 0x9C;
  table[0x8E] = 0x9E;
  table[0x9F] = 0xFF;
  return table;
}

constexpr TCaseTable kAnsiUpper = MakeAnsiUpper();
constexpr TCaseTable kAnsiLower = MakeAnsiLower();

struct TCloseCollator {
  void operator()(UCollator* collator) const { ucol_close(collator); }
};
using TCollatorPtr = std::unique_ptr<UCollator, TCloseCollator>;

// Everything one thread needs to collate and case-map under one listed locale: the code page
// decoded once into a table, the case mappings as byte tables, and the two collators (case
// respected and ignored) opened once.
struct TLocaleContext {
  uint32_t localeId = 0;  // language id and effective sort id
  bool usable = false;
  std::array<char16_t, 256> decode{};
  TCaseTable upper{};
  TCaseTable lower{};
  TCollatorPtr collators[2];  // [ignoreCase]
};

std::string IcuLocaleName(const TLanguageEntry& entry, bool phoneBook) {
  std::string name = entry.IcuLocale;
  if (phoneBook) name += "@collation=phonebook";
  return name;
}

bool BuildDecodeTable(uint16_t codePage, std::array<char16_t, 256>& decode) {
  UErrorCode status = U_ZERO_ERROR;
  const std::string name = "windows-" + std::to_string(codePage);
  UConverter* converter = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status)) return false;
  ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  for (int c = 0; c < 256; ++c) {
    const char byte = static_cast<char>(c);
    UChar out[4];
    status = U_ZERO_ERROR;
    ucnv_reset(converter);
    const int32_t length = ucnv_toUChars(converter, out, 4, &byte, 1, &status);
    // A byte the code page leaves undefined stands for the control character of its value,
    // as the Windows conversion gives it.
    decode[c] = (U_SUCCESS(status) && length == 1) ? out[0] : static_cast<char16_t>(c);
  }
  ucnv_close(converter);
  return true;
}

// Maps every byte through the ICU case mapping of its character; a byte whose mapping is not
// one character of the code page stays.
void BuildCaseTable(const std::array<char16_t, 256>& decode, const char* locale, bool toUpper,
                    TCaseTable& table) {
  for (int c = 0; c < 256; ++c) {
    table[c] = static_cast<uint8_t>(c);
    const UChar source = decode[c];
    UChar mapped[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = toUpper ? u_strToUpper(mapped, 8, &source, 1, locale, &status)
                                   : u_strToLower(mapped, 8, &source, 1, locale, &status);
    if (U_FAILURE(status) || length != 1 || mapped[0] == source) continue;
    for (int target = 0; target < 256; ++target) {
      if (decode[target] == mapped[0]) {
        table[c] = static_cast<uint8_t>(target);
        break;
      }
    }
  }
}

TCollatorPtr OpenCollator(const std::string& locale, bool ignoreCase) {
  UErrorCode status = U_ZERO_ERROR;
  TCollatorPtr collator(ucol_open(locale.c_str(), &status));
  if (U_FAILURE(status)) return nullptr;
  // String sort without non-spacing marks: primary strength, punctuation and symbols as
  // characters; letter case through the case level when it is respected.
  ucol_setStrength(collator.get(), UCOL_PRIMARY);
  ucol_setAttribute(collator.get(), UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
  ucol_setAttribute(collator.get(), UCOL_CASE_LEVEL, ignoreCase ? UCOL_OFF : UCOL_ON, &status);
  if (U_FAILURE(status)) return nullptr;
  return collator;
}

std::unique_ptr<TLocaleContext> MakeContext(const TLanguageEntry& entry, bool phoneBook) {
  auto context = std::make_unique<TLocaleContext>();
  context->localeId = MakeLocaleId(entry.LanguageId, phoneBook ? kGermanPhoneBookSortId : 0);
  if (!BuildDecodeTable(entry.CodePage, context->decode)) return context;
  BuildCaseTable(context->decode, entry.IcuLocale, true, context->upper);
  BuildCaseTable(context->decode, entry.IcuLocale, false, context->lower);
  const std::string locale = IcuLocaleName(entry, phoneBook);
  context->collators[0] = OpenCollator(locale, false);
  context->collators[1] = OpenCollator(locale, true);
  context->usable = context->collators[0] != nullptr && context->collators[1] != nullptr;
  return context;
}

// The contexts this thread has opened, at most one per listed language and sort order, and
// the (language id, sort id) pairs callers asked for with the context each resolved to. Both
// lists stay small; the pair asked for last is tried first.
struct TThreadLocales {
  std::vector<std::unique_ptr<TLocaleContext>> contexts;
  std::vector<std::pair<uint32_t, TLocaleContext*>> requests;
  uint32_t lastRequest = 0;
  TLocaleContext* last = nullptr;
};
thread_local TThreadLocales threadLocales;
constexpr size_t kMaxRequests = 256;

TLocaleContext& ResolveContext(TThreadLocales& locales, const TLanguageEntry& entry,
                               uint16_t sortId) {
  const bool phoneBook =
      sortId == kGermanPhoneBookSortId && LanguageHasSortId(entry.LanguageId, sortId);
  const uint32_t localeId = MakeLocaleId(entry.LanguageId, phoneBook ? sortId : 0);
  for (auto& context : locales.contexts)
    if (context->localeId == localeId) return *context;
  locales.contexts.push_back(MakeContext(entry, phoneBook));
  return *locales.contexts.back();
}

// The thread's context of a listed language (not language id 0); the sort id falls back to
// the default order when the language does not offer it.
TLocaleContext& ContextOf(const TLanguageEntry& entry, uint16_t sortId) {
  const uint32_t request = MakeLocaleId(entry.LanguageId, sortId);
  TThreadLocales& locales = threadLocales;
  if (locales.last != nullptr && locales.lastRequest == request) return *locales.last;
  TLocaleContext* context = nullptr;
  for (const auto& [asked, resolved] : locales.requests)
    if (asked == request) {
      context = resolved;
      break;
    }
  if (context == nullptr) {
    context = &ResolveContext(locales, entry, sortId);
    // The pairs only save the resolution; odd sort ids must not make the list grow without end.
    if (locales.requests.size() >= kMaxRequests) locales.requests.clear();
    locales.requests.emplace_back(request, context);
  }
  locales.lastRequest = request;
  locales.last = context;
  return *context;
}

// The listed language that collates the id; nullptr for language id 0 and for ids the list
// does not hold, which compare and case-map as language id 0.
const TLanguageEntry* CollatingLanguage(uint16_t languageId) {
  if (languageId == 0) return nullptr;
  const TLanguageEntry* entry = FindLanguage(languageId);
  return (entry == nullptr || entry->IcuLocale == nullptr) ? nullptr : entry;
}

TLocaleContext& UsableContext(const TLanguageEntry& entry, uint16_t sortId) {
  TLocaleContext& context = ContextOf(entry, sortId);
  if (!context.usable) RaiseEngineError(VELLUM_CANNOTLOADLDDRV);
  return context;
}

const TCaseTable& CaseTable(uint16_t languageId, uint16_t sortId, bool toUpper) {
  const TLanguageEntry* entry = CollatingLanguage(languageId);
  if (entry == nullptr) return toUpper ? kAnsiUpper : kAnsiLower;
  TLocaleContext& context = UsableContext(*entry, sortId);
  return toUpper ? context.upper : context.lower;
}

// The text of a view: up to its first zero byte, and at most `length` characters when the
// length is positive.
std::string_view TextOf(std::string_view text, int32_t length) {
  if (length > 0 && static_cast<size_t>(length) < text.size()) text = text.substr(0, length);
  const size_t end = text.find('\0');
  return end == std::string_view::npos ? text : text.substr(0, end);
}

std::string_view TextOf(const char* text, int32_t length) {
  if (text == nullptr) return std::string_view();
  return std::string_view(text, length > 0 ? strnlen(text, length) : strlen(text));
}

int Sign(int value) {
  return (value > 0) - (value < 0);
}

// Byte order of two texts, each followed by its terminator.
int CompareAnsi(std::string_view a, std::string_view b, bool ignoreCase) {
  const size_t common = std::min(a.size(), b.size());
  if (ignoreCase) {
    for (size_t i = 0; i < common; ++i) {
      const uint8_t ca = kAnsiUpper[static_cast<uint8_t>(a[i])];
      const uint8_t cb = kAnsiUpper[static_cast<uint8_t>(b[i])];
      if (ca != cb) return ca < cb ? -1 : 1;
    }
  } else if (common > 0) {
    const int result = std::memcmp(a.data(), b.data(), common);
    if (result != 0) return Sign(result);
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Decoded text, on the stack for the lengths keys and words have.
class TDecoded {
 public:
  TDecoded(const std::array<char16_t, 256>& decode, std::string_view text) {
    char16_t* out = local_;
    if (text.size() > std::size(local_)) {
      heap_.resize(text.size());
      out = heap_.data();
    }
    for (size_t i = 0; i < text.size(); ++i) out[i] = decode[static_cast<uint8_t>(text[i])];
    data_ = out;
    length_ = static_cast<int32_t>(text.size());
  }
  const UChar* Data() const { return data_; }
  int32_t Length() const { return length_; }

 private:
  char16_t local_[256];
  std::vector<char16_t> heap_;
  const char16_t* data_ = nullptr;
  int32_t length_ = 0;
};

int CompareIcu(const TLanguageEntry& entry, uint16_t sortId, std::string_view a, bool ignoreCase,
               std::string_view b) {
  TLocaleContext& context = UsableContext(entry, sortId);
  const TDecoded ua(context.decode, a);
  const TDecoded ub(context.decode, b);
  const UCollationResult result = ucol_strcoll(context.collators[ignoreCase ? 1 : 0].get(),
                                               ua.Data(), ua.Length(), ub.Data(), ub.Length());
  return Sign(static_cast<int>(result));
}

int CompareTexts(uint16_t languageId, uint16_t sortId, std::string_view a, bool ignoreCase,
                 std::string_view b) {
  const TLanguageEntry* entry = CollatingLanguage(languageId);
  if (entry == nullptr) return CompareAnsi(a, b, ignoreCase);
  return CompareIcu(*entry, sortId, a, ignoreCase, b);
}

void MapText(const TCaseTable& table, char* text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    text[i] = static_cast<char>(table[static_cast<uint8_t>(text[i])]);
}

}  // namespace

int CompareLocaleText(uint16_t languageId, uint16_t sortId, const char* a, bool ignoreCase,
                      int32_t length, const char* b) {
  if (CollatingLanguage(languageId) == nullptr) {
    // Byte order up to the terminators, without measuring the texts first.
    const char* pa = a != nullptr ? a : "";
    const char* pb = b != nullptr ? b : "";
    if (!ignoreCase) return Sign(length > 0 ? strncmp(pa, pb, length) : strcmp(pa, pb));
    const size_t limit = length > 0 ? static_cast<size_t>(length) : SIZE_MAX;
    for (size_t i = 0; i < limit; ++i) {
      // Only the terminator upper-cases to 0.
      const uint8_t ca = kAnsiUpper[static_cast<uint8_t>(pa[i])];
      const uint8_t cb = kAnsiUpper[static_cast<uint8_t>(pb[i])];
      if (ca != cb) return ca < cb ? -1 : 1;
      if (ca == 0) return 0;
    }
    return 0;
  }
  return CompareTexts(languageId, sortId, TextOf(a, length), ignoreCase, TextOf(b, length));
}

int CompareLocaleText(uint16_t languageId, uint16_t sortId, std::string_view a, bool ignoreCase,
                      int32_t length, std::string_view b) {
  return CompareTexts(languageId, sortId, TextOf(a, length), ignoreCase, TextOf(b, length));
}

int CompareLocaleChar(uint16_t languageId, uint16_t sortId, char a, char b) {
  const TLanguageEntry* entry = CollatingLanguage(languageId);
  if (entry == nullptr) return CompareBytes(&a, &b, 1, false);
  TLocaleContext& context = UsableContext(*entry, sortId);
  const UChar ua = context.decode[static_cast<uint8_t>(a)];
  const UChar ub = context.decode[static_cast<uint8_t>(b)];
  return Sign(static_cast<int>(ucol_strcoll(context.collators[0].get(), &ua, 1, &ub, 1)));
}

int CompareBytes(const void* a, const void* b, size_t count, bool descending) {
  if (a == nullptr) return 1;
  if (b == nullptr) return -1;
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < count; ++i) {
    if (pa[i] != pb[i]) {
      const int result = pa[i] > pb[i] ? 1 : -1;
      return descending ? -result : result;
    }
  }
  return 0;
}

void UpperLocaleText(uint16_t languageId, uint16_t sortId, char* text) {
  if (text != nullptr) UpperLocaleText(languageId, sortId, text, strlen(text));
}

void LowerLocaleText(uint16_t languageId, uint16_t sortId, char* text) {
  if (text != nullptr) LowerLocaleText(languageId, sortId, text, strlen(text));
}

void UpperLocaleText(uint16_t languageId, uint16_t sortId, char* text, size_t length) {
  if (text == nullptr || length == 0) return;
  MapText(CaseTable(languageId, sortId, true), text, length);
}

void LowerLocaleText(uint16_t languageId, uint16_t sortId, char* text, size_t length) {
  if (text == nullptr || length == 0) return;
  MapText(CaseTable(languageId, sortId, false), text, length);
}

void UpperLocaleText(uint16_t languageId, uint16_t sortId, std::string& text) {
  UpperLocaleText(languageId, sortId, text.data(), text.size());
}

void LowerLocaleText(uint16_t languageId, uint16_t sortId, std::string& text) {
  LowerLocaleText(languageId, sortId, text.data(), text.size());
}

uint8_t UpperLocaleChar(uint16_t languageId, uint16_t sortId, uint8_t c) {
  return CaseTable(languageId, sortId, true)[c];
}

uint8_t LowerLocaleChar(uint16_t languageId, uint16_t sortId, uint8_t c) {
  return CaseTable(languageId, sortId, false)[c];
}

bool IsLocaleInstalled(uint32_t localeId) {
  const uint16_t languageId = LanguageIdOfLocale(localeId);
  const uint16_t sortId = SortIdOfLocale(localeId);
  if (languageId == 0) return true;
  const TLanguageEntry* entry = CollatingLanguage(languageId);
  if (entry == nullptr || !LanguageHasSortId(languageId, sortId)) return false;
  return ContextOf(*entry, sortId).usable;
}

void RequireLocaleInstalled(uint16_t languageId, uint16_t sortId, std::string_view tableName) {
  if (languageId != 0 && !IsLocaleInstalled(MakeLocaleId(languageId, sortId)))
    RaiseEngineError(VELLUM_CANNOTLOADLDDRV, {.table = tableName});
}

int CharOrderPosition(const TCharOrderMap& map, uint8_t c) {
  const auto* found = std::find(map.begin(), map.end(), c);
  return found == map.end() ? 0 : static_cast<int>(found - map.begin());
}

bool IsLowestChar(uint16_t languageId, uint16_t sortId, const TCharOrderMap& map, uint8_t c) {
  return CompareLocaleChar(languageId, sortId, static_cast<char>(c), static_cast<char>(map[0])) ==
         0;
}

bool IsHighestChar(uint16_t languageId, uint16_t sortId, const TCharOrderMap& map, uint8_t c) {
  return CompareLocaleChar(languageId, sortId, static_cast<char>(c), static_cast<char>(map[255])) ==
         0;
}

bool NextHigherChar(uint16_t languageId, uint16_t sortId, const TCharOrderMap& map, uint8_t c,
                    uint8_t& result) {
  for (int k = CharOrderPosition(map, c) + 1; k < 256; ++k) {
    if (CompareLocaleChar(languageId, sortId, static_cast<char>(map[k]), static_cast<char>(c)) !=
        0) {
      result = map[k];
      return true;
    }
  }
  return false;
}

bool NextLowerChar(uint16_t languageId, uint16_t sortId, const TCharOrderMap& map, uint8_t c,
                   uint8_t& result) {
  for (int k = CharOrderPosition(map, c) - 1; k >= 0; --k) {
    if (CompareLocaleChar(languageId, sortId, static_cast<char>(map[k]), static_cast<char>(c)) !=
        0) {
      result = map[k];
      return true;
    }
  }
  return false;
}

}  // namespace vellum
