// The tool never loses data without being told to: a restructuring that would cut, round or
// drop a value stops before it changes anything, and insert, delete and import-book apply
// every record or none. "Nothing changed" is checked on the files themselves, by hashes of
// every file in the folder.
#include <sys/stat.h>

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

using DataSafetyTest = TToolTest;

// The works table: one field of each kind a restructuring converts, and three records, the
// second of which is blank in every field but its key.
json WorksDefinition() {
  // Built afresh on each call, so a test can alter its copy. The order of the fields matters: a
  // later test reaches title, n and note by their positions 1, 2 and 6.
  return json::parse(R"({
    "fields": [{"name": "id", "type": "autoinc"},
               {"name": "title", "type": "string", "size": 20},
               {"name": "n", "type": "integer"},
               {"name": "price", "type": "bcd", "decimals": 2},
               {"name": "ratio", "type": "float"},
               {"name": "at", "type": "timestamp"},
               {"name": "note", "type": "memo"}],
    "indexes": [{"fields": ["id"], "primary": true}]})");
}

// The values sit on both sides of the limits tested. 70000 is too large for smallint and word,
// while -3 fits smallint but not word; 12.25 needs both decimals and 8 none; 0.5 has a fraction
// and 2 has not; the first time of day would be lost in a date, the second is midnight. No line
// gives an id: the autoinc field numbers the records, which is why the losses below name id=1.
const char* const kWorks =
    R"({"title": "Rivers of Ash", "n": 70000, "price": "12.25", "ratio": 0.5, "at": "2024-05-01 10:30:00", "note": "a"})"
    "\n{}\n"
    R"({"title": "Dune", "n": -3, "price": "8", "ratio": 2, "at": "2024-05-02", "note": "b"})"
    "\n";

// Each case changes one field of a newly made table and runs restructure without the option that
// accepts losses. A case with a loss must fail with exactly that message and leave the folder's
// hashes alone; a case without one must succeed in silence.
TEST_F(DataSafetyTest, RestructureStopsBeforeAnyLossAndNamesIt) {
  struct TCase {
    const char* field;  // the field changed
    json change;        // its new definition (null: dropped)
    const char* loss;   // the expected line; "" for a change that loses nothing
  };
  // Counts are of records with a value at risk, so the blank record never adds to them. For title
  // cut to 5, "Rivers of Ash" (13 characters) is too long and "Dune" fits: 1 record. For title as
  // memo, both texts count: 2. The timestamp passes as string(19) because "2024-05-01 10:30:00" is
  // exactly 19 characters.
  const std::vector<TCase> cases = {
      {"title",
       {{"type", "string"}, {"size", 5}},
       "field \"title\": a text longer than 5 characters in 1 record (the first: id=1)"},
      {"title", {{"type", "string"}, {"size", 30}}, ""},
      {"title",
       {{"type", "memo"}},
       "field \"title\": a value that cannot be converted to memo in 2 records (the first: id=1)"},
      {"n",
       {{"type", "smallint"}},
       "field \"n\": a number outside the range of smallint in 1 record (the first: id=1)"},
      {"n",
       {{"type", "word"}},
       "field \"n\": a number outside the range of word in 2 records (the first: id=1)"},
      {"n",
       {{"type", "string"}, {"size", 4}},
       "field \"n\": a text longer than 4 characters in 1 record (the first: id=1)"},
      {"n",
       {{"type", "date"}},
       "field \"n\": a value that cannot be converted to date in 2 records (the first: id=1)"},
      {"n", {{"type", "largeint"}}, ""},
      {"n", {{"type", "float"}}, ""},
      {"price",
       {{"type", "bcd"}, {"decimals", 1}},
       "field \"price\": digits lost as bcd of 1 decimals in 1 record (the first: id=1)"},
      {"price",
       {{"type", "integer"}},
       "field \"price\": digits lost as integer in 1 record (the first: id=1)"},
      {"price", {{"type", "float"}}, ""},
      {"price", {{"type", "bcd"}, {"decimals", 4}}, ""},
      {"ratio",
       {{"type", "integer"}},
       "field \"ratio\": digits lost as integer in 1 record (the first: id=1)"},
      {"at",
       {{"type", "date"}},
       "field \"at\": a value that changes when converted to date in 1 record (the first: id=1)"},
      {"at", {{"type", "string"}, {"size", 19}}, ""},
      {"note",
       {{"type", "string"}, {"size", 10}},
       "field \"note\": a value that cannot be converted to string(10) in 2 records (the first: "
       "id=1)"},
      {"note", nullptr, "field \"note\" is dropped and holds data in 2 records (the first: id=1)"},
      {"title", nullptr,
       "field \"title\" is dropped and holds data in 2 records (the first: id=1)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(std::string(c.field) + " " + c.change.dump());
    // A folder for each case, because the cases without a loss do change their table and would
    // spoil the next one's start.
    const std::string folder = "t" + std::to_string(i);
    fs::create_directories(dir_ / folder);
    WriteFile(dir_ / "works.json", WorksDefinition().dump());
    ASSERT_EQ(Run({"create", folder, "works", "works.json"}).status, 0);
    ASSERT_EQ(Run({"insert", folder, "works"}, kWorks).status, 0);
    json definition = WorksDefinition();
    json& fields = definition["fields"];
    for (size_t f = 0; f < fields.size(); ++f)
      if (fields[f]["name"] == c.field) {
        // A nullptr in the table of cases becomes a JSON null, which stands for dropping the
        // field.
        if (c.change.is_null()) {
          fields.erase(f);
        } else {
          // The change replaces the old definition whole and is not merged into it, so an old size
          // or decimals does not linger after a change of type; only the name is put back.
          json field = c.change;
          field["name"] = c.field;
          fields[f] = field;
        }
        // Needed after an erase too, which shifts the later fields down by one.
        break;
      }
    WriteFile(dir_ / "changed.json", definition.dump());
    // Taken after changed.json is written, or that file would itself count as a difference.
    const auto before = Snapshot();
    const TRun run = Run({"restructure", folder, "works", "changed.json"});
    // Success must be silent on stderr, and the snapshots are not compared, since here the table
    // is meant to change.
    if (*c.loss == '\0') {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The whole of stderr is compared, so a second loss reported by mistake, or a missing hint
    // about the option, fails the case.
    EXPECT_EQ(run.err, std::string("vellum: data loss: ") + c.loss +
                           "\nvellum: restructuring stopped, the table is unchanged "
                           "(--on-data-loss continue accepts the loss)\n");
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(DataSafetyTest, EveryLossIsListedAndContinueCutsAsTheEngineDoes) {
  WriteFile(dir_ / "works.json", WorksDefinition().dump());
  ASSERT_EQ(Run({"create", ".", "works", "works.json"}).status, 0);
  ASSERT_EQ(Run({"insert", ".", "works"}, kWorks).status, 0);
  json definition = WorksDefinition();
  // Positions in WorksDefinition: 1 is title, 2 is n and 6 is note. As note is the last, erasing
  // it moves no other field.
  definition["fields"][1]["size"] = 4;
  definition["fields"][2]["type"] = "smallint";
  definition["fields"].erase(6);
  WriteFile(dir_ / "changed.json", definition.dump());
  // Without the option the run must list all three losses, not stop at the first. It changes
  // nothing, so the second run starts from the same table.
  TRun run = Run({"restructure", ".", "works", "changed.json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("field \"title\": a text longer than 4 characters in 1 record"));
  EXPECT_THAT(run.err, HasSubstr("field \"n\": a number outside the range of smallint"));
  EXPECT_THAT(run.err, HasSubstr("field \"note\" is dropped and holds data in 2 records"));

  run = Run({"restructure", ".", "works", "changed.json", "--on-data-loss", "continue"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "restructured (records copied), 3 losses\n");
  // One line for each loss and nothing more: with the losses accepted, the hint that the
  // restructuring stopped must not appear.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 3) << run.err;
  const std::vector<json> records = DumpJson({}, "works");
  ASSERT_EQ(records.size(), 3u);
  // The text is cut to its first 4 characters. "Dune" has exactly 4 and stays whole, and -3 fits a
  // smallint; record 1, the blank one, has nothing to compare.
  EXPECT_EQ(records[0]["title"], "Rive");
  EXPECT_EQ(records[2]["title"], "Dune");
  EXPECT_EQ(records[2]["n"], -3);
  EXPECT_FALSE(records[0].contains("note"));
  EXPECT_EQ(Run({"verify", ".", "works"}).status, 0);
}

TEST_F(DataSafetyTest, AFailedInsertOrDeleteLeavesEveryFileAsItWas) {
  // Gives codes 1 to 20, so 7 below is a taken key while 100 and above are free.
  CreateItems(20);
  struct TCase {
    std::vector<std::string> args;
    const char* input;
    const char* message;
  };
  const std::vector<TCase> cases = {
      // A value the field cannot take, after two good lines.
      {{"insert", ".", "items"},
       "{\"code\": 101}\n{\"code\": 102}\n{\"code\": 103, \"name\": \"far longer than twenty\"}\n",
       "stdin, line 3: Field \"name\" holds at most 20 characters, the value has 22 (nothing was "
       "inserted)"},
      // A key that an earlier line of the same input took.
      {{"insert", ".", "items"},
       "{\"code\": 101, \"note\": \"new words here\"}\n{\"code\": 101}\n",
       "stdin, line 2: Vellum Engine Error # 9729"},
      // A key the table has.
      {{"insert", ".", "items"}, "{\"code\": 100}\n{\"code\": 7}\n", "Vellum Engine Error # 9729"},
      // A required field left blank, in CSV.
      {{"insert", ".", "items", "--format", "csv"},
       "code,name\n100,a\n,b\n",
       "stdin, line 3: Vellum Engine Error # 9732"},
      {{"delete", ".", "items", "--filter", "grp >"}, "", "the filter ends early"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.input);
    // Taken again for each case, so a difference is blamed on the case that made it.
    const auto before = Snapshot();
    ExpectFailure(Run(c.args, c.input), c.message);
    EXPECT_EQ(Snapshot(), before);
  }
  EXPECT_EQ(Count(), 20);
  // The second case's first line carried "new words here" in its note. Finding no match shows that
  // the refused record cannot be reached by a text search either.
  EXPECT_EQ(Count({"--filter", "TEXTSEARCH('words' IN note)"}), 0);

  // Complete changes go in whole, and leave no work folder behind.
  const auto before = Snapshot();
  TRun run = Run({"insert", ".", "items"}, "{\"code\": 101}\n{\"code\": 102}\n");
  ASSERT_EQ(run.status, 0) << run.err;
  // Matches 19 and 20 of the original records and the new 101 and 102: 4 deleted, and 20 + 2 - 4 =
  // 18 left.
  run = Run({"delete", ".", "items", "--filter", "code > 18"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "4 records deleted\n");
  EXPECT_EQ(Count(), 18);
  // The same number of entries means no file was left over or lost. The inequality after it shows
  // that the hashes do notice a real change, which gives the equal snapshots above their weight.
  EXPECT_EQ(Snapshot().size(), before.size());
  EXPECT_NE(Snapshot(), before);
  EXPECT_EQ(Run({"verify", ".", "items"}).status, 0);
  // A delete that matches nothing writes nothing.
  const auto unchanged = Snapshot();
  run = Run({"delete", ".", "items", "--filter", "code > 1000"});
  EXPECT_EQ(run.out, "0 records deleted\n");
  EXPECT_EQ(Snapshot(), unchanged);
}

TEST_F(DataSafetyTest, AFailedImportLeavesNoTable) {
  WriteFile(dir_ / "book/a.txt", "first");
  WriteFile(dir_ / "book/b.txt", "second");
  // A page that cannot be read, even by root: a FIFO is no regular file.
  ASSERT_EQ(mkfifo((dir_ / "book/c.txt").c_str(), 0600), 0);
  const auto before = Snapshot();
  const TRun run = Run({"import-book", ".", "pages", "book"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("c.txt"));
  // Neither table files nor partly built ones may remain, though two of the pages were readable.
  EXPECT_EQ(Snapshot(), before);

  // With the FIFO gone the same command succeeds, so it was the sole cause of the failure, and the
  // failed run does not block a new import under the same table name.
  fs::remove(dir_ / "book/c.txt");
  const TRun good = Run({"import-book", ".", "pages", "book"});
  ASSERT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, "2 pages imported\n");
  std::vector<std::string> names;
  // Names alone are compared, as an exact list: beside the input pages there may be the three
  // table files and no journal or temporary file.
  for (const auto& [name, hash] : Snapshot()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"book", "book/a.txt", "book/b.txt", "pages.BLB",
                                             "pages.DAT", "pages.IDX"}));
  // A single page, to check that the message uses the singular.
  WriteFile(dir_ / "one/only.txt", "single");
  const TRun one = Run({"import-book", ".", "single", "one"});
  EXPECT_EQ(one.out, "1 page imported\n");
}

}  // namespace
