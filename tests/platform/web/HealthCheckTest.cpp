// The framework's health-check path as a balancer sees it: 200 while a new session would be
// made, 503 at the session cap and once stopping, and never a session or an application event.
#include <gtest/gtest.h>

#include <regex>

#include "BareRequests.h"
#include "platform/web/WebServer.h"

namespace kelvane {
namespace {

using testing::Request;
using testing::TBareForm;

std::string SessionIdOf(const std::string& page) {
  std::smatch match;
  static const std::regex input("name=\"WEB_SessionID\" value=\"([^\"]+)\"");
  return std::regex_search(page, match, input) ? match[1].str() : "";
}

class HealthCheckTest : public ::testing::Test {
 protected:
  void Start(int maxSessions) {
    auto controller = std::make_unique<TWebServerControllerBase>();
    controller->MaxSessions = maxSessions;
    controller->OnNewSession = [this](TWebApplication&, const TWebFormClass*&) { ++newSessions_; };
    controller->OnBeforeDispatch = [this](TWebServerControllerBase&, TWebRequest&, TWebResponse&,
                                          bool&) { ++dispatched_; };
    server_ = std::make_unique<TWebServer>(std::move(controller), &FormClassOf<TBareForm>());
    server_->Run();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  struct TAnswer {
    int status;
    std::string body;
  };
  TAnswer Serve(const std::string& method, const std::string& target) {
    TWebResponse response(server_->CharSet());
    server_->Serve(Request(method, target), response);
    return {response.StatusCode(), response.Content()};
  }
  std::string NewSession() {
    const TAnswer page = Serve("GET", "/");
    EXPECT_EQ(page.status, 200);
    return SessionIdOf(page.body);
  }

  std::unique_ptr<TWebServer> server_;
  int newSessions_ = 0;
  int dispatched_ = 0;
};

TEST_F(HealthCheckTest, AnswersWithoutASessionOrAnApplicationEvent) {
  Start(1);
  // A session id or search fields on the check change nothing: it is the framework's own path.
  for (const char* target : {"/healthz", "/healthz?WEB_SessionID=abc",
                             "/healthz?OPER=SEARCHBOOK&WEB_SessionID=abc&SEARCHSTRING=x"}) {
    for (int i = 0; i < 3; ++i) {
      const TAnswer answer = Serve("GET", target);
      EXPECT_EQ(answer.status, 200) << target;
      EXPECT_EQ(answer.body, "OK\n") << target;
    }
  }
  EXPECT_EQ(Serve("HEAD", "/healthz").status, 200);
  EXPECT_EQ(server_->Sessions().Count(), 0);
  EXPECT_EQ(newSessions_, 0);
  EXPECT_EQ(dispatched_, 0);
  // The one session the cap allows is still there to be made.
  EXPECT_FALSE(NewSession().empty());

  EXPECT_EQ(Serve("POST", "/healthz").status, 405);
  // Only the exact path is the check.
  EXPECT_EQ(Serve("GET", "/healthz/").status, 404);
  EXPECT_EQ(Serve("GET", "/HEALTHZ").status, 404);
}

TEST_F(HealthCheckTest, TurnsUnavailableAtTheSessionCapAndBackWhenASessionEnds) {
  Start(2);
  const std::string first = NewSession();
  EXPECT_EQ(Serve("GET", "/healthz").status, 200);
  NewSession();
  const TAnswer full = Serve("GET", "/healthz");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "At the session cap\n");
  EXPECT_EQ(Serve("GET", "/").status, 503);  // the check says what a new visit would get

  TWebApplication* session = server_->Sessions().FindSessionLocked(first, 0);
  ASSERT_NE(session, nullptr);
  session->TerminateAndRedirect("/");
  server_->Sessions().UnlockSession(session);  // frees it
  EXPECT_EQ(Serve("GET", "/healthz").status, 200);
}

TEST_F(HealthCheckTest, WithoutACapOnlyStoppingMakesItUnavailable) {
  Start(0);
  for (int i = 0; i < 20; ++i) NewSession();
  EXPECT_EQ(Serve("GET", "/healthz").status, 200);
  server_->Stop();
  const TAnswer stopping = Serve("GET", "/healthz");
  EXPECT_EQ(stopping.status, 503);
  EXPECT_EQ(stopping.body, "Stopping\n");
}

}  // namespace
}  // namespace kelvane
