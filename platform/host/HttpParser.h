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
//      byte): such a request line is refused with 400 before anything else of it is used.
//   2. A head is refused when its framing is ambiguous: Content-Length values that differ,
//      a Content-Length that is not plain digits, Content-Length together with
//      Transfer-Encoding, a transfer coding other than "chunked". Every refusal of the head
//      closes the connection after its answer (THeadVerdict::Status != 0).
//   3. A parsed head holds the request line and fields exactly as sent (names keep their
//      case, values lose only the blanks around them); nothing is decoded.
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
  std::string Target;   // as sent, before any decoding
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
  // size line or chunk end, or a trailer larger than `maxTrailer`.
  TResult Feed(std::string_view data, size_t& used, std::string& body, size_t maxTrailer);

 private:
  enum class TState { Size, Data, DataEnd, Trailer, Done };
  TState state_ = TState::Size;
  uint64_t left_ = 0;
  std::string line_;
  size_t trailerBytes_ = 0;
};

}  // namespace kelvane
