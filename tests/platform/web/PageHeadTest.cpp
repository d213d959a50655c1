// HEAD on the application's page, as a balancer's probe sends it: the page's header fields
// and no body, and no session made, found or touched, even at the session cap.
#include <gtest/gtest.h>

#include <regex>

#include "BareRequests.h"
#include "platform/web/WebServer.h"

namespace kelvane {
namespace {

using testing::Request;
using testing::TBareForm;

std::string Find(const std::string& page, const char* pattern) {
  std::smatch match;
  const std::regex re(pattern);
  return std::regex_search(page, match, re) ? match[1].str() : "";
}

struct TAnswer {
  int status;
  std::string type;
  std::string content;
  std::string cacheControl;
};

class PageHeadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto controller = std::make_unique<TWebServerControllerBase>();
    controller->MaxSessions = 1;
    controller->OnNewSession = [this](TWebApplication&, const TWebFormClass*&) { ++newSessions_; };
    server_ = std::make_unique<TWebServer>(std::move(controller), &FormClassOf<TBareForm>());
    server_->Run();
  }
  void TearDown() override { server_->Stop(); }

  TAnswer Serve(TWebRequestData data) {
    TWebResponse response(server_->CharSet());
    server_->Serve(std::move(data), response);
    TAnswer answer{response.StatusCode(), response.ContentType(), response.Content(), ""};
    for (const auto& [name, value] : response.Headers()) {
      if (name == "Cache-Control") answer.cacheControl = value;
    }
    return answer;
  }

  std::unique_ptr<TWebServer> server_;
  int newSessions_ = 0;
};

TEST_F(PageHeadTest, HeadOfThePageMakesNoSessionAndTouchesNone) {
  const TAnswer page = Serve(Request("GET", "/"));
  for (int i = 0; i < 3; ++i) {
    const TAnswer head = Serve(Request("HEAD", "/"));
    EXPECT_EQ(head.status, 200) << "the session cap of 1 is reached, yet the probe is answered";
    EXPECT_EQ(head.type, page.type);
    EXPECT_EQ(head.cacheControl, "no-store");
    EXPECT_EQ(head.content, "");
  }
  EXPECT_EQ(newSessions_, 1);
  EXPECT_EQ(server_->Sessions().Count(), 1);

  // HEAD with the session's id neither renders its page nor advances its sequence number.
  const std::string id = Find(page.content, "name=\"WEB_SessionID\" value=\"([^\"]+)\"");
  ASSERT_FALSE(id.empty()) << page.content;
  EXPECT_EQ(Find(page.content, "name=\"WEB_TrackID\" value=\"([0-9]+)\""), "1");
  EXPECT_EQ(Serve(Request("HEAD", "/?WEB_SessionID=" + id)).content, "");
  const TAnswer again = Serve(Request("GET", "/?WEB_SessionID=" + id + "&WEB_TrackID=1"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(Find(again.content, "name=\"WEB_TrackID\" value=\"([0-9]+)\""), "2");
}

}  // namespace
}  // namespace kelvane
