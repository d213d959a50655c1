/*
 * Checks how a book's folder becomes pages: which files are listed and in what order, how masks
 * match, how page bytes become text and how PDF names are formed. Tests on real files share a
 * fixture that lays them in a fresh temporary folder and removes it afterwards. The other tests
 * compare given inputs with expected results, without touching the disk.
 */
#include "app/BookFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/dataset/Exception.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

class BookFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the pattern must be a writable array and
    // root_ is set only after the call.
    char pattern[] = "/tmp/kelvane-book-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    std::error_code ignored;
    // Each entry gets its permissions back before the iterator steps into it, so a folder that a
    // test locked can be listed and removed.
    for (auto& entry : fs::recursive_directory_iterator(root_, ignored))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_);
  }
  void Write(const std::string& relative, const std::string& bytes) {
    const fs::path path = fs::path(root_) / relative;
    fs::create_directories(path.parent_path());
    // Binary mode keeps line ends as given, and the temporary stream closes with the statement, so
    // the file is complete before it is read.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::vector<std::string> Found(const std::string& mask = "*.txt") {
    std::vector<std::string> files;
    FindBookFiles(files, root_, mask);
    for (std::string& file : files) file = file.substr(root_.size() + 1);
    return files;
  }
  std::string root_;
};

TEST_F(BookFolder, FilesBeforeSubfoldersEachInNameOrder) {
  Write("b.txt", "");
  Write("A.TXT", "");
  Write("a.txt.b.txt", "");
  Write("notes.pdf", "");
  Write(".hidden.txt", "");
  Write("z/1.txt", "");
  Write("chapter/2.txt", "");
  Write("chapter/deep/3.txt", "");
  Write(".old/gone.txt", "");
  // A file whose name starts with a dot is a page, but the folder .old is skipped with its
  // contents.
  EXPECT_EQ(Found(), (std::vector<std::string>{".hidden.txt", "A.TXT", "a.txt.b.txt", "b.txt",
                                               "chapter/2.txt", "chapter/deep/3.txt", "z/1.txt"}));
}

TEST_F(BookFolder, MissingFolderIsEmptyUnreadableFolderRaises) {
  std::vector<std::string> files;
  FindBookFiles(files, root_ + "/nothing/here", "*.txt");
  EXPECT_TRUE(files.empty());
  if (geteuid() == 0) GTEST_SKIP() << "root lists any folder";
  Write("locked/page.txt", "x");
  fs::permissions(fs::path(root_) / "locked", fs::perms::none);
  EXPECT_THROW(Found(), Exception);
}

TEST_F(BookFolder, LinksAreFollowedButNeverInACircle) {
  // Only a folder already on the current path is refused, so page.txt is listed twice, once under
  // each folder name.
  Write("real/page.txt", "x");
  fs::create_directory_symlink(fs::path(root_) / "real", fs::path(root_) / "linked");
  fs::create_directory_symlink(fs::path(root_), fs::path(root_) / "real" / "up");
  // "up" leads back to the book folder, which is on the path already: not entered again.
  EXPECT_EQ(Found(), (std::vector<std::string>{"linked/page.txt", "real/page.txt"}));
}

// A link out of the book is no page, however it gets out (absolute, relative, through a folder
// link or a chain of links); links that stay inside are followed, and a book folder that is
// itself a link is its target.
TEST_F(BookFolder, LinksOutOfTheBookAreNoPages) {
  const fs::path top(root_);
  Write("outside/secret.txt", "secret");
  Write("outside/dir/p.txt", "x");
  Write("book/in.txt", "x");
  Write("book/sub/deep.txt", "x");
  fs::create_symlink("../outside/secret.txt", top / "book/relative-out.txt");
  fs::create_symlink(top / "outside/secret.txt", top / "book/absolute-out.txt");
  fs::create_directory_symlink(top / "outside/dir", top / "book/folder-out");
  fs::create_symlink("../../outside/secret.txt", top / "book/sub/up-out.txt");
  // hop.txt points to a name inside the book; only following chain.txt as well shows that it ends
  // outside.
  fs::create_symlink("chain.txt", top / "book/hop.txt");
  fs::create_symlink("../outside/secret.txt", top / "book/chain.txt");
  fs::create_symlink("nowhere.txt", top / "book/dangling.txt");
  fs::create_symlink("in.txt", top / "book/inner.txt");
  fs::create_symlink("../in.txt", top / "book/sub/up-in.txt");
  fs::create_directory_symlink(top / "book/sub", top / "book/sub-link");
  const std::vector<std::string> pages = {
      "in.txt",        "inner.txt",         "sub/deep.txt",
      "sub/up-in.txt", "sub-link/deep.txt", "sub-link/up-in.txt"};
  // The second round opens the same folder through a link. sub-link has an absolute target under
  // book, so it counts as inside only if the book folder is resolved too.
  for (const char* folder : {"book", "book-link"}) {
    if (std::string(folder) == "book-link")
      fs::create_directory_symlink(top / "book", top / folder);
    std::vector<std::string> files;
    FindBookFiles(files, root_ + "/" + folder, "*.txt");
    // The 2 covers the slashes before and after folder: for book, 24 + 4 + 2 = 30 characters are
    // cut. The found paths must keep the folder name as passed, not the link's target.
    for (std::string& file : files) file = file.substr(root_.size() + std::strlen(folder) + 2);
    EXPECT_EQ(files, pages) << folder;
  }
}

TEST(BookFiles, MaskMatching) {
  const struct {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"page.txt", "*.txt", true},
      {"PAGE.TXT", "*.txt", true},
      {"page.txt.bak", "*.txt", false},
      {".txt", "*.txt", true},
      {"pagetxt", "*.txt", false},
      {"a.b.txt", "*.txt", true},
      {"page1.txt", "page?.txt", true},
      {"page12.txt", "page?.txt", false},
      {"x", "*", true},
      {"", "*", true},
      {"abc", "a*b*c", true},
      {"abxbc", "a*b*c", true},
      {"ab", "a*b*c", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesFileMask(c.name, c.mask), c.match) << c.name << " " << c.mask;
}

// CR, LF and CR LF each end one line, but LF CR is two ends, so a, LF, CR, b gains an empty line.
TEST(BookFiles, PageTextLinesEndWithCrLf) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"one", "one\r\n"},
      {"one\ntwo\n", "one\r\ntwo\r\n"},
      {"one\rtwo", "one\r\ntwo\r\n"},
      {"one\r\ntwo\r\n", "one\r\ntwo\r\n"},
      {"a\n\nb", "a\r\n\r\nb\r\n"},
      {"a\r\rb", "a\r\n\r\nb\r\n"},
      {"a\n\rb", "a\r\n\r\nb\r\n"},
      {std::string("before\0after", 12), "before\r\n"},
      {std::string("\0x", 2), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PageTextOf(c.bytes), c.text);
}

TEST_F(BookFolder, ReadPageTextStopsAtZeroAndRaisesForMissingAndNonRegularFiles) {
  // The length 19 counts the embedded zero, where a plain literal would stop. The unfinished line
  // before that zero still gets its CR LF.
  Write("p.txt", std::string("line\rnext\0junk\nmore", 19));
  EXPECT_EQ(ReadPageText(root_ + "/p.txt"), "line\r\nnext\r\n");
  EXPECT_THROW(ReadPageText(root_ + "/missing.txt"), Exception);
  // A FIFO without a writer would block the book load for ever; it raises at once.
  ASSERT_EQ(mkfifo((root_ + "/fifo.txt").c_str(), 0600), 0);
  try {
    ReadPageText(root_ + "/fifo.txt");
    ADD_FAILURE() << "a FIFO was read as a page";
  } catch (const Exception& error) {
    EXPECT_NE(std::string(error.what()).find("fifo.txt: it is not a regular file"),
              std::string::npos)
        << error.what();
  }
}

TEST(BookFiles, PdfNames) {
  EXPECT_EQ(PdfNameOf("Page.TXT"), "Page.pdf");
  // The first .txt is replaced even when it is not the ending; the later one stays.
  EXPECT_EQ(PdfNameOf("a.txt.b.txt"), "a.pdf.b.txt");
  EXPECT_EQ(PdfNameOf("O'Neil.txt"), "O'Neil.pdf");
  EXPECT_EQ(PdfNameOf("readme"), "readme");
  // The name is cut to 100 characters, which here leaves no room for the extension.
  EXPECT_EQ(PdfNameOf(std::string(120, 'x') + ".txt"), std::string(100, 'x'));
  EXPECT_EQ(PdfNameOf(std::string("ab\0c.txt", 8)), "ab");
}

}  // namespace
}  // namespace kelvane
