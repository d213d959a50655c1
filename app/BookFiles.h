// The guide book on disk: finding its page files and reading one page.
//
// A book is a folder tree of text files, one page per file, with a PDF of the same relative
// name for each page. The folder walk lists a folder's own matching files first, then walks
// its subfolders, each in name order (ASCII letters compared upper-cased, then the raw bytes),
// so that the pages keep the order in which the book's folders list them on every machine.
//
// Stateless functions; any thread may call them.
// Invariants:
//   1. Folders whose names begin with "." are never entered; files are matched whatever their
//      names begin with.
//   2. Symbolic links inside the book folder are followed; a folder already on the path being
//      walked is not entered again, so a link back up the tree cannot make the walk endless.
//   3. A link whose target lies outside the book folder (the real path of the folder walked)
//      is no entry, as the file server serves nothing outside its folder: its page is not
//      loaded and its folder is not entered. A dangling link is no entry either.
//   4. A missing top folder gives no files; a folder that exists but cannot be listed raises.
//   5. Only a regular file is read as a page: any other file (a FIFO, a socket, a device)
//      raises at once rather than blocking the load.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// Appends to `files` the full names (folder + "/" + name) of every file below `folder` whose
// name matches `mask`. Raises kelvane::Exception when a folder cannot be listed.
void FindBookFiles(std::vector<std::string>& files, std::string folder, std::string_view mask);

// A file mask of "*" (any run) and "?" (any one character), letters matched without regard to
// case (ASCII).
bool MatchesFileMask(std::string_view name, std::string_view mask);

// The page text of a file: the bytes up to the first zero byte, split into lines at CR LF,
// a lone CR or a lone LF, and joined again with CR LF after every line (the last one too).
// An empty file gives an empty text. Raises kelvane::Exception when the file cannot be read or
// is not a regular file.
std::string ReadPageText(const std::string& path);
// The same rules over bytes already in memory.
std::string PageTextOf(std::string_view bytes);

// The PDF name of a page file name (no folder): the first ".txt", letters in any case, becomes
// ".pdf"; later ones stay. The result is cut at a zero byte and to 100 characters.
std::string PdfNameOf(std::string_view fileName);

}  // namespace kelvane
