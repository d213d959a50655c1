// TWebFileServer: serves the module folder's files/ tree, read-only, at /files/.
//
// Every file answer carries the file's validators, an ETag made of its inode, size and
// modification time in nanoseconds ("<inode>-<size>-<mtime ns>", hexadecimal) and its
// Last-Modified time, with Accept-Ranges and Cache-Control:
//   If-None-Match naming the ETag (weak comparison, or "*")      304, no body
//   else If-Modified-Since not before the modification second   304, no body
//   Range: bytes=a-b, a- or -n, one range (and an If-Range that  206 with that part and
//     names the ETag or the Last-Modified time, when given)        Content-Range
//   a range that starts past the end                             416, Content-Range */size
//   anything else (also several ranges, a malformed Range, or    200 with the whole file
//     a range longer than kMaxRangeBytes)
//
// Owned by the framework's server object; immutable after construction, so any request
// thread may use it.
// Invariants:
//   1. Only regular files whose real path (symbolic links resolved) lies inside the real path
//      of files/ are served; anything else is "not found", so the answer never tells whether
//      a refused file exists.
//   2. The relative path is taken after percent-decoding; a segment that is empty, "." or
//      "..", or a NUL byte anywhere, refuses the request. Encoded dots and slashes are
//      therefore refused like plain ones, and so is an absolute path (an empty segment).
//   3. A 206 body holds exactly the bytes of its Content-Range, read with the same open file
//      whose size and time made the validators; a whole file is handed over as its file.
//   4. A header that does not parse is ignored, as if it had not been sent.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/web/WebRequest.h"

namespace kelvane {

class TWebFileServer {
 public:
  // A range longer than this is answered with the whole file: a part is read into memory.
  static constexpr uint64_t kMaxRangeBytes = 8u << 20;
  // Cache-Control of every file answer: kept an hour, then asked again with the validators.
  static constexpr const char* kCacheControl = "public, max-age=3600";

  // `root` is the files/ folder; `textEncoding` is the charset named for text files.
  TWebFileServer(std::string root, std::string textEncoding);

  // Opens the file at the decoded path `relative` (below files/). Returns false when it is
  // refused or does not exist; otherwise the caller owns `fd`.
  bool Open(const std::string& relative, int& fd, uint64_t& size, std::string& contentType) const;

  // Answers a GET or HEAD of the file at `relative` as the table above says. Returns false,
  // with `response` untouched, when the file is refused or does not exist.
  bool Serve(const std::string& relative, const TWebRequest& request, TWebResponse& response) const;

  // The content type for a file name, by its extension (letter case ignored).
  std::string ContentTypeOf(const std::string& name) const;

 private:
  std::string root_;  // real path of files/, without a trailing '/'; empty if missing
  std::string encoding_;
};

// The IMF-fixdate of a time ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HttpDate(time_t time);
// Reads an HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime).
bool ParseHttpDate(std::string_view text, time_t& time);

// The one byte range of a Range header over a file of `size` bytes.
enum class TByteRange {
  Whole,          // no range, a malformed one, or several: the whole file
  Part,           // bytes first..last (inclusive)
  Unsatisfiable,  // starts at or past the end
};
TByteRange ParseByteRange(std::string_view header, uint64_t size, uint64_t& first, uint64_t& last);

}  // namespace kelvane
