#include "app/BookFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/dataset/Exception.h"

namespace kelvane {
namespace {

// Bytes from 128 up pass through unchanged, so the result does not depend on the locale.
unsigned char UpperAscii(unsigned char c) {
  return c >= 'a' && c <= 'z' ? c - 32 : c;
}

// Name order of a folder listing: ASCII letters upper-cased, byte by byte; equal keys fall
// back to the raw bytes.
bool NameBefore(const std::string& a, const std::string& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const unsigned char x = UpperAscii(static_cast<unsigned char>(a[i]));
    const unsigned char y = UpperAscii(static_cast<unsigned char>(b[i]));
    // Upper-casing also decides where punctuation falls: "ab" sorts before "a_" because 'B' is 66
    // and '_' is 95, although a raw 'b' is 98.
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

struct TFolderListing {
  std::vector<std::string> files;
  std::vector<std::string> folders;
};

struct TDirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The caller hands over errno as a value, since calls made on the way here could overwrite it.
[[noreturn]] void RaiseSystem(const std::string& what, const std::string& path, int error) {
  throw Exception(what + " " + path + ": " + std::strerror(error));
}

// The real path of `path` (every link resolved), or "" when it has none (it does not exist).
std::string RealPathOf(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// Whether the real path `real` lies below the real path of the book folder, `book`.
bool Below(const std::string& real, const std::string& book) {
  if (book == "/") return real.size() > 1;
  return real.size() > book.size() + 1 && real.compare(0, book.size(), book) == 0 &&
         real[book.size()] == '/';
}

// Lists one folder of the book whose real path is `book`. Returns false when the folder does
// not exist.
bool ListFolder(const std::string& folder, const std::string& book, TFolderListing& listing) {
  std::unique_ptr<DIR, TDirCloser> dir(opendir(folder.c_str()));
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    RaiseSystem("Cannot list the book folder", folder, errno);
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) RaiseSystem("Cannot list the book folder", folder, errno);
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + name;
    struct stat link;
    if (lstat(path.c_str(), &link) != 0) continue;  // gone since the listing
    // A link out of the book is no entry; one that dangles resolves to nothing.
    if (S_ISLNK(link.st_mode) && !Below(RealPathOf(path), book)) continue;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode))
      listing.folders.push_back(name);
    else
      listing.files.push_back(name);
  }
  std::sort(listing.files.begin(), listing.files.end(), NameBefore);
  std::sort(listing.folders.begin(), listing.folders.end(), NameBefore);
  return true;
}

using TFolderId = std::pair<dev_t, ino_t>;

// Walks `folder`, which lies inside the book whose real path is `book` (a link's target was
// checked by the listing that led here, so everything in it that is no link lies inside too).
void Walk(std::vector<std::string>& files, const std::string& folder, const std::string& book,
          std::string_view mask, std::vector<TFolderId>& path) {
  struct stat info;
  if (stat(folder.c_str(), &info) != 0) return;
  const TFolderId id{info.st_dev, info.st_ino};
  if (std::find(path.begin(), path.end(), id) != path.end()) return;  // a link back up
  TFolderListing listing;
  if (!ListFolder(folder, book, listing)) return;
  for (const std::string& name : listing.files)
    if (MatchesFileMask(name, mask)) files.push_back(folder + name);
  path.push_back(id);
  for (const std::string& name : listing.folders)
    if (name[0] != '.') Walk(files, folder + name + "/", book, mask, path);
  path.pop_back();
}

}  // namespace

bool MatchesFileMask(std::string_view name, std::string_view mask) {
  // Iterative wildcard match with one backtrack point: linear in practice, never recursive.
  size_t n = 0, m = 0, starMask = std::string_view::npos, starName = 0;
  while (n < name.size()) {
    if (m < mask.size() &&
        (mask[m] == '?' || UpperAscii(static_cast<unsigned char>(mask[m])) ==
                               UpperAscii(static_cast<unsigned char>(name[n])))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starMask = m++;
      starName = n;
    } else if (starMask != std::string_view::npos) {
      // Let the last star swallow one more character and retry. With "*.txt" and "a.txt.txt", the
      // first ".txt" uses up the mask at n = 5, so the star grows until it covers "a.txt" and the
      // rest matches.
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // Mask left over means the name was too short: "a" does not match "a?".
  return m == mask.size();
}

void FindBookFiles(std::vector<std::string>& files, std::string folder, std::string_view mask) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  // The book folder may itself be a link (to a book kept elsewhere): its target is the book.
  const std::string book = RealPathOf(folder);
  if (book.empty()) return;  // a missing book folder has no pages
  std::vector<TFolderId> path;
  Walk(files, folder, book, mask, path);
}

std::string PageTextOf(std::string_view bytes) {
  const size_t zero = bytes.find('\0');
  if (zero != std::string_view::npos) bytes = bytes.substr(0, zero);
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 32 + 2);
  size_t lineStart = 0;
  // Each line end closes the run that began at lineStart: "a\rb\n\nc" becomes "a", "b", an empty
  // line and "c", each followed by CR LF.
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c != '\r' && c != '\n') continue;
    text.append(bytes.data() + lineStart, i - lineStart);
    text += "\r\n";
    // Step over the LF of a CR LF pair, which would otherwise count as a second, empty line.
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    lineStart = i + 1;
  }
  if (lineStart < bytes.size()) {
    text.append(bytes.data() + lineStart, bytes.size() - lineStart);
    text += "\r\n";
  }
  return text;
}

std::string ReadPageText(const std::string& path) {
  // Without O_NONBLOCK the open of a FIFO would wait for a writer for ever.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) RaiseSystem("Cannot read the page file", path, errno);
  struct stat info {};
  const bool known = fstat(fd, &info) == 0;
  if (!known || !S_ISREG(info.st_mode)) {
    const int error = errno;
    close(fd);
    if (!known) RaiseSystem("Cannot read the page file", path, error);
    throw Exception("Cannot read the page file " + path + ": it is not a regular file");
  }
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close(fd);
      RaiseSystem("Cannot read the page file", path, error);
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
    // Nothing after a zero byte is part of the page.
    if (std::memchr(chunk, '\0', static_cast<size_t>(got)) != nullptr) break;
  }
  close(fd);
  return PageTextOf(bytes);
}

std::string PdfNameOf(std::string_view fileName) {
  std::string name(fileName.substr(0, std::min(fileName.find('\0'), fileName.size())));
  // Written as i + 4 <= size because size - 4 would wrap round for names shorter than four
  // characters.
  for (size_t i = 0; i + 4 <= name.size(); ++i) {
    if (name[i] == '.' && UpperAscii(name[i + 1]) == 'T' && UpperAscii(name[i + 2]) == 'X' &&
        UpperAscii(name[i + 3]) == 'T') {
      name.replace(i, 4, ".pdf");
      break;
    }
  }
  // 100 is also the size of the pdfname field in kBookTableFields.
  if (name.size() > 100) name.resize(100);
  return name;
}

}  // namespace kelvane
