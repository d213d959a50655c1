/*
 * Answers requests for files below one root folder, with cache validators and single byte ranges.
 * Serve gets a descriptor from Open, which checks the relative path as text, resolves links and
 * requires the result to lie below root_. It then decides in a fixed order: 304 when the client's
 * copy is current, 416 for a range beyond the end, 206 for a part read into memory, otherwise the
 * whole file. Serve closes the descriptor on every path but the last, where it passes to SendFile.
 * A false result leaves the response untouched.
 */
#include "platform/web/WebFileServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace kelvane {

namespace {

// Yields "" when the path does not exist or cannot be resolved; callers treat that as no file. A
// root that fails to resolve at construction therefore makes every later Open return false.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return "";
  return resolved;
}

bool SafeRelativePath(const std::string& relative) {
  // A NUL would end the path early at c_str(), so the name opened would differ from the name
  // checked.
  if (relative.empty() || relative.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string_view segment(relative.data() + start, end - start);
    // Empty segments cover a leading, doubled or trailing slash: "/a", "a//b" and "a/" are all
    // refused.
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool ParseNumber(std::string_view text, uint64_t& value) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum cannot
  // overflow.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

std::string EntityTagOf(const struct stat& info) {
  char tag[80];
  // Nanoseconds let two edits within one second give different tags, where the file system records
  // times that finely.
  const auto nanoseconds = static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ull +
                           static_cast<unsigned long long>(info.st_mtim.tv_nsec);
  std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(info.st_ino),
                static_cast<unsigned long long>(info.st_size), nanoseconds);
  return tag;
}

// The opaque part of an entity tag, without a weak prefix; empty for no tag.
std::string_view OpaqueTag(std::string_view tag, bool& weak) {
  tag = Trim(tag);
  weak = tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/';
  if (weak) tag.remove_prefix(2);
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return {};
  // The quotes stay on, so the result compares directly with EntityTagOf: W/"1-2-3" gives "1-2-3"
  // in quotes, with weak set.
  return tag;
}

// If-None-Match: "*" or a list of tags, compared weakly with ours.
bool NoneMatchHits(std::string_view header, const std::string& tag) {
  if (Trim(header) == "*") return true;
  size_t start = 0;
  while (start <= header.size()) {
    // Our own tag holds only hex digits and dashes between its quotes, so cutting at commas cannot
    // split it.
    size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    bool weak = false;
    if (OpaqueTag(header.substr(start, end - start), weak) == tag) return true;
    start = end + 1;
  }
  return false;
}

// Reads `count` bytes at `offset`; false on a read error or a file that got shorter.
bool ReadPart(int fd, uint64_t offset, uint64_t count, std::string& out) {
  out.resize(count);
  uint64_t done = 0;
  while (done < count) {
    // pread takes an explicit offset and leaves the descriptor's position alone. It may return
    // fewer bytes than asked, hence the loop; 0 means the file ended before `count` bytes.
    const ssize_t got =
        pread(fd, out.data() + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

std::string HttpDate(time_t time) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm parts {};
  gmtime_r(&time, &parts);
  char text[40];
  // Day and month names come from the tables because HTTP dates are English whatever the process
  // locale.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

bool ParseHttpDate(std::string_view text, time_t& time) {
  const std::string value(Trim(text));
  // IMF-fixdate, RFC 850 (two-digit year) and asctime; strptime ignores the day names' case.
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each format, so fields filled by a failed attempt do not leak into the next one.
    struct tm parts {};
    const char* end = strptime(value.c_str(), format, &parts);
    // The whole text must be consumed; trailing characters reject the format. timegm reads the
    // fields as UTC, matching HttpDate.
    if (end != nullptr && *end == '\0') {
      time = timegm(&parts);
      return true;
    }
  }
  return false;
}

// Both ends are inclusive and are written only for Part. With size 1000, "bytes=0-99" gives 0 to
// 99, "bytes=-200" gives 800 to 999, "bytes=900-" gives 900 to 999, and "bytes=1000-" is
// Unsatisfiable. A header that does not parse counts as Whole, so it is ignored instead of
// refused.
TByteRange ParseByteRange(std::string_view header, uint64_t size, uint64_t& first, uint64_t& last) {
  header = Trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || strncasecmp(header.data(), kUnit.data(), kUnit.size()) != 0)
    return TByteRange::Whole;
  const std::string_view ranges = Trim(header.substr(kUnit.size()));
  if (ranges.find(',') != std::string_view::npos) return TByteRange::Whole;  // several ranges
  const size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return TByteRange::Whole;
  const std::string_view from = Trim(ranges.substr(0, dash));
  const std::string_view to = Trim(ranges.substr(dash + 1));
  uint64_t a = 0;
  uint64_t b = 0;
  if (from.empty()) {
    // The last b bytes.
    if (!ParseNumber(to, b)) return TByteRange::Whole;
    // An empty file has to leave here, or size - 1 below would wrap around.
    if (b == 0 || size == 0) return TByteRange::Unsatisfiable;
    first = b >= size ? 0 : size - b;
    last = size - 1;
    return TByteRange::Part;
  }
  if (!ParseNumber(from, a)) return TByteRange::Whole;
  if (to.empty()) {
    // An open end is taken as the largest number and cut back to size - 1 below.
    b = UINT64_MAX;
  } else if (!ParseNumber(to, b) || b < a) {
    return TByteRange::Whole;
  }
  // This also catches size 0, since a is then never below it.
  if (a >= size) return TByteRange::Unsatisfiable;
  first = a;
  last = b >= size ? size - 1 : b;
  return TByteRange::Part;
}

TWebFileServer::TWebFileServer(std::string root, std::string textEncoding)
    : root_(RealPath(root)), encoding_(std::move(textEncoding)) {}

std::string TWebFileServer::ContentTypeOf(const std::string& name) const {
  // Open passes a full path, so the last dot may sit in a folder name: "/srv/a.b/readme" gives
  // "b/readme", which matches no type and falls to the default.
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
  // The prefix alone is not enough: with root "/srv/www", the path "/srv/www2/a" also starts with
  // it, but has '2' where '/' must stand. The length test comes first so that index exists, and it
  // also rejects the "" of a failed RealPath.
  if (resolved.size() <= root_.size() + 1 || resolved.compare(0, root_.size(), root_) != 0 ||
      resolved[root_.size()] != '/') {
    return false;
  }
  // The resolved path ends in no symbolic link, so O_NOFOLLOW fails only if one has been put there
  // since.
  fd = open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat info {};
  // Checked on the descriptor, so it describes the file actually opened. A folder can be opened
  // read-only too and is turned away here.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    fd = -1;
    return false;
  }
  size = static_cast<uint64_t>(info.st_size);
  contentType = ContentTypeOf(resolved);
  return true;
}

bool TWebFileServer::Serve(const std::string& relative, const TWebRequest& request,
                           TWebResponse& response) const {
  int fd = -1;
  uint64_t size = 0;
  std::string contentType;
  if (!Open(relative, fd, size, contentType)) return false;
  // Open returns only the size; the tag and date also need the inode and modification time.
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    close(fd);
    return false;
  }
  const std::string tag = EntityTagOf(info);
  const time_t modified = info.st_mtim.tv_sec;
  const std::string lastModified = HttpDate(modified);
  const auto validators = [&] {
    response.AddHeader("ETag", tag);
    response.AddHeader("Last-Modified", lastModified);
    response.AddHeader("Cache-Control", kCacheControl);
  };

  // The client's copy is current.
  const std::string noneMatch = request.Header("If-None-Match");
  bool current = false;
  // If-None-Match takes precedence: when it is present the date is not consulted, even if no tag
  // matches.
  if (!noneMatch.empty()) {
    current = NoneMatchHits(noneMatch, tag);
  } else {
    time_t since = 0;
    // HTTP dates carry whole seconds, so only the seconds of the file time are compared.
    current = ParseHttpDate(request.Header("If-Modified-Since"), since) && modified <= since;
  }
  if (current) {
    close(fd);
    response.SetStatusCode(304);
    response.SetContentType(contentType);
    response.SetResponseText("");
    validators();
    return true;
  }

  uint64_t first = 0;
  uint64_t last = 0;
  TByteRange range = ParseByteRange(request.Header("Range"), size, first, last);
  const std::string ifRange = request.Header("If-Range");
  if (range != TByteRange::Whole && !ifRange.empty()) {
    // A range of the representation the client has, or else the whole new one.
    bool weak = false;
    const std::string_view named = OpaqueTag(ifRange, weak);
    time_t date = 0;
    // Ranges need a strong match, since bytes of two versions must not be joined. A weak tag fails
    // even if its text is equal, and a date must equal the file's exactly, where If-Modified-Since
    // also accepts a later one.
    const bool same =
        !named.empty() ? !weak && named == tag : ParseHttpDate(ifRange, date) && date == modified;
    if (!same) range = TByteRange::Whole;
  }
  // A part is held in memory, so a longer one is answered with the whole file through SendFile.
  if (range == TByteRange::Part && last - first + 1 > kMaxRangeBytes) range = TByteRange::Whole;

  if (range == TByteRange::Unsatisfiable) {
    close(fd);
    response.SetStatusCode(416);
    response.SetContentType("text/plain; charset=us-ascii");
    response.SetResponseText("Range Not Satisfiable\n");
    response.AddHeader("Content-Range", "bytes */" + std::to_string(size));
    validators();
    return true;
  }
  if (range == TByteRange::Part) {
    std::string part;
    // Read before any response field is set, so a failure can still return false with nothing to
    // undo.
    const bool read = ReadPart(fd, first, last - first + 1, part);
    close(fd);
    if (!read) return false;  // shrunk or unreadable since the open: as if it were gone
    response.SetStatusCode(206);
    response.SetContentType(contentType);
    response.SetResponseText(std::move(part));
    response.AddHeader("Content-Range", "bytes " + std::to_string(first) + "-" +
                                            std::to_string(last) + "/" + std::to_string(size));
    response.AddHeader("Accept-Ranges", "bytes");
    validators();
    return true;
  }
  response.SendFile(fd, size, std::move(contentType));
  response.AddHeader("Accept-Ranges", "bytes");
  validators();
  return true;
}

}  // namespace kelvane
