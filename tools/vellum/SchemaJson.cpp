/*
 * Builds the JSON definition of an open table by reading its field descriptors, index descriptors,
 * word index settings and data file header in turn. Field names are decoded once into a list by
 * field number, and the key lists of the ordinary and the word index look them up there. All
 * stored text passes through the codec given by the caller, which has to match the table's code
 * page.
 */
#include "tools/vellum/SchemaJson.h"

#include <string>
#include <vector>

#include "engine/storage/index/IndexFile.h"
#include "engine/storage/index/IndexKey.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/text/CharSet.h"
#include "engine/storage/text/TextIndexSettings.h"
#include "engine/storage/text/WordIndex.h"
#include "engine/support/LanguageList.h"
#include "tools/vellum/DefinitionJson.h"

namespace kelvane {

using nlohmann::ordered_json;
using namespace vellum;

namespace {

// A character set as the text of its characters when that text reads back to the same bytes
// (control characters are escaped by JSON), else as the list of its byte values.
ordered_json CharSetValue(const TCharSet& set, const TTextCodec& codec) {
  const std::string bytes = set.ToString();
  try {
    const std::string text = codec.Decode(bytes);
    // Decoding may succeed and still change a byte, so the text is encoded again and compared. A
    // text that cannot be encoded raises and falls through to the list, as does a failed Decode.
    if (codec.Encode(text, "a character set") == bytes) return text;
  } catch (const std::exception&) {
    // A byte the code page does not define: the list below says it exactly.
  }
  ordered_json list = ordered_json::array();
  // The unsigned type keeps high bytes positive: byte 0xE9 is listed as 233, not as -23.
  for (unsigned char c : bytes) list.push_back(c);
  return list;
}

}  // namespace

ordered_json SchemaOf(TDataCursor& cursor, const TTextCodec& codec) {
  TDataTable& table = cursor.Table();
  TIndexFile& index = table.IndexFile();
  const TDataFileHeader& header = table.DataFile().Header();
  // Field numbers start at 1, so the list has one extra entry and entry 0 stays empty. With 5
  // fields it holds 6 strings.
  std::vector<std::string> names(size_t(cursor.FieldCount()) + 1);
  ordered_json schema;

  ordered_json fields = ordered_json::array();
  for (uint16_t n = 1; n <= cursor.FieldCount(); ++n) {
    const TFieldDescriptor& f = cursor.FieldDefinition(n);
    names[n] = codec.Decode(f.Name.Get());
    ordered_json field = {{"name", names[n]}, {"type", TypeNameOf(f.Type, f.SubType)}};
    if (f.Size != 0) field["size"] = f.Size;
    if (f.Type == ftvBcd) field["decimals"] = f.Decimals;
    if (f.Required) field["required"] = true;
    if (f.DefaultValue.Length()) field["default"] = codec.Decode(f.DefaultValue.Get());
    if (f.MinValue.Length()) field["min"] = codec.Decode(f.MinValue.Get());
    if (f.MaxValue.Length()) field["max"] = codec.Decode(f.MaxValue.Get());
    if (f.Description.Length()) field["description"] = codec.Decode(f.Description.Get());
    if (f.CharCase == 1) field["case"] = "lower";
    if (f.CharCase == 2) field["case"] = "upper";
    fields.push_back(field);
  }
  schema["fields"] = fields;

  // Turns a descriptor's field numbers into names. A number beyond the field list gives "?"
  // instead of a read past the end, and the loop stops at kMaxIndexFields whatever count the
  // descriptor holds.
  auto keyFields = [&](const TIndexDescriptor& d) {
    ordered_json list = ordered_json::array();
    for (int i = 0; i < d.FieldCount && i < kMaxIndexFields; ++i)
      list.push_back(d.FieldNumbers[i] < names.size() ? names[d.FieldNumbers[i]] : "?");
    return list;
  };
  static constexpr const char* kCompression[] = {"none", "duplicate", "trailing", "full"};
  ordered_json indexes = ordered_json::array();
  std::vector<int> slots;
  // Slot 0 is the primary key and is read only when the index file has one; the secondary indexes
  // use slots 1 to SecondaryCount.
  if (!index.NoPrimaryKey()) slots.push_back(0);
  for (int s = 1; s <= index.SecondaryCount(); ++s) slots.push_back(s);
  for (int slot : slots) {
    const TIndexDescriptor d = index.ReadIndex(slot);
    // A temporary index is not part of the definition, so a table created from this JSON does not
    // get it.
    if (d.Temporary) continue;
    ordered_json entry;
    if (slot != 0) entry["name"] = codec.Decode(d.Name.Get());
    entry["fields"] = keyFields(d);
    if (slot == 0) entry["primary"] = true;
    if (slot != 0 && d.Unique) entry["unique"] = true;
    if (d.Descending) entry["descending"] = true;
    if (d.CaseInsensitive) entry["caseInsensitive"] = true;
    // The mask keeps the low two bits, so the lookup stays within the four names: 2 gives
    // "trailing", and a stored 5 would give 5 & 3 = 1, "duplicate".
    if ((d.Compression & 3) != kcNone) entry["compression"] = kCompression[d.Compression & 3];
    indexes.push_back(entry);
  }
  if (!indexes.empty()) schema["indexes"] = indexes;

  TWordIndex& words = cursor.WordIndex();
  // The settings must be loaded before they are compared below; a word index that has them already
  // is not read again.
  if (!words.Loaded()) words.LoadTextIndexSettings();
  const TTextIndexSettings& settings = words.TextIndexSettings();
  // The defaults get the table's own language and sort order, so that the comparisons below show
  // only what differs from the defaults of that locale.
  TTextIndexSettings defaults;
  defaults.SetLocale(cursor.LanguageId(), cursor.SortId());
  ordered_json text = ordered_json::object();
  const TIndexDescriptor wordIndex = index.ReadIndex(kTextSlot);
  if (wordIndex.FieldCount) text["fields"] = keyFields(wordIndex);
  if (settings.StopWords().Items() != defaults.StopWords().Items()) {
    ordered_json stopWords = ordered_json::array();
    for (const std::string& word : settings.StopWords().Items())
      stopWords.push_back(codec.Decode(word));
    text["stopWords"] = stopWords;
  }
  if (!(settings.SpaceChars() == defaults.SpaceChars()))
    text["spaceChars"] = CharSetValue(settings.SpaceChars(), codec);
  if (!(settings.IncludeChars() == defaults.IncludeChars()))
    text["includeChars"] = CharSetValue(settings.IncludeChars(), codec);
  // The object stays empty when no field is word indexed and all three settings equal the
  // defaults; the key is then left out.
  if (!text.empty()) schema["textIndex"] = text;

  if (header.LanguageId != 0) {
    const TLanguageEntry* language = FindLanguage(static_cast<uint16_t>(header.LanguageId));
    // A language in the list is written by name; an id the list does not have is kept as its
    // number, so it is not lost.
    if (language != nullptr)
      schema["language"] = std::string(language->Name);
    else
      schema["language"] = header.LanguageId;
  }
  if (header.SortId != 0) schema["sort"] = header.SortId;
  if (header.EffectiveBlobBlockSize() != kDefaultBlobBlockSize)
    schema["blobBlockSize"] = header.EffectiveBlobBlockSize();
  if (header.Description.Length()) schema["description"] = codec.Decode(header.Description.Get());
  // Both parts are written as soon as one is set: major 0 and minor 3 give [0, 3].
  if (header.UserMajorVersion != 0 || header.UserMinorVersion != 0)
    schema["userVersion"] = {header.UserMajorVersion, header.UserMinorVersion};
  if (header.Encrypted) schema["encrypted"] = true;
  return schema;
}

}  // namespace kelvane
