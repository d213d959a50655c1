#include "platform/web/WebFileServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/web/WebForm.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

class WebFileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/webfiles-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "files/book/pdf");
    Write(dir_ / "files/book/pdf/a b.pdf", "%PDF-1.4 page");
    Write(dir_ / "files/book/pdf/caf\xC3\xA9.pdf", "%PDF-1.4 cafe");
    Write(dir_ / "files/notes.TXT", "notes");
    Write(dir_ / "secret.conf", "SECRET");
    fs::create_symlink(dir_ / "secret.conf", dir_ / "files/out.txt");
    fs::create_symlink("../secret.conf", dir_ / "files/book/rel-out.txt");
    fs::create_symlink(dir_, dir_ / "files/up");
    fs::create_symlink("pdf/a b.pdf", dir_ / "files/book/inside.pdf");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path dir_;
};

TEST_F(WebFileServerTest, ServesFilesInsideAndRefusesEverythingElse) {
  const TWebFileServer server((dir_ / "files").string(), "windows-1252");
  struct Case {
    std::string relative;  // already percent-decoded, as the framework hands it over
    bool served;
    const char* contentType;
  };
  const Case cases[] = {
      {"book/pdf/a b.pdf", true, "application/pdf"},
      {"book/pdf/caf\xC3\xA9.pdf", true, "application/pdf"},
      {"notes.TXT", true, "text/plain; charset=windows-1252"},
      {"book/inside.pdf", true, "application/pdf"},  // a link that stays inside
      {"../secret.conf", false, ""},
      {"book/../../secret.conf", false, ""},
      {"book/./pdf/a b.pdf", false, ""},
      {"./notes.TXT", false, ""},
      {"book//pdf/a b.pdf", false, ""},
      {"/etc/passwd", false, ""},
      {dir_.string() + "/secret.conf", false, ""},
      {"out.txt", false, ""},           // a link to a file outside
      {"book/rel-out.txt", false, ""},  // a relative link out
      {"up/secret.conf", false, ""},    // through a linked folder outside
      {"book", false, ""},              // folders are not listed
      {"book/", false, ""},
      {"", false, ""},
      {"missing.pdf", false, ""},
      {std::string("notes.TXT\0.pdf", 14), false, ""},
  };
  for (const Case& c : cases) {
    int fd = -1;
    uint64_t size = 0;
    std::string type;
    const bool served = server.Open(c.relative, fd, size, type);
    EXPECT_EQ(served, c.served) << c.relative;
    if (served) {
      EXPECT_EQ(type, c.contentType) << c.relative;
      char buffer[64] = {};
      const ssize_t got = read(fd, buffer, sizeof buffer - 1);
      EXPECT_EQ(static_cast<uint64_t>(got), size);
      EXPECT_EQ(std::string(buffer).find("SECRET"), std::string::npos);
      close(fd);
    }
  }
}

TEST_F(WebFileServerTest, MissingFilesFolderServesNothing) {
  const TWebFileServer server((dir_ / "nothing").string(), "windows-1252");
  int fd = -1;
  uint64_t size = 0;
  std::string type;
  EXPECT_FALSE(server.Open("book/pdf/a b.pdf", fd, size, type));
}

TEST(TemplateTags, FrameworkTagsAreFilledAndEscapedOthersKept) {
  TWebPageContext context;
  context.SessionId = "Abc123";
  context.TrackID = 7;
  context.CharSet = "windows-1252";
  context.AppName = "A<b>";
  const std::string page = FillTemplateTags(
      "{%SessionID%}|{%TrackID%}|{%AppURL%}|{%FilesURL%}|{%AppName%}|{%Unknown%}|{%open", context,
      "TWebMainForm");
  EXPECT_EQ(page, "Abc123|7|/|/files/|A&lt;b&gt;|{%Unknown%}|{%open");
  const std::string fields = FillTemplateTags("{%FrameworkFields%}", context, "TWebMainForm");
  EXPECT_NE(fields.find("<input type=\"hidden\" id=\"WEB_SessionID\" name=\"WEB_SessionID\" "
                        "value=\"Abc123\">"),
            std::string::npos);
  EXPECT_NE(fields.find("name=\"WEB_TrackID\" value=\"7\""), std::string::npos);
}

}  // namespace
}  // namespace kelvane
