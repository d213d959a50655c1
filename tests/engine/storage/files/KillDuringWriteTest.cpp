// kill -9 at random points of the vellum tool's insert, delete, restructure and import-book:
// bench/crash.sh with 50 runs (1,000 when run by hand). Every table a kill leaves must open,
// verify clean and hold the records of before or after the command. The tool is the one built
// beside this test program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vellum {
namespace {

TEST(KillDuringWriteTest, FiftyKillsLeaveEveryTableWholeBeforeOrAfter) {
  const char* source = std::getenv("KELVANE_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "KELVANE_SOURCE_DIR names the source tree";
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::filesystem::path tool = self.parent_path() / "vellum";
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool << " is built with the tests";
  const std::string command = "bash '" + std::string(source) + "/bench/crash.sh' 50 '" +
                              tool.string() + "' >/dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a kill left a broken table (bench/crash.sh prints which)";
}

}  // namespace
}  // namespace vellum
