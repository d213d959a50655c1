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

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

bool IsDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsAlpha(char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

// URI characters (RFC 3986): unreserved and sub-delims.
bool IsUnreserved(char c) {
  return IsAlpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A byte a field value (or a quoted string) may hold: a visible character, a blank, a tab,
// or any byte from 0x80 up.
bool IsFieldValueByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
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

// Calls `visit` with each element of the comma-separated list `value`, blanks trimmed; empty
// elements are skipped. Stops early when `visit` returns true, and then returns true.
template <typename TVisit>
bool ForEachListElement(std::string_view value, TVisit visit) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view element = Trim(value.substr(0, comma));
    if (!element.empty() && visit(element)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Whether the comma-separated list `value` holds `token` (without regard to case).
bool ListHas(std::string_view value, std::string_view token) {
  return ForEachListElement(value,
                            [&](std::string_view element) { return IEquals(element, token); });
}

// host [":" port], as a Host field or a URI's authority without its user name writes it:
// an IP literal in brackets or a registered name (which an IPv4 address also is) of
// unreserved characters, sub-delims and %HH escapes, then optionally ":" and digits.
bool IsHostAndPort(std::string_view text, bool requireHost) {
  std::string_view host;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (host.front() == 'v' || host.front() == 'V') {
      // "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
      const size_t dot = host.find('.');
      if (dot == std::string_view::npos || dot < 2 || dot + 1 == host.size()) return false;
      if (!std::all_of(host.begin() + 1, host.begin() + dot, IsHexDigit)) return false;
      if (!std::all_of(host.begin() + dot + 1, host.end(),
                       [](char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; })) {
        return false;
      }
    } else if (host.find(':') == std::string_view::npos ||
               !std::all_of(host.begin(), host.end(),
                            [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; })) {
      return false;
    }
  } else {
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    for (size_t i = 0; i < host.size(); ++i) {
      if (host[i] == '%') {
        if (i + 2 >= host.size() || !IsHexDigit(host[i + 1]) || !IsHexDigit(host[i + 2])) {
          return false;
        }
        i += 2;
      } else if (!IsUnreserved(host[i]) && !IsSubDelim(host[i])) {
        return false;
      }
    }
  }
  if (!rest.empty() && (rest.front() != ':' || !IsDigits(rest.substr(1)))) return false;
  return !requireHost || !host.empty();
}

// Reads a checked target into the origin form the module is handed and, for an absolute
// URI, its authority. Status 0 when the target is in a form a server takes (invariant 1).
THeadVerdict ReadTarget(std::string_view method, std::string_view target, std::string& resource,
                        std::string& authority, bool& absolute) {
  absolute = false;
  if (method == "CONNECT") return Refuse(501, "CONNECT is not served");
  if (target.front() == '/') {
    resource = target;
    return {};
  }
  if (target == "*") {
    if (method != "OPTIONS") return Refuse(400, "Only OPTIONS may ask for \"*\"");
    resource = target;
    return {};
  }
  // absolute-URI: scheme "://" authority, then an absolute path or nothing, then the query.
  const size_t colon = target.find(':');
  const std::string_view scheme = target.substr(0, colon);
  if (colon == std::string_view::npos || scheme.empty() || !IsAlpha(scheme.front()) ||
      !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return IsAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      })) {
    return Refuse(400, "The request target is neither a path nor an absolute URI");
  }
  if (!IEquals(scheme, "http") && !IEquals(scheme, "https")) {
    return Refuse(400, "The request target's scheme is not http or https");
  }
  std::string_view rest = target.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return Refuse(400, "The request target's URI names no host");
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?");
  const std::string_view host = rest.substr(0, end);
  if (host.find('@') != std::string_view::npos) {
    return Refuse(400, "The request target's URI names a user");
  }
  if (!IsHostAndPort(host, true)) return Refuse(400, "The request target's host is not valid");
  const std::string_view path = end == std::string_view::npos ? "" : rest.substr(end);
  resource = path.empty() || path.front() == '?' ? "/" + std::string(path) : std::string(path);
  authority = host;
  absolute = true;
  return {};
}

// The parts of a complete request line, split at its two blanks.
struct TRequestLine {
  std::string_view Method;
  std::string_view Target;
  std::string_view Version;
};

// Splits and checks the first line of `data`. `complete` is false (and Status 0) when its
// line end is not in yet.
THeadVerdict ReadRequestLine(std::string_view data, TRequestLine& parts, bool& complete) {
  std::string_view line;
  complete = FirstLine(data, line);
  if (!complete) return {};
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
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
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) return Refuse(400, "The request target holds a NUL byte");
    if (byte == ' ' || byte == '\t') return Refuse(400, "The request target holds a blank");
    if (byte < 0x20 || byte == 0x7F) return Refuse(400, "The request target holds a control byte");
  }
  if (version[5] != '1') return Refuse(505, "Only HTTP/1.0 and HTTP/1.1 are served");
  parts = TRequestLine{method, target, version};
  return {};
}

// One field line of a head or a trailer: NAME ":" value, no blank before the colon, no
// control byte in the value. Returns the reason when it is not that, else nullptr.
const char* ReadFieldLine(std::string_view line, std::string_view& name, std::string_view& value) {
  if (line.front() == ' ' || line.front() == '\t') {
    return "A header field is folded over two lines";
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
    return "A header line is not NAME: VALUE";
  }
  name = line.substr(0, colon);
  value = Trim(line.substr(colon + 1));
  if (!std::all_of(value.begin(), value.end(), IsFieldValueByte)) {
    return "A header value holds a control byte";
  }
  return nullptr;
}

// The extensions after a chunk's size: *( BWS ";" BWS name [ BWS "=" BWS value ] ), a value
// being a token or a quoted string. Blanks stand only around ";" and "=".
bool IsChunkExtensions(std::string_view text) {
  size_t at = 0;
  const auto blanks = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  };
  const auto token = [&] {
    const size_t start = at;
    while (at < text.size() && IsTokenChar(static_cast<unsigned char>(text[at]))) ++at;
    return at > start;
  };
  while (at < text.size()) {
    blanks();
    if (at == text.size() || text[at] != ';') return false;
    ++at;
    blanks();
    if (!token()) return false;
    const size_t afterName = at;
    blanks();
    if (at == text.size() || text[at] != '=') {
      at = afterName;
      continue;
    }
    ++at;
    blanks();
    if (at < text.size() && text[at] == '"') {
      for (++at;; ++at) {
        if (at == text.size() || !IsFieldValueByte(text[at])) return false;
        if (text[at] == '"') break;
        if (text[at] == '\\' && (++at == text.size() || !IsFieldValueByte(text[at]))) {
          return false;
        }
      }
      ++at;
    } else if (!token()) {
      return false;
    }
  }
  return true;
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
  TRequestLine parts;
  bool complete = false;
  THeadVerdict verdict = ReadRequestLine(data, parts, complete);
  if (verdict.Status != 0 || !complete) return verdict;
  std::string resource;
  std::string authority;
  bool absolute = false;
  return ReadTarget(parts.Method, parts.Target, resource, authority, absolute);
}

THeadVerdict ParseRequestHead(std::string_view text, THttpHead& head) {
  head = THttpHead();
  TRequestLine parts;
  bool complete = false;
  THeadVerdict verdict = ReadRequestLine(text, parts, complete);
  if (verdict.Status != 0) return verdict;
  if (!complete) return Refuse(400, "The request head has no line end");
  bool absolute = false;
  verdict = ReadTarget(parts.Method, parts.Target, head.Resource, head.Authority, absolute);
  if (verdict.Status != 0) return verdict;
  head.Method = parts.Method;
  head.Target = parts.Target;
  head.Version = parts.Version;
  // HTTP/1.2 and later minor versions are answered as HTTP/1.1.
  head.Http11 = head.Version != "HTTP/1.0";
  if (head.Http11) head.Version = "HTTP/1.1";
  text.remove_prefix(text.find('\n') + 1);

  bool hasLength = false;
  std::vector<std::string_view> codings;  // of every Transfer-Encoding field, in order
  bool hasCoding = false;
  int hosts = 0;
  std::string_view line;
  while (FirstLine(text, line) && !line.empty()) {
    text.remove_prefix(text.find('\n') + 1);
    std::string_view name;
    std::string_view value;
    if (const char* problem = ReadFieldLine(line, name, value)) return Refuse(400, problem);
    if (IEquals(name, "Content-Length")) {
      if (value.empty() || !IsDigits(value)) return Refuse(400, "Content-Length is not a number");
      uint64_t length = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), length).ec != std::errc()) {
        return Refuse(413, "The request body is too large");
      }
      if (hasLength && length != head.ContentLength) {
        return Refuse(400, "Two Content-Length fields disagree");
      }
      hasLength = true;
      head.ContentLength = length;
    } else if (IEquals(name, "Transfer-Encoding")) {
      hasCoding = true;
      ForEachListElement(value, [&](std::string_view coding) {
        codings.push_back(coding);
        return false;
      });
    } else if (IEquals(name, "Host")) {
      if (++hosts > 1) return Refuse(400, "The request has more than one Host field");
      if (!IsHostAndPort(value, false)) return Refuse(400, "The Host field is not HOST[:PORT]");
      if (!absolute) head.Authority = value;
    }
    head.Fields.push_back(THttpField{std::string(name), std::string(value)});
  }
  if (hasCoding) {
    // Only a final "chunked" tells where the body ends; a coding before it would have to be
    // undone too, which no module here asks for.
    if (codings.empty() || !IEquals(codings.back(), "chunked")) {
      return Refuse(400, "The last transfer coding is not chunked");
    }
    codings.pop_back();
    for (const std::string_view coding : codings) {
      if (IEquals(coding, "chunked")) return Refuse(400, "The body is chunked twice");
    }
    if (!codings.empty()) return Refuse(501, "Only the chunked transfer coding is understood");
  }
  if (hasLength && hasCoding) {
    return Refuse(400, "Content-Length together with Transfer-Encoding");
  }
  if (hasCoding && !head.Http11) return Refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
  if (head.Http11 && hosts == 0) return Refuse(400, "An HTTP/1.1 request needs a Host field");
  head.Chunked = hasCoding;
  const std::string* connection = head.Field("Connection");
  if (head.Http11) {
    head.KeepAlive = connection == nullptr || !ListHas(*connection, "close");
  } else {
    head.KeepAlive = connection != nullptr && ListHas(*connection, "keep-alive");
  }
  if (const std::string* expect = head.Field("Expect")) {
    if (!IEquals(*expect, "100-continue")) return Refuse(417, "Only 100-continue is expected");
    head.ExpectContinue = head.Http11;
  }
  return {};
}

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
        if (state_ == TState::Trailer) metaBytes_ += end - used;
        used = lf == std::string_view::npos ? data.size() : lf + 1;
        if (line_.size() > kMaxLine && state_ == TState::Size) return TResult::Bad;
        if (metaBytes_ > maxTrailer) return TResult::Bad;
        if (lf == std::string_view::npos) return TResult::NeedMore;
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        if (state_ == TState::Trailer) {
          if (line_.empty()) {
            state_ = TState::Done;
            return TResult::Done;
          }
          // The trailer's fields are dropped, but only once they read as fields.
          std::string_view name;
          std::string_view value;
          if (ReadFieldLine(line_, name, value) != nullptr) return TResult::Bad;
          line_.clear();
          continue;
        }
        // chunk-size = 1*HEXDIG at the very start of the line, then its extensions.
        const std::string_view sizeLine = line_;
        size_t digits = 0;
        while (digits < sizeLine.size() && IsHexDigit(sizeLine[digits])) ++digits;
        const std::errc ec =
            std::from_chars(sizeLine.data(), sizeLine.data() + digits, left_, 16).ec;
        if (digits == 0 || ec != std::errc() || !IsChunkExtensions(sizeLine.substr(digits))) {
          return TResult::Bad;
        }
        metaBytes_ += sizeLine.size() - digits;
        if (metaBytes_ > maxTrailer) return TResult::Bad;
        line_.clear();
        state_ = left_ == 0 ? TState::Trailer : TState::Data;
        break;
      }
      case TState::Data: {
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
