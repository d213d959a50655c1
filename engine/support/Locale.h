// Locale text operations: the only ways in which the engine compares or case-maps text.
//
// The engine's text is 8-bit. Under language id 0 ("ANSI Standard") texts compare byte by
// byte as unsigned values and case maps by the rules of English (USA) in windows-1252; these
// paths never call ICU. Under any other listed language the text is decoded with the
// language's Windows code page and collated by ICU: string sort (punctuation and symbols are
// characters, not ignorable), non-spacing marks ignored (primary strength), letter case
// respected through the case level unless the caller ignores it. Sort id 1 of a German
// language is the phone book collation.
//
// A text ends at its first zero byte or at the end of its view, whichever comes first; a null
// pointer is an empty text. A comparison length other than 0 compares at most that many
// characters of each text (a text that ends sooner takes part with its end). A negative
// length means the whole texts, as 0 does.
//
// Language ids that are not listed, and sort ids the language does not offer, are not
// installed (IsLocaleInstalled); text under them compares and case-maps as under the nearest
// usable locale: an unlisted language as language id 0, an unknown sort id as the language's
// default order.
//
// Ownership: ICU collators, code-page tables and case tables are cached per thread and per
// locale, opened on first use and closed when the thread ends; callers own nothing.
// Thread use: any thread, no lock; the functions share no mutable state between threads.
// Invariants:
//   1. Every comparison returns -1, 0 or 1.
//   2. Case mapping never changes a text's length; a character whose mapping is not a single
//      character of the code page stays as it is.
//   3. Comparisons under language id 0 never reach ICU.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellum {

// -1 when a is before b, 0 when equal, 1 when after. `length` 0 compares the whole texts.
int CompareLocaleText(uint16_t languageId, uint16_t sortId, const char* a, bool ignoreCase,
                      int32_t length, const char* b);
int CompareLocaleText(uint16_t languageId, uint16_t sortId, std::string_view a, bool ignoreCase,
                      int32_t length, std::string_view b);

// The order of two single characters, case respected.
int CompareLocaleChar(uint16_t languageId, uint16_t sortId, char a, char b);

// Unsigned byte order of `count` bytes; a missing (null) a compares as greater (1), a missing
// b as smaller (-1) when a is there. With `descending` the sign of a decided difference is
// reversed. Equal over `count` bytes, or count 0, gives 0.
int CompareBytes(const void* a, const void* b, size_t count, bool descending);

// Case mapping in place. The zero-terminated forms map up to the terminator (a null pointer is
// left alone); the sized forms map exactly `length` bytes.
void UpperLocaleText(uint16_t languageId, uint16_t sortId, char* text);
void LowerLocaleText(uint16_t languageId, uint16_t sortId, char* text);
void UpperLocaleText(uint16_t languageId, uint16_t sortId, char* text, size_t length);
void LowerLocaleText(uint16_t languageId, uint16_t sortId, char* text, size_t length);
void UpperLocaleText(uint16_t languageId, uint16_t sortId, std::string& text);
void LowerLocaleText(uint16_t languageId, uint16_t sortId, std::string& text);

// The case mapping of one byte value.
uint8_t UpperLocaleChar(uint16_t languageId, uint16_t sortId, uint8_t c);
uint8_t LowerLocaleChar(uint16_t languageId, uint16_t sortId, uint8_t c);

// True when the locale (MakeLocaleId) can be used for a table: language id 0 always; any other
// language when it is listed, offers the sort id and its ICU collator and code page open.
bool IsLocaleInstalled(uint32_t localeId);

// The check a table's locale passes when the table is created or its data file is opened:
// raises VELLUM_CANNOTLOADLDDRV naming the table when the language id is not 0 and
// its locale is not installed.
void RequireLocaleInstalled(uint16_t languageId, uint16_t sortId, std::string_view tableName);

// Character order map: entry k is the byte value at position k when all 256 byte values are
// sorted by CompareLocaleChar; the identity for language id 0. Byte values that compare equal
// keep their ascending byte order. Maps come through the process-wide cache
// (TLanguageCharMapsList, LanguageCharMaps.h).
using TCharOrderMap = std::array<uint8_t, 256>;

// Helpers on a map for key ranges over text: the map must be the one of the same locale.
// Position of the byte value in the map (0 when absent, which a full map never is).
int CharOrderPosition(const TCharOrderMap& map, uint8_t c);
// True when c compares equal to the lowest (map entry 0) or highest (entry 255) character.
bool IsLowestChar(uint16_t languageId, uint16_t sortId, const TCharOrderMap& map, uint8_t c);
bool IsHighestChar(uint16_t languageId, uint16_t sortId, const TCharOrderMap& map, uint8_t c);
// The first character after (before) c in the map that does not compare equal to c. False, with
// `result` unchanged, when every character after (before) c compares equal to it.
bool NextHigherChar(uint16_t languageId, uint16_t sortId, const TCharOrderMap& map, uint8_t c,
                    uint8_t& result);
bool NextLowerChar(uint16_t languageId, uint16_t sortId, const TCharOrderMap& map, uint8_t c,
                   uint8_t& result);

}  // namespace vellum
