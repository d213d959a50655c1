/*
 * Builds the texts the tool prints as help on field types and on the filter language. The type
 * help is put together on each call: the type names and their order come from the definition
 * parser's list, and a constant table here adds a description and a sample value to each. The
 * filter help is one fixed text. Both are returned as strings with their line breaks in place, for
 * the caller to print; nothing here reads a table or depends on an earlier call.
 */
#include "tools/vellum/HelpTexts.h"

#include <algorithm>
#include <array>

#include "tools/vellum/DefinitionJson.h"

namespace kelvane {

namespace {

// The views own no characters, so an entry must point at text that outlives the table, as string
// literals do.
struct TTypeText {
  std::string_view name;
  std::string_view holds;  // what a value is
  std::string_view value;  // how it is written in JSON lines, CSV and --set
};

// Looked up by name, so the order here does not affect the listing. The size is written out: a
// 21st entry does not compile until it is raised, and removing an entry without lowering it leaves
// one with empty texts. Samples are printed as they stand, with JSON's own quotes and escapes, so
// a backslash is escaped twice: \\\\rtf1 in this source prints as \\rtf1, which JSON reads as
// \rtf1.
constexpr std::array<TTypeText, 20> kTypeTexts{{
    {"string", "text of at most \"size\" characters (1 to 250)", "\"Grüße\""},
    {"fixedchar", "text of at most \"size\" characters (1 to 250), of fixed length", "\"ab\""},
    {"smallint", "whole number from -32768 to 32767", "-12"},
    {"integer", "whole number from -2147483648 to 2147483647", "2147483647"},
    {"word", "whole number from 0 to 65535", "65535"},
    {"autoinc", "number the engine gives each new record (1, 2, ...)", "7"},
    {"largeint", "whole number of 64 bits", "-9007199254740993"},
    {"boolean", "true or false", "true"},
    {"float", "floating-point number (64 bits)", "1.5"},
    {"currency", "floating-point amount of money", "-12.25"},
    {"bcd", "exact decimal number with \"decimals\" digits after the point (0 to 32)",
     "\"1234.56\""},
    {"date", "calendar date", "\"2024-02-29\""},
    {"time", "time of day to the millisecond", "\"23:59:58.125\""},
    {"timestamp", "date and time of day", "\"1999-12-31 12:00:00\""},
    {"bytes", "exactly \"size\" bytes (1 to 250)", "\"00ff10\" (hexadecimal)"},
    {"varbytes", "up to \"size\" bytes (1 to 250)", "\"c0ffee\" (hexadecimal)"},
    {"blob", "bytes of any length, stored in the BLOB file", "\"000102\" (hexadecimal)"},
    {"memo", "text of any length, stored in the BLOB file", "\"line one\\r\\nline two\""},
    {"graphic", "an image's bytes, stored in the BLOB file", "\"89504e47\" (hexadecimal)"},
    {"fmtmemo", "formatted text of any length, stored in the BLOB file", "\"{\\\\rtf1}\""},
}};

// Pads with blanks on the right to a width counted in UTF-8 code points, not bytes: "Grüße" has 7
// bytes but 5 points, so a width of 8 adds 3 blanks. Longer text comes back whole.
std::string Padded(std::string_view text, size_t width) {
  std::string out(text);
  size_t points = 0;
  // Bytes of the form 10xxxxxx continue a character that is already counted, so only the first
  // byte of each adds a point.
  for (unsigned char c : out)
    if ((c & 0xC0) != 0x80) ++points;
  // The test also guards the subtraction: both values are unsigned, and a text wider than the
  // column would wrap round to a huge count.
  if (points < width) out.append(width - points, ' ');
  return out;
}

}  // namespace

const std::vector<std::string_view>& HelpTopics() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. A name added here brings no text with it; that takes a function of its own.
  static const std::vector<std::string_view> topics = {"filters", "types"};
  return topics;
}

std::string TypesHelp() {
  std::string text =
      "Field types of a table definition (the \"type\" of each entry of \"fields\"):\n\n";
  size_t width = 0;
  // A first pass finds the longest name, since the column must be known before the first line is
  // written.
  for (std::string_view name : TypeNames()) width = std::max(width, name.size());
  for (std::string_view name : TypeNames()) {
    const auto found = std::find_if(kTypeTexts.begin(), kTypeTexts.end(),
                                    [&](const TTypeText& t) { return t.name == name; });
    text += "  " + Padded(name, width + 2);
    // A name the parser takes but the table lacks is still listed, and the end iterator is never
    // dereferenced.
    if (found == kTypeTexts.end()) {
      text += "(not described)\n";
      continue;
    }
    // The sample goes on a second line under the description. With a longest name of 9 letters,
    // both start after 13 columns: 2 blanks of indent and a name column of 9 + 2.
    text += std::string(found->holds) + "\n  " + std::string(width + 2, ' ') + "e.g. " +
            std::string(found->value) + "\n";
  }
  // Fixed text, not derived from the table or the parser: the type names, the limits and the count
  // of four BLOB types in it have to be edited by hand when the types change.
  text +=
      "\nA field is blank when it has no value: null in JSON, an empty field in CSV and\n"
      "--set, IS NULL in a filter. Texts are UTF-8 at the shell and the table's code page\n"
      "inside; a character the code page lacks is refused, never replaced.\n"
      "string, bytes and varbytes need a \"size\"; bcd takes \"decimals\". Every type but the\n"
      "four stored in the BLOB file (blob, memo, graphic, fmtmemo) can be a key field of an\n"
      "index; string and memo fields can be in the word index (\"textIndex\"), which\n"
      "TEXTSEARCH uses. A definition field also takes \"required\", \"default\", \"min\" and\n"
      "\"max\" (each a JSON string of the value as --set writes it: \"5\", \"2024-02-29\"),\n"
      "\"description\" and \"case\" (unchanged, lower or upper: how a string field stores\n"
      "its texts).\n"
      "Example: {\"fields\": [{\"name\": \"id\", \"type\": \"autoinc\"},\n"
      "                     {\"name\": \"title\", \"type\": \"string\", \"size\": 40},\n"
      "                     {\"name\": \"price\", \"type\": \"bcd\", \"decimals\": 2}],\n"
      "          \"indexes\": [{\"fields\": [\"id\"], \"primary\": true}]}\n";
  return text;
}

std::string FilterHelp() {
  // The HELP delimiter is needed: the update example contains a parenthesis followed directly by a
  // double quote, which would end a raw string without one. Inside, quotes need no escapes, and
  // line breaks and indentation are printed as they stand.
  return R"HELP(The filter language of --filter (dump, count, delete, update): one expression that is
true for the records to take.

Comparisons   name = 'Cold Iron'   year > 1990   year <> 2004   price <= 9.5
              year BETWEEN 1990 AND 2000   year NOT BETWEEN 1990 AND 2000
              year IN (1987, 1998)   city NOT IN ('Oslo', 'Bergen')
              blurb IS NULL   blurb IS NOT NULL
Logic         NOT, AND, OR and parentheses: AND binds closer than OR
              year > 1990 AND (city = 'Oslo' OR city = 'Bergen')
Texts         'single' or "double" quotes; a quote written twice stands for itself
              ('it''s'); '' is NULL. A text ending in * compares as a beginning:
              title = 'Col*' takes "Cold Iron" (--no-partial makes * a plain
              character). --case-insensitive compares texts without case.
              title LIKE 'C%n' (% any run of characters, _ one character)
Words         TEXTSEARCH('city summer' IN blurb): every word occurs in the field, in
              any case and order; 'sum*' takes every word that begins so.
              TEXTOCCURS('city' IN blurb) > 2: how often the words occur.
              A field in the table's word index is answered from that index.
Values        numbers 42, -7, 1.5, 1e3; TRUE, FALSE, NULL; #65 is the character A;
              dates, times and timestamps as texts: day >= '2024-02-29';
              CURRENT_DATE, CURRENT_TIME, CURRENT_TIMESTAMP
Arithmetic    + - * / and || (joins texts): price * 2 > 10, first || ' ' || last
Functions     UPPER(t), LOWER(t), LENGTH(t), SUBSTRING(t FROM 2 FOR 3),
              TRIM(BOTH ' ' FROM t), POS('x' IN t), OCCURS('x' IN t),
              REPLACE('a' WITH 'b' IN t), EXTRACT(YEAR FROM day) (also MONTH, WEEK,
              DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND), ABS(n), ROUND(n TO 2),
              CAST(n AS VARCHAR(10)), IF(c THEN a ELSE b),
              IFNULL(x THEN a ELSE b) (a when x is NULL), COALESCE(a, b, ...)
Field names   as written, in any case; a name with blanks in brackets: [first name]
Comments      /* ... */

A comparison of an indexed field with a constant is answered from the index; the rest is
tested record by record. Examples:
  vellum count data books --filter "year > 1990"
  vellum dump data books --filter "title = 'r*'" --case-insensitive
  vellum dump data books --filter "TEXTSEARCH('city' IN blurb) AND year < 2000"
  vellum delete data books --filter "blurb IS NULL"
  vellum update data books --filter "id IN (1, 3)" --set year=1999
TRUE takes every record: 'vellum delete DIR TABLE --filter TRUE' empties a table.
)HELP";
}

}  // namespace kelvane
