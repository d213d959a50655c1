/*
 * Checks how settings text becomes typed values, and what a server controller holds when no
 * settings file lies beside it. The settings tests load a path in a fresh temporary folder and
 * compare the fields, or expect an exception that points at the bad line. The controller test
 * builds a real controller and calls two of its handlers directly, without a request.
 */
#include "app/ModuleSettings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/KelvaneServerController.h"
#include "engine/components/VellumSession.h"
#include "platform/dataset/Exception.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

class ModuleSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/module-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Each call replaces the same file, so a test can write one text after another. The stream is a
  // temporary that closes at the end of its statement, so the text is on disk before the path is
  // returned.
  std::string Write(const std::string& text) {
    const fs::path path = dir_ / "KelvaneGuide.conf";
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  fs::path dir_;
};

TEST_F(ModuleSettingsTest, MissingFileGivesTheDefaults) {
  const TModuleSettings settings = LoadModuleSettings((dir_ / "none.conf").string());
  EXPECT_EQ(settings.GuidesHomeURL, "/");
  EXPECT_EQ(settings.BookEncoding, "windows-1252");
  EXPECT_EQ(settings.SessionTimeout, 10);
  // Zero here means the key was not given: a file that says SessionTimeoutSeconds=0 is refused, as
  // the bad lines below show.
  EXPECT_EQ(settings.SessionTimeoutSeconds, 0);
  EXPECT_EQ(settings.MaxSessions, -1);
  EXPECT_EQ(settings.SessionLockWaitMs, 10000);
  EXPECT_TRUE(settings.SharedBookImage);
  EXPECT_EQ(settings.MetricsAddresses, "");
}

TEST_F(ModuleSettingsTest, EveryKeyIsReadWithCommentsBlanksAndAnyLetterCase) {
  // CRLF and LF endings are mixed on purpose. The URL holds a second "=", so a line must be split
  // at its first one only, and the blanks around key and value must go.
  const TModuleSettings settings = LoadModuleSettings(
      Write("# guide settings\r\n\n  guideshomeurl = https://guides.example/?a=b \r\n"
            "BOOKENCODING=windows-1250\nSessionTimeout=0\nSessionTimeoutSeconds=5\n"
            "MaxSessions=0\nsharedbookimage=0\nsessionlockwaitms=250\n"
            "metricsaddresses = 127.0.0.1, 10.0.0.0/8 ::1\n"));
  EXPECT_EQ(settings.GuidesHomeURL, "https://guides.example/?a=b");
  EXPECT_EQ(settings.BookEncoding, "windows-1250");
  EXPECT_EQ(settings.SessionTimeout, 0);
  EXPECT_EQ(settings.SessionTimeoutSeconds, 5);
  // Zero is accepted as a value of its own, distinct from the default of -1.
  EXPECT_EQ(settings.MaxSessions, 0);
  EXPECT_EQ(settings.SessionLockWaitMs, 250);
  EXPECT_FALSE(settings.SharedBookImage);
  EXPECT_EQ(settings.MetricsAddresses, "127.0.0.1, 10.0.0.0/8 ::1");
}

TEST_F(ModuleSettingsTest, BadLinesNameTheFileAndLine) {
  // Several entries sit just outside a range, such as 601, 600001 and 1000001. The last one is a
  // network whose address has bits set beyond its prefix: /8 covers only the 10.
  const char* bad[] = {
      "Unknown=1",
      "GuidesHomeURL=",
      "GuidesHomeURL=/a\x01",
      "BookEncoding=UTF-8",
      "SessionTimeout=ten",
      "SessionTimeout=-1",
      "SessionTimeout=601",
      "SessionTimeoutSeconds=0",
      "MaxSessions=1000001",
      "no equals sign",
      "SharedBookImage=2",
      "SessionLockWaitMs=-1",
      "SessionLockWaitMs=600001",
      "MetricsAddresses=localhost",
      "MetricsAddresses=10.1.0.0/8",
  };
  for (const char* line : bad) {
    const std::string path = Write(std::string("# first\n") + line + "\n");
    try {
      LoadModuleSettings(path);
      ADD_FAILURE() << "accepted: " << line;
    } catch (const Exception& error) {
      EXPECT_NE(error.Message().find(path + ", line 2: "), std::string::npos) << error.Message();
    }
  }
}

TEST(KelvaneServerController, DesignedSettingsAndHandlers) {
  // The module folder of this test is the folder of the test program, which holds no
  // KelvaneGuide.conf: the designed values apply. The component unit starts before the
  // controller, as in the module, so the book image (of no pages here) is built.
  vellum::StartComponents();
  // Declared before the controller and so destroyed after it: the components stop only once the
  // controller is gone, even when an ASSERT leaves the test early.
  struct TStop {
    ~TStop() { vellum::StopComponents(); }
  } stop;
  TWebServerController controller;
  ASSERT_NE(controller.BookShelf(), nullptr);
  ASSERT_NE(controller.BookShelf()->Current(), nullptr);
  EXPECT_EQ(controller.BookShelf()->Current()->Pages(), 0);
  EXPECT_FALSE(fs::exists(controller.ModuleDirectory() + "KelvaneGuide.err"));
  ASSERT_FALSE(fs::exists(controller.ModuleDirectory() + "KelvaneGuide.conf"));
  EXPECT_EQ(controller.ModuleDirectory().back(), '/');
  EXPECT_EQ(controller.AppName, "MyApp");
  EXPECT_EQ(controller.ThreadPoolSize, 32);
  EXPECT_EQ(controller.SessionTimeout, 10);
  EXPECT_EQ(controller.CharSet, "windows-1252");
  EXPECT_EQ(controller.ExceptionDisplayMode, TWebShowMessageMode::smAlert);
  EXPECT_EQ(controller.Log, TWebLogOption::loNone);
  EXPECT_EQ(controller.SessionTrackingMethod, TSessionTrackingMethod::tmURL);
  EXPECT_EQ(controller.Version, "9.0.42");
  ASSERT_TRUE(controller.OnCreate && controller.OnNewSession && controller.OnBeforeDispatch &&
              controller.OnBackButton);
  controller.OnCreate(controller);
  EXPECT_EQ(controller.CacheDir, "d:\\temp\\gbcache");

  // Outside a request there is no current session to end; the handler still answers for it.
  bool handled = false;
  // Both flags start at the opposite of what is expected, so the checks pass only if the handler
  // sets them.
  bool execute = true;
  controller.OnBackButton(1, 2, "TWebMainForm", handled, execute);
  EXPECT_TRUE(handled);
  EXPECT_FALSE(execute);
}

}  // namespace
}  // namespace kelvane
