// The real web host at the edges of HTTP and under slow or greedy clients: refused heads get
// one status line and end their connection, HEAD of the page makes no session, bodies arrive
// by length, in chunks and after 100 Continue, and a slowloris client from one address is
// closed while a client from another address is served, and a request whose head or body
// drips in just fast enough to dodge the idle time-out is cut at the request's deadline.
#include <gtest/gtest.h>

#include <thread>

#include "HostProcess.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

size_t StatusLines(const std::string& raw) {
  size_t count = 0;
  for (size_t at = raw.find("HTTP/1."); at != std::string::npos; at = raw.find("HTTP/1.", at + 1)) {
    if (at == 0 || raw.compare(at - 2, 2, "\r\n") == 0) ++count;
  }
  return count;
}

std::string SessionIdOf(const std::string& body) {
  std::smatch match;
  static const std::regex input("name=\"WEB_SessionID\" value=\"([^\"]+)\"");
  return std::regex_search(body, match, input) ? match[1].str() : "";
}

class HostProtocolTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra = {}, const std::string& conf = "") {
    folder_.WriteConf(conf);
    std::vector<std::string> args = {
        "--module", folder_.Module().string(), "--listen", "127.0.0.1:0", "--max-body", "65536"};
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = std::make_unique<THostProcess>(args, folder_.Dir());
    ASSERT_GT(host_->Port(), 0) << "no listening line; stderr: " << host_->Stderr();
  }
  void TearDown() override {
    if (!host_) return;
    const int status = host_->Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host_->Stderr();
  }
  int Port() const { return host_->Port(); }

  TModuleFolder folder_;
  std::unique_ptr<THostProcess> host_;
};

TEST_F(HostProtocolTest, RefusedHeadsGetOneStatusLineAndEndTheirConnection) {
  Start({"--access-log"});
  struct Case {
    const char* what;
    std::string request;  // none asks for the connection to be closed
    int status;
    // The access log's request field: method and target once the request line is parsed,
    // else what had come of the line, control bytes escaped and cut after 200 bytes.
    std::string logged;
  };
  const Case cases[] = {
      {"NUL in the target", "GET /?SEARCHSTRING=a\0b HTTP/1.1\r\nHost: a\r\n\r\n"s, 400,
       "GET /?SEARCHSTRING=a\\x00b HTTP/1.1"},
      {"blank in the target", "GET /?a b HTTP/1.1\r\nHost: a\r\n\r\n", 400, "GET /?a b HTTP/1.1"},
      {"a long line with a terminal escape",
       "GET /\x1b[2J" + std::string(300, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 400,
       "GET /\\x1b[2J" + std::string(191, 'a') + "..."},
      {"a quote that would end the log field", "GET /\"\x7f HTTP/1.1\r\nHost: a\r\n\r\n", 400,
       "GET /\\x22\\x7f HTTP/1.1"},
      {"two Content-Length values",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", 400,
       "POST /"},
      {"Content-Length with Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400, "POST /"},
      {"negative Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -5\r\n\r\n", 400,
       "POST /"},
      {"oversized Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10000000\r\n\r\n",
       413, "POST /"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, "GET /"},
      {"HTTP/2 on an HTTP/1 port", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505, "GET / HTTP/2.0"},
      {"head past the limit", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(70000, 'x'), 431,
       "GET / HTTP/1.1"},
      {"request line past the limit", "GET /" + std::string(70000, 'a'), 414,
       "GET /" + std::string(195, 'a') + "..."},
      {"invalid Host", "GET / HTTP/1.1\r\nHost: a b/c@d\r\n\r\n", 400, "GET /"},
      {"a coding other than chunked last",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400, "POST /"},
      {"a chunk size after a blank",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n",
       400, "POST /"},
      {"a trailer line that is no field",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nno field\r\n\r\n", 400,
       "POST /"},
  };
  for (const Case& c : cases) {
    TClient client(Port());
    ASSERT_TRUE(client.Connected());
    client.Send(c.request);
    EXPECT_TRUE(client.ReadToClose(5s)) << c.what << ": the connection stayed open";
    const std::string& raw = client.Received();
    EXPECT_EQ(std::atoi(raw.c_str() + 9), c.status) << c.what << "\n" << raw.substr(0, 300);
    EXPECT_EQ(StatusLines(raw), 1u) << c.what << "\n" << raw;
    EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
    // The answer is logged before the connection lingers and closes.
    const std::string line = "127.0.0.1 \"" + c.logged + "\" " + std::to_string(c.status) + " ";
    EXPECT_NE(host_->Stderr().find(line), std::string::npos)
        << c.what << ": no log line " << line << "\nlog:\n"
        << host_->Stderr();
  }
  // The module's own error answers have one status line as well.
  const THttpAnswer missing = Get(Port(), "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(StatusLines(missing.raw), 1u) << missing.raw;
  EXPECT_EQ(Get(Port(), "/healthz").status, 200) << "the host stopped serving";
  // An absolute-form target is served as its path.
  const THttpAnswer absolute = SendRaw(
      Port(), "GET http://guide.example/healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(absolute.status, 200) << absolute.raw;
  EXPECT_EQ(absolute.body, "OK\n");
}

TEST_F(HostProtocolTest, HeadOfThePageMakesNoSessionAtTheCap) {
  Start({}, "MaxSessions=1\n");
  for (int i = 0; i < 5; ++i) {
    const THttpAnswer head =
        SendRaw(Port(), "HEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.status, 200) << head.raw;
    EXPECT_EQ(head.headers.count("content-type") ? head.headers.at("content-type") : "",
              "text/html; charset=windows-1252");
    EXPECT_EQ(head.body, "");
  }
  const THttpAnswer page = Get(Port(), "/");
  EXPECT_EQ(page.status, 200) << "a HEAD took the only session";
  EXPECT_FALSE(SessionIdOf(page.body).empty());
  EXPECT_EQ(Get(Port(), "/").status, 503) << "the cap holds";
  EXPECT_EQ(SendRaw(Port(), "HEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").status, 200);
}

TEST_F(HostProtocolTest, KeepAlivePipelinedRequestsAndBodiesByLengthChunksAndContinue) {
  Start();
  TClient client(Port());
  ASSERT_TRUE(client.Connected());
  // Two requests in one write: two answers in order, on the one connection.
  client.Send("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(client.ReadAnswers(2, 10s)) << client.Received().substr(0, 500);
  const auto answers = client.Answers();
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, "OK\n");
  const std::string id = SessionIdOf(answers[1].body);
  ASSERT_FALSE(id.empty()) << answers[1].head;

  const std::string form = "WEB_SessionID=" + id + "&WEB_TrackID=1";
  // The body after 100 Continue, then a chunked one cut at odd places.
  client.Send(
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(form.size()) + "\r\n\r\n");
  ASSERT_TRUE(client.ReadAnswers(3, 5s)) << client.Received().substr(0, 300);
  EXPECT_EQ(client.Answers()[2].status, 100);
  client.Send(form);
  ASSERT_TRUE(client.ReadAnswers(4, 10s));
  EXPECT_EQ(client.Answers()[3].status, 200);
  EXPECT_EQ(SessionIdOf(client.Answers()[3].body), id);
  EXPECT_NE(client.Answers()[3].body.find("name=\"WEB_TrackID\" value=\"2\""), std::string::npos);

  const std::string next = "WEB_SessionID=" + id + "&WEB_TrackID=2";
  client.Send(
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\n" +
      next.substr(0, 5) + "\r\n");
  char size[16];
  std::snprintf(size, sizeof size, "%zx", next.size() - 5);
  client.Send(size + ("\r\n" + next.substr(5)) + "\r\n0\r\n\r\n");
  ASSERT_TRUE(client.ReadAnswers(5, 10s)) << client.Received().substr(0, 300);
  EXPECT_EQ(client.Answers()[4].status, 200);
  EXPECT_NE(client.Answers()[4].body.find("name=\"WEB_TrackID\" value=\"3\""), std::string::npos);

  // HTTP/1.0 without keep-alive: the host closes after the answer.
  TClient old(Port());
  old.Send("GET /healthz HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.ReadToClose(5s));
  EXPECT_EQ(std::atoi(old.Received().c_str() + 9), 200);
}

TEST_F(HostProtocolTest, SlowlorisFromOneAddressIsClosedWhileAnotherAddressIsServed) {
  // Eight slow clients fill their address's share; each sends a header line every 200 ms,
  // which keeps an idle time-out from ever firing, but not the deadline of the head.
  Start({"--max-per-address", "8", "--header-timeout", "1", "--timeout", "30"});
  std::vector<std::unique_ptr<TClient>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<TClient>(Port()));
    ASSERT_TRUE(slow.back()->Connected());
    slow.back()->Send("GET / HTTP/1.1\r\nHost: a\r\n");
  }
  TClient silent(Port(), "127.0.0.3");  // connects and sends nothing
  std::this_thread::sleep_for(100ms);

  // A ninth from the same address is closed at once, unanswered.
  TClient ninth(Port());
  ninth.Send("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(ninth.ReadToClose(2s));
  EXPECT_EQ(ninth.Received(), "");

  // Another address is served while the slow ones hold their connections.
  TClient other(Port(), "127.0.0.2");
  other.Send("GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(other.ReadToClose(5s));
  EXPECT_EQ(std::atoi(other.Received().c_str() + 9), 200) << other.Received();

  // Dripping on: every slow client is answered 408 and closed soon after its second.
  std::vector<bool> closed(slow.size(), false);
  const auto deadline = Clock::now() + 6s;
  size_t open = slow.size();
  while (open > 0 && Clock::now() < deadline) {
    for (size_t i = 0; i < slow.size(); ++i) {
      if (closed[i]) continue;
      if (!slow[i]->Send("X-Drip: 1\r\n") || slow[i]->ReadToClose(20ms)) {
        closed[i] = true;
        --open;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(open, 0u) << "slow clients outlived the head deadline";
  for (const auto& client : slow) {
    client->ReadToClose(1s);
    if (!client->Received().empty()) {
      EXPECT_EQ(std::atoi(client->Received().c_str() + 9), 408) << client->Received();
    }
  }
  EXPECT_TRUE(silent.ReadToClose(3s)) << "a connection that sends nothing is closed as well";

  // Their places are free again once they have gone (a refused connection lingers for a
  // moment to drain what its client still sends).
  slow.clear();
  std::this_thread::sleep_for(300ms);
  TClient again(Port());
  again.Send("GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(again.ReadToClose(5s));
  EXPECT_EQ(std::atoi(again.Received().c_str() + 9), 200) << again.Received();
}

TEST_F(HostProtocolTest, RequestDrippedPastItsDeadlineGets408HeadOrBody) {
  // Each client sends a byte every 200 ms, far inside the idle time-out. The head deadline is
  // longer than the whole request's, so the head case is cut by the request's deadline too.
  Start({"--header-timeout", "4", "--request-timeout", "2", "--timeout", "30", "--access-log"});
  struct Case {
    const char* what;
    std::string start;  // sent at once
    const char* drip;   // then one byte of this every 200 ms
  };
  const Case cases[] = {
      {"body", "POST /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n", "x"},
      {"chunked body",
       "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3e8\r\n",
       "x"},
      {"head", "GET /healthz HTTP/1.1\r\nHost: a\r\nX-Drip: ", "y"},
  };
  std::vector<std::unique_ptr<TClient>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<TClient>(Port()));
    ASSERT_TRUE(clients.back()->Connected());
    clients.back()->Send(c.start);
  }
  const auto started = Clock::now();
  std::vector<Clock::duration> closedAfter(clients.size(), Clock::duration::max());
  size_t open = clients.size();
  while (open > 0 && Clock::now() - started < 8s) {
    for (size_t i = 0; i < clients.size(); ++i) {
      if (closedAfter[i] != Clock::duration::max()) continue;
      if (!clients[i]->Send(cases[i].drip) || clients[i]->ReadToClose(20ms)) {
        closedAfter[i] = Clock::now() - started;
        --open;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_NE(closedAfter[i], Clock::duration::max()) << c.what << ": still open after 8 s";
    EXPECT_GE(closedAfter[i], 1500ms) << c.what << ": cut long before its deadline";
    clients[i]->ReadToClose(1s);
    const std::string& raw = clients[i]->Received();
    EXPECT_EQ(std::atoi(raw.c_str() + 9), 408) << c.what << "\n" << raw;
    EXPECT_NE(raw.find("\r\n\r\nThe request did not arrive in time\n"), std::string::npos)
        << c.what << "\n"
        << raw;
  }
  EXPECT_NE(host_->Stderr().find("127.0.0.1 \"POST /healthz\" 408 "), std::string::npos);
  EXPECT_NE(host_->Stderr().find("127.0.0.1 \"GET /healthz HTTP/1.1\" 408 "), std::string::npos)
      << "a head cut short is logged by what had come of its request line\n"
      << host_->Stderr();

  // The deadline counts from a request's first byte, not from the connection's start: on a
  // connection idle for longer than the deadline, a request whose body comes in pieces within
  // it is answered.
  TClient kept(Port());
  kept.Send("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(kept.ReadAnswers(1, 5s));
  std::this_thread::sleep_for(2500ms);
  kept.Send("POST /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nab");
  std::this_thread::sleep_for(1s);
  kept.Send("cd");
  ASSERT_TRUE(kept.ReadAnswers(2, 5s)) << kept.Received();
  EXPECT_NE(kept.Answers()[1].status, 408) << kept.Answers()[1].head;
}

}  // namespace
}  // namespace kelvane::testing
