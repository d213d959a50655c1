#include "platform/web/WebFileServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace kelvane {

namespace {

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return "";
  return resolved;
}

bool SafeRelativePath(const std::string& relative) {
  if (relative.empty() || relative.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string_view segment(relative.data() + start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

TWebFileServer::TWebFileServer(std::string root, std::string textEncoding)
    : root_(RealPath(root)), encoding_(std::move(textEncoding)) {}

std::string TWebFileServer::ContentTypeOf(const std::string& name) const {
  const size_t dot = name.rfind('.');
  std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == "pdf") return "application/pdf";
  if (extension == "txt") return "text/plain; charset=" + encoding_;
  if (extension == "html" || extension == "htm") return "text/html; charset=" + encoding_;
  if (extension == "css") return "text/css; charset=" + encoding_;
  if (extension == "js") return "text/javascript; charset=" + encoding_;
  if (extension == "json") return "application/json";
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "svg") return "image/svg+xml";
  if (extension == "ico") return "image/x-icon";
  if (extension == "webp") return "image/webp";
  return "application/octet-stream";
}

bool TWebFileServer::Open(const std::string& relative, int& fd, uint64_t& size,
                          std::string& contentType) const {
  if (root_.empty() || !SafeRelativePath(relative)) return false;
  const std::string resolved = RealPath(root_ + "/" + relative);
  if (resolved.size() <= root_.size() + 1 || resolved.compare(0, root_.size(), root_) != 0 ||
      resolved[root_.size()] != '/') {
    return false;
  }
  fd = open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    fd = -1;
    return false;
  }
  size = static_cast<uint64_t>(info.st_size);
  contentType = ContentTypeOf(resolved);
  return true;
}

}  // namespace kelvane
