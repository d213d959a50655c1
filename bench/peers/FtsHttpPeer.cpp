// The HTTP peer of bench/reader.sh: SQLite FTS5 serving the reader's page of results over
// HTTP, as a site would serve it from the same pages. It loads the book of BOOK_DIR/txt (the
// guide's folder walk, page reader and PDF names) into an FTS5 table, listens on the address
// given (port 0: any free port), prints "listening on http://ADDR:PORT/" and answers every
// POST whose form body holds SEARCHSTRING with the count of the matching pages and the best 20
// by bm25() with a snippet() of each, in the guide's list markup. HTTP/1.1 with keep-alive, a
// thread per connection; it runs until it is killed. Not a test.
// Usage: fts_http_peer BOOK_DIR ADDR:PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/BookFiles.h"

namespace {

std::string Escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

// The value of `name` in a form body, percent-decoded, "+" as a blank.
std::string FormValue(const std::string& body, const std::string& name) {
  size_t at = 0;
  while (at <= body.size()) {
    size_t end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    const std::string part = body.substr(at, end - at);
    at = end + 1;
    if (part.compare(0, name.size() + 1, name + "=") != 0) continue;
    std::string value;
    for (size_t i = name.size() + 1; i < part.size(); ++i) {
      if (part[i] == '+') {
        value += ' ';
      } else if (part[i] == '%' && i + 2 < part.size()) {
        value += static_cast<char>(std::strtol(part.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
      } else {
        value += part[i];
      }
    }
    return value;
  }
  return "";
}

class TFtsBook {
 public:
  explicit TFtsBook(const std::string& bookDir) {
    sqlite3_open(":memory:", &db_);
    sqlite3_exec(db_, "CREATE VIRTUAL TABLE book USING fts5(pdfname UNINDEXED, text)", nullptr,
                 nullptr, nullptr);
    std::vector<std::string> files;
    kelvane::FindBookFiles(files, bookDir + "/txt", "*.txt");
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO book VALUES (?, ?)", -1, &insert, nullptr);
    for (const std::string& path : files) {
      const std::string name = kelvane::PdfNameOf(path.substr(path.rfind('/') + 1));
      const std::string text = kelvane::ReadPageText(path);
      sqlite3_bind_text(insert, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    pages_ = files.size();
  }
  size_t Pages() const { return pages_; }

  // The count, then the best 20 by bm25() with a snippet each. One connection's thread at a
  // time (the statements are shared).
  std::string Answer(const std::string& words) {
    std::lock_guard lock(mutex_);
    if (count_ == nullptr) {
      sqlite3_prepare_v2(db_, "SELECT count(*) FROM book WHERE book MATCH ?1", -1, &count_,
                         nullptr);
      sqlite3_prepare_v2(db_,
                         "SELECT pdfname, snippet(book, 1, '<mark>', '</mark>', '...', 40) "
                         "FROM book WHERE book MATCH ?1 ORDER BY bm25(book) LIMIT 20",
                         -1, &best_, nullptr);
    }
    std::string answer;
    sqlite3_bind_text(count_, 1, words.data(), static_cast<int>(words.size()), SQLITE_STATIC);
    const long long total =
        sqlite3_step(count_) == SQLITE_ROW ? sqlite3_column_int64(count_, 0) : 0;
    sqlite3_reset(count_);
    if (total == 0) return "KO";
    answer = "<ul data-total=\"" + std::to_string(total) + "\">\r\n";
    sqlite3_bind_text(best_, 1, words.data(), static_cast<int>(words.size()), SQLITE_STATIC);
    while (sqlite3_step(best_) == SQLITE_ROW) {
      answer += "<li><A href=\"#\" data-pdf=\"";
      answer += Escape(reinterpret_cast<const char*>(sqlite3_column_text(best_, 0)));
      answer += "\"></A>\r\n<div class=\"searchtext\">";
      answer += reinterpret_cast<const char*>(sqlite3_column_text(best_, 1));
      answer += "</div>\r\n</li>\r\n";
    }
    sqlite3_reset(best_);
    return answer + "</ul>\r\n";
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* best_ = nullptr;
  std::mutex mutex_;
  size_t pages_ = 0;
};

void Serve(int fd, TFtsBook& book) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    size_t head;
    while ((head = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return close(fd), void();
      buffer.append(chunk, static_cast<size_t>(n));
    }
    size_t length = 0;
    const std::string headers = buffer.substr(0, head);
    for (const char* name : {"Content-Length:", "content-length:"}) {
      const size_t at = headers.find(name);
      if (at != std::string::npos)
        length = std::strtoul(headers.c_str() + at + std::strlen(name), nullptr, 10);
    }
    while (buffer.size() < head + 4 + length) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return close(fd), void();
      buffer.append(chunk, static_cast<size_t>(n));
    }
    const std::string body = buffer.substr(head + 4, length);
    buffer.erase(0, head + 4 + length);
    const std::string answer = book.Answer(FormValue(body, "SEARCHSTRING"));
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=windows-1252\r\n"
        "Content-Length: " +
        std::to_string(answer.size()) + "\r\n\r\n" + answer;
    for (size_t sent = 0; sent < response.size();) {
      const ssize_t n = write(fd, response.data() + sent, response.size() - sent);
      if (n <= 0) return close(fd), void();
      sent += static_cast<size_t>(n);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BOOK_DIR ADDR:PORT\n", argv[0]);
    return 2;
  }
  TFtsBook book(argv[1]);
  const std::string where = argv[2];
  const size_t colon = where.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(where.c_str() + colon + 1)));
  inet_pton(AF_INET, where.substr(0, colon).c_str(), &address.sin_addr);
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(server, 128) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t size = sizeof address;
  getsockname(server, reinterpret_cast<sockaddr*>(&address), &size);
  std::printf("listening on http://%s:%d/ (%zu pages)\n", where.substr(0, colon).c_str(),
              ntohs(address.sin_port), book.Pages());
  std::fflush(stdout);
  for (;;) {
    const int fd = accept(server, nullptr, nullptr);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(Serve, fd, std::ref(book)).detach();
  }
}
