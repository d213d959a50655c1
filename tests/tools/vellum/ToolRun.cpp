/*
 * Runs the tool as a child process for a test and hands back its exit status and text. Run goes
 * through the shell with files as standard input, output and error, while RunOnTerminal forks onto
 * a pseudo-terminal and plays a scripted dialogue. Both fill a TRun and start the program in the
 * folder that SetUp made, so the other helpers can pass "." as the table folder. DumpJson, Count,
 * Info and CreateItems build on Run and check the exit status before they use the output.
 */
#include "ToolRun.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kelvane::tooltest {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// getline drops the '\n' but keeps a '\r'. A final line end adds no empty line, and empty output
// gives an empty list.
std::vector<std::string> TRun::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Inside single quotes the shell reads every character as it is except the quote itself, which is
// closed, escaped and reopened: it's becomes 'it'\''s'.
std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before a
  // child process opens the file.
  std::ofstream(path, std::ios::binary) << text;
}

void TToolTest::SetUp() {
  // The process id keeps test programs running side by side apart, and the test name separates the
  // tests within one.
  dir_ =
      fs::temp_directory_path() / ("vellum_tool_" + std::to_string(::getpid()) + "_" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

void TToolTest::TearDown() {
  fs::remove_all(dir_);
}

// The shell line reads: cd 'folder' && unset VELLUM_PASSWORD && VAR=value setsid -w 'tool' 'arg'
// with the redirections. Arguments are quoted, but `env` goes in raw so that the shell sees
// assignments. With -w, setsid waits for the tool and passes its exit status on.
TRun TToolTest::Run(const std::vector<std::string>& args, const std::string& input,
                    const std::string& env) {
  WriteFile(dir_ / ".stdin", input);
  // setsid: no controlling terminal, so a prompt cannot reach the terminal of the test run.
  std::string command = "cd " + Quote(dir_.string()) + " && unset VELLUM_PASSWORD && " + env +
                        " setsid -w " + Quote(VELLUM_TOOL_PATH);
  for (const std::string& arg : args) command += " " + Quote(arg);
  command += " < .stdin > .stdout 2> .stderr";
  const int raw = std::system(command.c_str());
  TRun run;
  // -1 lies outside the exit statuses 0 to 255, so a run that did not end normally matches no
  // expected status.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = ReadFile(dir_ / ".stdout");
  run.err = ReadFile(dir_ / ".stderr");
  return run;
}

TRun TToolTest::RunOnTerminal(const std::vector<std::string>& args,
                              const std::vector<TPrompt>& prompts, const std::string& env) {
  // The script gets the tool's path as $0 and the arguments as "$@", so they need no quoting.
  // Because of exec the tool replaces the shell and keeps its process id, which makes the status
  // from waitpid the tool's own.
  std::vector<std::string> argv = {
      "sh", "-c", "unset VELLUM_PASSWORD; " + env + " exec \"$0\" \"$@\"", VELLUM_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // These pointers lead into the strings of argv, which must not change from here until execv.
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child == 0) {
    // _exit leaves without running the exit handlers or flushing the buffers copied from the test
    // process.
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    ::execv("/bin/sh", raw.data());
    ::_exit(127);
  }
  TRun run;
  if (child < 0) {
    ADD_FAILURE() << "forkpty failed";
    return run;
  }
  // Everything the terminal shows, read until the program closes it; 20 s at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Searching goes on behind the last prompt found, so a prompt awaited twice must also be shown
  // twice.
  size_t next = 0, seenUpTo = 0;
  for (;;) {
    // The text already read is searched before waiting for more, since one read can bring several
    // prompts.
    if (next < prompts.size() &&
        run.out.find(prompts[next].awaited, seenUpTo) != std::string::npos) {
      seenUpTo = run.out.find(prompts[next].awaited, seenUpTo) + prompts[next].awaited.size();
      const std::string line = prompts[next].typed + "\n";
      if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        ADD_FAILURE() << "typing failed";
      ++next;
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the program did not end; the screen shows: " << run.out;
      ::kill(child, SIGKILL);
      break;
    }
    pollfd wait{master, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the deadline check above.
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    run.out.append(buffer, static_cast<size_t>(n));
  }
  ::close(master);
  // Reaps the child on every way out of the loop; one killed at the deadline gives status -1.
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  EXPECT_EQ(next, prompts.size()) << "prompts not shown; the screen shows: " << run.out;
  return run;
}

// Counting line ends means that a message without one fails as well as a message of two lines.
void TToolTest::ExpectFailure(const TRun& run, const std::string& message) {
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr(message));
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

std::vector<json> TToolTest::DumpJson(const std::vector<std::string>& extra,
                                      const std::string& table) {
  std::vector<std::string> args = {"dump", ".", table};
  args.insert(args.end(), extra.begin(), extra.end());
  const TRun run = Run(args);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<json> records;
  for (const std::string& line : run.Lines()) records.push_back(json::parse(line));
  return records;
}

// atoi stops at the first character that is not a digit, so text after the number does not matter.
int TToolTest::Count(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"count", ".", "items"};
  args.insert(args.end(), extra.begin(), extra.end());
  const TRun run = Run(args);
  EXPECT_EQ(run.status, 0) << run.err;
  return std::atoi(run.out.c_str());
}

json TToolTest::Info(const std::string& table) {
  const TRun run = Run({"info", ".", table});
  EXPECT_EQ(run.status, 0) << run.err;
  return json::parse(run.out);
}

std::map<std::string, uint64_t> TToolTest::Snapshot() const {
  std::map<std::string, uint64_t> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_)) {
    const std::string name = fs::relative(entry.path(), dir_).string();
    if (name == ".stdin" || name == ".stdout" || name == ".stderr") continue;
    // A folder or an empty file keeps this start value, so it still counts as an entry when it
    // appears or vanishes.
    uint64_t hash = 14695981039346656037ull;  // FNV-1a over the bytes
    if (entry.is_regular_file())
      for (unsigned char c : ReadFile(entry.path())) hash = (hash ^ c) * 1099511628211ull;
    files[name] = hash;
  }
  return files;
}

json TToolTest::ItemsDefinition() {
  return json::parse(R"({
      "fields": [{"name": "id", "type": "autoinc"},
                 {"name": "code", "type": "integer", "required": true},
                 {"name": "name", "type": "string", "size": 20},
                 {"name": "grp", "type": "smallint"},
                 {"name": "note", "type": "memo"}],
      "indexes": [{"fields": ["id"], "primary": true},
                  {"name": "ByCode", "fields": ["code"], "unique": true},
                  {"name": "ByGroup", "fields": ["grp"]}],
      "textIndex": {"fields": ["note"]},
      "description": "Items"})");
}

// Record i has code i, group i % 10 and the word "word" + i % 7; each 1000th name starts with
// "Zoë". The tests derive their expected counts from these rules. In the new table the id equals
// the code.
void TToolTest::CreateItems(int records) {
  WriteFile(dir_ / "items.json", ItemsDefinition().dump());
  TRun run = Run({"create", ".", "items", "items.json"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string lines;
  for (int i = 1; i <= records; ++i)
    lines += json{{"code", i},
                  {"name", i % 1000 == 0 ? "Zoë " + std::to_string(i) : "name" + std::to_string(i)},
                  {"grp", i % 10},
                  {"note", "word" + std::to_string(i % 7) + " common"}}
                 .dump() +
             "\n";
  run = Run({"insert", ".", "items"}, lines);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            std::to_string(records) + (records == 1 ? " record" : " records") + " inserted\n");
}

}  // namespace kelvane::tooltest
