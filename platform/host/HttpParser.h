// The HTTP/1.x framing of the web host: the request head (request line and header fields) and
// a chunked request body, parsed from the bytes a connection has received.
//
// Plain functions and one small decoder object; nothing here owns a socket or a thread. The
// host's event loops call them on the bytes each connection has buffered.
//
//   bytes -> SkipEmptyLines -> FindHeadEnd (incremental) --found--> ParseRequestHead
//                  \-> CheckRequestLine as soon as the first line is in (refuses early)
//   body:  Content-Length bytes as they are, or TChunkedDecoder::Feed until Done
// Invariants:
//   1. A request target never holds a byte below 0x21 or 0x7F (a NUL, a blank, a control
//      byte), and it is in one of the forms a server takes: an absolute path with its query
//      ("/a?b"), an absolute http or https URI with a host and no user name ("http://x/a"),
//      or "*" for OPTIONS. Anything else, CONNECT's host:port among it, is refused with 400
//      (CONNECT itself with 501) before anything else of the line is used.
//   2. A head is refused when its framing is ambiguous: Content-Length values that differ,
//      a Content-Length that is not plain digits, Content-Length together with
//      Transfer-Encoding, transfer codings whose last is not "chunked" (400), other codings
//      before it (501), "chunked" twice (400). Every refusal of the head closes the
//      connection after its answer (THeadVerdict::Status != 0).
//   3. Host names the request's authority: an HTTP/1.1 request without one Host field, any
//      request with two, and a Host value that is not host[:port] are refused with 400. For
//      an absolute-form target the target's authority is the request's host and the Host
//      field's value is not used.
//   4. A parsed head holds the request line and fields exactly as sent (names keep their
//      case, values lose only the blanks around them); nothing is decoded. Resource and
//      Authority are what the target and Host say, in the form the module is handed.
//   5. A chunked body is taken only as the grammar writes it: a size of hex digits at the
//      start of its line, extensions of ";name" or ";name=value" (blanks only around ";" and
//      "="), CRLF (or LF) after each chunk's bytes, and a trailer of NAME: VALUE lines.
//      Extensions and the trailer together are bounded by the caller's limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

struct THttpField {
  std::string Name;
  std::string Value;
};

struct THttpHead {
  std::string Method;
  std::string Target;  // as sent, before any decoding
  // The target in origin form: the absolute path and query ("/" when an absolute-form
  // target has no path), or "*".
  std::string Resource;
  // The host (and port) the request names: an absolute-form target's authority, else the
  // Host field's value ("" for an HTTP/1.0 request without one).
  std::string Authority;
  std::string Version;  // "HTTP/1.0" or "HTTP/1.1"
  bool Http11 = true;
  std::vector<THttpField> Fields;
  bool Chunked = false;
  uint64_t ContentLength = 0;  // 0 without a Content-Length field
  bool KeepAlive = true;       // the connection may carry another request after this one
  bool ExpectContinue = false;

  // The value of the first field named `name` (compared without regard to letter case), or
  // nullptr.
  const std::string* Field(std::string_view name) const;
};

// What is wrong with a head: Status 0 means nothing.
struct THeadVerdict {
  unsigned Status = 0;
  std::string Reason;  // one line for the answer's body
};

// The number of CR and LF bytes at the start of `data` (empty lines before a request line are
// ignored, as HTTP asks of servers).
size_t SkipEmptyLines(std::string_view data);

// Looks for the empty line that ends a head. `scanned` is how far an earlier call searched
// (0 at first) and is advanced, so that a head that arrives byte by byte is searched once.
// Returns the size of the head with its final empty line, or 0 when it is not complete.
size_t FindHeadEnd(std::string_view data, size_t& scanned);

// Checks the request line alone once it is complete (a line end is in `data`); a bad one is
// refused without waiting for the rest of the head. Returns Status 0 when the line is fine or
// not yet complete.
THeadVerdict CheckRequestLine(std::string_view data);

// Parses a complete head (what FindHeadEnd measured) into `head`.
THeadVerdict ParseRequestHead(std::string_view text, THttpHead& head);

// Decodes a chunked body as its bytes arrive.
class TChunkedDecoder {
 public:
  enum class TResult { NeedMore, Done, Bad };

  // Consumes bytes of `data`, appending the chunks' contents to `body`; `used` says how many
  // bytes were consumed. Done once the last chunk and the trailer are in; Bad for a malformed
  // size line, chunk end or trailer line, or when the chunks' extensions and the trailer
  // together pass `maxTrailer` bytes.
  TResult Feed(std::string_view data, size_t& used, std::string& body, size_t maxTrailer);

 private:
  enum class TState { Size, Data, DataEnd, Trailer, Done };
  TState state_ = TState::Size;
  uint64_t left_ = 0;
  std::string line_;
  size_t metaBytes_ = 0;  // of extensions and trailer lines so far
};

}  // namespace kelvane
