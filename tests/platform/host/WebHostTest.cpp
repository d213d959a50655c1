// Starts the real web host over a temporary module folder and checks what a browser and a
// hostile client see.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "HostProcess.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

// Runs the host as a separate process and judges it by its HTTP answers, exit status, stderr and
// error file. The fixture's tests call Start, then send whole requests and read the session id and
// page number back out of the served markup to follow a session from one request to the next.
// Tests of a failing start or a bad command line make their own process instead and wait for it to
// end by itself. Changes to the module folder come before the host that should see them.
const std::regex kSessionInput(
    "<input type=\"hidden\" id=\"WEB_SessionID\" name=\"WEB_SessionID\" "
    "value=\"([A-Za-z][A-Za-z0-9]{15,})\">");

// An id counts if it is a letter followed by at least 15 letters or digits. Any other form gives
// an empty string, which the tests take as no session.
std::string SessionIdOf(const THttpAnswer& page) {
  std::smatch match;
  return std::regex_search(page.body, match, kSessionInput) ? match[1].str() : "";
}

// A page without the field gives -1, which cannot be mistaken for a number the host served, as the
// pattern takes digits alone.
int TrackIdOf(const THttpAnswer& page) {
  std::smatch match;
  static const std::regex track("name=\"WEB_TrackID\" value=\"([0-9]+)\"");
  return std::regex_search(page.body, match, track) ? std::stoi(match[1].str()) : -1;
}

class WebHostTest : public ::testing::Test {
 protected:
  // The default home URL is the one the redirect test expects. The body limit is 64 KiB, which the
  // chunked test passes on purpose. Start may be called again in one test once host_ has been
  // reset.
  void Start(const std::string& conf = "GuidesHomeURL=http://guides.example/home\n") {
    folder_.WriteConf(conf);
    host_ = std::make_unique<THostProcess>(
        std::vector<std::string>{"--module", folder_.Module().string(), "--listen", "127.0.0.1:0",
                                 "--max-body", "65536"},
        folder_.Dir());
    ASSERT_GT(host_->Port(), 0) << "no listening line; stderr: " << host_->Stderr();
  }
  int Port() const { return host_->Port(); }

  // Every host is stopped cleanly, so that the sanitizer build checks it for leaks at exit.
  void TearDown() override {
    // host_ is null when a test ran its own process or has already stopped and reset this one.
    if (!host_) return;
    const int status = host_->Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the host did not stop cleanly; stderr: " << host_->Stderr();
  }

  // Declared before host_ and so destroyed after it: the folder outlives the process that works in
  // it.
  TModuleFolder folder_;
  std::unique_ptr<THostProcess> host_;
};

TEST_F(WebHostTest, MainPageStartsASessionPerVisit) {
  Start();
  const THttpAnswer first = Get(Port(), "/");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.headers.at("content-type"), "text/html; charset=windows-1252");
  EXPECT_EQ(first.headers.at("x-content-type-options"), "nosniff");
  EXPECT_NE(first.body.find("function (fileName)"), std::string::npos);
  EXPECT_NE(first.body.find("OpenPdfByFileName"), std::string::npos);
  const std::string id1 = SessionIdOf(first);
  // A visit without an id starts a session of its own, so the two ids must differ.
  const std::string id2 = SessionIdOf(Get(Port(), "/"));
  ASSERT_FALSE(id1.empty()) << first.body.substr(0, 2000);
  ASSERT_FALSE(id2.empty());
  EXPECT_NE(id1, id2);
  EXPECT_EQ(first.body.find("{%"), std::string::npos) << "a framework tag was left unfilled";

  // The same session's page again (a plain submit) is served with the next sequence number.
  const THttpAnswer again = PostForm(Port(), "/", "WEB_SessionID=" + id1 + "&WEB_TrackID=1");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(SessionIdOf(again), id1);
  // The submit sent 1, the number of the session's first page, so the page that answers it carries
  // 2.
  EXPECT_EQ(TrackIdOf(again), 2);
}

TEST_F(WebHostTest, ManyVisitsAtOnceGetDistinctSessions) {
  Start();
  std::vector<std::future<std::vector<std::string>>> clients;
  for (int c = 0; c < 16; ++c) {
    // Each client runs on its own thread and returns its ids, so the threads share no container
    // and need no lock.
    clients.push_back(std::async(std::launch::async, [this] {
      std::vector<std::string> ids;
      for (int i = 0; i < 8; ++i) ids.push_back(SessionIdOf(Get(Port(), "/")));
      return ids;
    }));
  }
  std::set<std::string> ids;
  for (auto& client : clients) {
    for (const std::string& id : client.get()) {
      EXPECT_FALSE(id.empty());
      ids.insert(id);
    }
  }
  // 16 clients with 8 visits each make 128. The set drops repeats, so a single id given out twice
  // would leave 127.
  EXPECT_EQ(ids.size(), 128u);
}

TEST_F(WebHostTest, ResubmittedEarlierPageRedirectsHomeAndEndsTheSession) {
  Start();
  const THttpAnswer page = Get(Port(), "/");
  const std::string id = SessionIdOf(page);
  ASSERT_EQ(TrackIdOf(page), 1);
  // Moves the session on to number 2, which turns the next submit of 1 into that of an earlier
  // page.
  ASSERT_EQ(TrackIdOf(PostForm(Port(), "/", "WEB_SessionID=" + id + "&WEB_TrackID=1")), 2);

  const THttpAnswer back = PostForm(Port(), "/", "WEB_SessionID=" + id + "&WEB_TrackID=1");
  EXPECT_EQ(back.status, 302) << back.raw;
  // count is asked first because at throws when the header is missing, which would end the test
  // without a readable comparison.
  EXPECT_EQ(back.headers.count("location") ? back.headers.at("location") : "",
            "http://guides.example/home");

  // Number 2 was the session's current one, so this 404 comes from the ended session and not from
  // a stale number. The answer must not start a new session either.
  const THttpAnswer after = Get(Port(), "/?WEB_SessionID=" + id + "&WEB_TrackID=2");
  EXPECT_EQ(after.status, 404);
  EXPECT_NE(after.body.find("This session has ended"), std::string::npos);
  EXPECT_TRUE(SessionIdOf(after).empty());
}

TEST_F(WebHostTest, NewSessionsPastTheCapAreRefusedWith503) {
  Start("MaxSessions=3\n");
  // None of these visits sends an id, so each takes one of the three places and the next visit
  // finds none left.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(Port(), "/").status, 200);
  const THttpAnswer refused = Get(Port(), "/");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers.count("retry-after"), 1u);
  EXPECT_EQ(Get(Port(), "/files/book/pdf/page-001.pdf").status, 200) << "files are still served";
}

TEST_F(WebHostTest, SessionEndsAfterItsTimeout) {
  Start("SessionTimeoutSeconds=1\n");
  const std::string id = SessionIdOf(Get(Port(), "/"));
  ASSERT_FALSE(id.empty());
  // Still alive shortly after; gone once the time-out has passed without a request.
  EXPECT_EQ(Get(Port(), "/?WEB_SessionID=" + id).status, 200);
  std::this_thread::sleep_for(2500ms);
  // A page request for an expired session gets 404, unlike a search, which gets 410.
  EXPECT_EQ(Get(Port(), "/?WEB_SessionID=" + id).status, 404);
}

TEST_F(WebHostTest, FilesAreServedAndNothingOutsideIsReachable) {
  Start();
  const THttpAnswer pdf = Get(Port(), "/files/book/pdf/page-001.pdf");
  ASSERT_EQ(pdf.status, 200) << pdf.raw;
  EXPECT_EQ(pdf.headers.at("content-type"), "application/pdf");
  EXPECT_EQ(pdf.body, TModuleFolder::Pdf());
  EXPECT_EQ(Get(Port(), "/files/book/txt/page-001.txt").headers.at("content-type"),
            "text/plain; charset=windows-1252");

  // The targets step upwards with plain and percent-encoded dots and slashes, double a slash, name
  // a directory, put an encoded NUL after a real file name, or ask for module files outside
  // /files. A plain "." segment is refused too, although it would lead to an existing file.
  const char* refused[] = {
      "/files/../KelvaneGuide.conf",
      "/files/%2e%2e/KelvaneGuide.conf",
      "/files/%2E%2E%2FKelvaneGuide.conf",
      "/files/book/..%2f..%2fKelvaneGuide.conf",
      "/files/book/%2e%2e/%2e%2e/KelvaneGuide.conf",
      "/files/.%2e/.%2e/secret.txt",
      "/files//etc/passwd",
      "/files/%2fetc%2fpasswd",
      "/files/leak.txt",
      "/files/up/secret.txt",
      "/files/book",
      "/files/book/pdf/page-001.pdf%00.txt",
      "/files/./book/pdf/page-001.pdf",
      "/files/",
      "/KelvaneGuide.conf",
      "/KelvaneGuide.so",
      "/templates/TWebMainForm.html",
  };
  // The body is checked as well as the status, so a 404 that still carried file text would fail. A
  // Unix password file usually begins with root:.
  for (const char* target : refused) {
    const THttpAnswer answer = Get(Port(), target);
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(answer.body.find("GuidesHomeURL"), std::string::npos) << target;
    EXPECT_EQ(answer.body.find("TOPSECRET"), std::string::npos) << target;
    EXPECT_EQ(answer.body.find("root:"), std::string::npos) << target;
  }
}

TEST_F(WebHostTest, BadRequestsGetAClearRefusalAndTheHostKeepsServing) {
  Start();
  const std::string big(100 * 1024, 'x');
  // low and high are both inclusive. They are equal where one status is required; 400 to 499
  // accepts any client error.
  struct Case {
    const char* what;
    std::string request;
    int low;
    int high;
  };
  const Case cases[] = {
      {"bad escape in the query", "GET /?WEB_SessionID=%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400, 400},
      {"bad escape in the path", "GET /files/%ZZ HTTP/1.1\r\nHost: a\r\n\r\n", 400, 400},
      {"invalid UTF-8 in a field",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 16\r\n\r\nSEARCHSTRING=%C3",
       400, 400},
      {"body above the limit",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\nContent-Length: 10000000\r\n\r\n",
       413, 413},
      {"huge header", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n", 400, 499},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400, 499},
      {"no Host header on HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400, 400},
      {"unknown path", "GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n", 404, 404},
      {"unknown method", "DELETE / HTTP/1.1\r\nHost: a\r\n\r\n", 405, 405},
      {"writing a file", "PUT /files/x.pdf HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 405,
       405},
  };
  for (const Case& c : cases) {
    std::string request = c.request;
    // The first blank line ends the headers, so the new header goes in before it and a body after
    // it is left alone. In the UTF-8 case Content-Length stays true at 16: 13 characters up to the
    // equals sign and 3 for %C3.
    const size_t end = request.find("\r\n\r\n");
    if (end != std::string::npos && request.find("Connection:") == std::string::npos) {
      request.insert(end, "\r\nConnection: close");
    }
    const THttpAnswer answer = SendRaw(Port(), request);
    EXPECT_GE(answer.status, c.low) << c.what << "\n" << answer.raw.substr(0, 300);
    EXPECT_LE(answer.status, c.high) << c.what << "\n" << answer.raw.substr(0, 300);
  }
  // A chunked body that grows past the limit is cut off.
  std::string chunked =
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Chunk sizes are hexadecimal, so 1000 announces 4096 bytes. Sixteen chunks reach the limit of
  // 65536 exactly and the seventeenth passes it; all 40 make 163840.
  for (int i = 0; i < 40; ++i) chunked += "1000\r\n" + std::string(4096, 'y') + "\r\n";
  const THttpAnswer cut = SendRaw(Port(), chunked + "0\r\n\r\n");
  EXPECT_TRUE(cut.status == 0 || cut.status == 413) << cut.raw.substr(0, 200);

  EXPECT_EQ(Get(Port(), "/").status, 200) << "the host stopped serving";
}

TEST_F(WebHostTest, PageThatCannotBeMadeShowsItsMessageInAnAlert) {
  // The host must still start without its templates, as Start asserts. The failure shows at the
  // visit, as a 500.
  fs::remove_all(folder_.Dir() / "templates");
  Start();
  const THttpAnswer page = Get(Port(), "/");
  EXPECT_EQ(page.status, 500);
  EXPECT_NE(page.body.find("<script>alert(\"Cannot read the template "), std::string::npos)
      << page.body;
}

TEST_F(WebHostTest, SigtermAndSigintStopTheHostAfterTerminateExtension) {
  for (const int signal : {SIGTERM, SIGINT}) {
    Start();
    // A session with a page in it is ended by the stop as well.
    ASSERT_FALSE(SessionIdOf(Get(Port(), "/")).empty());
    // The exit must be a normal one with code 0; a process that the signal itself killed would
    // fail WIFEXITED.
    const int status = host_->Stop(signal);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << signal;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(host_->Stderr().find("the module has terminated"), std::string::npos)
        << host_->Stderr();
    // Lets the next round start a fresh host, and keeps TearDown from stopping this one a second
    // time.
    host_.reset();
  }
}

TEST_F(WebHostTest, BadSettingsFileStopsTheStartWithALineInTheErrFile) {
  struct Case {
    const char* conf;
    const char* message;
  };
  const Case cases[] = {
      {"GuidesHomeURL=/\nNoSuchSetting=1\n", "line 2: unknown setting \"NoSuchSetting\""},
      {"SessionTimeout=601\n", "\"601\" is not a number from 0 to 600"},
      {"BookEncoding=no-such-code-page\n", "Unknown page encoding"},
      {"just words\n", "expected key=value"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's message; a leftover line would upset the search and the count of
    // newlines below.
    fs::remove(folder_.ErrFile());
    folder_.WriteConf(c.conf);
    THostProcess host({"--module", folder_.Module().string(), "--listen", "127.0.0.1:0"},
                      folder_.Dir());
    // Port 0 stands for a host that never reported a listening address.
    EXPECT_EQ(host.Port(), 0);
    // Wait sends no signal here: the host has to give up by itself.
    const int status = host.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0) << c.conf;
    const std::string err = ReadFile(folder_.ErrFile());
    EXPECT_NE(err.find(c.message), std::string::npos) << c.conf << " gave: " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(WebHostCommandLine, HelpAndBadArgumentsAndBadModules) {
  TModuleFolder folder;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  // 0 is for help, 2 for a command line that is refused, 1 for a module that cannot be loaded. The
  // bad options come with x.so, which is not a module either, so code 2 shows that arguments are
  // checked before the module is opened.
  const Case cases[] = {
      {{"--help"}, 0},
      {{"--module"}, 2},
      {{"--listen", "127.0.0.1:0"}, 2},
      {{"--module", "x.so", "--listen", "localhost:80"}, 2},
      {{"--module", "x.so", "--listen", "127.0.0.1:70000"}, 2},
      {{"--module", "x.so", "--bogus"}, 2},
      {{"--module", "x.so", "--max-per-address", "0"}, 2},
      {{"--module", "x.so", "--header-timeout", "ten"}, 2},
      {{"--module", "x.so", "--request-timeout", "0"}, 2},
      {{"--module", "x.so", "--request-timeout", "3601"}, 2},
      {{"--module", (folder.Dir() / "missing.so").string(), "--listen", "127.0.0.1:0"}, 1},
      {{"--module", (folder.Dir() / "files/book/pdf/page-001.pdf").string(), "--listen",
        "127.0.0.1:0"},
       1},
  };
  for (const Case& c : cases) {
    THostProcess host(c.args, folder.Dir());
    const int status = host.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << c.args[0] << " " << host.Stderr();
  }
}

}  // namespace
}  // namespace kelvane::testing
