// What the guide tells about its work: the kinds of search answer and their counts through the
// dispatch, the image builds' figures, and the build's progress lines, from the shelf's hook
// between pages to the lines a publisher reads.
#include "app/GuideMetrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ModuleFolder.h"
#include "app/BookImage.h"
#include "app/BuildLog.h"
#include "app/SearchAnswer.h"
#include "app/SearchDispatch.h"
#include "platform/web/WebMetrics.h"
#include "platform/web/WebServer.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// The value of the sample `series` (name and labels as written) in the module's metrics.
double Sample(const std::string& series) {
  const std::string text = "\n" + Metrics().Text();
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + 1 + series.size() + 1));
}

TEST(GuideMetricsTest, KindsOfSearchAnswer) {
  TResultMarkup markup("river");
  markup.AddPage("p1.pdf", "a river");
  const std::string pages = markup.Answer();
  struct TCase {
    std::string answer;
    const char* kind;
  };
  const TCase cases[] = {
      {pages, "pages"},
      {"KO", "none"},
      {kInvalidRequestAnswer, "invalid"},
      {kInvalidOrderAnswer, "invalid"},
      {"This session holds no book. Please reload the page.", "error"},
      {"Vellum Engine Error # 10051 Filter error", "error"},
      {"", "error"},
      {"ko", "error"},
      {"<ul data-total=\"12\" data-start=\"0\">\r\n</ul>\r\n", "pages"},
      {"<ul data-total=\"0\" data-start=\"0\" data-suggest=\"rivers\">\r\n</ul>\r\n", "none"},
      {"<u", "error"},
  };
  for (const TCase& c : cases) EXPECT_EQ(SearchAnswerKind(c.answer), c.kind) << c.answer;
}

// A session's book search that answers the words it is given, as they are.
class TEchoSearch : public TWebUserSessionBase, public IBookSearch {
 public:
  void SearchBook(const std::string& words, std::string& answer) override { answer = words; }
  void SearchBook(const TBookSearchRequest& request, std::string& answer) override {
    answer = request.Words;
  }
};

TEST(GuideMetricsTest, TheDispatchCountsEveryAnsweredSearchByKindAndItsTime) {
  RegisterGuideMetrics();
  TWebSessionList sessions(0ms);
  TWebApplication* session = sessions.CreateSessionLocked();
  const std::string id = session->SessionId();
  session->SetUserData(std::make_unique<TEchoSearch>());
  sessions.UnlockSession(session);
  auto dispatch = [&](const std::string& query) {
    TWebRequestData data;
    data.Method = "GET";
    data.RawPath = "/";
    data.QueryString = query;
    TWebRequest request(std::move(data), "windows-1252");
    TWebResponse response("windows-1252");
    bool handled = false;
    DispatchSearchRequest(sessions, request, response, handled);
    EXPECT_TRUE(handled) << query;
  };
  const char* kinds[] = {"pages", "none", "invalid", "error"};
  double before[4];
  for (int i = 0; i < 4; ++i) {
    before[i] = Sample(std::string("kelvane_searches_total{answer=\"") + kinds[i] + "\"}");
    ASSERT_GE(before[i], 0) << kinds[i] << ": registered before the first search";
  }
  const double timed = Sample("kelvane_search_seconds_count");

  const std::string search = "OPER=SEARCHBOOK&WEB_SessionID=" + id + "&SEARCHSTRING=";
  dispatch(search + "%3Cul%20%3E%0D%0A%3C%2Ful%3E");  // echoes a list
  dispatch(search + "KO");
  dispatch(search + "KO&ORDER=best");
  dispatch(search + "x&ORDER=sideways");
  dispatch("OPER=OTHER&WEB_SessionID=" + id);
  dispatch(search + "a%20failure");
  // No live session: 410, no search answered.
  dispatch("OPER=SEARCHBOOK&WEB_SessionID=gone&SEARCHSTRING=x");

  const double added[] = {1, 2, 2, 1};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Sample(std::string("kelvane_searches_total{answer=\"") + kinds[i] + "\"}"),
              before[i] + added[i])
        << kinds[i];
  EXPECT_EQ(Sample("kelvane_search_seconds_count"), timed + 6);
}

class GuideBuildTest : public testing::TModuleFolderTest {};

TEST_F(GuideBuildTest, TheShelfReportsEveryPageAndTheFiguresFollowTheImage) {
  for (int i = 0; i < 5; ++i) Page("p" + std::to_string(i) + ".txt", "page " + std::to_string(i));
  RegisterGuideMetrics();
  const double built = Sample("kelvane_book_image_builds_total{result=\"built\"}");
  const double failed = Sample("kelvane_book_image_builds_total{result=\"failed\"}");
  const double timed = Sample("kelvane_book_image_build_seconds_count");
  std::vector<std::pair<size_t, size_t>> progress;
  std::vector<std::string> failures;
  TBookShelf shelf(
      module_, "windows-1252",
      [&](const std::string& reason) {
        failures.push_back(reason);
        CountImageBuildFailure();
      },
      [](const TBookImage& image) { CountImageBuild(image); });
  shelf.SetProgressLog([&](size_t done, size_t pages) { progress.emplace_back(done, pages); });
  shelf.Start();
  const std::shared_ptr<const TBookImage> image = shelf.Current();
  ASSERT_NE(image, nullptr);
  const std::vector<std::pair<size_t, size_t>> expected = {{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}};
  EXPECT_EQ(progress, expected);
  EXPECT_EQ(Sample("kelvane_book_image_builds_total{result=\"built\"}"), built + 1);
  EXPECT_EQ(Sample("kelvane_book_image_build_seconds_count"), timed + 1);
  EXPECT_EQ(Sample("kelvane_book_image_pages"), 5);
  EXPECT_EQ(Sample("kelvane_book_image_bytes"), static_cast<double>(image->Bytes()));

  // A page that cannot be read fails the next build: no image, and the figures say so. A FIFO
  // is no page file that can be read (it is not a regular file).
  ASSERT_EQ(mkfifo(PagePath("p9.txt").c_str(), 0600), 0);
  EXPECT_EQ(shelf.Current(), nullptr);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("p9.txt"), std::string::npos) << failures[0];
  EXPECT_EQ(Sample("kelvane_book_image_builds_total{result=\"failed\"}"), failed + 1);
  EXPECT_EQ(Sample("kelvane_book_image_pages"), 0);
  EXPECT_EQ(Sample("kelvane_book_image_bytes"), 0);
}

TEST(BuildLogTest, ProgressLinesComeEveryFewSecondsWithTheTimeLeft) {
  auto now = std::chrono::steady_clock::time_point() + 1h;
  std::vector<std::string> lines;
  TBuildProgressLog log([&](const std::string& line) { lines.push_back(line); }, 3000ms,
                        [&] { return now; });
  // 1,000 pages at 10 ms each: a line at 3 s, 6 s and 9 s of the 10 s.
  for (size_t page = 0; page < 1000; ++page) {
    log(page, 1000);
    now += 10ms;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KelvaneGuide: book image: 300 of 1000 pages read (30 %) in 3.0 s, about "
                       "7 s left",
                       "KelvaneGuide: book image: 600 of 1000 pages read (60 %) in 6.0 s, about "
                       "4 s left",
                       "KelvaneGuide: book image: 900 of 1000 pages read (90 %) in 9.0 s, about "
                       "1 s left",
                   }));
  // A new build starts its own clock; a book read within the interval shows no line.
  lines.clear();
  now += 1h;
  for (size_t page = 0; page < 200; ++page) {
    log(page, 200);
    now += 14ms;
  }
  EXPECT_TRUE(lines.empty());
  // The rest is rounded up to whole seconds.
  EXPECT_EQ(BuildProgressLine(1, 3, 1500ms),
            "KelvaneGuide: book image: 1 of 3 pages read (33 %) in 1.5 s, about 3 s left");
  EXPECT_EQ(BuildEndLine(50000, 189038592, 9412700us),
            "KelvaneGuide: book image of 50000 pages built in 9412.7 ms, 180.3 MiB");
  EXPECT_EQ(BuildFailureLine("Cannot read /b/p9.txt: Permission denied."),
            "The book image could not be built: Cannot read /b/p9.txt: Permission denied. Until "
            "the book's folder changes (the image is then built again), every new session reads "
            "the book itself, as with SharedBookImage=0.");
}

}  // namespace
}  // namespace kelvane
