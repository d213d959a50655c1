// The pages of a book for the benchmarks that search its text: the book folder a program is
// given, the text of each page read whole into memory, and the line that says what was read.
//
// A book folder is what scripts/sample-book.sh and bench/make-book.py lay out: its *.txt
// files, found recursively, are the pages. A program that finds no folder, or no page in it,
// makes pages of its own and says so in the same line.
//
// Ownership: the caller owns the page vector it passes. Thread use: call from main, before the
// benchmarks run.
// Invariants:
//   1. Pages are read in the order of their paths, so two runs over one book see the same
//      pages in the same order.
//   2. A page's text is the file's bytes as they are (no newline or encoding conversion).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelvane {

// The book folder a program is given: its first argument (after benchmark::Initialize has
// taken the benchmark flags), else $KELVANE_BOOK_DIR; empty when neither names one.
inline std::string BookFolderArgument(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "";
  if (dir.empty() && std::getenv("KELVANE_BOOK_DIR")) dir = std::getenv("KELVANE_BOOK_DIR");
  return dir;
}

// Appends the text of every regular file below dir whose extension is .txt in any case to
// pages. Returns the source to print, "folder DIR". Throws std::filesystem::filesystem_error
// when dir cannot be walked.
inline std::string LoadBookFolder(const std::filesystem::path& dir,
                                  std::vector<std::string>& pages) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (ext == ".txt") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    pages.push_back(text.str());
  }
  return "folder " + dir.string();
}

// Prints "pages: N, M MB, from SOURCE" and returns the pages' total size in bytes.
inline size_t PrintBookPages(const std::vector<std::string>& pages, const std::string& source) {
  size_t bytes = 0;
  for (const auto& page : pages) bytes += page.size();
  std::printf("pages: %zu, %.2f MB, from %s\n", pages.size(), double(bytes) / 1e6, source.c_str());
  return bytes;
}

}  // namespace kelvane
