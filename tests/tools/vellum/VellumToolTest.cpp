// The vellum tool run as a user runs it: the program with arguments, a standard input, and
// its exit status, standard output and standard error read back, in a fresh folder per test.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ToolRun.h"

namespace {

using namespace kelvane::tooltest;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

using VellumToolTest = TToolTest;

// The expected numbers rest on the pattern CreateItems gives record i, counted from 1: id and code
// are i, grp is i % 10 and note is "word" followed by i % 7 and " common". The name is "name"
// followed by i, but records 1000 and 2000 carry "Zoë" instead, so a letter outside ASCII makes
// the trip too. A change to that pattern changes nearly every count below.
TEST_F(VellumToolTest, TenThousandRecordsThroughInsertDumpCountAndDelete) {
  CreateItems(10000);
  EXPECT_EQ(Count(), 10000);

  // Without a filter: every record in primary index order, the UTF-8 text back as it went in.
  const std::vector<json> all = DumpJson();
  ASSERT_EQ(all.size(), 10000u);
  // ASSERT rather than EXPECT, so that one record out of order ends the test instead of printing
  // up to 10000 failures.
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i]["id"], int(i + 1));
  EXPECT_EQ(all[999]["name"], "Zoë 1000");
  EXPECT_EQ(all[4]["note"], "word5 common");
  EXPECT_EQ(all[4]["grp"], 5);

  // With filters: indexed and not, texts with and without case, partial texts, word search.
  const std::vector<json> few = DumpJson({"--filter", "code < 4 OR code > 9998"});
  // Codes 1, 2 and 3 from the first half of the filter, 9999 and 10000 from the second; in primary
  // order 9999 is therefore at position 3.
  ASSERT_EQ(few.size(), 5u);
  EXPECT_EQ(few[3]["code"], 9999);
  EXPECT_EQ(Count({"--filter", "grp = 3"}), 1000);
  // Compared with case, "NAME12" matches nothing; the next line finds the one record "name12" with
  // the same filter and the flag.
  EXPECT_EQ(Count({"--filter", "name = 'NAME12'"}), 0);
  EXPECT_EQ(Count({"--filter", "name = 'NAME12'", "--case-insensitive"}), 1);
  // 1 + 10 + 100 names start with "name99". With --no-partial the "*" is a plain character, which
  // no name holds, so the next line expects 0.
  EXPECT_EQ(Count({"--filter", "name = 'name99*'"}), 111);  // name99, name990.., name9900..
  EXPECT_EQ(Count({"--filter", "name = 'name99*'", "--no-partial"}), 0);
  // The numbers up to 10000 with i % 7 == 3 are 3, 10, 17 and so on up to 9999: (9999 - 3) / 7 + 1
  // = 1429.
  EXPECT_EQ(Count({"--filter", "TEXTSEARCH('word3' IN note)"}), 1429);
  EXPECT_EQ(Count({"--filter", "name = 'Zoë 2000'"}), 1);

  // Another index order and a choice of fields.
  const std::vector<json> byCode = DumpJson(
      {"--index", "ByCode", "--fields", "CODE,name", "--filter", "grp = 0 AND code <= 30"});
  // Codes 10, 20 and 30. The field asked for as "CODE" comes back as "code", the spelling of the
  // table definition.
  ASSERT_EQ(byCode.size(), 3u);
  EXPECT_EQ(byCode[0], json::parse(R"({"code": 10, "name": "name10"})"));

  TRun run = Run({"delete", ".", "items", "--filter", "grp = 3"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "1000 records deleted\n");
  EXPECT_EQ(Count(), 9000);
  EXPECT_EQ(Count({"--filter", "grp = 3"}), 0);

  // A filter read record by record (a memo compared as a whole).
  int expected = 0;
  // Records with i % 10 == 3 went in the first delete and must not be counted again. Of the 1429
  // numbers with i % 7 == 1, the 143 that also end in 3 (43, 113, 183 and so on) drop out, which
  // leaves 1286.
  for (int i = 1; i <= 10000; ++i) expected += i % 10 != 3 && i % 7 == 1;
  run = Run({"delete", ".", "items", "--filter", "note = 'word1 common'"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::to_string(expected) + " records deleted\n");
  EXPECT_EQ(Count(), 9000 - expected);
  // The word index has to lose its entries along with the records: the first delete took the
  // "word1" records of group 3, the second all the others.
  EXPECT_EQ(Count({"--filter", "TEXTSEARCH('word1' IN note)"}), 0);
  // Two large deletes have changed the data, the indexes and the word index by now; verify
  // compares them with each other.
  run = Run({"verify", ".", "items"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST_F(VellumToolTest, CsvAndTableFormats) {
  CreateItems(3);
  // The name holds a comma and quotes, and grp is null, so one record covers both CSV quoting and
  // the blank field.
  TRun run = Run({"insert", ".", "items"}, R"({"code": 4, "name": "a, \"b\"", "grp": null})");
  ASSERT_EQ(run.status, 0) << run.err;
  run = Run({"dump", ".", "items", "--format", "csv", "--fields", "id,name,grp"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The name is enclosed in quotes with its own quotes doubled, and the null grp leaves nothing
  // after the last comma. Lines end in CR LF here, while the table format below ends them in a
  // plain line feed.
  EXPECT_EQ(run.out,
            "id,name,grp\r\n1,name1,1\r\n2,name2,2\r\n3,name3,3\r\n4,\"a, \"\"b\"\"\",\r\n");
  run = Run({"dump", ".", "items", "--format", "table", "--fields", "code,name", "--filter",
             "code >= 3"});
  ASSERT_EQ(run.status, 0) << run.err;
  // A column is as wide as its longest entry: 4 for the heading "code", 6 for the value a, "b".
  // Numbers stand at the right, texts at the left, and no blanks pad the end of a line.
  EXPECT_EQ(run.out,
            "code  name\n"
            "----  ------\n"
            "   3  name3\n"
            "   4  a, \"b\"\n"
            "(2 records)\n");
}

TEST_F(VellumToolTest, RestructureAddsAFieldAndAnIndexAndStopsOnDataLoss) {
  CreateItems(2000);
  // The definition starts from the one the table was created with, so the added field and index
  // are the only differences the tool has to carry out.
  json definition = ItemsDefinition();
  definition["fields"].push_back({{"name", "extra"}, {"type", "integer"}, {"default", "5"}});
  definition["indexes"].push_back(
      {{"name", "ByName"}, {"fields", {"name"}}, {"caseInsensitive", true}});
  WriteFile(dir_ / "more.json", definition.dump());
  TRun run = Run({"restructure", ".", "items", "more.json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "restructured (records copied)\n");
  EXPECT_EQ(run.err, "");  // not a terminal: no progress bar

  const std::vector<json> byName = DumpJson({"--index", "ByName", "--fields", "code,extra"});
  ASSERT_EQ(byName.size(), 2000u);
  // Records that were there before the restructuring get the new field's default, 5.
  EXPECT_EQ(byName[0], json::parse(R"({"code": 1, "extra": 5})"));
  EXPECT_EQ(byName[1]["code"], 10);  // "name10" sorts before "name100" and "name2"
  json info = Info();
  EXPECT_EQ(info["fields"].size(), 6u);
  // Three indexes of the original definition, the added one, and "Sys Deleted", which
  // InfoDescribesHeaderFieldsIndexesWordsAndFiles finds at position 3 before any restructuring.
  // ByName takes that position here because the definition's own indexes are listed first.
  ASSERT_EQ(info["indexes"].size(), 5u);
  EXPECT_EQ(info["indexes"][3]["name"], "ByName");
  EXPECT_EQ(info["indexes"][3]["keys"], 2000);
  EXPECT_EQ(info["indexes"][3]["keyLength"], 21 + 1 + 4);  // text, null byte, record number
  EXPECT_EQ(Run({"verify", ".", "items"}).status, 0);

  // Dropping the memo loses its values: stopped by default, the table unchanged.
  json fewer = definition;
  // Position 4 is the memo "note". The textIndex key goes with it, since the word index is built
  // on that field.
  fewer["fields"].erase(4);
  fewer.erase("textIndex");
  WriteFile(dir_ / "fewer.json", fewer.dump());
  run = Run({"restructure", ".", "items", "fewer.json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("data loss: field \"note\" is dropped"));
  EXPECT_THAT(run.err, HasSubstr("restructuring stopped, the table is unchanged"));
  // Still six fields, "extra" among them, and the memo is readable: the refused run left both the
  // structure and the values alone. Record 7 has "word0" because 7 % 7 is 0.
  EXPECT_EQ(Info()["fields"].size(), 6u);
  EXPECT_EQ(DumpJson({"--filter", "code = 7"})[0]["note"], "word0 common");

  run = Run({"restructure", ".", "items", "fewer.json", "--on-data-loss", "continue"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The dropped field counts as one loss, although 2000 records held a value in it.
  EXPECT_EQ(run.out, "restructured (records copied), 1 loss\n");
  EXPECT_THAT(run.err, HasSubstr("field \"note\" is dropped"));
  EXPECT_EQ(Info()["fields"].size(), 5u);
  EXPECT_EQ(Count(), 2000);
  EXPECT_EQ(Run({"verify", ".", "items"}).status, 0);
}

TEST_F(VellumToolTest, InfoDescribesHeaderFieldsIndexesWordsAndFiles) {
  CreateItems(50);
  const json info = Info();
  EXPECT_EQ(info["records"], 50);
  EXPECT_EQ(info["header"]["description"], "Items");
  EXPECT_EQ(info["header"]["recordSlots"], 50);
  EXPECT_EQ(info["header"]["lastAutoInc"], 50);
  EXPECT_EQ(info["header"]["codePage"], "windows-1252");
  // Record layout: a 9-byte header, then each stored field with its null flag.
  const json& fields = info["fields"];
  // The auto-increment field is at offset 5, inside the 9-byte record header, so the first field
  // after the header is "code" at 9.
  EXPECT_EQ(fields[0]["type"], "autoinc");
  EXPECT_EQ(fields[0]["offset"], 5);
  EXPECT_EQ(fields[1]["offset"], 9);
  // "code" takes a null flag and 4 bytes, 9 + 5 = 14. "name" takes a flag and 21 bytes, so the
  // next field starts at 14 + 22 = 36.
  EXPECT_EQ(fields[2]["offset"], 14);
  EXPECT_EQ(fields[2]["storedLength"], 21);
  EXPECT_EQ(fields[4]["type"], "memo");
  // 14 bytes up to "name", 22 for "name", 3 for "grp" (a flag and 2 bytes) and 9 for the memo: 48
  // in all.
  EXPECT_EQ(info["header"]["recordSize"], 14 + 22 + 3 + 9);
  EXPECT_EQ(info["indexes"][1]["name"], "ByCode");
  EXPECT_EQ(info["indexes"][1]["keys"], 50);
  // The key of the "grp" index is made like the one of ByName: 2 bytes of value, a null byte and a
  // 4-byte record number.
  EXPECT_EQ(info["indexes"][2]["keyLength"], 2 + 1 + 4);
  EXPECT_EQ(info["indexes"][3]["name"], "Sys Deleted");
  EXPECT_EQ(info["textIndex"]["fields"], json::array({"note"}));
  EXPECT_EQ(info["textIndex"]["keys"], 100);  // "wordN" and "common" of every record
  // Each of the three files must exist and hold something; the streamed name tells which one
  // failed.
  for (const char* file : {"DAT", "IDX", "BLB"}) EXPECT_GT(info["files"][file]["bytes"], 0) << file;
}

TEST_F(VellumToolTest, VerifyReportsAFlippedByte) {
  CreateItems(100);
  const json info = Info();
  // The null flag of "grp" in record 40 becomes 2.
  const int fields = info["header"]["fieldCount"];
  // The sizes are read from the tool's own info output, so the position computed below follows the
  // table definition if that changes.
  const int recordSize = info["header"]["recordSize"];
  const int offset = info["fields"][3]["offset"];
  // 39 whole records lie before record 40. With five fields, a record size of 48 and "grp" at
  // offset 36, the byte is at 127 + 3840 + 1872 + 36 = 5875.
  const std::streamoff at = 127 + 768 * fields + 39 * recordSize + offset;
  {
    // Opened for reading as well as writing, because a stream opened for output alone would
    // truncate the table to nothing. The block closes the file, so the changed byte is written out
    // before the tool reads it.
    std::fstream file(dir_ / "items.DAT", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(at);
    file.put(2);
  }
  const TRun run = Run({"verify", ".", "items"});
  // The findings go to stdout, where the record number 40 must appear, and the one-line summary
  // goes to stderr with exit status 1.
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("40"));
  EXPECT_FALSE(run.out.empty());
  EXPECT_THAT(run.err, HasSubstr("table \"items\" has 1 problem"));
}

TEST_F(VellumToolTest, FaultsGiveOneClearLineAndExitOne) {
  CreateItems(5);
  // A row has either a definition, and then its empty args are replaced by a create command, or a
  // null definition and the args to run as they are.
  struct TCase {
    const char* definition;  // written to bad.json and created as table "bad", or null
    std::vector<std::string> args;
    const char* input;
    const char* message;
  };
  // The columns in the syntax errors count from 1 and point just past the end: the first
  // definition has 44 characters, so the error is at column 45, and the line {"code": 101, has 13,
  // so it is at 14. In two insert rows a good record precedes the bad line; it must not be stored
  // either.
  const std::vector<TCase> cases = {
      {R"({"fields": [{"name": "a", "type": "integer"})",
       {},
       "",
       "bad.json, line 1, column 45: syntax error while parsing array - unexpected end of input; "
       "expected ']'"},
      {R"({"fields": [{"name": "a", "type": "text"}]})",
       {},
       "",
       "Field \"a\" has the unknown type \"text\""},
      {R"({"fields": [{"name": "a", "type": "integer", "length": 4}]})",
       {},
       "",
       "Unknown key \"length\" in field 1"},
      {R"({"fields": [{"name": "a", "type": "integer"}], "indexes": [{"fields": ["b"], "primary": true}]})",
       {},
       "",
       "index 1 names the unknown field \"b\""},
      {R"({"fields": [{"name": "a", "type": "string", "size": 300}]})",
       {},
       "",
       "\"size\" must lie between 0 and 255"},
      {R"({"fields": [{"name": "a", "type": "bytes"}]})", {}, "", "Vellum Engine Error # "},
      {nullptr,
       {"insert", ".", "items"},
       "{\"code\": 100}\n{\"code\": 101,\n",
       "stdin, line 2, column 14: syntax error while parsing object key - unexpected end of "
       "input; expected string literal"},
      {nullptr,
       {"insert", ".", "items"},
       "{\"code\": 100}\n{\"nme\": \"x\"}\n",
       "stdin, line 2: table \"items\" has no field \"nme\""},
      {nullptr,
       {"insert", ".", "items"},
       "{\"code\": 100, \"id\": 3}\n",
       "field \"id\" is numbered by the engine"},
      {nullptr,
       {"insert", ".", "items"},
       "[1, 2]\n",
       "stdin, line 1: a record must be a JSON object"},
      {nullptr,
       {"count", ".", "items", "--filter", "grp = = 3"},
       "",
       "Vellum Engine Error # 10051"},
      {nullptr,
       {"dump", ".", "items", "--filter", "nosuch > 1"},
       "",
       "Vellum Engine Error # 10051"},
      {nullptr, {"dump", ".", "items", "--fields", "code,nosuch"}, "", "has no field \"nosuch\""},
      {nullptr,
       {"dump", ".", "items", "--index", "NoSuch"},
       "",
       "Table \"items\" has no index \"NoSuch\": Vellum Engine Error # 10022 "},
      {nullptr,
       {"count", ".", "items", "--filter", "grp >"},
       "",
       "found in filter expression (the filter ends early, after \"grp >\")"},
      {nullptr,
       {"insert", ".", "items", "--keep-numbers"},
       "{\"code\": 100, \"id\": \"seven\"}\n",
       "stdin, line 1: Field \"id\" takes a whole number from 1 to 2147483647"},
      {nullptr, {"dump", ".", "nosuch"}, "", "Table \"nosuch\" does not exist"},
      {nullptr, {"dump", "nofolder", "items"}, "", "Folder \"nofolder\" does not exist"},
      {nullptr, {"create", ".", "items", "items.json"}, "", "Vellum Engine Error # "},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = c.args;
    if (c.definition != nullptr) {
      WriteFile(dir_ / "bad.json", c.definition);
      args = {"create", ".", "bad", "bad.json"};
    }
    // This has to follow the replacement of args: the rows with a definition have an empty list
    // until then, and args[0] would not exist.
    SCOPED_TRACE(args[0] + " " + (c.definition ? c.definition : "") + " " + c.input);
    ExpectFailure(Run(args, c.input), c.message);
    // A create that fails must leave no data file behind, or the next row that creates "bad" would
    // fail for the wrong reason.
    EXPECT_FALSE(fs::exists(dir_ / "bad.DAT"));
  }
  // The failed inserts changed nothing: their lines are checked before the first post.
  EXPECT_EQ(Count(), 5);
  const std::vector<json> all = DumpJson();
  // Code 100 stands on the good lines of the failed inserts; the last record still having code 5
  // shows that none of them got in.
  EXPECT_EQ(all.back()["code"], 5);

  // These lines are well-formed and name only known fields, so the refusal comes from the engine
  // with its own numbers: code 5 is taken already, and the second record has no code at all.
  ExpectFailure(Run({"insert", ".", "items"}, "{\"code\": 5}\n"), "Vellum Engine Error # 9729");
  ExpectFailure(Run({"insert", ".", "items"}, "{\"name\": \"x\"}\n"), "Vellum Engine Error # 9732");
  EXPECT_EQ(Count(), 5);
}

TEST_F(VellumToolTest, ABadCommandLineShowsTheUsage) {
  CreateItems(1);
  struct TCase {
    std::vector<std::string> args;
    const char* message;
    const char* usage;  // the line after the message
  };
  // A usage error prints its message on the first line and the usage on the second. Commands such
  // as dump have a usage of several lines, so just the start of the second line is compared.
  // x.json does not exist and need not, because option values are checked before the command runs.
  const std::vector<TCase> cases = {
      {{"count", ".", "items", "--bogus"},
       "vellum: Unknown option --bogus for count",
       "Usage: vellum count DIR TABLE [--filter EXPR] [--case-insensitive] [--no-partial]"},
      {{"count", "."}, "vellum: Wrong number of arguments for count", "Usage: vellum count DIR"},
      {{"dump", ".", "items", "--format"},
       "vellum: Option --format needs a value",
       "Usage: vellum dump DIR TABLE"},
      {{"count", ".", "items", "--password", "x"},
       "vellum: Passwords are never taken from the command line: set VELLUM_PASSWORD",
       "Usage: vellum count DIR"},
      {{"frobnicate"}, "vellum: Unknown command \"frobnicate\"", "Usage:"},
      {{"dump", ".", "items", "--format", "xml"},
       "vellum: Option --format takes jsonl, json, csv or table, not \"xml\"",
       "Usage: vellum dump DIR TABLE"},
      {{"insert", ".", "items", "--format=table"},
       "vellum: Option --format takes jsonl or csv, not \"table\"",
       "Usage: vellum insert DIR TABLE [FILE] [--format jsonl|csv]"},
      {{"restructure", ".", "items", "x.json", "--on-data-loss", "maybe"},
       "vellum: Option --on-data-loss takes stop or continue, not \"maybe\"",
       "Usage: vellum restructure DIR TABLE DEF.json"},
      {{"delete", ".", "items"},
       "vellum: delete needs --filter (--filter TRUE deletes every record)",
       "Usage: vellum delete DIR TABLE --filter EXPR"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const TRun run = Run(c.args);
    EXPECT_EQ(run.status, 1);
    // Nothing may reach stdout, so that a script reading the output does not take a usage text for
    // data.
    EXPECT_EQ(run.out, "");
    std::istringstream lines(run.err);
    std::string message, usage;
    std::getline(lines, message);
    std::getline(lines, usage);
    EXPECT_EQ(message, c.message);
    EXPECT_THAT(usage, ::testing::StartsWith(c.usage));
    // With an unknown command there is no single usage to show, so the whole list is printed,
    // indented by two blanks.
    if (c.args[0] == "frobnicate") {
      EXPECT_THAT(run.err, HasSubstr("  vellum schema DIR TABLE\n"));
    }
  }
}

TEST_F(VellumToolTest, EveryTypeNameRoundTrips) {
  const json definition = json::parse(R"({
    "fields": [{"name": "k", "type": "autoinc"}, {"name": "s", "type": "string", "size": 10},
               {"name": "fc", "type": "fixedchar", "size": 4}, {"name": "si", "type": "smallint"},
               {"name": "i", "type": "integer"}, {"name": "w", "type": "word"},
               {"name": "li", "type": "largeint"}, {"name": "b", "type": "boolean"},
               {"name": "f", "type": "float"}, {"name": "c", "type": "currency"},
               {"name": "n", "type": "bcd", "decimals": 2}, {"name": "d", "type": "date"},
               {"name": "t", "type": "time"}, {"name": "ts", "type": "timestamp"},
               {"name": "by", "type": "bytes", "size": 3}, {"name": "vb", "type": "varbytes", "size": 4},
               {"name": "bl", "type": "blob"}, {"name": "m", "type": "memo"},
               {"name": "g", "type": "graphic"}, {"name": "fm", "type": "fmtmemo"}],
    "indexes": [{"fields": ["k"], "primary": true}],
    "language": "ANSI Standard", "blobBlockSize": 64, "userVersion": [2, 7]})");
  WriteFile(dir_ / "all.json", definition.dump());
  // The table is called "items" because DumpJson and Info read that one unless told otherwise.
  ASSERT_EQ(Run({"create", ".", "items", "all.json"}).status, 0);
  // Values at the edge of their types: the smallest 16-bit and largest 32-bit integers, the
  // largest unsigned 16-bit one, and -(2^53 + 1), which a double cannot hold and which would come
  // back changed if it passed through one. 1.5 and -12.25 are exact in binary, so comparing for
  // equality is sound. The byte values contain zero bytes, at which a C string would end.
  const json record = json::parse(R"({
    "s": "Grüße", "fc": "ab", "si": -32768, "i": 2147483647, "w": 65535,
    "li": -9007199254740993, "b": true, "f": 1.5, "c": -12.25, "n": "1234.56",
    "d": "2024-02-29", "t": "23:59:58.125", "ts": "1999-12-31 12:00:00", "by": "00ff10",
    "vb": "c0ffee00", "bl": "000102", "m": "line one\r\nline two", "g": "89504e47",
    "fm": "{\\rtf1}"})");
  // The second line is an empty object: a record with no values given, whose fields must all come
  // back null apart from the number the engine assigns.
  TRun run = Run({"insert", ".", "items"}, record.dump() + "\n{}\n");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<json> back = DumpJson();
  ASSERT_EQ(back.size(), 2u);
  for (const auto& item : record.items())
    EXPECT_EQ(back[0][item.key()], item.value()) << item.key();
  EXPECT_EQ(back[0]["k"], 1);
  for (const auto& item : record.items()) EXPECT_TRUE(back[1][item.key()].is_null()) << item.key();
  const json info = Info();
  EXPECT_EQ(info["header"]["userVersion"], json::array({2, 7}));
  EXPECT_EQ(info["header"]["blobBlockSize"], 64);
  for (size_t i = 0; i < definition["fields"].size(); ++i)
    EXPECT_EQ(info["fields"][i]["type"], definition["fields"][i]["type"]);

  // A character code page 1252 lacks is refused, not replaced.
  ExpectFailure(Run({"insert", ".", "items"}, "{\"s\": \"\u0416\"}\n"),
                "holds a character that code page windows-1252 does not have");
}

TEST_F(VellumToolTest, ImportBookBuildsTheGuidesBookTable) {
  WriteFile(dir_ / "book/p1.txt", "first page\nsecond line");
  // A lone CR as line end and an upper-case extension: both must be taken like the usual forms.
  WriteFile(dir_ / "book/Page.TXT", "cr\ronly");
  // ".txt" occurs twice in this name; the expected "a.pdf.b.txt" shows that the first one is
  // replaced, not the extension at the end.
  WriteFile(dir_ / "book/sub/a.txt.b.txt", "");
  WriteFile(dir_ / "book/.old/skipped.txt", "old");
  WriteFile(dir_ / "book/notes.md", "not a page");
  TRun run = Run({"import-book", ".", "items", "book"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The page in the folder starting with "." and the .md file are left out, which leaves three.
  EXPECT_EQ(run.out, "3 pages imported\n");
  const std::vector<json> pages = DumpJson();
  ASSERT_EQ(pages.size(), 3u);
  // In byte order "Page" would come before "p1", so ids 1 and 2 show that the pages are not
  // numbered by plain byte order. Line ends become CR LF, and the last line gets one even if the
  // file had none.
  EXPECT_EQ(
      pages[0],
      json::parse(R"({"id": 1, "pdfname": "p1.pdf", "text": "first page\r\nsecond line\r\n"})"));
  EXPECT_EQ(pages[1], json::parse(R"({"id": 2, "pdfname": "Page.pdf", "text": "cr\r\nonly\r\n"})"));
  EXPECT_EQ(pages[2]["pdfname"], "a.pdf.b.txt");
  EXPECT_TRUE(pages[2]["text"].is_null());  // an empty memo is blank
  const json info = Info();
  EXPECT_EQ(info["header"]["blobBlockSize"], 64);
  EXPECT_EQ(info["header"]["userVersion"], json::array({1, 0}));
  EXPECT_EQ(info["fields"][1]["size"], 100);
  // The guide's own table definition: its text is word-indexed.
  EXPECT_EQ(info["textIndex"]["fields"], json::array({"text"}));
  EXPECT_EQ(info["textIndex"]["stopWords"].size(), 22u);
  EXPECT_EQ(info["textIndex"]["spaceChars"]["bytes"].size(), 45u);
  EXPECT_EQ(info["textIndex"]["includeChars"]["bytes"].size(), 190u);
  EXPECT_EQ(Run({"verify", ".", "items"}).status, 0);
  // The table exists from the first import, so the same command is refused the second time.
  ExpectFailure(Run({"import-book", ".", "items", "book"}), "Vellum Engine Error # ");
  ExpectFailure(Run({"import-book", ".", "other", "nobook"}),
                "Book folder \"nobook\" does not exist");
}

TEST_F(VellumToolTest, AutoIncrementNumbersFromTheHeaderOrKeptFromTheInput) {
  WriteFile(dir_ / "n.json",
            R"({"fields": [{"name": "id", "type": "autoinc"}, {"name": "a", "type": "integer"}],
                                 "indexes": [{"fields": ["id"], "primary": true}], "lastAutoInc": 100})");
  ASSERT_EQ(Run({"create", ".", "items", "n.json"}).status, 0);
  // The definition sets the last number to 100, so this record gets 101.
  TRun run = Run({"insert", ".", "items"}, "{\"a\": 1}\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "1 record inserted\n");
  run = Run({"insert", ".", "items", "--keep-numbers"}, "{\"id\": 7, \"a\": 2}\n");
  ASSERT_EQ(run.status, 0) << run.err;
  // With --keep-numbers the engine does not fill in a missing number: the record is refused, and
  // two remain.
  ExpectFailure(Run({"insert", ".", "items", "--keep-numbers"}, "{\"a\": 3}\n"),
                "--keep-numbers needs a number");
  const std::vector<json> records = DumpJson();
  ASSERT_EQ(records.size(), 2u);
  // Number 7 was inserted second but comes first, as the dump follows the primary index.
  EXPECT_EQ(records[0], json::parse(R"({"id": 7, "a": 2})"));
  EXPECT_EQ(records[1], json::parse(R"({"id": 101, "a": 1})"));
  EXPECT_EQ(Run({"verify", ".", "items"}).status, 0);
}

TEST_F(VellumToolTest, EncryptedTablesTakeThePasswordFromTheEnvironment) {
  WriteFile(dir_ / "secret.json",
            R"({"fields": [{"name": "a", "type": "integer"}], "encrypted": true})");
  const std::string env = "VELLUM_PASSWORD=Pw-of-test";
  ASSERT_EQ(Run({"create", ".", "secret", "secret.json"}, "", env).status, 0);
  ASSERT_EQ(Run({"insert", ".", "secret"}, "{\"a\": 41}\n{\"a\": 42}\n", env).status, 0);
  const TRun count = Run({"count", ".", "secret"}, "", env);
  EXPECT_EQ(count.status, 0) << count.err;
  EXPECT_THAT(count.out, HasSubstr("2"));
  // Without the password, or with another, the table stays shut, and the message tells which
  // of the two it was; no message shows a password.
  ExpectFailure(Run({"count", ".", "secret"}),
                "Table \"secret\" is encrypted and no password was given: set VELLUM_PASSWORD");
  // This differs from the right password only in the case of its first letter, so the comparison
  // must be exact. The search below looks for the part both have in common and would find either
  // of them in the message.
  const TRun wrong = Run({"count", ".", "secret"}, "", "VELLUM_PASSWORD=pw-of-test");
  ExpectFailure(wrong, "The password does not open table \"secret\"");
  EXPECT_EQ(wrong.err.find("of-test"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "secret.DAT").find("Pw-of-test"), std::string::npos);
}

TEST_F(VellumToolTest, HelpForTheToolAndEveryCommand) {
  const TRun tool = Run({"--help"});
  ASSERT_EQ(tool.status, 0);
  // The checks look for "DIR TABLE" right after the name, so this list takes commands whose usage
  // starts that way.
  const std::vector<std::string> commands = {"create", "restructure", "insert", "dump",
                                             "count",  "delete",      "info",   "schema",
                                             "verify", "import-book"};
  for (const std::string& command : commands) {
    EXPECT_THAT(tool.out, HasSubstr("vellum " + command + " DIR TABLE"));
    // No folder or table is given: --help is answered before the arguments are counted.
    const TRun help = Run({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_THAT(help.out, HasSubstr("Usage: vellum " + command + " DIR TABLE")) << command;
  }
  // Without any words the help still appears, but as a failure with status 1.
  EXPECT_EQ(Run({}).status, 1);
  const TRun version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("vellum ") + KELVANE_VERSION + "\n");
}

}  // namespace
