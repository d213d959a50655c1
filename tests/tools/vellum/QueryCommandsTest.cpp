// The commands a shell user expects beside the first ones, run as a user runs them: dump's
// order, slices and JSON array, update, drop of a table and of an index, list, the help
// topics and the errors that say what to do.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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
using ::testing::Not;

using QueryCommandsTest = TToolTest;

std::vector<int> Ids(const std::vector<json>& records) {
  std::vector<int> ids;
  for (const json& record : records) ids.push_back(record["id"].get<int>());
  return ids;
}

// The order a --order-by gives, computed here from every record: the fields compared in
// turn (a blank value first, byte order for texts, which language 0 keeps), each ascending or
// descending; equal records by id, the order they were added in.
std::vector<int> ModelOrder(std::vector<json> records,
                            const std::vector<std::pair<std::string, bool>>& order) {
  std::stable_sort(records.begin(), records.end(), [&](const json& a, const json& b) {
    for (const auto& [field, descending] : order) {
      const json& x = a[field];
      const json& y = b[field];
      if (x == y) continue;
      const bool less = x.is_null() || (!y.is_null() && x < y);
      return descending ? !less : less;
    }
    return false;
  });
  return Ids(records);
}

TEST_F(QueryCommandsTest, OrderByAgreesWithAModelThroughAnIndexAndSortedAndSlices) {
  CreateItems(300);
  // Blank names sort first; "Zoë" past every plain letter.
  ASSERT_EQ(Run({"insert", ".", "items"}, "{\"code\": 1001}\n{\"code\": 1002, \"name\": \"Zoë\"}\n")
                .status,
            0);
  const std::vector<json> all = DumpJson();
  ASSERT_EQ(all.size(), 302u);
  struct TCase {
    std::string orderBy;  // the option's text
    std::vector<std::pair<std::string, bool>> model;
  };
  const std::vector<TCase> cases = {
      {"code desc", {{"code", true}}},                       // ByCode walked backwards
      {"CODE", {{"code", false}}},                           // ByCode, any case of the name
      {"name", {{"name", false}}},                           // no index: sorted
      {"name desc", {{"name", true}}},                       // sorted, descending
      {"grp desc, code", {{"grp", true}, {"code", false}}},  // ByGroup has grp alone: sorted
      {"grp asc, name desc", {{"grp", false}, {"name", true}}},
      // ByGroup walked either way: records with equal values in the order they were added.
      {"grp", {{"grp", false}}},
      {"grp desc", {{"grp", true}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.orderBy);
    const std::vector<int> model = ModelOrder(all, c.model);
    EXPECT_EQ(Ids(DumpJson({"--order-by", c.orderBy})), model);
    // A slice of each path: the records of the whole order from the offset on.
    EXPECT_EQ(Ids(DumpJson({"--order-by", c.orderBy, "--offset", "5", "--limit", "3"})),
              std::vector<int>(model.begin() + 5, model.begin() + 8));
    EXPECT_TRUE(DumpJson({"--order-by", c.orderBy, "--offset", "302"}).empty());
    EXPECT_TRUE(DumpJson({"--order-by", c.orderBy, "--limit", "0"}).empty());
  }
  // With a filter, in both paths.
  std::vector<json> group2;
  for (const json& record : all)
    if (record["grp"] == 2) group2.push_back(record);
  const std::vector<int> model = ModelOrder(group2, {{"name", true}});
  EXPECT_EQ(Ids(DumpJson({"--filter", "grp = 2", "--order-by", "name desc", "--limit", "4"})),
            std::vector<int>(model.begin(), model.begin() + 4));
  EXPECT_EQ(Ids(DumpJson({"--filter", "grp = 2", "--order-by", "code desc", "--limit", "2"})),
            (std::vector<int>{292, 282}));
  // Without an order, a slice of the primary index's.
  EXPECT_EQ(Ids(DumpJson({"--offset", "298"})), (std::vector<int>{299, 300, 301, 302}));
}

TEST_F(QueryCommandsTest, ASortedOrderIsTheOrderOfAnIndexUnderTheTablesLocale) {
  // The same texts in an indexed field and in one without an index: the sorted order of the
  // second must be the walked order of the first, under a locale whose order is not bytes.
  WriteFile(dir_ / "words.json", R"JSON({"language": "French (Standard)",
      "fields": [{"name": "id", "type": "autoinc"}, {"name": "word", "type": "string", "size": 10},
                 {"name": "copy", "type": "string", "size": 10}],
      "indexes": [{"fields": ["id"], "primary": true},
                  {"name": "ByWord", "fields": ["word"]}]})JSON");
  ASSERT_EQ(Run({"create", ".", "words", "words.json"}).status, 0);
  std::string lines;
  for (const char* word : {"cote", "Côte", "côté", "coté", "b", "B", "a", "é", "Z", "e", "ab"})
    lines += json{{"word", word}, {"copy", word}}.dump() + "\n";
  ASSERT_EQ(Run({"insert", ".", "words"}, lines).status, 0);
  for (const char* direction : {"", " desc"}) {
    SCOPED_TRACE(direction);
    std::vector<std::string> walked, sorted;
    for (const json& r : DumpJson({"--order-by", std::string("word") + direction}, "words"))
      walked.push_back(r["word"]);
    for (const json& r : DumpJson({"--order-by", std::string("copy") + direction}, "words"))
      sorted.push_back(r["copy"]);
    EXPECT_EQ(sorted, walked);
    EXPECT_NE(walked.front(), direction[0] ? "é" : "B");  // not the code page's byte order
  }
}

TEST_F(QueryCommandsTest, JsonArrayAndTheOtherFormatsHoldTheSameRecords) {
  CreateItems(25);
  const std::vector<json> lines = DumpJson({"--filter", "grp < 3"});
  TRun run = Run({"dump", ".", "items", "--filter", "grp < 3", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json::parse(run.out), json(lines));
  EXPECT_EQ(run.Lines().size(), lines.size());  // one object per line
  run = Run({"dump", ".", "items", "--filter", "grp > 99", "--format", "json"});
  EXPECT_EQ(run.out, "[]\n");
  run = Run({"dump", ".", "items", "--format", "csv", "--fields", "code", "--order-by", "code desc",
             "--limit", "2"});
  EXPECT_EQ(run.out, "code\r\n25\r\n24\r\n");
  run = Run({"dump", ".", "items", "--format", "table", "--fields", "code,name", "--order-by",
             "code", "--offset", "23"});
  EXPECT_EQ(run.out,
            "code  name\n"
            "----  ------\n"
            "  24  name24\n"
            "  25  name25\n"
            "(2 records)\n");
}

TEST_F(QueryCommandsTest, UpdateSetsTheFieldsOfWhatTheFilterSelectedAllOrNothing) {
  CreateItems(50);
  // The records are those the filter selected before the first change: grp 1 becomes 2, and
  // the records of grp 2 are not taken on the way.
  TRun run = Run({"update", ".", "items", "--filter", "grp = 1", "--set", "grp=2", "--set",
                  "note=fresh words", "--set", "NAME="});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "5 records updated\n");
  EXPECT_EQ(Count({"--filter", "grp = 1"}), 0);
  EXPECT_EQ(Count({"--filter", "grp = 2"}), 10);
  // The word index and the other indexes follow the new values.
  EXPECT_EQ(Count({"--filter", "TEXTSEARCH('fresh' IN note)"}), 5);
  int word1 = 0;  // the records that kept a note with "word1"
  for (int i = 1; i <= 50; ++i) word1 += i % 7 == 1 && i % 10 != 1;
  EXPECT_EQ(Count({"--filter", "TEXTSEARCH('word1' IN note)"}), word1);
  const std::vector<json> changed = DumpJson({"--filter", "code = 11"});
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], json::parse(R"({"id": 11, "code": 11, "name": null, "grp": 2,
                                        "note": "fresh words"})"));
  run = Run({"update", ".", "items", "--filter", "code = 12", "--set", "name=Zoë, \"quoted\""});
  EXPECT_EQ(run.out, "1 record updated\n");
  EXPECT_EQ(DumpJson({"--filter", "code = 12"})[0]["name"], "Zoë, \"quoted\"");
  EXPECT_EQ(Run({"update", ".", "items", "--filter", "code > 999", "--set", "grp=1"}).out,
            "0 records updated\n");
  run = Run({"verify", ".", "items"});
  EXPECT_EQ(run.status, 0) << run.out;

  // Refusals change nothing: a repeated unique key found at the second record, a value that
  // does not fit, a field the table lacks or the engine numbers.
  const auto before = Snapshot();
  struct TCase {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<TCase> cases = {
      {{"--filter", "code < 3", "--set", "code=1000"}, "Vellum Engine Error # 9729"},
      {{"--filter", "TRUE", "--set", "grp=abc"}, "Field \"grp\" cannot take the value \"abc\""},
      {{"--filter", "TRUE", "--set", "grp=70000"}, "Field \"grp\" cannot take the value"},
      {{"--filter", "TRUE", "--set", "name=" + std::string(21, 'x')},
       "Field \"name\" holds at most 20 characters"},
      {{"--filter", "TRUE", "--set", "nme=1"},
       "Table \"items\" has no field \"nme\" (its fields: id, code, name, grp, note)"},
      {{"--filter", "TRUE", "--set", "id=5"}, "Field \"id\" is numbered by the engine"},
      {{"--filter", "TRUE", "--set", "grp"}, "--set takes FIELD=VALUE, not \"grp\""},
      {{"--filter", "TRUE", "--set", "grp=1", "--set", "GRP=2"}, "names field \"GRP\" twice"},
      {{"--filter", "grp = = 1", "--set", "grp=1"}, "'vellum help filters' describes"},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = {"update", ".", "items"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.message);
    ExpectFailure(Run(args), c.message);
  }
  run = Run({"update", ".", "items", "--filter", "code < 3", "--set", "code=1000"});
  EXPECT_THAT(run.err, HasSubstr("(nothing was updated)"));
  EXPECT_EQ(Snapshot(), before);
  // The command line is checked before anything: --filter and --set are needed.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"update", ".", "items", "--set", "grp=1"},
        std::vector<std::string>{"update", ".", "items", "--filter", "TRUE"}}) {
    run = Run(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("Usage: vellum update DIR TABLE --filter EXPR --set"));
  }
}

// Holds a shared lock on a file, as every opener of a table holds one on its data file.
class TSharedLock {
 public:
  explicit TSharedLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    EXPECT_EQ(::flock(fd_, LOCK_SH), 0);
  }
  ~TSharedLock() { ::close(fd_); }

 private:
  int fd_;
};

TEST_F(QueryCommandsTest, DropRemovesEveryFileOfATableTogetherAndRefusesAnOpenOne) {
  CreateItems(20);
  ASSERT_EQ(Run({"reindex", ".", "items"}).status, 0);  // leaves items.IBK
  WriteFile(dir_ / "other.json", ItemsDefinition().dump());
  ASSERT_EQ(Run({"create", ".", "other", "other.json"}).status, 0);
  const auto before = Snapshot();
  {
    const TSharedLock open(dir_ / "items.DAT");
    ExpectFailure(Run({"drop", ".", "items"}), "Table \"items\" is open in another process");
    EXPECT_EQ(Snapshot(), before);
  }
  TRun run = Run({"drop", ".", "items"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "table \"items\" dropped\n");
  for (const auto& [name, hash] : Snapshot())
    EXPECT_TRUE(name.rfind("items.", 0) != 0 || name == "items.json") << name << " is left";
  EXPECT_TRUE(fs::exists(dir_ / "other.DAT"));
  ExpectFailure(Run({"count", ".", "items"}), "Table \"items\" does not exist");
  ExpectFailure(Run({"drop", ".", "items"}), "('vellum list ");

  // Killed after its commit record, before its first removal: the next command that names the
  // table finishes the drop and says so.
  run = Run({"drop", ".", "other"}, "",
            "LD_PRELOAD=" + Quote(FAULT_SHIM_PATH) +
                " ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
                " VELLUM_FAULT_AT=1 VELLUM_FAULT_ACTION=kill VELLUM_FAULT_OPS=unlink");
  EXPECT_EQ(run.status, 137) << run.err;
  EXPECT_TRUE(fs::exists(dir_ / "other.DAT"));
  run = Run({"list", "."});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err,
            "vellum: table \"other\": finished a drop that had completed when it stopped (the "
            "table is gone)\n");
  EXPECT_THAT(run.out, HasSubstr("(0 tables)"));
  std::vector<std::string> left;
  for (const auto& [name, hash] : Snapshot()) left.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"items.json", "other.json"}));
}

TEST_F(QueryCommandsTest, DropOfAnIndexOrTheWordIndexRestructuresWithoutIt) {
  CreateItems(60);
  TRun run = Run({"drop", ".", "items", "--index", "bygroup"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "index \"bygroup\" of \"items\" dropped\n");
  json info = Info();
  ASSERT_EQ(info["indexes"].size(), 3u);  // primary, ByCode, Sys Deleted
  EXPECT_EQ(info["indexes"][1]["name"], "ByCode");
  EXPECT_EQ(Count({"--filter", "grp = 3"}), 6);
  EXPECT_TRUE(fs::exists(dir_ / "items.IBK"));
  ExpectFailure(Run({"drop", ".", "items", "--index", "ByGroup"}),
                "Table \"items\" has no index \"ByGroup\" (its indexes: ByCode)");

  run = Run({"drop", ".", "items", "--text-index"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "word index of \"items\" dropped\n");
  EXPECT_EQ(Info()["textIndex"]["fields"], json::array());
  EXPECT_EQ(Info()["textIndex"]["keys"], 0);
  // The search is read record by record now, with the same answer.
  EXPECT_EQ(Count({"--filter", "TEXTSEARCH('word3' IN note)"}), 9);
  ExpectFailure(Run({"drop", ".", "items", "--text-index"}), "has no word index");
  run = Run({"verify", ".", "items"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(Count(), 60);
}

TEST_F(QueryCommandsTest, ListShowsTheTablesOfAFolderAndTheFieldsAndIndexesOfOne) {
  CreateItems(7);
  WriteFile(dir_ / "secret.json",
            R"({"fields": [{"name": "a", "type": "integer"}], "encrypted": true})");
  ASSERT_EQ(Run({"create", ".", "secret", "secret.json"}, "", "VELLUM_PASSWORD=pw").status, 0);
  WriteFile(dir_ / ".items.new.DAT", "a table being built is no table yet");
  TRun run = Run({"list", ".", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json tables = json::parse(run.out);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0]["table"], "items");
  EXPECT_EQ(tables[0]["records"], 7);
  EXPECT_EQ(tables[0]["fields"], 5);
  EXPECT_EQ(tables[0]["indexes"], json::parse(R"JSON(["(primary)", "ByCode", "ByGroup"])JSON"));
  EXPECT_EQ(tables[0]["textIndex"], json::array({"note"}));
  EXPECT_GT(tables[0]["bytes"], 0);
  // Without its password an encrypted table is listed from its files, and nobody is asked.
  EXPECT_EQ(tables[1]["table"], "secret");
  EXPECT_TRUE(tables[1]["records"].is_null());
  EXPECT_EQ(tables[1]["indexes"], "(encrypted)");
  run = Run({"list", ".", "--format", "jsonl"}, "", "VELLUM_PASSWORD=pw");
  EXPECT_EQ(json::parse(run.Lines()[1])["records"], 0);

  run = Run({"list", ".", "items"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "kind           name     type      size  fields  flags\n"
            "-------------  -------  --------  ----  ------  --------\n"
            "field          id       autoinc\n"
            "field          code     integer                 required\n"
            "field          name     string      20\n"
            "field          grp      smallint\n"
            "field          note     memo\n"
            "primary index                           id\n"
            "index          ByCode                   code    unique\n"
            "index          ByGroup                  grp\n"
            "word index                              note\n"
            "(9 entries)\n");

  // A damaged table is listed as far as its files go, and the command fails saying why.
  WriteFile(dir_ / "broken.DAT", "not a table");
  run = Run({"list", ".", "--format", "csv"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("\r\nbroken,,,,,11\r\n"));
  EXPECT_THAT(run.err, HasSubstr("vellum: table \"broken\": "));
}

TEST_F(QueryCommandsTest, HelpTopicsDescribeTheFilterLanguageAndEveryFieldType) {
  // Every example command of the filter help runs on the README's books table.
  WriteFile(dir_ / "data/books.json", R"({"fields": [{"name": "id", "type": "autoinc"},
      {"name": "title", "type": "string", "size": 40}, {"name": "year", "type": "smallint"},
      {"name": "blurb", "type": "memo"}],
      "indexes": [{"fields": ["id"], "primary": true}, {"name": "ByYear", "fields": ["year"]}],
      "textIndex": {"fields": ["blurb"]}})");
  ASSERT_EQ(Run({"create", "data", "books", "data/books.json"}).status, 0);
  ASSERT_EQ(Run({"insert", "data", "books"},
                "{\"title\": \"Rivers of Ash\", \"year\": 1998, \"blurb\": \"A city\"}\n"
                "{\"title\": \"Cold Iron\", \"year\": 1987}\n"
                "{\"title\": \"Dune\", \"year\": 1965, \"blurb\": \"sand\"}\n")
                .status,
            0);
  const TRun filters = Run({"help", "filters"});
  ASSERT_EQ(filters.status, 0);
  int examples = 0;
  for (const std::string& line : filters.Lines()) {
    if (line.rfind("  vellum ", 0) != 0) continue;
    SCOPED_TRACE(line);
    const int status = std::system(("cd " + Quote(dir_.string()) + " && PATH=" +
                                    Quote(fs::path(VELLUM_TOOL_PATH).parent_path().string()) +
                                    ":\"$PATH\" " + line.substr(2) + " > /dev/null")
                                       .c_str());
    EXPECT_EQ(status, 0);
    ++examples;
  }
  EXPECT_GE(examples, 5);
  EXPECT_EQ(Run({"count", "data", "books"}).out, "2\n");  // an example deleted Cold Iron

  // Every type a definition takes, each described, and the error of an unknown one names them.
  const TRun types = Run({"help", "types"});
  const std::vector<std::string> names = {
      "string",  "fixedchar", "smallint", "integer", "word",    "autoinc", "largeint",
      "boolean", "float",     "currency", "bcd",     "date",    "time",    "timestamp",
      "bytes",   "varbytes",  "blob",     "memo",    "graphic", "fmtmemo"};
  EXPECT_THAT(types.out, Not(HasSubstr("(not described)")));
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_THAT(types.out, HasSubstr("\n  " + names[i] + " ")) << names[i];
    list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  }
  WriteFile(dir_ / "bad.json", R"({"fields": [{"name": "a", "type": "varchar"}]})");
  ExpectFailure(Run({"create", ".", "bad", "bad.json"}),
                "Field \"a\" has the unknown type \"varchar\": use one of " + list +
                    " ('vellum help types' describes them)");

  EXPECT_EQ(Run({"help", "dump"}).out, Run({"dump", "--help"}).out);
  EXPECT_EQ(Run({"help"}).out, Run({"--help"}).out);
  const TRun unknown = Run({"help", "nosuch"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("No help on \"nosuch\": use filters, types or a command"));
  const TRun tool = Run({"--help"});
  for (const char* usage : {"vellum shell DIR", "vellum list DIR [TABLE]", "vellum drop DIR TABLE",
                            "vellum update DIR TABLE", "vellum help [filters|types|COMMAND]"})
    EXPECT_THAT(tool.out, HasSubstr("\n  " + std::string(usage))) << usage;
}

TEST_F(QueryCommandsTest, ErrorsNameTheReasonAndWhatToDo) {
  CreateItems(3);
  struct TCase {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<TCase> cases = {
      {{"insert", ".", "items", "missing.csv", "--format", "csv"},
       "Cannot read \"missing.csv\": No such file or directory"},
      {{"create", ".", "t", "nodir"}, "Cannot read \"nodir\": Is a directory"},
      {{"dump", ".", "items", "--limit", "x"},
       "Option --limit takes a whole number from 0 up, not \"x\""},
      {{"dump", ".", "items", "--offset", "-1"}, "Option --offset takes a whole number from 0 up"},
      {{"dump", ".", "items", "--order-by", "note"},
       "Field \"note\" is stored in the BLOB file: it cannot order records"},
      {{"dump", ".", "items", "--order-by", "code sideways"},
       "--order-by takes FIELD, FIELD asc or FIELD desc, not \"code sideways\""},
      {{"dump", ".", "items", "--order-by", "nosuch"},
       "Table \"items\" has no field \"nosuch\" (its fields: id, code, name, grp, note)"},
      {{"dump", ".", "items", "--order-by", "code", "--index", "ByCode"},
       "--index and --order-by cannot be given together"},
      {{"dump", ".", "items", "--index", "NoSuch"}, "(its indexes: ByCode, ByGroup)"},
      {{"count", ".", "items", "--filter", "grp >"},
       "(the filter ends early, after \"grp >\"); 'vellum help filters' describes the language"},
  };
  fs::create_directories(dir_ / "nodir");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.message);
    ExpectFailure(Run(c.args), c.message);
  }
}

}  // namespace
