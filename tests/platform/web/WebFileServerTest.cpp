/*
 * Runs the static file server against a small real folder tree built anew for each fixture test,
 * and also checks the HTTP date helpers and the filling of template tags. Path rules are tested
 * through Open, which yields a descriptor, a size and a type; headers are tested through Get,
 * which sends one request through Serve and gathers the answer into a plain struct. On both routes
 * the test owns the descriptor it receives and closes it. A path that is refused stays refused
 * whatever headers come with it.
 */
#include "platform/web/WebFileServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "platform/web/WebForm.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// The served folder is files/, and secret.conf lies beside it, so a request that escapes the
// folder would return the text SECRET.
class WebFileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place with the name it created.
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
    // A link to a whole folder makes the last part of up/secret.conf an ordinary file, so looking
    // for a link only at the end of the path would let it through.
    fs::create_symlink(dir_, dir_ / "files/up");
    // A relative target counts from the folder of the link, here files/book.
    fs::create_symlink("pdf/a b.pdf", dir_ / "files/book/inside.pdf");
  }
  // remove_all deletes links without following them, so files/up, which points back at dir_, makes
  // no loop.
  void TearDown() override { fs::remove_all(dir_); }

  static void Write(const fs::path& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before a server opens it. An existing file is replaced, which the changed-file
    // check further down uses.
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path dir_;
};

TEST_F(WebFileServerTest, ServesFilesInsideAndRefusesEverythingElse) {
  const TWebFileServer server((dir_ / "files").string(), "windows-1252");
  struct Case {
    // A std::string so that the last row can hold a NUL: 9 + 1 + 4 = 14 bytes. Cut at the NUL by a
    // C call, that name would be the existing notes.TXT.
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
      // Zeroed and read one byte short of its size, so the text is terminated when it is turned
      // into a string below.
      char buffer[64] = {};
      const ssize_t got = read(fd, buffer, sizeof buffer - 1);
      // A failed read gives -1, which the cast turns into a huge number, so it cannot pass as the
      // size.
      EXPECT_EQ(static_cast<uint64_t>(got), size);
      EXPECT_EQ(std::string(buffer).find("SECRET"), std::string::npos);
      close(fd);
    }
  }
}

// One GET through Serve: status, body (the file's bytes for a whole-file answer) and headers.
struct TFileAnswer {
  bool served = false;
  int status = 0;
  std::string body;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  // Takes the first header with exactly this spelling, and "" when there is none. The cases below
  // rely on that to expect an absent Content-Range.
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "";
  }
};

TFileAnswer Get(const TWebFileServer& server, const std::string& relative,
                std::vector<std::pair<std::string, std::string>> headers) {
  TWebRequestData data;
  data.Method = "GET";
  data.RawPath = "/files/" + relative;
  data.Headers = std::move(headers);
  const TWebRequest request(std::move(data), "windows-1252");
  TWebResponse response("windows-1252");
  TFileAnswer answer;
  answer.served = server.Serve(relative, request, response);
  answer.status = response.StatusCode();
  answer.contentType = response.ContentType();
  answer.headers = response.Headers();
  // ReleaseFile hands the descriptor over, so it must be closed here. A negative value means that
  // there is no file to read and the body, possibly empty, is in Content.
  const int fd = response.ReleaseFile();
  if (fd >= 0) {
    answer.body.resize(response.FileSize());
    EXPECT_EQ(read(fd, answer.body.data(), answer.body.size()),
              static_cast<ssize_t>(answer.body.size()));
    close(fd);
  } else {
    answer.body = response.Content();
  }
  return answer;
}

TEST_F(WebFileServerTest, ValidatorsAnswer304AndRangesAnswer206) {
  const TWebFileServer server((dir_ / "files").string(), "windows-1252");
  const std::string file = "book/pdf/a b.pdf";  // "%PDF-1.4 page", 13 bytes
  const TFileAnswer whole = Get(server, file, {});
  ASSERT_TRUE(whole.served);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "%PDF-1.4 page");
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.Header("Cache-Control"), TWebFileServer::kCacheControl);
  const std::string tag = whole.Header("ETag");
  const std::string modified = whole.Header("Last-Modified");
  // The tag must start with its quote, not with W/: it has to be a strong one, because If-Range
  // below accepts no weak tag.
  ASSERT_EQ(tag.front(), '"');
  time_t stamp = 0;
  ASSERT_TRUE(ParseHttpDate(modified, stamp));
  struct stat info {};
  ASSERT_EQ(stat((dir_ / "files" / file).c_str(), &info), 0);
  // HTTP dates carry whole seconds, so only the seconds of the file time are compared.
  EXPECT_EQ(stamp, info.st_mtim.tv_sec);
  const std::string later = HttpDate(stamp + 60);
  const std::string earlier = HttpDate(stamp - 60);

  struct Case {
    // If-Range guards a range: only the current strong tag or the exact Last-Modified date lets it
    // through, otherwise the whole file is sent. If-None-Match is looser and takes the same tag
    // with W/ in front.
    std::vector<std::pair<std::string, std::string>> headers;
    // Offsets in the 13 bytes run from 0 to 12, both ends included. "-4" means the last four, 13 -
    // 4 = 9, so 9 to 12; "-40" is clipped to the start and "5-100" to the end. A start of 13 or a
    // suffix of zero selects no byte and gives 416, while a range that cannot be read is ignored
    // and gives 200.
    int status;
    std::string body;
    // Empty where the header must be absent. With 416 it names only the size, after an asterisk.
    std::string contentRange;
  } cases[] = {
      {{{"If-None-Match", tag}}, 304, "", ""},
      {{{"If-None-Match", "\"other\", W/" + tag}}, 304, "", ""},  // weak comparison
      {{{"If-None-Match", "*"}}, 304, "", ""},
      {{{"If-None-Match", "\"other\""}}, 200, "%PDF-1.4 page", ""},
      {{{"If-Modified-Since", modified}}, 304, "", ""},
      {{{"If-Modified-Since", later}}, 304, "", ""},
      {{{"If-Modified-Since", earlier}}, 200, "%PDF-1.4 page", ""},
      {{{"If-Modified-Since", "yesterday"}}, 200, "%PDF-1.4 page", ""},  // ignored
      // If-None-Match decides alone when both are sent.
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", later}}, 200, "%PDF-1.4 page", ""},
      {{{"Range", "bytes=0-3"}}, 206, "%PDF", "bytes 0-3/13"},
      {{{"Range", "bytes=9-"}}, 206, "page", "bytes 9-12/13"},
      {{{"Range", "bytes=-4"}}, 206, "page", "bytes 9-12/13"},
      {{{"Range", "bytes=-40"}}, 206, "%PDF-1.4 page", "bytes 0-12/13"},
      {{{"Range", "bytes=5-100"}}, 206, "1.4 page", "bytes 5-12/13"},
      {{{"Range", "BYTES=12-12"}}, 206, "e", "bytes 12-12/13"},
      {{{"Range", "bytes=13-"}}, 416, "Range Not Satisfiable\n", "bytes */13"},
      {{{"Range", "bytes=-0"}}, 416, "Range Not Satisfiable\n", "bytes */13"},
      {{{"Range", "bytes=0-1,4-5"}}, 200, "%PDF-1.4 page", ""},  // several: the whole file
      {{{"Range", "bytes=5-2"}}, 200, "%PDF-1.4 page", ""},      // malformed: ignored
      {{{"Range", "lines=1-2"}}, 200, "%PDF-1.4 page", ""},
      {{{"Range", "bytes=x-2"}}, 200, "%PDF-1.4 page", ""},
      {{{"Range", "bytes=0-3"}, {"If-Range", tag}}, 206, "%PDF", "bytes 0-3/13"},
      {{{"Range", "bytes=0-3"}, {"If-Range", modified}}, 206, "%PDF", "bytes 0-3/13"},
      {{{"Range", "bytes=0-3"}, {"If-Range", "\"changed\""}}, 200, "%PDF-1.4 page", ""},
      {{{"Range", "bytes=0-3"}, {"If-Range", "W/" + tag}}, 200, "%PDF-1.4 page", ""},
      {{{"Range", "bytes=0-3"}, {"If-Range", earlier}}, 200, "%PDF-1.4 page", ""},
      // A current copy wins over a range.
      {{{"Range", "bytes=0-3"}, {"If-None-Match", tag}}, 304, "", ""},
  };
  for (const Case& c : cases) {
    // Uses the first header as the label of the case, so each case needs at least one.
    const std::string what = c.headers.front().first + ": " + c.headers.front().second;
    const TFileAnswer answer = Get(server, file, c.headers);
    ASSERT_TRUE(answer.served) << what;
    EXPECT_EQ(answer.status, c.status) << what;
    EXPECT_EQ(answer.body, c.body) << what;
    EXPECT_EQ(answer.Header("Content-Range"), c.contentRange) << what;
    // The validators and the caching rule go out with each status, 304 and 416 included, so a
    // client can refresh what it holds.
    EXPECT_EQ(answer.Header("ETag"), tag) << what;
    EXPECT_EQ(answer.Header("Last-Modified"), modified) << what;
    EXPECT_EQ(answer.Header("Cache-Control"), TWebFileServer::kCacheControl) << what;
    // With 416 the body is a message and not the file, so the type of the file is not expected
    // there.
    if (c.status != 416) {
      EXPECT_EQ(answer.contentType, "application/pdf") << what;
    }
  }

  // A changed file has another tag, so the old one no longer answers 304.
  Write(dir_ / "files" / file, "%PDF-1.4 page, changed");
  // The rewrite can fall within the same second as the first write, so Last-Modified may stay
  // equal; only the tag is required to differ.
  const TFileAnswer changed = Get(server, file, {{"If-None-Match", tag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.Header("ETag"), tag);
  EXPECT_EQ(changed.body, "%PDF-1.4 page, changed");
  // Refused or missing files are left to the caller's 404, whatever the headers.
  EXPECT_FALSE(Get(server, "../secret.conf", {{"Range", "bytes=0-1"}}).served);
  // The asterisk matches any existing file, but a missing one must not turn into a 304.
  EXPECT_FALSE(Get(server, "missing.pdf", {{"If-None-Match", "*"}}).served);
}

TEST(HttpDate, WritesTheFixedFormAndReadsAllThree) {
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The obsolete forms differ in more than order: one has a two-digit year, where 94 must become
  // 1994, and the other pads the day with a second blank and names no zone. Blanks around the date
  // are ignored.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", " Sun, 06 Nov 1994 08:49:37 GMT "}) {
    time_t time = 0;
    EXPECT_TRUE(ParseHttpDate(text, time)) << text;
    EXPECT_EQ(time, 784111777) << text;
  }
  // Nothing may be missing and nothing may follow: no time, no weekday and trailing text are each
  // refused.
  for (const char* text :
       {"", "Sun, 06 Nov 1994", "06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT x"}) {
    time_t time = 0;
    EXPECT_FALSE(ParseHttpDate(text, time)) << text;
  }
}

TEST_F(WebFileServerTest, MissingFilesFolderServesNothing) {
  // Building a server for a folder that does not exist must not throw; the lack shows only when
  // Open returns false.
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
  // A known tag is replaced by its escaped value, whereas an unknown tag and one that is never
  // closed stay in the page as they are. The two URLs come out as / and /files/ although the
  // context sets neither.
  const std::string page = FillTemplateTags(
      "{%SessionID%}|{%TrackID%}|{%AppURL%}|{%FilesURL%}|{%AppName%}|{%Unknown%}|{%open", context,
      "TWebMainForm");
  EXPECT_EQ(page, "Abc123|7|/|/files/|A&lt;b&gt;|{%Unknown%}|{%open");
  // The order of the attributes matters beyond this test: the pattern in SessionIdOf of the server
  // tests expects id, name and value in just this sequence.
  const std::string fields = FillTemplateTags("{%FrameworkFields%}", context, "TWebMainForm");
  EXPECT_NE(fields.find("<input type=\"hidden\" id=\"WEB_SessionID\" name=\"WEB_SessionID\" "
                        "value=\"Abc123\">"),
            std::string::npos);
  EXPECT_NE(fields.find("name=\"WEB_TrackID\" value=\"7\""), std::string::npos);
}

TEST(TemplateTags, OtherTagsGoToTheHandlerEscapedAndTheFrameworksStayItsOwn) {
  TWebPageContext context;
  context.SessionId = "Abc123";
  const std::function<bool(const std::string&, std::string&)> onTag = [](const std::string& tag,
                                                                         std::string& value) {
    // Would the handler be asked for SessionID, its own text would win, since it also returns true
    // for that tag. Abc123 in the result shows that the framework fills its own tags first.
    if (tag == "SessionID") value = "never asked";
    if (tag != "Words" && tag != "SessionID") return false;
    if (tag == "Words") value = "\"a\" <b> & c";
    return true;
  };
  EXPECT_EQ(FillTemplateTags("{%Words%}|{%SessionID%}|{%Other%}", context, "F", &onTag),
            "&quot;a&quot; &lt;b&gt; &amp; c|Abc123|{%Other%}");
  // Calling an empty std::function throws, so a pointer to one must count as no handler, and the
  // tag stays.
  const std::function<bool(const std::string&, std::string&)> none;
  EXPECT_EQ(FillTemplateTags("{%Words%}", context, "F", &none), "{%Words%}");
}

}  // namespace
}  // namespace kelvane
