/*
 * Checks that a session finds open directories by path and counts their opens, trims and completes
 * its private directory, and matches passwords with regard to case. The last test shows that the
 * default session and the file registry depend on the engine being started.
 */
#include "engine/storage/session/DataSession.h"

#include <gtest/gtest.h>

#include "engine/storage/files/FileList.h"
#include "engine/support/EngineError.h"

namespace vellum {
namespace {

TEST(DataSession, DirectoriesAreReusedByPath) {
  TDataSession session;
  TDataDirectory& memory = session.OpenDirectory("Memory", "");
  // Case is ignored in this name and a blank path counts as none, so this open finds the in-memory
  // directory again and raises its count to 2.
  TDataDirectory& again = session.OpenDirectory("memory", "  ");
  EXPECT_EQ(&memory, &again);
  EXPECT_TRUE(memory.IsMemory());
  EXPECT_EQ(memory.OpenCount(), 2);
  TDataDirectory& disk = session.OpenDirectory("data", " /tmp/kelvane ");
  EXPECT_EQ(disk.Path(), "/tmp/kelvane/");
  // The path decides, not the name: "other" finds the directory opened as "data".
  EXPECT_EQ(&session.OpenDirectory("other", "/tmp/kelvane/"), &disk);
  TDataDirectory& working = session.OpenDirectory("plain", "");
  EXPECT_EQ(working.Path(), session.WorkingDirectory());
  EXPECT_EQ(session.DirectoryCount(), 3);
  // Two opens need two closes: the first leaves the count at 3.
  session.CloseDirectory(memory);
  EXPECT_EQ(session.DirectoryCount(), 3);
  session.CloseDirectory(memory);
  EXPECT_EQ(session.DirectoryCount(), 2);
}

TEST(DataSession, SettingsAndPasswords) {
  TDataSession session;
  EXPECT_EQ(session.LockRetryCount(), 15);
  EXPECT_EQ(session.LockWaitTime(), 100);
  EXPECT_EQ(session.ProgressSteps(), 20);
  session.SetPrivateDirectory("  /var/tmp  ");
  EXPECT_EQ(session.PrivateDirectory(), "/var/tmp/");
  session.SetPrivateDirectory("");
  EXPECT_EQ(session.PrivateDirectory(), session.WorkingDirectory());
  session.AddPassword("Secret");
  EXPECT_TRUE(session.HasPassword("Secret"));
  EXPECT_FALSE(session.HasPassword("secret"));
  session.RemovePassword("Secret");
  EXPECT_FALSE(session.HasPassword("Secret"));
}

TEST(DataSession, EngineStartMakesTheRegistryAndStopFreesIt) {
  // Gives a known start, whatever ran before in this process.
  StopEngine();
  EXPECT_FALSE(EngineStarted());
  try {
    DefaultDataSession();
    ADD_FAILURE() << "no engine, yet a default session";
  } catch (const EVellumEngineError& e) {
    EXPECT_EQ(e.ErrorCode, VELLUM_NOTINITIALIZED);
  }
  StartEngine();
  EXPECT_TRUE(EngineStarted());
  EXPECT_NE(FileList(), nullptr);
  StartEngine();  // a second start changes nothing
  StopEngine();
  EXPECT_EQ(FileList(), nullptr);
}

}  // namespace
}  // namespace vellum
