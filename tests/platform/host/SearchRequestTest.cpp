// The guide's search requests over HTTP against the real host and module: how a request is
// told apart, which fields it is read from, what the answers are, what a reader whose session
// is gone gets, the session cap, and a few hundred hostile searches.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <random>
#include <regex>
#include <thread>

#include "HostProcess.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

// Checks the book search end to end: each test starts a real host over a folder of pages, takes a
// session id from the visit's page and sends searches that carry that id. Start must run first,
// since the session and search helpers need the host's port. A match is told from a miss by a list
// in the body against the bare text KO. After each test the host must stop with exit code 0.
std::string SessionIdOf(const THttpAnswer& page) {
  std::smatch match;
  static const std::regex input("id=\"WEB_SessionID\" name=\"WEB_SessionID\" value=\"([^\"]+)\"");
  return std::regex_search(page.body, match, input) ? match[1].str() : "";
}

// Percent-encodes every byte but letters and digits.
std::string Encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // The byte is made unsigned first, because std::isalnum is undefined for a negative char. A
    // double quote, 0x22, picks kHex[2] twice and becomes %22; a blank becomes %20, not a plus
    // sign.
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b)) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// The last line ends with a lone LF while the first ends with CR LF, so a search shows what is
// done to line ends. Of the three pages this one alone has the word keeper; harbour is in two.
const std::string kLighthouse =
    "Chapter one\r\nThe old lighthouse keeper climbed the stairs every night and lit the "
    "lamp for the boats of the harbour, whatever the weather was doing outside.\n";

class SearchRequestTest : public ::testing::Test {
 protected:
  // Pages and settings are on disk before the host starts. Port 0 lets the system pick a free
  // port. The 1 MiB body limit leaves room for the hostile searches, whose 100 KiB fillers grow to
  // 300 KiB once encoded.
  void Start(const std::string& conf = "") {
    Page("page-001.txt", kLighthouse);
    Page("page-002.txt", "A short page about the harbour.\n");
    Page("O'Neil.txt", "O'Neil wrote the \"quoted\" word.\n");
    folder_.WriteConf(conf);
    host_ = std::make_unique<THostProcess>(
        std::vector<std::string>{"--module", folder_.Module().string(), "--listen", "127.0.0.1:0",
                                 "--max-body", "1048576"},
        folder_.Dir());
    ASSERT_GT(host_->Port(), 0) << "no listening line; stderr: " << host_->Stderr();
  }
  // A host ended by a signal fails WIFEXITED, so a crash that the answers did not show is still
  // reported here.
  void TearDown() override {
    if (!host_) return;
    const int status = host_->Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the host did not stop cleanly; stderr: " << host_->Stderr();
  }
  void Page(const std::string& name, const std::string& text) {
    WriteFile(folder_.Dir() / "files/book/txt" / name, text);
  }
  int Port() const { return host_->Port(); }
  std::string NewSession() {
    const std::string id = SessionIdOf(Get(Port(), "/"));
    // EXPECT rather than ASSERT, since ASSERT returns without a value and would not compile in
    // this method.
    EXPECT_FALSE(id.empty());
    return id;
  }
  // The words are encoded so that an ampersand or equals sign in them stays inside SEARCHSTRING;
  // the id goes in as it stands.
  THttpAnswer Search(const std::string& id, const std::string& words) {
    return PostForm(Port(), "/",
                    "OPER=SEARCHBOOK&WEB_SessionID=" + id + "&SEARCHSTRING=" + Encode(words));
  }
  THttpAnswer SearchByQuery(const std::string& id, const std::string& words) {
    return Get(Port(), "/?OPER=SEARCHBOOK&WEB_SessionID=" + id + "&SEARCHSTRING=" + Encode(words));
  }

  TModuleFolder folder_;
  std::unique_ptr<THostProcess> host_;
};

TEST_F(SearchRequestTest, SearchesAnswerTheListOrKOInBothForms) {
  Start();
  const std::string id = NewSession();
  const THttpAnswer found = Search(id, "keeper");
  ASSERT_EQ(found.status, 200) << found.raw;
  EXPECT_EQ(found.headers.at("content-type"), "text/html; charset=windows-1252");
  // The page as stored ends with CR LF; the snippets start where the word does.
  const std::string stored = kLighthouse.substr(0, kLighthouse.size() - 1) + "\r\n";
  const size_t at = stored.find("keeper");
  // The first snippet is 50 characters from the match, the second up to 250 more. For keeper the
  // first ends after "lit the ", and the second holds the 76 characters left, CR LF included, as
  // substr stops at the end of the text.
  EXPECT_EQ(found.body,
            "<ul >\r\n<li><A style=\"cursor:hand\" href=\"#\" "
            "onClick=\"OpenPdfByFileName('page-001.pdf');\"> " +
                stored.substr(at, 50) + "</A>\r\n<div class=\"searchtext\">" +
                stored.substr(at + 50, 250) + "</div>\r\n</li>\r\n</ul>\r\n");
  EXPECT_EQ(SearchByQuery(id, "keeper").body, found.body);

  const THttpAnswer none = Search(id, "zeppelin");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "KO");

  // Blanks around the words: the filter takes them as typed, the snippet starts at the word.
  const THttpAnswer blanks = Search(id, "  keeper \t");
  EXPECT_EQ(blanks.body, found.body);

  // A short page: the first snippet is the whole text, the second is empty.
  const THttpAnswer shortPage = Search(id, "short");
  // From the word short to the closing CR LF is 31 characters, fewer than 50, so nothing is left
  // for the second snippet.
  EXPECT_NE(shortPage.body.find("('page-002.pdf');\"> short page about the harbour.\r\n</A>\r\n"
                                "<div class=\"searchtext\"></div>"),
            std::string::npos)
      << shortPage.body;

  const THttpAnswer harbour = Search(id, "harbour");
  EXPECT_NE(harbour.body.find("'page-001.pdf'"), std::string::npos);
  EXPECT_NE(harbour.body.find("'page-002.pdf'"), std::string::npos);
}

TEST_F(SearchRequestTest, QuotesInNamesAndWords) {
  Start();
  const std::string id = NewSession();
  const THttpAnswer quoted = Search(id, "\"quoted\"");
  ASSERT_EQ(quoted.status, 200);
  // The apostrophe in the name must carry a backslash, or it would end the script's string literal
  // early.
  EXPECT_NE(quoted.body.find("onClick=\"OpenPdfByFileName('O\\'Neil.pdf');\">"), std::string::npos)
      << quoted.body;
  // Pasted into the filter unescaped, either text would close the quoted string and add an OR TRUE
  // that matches any page. KO shows that the quotes stayed part of the words.
  EXPECT_EQ(Search(id, "\" OR TRUE OR \"").body, "KO");
  EXPECT_EQ(Search(id, "zeppelin\" IN text) OR TRUE OR TEXTSEARCH(\"x").body, "KO");
}

TEST_F(SearchRequestTest, OnlyTheExactOperationSearches) {
  Start();
  const std::string id = NewSession();
  // The comparison keeps case and does not trim: even a trailing blank makes another operation.
  // The refusal is a 200 with a plain message, so the body has to be checked.
  for (const char* oper : {"searchbook", "SearchBook", "SEARCHBOOK ", "OTHER", "x"}) {
    const THttpAnswer answer =
        Get(Port(), "/?OPER=" + Encode(oper) + "&WEB_SessionID=" + id + "&SEARCHSTRING=keeper");
    EXPECT_EQ(answer.status, 200) << oper;
    EXPECT_EQ(answer.body, "Invalid request") << oper;
  }
  // An empty OPER is no search: the framework serves the session's page.
  const THttpAnswer page = Get(Port(), "/?OPER=&WEB_SessionID=" + id + "&SEARCHSTRING=keeper");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(SessionIdOf(page), id);
}

TEST_F(SearchRequestTest, FieldsComeFromTheQueryStringOrElseTheBodyNeverBoth) {
  Start();
  const std::string id = NewSession();
  const std::string empty = Search(id, "").body;
  const std::string keeper = Search(id, "keeper").body;
  // Were these two answers equal, the comparisons below could not tell whether keeper had been
  // read.
  ASSERT_NE(empty, keeper);
  // The query string has fields, so the body's SEARCHSTRING is not looked at.
  const THttpAnswer mixed =
      PostForm(Port(), "/?OPER=SEARCHBOOK&WEB_SessionID=" + id, "SEARCHSTRING=keeper");
  EXPECT_EQ(mixed.status, 200);
  EXPECT_EQ(mixed.body, empty);
  // No SEARCHSTRING at all searches the empty string too.
  EXPECT_EQ(Get(Port(), "/?OPER=SEARCHBOOK&WEB_SessionID=" + id).body, empty);
  // OPER only in the body while the query string holds another field: no search.
  const THttpAnswer page = PostForm(Port(), "/?WEB_SessionID=" + id, "OPER=SEARCHBOOK");
  EXPECT_EQ(SessionIdOf(page), id);
}

TEST_F(SearchRequestTest, SearchesOfOneSessionAtOnceAreEachAnsweredInFull) {
  Start();
  const std::string id = NewSession();
  const std::string expected = Search(id, "harbour").body;
  // rfind from position 0 is a starts-with test. Without this check, sixteen equal KO answers
  // would pass.
  ASSERT_EQ(expected.rfind("<ul >", 0), 0u);
  std::vector<std::future<THttpAnswer>> answers;
  // The async policy forces a thread per search; the default may put the calls off until get(),
  // which would run them one after another. The futures are declared after id, so they are
  // destroyed first and wait for their threads, which keeps the captured references valid.
  for (int i = 0; i < 16; ++i)
    answers.push_back(std::async(std::launch::async, [&] { return Search(id, "harbour"); }));
  for (auto& answer : answers) {
    const THttpAnswer got = answer.get();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, expected);
  }
}

TEST_F(SearchRequestTest, SessionThatIsGoneGets410WithAReloadText) {
  Start("SessionTimeoutSeconds=1\nGuidesHomeURL=/\n");
  const auto gone = [](const THttpAnswer& answer) {
    return answer.status == 410 && answer.body.find("reload the page") != std::string::npos;
  };
  EXPECT_TRUE(gone(Search("Unknown12345", "keeper")));
  EXPECT_TRUE(gone(Get(Port(), "/?OPER=SEARCHBOOK&SEARCHSTRING=keeper")));  // no id at all

  const std::string expiring = NewSession();
  EXPECT_EQ(Search(expiring, "keeper").status, 200);
  // The pause is counted from the last search and is well past the one-second time-out set above.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(gone(Search(expiring, "keeper")));

  // Ended by the back button.
  const std::string ended = NewSession();
  // The first submit carries number 1, the one the page was served with, and gets the next page.
  // Sending 1 again is out of date, so it is answered with a redirect and the session ends.
  ASSERT_EQ(PostForm(Port(), "/", "WEB_SessionID=" + ended + "&WEB_TrackID=1").status, 200);
  ASSERT_EQ(PostForm(Port(), "/", "WEB_SessionID=" + ended + "&WEB_TrackID=1").status, 302);
  EXPECT_TRUE(gone(Search(ended, "keeper")));
}

TEST_F(SearchRequestTest, PastTheSessionCapNewVisitsGet503AndLiveSessionsStillSearch) {
  Start("MaxSessions=2\n");
  const std::string one = NewSession();
  const std::string two = NewSession();
  // The two sessions above fill the cap, and this visit, having no id, would need a third.
  const THttpAnswer refused = Get(Port(), "/");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("try again"), std::string::npos);
  for (const std::string& id : {one, two}) {
    const THttpAnswer answer = Search(id, "keeper");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.rfind("<ul >", 0), 0u) << answer.body;
  }
}

TEST_F(SearchRequestTest, HostileSearchesAreAnsweredAndNeverWidenTheFilter) {
  Start();
  const std::string id = NewSession();
  // Every junk search holds the word qqzzy, which no page has: whatever else it holds, an
  // intact filter answers KO or a message, never a list.
  const std::vector<std::string> pieces = {"\"",
                                           "'",
                                           "\"\"",
                                           "(",
                                           ")",
                                           " OR TRUE ",
                                           " AND ",
                                           " IN text) OR (",
                                           "TEXTSEARCH(",
                                           "NOT",
                                           "*",
                                           "a*",
                                           "%",
                                           "_",
                                           "\\",
                                           "<script>alert(1)</script>",
                                           "&amp;",
                                           "</ul>",
                                           "--",
                                           "/*",
                                           "*/",
                                           "#",
                                           "?",
                                           ";",
                                           "=",
                                           "\r\n",
                                           "\t",
                                           std::string(1, '\0'),
                                           "\x01\x1f",
                                           "\x7f",
                                           "\xc3\xa9",
                                           "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80",
                                           "LIKE",
                                           "IS NULL",
                                           "SELECT",
                                           "keeper",
                                           "harbour",
                                           "the"};
  // The fixed seed makes the same 300 searches on each run, so a failure can be repeated.
  std::mt19937 random(20261222);
  int answered = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    std::string junk = " qqzzy ";
    const int count = 1 + static_cast<int>(random() % 12);
    // The multi-byte pieces are whole UTF-8 sequences, so joining them in any order still decodes.
    // The NUL piece is built with a count, because a plain literal would end at it.
    for (int k = 0; k < count; ++k) junk += pieces[random() % pieces.size()];
    // Holds for i = 7, 57 and so on up to 257. There i % 4 is 3 or 1, so the filler is blanks or
    // double quotes, each three bytes once encoded: 307200 bytes.
    if (i % 50 == 7) junk += std::string(100 * 1024, "x\"( "[i % 4]);
    std::string body = "OPER=SEARCHBOOK&WEB_SessionID=" + id + "&SEARCHSTRING=" + Encode(junk);
    if (i % 25 == 3) body += "%FF%FE";  // not UTF-8: the framework refuses the request
    const THttpAnswer answer = PostForm(Port(), "/", body);
    if (answer.status == 400) {
      ++refused;
      continue;
    }
    ASSERT_EQ(answer.status, 200) << junk.substr(0, 200);
    EXPECT_EQ(answer.body.find("<ul"), std::string::npos) << junk.substr(0, 200);
    EXPECT_FALSE(answer.body.empty());
    ++answered;
  }
  // i % 25 == 3 holds for 3, 28 and so on up to 278, which is 12 of the 300 and leaves 288. The
  // exact counts prove that no other search was refused.
  EXPECT_EQ(refused, 12);
  EXPECT_EQ(answered, 288);
  // Markup in the words reaches no answer as markup, and the host still searches.
  EXPECT_EQ(Search(id, "keeper").body.rfind("<ul >", 0), 0u);
}

TEST_F(SearchRequestTest, UnreadablePageIsShownAtTheVisitAndThePagesBeforeItAreSearched) {
  // No process, root's neither, reads a FIFO as a page.
  ASSERT_EQ(mkfifo((folder_.Dir() / "files/book/txt/page-0015.txt").c_str(), 0600), 0);
  // page-0015.txt sorts between page-001.txt and page-002.txt, since a dot comes before 5, and 1
  // before 2. It has to be in place before the host reads the pages.
  Start();
  const THttpAnswer page = Get(Port(), "/");
  // The failure costs the visitor an alert, not the page: the status stays 200 and a session is
  // started.
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_NE(page.body.find("<script>alert(\"Cannot read the page file"), std::string::npos);
  const std::string id = SessionIdOf(page);
  EXPECT_EQ(Search(id, "keeper").body.rfind("<ul >", 0), 0u);  // page-001 came first
  EXPECT_EQ(Search(id, "short").body, "KO");                   // page-002 came after it
}

}  // namespace
}  // namespace kelvane::testing
