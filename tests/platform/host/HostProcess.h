// THostProcess, HttpGet...: test support that starts build/bin/webhost over a temporary module
// folder and talks HTTP to it over raw sockets (so that malformed requests can be sent too);
// TClient holds one such socket from a chosen loopback address.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// Runs the web host end to end: a temporary site is laid out, the host is spawned over it, and the
// port read from its standard output is what the clients connect to. SendRaw, with Get and
// PostForm on top, makes one exchange per connection and parses a single answer. TClient keeps its
// socket open and gathers bytes in a buffer that Answers() parses afresh at each call. The folder
// has to outlive a host whose log directory lies inside it, since Stderr() reads the log from
// there.
extern char** environ;

namespace kelvane::testing {

namespace fs = std::filesystem;

// A variable that is set but empty counts as set; the fallback serves only when it is absent.
inline std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// The build tree: from the environment, else the folder above this test program's bin/.
inline std::string BinaryDir() {
  const char* value = std::getenv("KELVANE_BINARY_DIR");
  if (value != nullptr) return value;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}

inline std::string ReadFile(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
  // file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A module folder in a fresh temporary directory: the built module, the templates and a
// two-page book. The folder above holds a secret that the file server must never give out.
class TModuleFolder {
 public:
  TModuleFolder() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/webhost-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    top_ = pattern;
    dir_ = top_ / "site";
    const fs::path binary = BinaryDir();
    const fs::path source = EnvOr("KELVANE_SOURCE_DIR", ".");
    fs::create_directories(dir_ / "files/book/pdf");
    fs::create_directories(dir_ / "files/book/txt");
    fs::copy_file(binary / "lib/KelvaneGuide.so", dir_ / "KelvaneGuide.so");
    fs::copy(source / "templates", dir_ / "templates", fs::copy_options::recursive);
    WriteFile(dir_ / "files/book/pdf/page-001.pdf", Pdf());
    WriteFile(dir_ / "files/book/txt/page-001.txt", "The first page.\n");
    WriteFile(top_ / "secret.txt", "TOPSECRET");
    // Two ways out of the served tree: a link straight to the secret, and a link to the folder
    // above, which makes it reachable as files/up/secret.txt.
    fs::create_symlink(top_ / "secret.txt", dir_ / "files/leak.txt");
    fs::create_symlink(top_, dir_ / "files/up");
  }
  // remove_all deletes symbolic links without following them, so files/up, which points back at
  // top_, causes no loop.
  ~TModuleFolder() { fs::remove_all(top_); }

  static std::string Pdf() { return "%PDF-1.4\n% a page\n%%EOF\n"; }

  void WriteConf(const std::string& text) const { WriteFile(dir_ / "KelvaneGuide.conf", text); }
  fs::path Dir() const { return dir_; }
  fs::path Module() const { return dir_ / "KelvaneGuide.so"; }
  fs::path ErrFile() const { return dir_ / "KelvaneGuide.err"; }

 private:
  fs::path top_;
  fs::path dir_;
};

// The web host as a child process.
class THostProcess {
 public:
  // Starts webhost with `args`; waits for its "listening on" line (or for it to exit).
  explicit THostProcess(std::vector<std::string> args, const fs::path& logDir) {
    const std::string host = BinaryDir() + "/bin/webhost";
    std::vector<std::string> argv = {host};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // The pointers refer to the strings inside argv, so argv must be complete before this loop; a
    // later insertion could move them.
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) std::abort();
    stderrPath_ = logDir / "webhost.stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Standard error goes to a file, so it needs no reader while the host runs; O_TRUNC gives each
    // start in the same directory an empty log.
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (posix_spawn(&pid_, host.c_str(), &actions, nullptr, raw.data(), environ) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end, or read() would not report end of file when
    // the host exits early and the wait would last the full 30 seconds.
    close(out[1]);
    stdout_ = out[0];
    ReadListeningLine();
  }
  ~THostProcess() {
    // Wait() sets pid_ to -1 once the child is reaped. The check matters because kill(-1, ...)
    // signals every process the caller may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }

  int Port() const { return port_; }
  const std::string& Output() const { return output_; }
  std::string Stderr() const { return ReadFile(stderrPath_); }

  // Sends `signal` and returns the exit status (as waitpid gives it).
  int Stop(int signal = SIGTERM) {
    kill(pid_, signal);
    return Wait();
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  // Leaves port_ at 0 when the host exits or 30 seconds pass without the line, which callers check
  // through Port().
  void ReadListeningLine() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buffer[256];
      const ssize_t got = read(stdout_, buffer, sizeof buffer);
      if (got <= 0) return;  // the host exited
      output_.append(buffer, static_cast<size_t>(got));
      const size_t at = output_.find("listening on http://127.0.0.1:");
      if (at != std::string::npos && output_.find("/\n", at) != std::string::npos) {
        port_ = std::atoi(output_.c_str() + at + 30);
        return;
      }
    }
  }

  pid_t pid_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  // Standard output up to the read that completed the listening line; nothing is read from the
  // pipe after that.
  std::string output_;
  fs::path stderrPath_;
};

struct THttpAnswer {
  // Stays 0 when the connection failed or no complete HTTP head came; raw still holds whatever
  // arrived.
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;
};

// Sends `request` as it is and reads the answer until the server closes the connection.
inline THttpAnswer SendRaw(int port, const std::string& request) {
  THttpAnswer answer;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{10, 0};
  // The limit applies to each recv, not to the whole exchange. When it expires recv fails, the
  // loop ends as if the server had closed, and the bytes so far are parsed.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return answer;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. After a failed send the answer is still read, as a server may
    // refuse a request before taking all of it.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.raw.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t headEnd = answer.raw.find("\r\n\r\n");
  if (answer.raw.compare(0, 5, "HTTP/") != 0 || headEnd == std::string::npos) return answer;
  answer.status = std::atoi(answer.raw.c_str() + answer.raw.find(' ') + 1);
  std::istringstream head(answer.raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // getline splits at the newline and leaves the carriage return, except on the last field,
    // whose line end was cut off with the head.
    if (!value.empty() && value.back() == '\r') value.pop_back();
    // A repeated field keeps only its last value; raw has them all.
    answer.headers[name] = value;
  }
  answer.body = answer.raw.substr(headEnd + 4);
  return answer;
}

// "Connection: close" lets SendRaw finish promptly; on a kept connection it would wait for its
// receive time-out. The target is inserted unescaped.
inline THttpAnswer Get(int port, const std::string& target) {
  return SendRaw(port,
                 "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

inline THttpAnswer PostForm(int port, const std::string& target, const std::string& body) {
  return SendRaw(port, "POST " + target +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
}

using Clock = std::chrono::steady_clock;

// A client socket connected to the host from the loopback address `source`.
class TClient {
 public:
  TClient(int port, const char* source = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TClient() { Close(); }
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  bool Connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    // Makes a second Close(), such as the destructor's, harmless; the bytes received stay
    // readable.
    fd_ = -1;
  }
  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until the host closes the connection or `limit` passes; true when it closed.
  bool ReadToClose(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    char buffer[65536];
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The deadline can pass between the loop's check and this call. At least 1 ms is passed
      // because a negative time-out would make poll wait without end.
      if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;  // closed, or reset
      received_.append(buffer, static_cast<size_t>(n));
    }
    return false;
  }
  // Reads until `count` complete answers are in (their heads and Content-Length bodies).
  bool ReadAnswers(size_t count, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    char buffer[65536];
    while (Answers().size() < count && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<size_t>(n));
    }
    return Answers().size() >= count;
  }
  const std::string& Received() const { return received_; }

  // The complete answers received so far: status line and fields, and the body by its length.
  struct TAnswer {
    int status;
    std::string head;
    std::string body;
  };
  std::vector<TAnswer> Answers() const {
    std::vector<TAnswer> answers;
    size_t at = 0;
    while (at < received_.size()) {
      const size_t end = received_.find("\r\n\r\n", at);
      if (end == std::string::npos) break;
      TAnswer answer{std::atoi(received_.c_str() + at + 9), received_.substr(at, end - at), ""};
      // Static, so the pattern is compiled once although ReadAnswers parses at every pass. The
      // leading line break ties the match to the start of a field.
      static const std::regex length("\r\nContent-Length: ([0-9]+)", std::regex::icase);
      std::smatch match;
      size_t bodySize = 0;
      if (std::regex_search(answer.head, match, length)) bodySize = std::stoul(match[1].str());
      // An interim 100 answer has no body, so the next answer starts right after its head.
      if (answer.status == 100) bodySize = 0;
      // An answer whose body is still arriving is left out until a later call. With the head
      // ending at 40 and a length of 5, 49 bytes are needed, and the next answer starts at 49.
      if (end + 4 + bodySize > received_.size()) break;
      answer.body = received_.substr(end + 4, bodySize);
      at = end + 4 + bodySize;
      answers.push_back(std::move(answer));
    }
    return answers;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

}  // namespace kelvane::testing
