// The dispatch of search requests with a stand-in search: session locking around the search,
// also when it raises, and searches of one session taking turns.
#include "app/SearchDispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/web/WebServer.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// A search that a web session can own as its user data. It echoes the request it is given into the
// answer, so a test can read from the response body what the dispatch made of the fields, and its
// counters show whether two searches ever ran at once.
class TProbeSearch : public TWebUserSessionBase, public IBookSearch {
 public:
  void SearchBook(const std::string& words, std::string& answer) override {
    TBookSearchRequest request;
    request.Words = words;
    SearchBook(request, answer);
  }
  // Answers "searched [words]", then the order when there is one and the words as sent when
  // they differ from the converted ones.
  void SearchBook(const TBookSearchRequest& request, std::string& answer) override {
    const std::string& words = request.Words;
    // Counted on entry, so a search that has merely started already shows in maxRunning_.
    const int running = ++running_;
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
    // this count is stored or another thread has stored one at least as high: with running 2 and
    // seen 1 it stores 2, but if 3 got there first, seen becomes 3 and nothing is written.
    int seen = maxRunning_.load();
    while (running > seen && !maxRunning_.compare_exchange_weak(seen, running)) {
    }
    // Keeps the search open long enough for another to overlap it. Without the pause, searches
    // could finish before the next thread starts, and the maximum would stay 1 even with no
    // locking.
    std::this_thread::sleep_for(20ms);
    // Must come before the throw below, or a search that raises would leave the count one too high
    // for those after it.
    --running_;
    if (words == "raise") throw std::runtime_error("outside the search's own failures");
    answer = "searched [" + words + "]";
    if (request.Order) answer += request.Order == TSearchOrder::Best ? " best" : " book";
    // Either value away from 0 and 20 prints both, so COUNT=500 alone shows as "from 0 count 100".
    if (request.Start != 0 || request.Count != 20)
      answer +=
          " from " + std::to_string(request.Start) + " count " + std::to_string(request.Count);
    // Plain ASCII words are the same in both forms and add nothing. The UTF-8 bytes E6 97 A5 have
    // no windows-1252 character and arrive as "?", while C3 A9 becomes E9, so there the two
    // differ.
    if (request.SentWords != words) answer += " sent [" + request.SentWords + "]";
  }
  std::atomic<int> running_{0};
  std::atomic<int> maxRunning_{0};
};

struct TResult {
  bool handled = false;
  int status = 0;
  std::string body;
  std::string kind;  // the X-Guide-Answer header, empty without it
};

// Sends one request through the dispatch and copies out what the tests check, since request and
// response end with the call. An exception from the search passes straight through, and then there
// is no result.
TResult Dispatch(TWebSessionList& sessions, const std::string& query, const std::string& body) {
  TWebRequestData data;
  data.Method = body.empty() ? "GET" : "POST";
  data.RawPath = "/";
  data.QueryString = query;
  data.ContentType = "application/x-www-form-urlencoded";
  data.Content = body;
  TWebRequest request(std::move(data), "windows-1252");
  TWebResponse response("windows-1252");
  TResult result;
  DispatchSearchRequest(sessions, request, response, result.handled);
  result.status = response.StatusCode();
  result.body = response.Content();
  for (const auto& [name, value] : response.Headers())
    if (name == kAnswerKindHeader) result.kind = value;
  return result;
}

class SearchDispatchTest : public ::testing::Test {
 protected:
  // The session comes back locked and must be unlocked here, after the probe is attached, or the
  // requests of the tests could not get it.
  void SetUp() override {
    TWebApplication* session = sessions_.CreateSessionLocked();
    id_ = session->SessionId();
    auto probe = std::make_unique<TProbeSearch>();
    // Taken before the move that hands the probe to the session; probe_ does not own it and is
    // valid only while the session keeps it.
    probe_ = probe.get();
    session->SetUserData(std::move(probe));
    sessions_.UnlockSession(session);
  }
  // Tells whether the session's lock can be taken, and gives it back at once so that the check
  // itself does not block the next request.
  bool Unlocked() {
    TWebApplication* session = sessions_.FindSessionLocked(id_, 200);
    if (session == nullptr) return false;
    sessions_.UnlockSession(session);
    return true;
  }

  TWebSessionList sessions_{std::chrono::milliseconds(0)};
  std::string id_;
  TProbeSearch* probe_ = nullptr;
};

TEST_F(SearchDispatchTest, AnswersAndWhatIsLeftToTheFramework) {
  struct TCase {
    std::string query;
    std::string body;
    bool handled;
    std::string answer;
  } cases[] = {
      {"OPER=SEARCHBOOK&WEB_SessionID=" + id_ + "&SEARCHSTRING=a+b", "", true, "searched [a b]"},
      {"", "OPER=SEARCHBOOK&WEB_SessionID=" + id_ + "&SEARCHSTRING=body", true, "searched [body]"},
      {"oper=SEARCHBOOK&web_sessionid=" + id_ + "&searchstring=names", "", true,
       "searched [names]"},
      {"OPER=SEARCHBOOK&WEB_SessionID=" + id_, "SEARCHSTRING=ignored", true, "searched []"},
      {"OPER=searchbook&WEB_SessionID=" + id_, "", true, "Invalid request"},
      {"OPER=&WEB_SessionID=" + id_, "", false, ""},
      {"WEB_SessionID=" + id_, "OPER=SEARCHBOOK", false, ""},
      {"", "", false, ""},
      // The order field: either order, an empty one as none, anything else refused.
      {"OPER=SEARCHBOOK&WEB_SessionID=" + id_ + "&SEARCHSTRING=a&ORDER=best", "", true,
       "searched [a] best"},
      {"", "OPER=SEARCHBOOK&order=book&WEB_SessionID=" + id_ + "&SEARCHSTRING=a", true,
       "searched [a] book"},
      {"OPER=SEARCHBOOK&WEB_SessionID=" + id_ + "&SEARCHSTRING=a&ORDER=", "", true, "searched [a]"},
      {"OPER=SEARCHBOOK&WEB_SessionID=" + id_ + "&SEARCHSTRING=a&ORDER=Best", "", true,
       kInvalidOrderAnswer},
      {"OPER=searchbook&WEB_SessionID=" + id_ + "&ORDER=best", "", true, "Invalid request"},
      // The reader's slice: START and COUNT, their defaults, the cap on COUNT, bad values.
      {"OPER=SEARCHBOOK&WEB_SessionID=" + id_ + "&SEARCHSTRING=a&ORDER=best&START=40&COUNT=7", "",
       true, "searched [a] best from 40 count 7"},
      {"OPER=SEARCHBOOK&WEB_SessionID=" + id_ + "&SEARCHSTRING=a&ORDER=book&COUNT=500", "", true,
       "searched [a] book from 0 count 100"},
      {"OPER=SEARCHBOOK&WEB_SessionID=" + id_ + "&SEARCHSTRING=a&ORDER=best&START=&COUNT=", "",
       true, "searched [a] best"},
      {"OPER=SEARCHBOOK&WEB_SessionID=" + id_ + "&SEARCHSTRING=a&ORDER=best&COUNT=0", "", true,
       kInvalidSliceAnswer},
      {"OPER=SEARCHBOOK&WEB_SessionID=" + id_ + "&SEARCHSTRING=a&ORDER=best&START=-1", "", true,
       kInvalidSliceAnswer},
      {"OPER=SEARCHBOOK&WEB_SessionID=" + id_ + "&SEARCHSTRING=a&ORDER=best&START=1e3", "", true,
       kInvalidSliceAnswer},
      {"OPER=SEARCHBOOK&WEB_SessionID=" + id_ +
           "&SEARCHSTRING=a&ORDER=best&COUNT=" + std::string(30, '9'),
       "", true, kInvalidSliceAnswer},
      // Without an order the slice fields mean nothing: the plain answer as always.
      {"OPER=SEARCHBOOK&WEB_SessionID=" + id_ + "&SEARCHSTRING=a&START=x&COUNT=0", "", true,
       "searched [a]"},
      // The words as sent travel beside the converted ones, from the same source and field.
      {"OPER=SEARCHBOOK&WEB_SessionID=" + id_ + "&SEARCHSTRING=%E6%97%A5+%C3%A9", "", true,
       "searched [? \xE9] sent [\xE6\x97\xA5 \xC3\xA9]"},
      {"&&searchstring=%CE%A9&OPER=SEARCHBOOK&&SEARCHSTRING=x&WEB_SessionID=" + id_,
       "SEARCHSTRING=body", true, "searched [?] sent [\xCE\xA9]"},
      {"", "OPER=SEARCHBOOK&WEB_SessionID=" + id_ + "&SEARCHSTRING=%CE%A9", true,
       "searched [?] sent [\xCE\xA9]"},
  };
  // The cases share one session, so a lock left behind by one would also spoil those after it.
  for (const TCase& c : cases) {
    const TResult result = Dispatch(sessions_, c.query, c.body);
    EXPECT_EQ(result.handled, c.handled) << c.query << " | " << c.body;
    // Refused requests are expected with 200 too: the refusal is in the body, not in the status.
    EXPECT_EQ(result.status, 200) << c.query;
    EXPECT_EQ(result.body, c.answer) << c.query << " | " << c.body;
    // Only a request with an order gets the header that tells the page it is the guide's.
    const auto namesOrder = [](std::string fields) {
      // Folded because the cases write the field as both ORDER and order; the cast is needed
      // because std::tolower is undefined for negative char values.
      for (char& ch : fields) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const size_t at = fields.find("order=");
      // The character after the six of "order=" decides: the end of the text or an "&" there means
      // an empty order, which counts as none.
      return at != std::string::npos && at + 6 < fields.size() && fields[at + 6] != '&';
    };
    // The query string wins whole when it has any field.
    const bool reader = c.query.empty() ? namesOrder(c.body) : namesOrder(c.query);
    // The probe's echoes and the refusals are neither "KO" nor a list, so "message" is the one
    // kind expected here.
    EXPECT_EQ(result.kind, reader ? "message" : "") << c.query;
    EXPECT_TRUE(Unlocked()) << c.query;
  }
  const TResult gone = Dispatch(sessions_, "OPER=SEARCHBOOK&WEB_SessionID=Nobody1", "");
  EXPECT_TRUE(gone.handled);
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body, kSessionGoneAnswer);
  EXPECT_EQ(gone.kind, "");
  EXPECT_EQ(Dispatch(sessions_, "OPER=SEARCHBOOK&WEB_SessionID=Nobody1&ORDER=best", "").kind,
            "gone");
}

// "KO" counts only as the whole answer: "KOALA" merely begins with it and is a message.
TEST(SearchDispatch, KindOfTheReadersAnswer) {
  struct TCase {
    std::string answer;
    const char* kind;
  } cases[] = {{"KO", "none"},
               {"<ul data-total=\"3\">\r\n</ul>\r\n", "list"},
               {"KOALA", "message"},
               {"Vellum Engine Error # 10051 ...", "message"}};
  for (const TCase& c : cases) EXPECT_STREQ(ReaderAnswerKind(c.answer), c.kind) << c.answer;
}

TEST_F(SearchDispatchTest, SessionIsUnlockedWhenTheSearchRaises) {
  EXPECT_THROW(
      Dispatch(sessions_, "OPER=SEARCHBOOK&WEB_SessionID=" + id_ + "&SEARCHSTRING=raise", ""),
      std::runtime_error);
  // Checked before the next search, which then shows that the session still answers normally.
  EXPECT_TRUE(Unlocked());
  EXPECT_EQ(
      Dispatch(sessions_, "OPER=SEARCHBOOK&WEB_SessionID=" + id_ + "&SEARCHSTRING=x", "").body,
      "searched [x]");
}

TEST_F(SearchDispatchTest, ASearchWhoseSessionStaysBusyGets503WithRetryAfter) {
  const std::string query = "OPER=SEARCHBOOK&WEB_SessionID=" + id_ + "&SEARCHSTRING=x";
  // Unlike Dispatch, passes a short wait for the session and leaves the response with the caller,
  // who needs its headers.
  const auto search = [&](TWebResponse& response) {
    TWebRequestData data;
    data.Method = "GET";
    data.RawPath = "/";
    data.QueryString = query;
    TWebRequest request(std::move(data), "windows-1252");
    bool handled = false;
    DispatchSearchRequest(sessions_, request, response, handled, 50ms);
    return handled;
  };
  {
    // An earlier request of the page still holds the session.
    const TLockedSession earlier = sessions_.LockSession(id_, 0ms);
    // Without the lock held here the search would simply succeed; it is given back at the end of
    // this block, before the second search.
    ASSERT_TRUE(earlier);
    TWebResponse busy("windows-1252");
    EXPECT_TRUE(search(busy));
    EXPECT_EQ(busy.StatusCode(), 503);
    // Stays false when the header is missing, so both a missing header and another value fail the
    // test.
    bool retryAfter = false;
    for (const auto& [name, value] : busy.Headers())
      if (name == "Retry-After") retryAfter = value == "1";
    EXPECT_TRUE(retryAfter);
    EXPECT_NE(busy.Content().find(kSessionBusyAnswer), std::string::npos);
    // The maximum rises as soon as a search starts, so 0 proves that none did.
    EXPECT_EQ(probe_->maxRunning_, 0) << "no search ran";
  }
  TWebResponse answered("windows-1252");
  EXPECT_TRUE(search(answered));
  EXPECT_EQ(answered.StatusCode(), 200);
  EXPECT_EQ(answered.Content(), "searched [x]");
  EXPECT_TRUE(Unlocked());
}

TEST_F(SearchDispatchTest, SearchesOfOneSessionTakeTurns) {
  std::vector<std::thread> threads;
  std::atomic<int> full{0};
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop changes it while the threads run; the rest can be captured by
    // reference since all threads are joined before the test ends.
    threads.emplace_back([&, i] {
      const std::string words = "w" + std::to_string(i);
      const TResult result = Dispatch(
          sessions_, "OPER=SEARCHBOOK&WEB_SessionID=" + id_ + "&SEARCHSTRING=" + words, "");
      // Each thread has words of its own, so an answer mixed up with another thread's is not
      // counted.
      if (result.body == "searched [" + words + "]") ++full;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(full, 8);
  // Exactly 1: two searches at once would give more. Taking turns, the last of the eight waits for
  // seven pauses of 20 ms, at least 140 ms, so the dispatch's default wait has to be longer than
  // that.
  EXPECT_EQ(probe_->maxRunning_, 1);
}

}  // namespace
}  // namespace kelvane
