// The engine's languages and sort orders: the fixed list of language names with their ids,
// the sort order names a language offers, and the lookups between names and ids.
//
// Every table carries a locale made of a language id and a sort id. A language id is a
// Windows language identifier (sublanguage * 1024 + primary language); 0, "ANSI Standard",
// means no locale: text compares byte by byte. Each listed language also names the ICU
// locale and the Windows ANSI code page by which its 8-bit text is collated and case-mapped.
//
// Ownership: the list is a constant table compiled into the engine; nothing is allocated.
// Thread use: any thread, no lock (read-only data).
// Invariants:
//   1. The list holds 99 entries in a fixed order; entry 0 is "ANSI Standard" with id 0.
//   2. The five German languages stand at positions 48 to 52 and alone offer sort id 1.
//   3. Every entry other than the first names an ICU locale and a single-byte code page.
//   4. Name lookups ignore letter case and never match a text longer than 255 bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vellum {

struct TLanguageEntry {
  std::string_view Name;
  uint16_t LanguageId;
  const char* IcuLocale;  // ICU locale of the default order; nullptr for "ANSI Standard"
  uint16_t CodePage;      // Windows ANSI code page of the language's 8-bit text
};

inline constexpr int kLanguageCount = 99;
inline constexpr uint16_t kDefaultSortId = 0;
inline constexpr uint16_t kGermanPhoneBookSortId = 1;
inline constexpr std::string_view kDefaultOrderName = "Default Order";
inline constexpr std::string_view kGermanPhoneBookOrderName = "German Phone Book Order";

// The 99 languages in their fixed order.
std::span<const TLanguageEntry> LanguageList();

// sublanguage * 1024 + primary language (wraps to 16 bits as the Windows macro does).
constexpr uint16_t MakeLanguageId(uint16_t primaryLanguage, uint16_t subLanguage) {
  return static_cast<uint16_t>(subLanguage * 1024u + primaryLanguage);
}

// sort id * 65,536 + language id: the locale handed to the collation and case services.
constexpr uint32_t MakeLocaleId(uint16_t languageId, uint16_t sortId) {
  return static_cast<uint32_t>(sortId) << 16 | languageId;
}
constexpr uint16_t LanguageIdOfLocale(uint32_t localeId) {
  return static_cast<uint16_t>(localeId & 0xFFFF);
}
constexpr uint16_t SortIdOfLocale(uint32_t localeId) {
  return static_cast<uint16_t>(localeId >> 16);
}

// Position of the language id in the list; -1 when it is not listed.
int LanguagePosition(uint16_t languageId);
// The list entry of the language id; nullptr when it is not listed.
const TLanguageEntry* FindLanguage(uint16_t languageId);

// True when the name is a listed language name (ignoring case).
bool IsLanguageName(std::string_view name);
// The language id of the name; 0 when the name is not listed.
uint16_t LanguageIdOfName(std::string_view name);
// The name of the language id; empty when the id is not listed.
std::string_view LanguageNameOfId(uint16_t languageId);

// The sort order names of the language at a position of the list: "Default Order" for every
// language, then "German Phone Book Order" for the German ones. Empty for a position outside
// the list.
std::vector<std::string_view> SortNamesOfLanguage(int position);
// True when the name is one of the sort names of the language id (ignoring case); false for a
// language id that is not listed.
bool IsSortName(uint16_t languageId, std::string_view name);
// The sort id of the name among the language's sort names; 0 when it is not one of them.
uint16_t SortIdOfName(uint16_t languageId, std::string_view name);
// The name of a sort id of the language; empty when the language does not offer it.
std::string_view SortNameOfId(uint16_t languageId, uint16_t sortId);

// True when the language offers the sort id (0 for every listed language, 1 for German).
bool LanguageHasSortId(uint16_t languageId, uint16_t sortId);

}  // namespace vellum
