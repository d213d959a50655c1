// `vellum schema` prints a definition that `create` takes back, and CSV goes out with
// `dump --format csv` and back in with `insert --format csv` without losing a value.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ToolRun.h"

namespace {

using namespace kelvane::tooltest;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

using SchemaAndCsvTest = TToolTest;

// Every type name and every key a definition takes.
json AllTypesDefinition() {
  // The two numbers of includeChars are character codes; schema prints them back as text, so a
  // test cannot compare that key with this definition directly.
  return json::parse(R"({
    "fields": [{"name": "k", "type": "autoinc", "description": "the key"},
               {"name": "s", "type": "string", "size": 10, "required": true, "default": "x",
                "case": "upper"},
               {"name": "fc", "type": "fixedchar", "size": 4, "case": "lower"},
               {"name": "si", "type": "smallint", "min": "-32768", "max": "32767"},
               {"name": "i", "type": "integer"}, {"name": "w", "type": "word"},
               {"name": "li", "type": "largeint"}, {"name": "b", "type": "boolean"},
               {"name": "f", "type": "float"}, {"name": "c", "type": "currency"},
               {"name": "n", "type": "bcd", "decimals": 2}, {"name": "d", "type": "date"},
               {"name": "t", "type": "time"}, {"name": "ts", "type": "timestamp"},
               {"name": "by", "type": "bytes", "size": 3},
               {"name": "vb", "type": "varbytes", "size": 4},
               {"name": "bl", "type": "blob"}, {"name": "m", "type": "memo"},
               {"name": "g", "type": "graphic"}, {"name": "fm", "type": "fmtmemo"}],
    "indexes": [{"fields": ["k"], "primary": true},
                {"name": "ByText", "fields": ["s", "i"], "unique": true, "descending": true,
                 "caseInsensitive": true, "compression": "full"},
                {"name": "ByDate", "fields": ["d"], "compression": "duplicate"}],
    "textIndex": {"fields": ["m", "s"], "stopWords": ["LE", "LA"], "spaceChars": " ,;",
                  "includeChars": [1, 200]},
    "language": "ANSI Standard", "blobBlockSize": 128, "description": "All types",
    "userVersion": [2, 7]})");
}

// Many values sit at a limit: the lowest smallint, the highest integer and word, a leap day, and
// bytes that start with zero. The largeint is -(2^53 + 1), which a double cannot hold, so passing
// it through one would change its last digit. The comma, quotes and line break in the texts are
// what CSV has to quote. The key k is left out because it numbers itself.
const char* const kAllTypesRecord = R"({
    "s": "ÜB, \"DU\"", "fc": "ab", "si": -32768, "i": 2147483647, "w": 65535,
    "li": -9007199254740993, "b": true, "f": 0.1, "c": -12.25, "n": "1234.56",
    "d": "2024-02-29", "t": "23:59:58.125", "ts": "1999-12-31 12:00:00", "by": "00ff10",
    "vb": "c0ffee00", "bl": "000102", "m": "line one\r\nline \"two\", three", "g": "89504e47",
    "fm": "{\\rtf1}"})";

// For each table the printed schema is used to create a second one, whose schema must be the same
// text. Then the layouts that info reports for the two are compared.
TEST_F(SchemaAndCsvTest, SchemaIsADefinitionThatCreateTakesBack) {
  struct TCase {
    const char* name;
    json definition;  // null: the guide's book table made by import-book
  };
  const std::vector<TCase> cases = {
      {"items", ItemsDefinition()},
      {"all", AllTypesDefinition()},
      {"plain", json::parse(R"({"fields": [{"name": "a", "type": "integer"}]})")},
      {"book", nullptr},
  };
  // The tables stay side by side in one folder, so each copy gets its own name, such as "items2"
  // for "items". The checks after the loop still use the originals.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.definition.is_null()) {
      WriteFile(dir_ / "pages/p.txt", "a page");
      ASSERT_EQ(Run({"import-book", ".", c.name, "pages"}).status, 0);
    } else {
      WriteFile(dir_ / "def.json", c.definition.dump());
      const TRun made = Run({"create", ".", c.name, "def.json"});
      ASSERT_EQ(made.status, 0) << made.err;
    }
    const TRun schema = Run({"schema", ".", c.name});
    ASSERT_EQ(schema.status, 0) << schema.err;
    WriteFile(dir_ / "schema.json", schema.out);
    const TRun again = Run({"create", ".", std::string(c.name) + "2", "schema.json"});
    ASSERT_EQ(again.status, 0) << again.err << schema.out;
    // The two tables have different names, so this equality also requires that a schema does not
    // contain the table's name.
    EXPECT_EQ(Run({"schema", ".", std::string(c.name) + "2"}).out, schema.out);
    // The copy's layout is the original's, byte for byte where it counts.
    json info = Info(c.name), copy = Info(std::string(c.name) + "2");
    // The loop goes over pointers so that the keys are removed from info and copy themselves and
    // not from temporary copies. Erasing a key that is absent does nothing, but on a null value it
    // throws, so every report must hold textIndex as an object, also for a table without text
    // search.
    for (json* table : {&info, &copy}) {  // the original may hold records, the copy none
      for (json& index : (*table)["indexes"]) index.erase("keys");
      (*table)["textIndex"].erase("keys");
    }
    EXPECT_EQ(copy["fields"], info["fields"]);
    EXPECT_EQ(copy["indexes"], info["indexes"]);
    EXPECT_EQ(copy["textIndex"], info["textIndex"]);
    EXPECT_EQ(copy["header"]["recordSize"], info["header"]["recordSize"]);
    EXPECT_EQ(copy["header"]["blobBlockSize"], info["header"]["blobBlockSize"]);
  }
  // What a definition says plainly, the schema says the same way.
  const json items = json::parse(Run({"schema", ".", "items"}).out);
  // Parsed values are compared, so the order of the keys within an object does not matter, while
  // the order of fields and indexes does.
  EXPECT_EQ(items, ItemsDefinition());
  const json all = json::parse(Run({"schema", ".", "all"}).out);
  EXPECT_EQ(all["fields"], AllTypesDefinition()["fields"]);
  EXPECT_EQ(all["indexes"], AllTypesDefinition()["indexes"]);
  EXPECT_EQ(all["textIndex"]["spaceChars"], " ,;");
  // The codes 1 and 200 come back as the characters U+0001 and U+00C8 in one string.
  EXPECT_EQ(all["textIndex"]["includeChars"], "\u0001È");
  EXPECT_EQ(all["userVersion"], json::array({2, 7}));
  EXPECT_EQ(all["blobBlockSize"], 128);
}

// One table is filled from JSON and dumped as CSV, and a second with the same definition is loaded
// from that CSV. Both are then compared through their JSON dumps.
TEST_F(SchemaAndCsvTest, CsvRoundTripsEveryFieldType) {
  WriteFile(dir_ / "all.json", AllTypesDefinition().dump());
  ASSERT_EQ(Run({"create", ".", "items", "all.json"}).status, 0);
  ASSERT_EQ(Run({"create", ".", "copy", "all.json"}).status, 0);
  // Parsing and dumping puts the record on a single line, as insert needs it. The second record
  // gives only s and the third adds i = 0, so blank values and zero both make the trip.
  const TRun filled =
      Run({"insert", ".", "items"},
          json::parse(kAllTypesRecord).dump() + "\n{\"s\": \"A\"}\n{\"s\": \"Z\", \"i\": 0}\n");
  ASSERT_EQ(filled.status, 0) << filled.err;
  const TRun csv = Run({"dump", ".", "items", "--format", "csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  // The line break inside the text stays CRLF and its quotes are doubled. The commas around the
  // match show that the quotes enclose the whole field.
  EXPECT_THAT(csv.out, HasSubstr(",\"line one\r\nline \"\"two\"\", three\","));
  WriteFile(dir_ / "items.csv", csv.out);
  const TRun loaded =
      Run({"insert", ".", "copy", "items.csv", "--format", "csv", "--keep-numbers"});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "3 records inserted\n");
  const std::vector<json> original = DumpJson({}, "items"), copy = DumpJson({}, "copy");
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy, original);
  // Equal dumps could share the same damage, so some values are also checked against what was
  // first put in.
  EXPECT_EQ(copy[0]["f"], 0.1);
  EXPECT_EQ(copy[0]["m"], "line one\r\nline \"two\", three");
  // A blank number and a zero must stay apart: an empty CSV field comes back as null, not as 0.
  EXPECT_TRUE(copy[1]["i"].is_null());
  EXPECT_EQ(copy[2]["i"], 0);
  EXPECT_EQ(Run({"verify", ".", "copy"}).status, 0);
}

TEST_F(SchemaAndCsvTest, CsvInputFaultsNameTheirLine) {
  CreateItems(1);
  struct TCase {
    const char* input;
    const char* message;
  };
  const std::vector<TCase> cases = {
      {"code,name\n\"5,\"x\n", "stdin, line 2: a quoted field must end at a comma"},
      {"code,name\n5,\"multi\nline\n6,x\n", "stdin, line 2: a quoted field is not closed"},
      {"code,name\n5,x\"y\n", "stdin, line 2: a quote inside a field that does not start with one"},
      {"code,name\n5,\"two\nlines\"\n6\n", "stdin, line 4: the record has 1 field, the header 2"},
      {"code,nmae\n5,x\n", "stdin, line 2: table \"items\" has no field \"nmae\""},
      {"code,CODE\n5,6\n", "stdin, line 1: the header names field \"CODE\" twice"},
      {"code,,name\n5,,x\n", "the header names no field in column 2"},
      {"code,name\n5,\"\xff\"\n", "is not UTF-8"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.input);
    ExpectFailure(Run({"insert", ".", "items", "--format", "csv"}, c.input), c.message);
  }
  // Only the record made at the start is there: none of the faulty inputs added one, not even
  // those with a readable line beside the bad one.
  EXPECT_EQ(Count(), 1);
  // Quoting as RFC 4180 has it, CRLF line ends, a byte-order mark, UTF-8 and a blank line.
  const TRun run = Run({"insert", ".", "items", "--format", "csv"},
                       "\xEF\xBB\xBF\"name\",code,grp\r\n\"Zoë, \"\"the\"\" first\",7,\r\n\r\n"
                       "plain,8,3\r\n");
  ASSERT_EQ(run.status, 0) << run.err;
  // The blank line between the two records is skipped, not taken as a record with too few fields.
  EXPECT_EQ(run.out, "2 records inserted\n");
  // The filter leaves out the record that CreateItems made. The header names its columns in its
  // own order, and the empty third column of the first record becomes null.
  const std::vector<json> records = DumpJson({"--filter", "code >= 7", "--fields", "name,grp"});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], json::parse(R"({"name": "Zoë, \"the\" first", "grp": null})"));
  EXPECT_EQ(records[1], json::parse(R"({"name": "plain", "grp": 3})"));
}

}  // namespace
