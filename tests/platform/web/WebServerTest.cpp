// The framework's dispatching as the application's handlers see it: what OnBeforeDispatch
// gets and how its answer goes out, what OnNewSession may do, and how failures are shown.
#include "platform/web/WebServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

namespace kelvane {
namespace {

// Counts its own destruction, so a test can tell whether a session and its data are gone. The
// counter is held by reference and must outlive each session that carries such an object.
class TProbeUserData : public TWebUserSessionBase {
 public:
  explicit TProbeUserData(std::atomic<int>& freed) : freed_(freed) {}
  ~TProbeUserData() override { ++freed_; }
  std::string Note;

 private:
  std::atomic<int>& freed_;
};

// A form without a template: the framework renders a bare page with its own fields.
class TBareForm : public TWebAppForm {
 public:
  static constexpr const char* kClassName = "TBareForm";
  using TWebAppForm::TWebAppForm;
  // Returns the same constant as the static name, so the class and its objects cannot report
  // different names.
  const char* ClassName() const override { return kClassName; }
};

// Builds the request from a target as it stands in a request line: "/?OPER=X" gives the path "/"
// and the query "OPER=X". The body counts as a form unless the caller names another type.
TWebRequestData Request(std::string method, std::string target, std::string body = "",
                        std::string contentType = "application/x-www-form-urlencoded") {
  TWebRequestData data;
  data.Method = std::move(method);
  const size_t mark = target.find('?');
  data.RawPath = target.substr(0, mark);
  // Without the check, npos + 1 would wrap around to 0 and the whole target would be taken for the
  // query.
  data.QueryString = mark == std::string::npos ? "" : target.substr(mark + 1);
  data.Content = std::move(body);
  data.ContentType = std::move(contentType);
  return data;
}

// Reads the session id from the hidden field that the framework puts into its pages, or gives ""
// when the page has none.
std::string SessionIdOf(const std::string& page) {
  std::smatch match;
  static const std::regex input("id=\"WEB_SessionID\" name=\"WEB_SessionID\" value=\"([^\"]+)\"");
  return std::regex_search(page, match, input) ? match[1].str() : "";
}

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto controller = std::make_unique<TWebServerControllerBase>();
    // The pointer is taken before the controller moves into the server, which owns it from then
    // on. Tests use it to set handlers after Run, and it is valid as long as server_ lives.
    controller_ = controller.get();
    server_ = std::make_unique<TWebServer>(std::move(controller), &FormClassOf<TBareForm>());
    server_->Run();
  }
  // Stop frees the sessions while freed_ still exists. Members are destroyed in reverse order, so
  // freed_ goes before server_, and user data left until then would count into a dead object.
  void TearDown() override { server_->Stop(); }

  // Holds copies, because the response it is filled from ends with Serve.
  struct TAnswer {
    int status;
    std::string type;
    std::string content;
    size_t headers;
    int StatusCode() const { return status; }
    const std::string& ContentType() const { return type; }
    const std::string& Content() const { return content; }
  };
  // Calls the dispatcher directly on the thread of the test, so a handler may write to local
  // variables of the test without a lock.
  TAnswer Serve(TWebRequestData data) {
    TWebResponse response(server_->CharSet());
    server_->Serve(std::move(data), response);
    return {response.StatusCode(), response.ContentType(), response.Content(),
            response.Headers().size()};
  }

  TWebServerControllerBase* controller_ = nullptr;
  std::unique_ptr<TWebServer> server_;
  std::atomic<int> freed_{0};
};

TEST_F(WebServerTest, HandledRequestIsSentAsTheHandlerLeftIt) {
  std::string seen;
  controller_->OnBeforeDispatch = [&](TWebServerControllerBase&, TWebRequest& request,
                                      TWebResponse& response, bool& handled) {
    // Returning with handled left false passes the request on to the framework. The lookups ignore
    // case, so "oper" finds OPER.
    if (request.QueryStringFields().Values("OPER").empty() &&
        request.BodyFields().Values("oper").empty()) {
      return;
    }
    seen = request.QueryStringFields().Values("searchstring") + "|" +
           request.BodyFields().Values("SEARCHSTRING");
    // The text is already in the page encoding. The lone 0xE9 byte, the line ends and the odd
    // blank must all come out unchanged.
    response.SetResponseText("<ul >\r\nanswer \xE9\r\n</ul>\r\n");
    handled = true;
  };
  const auto handled =
      Serve(Request("POST", "/?OPER=SEARCHBOOK&SEARCHSTRING=caf%C3%A9", "SEARCHSTRING=body"));
  EXPECT_EQ(seen, "caf\xE9|body") << "both lists are there; the handler picks its source";
  EXPECT_EQ(handled.StatusCode(), 200);
  EXPECT_EQ(handled.ContentType(), "text/html; charset=windows-1252");
  EXPECT_EQ(handled.Content(), "<ul >\r\nanswer \xE9\r\n</ul>\r\n");
  // The framework adds no headers of its own to an answer that a handler gave.
  EXPECT_EQ(handled.headers, 0u);

  // A body that is not a form gives no body fields.
  Serve(Request("POST", "/?OPER=X", "SEARCHSTRING=body", "text/plain"));
  // Both halves are empty: the query has no SEARCHSTRING, and the text/plain body was not parsed.
  EXPECT_EQ(seen, "|");

  // Without OPER the framework answers: here the main page of a new session.
  const auto page = Serve(Request("GET", "/"));
  EXPECT_EQ(page.StatusCode(), 200);
  EXPECT_FALSE(SessionIdOf(page.Content()).empty()) << page.Content();
}

TEST_F(WebServerTest, HandlerFindsAndLocksTheSessionOfARequest) {
  controller_->OnNewSession = [&](TWebApplication& session, const TWebFormClass*&) {
    auto data = std::make_unique<TProbeUserData>(freed_);
    data->Note = "book of " + session.SessionId();
    session.SetUserData(std::move(data));
  };
  controller_->OnBeforeDispatch = [&](TWebServerControllerBase& sender, TWebRequest& request,
                                      TWebResponse& response, bool& handled) {
    if (request.QueryStringFields().Values("OPER").empty()) return;
    // A limit of 0 waits without end while another request holds the session. The result is
    // already locked, or null for an unknown id.
    TWebApplication* session =
        sender.Sessions().FindSessionLocked(request.QueryStringFields().Values("WEB_SessionID"), 0);
    if (session == nullptr) {
      response.SetResponseText("no session");
    } else {
      // The note is read before the unlock, because afterwards another request could end the
      // session and free its data. The cast holds since OnNewSession above attaches only this
      // type.
      response.SetResponseText(static_cast<TProbeUserData*>(session->UserData())->Note);
      // Each session found must be given back, or the next request for it would be kept waiting.
      // The null branch has nothing to unlock.
      sender.Sessions().UnlockSession(session);
    }
    handled = true;
  };
  const std::string id = SessionIdOf(Serve(Request("GET", "/")).Content());
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Serve(Request("GET", "/?OPER=SEARCHBOOK&WEB_SessionID=" + id)).Content(),
            "book of " + id);
  EXPECT_EQ(Serve(Request("GET", "/?OPER=SEARCHBOOK&WEB_SessionID=Nobody")).Content(),
            "no session");
  server_->Stop();
  // Exactly one: had the request with the unknown id started a session, OnNewSession would have
  // attached a second probe.
  EXPECT_EQ(freed_.load(), 1) << "the user data goes with its session";
}

TEST_F(WebServerTest, FailureWhileMakingAPageIsShownInAnAlertAndTheSessionStays) {
  controller_->OnNewSession = [&](TWebApplication& session, const TWebFormClass*&) {
    session.SetUserData(std::make_unique<TProbeUserData>(freed_));
    // Thrown after the user data is attached, so the checks below can show that the half-prepared
    // session is kept and not rolled back.
    throw Exception("Cannot read \"page 7\"\n</script>");
  };
  const auto page = Serve(Request("GET", "/"));
  EXPECT_EQ(page.StatusCode(), 200);
  // The message goes through script escaping. Its own closing tag would otherwise end the script
  // element early and the alert would never run.
  EXPECT_NE(page.Content().find(
                "<script>alert(\"Cannot read \\\"page 7\\\"\\x0a\\x3c/script\\x3e\");</script>"),
            std::string::npos)
      << page.Content();
  EXPECT_FALSE(SessionIdOf(page.Content()).empty());
  EXPECT_EQ(server_->Sessions().Count(), 1);
  EXPECT_EQ(freed_.load(), 0);
}

TEST_F(WebServerTest, ARequestWhoseSessionStaysBusyGets503WithRetryAfter) {
  controller_->SessionLockWaitMs = 100;
  const std::string id = SessionIdOf(Serve(Request("GET", "/")).Content());
  ASSERT_FALSE(id.empty());

  // Another request holds the session, on a thread of its own, until it is told to finish.
  std::promise<void> locked;
  std::promise<void> finish;
  std::thread holder([&] {
    const TLockedSession session = server_->Sessions().LockSession(id, std::chrono::seconds(10));
    // Signals only once the lock is held. Without this the request below could come first, get the
    // session and answer 200.
    locked.set_value();
    finish.get_future().wait();
  });
  locked.get_future().wait();
  TWebResponse busy(server_->CharSet());
  const auto start = std::chrono::steady_clock::now();
  server_->Serve(Request("GET", "/?WEB_SessionID=" + id), busy);
  // Only a lower bound, since a loaded machine may take longer than the 100 ms wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // The holder is released and joined before the answer is checked. A fatal assertion placed
  // earlier would leave the test with a joinable thread, and its destructor ends the program.
  finish.set_value();
  holder.join();
  EXPECT_EQ(busy.StatusCode(), 503);
  EXPECT_NE(busy.Content().find(kSessionBusyAnswer), std::string::npos) << busy.Content();
  const auto& headers = busy.Headers();
  const auto header = [&](const std::string& name) {
    for (const auto& [key, value] : headers)
      if (key == name) return value;
    // A visible text instead of "", so that a missing header differs from an empty one in the
    // failure message.
    return std::string("(none)");
  };
  EXPECT_EQ(header("Retry-After"), "1");
  // Being busy is temporary, so no cache may keep this answer and repeat it later.
  EXPECT_EQ(header("Cache-Control"), "no-store");

  // Once the other request is done, the session answers as before.
  const auto page = Serve(Request("GET", "/?WEB_SessionID=" + id));
  EXPECT_EQ(page.StatusCode(), 200);
  EXPECT_EQ(SessionIdOf(page.Content()), id);
  // Still one: the busy request was not given a fresh session in place of the one it asked for.
  EXPECT_EQ(server_->Sessions().Count(), 1);
}

TEST_F(WebServerTest, FailureOutsideAPageIsAnErrorAnswer) {
  // Here the failure comes before any page is begun, so it yields a plain 500 with the message,
  // unlike the alert page with status 200 after a failing OnNewSession.
  controller_->OnBeforeDispatch = [&](TWebServerControllerBase&, TWebRequest&, TWebResponse&,
                                      bool&) { throw Exception("reading the request failed"); };
  const auto failed = Serve(Request("GET", "/?OPER=SEARCHBOOK"));
  EXPECT_EQ(failed.StatusCode(), 500);
  EXPECT_NE(failed.Content().find("reading the request failed"), std::string::npos);

  bool called = false;
  controller_->OnBeforeDispatch = [&](TWebServerControllerBase&, TWebRequest&, TWebResponse&,
                                      bool&) { called = true; };
  // The escape is well formed, but a lone 0xE9 is not valid UTF-8, so the fields cannot be
  // converted to the page encoding.
  EXPECT_EQ(Serve(Request("GET", "/?SEARCHSTRING=%E9")).StatusCode(), 400);
  EXPECT_FALSE(called) << "a request that cannot be decoded never reaches the handler";
}

TEST(WebServerSettings, OutOfRangeSettingsStopTheStart) {
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*set)(TWebServerControllerBase&);
  };
  const Case cases[] = {
      {[](TWebServerControllerBase& c) { c.SessionTimeout = 601; }},
      {[](TWebServerControllerBase& c) { c.SessionTimeout = -1; }},
      {[](TWebServerControllerBase& c) { c.ThreadPoolSize = 0; }},
      {[](TWebServerControllerBase& c) { c.CharSet = "UTF-8"; }},
      {[](TWebServerControllerBase& c) { c.MaxSessions = -1; }},
      {[](TWebServerControllerBase& c) { c.SessionLockWaitMs = -1; }},
      {[](TWebServerControllerBase& c) { c.SessionLockWaitMs = 600001; }},
  };
  for (const Case& c : cases) {
    // A fresh controller for each case, since the server takes it over and only one setting may be
    // off at a time. The throw comes from the constructor, so Run is never reached.
    auto controller = std::make_unique<TWebServerControllerBase>();
    c.set(*controller);
    EXPECT_THROW(TWebServer(std::move(controller), nullptr), Exception);
  }
}

}  // namespace
}  // namespace kelvane
