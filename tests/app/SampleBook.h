// The sample book for the guide's tests: the pages scripts/site.sh makes when they are there,
// otherwise the same manual's text laid out the same way, one page per PDF page.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kelvane::testing {

// The sample book's page folder: $KELVANE_SAMPLE_BOOK, or the sample-book folder that
// scripts/site.sh makes in the build tree; empty when there is none.
inline std::filesystem::path SampleBookPages() {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  if (const char* dir = std::getenv("KELVANE_SAMPLE_BOOK")) candidates.emplace_back(dir);
  const fs::path tree = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  candidates.push_back(tree / "sample-book");
  candidates.push_back(tree.parent_path() / "sample-book");  // from build/asan or build/tsan
  for (const fs::path& dir : candidates)
    if (fs::is_directory(dir / "txt")) return dir / "txt";
  return {};
}

// Puts the sample book's pages into `folder` (made if missing): a link to the made sample book,
// or else Debian's reference manual (package debian-reference-en) through pdftotext, split at
// its page breaks into page-001.txt, page-002.txt, ... as scripts/sample-book.sh names them.
// The number of pages, 0 when neither is there.
inline int LaySampleBook(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder.parent_path());
  if (const fs::path made = SampleBookPages(); !made.empty()) {
    fs::create_directory_symlink(made, folder);
    int pages = 0;
    for (const auto& entry : fs::directory_iterator(made))
      pages += entry.path().extension() == ".txt" ? 1 : 0;
    return pages;
  }
  const std::string source = "/usr/share/debian-reference/debian-reference.en.pdf";
  if (!fs::exists(source)) return 0;
  fs::create_directories(folder);
  const fs::path text = folder.parent_path() / "sample.txt";
  const std::string command = "pdftotext -enc Latin1 '" + source + "' '" + text.string() + "'";
  if (std::system(command.c_str()) != 0) return 0;
  std::ifstream in(text, std::ios::binary);
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string all = whole.str();
  int page = 0;
  for (size_t start = 0; start < all.size();) {
    const size_t end = std::min(all.find('\f', start), all.size());
    char name[32];
    std::snprintf(name, sizeof name, "page-%03d.txt", ++page);
    std::ofstream(folder / name, std::ios::binary) << all.substr(start, end - start);
    start = end + 1;
  }
  fs::remove(text);
  return page;
}

}  // namespace kelvane::testing
