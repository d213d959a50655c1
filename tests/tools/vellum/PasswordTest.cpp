// Passwords of encrypted tables: VELLUM_PASSWORD, or typed on the terminal without echo; a
// wrong password and a missing one are told apart, and no command takes one as an argument.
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

using PasswordTest = TToolTest;

const char kSecret[] = R"({"fields": [{"name": "a", "type": "integer"}], "encrypted": true})";

TEST_F(PasswordTest, CreateAsksTwiceOnTheTerminalAndEveryCommandAsksToOpen) {
  WriteFile(dir_ / "secret.json", kSecret);
  // Two different passwords: nothing is made.
  TRun run = RunOnTerminal({"create", ".", "secret", "secret.json"},
                           {{"New password for table \"secret\": ", "Typed-1"},
                            {"The same password again: ", "Typed-2"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("The two passwords differ"));
  EXPECT_FALSE(fs::exists(dir_ / "secret.DAT"));

  run = RunOnTerminal({"create", ".", "secret", "secret.json"},
                      {{"New password for table \"secret\": ", "Typed-1"},
                       {"The same password again: ", "Typed-1"}});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("Typed-1"), std::string::npos) << "echoed: " << run.out;

  // Each command that opens the table asks; the typed password works as the environment's.
  const std::vector<TPrompt> right = {{"Password for table \"secret\": ", "Typed-1"}};
  // insert reads its records from stdin, the terminal here: they come from a file.
  WriteFile(dir_ / "rows.jsonl", "{\"a\": 1}\n{\"a\": 2}\n{\"a\": 3}\n");
  run = RunOnTerminal({"insert", ".", "secret", "rows.jsonl"}, right);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("3 records inserted"));
  struct TCase {
    std::vector<std::string> args;
    const char* shown;
  };
  const std::vector<TCase> cases = {
      {{"count", ".", "secret"}, "\r\n3\r\n"},
      {{"dump", ".", "secret", "--filter", "a = 2"}, "{\"a\":2}"},
      {{"schema", ".", "secret"}, "\"encrypted\": true"},
      {{"info", ".", "secret"}, "\"records\": 3"},
      {{"verify", ".", "secret"}, "table \"secret\" is sound"},
      {{"delete", ".", "secret", "--filter", "a = 3"}, "1 record deleted"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.args[0]);
    run = RunOnTerminal(c.args, right);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr(c.shown));
  }
  const std::string env = "VELLUM_PASSWORD=Typed-1";
  EXPECT_EQ(Run({"count", ".", "secret"}, "", env).out, "2\n");

  // A wrong password is asked again, three times in all, and then named as wrong. (Each
  // answer waits for its prompt: the prompt shows once echo is off and typed-ahead input is
  // dropped.)
  const TPrompt wrong = {"Password for table \"secret\": ", "nope"};
  run = RunOnTerminal({"count", ".", "secret"}, {wrong, wrong, wrong});
  EXPECT_EQ(run.status, 1);
  size_t prompts = 0;
  for (size_t at = run.out.find(wrong.awaited); at != std::string::npos;
       at = run.out.find(wrong.awaited, at + 1))
    ++prompts;
  EXPECT_EQ(prompts, 3u) << run.out;
  EXPECT_THAT(run.out, HasSubstr("The password does not open table \"secret\".\r\nPassword"));
  EXPECT_THAT(run.out, HasSubstr("vellum: The password does not open table \"secret\""));
}

TEST_F(PasswordTest, RestructureKeepsThePasswordAndEncryptsAPlainTable) {
  WriteFile(dir_ / "secret.json", kSecret);
  const std::string env = "VELLUM_PASSWORD=Env-pw";
  ASSERT_EQ(Run({"create", ".", "secret", "secret.json"}, "", env).status, 0);
  ASSERT_EQ(Run({"insert", ".", "secret"}, "{\"a\": 5}\n", env).status, 0);
  WriteFile(dir_ / "wider.json",
            R"({"fields": [{"name": "a", "type": "integer"}, {"name": "b", "type": "integer"}],
                "encrypted": true})");
  TRun run = Run({"restructure", ".", "secret", "wider.json"}, "", env);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Run({"dump", ".", "secret"}, "", env).out, "{\"a\":5,\"b\":null}\n");
  ExpectFailure(Run({"dump", ".", "secret"}, "", "VELLUM_PASSWORD=other"),
                "The password does not open table \"secret\"");

  // A plain table becomes encrypted with a password typed twice.
  WriteFile(dir_ / "plain.json", R"({"fields": [{"name": "a", "type": "integer"}]})");
  ASSERT_EQ(Run({"create", ".", "plain", "plain.json"}).status, 0);
  ASSERT_EQ(Run({"insert", ".", "plain"}, "{\"a\": 9}\n").status, 0);
  run = RunOnTerminal(
      {"restructure", ".", "plain", "secret.json"},
      {{"New password for table \"plain\": ", "Pw-2"}, {"The same password again: ", "Pw-2"}});
  ASSERT_EQ(run.status, 0) << run.out;
  ExpectFailure(Run({"count", ".", "plain"}), "is encrypted and no password was given");
  EXPECT_EQ(Run({"dump", ".", "plain"}, "", "VELLUM_PASSWORD=Pw-2").out, "{\"a\":9}\n");
  // Without a terminal or VELLUM_PASSWORD an encrypted table cannot be made.
  ExpectFailure(Run({"create", ".", "other", "secret.json"}),
                "An encrypted table needs a password: set VELLUM_PASSWORD");
}

}  // namespace
