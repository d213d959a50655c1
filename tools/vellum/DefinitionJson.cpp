/*
 * Turns a JSON description of a table into the engine's table definition, and maps the type names
 * used there to the engine's type and sub-type pairs and back. The parse runs in a fixed order:
 * the language comes first because the text codec is built from it, then the fields, whose names
 * and numbers are collected in a lookup, then the indexes and the word index, which resolve their
 * field names through that lookup. The small readers at the top check the presence, JSON type and
 * range of one value each. The first fault raises an Exception, so a caller gets either a complete
 * definition or none.
 */
#include "tools/vellum/DefinitionJson.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/support/LanguageList.h"
#include "platform/dataset/Exception.h"
#include "tools/vellum/TextCodec.h"
#include "tools/vellum/ToolCommands.h"

namespace kelvane {

using nlohmann::json;

namespace {

struct TTypeName {
  std::string_view name;
  uint8_t type;
  uint8_t subType;
};

// Several names share an engine type and differ only in sub-type, such as "integer" and "autoinc".
// The array size must match the rows: with too few rows the compiler fills the rest with empty
// names, which the lookups and the name list would then include.
constexpr std::array<TTypeName, 20> kTypeNames{{
    {"string", vellum::ftvString, 0},
    {"fixedchar", vellum::ftvString, vellum::fstFixedChar},
    {"smallint", vellum::ftvSmallInt, 0},
    {"integer", vellum::ftvInteger, 0},
    {"word", vellum::ftvWord, 0},
    {"autoinc", vellum::ftvInteger, vellum::fstAutoInc},
    {"largeint", vellum::ftvLargeInt, 0},
    {"boolean", vellum::ftvBoolean, 0},
    {"float", vellum::ftvFloat, 0},
    {"currency", vellum::ftvFloat, vellum::fstMoney},
    {"bcd", vellum::ftvBcd, 0},
    {"date", vellum::ftvDate, 0},
    {"time", vellum::ftvTime, 0},
    {"timestamp", vellum::ftvTimeStamp, 0},
    {"bytes", vellum::ftvBytes, 0},
    {"varbytes", vellum::ftvVarBytes, 0},
    {"blob", vellum::ftvBlob, 0},
    {"memo", vellum::ftvBlob, vellum::fstMemo},
    {"graphic", vellum::ftvBlob, vellum::fstGraphic},
    {"fmtmemo", vellum::ftvBlob, vellum::fstFmtMemo},
}};

// The noreturn mark lets callers continue as if the checked condition holds, and lets a function
// that returns a value end in Fail.
[[noreturn]] void Fail(const std::string& message) {
  throw Exception(message);
}

// Refusing unknown keys turns a misspelled option into an error instead of a silently ignored
// setting. The object check also covers the readers called afterwards, which look keys up in the
// same value.
void OnlyKeys(const json& object, std::string_view where,
              std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) Fail(std::string(where) + " must be a JSON object");
  for (const auto& item : object.items())
    if (std::find(keys.begin(), keys.end(), item.key()) == keys.end())
      Fail("Unknown key \"" + item.key() + "\" in " + std::string(where));
}

// An absent key and an explicit "" both give the empty string, so a caller that must tell them
// apart asks contains() first. The same test guards the lookup below it, because operator[] on a
// const json object requires the key to exist. A null value counts as present and is refused.
std::string TextOf(const json& object, const char* key, std::string_view where) {
  if (!object.contains(key)) return {};
  const json& value = object[key];
  if (!value.is_string()) Fail(std::string(where) + ": \"" + key + "\" must be a string");
  return value.get<std::string>();
}

bool FlagOf(const json& object, const char* key, std::string_view where) {
  if (!object.contains(key)) return false;
  const json& value = object[key];
  if (!value.is_boolean()) Fail(std::string(where) + ": \"" + key + "\" must be true or false");
  return value.get<bool>();
}

// Both bounds are inclusive. `otherwise` is returned unchecked when the key is absent, so it need
// not lie in the range. A number written as 5.0 is a floating-point value to the JSON library and
// is refused.
int64_t NumberOf(const json& object, const char* key, std::string_view where, int64_t low,
                 int64_t high, int64_t otherwise) {
  if (!object.contains(key)) return otherwise;
  const json& value = object[key];
  if (!value.is_number_integer()) Fail(std::string(where) + ": \"" + key + "\" must be an integer");
  const int64_t n = value.get<int64_t>();
  if (n < low || n > high)
    Fail(std::string(where) + ": \"" + key + "\" must lie between " + std::to_string(low) +
         " and " + std::to_string(high));
  return n;
}

// A text within a short string's capacity, in the table's code page.
template <int Capacity>
void SetShort(vellum::TShortString<Capacity>& target, const std::string& utf8,
              const TTextCodec& codec, const std::string& what) {
  const std::string bytes = codec.Encode(utf8, what);
  // The capacity is compared with the encoded bytes, not with the UTF-8 input, so a letter of two
  // UTF-8 bytes that encodes to one byte takes one place.
  if (bytes.size() > static_cast<size_t>(Capacity))
    Fail(what + " is longer than " + std::to_string(Capacity) + " characters");
  target.Set(bytes);
}

// Filled field by field while the fields are parsed, so it is complete only when the indexes are
// read. Names are kept encoded and upper-cased; a name to look up must be encoded by the caller
// first, while the upper-casing happens here.
struct TFieldNames {
  std::vector<std::pair<std::string, uint16_t>> byName;  // upper-cased 8-bit name, number
  uint16_t NumberOf(const std::string& name, std::string_view where) const {
    const std::string upper = vellum::UpperName(name);
    for (const auto& [n, number] : byName)
      if (n == upper) return number;
    Fail(std::string(where) + " names the unknown field \"" + name + "\"");
  }
};

// Fills only the field count and the field numbers of `index`; the order of the list becomes the
// order of the key's fields.
void KeyFields(const json& list, const TFieldNames& names, const TTextCodec& codec,
               std::string_view where, vellum::TIndexDescriptor& index) {
  if (!list.is_array() || list.empty())
    Fail(std::string(where) + ": \"fields\" must be a non-empty list of field names");
  // Checked before the loop, which writes by position with no bound of its own. The message spells
  // the limit out, so it must change together with kMaxIndexFields.
  if (list.size() > static_cast<size_t>(vellum::kMaxIndexFields))
    Fail(std::string(where) + " has more than 16 fields");
  index.FieldCount = 0;
  for (const json& item : list) {
    if (!item.is_string()) Fail(std::string(where) + ": field names must be strings");
    const std::string name = codec.Encode(item.get<std::string>(), "a field name");
    index.FieldNumbers[index.FieldCount++] = names.NumberOf(name, where);
  }
}

// A string goes through the codec and stands for its characters, while list entries are taken as
// byte values as they are: [65, 66] includes bytes 65 and 66 whatever the language. An empty list
// adds nothing to the set.
vellum::TCharSet CharSetOf(const json& value, const TTextCodec& codec, const char* key) {
  vellum::TCharSet set;
  if (value.is_string())
    return vellum::TCharSet::FromString(codec.Encode(value.get<std::string>(), key));
  if (!value.is_array())
    Fail(std::string("textIndex: \"") + key + "\" must be a string or a list of byte values");
  for (const json& item : value) {
    // The type test comes first so that get() is not reached for an item that is no number.
    if (!item.is_number_integer() || item.get<int64_t>() < 1 || item.get<int64_t>() > 255)
      Fail(std::string("textIndex: \"") + key + "\" byte values lie between 1 and 255");
    set.Include(static_cast<uint8_t>(item.get<int64_t>()));
  }
  return set;
}

// "string, fixedchar, ... or fmtmemo".
std::string TypeNameList() {
  std::string list;
  for (size_t i = 0; i < kTypeNames.size(); ++i)
    list += std::string(i == 0                       ? ""
                        : i + 1 == kTypeNames.size() ? " or "
                                                     : ", ") +
            std::string(kTypeNames[i].name);
  return list;
}

}  // namespace

// The match is exact, including case. On false both outputs are left as they were.
bool EngineTypeOfName(std::string_view name, uint8_t& type, uint8_t& subType) {
  for (const TTypeName& entry : kTypeNames)
    if (entry.name == name) {
      type = entry.type;
      subType = entry.subType;
      return true;
    }
  return false;
}

// The views point at string literals, so they stay valid after the call.
std::vector<std::string_view> TypeNames() {
  std::vector<std::string_view> names;
  for (const TTypeName& entry : kTypeNames) names.push_back(entry.name);
  return names;
}

// The first pass wants the exact pair, the second settles for the plain name of the type: a BLOB
// with a sub-type outside the table is still reported as "blob". A type with no row gives an empty
// string.
std::string TypeNameOf(uint8_t type, uint8_t subType) {
  for (const TTypeName& entry : kTypeNames)
    if (entry.type == type && entry.subType == subType) return std::string(entry.name);
  for (const TTypeName& entry : kTypeNames)
    if (entry.type == type && entry.subType == 0) return std::string(entry.name);
  return {};
}

TToolDefinition ParseDefinitionText(std::string_view text, const std::string& source,
                                    const std::vector<vellum::TFieldDescriptor>& existing) {
  return ParseDefinition(ParseJson(text, source), existing);
}

// An empty `existing` means a table numbered from scratch; otherwise fields are matched by name
// with the old ones so that they keep their numbers.
TToolDefinition ParseDefinition(const json& root,
                                const std::vector<vellum::TFieldDescriptor>& existing) {
  OnlyKeys(root, "the definition",
           {"fields", "indexes", "textIndex", "language", "sort", "blobBlockSize", "description",
            "userVersion", "lastAutoInc", "encrypted"});
  TToolDefinition result;
  vellum::TTableDefinition& table = result.Table;

  // Must precede every text read below, since the codec takes its code page from this value. The
  // name is checked against the language list before it is turned into an id; a value that is not
  // a string goes to NumberOf, which refuses all but integers.
  if (root.contains("language")) {
    const json& language = root["language"];
    if (language.is_string()) {
      const std::string name = language.get<std::string>();
      if (!vellum::IsLanguageName(name)) Fail("Unknown language \"" + name + "\"");
      table.LanguageId = static_cast<int16_t>(vellum::LanguageIdOfName(name));
    } else {
      table.LanguageId =
          static_cast<int16_t>(NumberOf(root, "language", "the definition", 0, 65535, 0));
    }
  }
  table.SortId = static_cast<int16_t>(NumberOf(root, "sort", "the definition", 0, 65535, 0));
  // The id is held in a signed field, so 40000 is stored as -25536; the cast back to unsigned
  // gives the codec 40000 again.
  const TTextCodec codec(static_cast<uint16_t>(table.LanguageId));
  table.BlobBlockSize = static_cast<uint32_t>(
      NumberOf(root, "blobBlockSize", "the definition", 1, 1 << 30, vellum::kDefaultBlobBlockSize));
  const std::string description =
      codec.Encode(TextOf(root, "description", "the definition"), "the description");
  if (description.size() > 50) Fail("The description is longer than 50 characters");
  table.Description = description;
  if (root.contains("userVersion")) {
    const json& version = root["userVersion"];
    // The size is tested before the elements, because indexing a const JSON array past its end is
    // undefined.
    if (!version.is_array() || version.size() != 2 || !version[0].is_number_integer() ||
        !version[1].is_number_integer())
      Fail("\"userVersion\" must be [major, minor]");
    table.UserMajorVersion = version[0].get<int16_t>();
    table.UserMinorVersion = version[1].get<int16_t>();
  }
  // -1 is both the default and the lowest value accepted, so leaving the key out equals writing
  // -1.
  result.LastAutoInc =
      static_cast<int32_t>(NumberOf(root, "lastAutoInc", "the definition", -1, INT32_MAX, -1));
  table.Encrypted = FlagOf(root, "encrypted", "the definition");

  // Fields.
  if (!root.contains("fields") || !root["fields"].is_array() || root["fields"].empty())
    Fail("The definition needs a non-empty \"fields\" list");
  TFieldNames names;
  // Starts one past the highest number in use, not at the count of fields: old numbers 1, 2 and 5
  // give 6. A new field therefore cannot take the number of a dropped one and pass for its
  // continuation.
  uint16_t nextNumber = 1;
  for (const vellum::TFieldDescriptor& field : existing)
    nextNumber = std::max<uint16_t>(nextNumber, static_cast<uint16_t>(field.FieldNumber + 1));
  for (const json& item : root["fields"]) {
    const std::string where = "field " + std::to_string(table.Fields.size() + 1);
    OnlyKeys(item, where,
             {"name", "type", "size", "decimals", "required", "default", "min", "max",
              "description", "case"});
    vellum::TFieldDescriptor field;
    const std::string name = codec.Encode(TextOf(item, "name", where), where + "'s name");
    if (name.empty()) Fail(where + " has no name");
    const std::string typeName = TextOf(item, "type", where);
    if (typeName.empty()) Fail("Field \"" + name + "\" has no type");
    if (!EngineTypeOfName(typeName, field.Type, field.SubType))
      Fail("Field \"" + name + "\" has the unknown type \"" + typeName + "\": use one of " +
           TypeNameList() + " ('vellum help types' describes them)");
    // Compared in upper case, as the index lookup does, so "Id" and "ID" clash here instead of
    // making a later reference ambiguous.
    for (const auto& [n, number] : names.byName)
      if (n == vellum::UpperName(name)) Fail("Duplicate field name \"" + name + "\"");
    SetShort(field.Name, name, codec, "Field name \"" + name + "\"");
    field.Size = static_cast<uint8_t>(NumberOf(item, "size", where, 0, 255, 0));
    // For other types the mere presence of the key is an error, even with the value 0.
    if (field.Type == vellum::ftvBcd)
      field.Decimals = static_cast<uint8_t>(NumberOf(item, "decimals", where, 0, 32, 0));
    else if (item.contains("decimals"))
      Fail("Field \"" + name + "\": only bcd fields take \"decimals\"");
    field.Required = FlagOf(item, "required", where) ? 1 : 0;
    SetShort(field.DefaultValue, TextOf(item, "default", where), codec,
             "The default of \"" + name + "\"");
    SetShort(field.MinValue, TextOf(item, "min", where), codec, "The minimum of \"" + name + "\"");
    SetShort(field.MaxValue, TextOf(item, "max", where), codec, "The maximum of \"" + name + "\"");
    SetShort(field.Description, TextOf(item, "description", where), codec,
             "The description of \"" + name + "\"");
    // The default is chosen by presence, so an explicit "" is refused rather than read as
    // unchanged.
    const std::string charCase = item.contains("case") ? TextOf(item, "case", where) : "unchanged";
    if (charCase == "unchanged")
      field.CharCase = 0;
    else if (charCase == "lower")
      field.CharCase = 1;
    else if (charCase == "upper")
      field.CharCase = 2;
    else
      Fail("Field \"" + name + "\": \"case\" must be unchanged, lower or upper");

    // Zero marks "no old field of this name". With old fields id=1, title=2 and note=5, a new list
    // of id, author, title gets 1, 6 and 2; with no old fields the same list gets 1, 2 and 3. A
    // field given a new name counts as a new field, and its old number is left unused.
    field.FieldNumber = 0;
    for (const vellum::TFieldDescriptor& old : existing)
      if (vellum::SameName(old.Name.Get(), name)) field.FieldNumber = old.FieldNumber;
    if (field.FieldNumber == 0)
      field.FieldNumber =
          existing.empty() ? static_cast<uint16_t>(table.Fields.size() + 1) : nextNumber++;
    // Added only once the number is final, since the index descriptors store this number and not
    // the name.
    names.byName.emplace_back(vellum::UpperName(name), field.FieldNumber);
    table.Fields.push_back(field);
  }

  // Indexes.
  bool havePrimary = false;
  if (root.contains("indexes")) {
    if (!root["indexes"].is_array()) Fail("\"indexes\" must be a list");
    for (const json& item : root["indexes"]) {
      // The position in the list, counted from 1. The primary index is not among the secondary
      // ones, so it adds one once seen: after a primary and one secondary index the next is "index
      // 3".
      std::string where =
          "index " + std::to_string(table.SecondaryIndexes.size() + (havePrimary ? 2 : 1));
      OnlyKeys(
          item, where,
          {"name", "fields", "primary", "unique", "descending", "caseInsensitive", "compression"});
      vellum::TIndexDescriptor index;
      const std::string name = codec.Encode(TextOf(item, "name", where), where + "'s name");
      if (!name.empty()) where = "index \"" + name + "\"";
      if (!item.contains("fields")) Fail(where + " has no \"fields\"");
      KeyFields(item["fields"], names, codec, where, index);
      const bool primary = FlagOf(item, "primary", where);
      // A primary index is unique even when the definition says "unique": false.
      index.Unique = primary || FlagOf(item, "unique", where) ? 1 : 0;
      // The definition has one direction for the whole index, so the flag of each key field is set
      // along with the index's own.
      if (FlagOf(item, "descending", where)) {
        index.Descending = 1;
        index.FieldDescending.fill(1);
      }
      index.CaseInsensitive = FlagOf(item, "caseInsensitive", where) ? 1 : 0;
      const std::string compression =
          item.contains("compression") ? TextOf(item, "compression", where) : "none";
      if (compression == "none")
        index.Compression = vellum::kcNone;
      else if (compression == "duplicate")
        index.Compression = vellum::kcDuplicate;
      else if (compression == "trailing")
        index.Compression = vellum::kcTrailing;
      else if (compression == "full")
        index.Compression = vellum::kcFull;
      else
        Fail(where + ": \"compression\" must be none, duplicate, trailing or full");
      // A name given to the primary index serves only the error messages; it is not stored in the
      // descriptor.
      if (primary) {
        if (havePrimary) Fail("The definition has more than one primary index");
        havePrimary = true;
        table.PrimaryIndex = index;
      } else {
        if (name.empty()) Fail(where + " needs a name (only the primary index has none)");
        SetShort(index.Name, name, codec, "Index name \"" + name + "\"");
        table.SecondaryIndexes.push_back(index);
      }
    }
  }
  // Tells the caller that PrimaryIndex was left as initialised because no index was marked
  // primary.
  result.PrimaryWithoutFields = !havePrimary;

  // Word index.
  if (root.contains("textIndex")) {
    const json& text = root["textIndex"];
    OnlyKeys(text, "textIndex", {"fields", "stopWords", "spaceChars", "includeChars"});
    // An empty list means no word index here, so it is kept away from KeyFields, which would
    // refuse it. The word settings below are read either way.
    if (text.contains("fields") && !text["fields"].empty()) {
      table.HasTextIndex = true;
      KeyFields(text["fields"], names, codec, "textIndex", table.TextIndex);
    }
    if (text.contains("stopWords")) {
      if (!text["stopWords"].is_array()) Fail("textIndex: \"stopWords\" must be a list of words");
      std::vector<std::string> words;
      for (const json& word : text["stopWords"]) {
        if (!word.is_string()) Fail("textIndex: stop words must be strings");
        words.push_back(codec.Encode(word.get<std::string>(), "a stop word"));
      }
      // Assigned whenever the key is present, so an empty list replaces the initial stop words
      // with none, while an absent key leaves them alone.
      result.Words.StopWords = std::move(words);
    }
    if (text.contains("spaceChars"))
      result.Words.SpaceChars = CharSetOf(text["spaceChars"], codec, "spaceChars");
    if (text.contains("includeChars"))
      result.Words.IncludeChars = CharSetOf(text["includeChars"], codec, "includeChars");
  }
  return result;
}

}  // namespace kelvane
