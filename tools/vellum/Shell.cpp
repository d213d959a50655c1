/*
 * Reads command lines from a terminal, a script or a file, splits them into words and runs them as
 * one-shot commands on the shell's folder. RunShell picks the line source and the starting output
 * format; RunLines then joins continued lines, splits them and hands the words to RunWords.
 * RunWords and RunLines call each other, because .read runs its file through the same loop one
 * level deeper. All levels share one TShellState, so a .mode or .quit inside a read file acts on
 * the whole shell. RunWords turns exceptions into a status, and RunLines decides whether that
 * status ends the loop.
 */
#include "tools/vellum/Shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// libedit's readline emulation; its header needs <cstdio> before it.
#include <editline/readline.h>

#include "platform/dataset/Exception.h"
#include "tools/vellum/CommandLine.h"
#include "tools/vellum/ShellCommands.h"

namespace kelvane {

namespace {

constexpr int kHistoryLines = 1000;
constexpr int kMaxReadDepth = 16;  // .read of a file that reads itself stops here

// Where lines come from: the terminal, a script on standard input, or a file of .read.
class TLineSource {
 public:
  virtual ~TLineSource() = default;
  // The next line without its line end; false at the end of the input.
  virtual bool Read(const char* prompt, std::string& line) = 0;
};

// Sets readline's global state in its constructor, so it is made only when the shell is
// interactive.
class TTerminalLines : public TLineSource {
 public:
  TTerminalLines() {
    const char* path = std::getenv("VELLUM_HISTORY");
    // A variable that is set but empty still wins over HOME: history_ stays empty, and lines are
    // recalled within this run without any file.
    if (path != nullptr) {
      history_ = path;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home) {
      history_ = std::string(home) + "/.vellum_history";
    }
    rl_readline_name = "vellum";
    // The prompt and the echo go where a person looks: the terminal of standard input when the
    // output goes to a file.
    if (::isatty(1) != 1) rl_outstream = stderr;
    using_history();
    stifle_history(kHistoryLines);
    if (!history_.empty()) read_history(history_.c_str());  // none yet: nothing to read
  }
  bool Read(const char* prompt, std::string& line) override {
    // readline returns a malloc'ed line, or null at the end of input, so the buffer is released
    // with free and not delete.
    std::unique_ptr<char, decltype(&std::free)> text(readline(prompt), &std::free);
    if (!text) return false;
    line = text.get();
    return true;
  }
  // A line worth recalling goes into the history and its file at once, so that a shell that
  // is killed keeps what was typed before.
  void Remember(const std::string& line) {
    if (line.find_first_not_of(" \t") == std::string::npos || line == last_) return;
    last_ = line;
    add_history(line.c_str());
    if (history_.empty()) return;
    // The umask belongs to the whole process, so it is put back right after the write.
    const mode_t mask = ::umask(077);  // a new history file is the owner's alone
    const int failed = write_history(history_.c_str());
    ::umask(mask);
    // Warned once per shell; otherwise an unwritable file would add a message after each command
    // typed.
    if (failed != 0 && !warned_) {
      warned_ = true;
      std::fprintf(stderr, "vellum: the history cannot be written to %s: %s\n", history_.c_str(),
                   std::strerror(failed > 0 ? failed : errno));
    }
  }

 private:
  std::string history_;
  std::string last_;
  bool warned_ = false;
};

class TStreamLines : public TLineSource {
 public:
  explicit TStreamLines(std::istream& in) : in_(in) {}
  bool Read(const char*, std::string& line) override {
    if (!std::getline(in_, line)) return false;
    // A file with CRLF line ends would otherwise leave the '\r' on the last word and hide a
    // continuation backslash.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }

 private:
  std::istream& in_;
};

struct TShellState {
  std::string folder;
  std::string mode;
  bool interactive = false;
  bool quit = false;
  // How many .read files are open around the current line; 0 is the terminal or the script itself.
  int depth = 0;
  // Not owned; null when the input is not a terminal, and then no history is kept.
  TTerminalLines* terminal = nullptr;
};

const char* const kShellHelp =
    "Commands are those of the one-shot form without DIR (the shell's folder):\n"
    "  dump TABLE [--filter EXPR] [--order-by FIELD [desc]] [--limit N] ...\n"
    "  count TABLE, insert TABLE FILE, update TABLE --filter EXPR --set F=V, delete,\n"
    "  list [TABLE], create, drop, info, schema, verify, reindex, restructure, import-book\n"
    "  help [COMMAND|filters|types]   the one-shot help ('vellum help' lists every command)\n"
    "Shell commands:\n"
    "  .tables            the tables of the folder (list)\n"
    "  .schema TABLE      the table's definition as JSON (schema TABLE)\n"
    "  .dump TABLE ...    the table's records (dump TABLE ...)\n"
    "  .mode [FORMAT]     the output of dump and list: jsonl, json, csv or table\n"
    "  .read FILE         runs the commands of FILE, up to the first that fails\n"
    "  .help              this text;  .quit or .exit (or Ctrl-D) ends the shell\n"
    "Words split at blanks; quote them with '...' or \"...\". A line ending in \\ goes on\n"
    "on the next one; a line starting with # is a comment.\n";

int RunLines(TLineSource& source, TShellState& state, const std::string& where);

// Runs one command or dot command; returns its exit status. Failures are printed here.
int RunWords(std::vector<std::string> words, TShellState& state) {
  // Requires at least one word, which RunLines checks. The word itself may be empty (a typed ''):
  // name[0] is then the null character, and the word is treated as an ordinary command.
  try {
    const std::string& name = words[0];
    if (name[0] == '.') {
      // The limits count the words after the command's name: needs(0, 1, ...) accepts ".mode" and
      // ".mode csv" but not ".mode csv x".
      auto needs = [&](size_t least, size_t most, const char* usage) {
        if (words.size() < least + 1 || words.size() > most + 1)
          throw Exception(std::string("Usage: ") + usage);
      };
      if (name == ".quit" || name == ".exit") {
        needs(0, 0, ".quit");
        state.quit = true;
        return 0;
      }
      if (name == ".help") {
        needs(0, 0, ".help");
        std::fputs(kShellHelp, stdout);
        return 0;
      }
      if (name == ".mode") {
        needs(0, 1, ".mode [jsonl|json|csv|table]");
        if (words.size() == 1) {
          std::printf("%s\n", state.mode.c_str());
          return 0;
        }
        if (words[1] != "jsonl" && words[1] != "json" && words[1] != "csv" && words[1] != "table")
          throw Exception(".mode takes jsonl, json, csv or table, not \"" + words[1] + "\"");
        state.mode = words[1];
        return 0;
      }
      if (name == ".read") {
        needs(1, 1, ".read FILE");
        // The terminal's lines run at depth 0 and the first file's at depth 1, so sixteen files
        // can nest and a .read in the sixteenth is refused.
        if (state.depth >= kMaxReadDepth)
          throw Exception(".read goes " + std::to_string(kMaxReadDepth) +
                          " files deep: a file that reads itself?");
        // The file is read whole before the depth goes up, so a file that cannot be read throws
        // with the depth still right.
        std::istringstream text(ReadWholeFile(words[1]));
        TStreamLines lines(text);
        ++state.depth;
        const int status = RunLines(lines, state, words[1]);
        --state.depth;
        return status;
      }
      if (name == ".tables") {
        needs(0, 0, ".tables");
        // The last three dot commands are only other spellings: they rewrite the words and fall
        // through to the common path below, which adds the folder and the format.
        words = {"list"};
      } else if (name == ".schema") {
        needs(1, 1, ".schema TABLE");
        words = {"schema", words[1]};
      } else if (name == ".dump") {
        needs(1, 64, ".dump TABLE [OPTIONS]");
        words[0] = "dump";
      } else {
        throw Exception("Unknown shell command \"" + name + "\" ('.help' lists them)");
      }
    }
    if (words[0] == "shell") throw Exception("This is the shell already");
    // Every command but help names the shell's folder as its DIR.
    if (words[0] != "help" && words[0] != "--help" && words[0] != "--version")
      words.insert(words.begin() + 1, state.folder);
    // A --format given on the line wins over the shell's mode, in either spelling: "--format csv"
    // or "--format=csv".
    if (words[0] == "dump" || words[0] == "list") {
      bool formatted = false;
      for (const std::string& word : words)
        formatted = formatted || word == "--format" || word.rfind("--format=", 0) == 0;
      if (!formatted) {
        words.push_back("--format");
        words.push_back(state.mode);
      }
    }
    const int status = RunCommandWords(words, true);
    // Standard output is flushed after each command, so that its text comes before any later
    // message on standard error when both go to one place.
    std::fflush(stdout);
    return status;
  } catch (const TUsageError& error) {
    std::fflush(stdout);
    PrintUsage(error);
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "vellum: %s\n", MessageLine(error.what()).c_str());
  }
  return 1;
}

int RunLines(TLineSource& source, TShellState& state, const std::string& where) {
  // False inside a .read file even on a terminal: the file stops at its first failure, while the
  // shell around it goes on.
  const bool prompting = state.interactive && state.depth == 0;
  int number = 0;
  std::string line;
  while (!state.quit && source.Read(prompting ? "vellum> " : nullptr, line)) {
    ++number;
    // A line ending in an odd run of backslashes goes on on the next line.
    for (;;) {
      // Pairs of backslashes are escaped backslashes and do not continue the line: two at the end
      // leave it complete, three leave one pair and join the next line. After a join the new end
      // is tested again, so a command can span many lines.
      size_t run = 0;
      while (run < line.size() && line[line.size() - 1 - run] == '\\') ++run;
      if (run % 2 == 0) break;
      line.pop_back();
      std::string more;
      // When the input ends after a continuation, the line runs as it stands, without its last
      // backslash.
      if (!source.Read(prompting ? "   ...> " : nullptr, more)) break;
      ++number;
      line += more;
    }
    // Remembered after joining and before running, so that a continued command is recalled as one
    // line and a failed one can be corrected.
    if (prompting && state.terminal != nullptr) state.terminal->Remember(line);
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::vector<std::string> words;
    std::string error;
    int status = 0;
    if (!SplitWords(line, words, error)) {
      std::fprintf(stderr, "vellum: %s\n", error.c_str());
      status = 1;
    } else if (!words.empty()) {
      status = RunWords(std::move(words), state);
    }
    if (status != 0 && !prompting) {
      // A script or a read file stops at its first failure, and says where.
      std::fprintf(stderr, "vellum: stopped at %s, line %d\n", where.c_str(), number);
      return status;
    }
  }
  return 0;
}

}  // namespace

// Quotes and backslashes only change how characters are taken; only a blank outside them ends a
// word, so a"b c"d is the single word ab cd. On failure `words` keeps the words finished before
// the open quote.
bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
  words.clear();
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    // Set before the character is looked at, so that '' gives an empty word, while a run of blanks
    // gives none.
    inWord = true;
    if (c == '\\') {
      if (i + 1 < line.size()) word.push_back(line[++i]);
      continue;
    }
    if (c == '\'' || c == '"') {
      const size_t open = i;
      for (++i; i < line.size() && line[i] != c; ++i) {
        // Inside double quotes a backslash is dropped only before a double quote or another
        // backslash; before anything else it stays, so "a\b" keeps all three characters.
        if (c == '"' && line[i] == '\\' && i + 1 < line.size() &&
            (line[i + 1] == '"' || line[i + 1] == '\\'))
          ++i;
        word.push_back(line[i]);
      }
      // On success i stands on the closing quote and the outer loop steps over it; reaching the
      // end of the line means there was none.
      if (i >= line.size()) {
        error = std::string("a ") + (c == '"' ? "double" : "single") +
                " quote is not closed (it opens at column " + std::to_string(open + 1) + ")";
        return false;
      }
      continue;
    }
    word.push_back(c);
  }
  if (inWord) words.push_back(std::move(word));
  return true;
}

// A script's status is that of its first failing command, or 0. A terminal session returns 0
// whatever its commands did, since each failure was already reported.
int RunShell(const std::string& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error))
    throw Exception("Folder \"" + folder + "\" does not exist");
  TShellState state;
  state.folder = folder;
  state.interactive = ::isatty(0) == 1;
  state.mode = state.interactive ? "table" : "jsonl";
  if (!state.interactive) {
    TStreamLines lines(std::cin);
    return RunLines(lines, state, "standard input");
  }
  TTerminalLines terminal;
  state.terminal = &terminal;
  std::fprintf(rl_outstream != nullptr ? rl_outstream : stdout,
               "vellum %s shell on %s: '.help' lists the commands, '.quit' or Ctrl-D ends it.\n",
               KELVANE_VERSION, folder.c_str());
  RunLines(terminal, state, "the terminal");
  // After Ctrl-D the cursor is still on the prompt's line; .quit was ended with Enter and needs no
  // line break.
  if (!state.quit) std::fputc('\n', rl_outstream != nullptr ? rl_outstream : stdout);
  return 0;
}

int CommandShell(const TToolArgs& args) {
  return RunShell(args.positional[0]);
}

}  // namespace kelvane
