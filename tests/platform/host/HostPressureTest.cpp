// The real web host when clients try to starve it: the request memory budget refuses new large
// bodies with 503 while small requests go on and gives back what finished or abandoned
// requests held; at the connection limit a new client takes the place of the one that has
// kept the host waiting longest; one network's addresses together stop at its limit; and near
// the limits slow clients get the short busy time-out instead of the usual deadlines.
#include <gtest/gtest.h>

#include <thread>

#include "HostProcess.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

class HostPressureTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra) {
    folder_.WriteConf("");
    std::vector<std::string> args = {"--module", folder_.Module().string(), "--listen",
                                     "127.0.0.1:0"};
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

  // A new client from `source` that asks for /healthz and reads the answer to the close.
  int HealthFrom(const char* source) {
    TClient client(Port(), source);
    client.Send("GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    client.ReadToClose(5s);
    return std::atoi(client.Received().c_str() + 9);
  }

  TModuleFolder folder_;
  std::unique_ptr<THostProcess> host_;
};

int StatusOf(const TClient& client) {
  return client.Received().compare(0, 5, "HTTP/") == 0 ? std::atoi(client.Received().c_str() + 9)
                                                       : 0;
}

const std::string kBigHead = "POST /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: 65536\r\n\r\n";

TEST_F(HostPressureTest, BudgetRefusesNewLargeBodiesWith503AndGetsBackWhatRequestsHeld) {
  // Room for four bodies of 64 KiB beside the 16 KiB a body is read through and the 4 KiB of
  // every connection that are not counted, not for five.
  Start({"--max-body", "65536", "--request-memory", "300000", "--busy-timeout", "60"});
  // Eight clients each send all but the last byte of a 64 KiB body, one after another, each
  // once the host has had time to read the one before.
  std::vector<std::unique_ptr<TClient>> big;
  for (int i = 0; i < 8; ++i) {
    big.push_back(std::make_unique<TClient>(Port()));
    ASSERT_TRUE(big.back()->Connected());
    big.back()->Send(kBigHead + std::string(65535, 'b'));
    std::this_thread::sleep_for(300ms);
  }
  // The first four are held, unanswered; every later one is refused.
  std::vector<TClient*> held;
  for (size_t i = 0; i < big.size(); ++i) {
    if (big[i]->ReadToClose(i < 4 ? 100ms : 5s)) {
      EXPECT_EQ(StatusOf(*big[i]), 503) << i << ": " << big[i]->Received().substr(0, 200);
      EXPECT_NE(big[i]->Received().find("\r\nRetry-After: 1\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(big[i]->Received(), "") << i;
      held.push_back(big[i].get());
    }
  }
  EXPECT_EQ(held.size(), 4u);
  ASSERT_FALSE(held.empty());

  // A small body is read whatever the budget holds; a chunked one that grows past it is not.
  const std::string form = "OPER=SEARCHBOOK&SEARCHSTRING=keeper";
  EXPECT_EQ(PostForm(Port(), "/healthz", form).status, 405) << "the module takes only GET there";
  TClient chunked(Port());
  chunked.Send("POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 4 && !chunked.ReadToClose(100ms); ++i) {
    chunked.Send("3a98\r\n" + std::string(15000, 'c') + "\r\n");
  }
  EXPECT_EQ(StatusOf(chunked), 503) << chunked.Received().substr(0, 200);

  // The first held client leaves; the others send their last byte and are answered.
  held.front()->Close();
  for (size_t i = 1; i < held.size(); ++i) {
    held[i]->Send("b");
    ASSERT_TRUE(held[i]->ReadAnswers(1, 5s)) << i;
    EXPECT_EQ(held[i]->Answers()[0].status, 405) << held[i]->Received().substr(0, 200);
  }
  // Every byte they held is back: as many bodies as before are held again.
  std::this_thread::sleep_for(200ms);
  std::vector<std::unique_ptr<TClient>> again;
  for (size_t i = 0; i < held.size(); ++i) {
    again.push_back(std::make_unique<TClient>(Port()));
    again.back()->Send(kBigHead + std::string(65535, 'b'));
    EXPECT_FALSE(again.back()->ReadToClose(300ms))
        << "body " << i << ": " << again.back()->Received().substr(0, 200);
  }
}

TEST_F(HostPressureTest, AtTheConnectionLimitTheLongestWaitingClientMakesRoom) {
  // One loop, so that "longest waiting" is one queue; far below the busy time-out.
  Start({"--threads", "1", "--max-connections", "12", "--max-per-address", "12", "--busy-timeout",
         "60", "--header-timeout", "60", "--access-log"});
  TClient silent(Port());  // connects and sends nothing: the longest waiting
  std::this_thread::sleep_for(50ms);
  std::vector<std::unique_ptr<TClient>> slow;
  for (int i = 0; i < 11; ++i) {
    slow.push_back(std::make_unique<TClient>(Port()));
    slow.back()->Send("GET /?slow=" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n");
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(100ms);
  // Twelve of twelve: each reader from another address is served in the place of the
  // longest-waiting one, which is closed: unanswered when it had sent nothing, else with 503.
  EXPECT_EQ(HealthFrom("127.0.0.2"), 200);
  EXPECT_TRUE(silent.ReadToClose(2s));
  EXPECT_EQ(silent.Received(), "");
  // A twelfth slow client fills the host again (in the place of the reader's connection if that
  // still lingers).
  slow.push_back(std::make_unique<TClient>(Port()));
  slow.back()->Send("GET /?slow=11 HTTP/1.1\r\nHost: a\r\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(HealthFrom("127.0.0.3"), 200);
  EXPECT_TRUE(slow[0]->ReadToClose(2s));
  EXPECT_EQ(StatusOf(*slow[0]), 503) << slow[0]->Received();
  for (size_t i = 1; i < slow.size(); ++i) {
    EXPECT_FALSE(slow[i]->ReadToClose(10ms)) << "slow client " << i << " was closed too";
  }
  EXPECT_NE(host_->Stderr().find("127.0.0.1 \"GET /?slow=0 HTTP/1.1\" 503 "), std::string::npos)
      << host_->Stderr();
}

TEST_F(HostPressureTest, OneNetworksAddressesStopAtItsLimit) {
  Start({"--max-per-address", "2", "--max-per-network", "3"});
  TClient a1(Port(), "127.0.0.1");
  TClient a2(Port(), "127.0.0.1");
  TClient b1(Port(), "127.0.0.2");
  std::this_thread::sleep_for(100ms);
  {
    // A third address of 127.0.0.0/24 is closed at once, unanswered; another /24 is served.
    TClient c(Port(), "127.0.0.3");
    c.Send("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(c.ReadToClose(2s));
    EXPECT_EQ(c.Received(), "");
  }
  EXPECT_EQ(HealthFrom("127.0.1.1"), 200);
  a1.Close();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(HealthFrom("127.0.0.3"), 200) << "the network's place was not given back";
}

TEST_F(HostPressureTest, NearTheLimitSlowClientsGetTheBusyTimeout) {
  Start({"--threads", "1", "--max-connections", "8", "--busy-timeout", "1", "--header-timeout",
         "60", "--timeout", "60"});
  // Five of eight, below three quarters: a slow head and a kept connection keep their time.
  std::vector<std::unique_ptr<TClient>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<TClient>(Port()));
    slow.back()->Send("GET / HTTP/1.1\r\nHost: a\r\n");
  }
  slow.push_back(std::make_unique<TClient>(Port()));
  TClient& kept = *slow.back();
  kept.Send("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(kept.ReadAnswers(1, 5s));
  std::this_thread::sleep_for(1500ms);
  for (size_t i = 0; i < slow.size(); ++i) {
    EXPECT_FALSE(slow[i]->ReadToClose(10ms)) << "client " << i << " was cut while not busy";
  }
  // The sixth makes the host busy: those that have waited past the busy time-out are cut,
  // a started head with 408; once they are gone the host is no longer busy.
  TClient sixth(Port());
  sixth.Send("GET / HTTP/1.1\r\nHost: a\r\n");
  for (size_t i = 0; i < slow.size(); ++i) {
    EXPECT_TRUE(slow[i]->ReadToClose(2s)) << "client " << i << " outlived the busy time-out";
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(StatusOf(*slow[i]), 408) << slow[i]->Received();
  EXPECT_EQ(kept.Answers().size(), 1u) << "a kept connection is closed without an answer";
  EXPECT_FALSE(sixth.ReadToClose(1500ms)) << "cut after the host was no longer busy";
}

}  // namespace
}  // namespace kelvane::testing
