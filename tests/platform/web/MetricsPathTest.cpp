// The framework's /metrics path: off without its setting (the path then reaches the
// application like any other), open only to the listed addresses, never a session or an
// application event, and the session figures moving as sessions start and are refused.
#include <gtest/gtest.h>

#include "BareRequests.h"
#include "platform/dataset/Exception.h"
#include "platform/web/WebServer.h"

namespace kelvane {
namespace {

using testing::Request;
using testing::TBareForm;

// Sends requests straight to a TWebServer's Serve and checks what the /metrics path answers. Start
// builds the server from an address list and a session cap, and hooks two application events to
// counters, so a test can tell whether a request reached the application. Serve sets the caller's
// address by hand, so the address rule is tested without real connections. Sample scrapes the path
// and picks out one figure, which lets a test compare readings before and after visits.
class MetricsPathTest : public ::testing::Test {
 protected:
  void Start(const std::string& addresses, int maxSessions = 0) {
    auto controller = std::make_unique<TWebServerControllerBase>();
    // Set before the controller moves into the server, whose constructor already parses the list:
    // the last test sees it throw there.
    controller->MetricsAddresses = addresses;
    controller->MaxSessions = maxSessions;
    controller->OnNewSession = [this](TWebApplication&, const TWebFormClass*&) { ++newSessions_; };
    controller->OnBeforeDispatch = [this](TWebServerControllerBase&, TWebRequest&, TWebResponse&,
                                          bool&) { ++dispatched_; };
    server_ = std::make_unique<TWebServer>(std::move(controller), &FormClassOf<TBareForm>());
    server_->Run();
  }
  void TearDown() override {
    // Null in a test that never calls Start, such as the last one, which builds its own server.
    if (server_) server_->Stop();
  }

  struct TAnswer {
    int status;
    std::string contentType;
    std::string body;
  };
  TAnswer Serve(const std::string& method, const std::string& target,
                const std::string& from = "127.0.0.1") {
    TWebRequestData data = Request(method, target);
    data.RemoteAddr = from;
    TWebResponse response(server_->CharSet());
    server_->Serve(std::move(data), response);
    return {response.StatusCode(), response.ContentType(), response.Content()};
  }
  // The value of the sample `series` (name and labels as written) in a scrape; -1 if absent.
  double Sample(const std::string& series) {
    const TAnswer answer = Serve("GET", "/metrics");
    // Not an ASSERT, which gtest allows only in functions returning void.
    EXPECT_EQ(answer.status, 200);
    // The newline put in front lets the first line match like the others. Searching for newline,
    // series, space also keeps a longer name, or a "# TYPE" line naming the series, from matching.
    const std::string text = "\n" + answer.body;
    const size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    // Skips the newline, the series and the space: 1 + 21 + 1 for kelvane_sessions_live. stod then
    // stops at the end of the number.
    return std::stod(text.substr(at + 1 + series.size() + 1));
  }

  std::unique_ptr<TWebServer> server_;
  int newSessions_ = 0;
  int dispatched_ = 0;
};

TEST_F(MetricsPathTest, WithoutTheSettingThePathIsTheApplications) {
  Start("");
  const TAnswer answer = Serve("GET", "/metrics");
  EXPECT_EQ(answer.status, 404);
  // Tells this 404 from one of the framework's own: the application's event ran first.
  EXPECT_EQ(dispatched_, 1);
}

TEST_F(MetricsPathTest, AnswersListedAddressesOnlyWithoutASessionOrAnApplicationEvent) {
  Start("127.0.0.1, 10.0.0.0/8");
  for (const char* from : {"127.0.0.1", "10.9.8.7"}) {
    const TAnswer answer = Serve("GET", "/metrics?WEB_SessionID=abc", from);
    EXPECT_EQ(answer.status, 200) << from;
    EXPECT_EQ(answer.contentType, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(answer.body.find("# TYPE kelvane_sessions_live gauge\n"), std::string::npos);
  }
  EXPECT_EQ(Serve("HEAD", "/metrics").status, 200);
  for (const char* from : {"127.0.0.2", "11.0.0.1", "::1", ""}) {
    const TAnswer refused = Serve("GET", "/metrics", from);
    EXPECT_EQ(refused.status, 403) << from;
    EXPECT_EQ(refused.body, "Forbidden\n");
  }
  EXPECT_EQ(Serve("POST", "/metrics").status, 405);
  // The address is judged before the method, so an unlisted caller gets 403 here and not 405.
  EXPECT_EQ(Serve("POST", "/metrics", "127.0.0.2").status, 403);
  // Only the exact path is the framework's.
  EXPECT_EQ(Serve("GET", "/metrics/").status, 404);
  EXPECT_EQ(Serve("GET", "/METRICS").status, 404);
  // Just the two near-miss paths above; the 200, 403 and 405 answers raised no event.
  EXPECT_EQ(dispatched_, 2);
  EXPECT_EQ(newSessions_, 0);
  EXPECT_EQ(server_->Sessions().Count(), 0);
}

TEST_F(MetricsPathTest, SessionFiguresMoveAsSessionsStartAndAreRefused) {
  Start("127.0.0.1", /*maxSessions=*/2);
  const double started = Sample("kelvane_sessions_started_total");
  const double refused = Sample("kelvane_sessions_refused_total");
  const double timed = Sample("kelvane_session_start_seconds_count");
  const double timedInf = Sample("kelvane_session_start_seconds_bucket{le=\"+Inf\"}");
  // Sample gives -1 for a missing series, so this proves the figures are there before they serve
  // as a base.
  ASSERT_GE(started, 0);
  ASSERT_GE(refused, 0);
  EXPECT_EQ(timed, timedInf);
  EXPECT_EQ(Sample("kelvane_sessions_live"), 0);

  EXPECT_EQ(Serve("GET", "/").status, 200);
  EXPECT_EQ(Serve("GET", "/").status, 200);
  EXPECT_EQ(Serve("GET", "/").status, 503);  // at the cap
  EXPECT_EQ(Sample("kelvane_sessions_started_total"), started + 2);
  EXPECT_EQ(Sample("kelvane_sessions_refused_total"), refused + 1);
  // Three visits but two timings: the refused one is not observed.
  EXPECT_EQ(Sample("kelvane_session_start_seconds_count"), timed + 2);
  EXPECT_EQ(Sample("kelvane_session_start_seconds_bucket{le=\"+Inf\"}"), timedInf + 2);
  EXPECT_EQ(Sample("kelvane_sessions_live"), 2);
  EXPECT_GT(Sample("process_resident_memory_bytes"), 1 << 20);
}

TEST_F(MetricsPathTest, AListThatDoesNotParseStopsTheServerFromStarting) {
  auto controller = std::make_unique<TWebServerControllerBase>();
  controller->MetricsAddresses = "127.0.0.1, localhost";
  try {
    TWebServer server(std::move(controller), &FormClassOf<TBareForm>());
    FAIL();
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(),
              "MetricsAddresses: \"localhost\" is not an IPv4 or IPv6 address or network");
  }
}

}  // namespace
}  // namespace kelvane
