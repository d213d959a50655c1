// TWebFileServer: serves the module folder's files/ tree, read-only, at /files/.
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
#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

class TWebFileServer {
 public:
  // `root` is the files/ folder; `textEncoding` is the charset named for text files.
  TWebFileServer(std::string root, std::string textEncoding);

  // Opens the file at the decoded path `relative` (below files/). Returns false when it is
  // refused or does not exist; otherwise the caller owns `fd`.
  bool Open(const std::string& relative, int& fd, uint64_t& size, std::string& contentType) const;

  // The content type for a file name, by its extension (letter case ignored).
  std::string ContentTypeOf(const std::string& name) const;

 private:
  std::string root_;  // real path of files/, without a trailing '/'; empty if missing
  std::string encoding_;
};

}  // namespace kelvane
