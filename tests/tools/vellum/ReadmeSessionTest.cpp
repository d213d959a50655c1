// The README's vellum session is run as it reads: every "$ " line in a shell, its output
// compared with the lines below it; "$ cat FILE" writes those lines into FILE instead, so the
// session's input files are the ones it shows.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ToolRun.h"

namespace {

using namespace kelvane::tooltest;
namespace fs = std::filesystem;

using ReadmeSessionTest = TToolTest;

struct TStep {
  std::string command;
  std::string output;  // the lines after it, each ending in "\n"
};

// The steps of the first sh block after `heading` in the README.
std::vector<TStep> SessionSteps(const std::string& heading) {
  std::istringstream readme(ReadFile(fs::path(KELVANE_SOURCE_PATH) / "README.md"));
  std::vector<TStep> steps;
  bool inSection = false, inBlock = false;
  for (std::string line; std::getline(readme, line);) {
    if (!inSection) {
      inSection = line == heading;
    } else if (!inBlock) {
      inBlock = line == "```sh";
    } else if (line == "```") {
      break;
    } else if (line.rfind("$ ", 0) == 0) {
      steps.push_back({line.substr(2), ""});
    } else if (!steps.empty()) {
      steps.back().output += line + "\n";
    }
  }
  return steps;
}

TEST_F(ReadmeSessionTest, TheVellumSessionOfTheReadmeRunsAsShown) {
  const std::vector<TStep> steps = SessionSteps("## The `vellum` tool");
  ASSERT_GE(steps.size(), 10u);
  const std::string path = fs::path(VELLUM_TOOL_PATH).parent_path().string();
  int commands = 0;
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.command);
    if (step.command.rfind("cat ", 0) == 0) {
      WriteFile(dir_ / step.command.substr(4), step.output);
      continue;
    }
    const std::string command = "cd " + Quote(dir_.string()) +
                                " && unset VELLUM_PASSWORD && PATH=" + Quote(path) +
                                ":\"$PATH\" setsid -w sh -c " + Quote(step.command) + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(output, step.output);
    // A step that fails on purpose shows its status with "echo $?".
    if (step.command.find("echo $?") == std::string::npos) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    }
    ++commands;
  }
  EXPECT_GE(commands, 8);
}

}  // namespace
