// The folder watch's names of changed entries: the entries a change named, or no names where
// the change may have altered the tree's folders (the shelf then walks the whole folder).
#include "app/BookWatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "ModuleFolder.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

class BookWatchTest : public testing::TModuleFolderTest {};

TEST_F(BookWatchTest, TheNamesOfAChangeAreTheEntriesItWrote) {
  using TNames = std::optional<std::vector<std::string>>;
  struct TCase {
    const char* what;
    std::function<void()> change;
    TNames names;  // nullopt: no names
  };
  const TCase cases[] = {
      {"a page written in place",
       [&] { std::ofstream(PagePath("a.txt"), std::ios::trunc) << "new text\n"; },
       std::vector<std::string>{"a.txt"}},
      {"a page written under another name and renamed into place",
       [&] { Page("sub/b.txt", "new text\n"); },
       std::vector<std::string>{"sub/b.txt", "sub/b.txt.part"}},
      {"pages of two folders",
       [&] {
         Page("a.txt", "one\n");
         std::ofstream(PagePath("sub/deeper/c.txt"), std::ios::app) << "more\n";
       },
       std::vector<std::string>{"a.txt", "a.txt.part", "sub/deeper/c.txt"}},
      {"a page removed", [&] { fs::remove(PagePath("sub/b.txt")); },
       std::vector<std::string>{"sub/b.txt"}},
      {"a link made (the shelf decides what it leads to)",
       [&] { fs::create_symlink(PagePath("sub"), PagePath("l.txt")); },
       std::vector<std::string>{"l.txt"}},
      {"only the module's own error file",
       [&] { std::ofstream(module_ + "KelvaneGuide.err", std::ios::app) << "a line\n"; },
       std::vector<std::string>{}},
      {"a folder made", [&] { fs::create_directories(PagePath("new")); }, std::nullopt},
      {"a folder removed", [&] { fs::remove_all(PagePath("sub/deeper")); }, std::nullopt},
      {"a folder renamed", [&] { fs::rename(PagePath("sub"), PagePath("bus")); }, std::nullopt},
      {"the book folder's mode", [&] { fs::permissions(PagePath(""), fs::perms::owner_all); },
       std::nullopt},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.what);
    fs::remove_all(fs::path(module_) / "files");
    Page("a.txt", "a\n");
    Page("sub/b.txt", "b\n");
    Page("sub/deeper/c.txt", "c\n");
    TBookWatch watch(module_);
    watch.Arm();
    ASSERT_TRUE(watch.Watching()) << "inotify is needed";
    test.change();
    std::vector<std::string> names;
    const bool named = watch.TakeFileChanges(names);
    EXPECT_EQ(named ? TNames(names) : std::nullopt, test.names);
    if (!named) {
      EXPECT_TRUE(watch.Changed());  // it stays reported until the watch is armed again
      continue;
    }
    // Taken: the watch goes on from here, and names the next change alone.
    EXPECT_FALSE(watch.Changed());
    std::ofstream(PagePath("a.txt"), std::ios::app) << "later\n";
    EXPECT_TRUE(watch.TakeFileChanges(names));
    EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
  }
}

// A folder that two paths of the tree lead to names no one path: its changes are unnamed.
TEST_F(BookWatchTest, AFolderTwoPathsLeadToNamesNothing) {
  Page("sub/b.txt", "b\n");
  fs::create_directory_symlink(PagePath("sub"), PagePath("alias"));
  TBookWatch watch(module_);
  watch.Arm();
  ASSERT_TRUE(watch.Watching());
  Page("sub/b.txt", "changed\n");
  std::vector<std::string> names;
  EXPECT_FALSE(watch.TakeFileChanges(names));
  EXPECT_TRUE(watch.Changed());
}

}  // namespace
}  // namespace kelvane
