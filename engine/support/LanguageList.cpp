/*
 * Answers lookups between language names, language ids and sort orders from one constant table.
 * Name lookups scan the table row by row, while id lookups go through an index that is sorted at
 * compile time; both arrive at a row position, from which the name, id or sort names are read. The
 * sort-name functions turn a language id into a position and let SortNamesOfLanguage decide from
 * that position what is offered. The shared data is constant, so the calls may come in any order.
 */
#include "engine/support/LanguageList.h"

#include <algorithm>
#include <array>

#include "engine/support/NameCompare.h"

namespace vellum {
namespace {

// Windows ANSI code pages of the listed languages.
constexpr uint16_t kWestern = 1252, kCentral = 1250, kCyrillic = 1251, kGreek = 1253,
                   kTurkish = 1254, kHebrew = 1255, kArabic = 1256, kBaltic = 1257, kThai = 874,
                   kVietnamese = 1258;

// Row order matters: positions are handed to callers, SortNamesOfLanguage takes one, and the
// German range below is written as row numbers. A row inserted before "German (Standard)" shifts
// that range, so both bounds must move with it. Ids need not ascend here (2070 stands before
// 1046), because the id index is sorted separately.
constexpr TLanguageEntry kLanguages[] = {
    {"ANSI Standard", 0, nullptr, kWestern},
    {"Afrikaans", 1078, "af_ZA", kWestern},
    {"Albanian", 1052, "sq_AL", kCentral},
    {"Arabic (Saudi Arabia)", 1025, "ar_SA", kArabic},
    {"Arabic (Iraq)", 2049, "ar_IQ", kArabic},
    {"Arabic (Egypt)", 3073, "ar_EG", kArabic},
    {"Arabic (Libya)", 4097, "ar_LY", kArabic},
    {"Arabic (Algeria)", 5121, "ar_DZ", kArabic},
    {"Arabic (Morocco)", 6145, "ar_MA", kArabic},
    {"Arabic (Tunisia)", 7169, "ar_TN", kArabic},
    {"Arabic (Oman)", 8193, "ar_OM", kArabic},
    {"Arabic (Yemen)", 9217, "ar_YE", kArabic},
    {"Arabic (Syria)", 10241, "ar_SY", kArabic},
    {"Arabic (Jordan)", 11265, "ar_JO", kArabic},
    {"Arabic (Lebanon)", 12289, "ar_LB", kArabic},
    {"Arabic (Kuwait)", 13313, "ar_KW", kArabic},
    {"Arabic (U.A.E)", 14337, "ar_AE", kArabic},
    {"Arabic (Bahrain)", 15361, "ar_BH", kArabic},
    {"Arabic (Qatar)", 16385, "ar_QA", kArabic},
    {"Basque", 1069, "eu_ES", kWestern},
    {"Belarusian", 1059, "be_BY", kCyrillic},
    {"Bulgarian", 1026, "bg_BG", kCyrillic},
    {"Catalan", 1027, "ca_ES", kWestern},
    {"Croatian", 1050, "hr_HR", kCentral},
    {"Czech", 1029, "cs_CZ", kCentral},
    {"Danish", 1030, "da_DK", kWestern},
    {"Dutch (Standard)", 1043, "nl_NL", kWestern},
    {"Dutch (Belgian)", 2067, "nl_BE", kWestern},
    {"English (USA)", 1033, "en_US", kWestern},
    {"English (UK)", 2057, "en_GB", kWestern},
    {"English (Australian)", 3081, "en_AU", kWestern},
    {"English (Canadian)", 4105, "en_CA", kWestern},
    {"English (New Zealand)", 5129, "en_NZ", kWestern},
    {"English (Irish)", 6153, "en_IE", kWestern},
    {"English (South Africa)", 7177, "en_ZA", kWestern},
    {"English (Jamaica)", 8201, "en_JM", kWestern},
    {"English (Caribbean)", 9225, "en_029", kWestern},
    {"English (Belize)", 10249, "en_BZ", kWestern},
    {"English (Trinidad)", 11273, "en_TT", kWestern},
    {"Estonian", 1061, "et_EE", kBaltic},
    {"Faeroese", 1080, "fo_FO", kWestern},
    {"Farsi", 1065, "fa_IR", kArabic},
    {"Finnish", 1035, "fi_FI", kWestern},
    {"French (Standard)", 1036, "fr_FR", kWestern},
    {"French (Belgian)", 2060, "fr_BE", kWestern},
    {"French (Canadian)", 3084, "fr_CA", kWestern},
    {"French (Swiss)", 4108, "fr_CH", kWestern},
    {"French (Luxembourg)", 5132, "fr_LU", kWestern},
    {"German (Standard)", 1031, "de_DE", kWestern},
    {"German (Swiss)", 2055, "de_CH", kWestern},
    {"German (Austrian)", 3079, "de_AT", kWestern},
    {"German (Luxembourg)", 4103, "de_LU", kWestern},
    {"German (Liechtenstein)", 5127, "de_LI", kWestern},
    {"Greek", 1032, "el_GR", kGreek},
    {"Hebrew", 1037, "he_IL", kHebrew},
    {"Hungarian", 1038, "hu_HU", kCentral},
    {"Icelandic", 1039, "is_IS", kWestern},
    {"Indonesian", 1057, "id_ID", kWestern},
    {"Italian (Standard)", 1040, "it_IT", kWestern},
    {"Italian (Swiss)", 2064, "it_CH", kWestern},
    {"Latvian", 1062, "lv_LV", kBaltic},
    {"Lithuanian", 1063, "lt_LT", kBaltic},
    {"Norwegian (Bokmal)", 1044, "nb_NO", kWestern},
    {"Norwegian (Nynorsk)", 2068, "nn_NO", kWestern},
    {"Polish", 1045, "pl_PL", kCentral},
    {"Portuguese (Standard)", 2070, "pt_PT", kWestern},
    {"Portuguese (Brazilian)", 1046, "pt_BR", kWestern},
    {"Romanian", 1048, "ro_RO", kCentral},
    {"Russian", 1049, "ru_RU", kCyrillic},
    {"Serbian (Latin)", 2074, "sr_Latn_RS", kCentral},
    {"Serbian (Cyrillic)", 3098, "sr_Cyrl_RS", kCyrillic},
    {"Slovak", 1051, "sk_SK", kCentral},
    {"Slovenian", 1060, "sl_SI", kCentral},
    // Castilian is the traditional Spanish order (ch and ll as letters of their own).
    {"Spanish (Castilian)", 1034, "es_ES@collation=traditional", kWestern},
    {"Spanish (Mexican)", 2058, "es_MX", kWestern},
    {"Spanish (Modern)", 3082, "es_ES", kWestern},
    {"Spanish (Guatemala)", 4106, "es_GT", kWestern},
    {"Spanish (Costa Rica)", 5130, "es_CR", kWestern},
    {"Spanish (Panama)", 6154, "es_PA", kWestern},
    {"Spanish (Dominican Republic)", 7178, "es_DO", kWestern},
    {"Spanish (Venezuela)", 8202, "es_VE", kWestern},
    {"Spanish (Colombia)", 9226, "es_CO", kWestern},
    {"Spanish (Peru)", 10250, "es_PE", kWestern},
    {"Spanish (Argentina)", 11274, "es_AR", kWestern},
    {"Spanish (Ecuador)", 12298, "es_EC", kWestern},
    {"Spanish (Chile)", 13322, "es_CL", kWestern},
    {"Spanish (Uruguay)", 14346, "es_UY", kWestern},
    {"Spanish (Paraguay)", 15370, "es_PY", kWestern},
    {"Spanish (Bolivia)", 16394, "es_BO", kWestern},
    {"Spanish (El Salvador)", 17418, "es_SV", kWestern},
    {"Spanish (Honduras)", 18442, "es_HN", kWestern},
    {"Spanish (Nicaragua)", 19466, "es_NI", kWestern},
    {"Spanish (Puerto Rico)", 20490, "es_PR", kWestern},
    {"Swedish (Standard)", 1053, "sv_SE", kWestern},
    {"Swedish (Finland)", 2077, "sv_FI", kWestern},
    {"Thai", 1054, "th_TH", kThai},
    {"Turkish", 1055, "tr_TR", kTurkish},
    {"Ukranian", 1058, "uk_UA", kCyrillic},
    {"Vietnamese", 1066, "vi_VN", kVietnamese},
};
// Ties the row count to the header's constant, which bounds the name scan and sizes the id index.
// It checks the count only, not the order of the rows.
static_assert(std::size(kLanguages) == kLanguageCount);

// Zero-based and inclusive: "German (Standard)" is row 48 and "German (Liechtenstein)" row 52. If
// the rows moved without these bounds, the phone book order would be offered to other languages.
constexpr int kFirstGerman = 48;
constexpr int kLastGerman = 52;

// Language and sort names are ASCII and compare by the ASCII rule; other bytes match exactly.

int PositionOfName(std::string_view name) {
  for (int i = 0; i < kLanguageCount; ++i)
    if (SameTextAscii(kLanguages[i].Name, name)) return i;
  // Row 0 is a real match ("ANSI Standard"), so callers test for a negative result, not for zero.
  return -1;
}

struct TIdPosition {
  uint16_t id;
  // The largest position, 98, fits in int8_t; past 128 rows the cast in MakeIdIndex would wrap to
  // negative positions.
  int8_t position;
};

// The list's positions ordered by language id, for a binary search.
constexpr std::array<TIdPosition, kLanguageCount> MakeIdIndex() {
  std::array<TIdPosition, kLanguageCount> index{};
  for (int i = 0; i < kLanguageCount; ++i)
    index[i] = {kLanguages[i].LanguageId, static_cast<int8_t>(i)};
  // Each id carries its row along, so a hit in the sorted index leads back to the table: 1046 with
  // row 66 ends up before 2070 with row 65. Ids must be unique, or the search would reach only one
  // of the rows sharing an id.
  std::sort(index.begin(), index.end(),
            [](const TIdPosition& a, const TIdPosition& b) { return a.id < b.id; });
  return index;
}
constexpr std::array<TIdPosition, kLanguageCount> kIdIndex = MakeIdIndex();

// A failed lookup's -1 lies below the range and gives false.
bool IsGermanPosition(int position) {
  return position >= kFirstGerman && position <= kLastGerman;
}

}  // namespace

std::span<const TLanguageEntry> LanguageList() {
  return kLanguages;
}

int LanguagePosition(uint16_t languageId) {
  const auto* found =
      std::lower_bound(kIdIndex.begin(), kIdIndex.end(), languageId,
                       [](const TIdPosition& entry, uint16_t id) { return entry.id < id; });
  // The search stops at the first id not below the wanted one, which may be another id or the end,
  // so both are checked before the position is read. Id 1031 gives 48; 1028 stops at 1029 and
  // gives -1; an id above 20490 reaches the end.
  return (found != kIdIndex.end() && found->id == languageId) ? found->position : -1;
}

const TLanguageEntry* FindLanguage(uint16_t languageId) {
  const int position = LanguagePosition(languageId);
  // Points into the constant table, so the result stays valid for the whole run and is not to be
  // freed.
  return position < 0 ? nullptr : &kLanguages[position];
}

bool IsLanguageName(std::string_view name) {
  return PositionOfName(name) >= 0;
}

uint16_t LanguageIdOfName(std::string_view name) {
  const int position = PositionOfName(name);
  // 0 is also the id of "ANSI Standard"; IsLanguageName tells that name from an unlisted one.
  return position < 0 ? 0 : kLanguages[position].LanguageId;
}

std::string_view LanguageNameOfId(uint16_t languageId) {
  const TLanguageEntry* entry = FindLanguage(languageId);
  return entry == nullptr ? std::string_view() : entry->Name;
}

std::vector<std::string_view> SortNamesOfLanguage(int position) {
  std::vector<std::string_view> names;
  // The -1 of an unlisted id ends here as an empty list, so the callers that start from an id need
  // no check of their own.
  if (position < 0 || position >= kLanguageCount) return names;
  // An index in this vector is the sort id, so the order of the two pushes must match
  // kDefaultSortId (0) and kGermanPhoneBookSortId (1).
  names.push_back(kDefaultOrderName);
  if (IsGermanPosition(position)) names.push_back(kGermanPhoneBookOrderName);
  return names;
}

bool IsSortName(uint16_t languageId, std::string_view name) {
  for (std::string_view sortName : SortNamesOfLanguage(LanguagePosition(languageId)))
    if (SameTextAscii(sortName, name)) return true;
  return false;
}

uint16_t SortIdOfName(uint16_t languageId, std::string_view name) {
  const std::vector<std::string_view> names = SortNamesOfLanguage(LanguagePosition(languageId));
  for (size_t i = 0; i < names.size(); ++i)
    if (SameTextAscii(names[i], name)) return static_cast<uint16_t>(i);
  // An unknown name and "Default Order" both give 0; IsSortName tells them apart. "German Phone
  // Book Order" gives 1 for language 1031 but 0 for 1033.
  return kDefaultSortId;
}

std::string_view SortNameOfId(uint16_t languageId, uint16_t sortId) {
  const std::vector<std::string_view> names = SortNamesOfLanguage(LanguagePosition(languageId));
  // For language 1033 the vector has one name, so sort id 1 gives an empty view; an unlisted
  // language gives one for any sort id.
  return sortId < names.size() ? names[sortId] : std::string_view();
}

bool LanguageHasSortId(uint16_t languageId, uint16_t sortId) {
  const int position = LanguagePosition(languageId);
  if (position < 0) return false;
  // Repeats the rule of SortNamesOfLanguage without building its vector; a new sort order has to
  // be added in both places.
  return sortId == kDefaultSortId ||
         (sortId == kGermanPhoneBookSortId && IsGermanPosition(position));
}

}  // namespace vellum
