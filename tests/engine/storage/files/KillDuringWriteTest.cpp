// kill -9 at every commit step and at random points of the vellum tool's writing commands
// (insert, CSV and encrypted too, delete, restructure, reindex, import-book): bench/crash.sh
// with 50 random runs (1,000 when run by hand). Every table a kill leaves must open, verify
// clean and hold the records of before or after the command, with nothing left beside it. The
// tool and the fault injector are the ones built beside this test program.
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
  const std::filesystem::path shim = self.parent_path() / "libvellum_fault_shim.so";
  ASSERT_TRUE(std::filesystem::exists(shim)) << shim << " is built with the tests";
  const std::string command = "bash '" + std::string(source) + "/bench/crash.sh' 50 '" +
                              tool.string() + "' '" + shim.string() + "' >/dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a kill left a broken table (bench/crash.sh prints which)";
}

}  // namespace
}  // namespace vellum
