// Running the vellum tool as a user runs it, for the tool's tests: the program with arguments,
// a standard input and an environment, or on a terminal of its own (a pseudo-terminal) with
// keystrokes; its exit status and output read back, in a fresh folder per test.
//
// Ownership: the fixture owns its folder and removes it. Thread use: the test's thread.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvane::tooltest {

struct TRun {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> Lines() const;
};

std::string Quote(const std::string& arg);
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& text);

class TToolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the tool in the test's folder; `env` is put before the command (VAR=value ...).
  // VELLUM_PASSWORD is unset unless `env` sets it, and there is no terminal.
  TRun Run(const std::vector<std::string>& args, const std::string& input = "",
           const std::string& env = "");
  // Runs the tool on a pseudo-terminal that is its controlling terminal; each keystroke line
  // is typed (with its line end) once the screen shows the prompt before it. Returns the
  // exit status and everything the terminal showed (in `out`).
  struct TPrompt {
    std::string awaited;  // text the screen must show first
    std::string typed;    // then typed, followed by a line end
  };
  TRun RunOnTerminal(const std::vector<std::string>& args, const std::vector<TPrompt>& prompts,
                     const std::string& env = "");

  // A failure: exit status 1 and exactly one line on stderr holding `message`.
  void ExpectFailure(const TRun& run, const std::string& message);

  std::vector<nlohmann::json> DumpJson(const std::vector<std::string>& extra = {},
                                       const std::string& table = "items");
  int Count(const std::vector<std::string>& extra = {});
  nlohmann::json Info(const std::string& table = "items");

  // A hash of every file below the test's folder (the run's own stdin/stdout/stderr aside),
  // by relative path: equal snapshots mean no file was written, added or removed.
  std::map<std::string, uint64_t> Snapshot() const;

  // The items table: an auto-increment primary key, a unique code, a text, a group, a memo
  // in the word index.
  static nlohmann::json ItemsDefinition();
  void CreateItems(int records);

  std::filesystem::path dir_;
};

}  // namespace kelvane::tooltest
