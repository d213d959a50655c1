#include "tools/vellum/ToolCommands.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "engine/storage/verify/TableWriteCheck.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"
#include "platform/dataset/Exception.h"

namespace kelvane {

using namespace vellum;
namespace fs = std::filesystem;

namespace {

constexpr int kPasswordTries = 3;
constexpr int32_t kToolCacheBytes = 8 << 20;
constexpr size_t kMaxPasswordLength = 255;  // what the engine keeps of a password

// Passwords typed on the terminal in this process: a later session (the shell's next command)
// starts with them, so that a table asks once per shell.
std::vector<std::string>& TypedPasswords() {
  static std::vector<std::string> typed;
  return typed;
}

// An empty VELLUM_PASSWORD counts as unset, so the terminal can still be asked.
const char* EnvironmentPassword() {
  const char* password = std::getenv("VELLUM_PASSWORD");
  return password != nullptr && *password ? password : nullptr;
}

// The terminal of the process, closed with the object; -1 when there is none.
class TTerminal {
 public:
  // /dev/tty reaches the terminal even when stdin and stdout are redirected, so a prompt does not
  // mix with piped records.
  TTerminal() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY)) {}
  ~TTerminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  TTerminal(const TTerminal&) = delete;
  TTerminal& operator=(const TTerminal&) = delete;
  bool Present() const { return fd_ >= 0; }
  void Say(std::string_view text) const {
    [[maybe_unused]] const ssize_t written = ::write(fd_, text.data(), text.size());
  }
  // One line typed without echo; the line end is not part of it. A line longer than a
  // password can be is read to its end and cut.
  std::string AskQuietly(std::string_view prompt) const {
    termios saved{};
    const bool isTerminal = ::tcgetattr(fd_, &saved) == 0;
    if (isTerminal) {
      termios quiet = saved;
      // Only echo is switched off, so the terminal's own line editing still works; TCSAFLUSH also
      // drops input typed before the prompt.
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(fd_, TCSAFLUSH, &quiet);
    }
    Say(prompt);
    std::string line;
    char c = 0;
    // End of input or a read error ends the line as Enter does and yields what was read so far,
    // possibly nothing.
    while (::read(fd_, &c, 1) == 1 && c != '\n' && c != '\r')
      if (line.size() < kMaxPasswordLength) line.push_back(c);
    if (isTerminal) ::tcsetattr(fd_, TCSAFLUSH, &saved);
    Say("\n");
    return line;
  }

 private:
  int fd_;
};

}  // namespace

TToolSession::TToolSession(const std::string& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) throw Exception("Folder \"" + folder + "\" does not exist");
  StartEngine();
  session_ = std::make_unique<TDataSession>();
  // Caches that hold what one command changes: a cache that spills writes its changes out,
  // and each spill costs the journal a flush (one command of the tool is one atomic write).
  session_->DataCacheBytes = kToolCacheBytes;
  session_->IndexCacheBytes = kToolCacheBytes;
  session_->BlobCacheBytes = kToolCacheBytes;
  if (const char* password = EnvironmentPassword()) {
    AddPassword(password);
    fromEnvironment_ = true;
  }
  for (const std::string& password : TypedPasswords()) {
    session_->AddPassword(password);
    passwords_.push_back(password);
  }
  const std::string path = fs::weakly_canonical(fs::absolute(folder), error).string();
  directory_ = &session_->OpenDirectory("vellum", path);
}

TToolSession::~TToolSession() {
  // The body runs before the members are destroyed, so session_ is still there to close the
  // directory.
  if (directory_ != nullptr) session_->CloseDirectory(*directory_);
}

void TToolSession::AddPassword(const std::string& password) {
  session_->AddPassword(password);
  passwords_.push_back(password);
}

namespace {

// Work folders that earlier versions of the tool made beside a table (".vellum-work-TABLE-PID",
// a copy of the table) and left when they were killed: removed once their process is gone.
void RemoveOldWorkFolders(const std::string& folder, const std::string& table) {
  const std::string prefix = ".vellum-work-" + table + "-";
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
      continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) {
      std::error_code removed;
      fs::remove_all(entry->path(), removed);
      if (removed)
        std::fprintf(stderr, "vellum: the work folder %s could not be removed: %s\n",
                     entry->path().c_str(), removed.message().c_str());
      else
        std::fprintf(stderr,
                     "vellum: table \"%s\": removed the work folder %s that a stopped command "
                     "of an earlier version left\n",
                     table.c_str(), name.c_str());
    }
  }
}

}  // namespace

void TToolSession::Settle(const std::string& table) {
  RemoveOldWorkFolders(directory_->Path(), table);
  switch (TDataTable::RecoverFiles(directory_->Path(), table)) {
    case TRecovery::None:
    case TRecovery::Busy:  // a live writer's, or others have the table open: not ours to settle
      return;
    case TRecovery::RolledBack:
      std::fprintf(stderr,
                   "vellum: table \"%s\": rolled back the write of a command that did not finish "
                   "(the table is as it was before that command)\n",
                   table.c_str());
      return;
    case TRecovery::Removed:
      std::fprintf(stderr,
                   "vellum: table \"%s\": removed the files of a restructure, import or creation "
                   "that did not finish (the table is as it was before that command)\n",
                   table.c_str());
      return;
    case TRecovery::Finished:
      if (!directory_->TableExists(table, false)) {
        std::fprintf(stderr,
                     "vellum: table \"%s\": finished a drop that had completed when it stopped "
                     "(the table is gone)\n",
                     table.c_str());
        return;
      }
      std::fprintf(stderr,
                   "vellum: table \"%s\": finished a restructure or import that had completed "
                   "when it stopped (the table is as that command made it)\n",
                   table.c_str());
      return;
  }
}

std::unique_ptr<TDataCursor> TToolSession::Open(const std::string& table, bool exclusive,
                                                bool ask) {
  Settle(table);
  if (!directory_->TableExists(table, false))
    throw Exception("Table \"" + table + "\" does not exist in " + directory_->Path());
  auto cursor = std::make_unique<TDataCursor>(*directory_);
  cursor->SetTableName(table);
  cursor->SetExclusive(exclusive);
  // Asked only when the session's passwords do not open the table: once to give up when the
  // password came from the environment, a few times on a terminal.
  int asked = 0;
  bool typed = false;
  TTerminal terminal;
  cursor->PasswordCallback = [&]() {
    if (!ask || fromEnvironment_ || !terminal.Present() || asked == kPasswordTries) return false;
    if (asked > 0) terminal.Say("The password does not open table \"" + table + "\".\n");
    ++asked;
    const std::string password = terminal.AskQuietly("Password for table \"" + table + "\": ");
    if (password.empty()) return false;
    typed = true;
    AddPassword(password);
    TypedPasswords().push_back(password);
    return true;
  };
  try {
    cursor->OpenCursor();
  } catch (const EVellumEngineError& error) {
    if (error.ErrorCode != VELLUM_NOTSUFFTABLERIGHTS) throw;
    if (fromEnvironment_ || typed)
      throw TNoPassword("The password does not open table \"" + table + "\"");
    throw TNoPassword("Table \"" + table +
                      "\" is encrypted and no password was given: set VELLUM_PASSWORD, or run "
                      "the command on a terminal to be asked");
  }
  cursor->PasswordCallback = nullptr;
  return cursor;
}

std::unique_ptr<TDataCursor> TToolSession::ForChange(const std::string& table, bool settle) {
  if (settle) Settle(table);
  auto cursor = std::make_unique<TDataCursor>(*directory_);
  cursor->SetTableName(table);
  cursor->SetExclusive(true);
  return cursor;
}

std::string NewTablePassword(const std::string& table) {
  if (const char* password = EnvironmentPassword()) return password;
  const TTerminal terminal;
  if (!terminal.Present())
    throw Exception(
        "An encrypted table needs a password: set VELLUM_PASSWORD, or run the "
        "command on a terminal to be asked");
  const std::string password = terminal.AskQuietly("New password for table \"" + table + "\": ");
  if (password.empty()) throw Exception("No password given for the encrypted table");
  if (terminal.AskQuietly("The same password again: ") != password)
    throw Exception("The two passwords differ: nothing was changed");
  return password;
}

std::string ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto fail = [&]() -> void {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    throw Exception("Cannot read \"" + path + "\": " + std::strerror(error));
  };
  if (fd < 0) fail();
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail();
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

nlohmann::json ParseJson(std::string_view text, const std::string& source, int firstLine) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    // error.byte counts the bytes read, the faulty one included.
    const size_t end = std::min(error.byte == 0 ? size_t{0} : error.byte - 1, text.size());
    int line = firstLine;
    size_t lineStart = 0;
    for (size_t i = 0; i < end; ++i)
      if (text[i] == '\n') {
        ++line;
        lineStart = i + 1;
      }
    size_t column = 1;
    // UTF-8 continuation bytes (10xxxxxx) add no column, so a two-byte letter counts once.
    for (size_t i = lineStart; i < end; ++i)
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
    // The library's text reads "[json.exception.parse_error.101] parse error at line 1,
    // column 5: syntax error ..."; only the part after its own position is kept.
    std::string what = error.what();
    size_t cut = what.find("column ");
    cut = cut != std::string::npos ? what.find(": ", cut) : what.find("] ");
    if (cut != std::string::npos) what = what.substr(cut + 2);
    throw Exception(source + ", line " + std::to_string(line) + ", column " +
                    std::to_string(column) + ": " + what);
  }
}

TToolWrite::TToolWrite(TDataCursor& cursor) : cursor_(cursor) {
  // A write that would meet a damaged structure refuses before it writes anything.
  CheckTableForWrite(cursor_.Table());
  cursor_.Table().BeginAtomicWrite();
}

TToolWrite::~TToolWrite() {
  if (finished_ || !cursor_.IsOpen()) return;
  try {
    cursor_.CancelEdit();
    cursor_.Table().RollBackWrite();
  } catch (const std::exception& error) {
    std::fprintf(stderr,
                 "vellum: the change could not be rolled back now: %s; the next command that "
                 "opens the table rolls it back\n",
                 error.what());
  }
}

void TToolWrite::Commit() {
  cursor_.EndWordKeyBatch();
  cursor_.Table().EndAtomicWrite(true);
  finished_ = true;
  // Everything is written and committed; the close writes nothing more, and its failure is
  // still the command's.
  cursor_.CloseCursor();
}

std::string TToolWrite::Undo(const std::string& done) {
  if (finished_ || !cursor_.IsOpen()) return done.empty() ? "" : " (" + done + ")";
  finished_ = true;
  try {
    cursor_.CancelEdit();
    cursor_.Table().RollBackWrite();
  } catch (const std::exception& error) {
    return std::string(" (and the change could not be rolled back now: ") + error.what() +
           "; the next command that opens the table rolls it back)";
  }
  return done.empty() ? "" : " (" + done + ")";
}

}  // namespace kelvane
