// vellum shell as a person and as a script use it: a session typed on a terminal of its own
// (a pseudo-terminal) with its dot commands, its history and its failures that let it go on;
// a script on standard input that stops at its first failure; and the progress lines that
// long commands draw on a terminal and nowhere else.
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
using ::testing::Not;

using ShellTest = TToolTest;

// The index of `part` in `screen` after `from`, or npos: parts are looked for in turn.
size_t After(const std::string& screen, const std::string& part, size_t& from) {
  const size_t at = screen.find(part, from);
  if (at != std::string::npos) from = at + part.size();
  return at;
}

TEST_F(ShellTest, ATerminalSessionWithDotCommandsHistoryAndFailuresThatGoOn) {
  CreateItems(40);
  const std::string env = "TERM=xterm VELLUM_HISTORY=" + Quote((dir_ / "history").string());
  TRun run = RunOnTerminal({"shell", "."},
                           {{"vellum> ", ".tables"},
                            {"vellum> ", ".schema items"},
                            {"vellum> ", "count nosuch"},
                            {"vellum> ", "count items --filter \"grp = 3\""},
                            {"vellum> ", "dump items --fields code,name --order-by 'code desc' \\"},
                            {"...> ", "--limit 2"},
                            {"vellum> ", ".mode json"},
                            {"vellum> ", "dump items --fields code --limit 2"},
                            {"vellum> ", ".mode"},
                            {"vellum> ", "count items --filter \"code < 8\""},
                            {"vellum> ", ".quit"}},
                           env);
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string& screen = run.out;
  size_t from = 0;
  // .tables is list; on a terminal it prints a table.
  EXPECT_NE(After(screen, "table  records  fields", from), std::string::npos) << screen;
  EXPECT_NE(After(screen, "items       40       5", from), std::string::npos) << screen;
  // .schema is the definition as JSON.
  EXPECT_NE(After(screen, "\"name\": \"ByGroup\"", from), std::string::npos) << screen;
  // A failure says why, and the next command runs.
  EXPECT_NE(After(screen, "vellum: Table \"nosuch\" does not exist", from), std::string::npos)
      << screen;
  EXPECT_NE(After(screen, "\r\n4\r\n", from), std::string::npos) << screen;
  // A line ending in a backslash goes on; dump prints a table.
  EXPECT_NE(After(screen,
                  "code  name\r\n----  ------\r\n  40  name40\r\n  39  name39\r\n"
                  "(2 records)",
                  from),
            std::string::npos)
      << screen;
  EXPECT_NE(After(screen, "[{\"code\":1},\r\n{\"code\":2}]", from), std::string::npos) << screen;
  EXPECT_NE(After(screen, "\r\njson\r\n", from), std::string::npos) << screen;
  EXPECT_NE(After(screen, "\r\n7\r\n", from), std::string::npos) << screen;

  // The history is the owner's, and the next session recalls its lines with the up arrow.
  struct stat status {};
  ASSERT_EQ(::stat((dir_ / "history").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  run = RunOnTerminal({"shell", "."},
                      {{"vellum> ", "\x1b[A\x1b[A"},  // .quit, then the count before it
                       {"vellum> ", ".quit"}},
                      env);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("\r\n7\r\n"));

  // End of input ends the shell too; VELLUM_HISTORY empty keeps no history.
  run = RunOnTerminal({"shell", "."}, {{"vellum> ", "count items\n\x04"}},
                      "TERM=xterm HOME=" + Quote(dir_.string()) + " VELLUM_HISTORY=");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("\r\n40\r\n"));
  EXPECT_FALSE(fs::exists(dir_ / ".vellum_history"));
}

TEST_F(ShellTest, AScriptRunsItsLinesAndStopsAtTheFirstFailure) {
  CreateItems(12);
  WriteFile(dir_ / "more.txt",
            "update items --filter \"code = 1\" --set \"name=it's one\"\n"
            ".mode csv\n");
  const std::string script =
      "# a comment, then an empty line\n"
      "\n"
      "dump items --fields code --order-by \"code desc\" --limit 2\n"
      "count items \\\n"
      "  --filter \"name = 'name1*'\"\n"
      ".read more.txt\n"
      "dump items --filter 'code = 1' --fields name\n"
      "insert items\n"
      "count items\n";
  TRun run = Run({"shell", "."}, script);
  EXPECT_EQ(run.status, 1);
  // jsonl in a script; the .read file's .mode holds after it.
  EXPECT_EQ(run.out,
            "{\"code\":12}\n{\"code\":11}\n"
            "4\n"
            "1 record updated\n"
            "name\r\nit's one\r\n");
  EXPECT_THAT(run.err, HasSubstr("vellum: In the shell, insert reads its records from a FILE"));
  EXPECT_THAT(run.err, HasSubstr("vellum: stopped at standard input, line 8\n"));

  // Words are split as a POSIX shell splits them; a quote left open is a failure.
  struct TCase {
    std::string line;
    std::string out;
    std::string err;
  };
  const std::vector<TCase> cases = {
      {"count items --filter \"name = 'name5' OR name = \\\"name6\\\"\"\n", "2\n", ""},
      {"count items --filter name\\ =\\ \\'name3\\'\n", "1\n", ""},
      {"count items --filter 'name = \"name4\"'\n", "1\n", ""},
      {"count items --filter \"grp = 3\n", "", "a double quote is not closed"},
      {".frobnicate\n", "", "Unknown shell command \".frobnicate\" ('.help' lists them)"},
      {".read missing.txt\n", "", "Cannot read \"missing.txt\": No such file or directory"},
      {"shell\n", "", "This is the shell already"},
      {".schema\n", "", "Usage: .schema TABLE"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.line);
    run = Run({"shell", "."}, c.line);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, c.err.empty() ? 0 : 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
  ExpectFailure(Run({"shell", "nofolder"}), "Folder \"nofolder\" does not exist");
}

TEST_F(ShellTest, LongCommandsDrawAProgressLineOnATerminalOnly) {
  CreateItems(10);
  std::string lines;
  for (int i = 1; i <= 3000; ++i) lines += json{{"code", 100 + i}, {"note", "w"}}.dump() + "\n";
  WriteFile(dir_ / "rows.jsonl", lines);
  for (int i = 1; i <= 3; ++i) WriteFile(dir_ / "book" / ("p" + std::to_string(i) + ".txt"), "x");
  nlohmann::json wider = ItemsDefinition();
  wider["fields"].push_back({{"name", "extra"}, {"type", "integer"}});
  WriteFile(dir_ / "wider.json", wider.dump());
  struct TCase {
    std::vector<std::string> args;
    std::string first;   // the first state, drawn at once
    std::string result;  // the command's line, after the progress line is erased
  };
  const std::vector<TCase> cases = {
      {{"insert", ".", "items", "rows.jsonl"},
       "inserting: 0 of 3,000 records (0%)",
       "3000 records inserted"},
      {{"update", ".", "items", "--filter", "code > 100", "--set", "grp=4"},
       "updating: 0 of 3,000 records (0%)",
       "3000 records updated"},
      {{"delete", ".", "items", "--filter", "code > 2000"},
       "deleting: 0 of 1,100 records (0%)",
       "1100 records deleted"},
      {{"restructure", ".", "items", "wider.json"}, "restructuring: 0%", "restructured"},
      {{"reindex", ".", "items"}, "reindexing: 0%", "1910 records in 1910 slots indexed"},
      {{"import-book", ".", "book", "book"}, "importing: 0 of 3 pages (0%)", "3 pages imported"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const TRun run = RunOnTerminal(c.args, {});
    EXPECT_EQ(run.status, 0) << run.out;
    size_t from = 0;
    EXPECT_NE(After(run.out, "\r" + c.first, from), std::string::npos) << run.out;
    // Erased before the result, which starts on a clean line.
    EXPECT_NE(After(run.out, "\r\x1b[K" + c.result, from), std::string::npos) << run.out;
  }
  // In a pipe nothing but the result.
  const TRun quiet = Run({"update", ".", "items", "--filter", "TRUE", "--set", "grp=5"});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "1910 records updated\n");
}

}  // namespace
