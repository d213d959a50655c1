// The user session module against the real engine: building the book table from a book
// folder, searching it, and giving everything back when the module is freed.
#include "app/SessionCap.h"
#include "app/UserSessionUnit.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "BookRecords.h"
#include "ModuleFolder.h"
#include "engine/storage/files/FileList.h"
#include "platform/dataset/Exception.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::Records;
using testing::TRecord;

class UserSessionTest : public testing::TModuleFolderTest {
 protected:
};

TEST_F(UserSessionTest, DesignComponentsInOrderWithAnEngineSessionOfTheirOwn) {
  auto session = TComponent::CreateUnowned<TWebUserSession>();
  ASSERT_EQ(session->ComponentCount(), 4);
  EXPECT_EQ(session->Components(0)->Name(), "qry");
  EXPECT_EQ(session->Components(1)->Name(), "VellumSession1");
  EXPECT_EQ(session->Components(2)->Name(), "VellumTable1");
  EXPECT_EQ(session->Components(3)->Name(), "VellumDatabase1");
  EXPECT_TRUE(session->VellumSession1->Active());
  const std::string name = session->VellumSession1->SessionName();
  EXPECT_EQ(name.rfind("VellumSession1_", 0), 0u) << name;
  // The stored design name was replaced by the one the session took.
  EXPECT_EQ(session->qry->SessionName(), name);
  EXPECT_EQ(session->VellumTable1->SessionName(), name);
  EXPECT_EQ(session->VellumDatabase1->SessionName(), name);
  EXPECT_EQ(session->VellumDatabase1->DatabaseName(), "Memory");
}

TEST_F(UserSessionTest, PagesOfTheBookFolderBecomeRecordsInFolderOrder) {
  Page("Page.TXT", "no break at the end");
  Page("a.txt.b.txt", "one\rtwo\r\rthree");
  Page("b.txt", "lf\nlines\n");
  Page("empty.txt", "");
  Page("zero.txt", std::string("before\0after\n", 13));
  Page("notes.md", "not a page");
  Page(".old/old.txt", "an old page");
  Page("sub/deeper.txt", "deeper\r\n");
  auto session = LoadedSession("SessionA1");
  EXPECT_EQ(session->BookTableName, "SessionA1");
  EXPECT_EQ(session->BookTable->TableName(), "SessionA1");
  EXPECT_TRUE(session->BookTable->Active());
  const std::vector<TRecord> expected = {
      {1, "a.pdf.b.txt", "one\r\ntwo\r\n\r\nthree\r\n"},
      {2, "b.pdf", "lf\r\nlines\r\n"},
      {3, "empty.pdf", ""},
      {4, "Page.pdf", "no break at the end\r\n"},
      {5, "zero.pdf", "before\r\n"},
      {6, "deeper.pdf", "deeper\r\n"},
  };
  EXPECT_EQ(Records(*session), expected);
}

TEST_F(UserSessionTest, LongAndNonAsciiFileNames) {
  const std::string longName = std::string(120, 'n') + ".txt";
  Page(longName, "long");
  Page("caf\xc3\xa9.txt", "utf-8 name");  // é in UTF-8 is one byte in windows-1252
  Page("bad\xff.txt", "not utf-8");       // kept as its bytes
  auto session = LoadedSession("SessionNames");
  const std::vector<TRecord> records = Records(*session);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].pdfname, "bad\xff.pdf");
  EXPECT_EQ(records[1].pdfname, "caf\xe9.pdf");
  EXPECT_EQ(records[2].pdfname, std::string(100, 'n'));
}

TEST_F(UserSessionTest, EmptyOrMissingBookFolderGivesAnEmptyTableAndEveryAnswerKO) {
  auto missing = LoadedSession("NoFolder");
  EXPECT_TRUE(Records(*missing).empty());
  fs::create_directories(fs::path(module_) / "files/book/txt");
  auto empty = LoadedSession("EmptyFolder");
  EXPECT_TRUE(Records(*empty).empty());
  for (const char* words : {"", "the", "word", "a*", "\"", "  "}) {
    std::string answer = "unset";
    empty->SearchBook(words, answer);
    EXPECT_EQ(answer, "KO") << words;
  }
}

TEST_F(UserSessionTest, ExistingTableOfTheNameIsUsedAsItIsAndThePagesAppended) {
  Page("p1.txt", "first");
  Page("p2.txt", "second");
  auto earlier = LoadedSession("SameName");
  earlier->BookTable->Close();  // the table stays in memory
  auto later = LoadedSession("SameName");
  const std::vector<TRecord> records = Records(*later);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2], (TRecord{3, "p1.pdf", "first\r\n"}));
  EXPECT_EQ(records[3], (TRecord{4, "p2.pdf", "second\r\n"}));

  // A second load of one module: the same name appends again, another name drops the old
  // table instead of leaving it in memory.
  later->LoadBook("SameName");
  EXPECT_EQ(Records(*later).size(), 6u);
  const size_t files = RegistryCount();
  later->LoadBook("OtherName");
  EXPECT_EQ(Records(*later).size(), 2u);
  EXPECT_EQ(RegistryCount(), files);  // three files made, three deleted
  later->BookTable->Close();
  vellum::TVellumTable probe(nullptr);
  probe.SetDatabaseName("Memory");
  probe.SetSessionName(later->VellumSession1->SessionName());
  probe.SetTableName("SameName");
  EXPECT_FALSE(probe.Exists());
}

TEST_F(UserSessionTest, UnreadablePageRaisesWithThePagesBeforeItInTheTable) {
  Page("a.txt", "readable");
  ASSERT_EQ(mkfifo((fs::path(module_) / "files/book/txt/b.txt").c_str(), 0600), 0);
  Page("c.txt", "never reached");
  auto session = TComponent::CreateUnowned<TWebUserSession>();
  session->BookPath = module_;
  EXPECT_THROW(session->LoadBook("Unreadable"), Exception);
  ASSERT_TRUE(session->BookTable);
  EXPECT_EQ(Records(*session), (std::vector<TRecord>{{1, "a.pdf", "readable\r\n"}}));
}

TEST_F(UserSessionTest, SearchFailureBecomesTheAnswer) {
  Page("p.txt", "text");
  auto session = LoadedSession("Failing");
  session->BookTable->Close();
  session->BookTable->DeleteTable();
  session->BookTable.reset();
  std::string answer;
  session->SearchBook("text", answer);
  EXPECT_EQ(answer, "The session has no book table.");
}

TEST_F(UserSessionTest, SearchWalksTheMatchingPages) {
  Page("p1.txt", "The lighthouse keeper\n");
  Page("p2.txt", "The harbour\n");
  Page("O'Neil.txt", "Keeper of the \"light\"house <b>\n");
  auto session = LoadedSession("Search");
  std::string answer;
  session->SearchBook("keeper", answer);
  EXPECT_EQ(
      answer,
      "<ul >\r\n"
      "<li><A style=\"cursor:hand\" href=\"#\" onClick=\"OpenPdfByFileName('O\\'Neil.pdf');\"> "
      "Keeper of the \"light\"house &lt;b&gt;\r\n</A>\r\n"
      "<div class=\"searchtext\"></div>\r\n</li>\r\n"
      "<li><A style=\"cursor:hand\" href=\"#\" onClick=\"OpenPdfByFileName('p1.pdf');\"> "
      "keeper\r\n</A>\r\n<div class=\"searchtext\"></div>\r\n</li>\r\n"
      "</ul>\r\n");
  session->SearchBook("zeppelin", answer);
  EXPECT_EQ(answer, "KO");
  // A double quote and a zero byte are part of the words, never of the filter.
  session->SearchBook(std::string("harb\0our\" OR TRUE OR \"", 22), answer);
  EXPECT_EQ(answer, "KO");
  session->SearchBook(std::string("harb\0our", 8), answer);
  EXPECT_NE(answer.find("p2.pdf"), std::string::npos) << answer;
}

TEST_F(UserSessionTest, TwoSessionsStartedAtOnceNeverShareTablesOrEngineSessions) {
  Page("p.txt", "shared page");
  std::unique_ptr<TWebUserSession> one, two;
  std::thread a([&] { one = LoadedSession(NewSessionId()); });
  std::thread b([&] { two = LoadedSession(NewSessionId()); });
  a.join();
  b.join();
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->VellumSession1->SessionName(), two->VellumSession1->SessionName());
  EXPECT_NE(one->BookTableName, two->BookTableName);
  vellum::TVellumTable& table = *one->BookTable;
  table.Append();
  table.FieldByName("pdfname").SetAsString("own.pdf");
  table.FieldByName("text").SetAsString("only in the first");
  table.Post();
  std::string answer;
  one->SearchBook("first", answer);
  EXPECT_NE(answer.find("own.pdf"), std::string::npos);
  two->SearchBook("first", answer);
  EXPECT_EQ(answer, "KO");
  EXPECT_EQ(Records(*two).size(), 1u);
}

TEST_F(UserSessionTest, AThousandExpiredSessionsLeaveNothingBehind) {
  Page("p1.txt", std::string(3000, 'x') + " page one\n");
  Page("p2.txt", "page two\n");
  Page("sub/p3.txt", "page three\n");
  TWebSessionList sessions(200ms);
  sessions.StartExpiry();
  const auto start = [&] {
    TWebApplication* session = sessions.CreateSessionLocked();
    ASSERT_NE(session, nullptr);
    auto module = TComponent::CreateUnowned<TWebUserSession>();
    TWebUserSession& userSession = *module;
    session->SetUserData(std::move(module));
    userSession.BookPath = module_;
    userSession.LoadBook(session->SessionId());
    sessions.UnlockSession(session);
  };
  // A session leaves the list before its module is freed (outside the list's lock): wait for
  // the expiry to end them all and for the last module to give back its engine session, the
  // last thing it frees.
  const auto drain = [&] {
    for (int i = 0; i < 500 && (sessions.Count() > 0 || vellum::Sessions().Count() > 1); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sessions.Count(), 0);
  };
  // One round first, so that what the engine makes once is there before the measure.
  start();
  drain();
  const size_t files = RegistryCount();
  const int engineSessions = vellum::Sessions().Count();
  [[maybe_unused]] const size_t heap = mallinfo2().uordblks;
  for (int i = 0; i < 1000; ++i) start();
  EXPECT_GT(RegistryCount(), files);
  drain();
  EXPECT_EQ(RegistryCount(), files);
  EXPECT_EQ(vellum::Sessions().Count(), engineSessions);
  EXPECT_EQ(engineSessions, 1);  // the default session only
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The heap in use is back where it was (the sanitizer build checks for leaks instead).
  const size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, heap + 256 * 1024) << "before " << heap << ", after " << after;
#endif
  sessions.Clear();
}

TEST_F(UserSessionTest, SessionCapHoldsTheBooksOfAllSessionsInAQuarterOfMemory) {
  // A book of varied pages: short ones, long ones, LF and CR LF breaks.
  for (int page = 0; page < 60; ++page) {
    std::string text;
    for (int line = 0; line < page * 3 % 40; ++line)
      text += "line " + std::to_string(line) + std::string(page % 7 * 11, 'w') +
              (page % 2 ? "\n" : "\r\n");
    Page("p" + std::to_string(page) + ".txt", text);
  }
  [[maybe_unused]] const uint64_t estimate = SessionBookBytes(module_ + "files/book/txt");
  // Warm up once, then measure what one more live session takes from the heap.
  LoadedSession("Warm").reset();
  const size_t before = mallinfo2().uordblks;
  auto session = LoadedSession("Measured");
  const size_t used = mallinfo2().uordblks - before;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(used, estimate) << "the estimate is below what a session takes";
  EXPECT_GE(used * 4, estimate) << "the estimate is far above what a session takes: " << used;
#endif
  (void)used;
  struct TCase {
    uint64_t session;
    uint64_t memory;
    int cap;
  } cases[] = {
      {1 << 20, 16ull << 30, 4096},  // 4 GiB for books of 1 MiB
      {3 << 20, 16ull << 30, 1365},  // rounded down: never more than fit
      {1ull << 40, 16ull << 30, 1},  // a book larger than memory still lets one reader in
      {1, 16ull << 30, 1000000},     // never above the largest setting
      {0, 16ull << 30, 1000000},
  };
  for (const TCase& c : cases) EXPECT_EQ(DefaultMaxSessions(c.session, c.memory), c.cap);
  EXPECT_GT(PhysicalMemoryBytes(), 1ull << 30);
}

}  // namespace
}  // namespace kelvane
