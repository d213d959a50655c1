// Writes that never lie: with faults injected into the tool's system calls (the fault injector,
// FaultShim.c, loaded with LD_PRELOAD), no failure is reported as success and no table is left
// mixed; what a killed command leaves, the next command settles and says so; tables are built
// beside themselves with owner-only files, and nothing goes to $TMPDIR.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ToolRun.h"

namespace {

using namespace kelvane::tooltest;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class DurableWritesTest : public TToolTest {
 protected:
  void SetUp() override {
    TToolTest::SetUp();
    fs::create_directories(dir_ / "tmp");
  }
  // A TMPDIR of the test's own, which must stay empty.
  std::string TmpDir() const { return "TMPDIR=" + Quote((dir_ / "tmp").string()); }
  // The environment of a run under the injector: the N-th call of the kinds `ops` (all kinds
  // when empty) takes `action`.
  std::string Fault(int n, const std::string& action, const std::string& ops = "") const {
    // An instrumented tool (AddressSanitizer) runs with the injector loaded before its runtime.
    return TmpDir() + " ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" +
           " LD_PRELOAD=" + Quote(FAULT_SHIM_PATH) + " VELLUM_FAULT_AT=" + std::to_string(n) +
           " VELLUM_FAULT_ACTION=" + action + (ops.empty() ? "" : " VELLUM_FAULT_OPS=" + ops);
  }
  // The items definition with one more field, which a restructuring copies the table for.
  void WriteWiderDefinition() {
    nlohmann::json definition = ItemsDefinition();
    definition["fields"].push_back({{"name", "extra"}, {"type", "integer"}});
    WriteFile(dir_ / "more.json", definition.dump());
  }
  // The files of the test's folder, its own inputs and the run's streams aside.
  std::vector<std::string> TableFiles() const {
    std::vector<std::string> names;
    for (const auto& [name, hash] : Snapshot())
      if (name.find(".json") == std::string::npos && name.rfind("book", 0) != 0 && name != "tmp")
        names.push_back(name);
    return names;
  }
};

// The sweep over every call of every writing command (bench/faults.sh); here every third
// call and the last few of each command, with every call under `bench/faults.sh` itself.
TEST_F(DurableWritesTest, FaultsAtTheCallsOfEveryWritingCommandLeaveBeforeOrAfterAndSaySo) {
#if defined(__SANITIZE_ADDRESS__)
  const int every = 9;  // the instrumented tool is several times slower
#else
  const int every = 3;
#endif
  const fs::path tool = VELLUM_TOOL_PATH;
  const std::string command =
      "bash " + Quote(std::string(KELVANE_SOURCE_PATH) + "/bench/faults.sh") + " --every " +
      std::to_string(every) + " " + Quote(tool.string()) + " " + Quote(FAULT_SHIM_PATH) + " > " +
      Quote((dir_ / "out").string()) + " 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(dir_ / "out");
  EXPECT_THAT(ReadFile(dir_ / "out"), HasSubstr("broken runs: 0"));
}

TEST_F(DurableWritesTest, AKilledWriteIsRolledBackByTheNextCommandWhichSaysSo) {
  CreateItems(30);
  const auto before = Snapshot();
  // Killed before its third flush: the journal holds the originals, the files are half new.
  TRun run =
      Run({"insert", ".", "items"}, "{\"code\": 500}\n{\"code\": 501}\n", Fault(3, "kill", "sync"));
  EXPECT_EQ(run.status, 137) << run.err;
  EXPECT_TRUE(fs::exists(dir_ / "items.JNL"));
  run = Run({"count", ".", "items"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "30\n");
  EXPECT_EQ(run.err,
            "vellum: table \"items\": rolled back the write of a command that did not finish (the "
            "table is as it was before that command)\n");
  EXPECT_EQ(Snapshot(), before);
  // Settled once: the next command says nothing.
  EXPECT_EQ(Run({"count", ".", "items"}).err, "");
}

TEST_F(DurableWritesTest, WorkFoldersOfEarlierVersionsAreRemovedOnceTheirProcessIsGone) {
  CreateItems(3);
  // pid 1 lives (the folder stays); no process has pid 2^22 + 1 (past the system's limit).
  WriteFile(dir_ / ".vellum-work-items-1" / "items.DAT", "copy");
  WriteFile(dir_ / ".vellum-work-items-4194305" / "items.DAT", "copy");
  WriteFile(dir_ / ".vellum-work-other-4194305" / "other.DAT", "copy");
  const TRun run = Run({"count", ".", "items"});
  EXPECT_EQ(run.out, "3\n");
  EXPECT_EQ(run.err,
            "vellum: table \"items\": removed the work folder .vellum-work-items-4194305 that a "
            "stopped command of an earlier version left\n");
  EXPECT_TRUE(fs::exists(dir_ / ".vellum-work-items-1"));
  EXPECT_FALSE(fs::exists(dir_ / ".vellum-work-items-4194305"));
  EXPECT_TRUE(fs::exists(dir_ / ".vellum-work-other-4194305"));
}

TEST_F(DurableWritesTest, AFailedWriteKeepsTheReasonAndThePathAndChangesNothing) {
  CreateItems(30);
  const auto before = Snapshot();
  struct TCase {
    const char* action;
    const char* reason;
  };
  for (const TCase& c :
       {TCase{"EIO", "Input/output error"}, TCase{"ENOSPC", "No space left on device"}}) {
    SCOPED_TRACE(c.action);
    // The first write to a table file after the journal's own.
    const TRun run = Run({"insert", ".", "items"}, "{\"code\": 500, \"note\": \"more words\"}\n",
                         Fault(4, c.action, "write"));
    ExpectFailure(run, std::string("Error writing to the table 'items': ") + c.reason + " (" +
                           (dir_ / "items.").string());
    EXPECT_THAT(run.err, HasSubstr("(nothing was inserted)"));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Snapshot(), before);
  }
  // A restructuring that meets a full disk says so, and asks nobody to accept a loss.
  WriteWiderDefinition();
  const auto unchanged = Snapshot();
  for (int n : {2, 9, 16}) {  // of its 19 writes
    SCOPED_TRACE(n);
    const TRun run =
        Run({"restructure", ".", "items", "more.json"}, "", Fault(n, "ENOSPC", "write"));
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("No space left on device"));
    EXPECT_THAT(run.err, Not(HasSubstr("data loss")));
    EXPECT_EQ(Snapshot(), unchanged);
  }
  EXPECT_EQ(Run({"restructure", ".", "items", "more.json"}).status, 0);
}

TEST_F(DurableWritesTest, ACopyIsBuiltBesideTheTableWithOwnerOnlyFiles) {
  CreateItems(40);
  // A new field forces a copy; the build is stopped at its first mode change, just before its
  // commit, when every new file is complete.
  WriteWiderDefinition();
  const auto before = Snapshot();
  TRun run = Run({"restructure", ".", "items", "more.json"}, "", Fault(1, "kill", "chmod"));
  EXPECT_EQ(run.status, 137) << run.err;
  for (const char* extension : {".DAT", ".IDX", ".BLB"}) {
    struct stat status {};
    const fs::path file = dir_ / (std::string(".items.new") + extension);
    ASSERT_EQ(::stat(file.c_str(), &status), 0) << file;
    EXPECT_EQ(status.st_mode & 0777, 0600u) << file;
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  run = Run({"verify", ".", "items"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.err, HasSubstr("removed the files of a restructure, import or creation"));
  EXPECT_EQ(Snapshot(), before);

  // Completed, the new files take the mode of those they replace, and the old ones are kept.
  fs::permissions(dir_ / "items.DAT", fs::perms(0640));
  run = Run({"restructure", ".", "items", "more.json"}, "", TmpDir());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "restructured (records copied)\n");
  EXPECT_EQ(fs::status(dir_ / "items.DAT").permissions(), fs::perms(0640));
  EXPECT_EQ(TableFiles(), (std::vector<std::string>{"items.BBK", "items.BLB", "items.DAT",
                                                    "items.DBK", "items.IBK", "items.IDX"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(DurableWritesTest, AKilledImportIsRemovedOrFinishedByTheNextCommand) {
  for (int i = 1; i <= 5; ++i)
    WriteFile(dir_ / "book" / ("p" + std::to_string(i) + ".txt"), "page " + std::to_string(i));
  // Before its commit record: no table, and a second import goes ahead.
  TRun run = Run({"import-book", ".", "pages", "book"}, "", Fault(1, "kill", "chmod"));
  EXPECT_EQ(run.status, 137) << run.err;
  EXPECT_TRUE(fs::exists(dir_ / "pages.JNL"));
  EXPECT_FALSE(fs::exists(dir_ / "pages.DAT"));
  run = Run({"import-book", ".", "pages", "book"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("removed the files of a restructure, import or creation"));
  EXPECT_EQ(run.out, "5 pages imported\n");
  EXPECT_EQ(TableFiles(), (std::vector<std::string>{"pages.BLB", "pages.DAT", "pages.IDX"}));

  // After it, between the moves of its files: the next command finishes the import.
  run = Run({"import-book", ".", "guide", "book"}, "", Fault(2, "kill", "link"));
  EXPECT_EQ(run.status, 137) << run.err;
  run = Run({"count", ".", "guide"});
  EXPECT_EQ(run.out, "5\n");
  EXPECT_THAT(run.err, HasSubstr("finished a restructure or import that had completed"));
  EXPECT_EQ(Run({"verify", ".", "guide"}).status, 0);
  // An import onto an existing table is refused before anything is made.
  run = Run({"import-book", ".", "guide", "book"});
  ExpectFailure(run, "13060");
  EXPECT_FALSE(fs::exists(dir_ / "guide.JNL"));
}

}  // namespace
