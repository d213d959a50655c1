/*
 * Turns received bytes into a request head and, for a chunked body, its plain content. The head
 * functions keep no state: the caller holds the search position, and parsing works on views into
 * the caller's buffer until the results are copied into THttpHead. ParseRequestHead runs
 * CheckRequestLine itself, so a head meets the same request-line rules whether or not the line was
 * checked early. The chunked decoder does carry state from one Feed to the next and has no way
 * back from its final state, so each body needs a decoder of its own.
 */
#include "platform/host/HttpParser.h"

#include <strings.h>

#include <algorithm>
#include <charconv>

namespace kelvane {

namespace {

// The characters of a token (method, field name): RFC 9110's tchar.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'Q' (0x51) becomes 'q' (0x71). Bytes from
  // 0x80 up keep their high bit and so never pass as letters.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The first line of `data` without its line end; false when no line end is in yet.
bool FirstLine(std::string_view data, std::string_view& line) {
  const size_t end = data.find('\n');
  if (end == std::string_view::npos) return false;
  line = data.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

THeadVerdict Refuse(unsigned status, std::string reason) {
  return THeadVerdict{status, std::move(reason)};
}

// Whether the comma-separated list `value` holds `token` (without regard to case).
bool ListHas(std::string_view value, std::string_view token) {
  // For "keep-alive, close" and the token "close", the first round compares "keep-alive", drops 11
  // bytes with the comma, and the second trims " close" and matches. Whole items are compared, so
  // "closed" does not match.
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (IEquals(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// The pointer refers into Fields and is good only until that vector changes.
const std::string* THttpHead::Field(std::string_view name) const {
  for (const THttpField& field : Fields) {
    if (IEquals(field.Name, name)) return &field.Value;
  }
  return nullptr;
}

size_t SkipEmptyLines(std::string_view data) {
  size_t n = 0;
  while (n < data.size() && (data[n] == '\r' || data[n] == '\n')) ++n;
  return n;
}

// `scanned` is an offset into `data`, so between calls the buffer may only grow at its end; if
// bytes are dropped from the front, the offset must start at 0 again. An empty line counts only
// after another line end, so leading empty lines have to be skipped first.
size_t FindHeadEnd(std::string_view data, size_t& scanned) {
  // A line end is LF, optionally after CR; the head ends at the first empty line.
  size_t at = scanned;
  for (;;) {
    const size_t lf = data.find('\n', at);
    if (lf == std::string_view::npos) break;
    const size_t next = lf + 1;
    if (next < data.size() && data[next] == '\n') return next + 1;
    if (next + 1 < data.size() && data[next] == '\r' && data[next + 1] == '\n') return next + 2;
    // The bytes after this line end are too few to tell whether an empty line follows, so the
    // answer waits for more data.
    if (next >= data.size() || (next + 1 >= data.size() && data[next] == '\r')) break;
    at = next;
  }
  // Go back to the last line end, so that a terminator split across reads is found.
  const size_t last = data.rfind('\n');
  // The position kept is that of the LF itself, not the byte after it. With "GET / HTTP/1.1\r\n\r"
  // the last LF is at 15, so 15 is stored; once the final LF arrives, the search starts there
  // again, sees CR LF at 16 and 17 and returns 18.
  scanned = last == std::string_view::npos ? 0 : last;
  return 0;
}

THeadVerdict CheckRequestLine(std::string_view data) {
  std::string_view line;
  if (!FirstLine(data, line)) return {};
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  // A single blank makes both positions equal, so a line such as "GET /" without a version is
  // refused here.
  if (first == std::string_view::npos || first == last) {
    return Refuse(400, "The request line is not METHOD TARGET HTTP/VERSION");
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  if (!IsToken(method)) return Refuse(400, "The request method is not a token");
  if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    // A blank inside the target leaves something else where the version should be.
    if (target.find(' ') != std::string_view::npos || version.find('/') == std::string_view::npos) {
      return Refuse(400, "The request target holds a blank");
    }
    return Refuse(400, "The request line is not METHOD TARGET HTTP/VERSION");
  }
  if (target.empty()) return Refuse(400, "The request target is empty");
  for (const char c : target) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as below 0x20
    // and be refused as control bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) return Refuse(400, "The request target holds a NUL byte");
    if (byte == ' ' || byte == '\t') return Refuse(400, "The request target holds a blank");
    if (byte < 0x20 || byte == 0x7F) return Refuse(400, "The request target holds a control byte");
  }
  // This comes after the target's checks, so a malformed target gets 400 even when the major
  // version is unsupported too.
  if (version[5] != '1') return Refuse(505, "Only HTTP/1.0 and HTTP/1.1 are served");
  return {};
}

// `head` is reset first and filled along the way, so after a refusal it may be partly filled; its
// contents count only when Status is 0.
THeadVerdict ParseRequestHead(std::string_view text, THttpHead& head) {
  head = THttpHead();
  THeadVerdict verdict = CheckRequestLine(text);
  if (verdict.Status != 0) return verdict;
  std::string_view line;
  // CheckRequestLine also returns Status 0 for a line that is not complete yet, so that case has
  // to be caught here.
  if (!FirstLine(text, line)) return Refuse(400, "The request head has no line end");
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  head.Method = line.substr(0, first);
  head.Target = line.substr(first + 1, last - first - 1);
  head.Version = line.substr(last + 1);
  // HTTP/1.2 and later minor versions are answered as HTTP/1.1.
  head.Http11 = head.Version != "HTTP/1.0";
  if (head.Http11) head.Version = "HTTP/1.1";
  text.remove_prefix(text.find('\n') + 1);

  bool hasLength = false;
  bool hasCoding = false;
  int hosts = 0;
  while (FirstLine(text, line) && !line.empty()) {
    text.remove_prefix(text.find('\n') + 1);
    if (line.front() == ' ' || line.front() == '\t') {
      return Refuse(400, "A header field is folded over two lines");
    }
    const size_t colon = line.find(':');
    // A blank between name and colon, as in "Host : a", is refused as well, because a blank is not
    // a token character.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Refuse(400, "A header line is not NAME: VALUE");
    }
    const std::string_view value = Trim(line.substr(colon + 1));
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
        return Refuse(400, "A header value holds a control byte");
      }
    }
    THttpField field{std::string(line.substr(0, colon)), std::string(value)};
    if (IEquals(field.Name, "Content-Length")) {
      const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      if (!digits) return Refuse(400, "Content-Length is not a number");
      uint64_t length = 0;
      // The value is known to be all digits, so the one way left to fail is a number beyond 64
      // bits, which is answered as too large rather than malformed.
      if (std::from_chars(value.data(), value.data() + value.size(), length).ec != std::errc()) {
        return Refuse(413, "The request body is too large");
      }
      // Repeated fields with the same number pass; a list in one field, "5, 5", has already failed
      // the digit check.
      if (hasLength && length != head.ContentLength) {
        return Refuse(400, "Two Content-Length fields disagree");
      }
      hasLength = true;
      head.ContentLength = length;
    } else if (IEquals(field.Name, "Transfer-Encoding")) {
      // A second Transfer-Encoding field is refused even if it says "chunked" again, and so is a
      // list such as "gzip, chunked".
      if (hasCoding || !IEquals(value, "chunked")) {
        return Refuse(501, "Only the chunked transfer coding is understood");
      }
      hasCoding = true;
    } else if (IEquals(field.Name, "Host")) {
      ++hosts;
    }
    head.Fields.push_back(std::move(field));
  }
  // Checked after the loop because the two fields may come in either order.
  if (hasLength && hasCoding) {
    return Refuse(400, "Content-Length together with Transfer-Encoding");
  }
  if (hasCoding && !head.Http11) return Refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
  if (head.Http11 && hosts != 1) {
    return Refuse(400, hosts == 0 ? "An HTTP/1.1 request needs a Host field"
                                  : "The request has more than one Host field");
  }
  head.Chunked = hasCoding;
  const std::string* connection = head.Field("Connection");
  // HTTP/1.1 connections persist unless the client says "close"; HTTP/1.0 connections end unless
  // it asks for "keep-alive".
  if (head.Http11) {
    head.KeepAlive = connection == nullptr || !ListHas(*connection, "close");
  } else {
    head.KeepAlive = connection != nullptr && ListHas(*connection, "keep-alive");
  }
  if (const std::string* expect = head.Field("Expect")) {
    if (!IEquals(*expect, "100-continue")) return Refuse(417, "Only 100-continue is expected");
    // An HTTP/1.0 request may carry the expectation, but it is then ignored.
    head.ExpectContinue = head.Http11;
  }
  return {};
}

// Input may be cut at any byte: `line_`, `left_` and `state_` carry the unfinished part into the
// next call. On Done, `used` can be less than data.size(); the remaining bytes are not part of
// this body. The method sets no limit on the size of `body`, so the caller has to watch it as it
// grows.
TChunkedDecoder::TResult TChunkedDecoder::Feed(std::string_view data, size_t& used,
                                               std::string& body, size_t maxTrailer) {
  // A size line, its extensions and the blank lines are short; a longer one is refused so that
  // a client cannot make a line grow without end.
  constexpr size_t kMaxLine = 1024;
  used = 0;
  while (used < data.size()) {
    switch (state_) {
      case TState::Size:
      case TState::Trailer: {
        const size_t lf = data.find('\n', used);
        const size_t end = lf == std::string_view::npos ? data.size() : lf;
        line_.append(data.substr(used, end - used));
        // Trailer bytes are added up over all trailer lines, LFs left out; the lines themselves
        // are dropped once complete.
        if (state_ == TState::Trailer) trailerBytes_ += end - used;
        used = lf == std::string_view::npos ? data.size() : lf + 1;
        if (line_.size() > kMaxLine && state_ == TState::Size) return TResult::Bad;
        if (trailerBytes_ > maxTrailer) return TResult::Bad;
        if (lf == std::string_view::npos) return TResult::NeedMore;
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        if (state_ == TState::Trailer) {
          const bool empty = line_.empty();
          line_.clear();
          if (empty) {
            state_ = TState::Done;
            return TResult::Done;
          }
          continue;
        }
        // For "1a;name=x" the part before ';' is "1a", so `left_` becomes 26. Without a ';' the
        // whole line is taken.
        const std::string_view size = Trim(std::string_view(line_).substr(0, line_.find(';')));
        const char* end2 = size.data() + size.size();
        const auto [ptr, ec] = std::from_chars(size.data(), end2, left_, 16);
        // The number must fill the whole text: "0x10" stops at the 'x' and is refused, as is a
        // size beyond 64 bits.
        if (size.empty() || ec != std::errc() || ptr != end2) return TResult::Bad;
        line_.clear();
        // A chunk of size 0 has no data and leads straight to the trailer.
        state_ = left_ == 0 ? TState::Trailer : TState::Data;
        break;
      }
      case TState::Data: {
        // Takes what this call holds and leaves the rest of the chunk in `left_`. With 26 bytes
        // left and 10 available, 10 are appended and 16 remain.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, data.size() - used));
        body.append(data.substr(used, take));
        used += take;
        left_ -= take;
        if (left_ == 0) state_ = TState::DataEnd;
        break;
      }
      case TState::DataEnd: {
        // CRLF or a bare LF after the chunk's bytes.
        const char c = data[used];
        // `line_` is empty on entry to this state and serves as the mark that a CR was seen, so CR
        // and LF may arrive in separate calls while a second CR is refused.
        if (c == '\r' && line_.empty()) {
          line_ = "\r";
          ++used;
        } else if (c == '\n') {
          line_.clear();
          ++used;
          state_ = TState::Size;
        } else {
          return TResult::Bad;
        }
        break;
      }
      case TState::Done:
        return TResult::Done;
    }
  }
  return state_ == TState::Done ? TResult::Done : TResult::NeedMore;
}

}  // namespace kelvane
