// The shared book image: built once, cloned by every session start, rebuilt when the book's
// folder changes. A clone must hold exactly what a session's own load gives, and nothing done
// through one clone may reach the image or another clone.
#include "app/BookImage.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "BookRecords.h"
#include "ModuleFolder.h"
#include "SampleBook.h"
#include "TableBytes.h"
#include "app/BookTable.h"
#include "app/SessionCap.h"
#include "app/UserSessionUnit.h"
#include "engine/storage/files/FileList.h"
#include "engine/storage/session/DataTable.h"
#include "platform/dataset/Exception.h"
#include "platform/web/WebSession.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::Records;
using testing::TableFiles;
using testing::TRecord;

// Holds the shelf's worker inside a build (its progress log calls Pass) while closed, so that a
// test can act while a build runs. Every wait is bounded (10 s).
class TBuildGate {
 public:
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    held_ = false;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    wake_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mutex_);
    if (!closed_) return;
    held_ = true;
    wake_.notify_all();
    wake_.wait_for(lock, 10s, [this] { return !closed_; });
  }
  // Whether a build came to the closed gate (within 10 s).
  bool Held() {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, 10s, [this] { return held_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool closed_ = false;
  bool held_ = false;
};

// What the shelf's change log reported, kept for a test.
struct TChanges {
  std::mutex mutex;
  std::vector<TBookChange> seen;
  TBookShelf::TChangeLog Log() {
    return [this](const TBookChange& change) {
      std::lock_guard lock(mutex);
      seen.push_back(change);
    };
  }
  std::vector<TBookChange> Seen() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

class BookImageTest : public testing::TModuleFolderTest {
 protected:
  std::unique_ptr<TWebUserSession> ClonedSession(const std::string& id,
                                                 const TBookImage& image) const {
    auto session = Module();
    EXPECT_TRUE(session->LoadBookFromImage(id, image)) << id;
    return session;
  }

  // Restructures the book table to another BLOB block size, keeping its fields and index.
  static void Restructure(vellum::TVellumTable& table, uint16_t blobBlockSize) {
    table.Close();
    table.RestructureFieldDefs().Clear();
    for (const TBookTableField& field : kBookTableFields)
      table.RestructureFieldDefs().Add(field.Number, field.Name, field.DataType, field.Size, false,
                                       "", "", "", "", 0);
    table.RestructureIndexDefs().Clear();
    table.RestructureIndexDefs().Add("", kBookTablePrimaryKey, ixPrimary | ixUnique, 0);
    table.Restructure(0, 0, 1, 0, false, "", "", blobBlockSize, -1, "", std::nullopt, "", "", true);
    table.Open();
  }

  void EdgeBook() {
    Page("empty.txt", "");
    Page("lone-cr.txt", "one\rtwo\r");
    Page("zero.txt", std::string("before\0after\r\n", 14));
    Page(std::string(96, 'n') + ".txt", "a name of exactly 100 characters as a PDF name");
    Page(std::string(120, 'l') + ".TXT", "a name cut to 100 characters");
    Page("caf\xc3\xa9.txt", "caf\xe9 au lait\n");
    Page("sub/deeper.txt", "deeper\n");
    Page(".old/skipped.txt", "never loaded");
  }
};

// The clone's files equal byte for byte those of a table that a session fills itself, and a
// session reading the clone sees the same records and gets the same answers.
TEST_F(BookImageTest, ACloneHoldsTheBytesOfAFreshLoad) {
  for (const bool sample : {false, true}) {
    SCOPED_TRACE(sample ? "sample book" : "edge cases");
    fs::remove_all(fs::path(module_) / "files");
    if (sample) {
      ASSERT_GT(testing::LaySampleBook(fs::path(module_) / "files/book/txt"), 100)
          << "scripts/deps.sh installs the manual";
    } else {
      EdgeBook();
    }
    const std::shared_ptr<const TBookImage> image =
        TBookImage::Build(module_, "windows-1252", "_Image");
    auto fresh = LoadedSession("Fresh");
    const std::vector<TRecord> records = Records(*fresh);
    EXPECT_EQ(image->Pages(), static_cast<int64_t>(records.size()));
    fresh->BookTable->Close();

    ASSERT_TRUE(image->CloneAs("Clone"));
    EXPECT_EQ(TableFiles("Clone"), TableFiles("Fresh"));
    ASSERT_EQ(vellum::FileList()->DeleteFile("Clone.DAT", true), 0);
    ASSERT_EQ(vellum::FileList()->DeleteFile("Clone.IDX", true), 0);
    ASSERT_EQ(vellum::FileList()->DeleteFile("Clone.BLB", true), 0);

    fresh->BookTable->Open();
    auto cloned = ClonedSession("ClonedSession", *image);
    EXPECT_EQ(Records(*cloned), records);
    // Page texts stop at their first zero byte, so both tables know their memos' keys exact
    // (the clone from the image's mark) and answer text searches from the keys alone.
    EXPECT_TRUE(fresh->BookTable->Cursor().Table().MemoWordsExact());
    EXPECT_TRUE(cloned->BookTable->Cursor().Table().MemoWordsExact());
    for (const char* words : {"the", "debian package", "pack*", "zeppelin", "caf\xe9", "deeper", "",
                              "\"", "and or not"}) {
      std::string expected, got;
      fresh->SearchBook(words, expected);
      cloned->SearchBook(words, got);
      EXPECT_EQ(got, expected) << words;
    }
  }
}

TEST_F(BookImageTest, ACloneIsRefusedWhereATableOfItsNameExists) {
  Page("p.txt", "page");
  const auto image = TBookImage::Build(module_, "windows-1252", "_Image");
  auto existing = LoadedSession("Taken");
  existing->BookTable->Close();
  const size_t files = RegistryCount();
  auto session = Module();
  EXPECT_FALSE(session->LoadBookFromImage("Taken", *image));
  EXPECT_FALSE(session->BookTable);
  EXPECT_EQ(RegistryCount(), files);
  // Nor half a table: a name whose index file alone is taken leaves no data file behind.
  ASSERT_EQ(vellum::FileList()->DeleteFile("Taken.DAT", true), 0);
  EXPECT_FALSE(image->CloneAs("Taken"));
  EXPECT_FALSE(vellum::FileList()->FileExists("Taken.DAT", true));
}

// Random posts, edits, deletes, empties and a restructure through one clone, each checked
// against a model; another clone and the image never change.
TEST_F(BookImageTest, NothingDoneThroughOneCloneReachesTheImageOrAnotherClone) {
  for (int page = 0; page < 40; ++page)
    Page("p" + std::to_string(100 + page) + ".txt",
         "page " + std::to_string(page) + " " + std::string(page * 37 % 500, 'w') + "\n");
  const auto image = TBookImage::Build(module_, "windows-1252", "_Image");
  ASSERT_TRUE(image->CloneAs("Pristine"));
  const std::vector<std::string> imageFiles = TableFiles("Pristine");

  auto changed = ClonedSession("Changed", *image);
  auto other = ClonedSession("Other", *image);
  const std::vector<TRecord> original = Records(*other);
  ASSERT_EQ(original.size(), 40u);
  std::vector<TRecord> model = original;
  int nextId = 41;
  std::mt19937 random(26);
  vellum::TVellumTable& table = *changed->BookTable;
  for (int step = 0; step < 300; ++step) {
    const int kind = static_cast<int>(random() % 100);
    if (kind < 45 || model.empty()) {
      const std::string text = std::string(random() % 900, 'a' + step % 26) + " posted";
      table.Append();
      table.FieldByName("pdfname").SetAsString("new" + std::to_string(step) + ".pdf");
      table.FieldByName("text").SetAsString(text);
      table.Post();
      model.push_back({nextId++, "new" + std::to_string(step) + ".pdf", text});
    } else if (kind < 70) {
      const size_t at = random() % model.size();
      table.SetFiltered(false);
      table.First();
      for (size_t i = 0; i < at; ++i) table.Next();
      table.Edit();
      const std::string text = "edited " + std::to_string(step);
      table.FieldByName("text").SetAsString(text);
      table.Post();
      model[at].text = text;
    } else if (kind < 97) {
      const size_t at = random() % model.size();
      table.SetFiltered(false);
      table.First();
      for (size_t i = 0; i < at; ++i) table.Next();
      table.Delete();
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (kind < 99) {
      // Emptying starts the numbering again.
      table.Cursor().Table().EmptyTable();
      table.Close();
      table.Open();
      model.clear();
      nextId = 1;
    } else {
      Restructure(table, 128);
    }
    if (step % 25 == 0 || kind >= 97) {
      ASSERT_EQ(Records(*changed), model) << "step " << step;
      ASSERT_EQ(Records(*other), original) << "step " << step;
    }
  }
  // One restructure at the end for certain, then the image is checked through a clone made
  // after all of it.
  Restructure(table, 256);
  EXPECT_EQ(Records(*changed), model);
  EXPECT_EQ(Records(*other), original);
  ASSERT_TRUE(image->CloneAs("After"));
  EXPECT_EQ(TableFiles("After"), imageFiles);
}

TEST_F(BookImageTest, TheShelfFollowsTheBookFolder) {
  for (const bool inotify : {true, false}) {
    SCOPED_TRACE(inotify ? "inotify" : "fingerprints");
    fs::remove_all(fs::path(module_) / "files");
    Page("a.txt", "first page\n");
    Page("b.txt", "second page\n");
    std::vector<std::string> failures;
    TBookShelf shelf(
        module_, "windows-1252", [&](const std::string& why) { failures.push_back(why); }, nullptr);
    if (!inotify) shelf.DisableInotify();
    shelf.Start();
    // The fallback compares fingerprints at most once a second.
    const auto settle = [&] {
      if (!inotify) std::this_thread::sleep_for(1100ms);
    };
    const auto first = shelf.Current();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Pages(), 2);
    auto old = ClonedSession("Old", *first);

    // Nothing changed, or only the module's own error file: the same image.
    std::ofstream(module_ + "KelvaneGuide.err", std::ios::app) << "a line\n";
    settle();
    if (inotify) {
      EXPECT_EQ(shelf.Current(), first);
    }

    Page("b.txt", "second page, changed\n");
    settle();
    const auto changed = shelf.Current();
    ASSERT_NE(changed, nullptr);
    EXPECT_NE(changed, first);
    auto later = ClonedSession("Later", *changed);
    EXPECT_EQ(Records(*later)[1].text, "second page, changed\r\n");

    Page("sub/c.txt", "third page\n");
    settle();
    auto added = ClonedSession("Added", *shelf.Current());
    EXPECT_EQ(Records(*added).size(), 3u);
    Page("sub/d.txt", "fourth page, in a folder made after the watch\n");
    settle();
    EXPECT_EQ(shelf.Current()->Pages(), 4);

    fs::remove(PagePath("a.txt"));
    settle();
    auto removed = ClonedSession("Removed", *shelf.Current());
    ASSERT_EQ(Records(*removed).size(), 3u);
    EXPECT_EQ(Records(*removed)[0].pdfname, "b.pdf");

    // The whole book folder goes, and comes back.
    fs::remove_all(fs::path(module_) / "files");
    settle();
    EXPECT_EQ(shelf.Current()->Pages(), 0);
    Page("back.txt", "back again\n");
    settle();
    EXPECT_EQ(shelf.Current()->Pages(), 1);

    // An open session keeps the book it started with.
    EXPECT_EQ(Records(*old), (std::vector<TRecord>{{1, "a.pdf", "first page\r\n"},
                                                   {2, "b.pdf", "second page\r\n"}}));
    EXPECT_TRUE(failures.empty());
  }
}

// Built beside the host's start: sessions that start meanwhile wait for the first image, and a
// module that stops during the build stops it between two pages, logging no failure.
TEST_F(BookImageTest, TheFirstImageIsBuiltOnAThreadOfItsOwn) {
  for (int page = 0; page < 400; ++page)
    Page("p" + std::to_string(page) + ".txt", "page " + std::to_string(page) + " words\n");
  std::vector<std::string> failures;
  {
    TBookShelf shelf(
        module_, "windows-1252", [&](const std::string& why) { failures.push_back(why); }, nullptr);
    shelf.Start(/*background=*/true);
    const auto image = shelf.Current();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->Pages(), 400);
  }
  {
    TBookShelf shelf(
        module_, "windows-1252", [&](const std::string& why) { failures.push_back(why); }, nullptr);
    shelf.Start(/*background=*/true);
  }  // stops the build it started
  EXPECT_TRUE(failures.empty()) << failures[0];
  // Nothing of a stopped build stays in memory.
  for (int build = 1; build <= 2; ++build)
    EXPECT_FALSE(
        vellum::FileList()->FileExists("_KelvaneBookImage" + std::to_string(build) + ".DAT", true));
}

// Session starts take the image served while the worker builds the next one; changes made
// during that build drop it (it may hold pages of two moments), and one more build reads the
// folder as it is then.
TEST_F(BookImageTest, SessionStartsTakeTheServedImageWhileTheNextIsBuilt) {
  Page("a.txt", "version one\n");
  Page("b.txt", "page b\n");
  TBuildGate gate;
  TChanges changes;
  TBookShelf shelf(module_, "windows-1252", nullptr, nullptr);
  shelf.SetProgressLog([&](size_t pagesDone, size_t) {
    if (pagesDone == 0) gate.Pass();
  });
  shelf.SetChangeLog(changes.Log());
  shelf.Start();
  const auto first = shelf.Serving();
  ASSERT_NE(first, nullptr);
  auto old = ClonedSession("Old", *first);

  gate.Close();
  Page("a.txt", "version two\n");
  EXPECT_EQ(shelf.Serving(), first);
  ASSERT_TRUE(gate.Held());
  for (int session = 0; session < 20; ++session) EXPECT_EQ(shelf.Serving(), first);
  EXPECT_TRUE(shelf.Busy());
  Page("a.txt", "version three\n");
  Page("c.txt", "page c\n");
  fs::remove(PagePath("b.txt"));
  EXPECT_EQ(shelf.Serving(), first);
  gate.Open();

  const auto last = shelf.Current();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(Records(*ClonedSession("Last", *last)),
            (std::vector<TRecord>{{1, "a.pdf", "version three\r\n"}, {2, "c.pdf", "page c\r\n"}}));
  EXPECT_EQ(shelf.Serving(), last);
  EXPECT_EQ(shelf.Builds(), 3);  // the first, the dropped one, the one that read the last state
  const std::vector<TBookChange> seen = changes.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].result, TBookChange::TResult::kRebuilt);
  EXPECT_EQ(seen[0].pages, 2);
  // A session started before keeps its book.
  EXPECT_EQ(Records(*old)[0].text, "version one\r\n");
}

// A later build that fails leaves sessions the image served before; Current() still answers
// as a session's own load would (the book cannot be built), and the log says what is kept.
TEST_F(BookImageTest, AFailedBuildKeepsTheServedImageAndSaysSo) {
  Page("a.txt", "readable\n");
  std::vector<std::string> failures;
  TChanges changes;
  TBookShelf shelf(
      module_, "windows-1252", [&](const std::string& why) { failures.push_back(why); }, nullptr);
  shelf.SetChangeLog(changes.Log());
  shelf.Start();
  const auto served = shelf.Serving();
  ASSERT_NE(served, nullptr);
  ASSERT_EQ(mkfifo(fs::path(PagePath("b.txt")).c_str(), 0600), 0);
  EXPECT_EQ(shelf.Current(), nullptr);
  EXPECT_EQ(shelf.Serving(), served);
  EXPECT_TRUE(shelf.HasImage());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("b.txt"), std::string::npos) << failures[0];
  std::vector<TBookChange> seen = changes.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].result, TBookChange::TResult::kFailed);
  EXPECT_TRUE(seen[0].kept);
  EXPECT_EQ(seen[0].pages, 1);
  const std::string line = BookChangeLine(seen[0]);
  EXPECT_NE(line.find("b.txt"), std::string::npos) << line;
  EXPECT_NE(line.find("keep the image of 1 page built before"), std::string::npos) << line;

  fs::remove(PagePath("b.txt"));
  Page("c.txt", "mended\n");
  const auto mended = shelf.Current();
  ASSERT_NE(mended, nullptr);
  EXPECT_EQ(mended->Pages(), 2);
  EXPECT_EQ(shelf.Serving(), mended);
  seen = changes.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].result, TBookChange::TResult::kRebuilt);
  EXPECT_EQ(failures.size(), 1u);
}

// The module's stop during a later build stops it between two pages: nothing is published or
// logged, and nothing of it stays in memory.
TEST_F(BookImageTest, TheModuleStopsARebuildBetweenTwoPages) {
  for (int page = 0; page < 400; ++page)
    Page("p" + std::to_string(page) + ".txt", "page " + std::to_string(page) + " words\n");
  std::vector<std::string> failures;
  TChanges changes;
  TBuildGate gate;
  {
    TBookShelf shelf(
        module_, "windows-1252", [&](const std::string& why) { failures.push_back(why); }, nullptr);
    shelf.SetChangeLog(changes.Log());
    std::atomic<bool> rebuilding{false};
    shelf.SetProgressLog([&](size_t pagesDone, size_t) {
      if (pagesDone == 0) gate.Pass();
      // A slow read from here on, so that the stop comes while pages are still to read.
      if (rebuilding) std::this_thread::sleep_for(1ms);
    });
    shelf.Start();
    ASSERT_NE(shelf.Serving(), nullptr);
    gate.Close();
    Page("p0.txt", "changed\n");
    shelf.Serving();
    ASSERT_TRUE(gate.Held());
    rebuilding = true;
    gate.Open();
  }  // stops the build it runs
  EXPECT_TRUE(failures.empty()) << failures[0];
  EXPECT_TRUE(changes.Seen().empty());
  for (int build = 1; build <= 4; ++build)
    EXPECT_FALSE(
        vellum::FileList()->FileExists("_KelvaneBookImage" + std::to_string(build) + ".DAT", true));
}

// A book that cannot be built leaves no image: sessions then load the book themselves, as they
// did before the image, and the shelf builds again once the book is mended.
TEST_F(BookImageTest, ABookThatCannotBeBuiltLeavesNoImageUntilMended) {
  Page("a.txt", "readable\n");
  ASSERT_EQ(mkfifo(fs::path(PagePath("b.txt")).c_str(), 0600), 0);  // no page, even for root
  std::vector<std::string> failures;
  TBookShelf shelf(
      module_, "windows-1252", [&](const std::string& why) { failures.push_back(why); }, nullptr);
  shelf.Start();
  EXPECT_EQ(shelf.Current(), nullptr);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("b.txt"), std::string::npos) << failures[0];
  // No build was left behind in memory.
  EXPECT_FALSE(vellum::FileList()->FileExists("_KelvaneBookImage1.DAT", true));
  EXPECT_EQ(shelf.Current(), nullptr);
  EXPECT_EQ(shelf.Builds(), 1);

  fs::remove(PagePath("b.txt"));
  const auto mended = shelf.Current();
  ASSERT_NE(mended, nullptr);
  EXPECT_EQ(mended->Pages(), 1);
  EXPECT_EQ(failures.size(), 1u);
}

// 100 changes of the book while 32 threads start sessions and search: every session's book is
// the book as it stood at one moment, never pages of two moments, and sessions started after
// the last change see the last book. Each change rewrites one of four pages with the number of
// the change, in turn, so at moment m page f holds the last change up to m made to it.
TEST_F(BookImageTest, ChangesWhileSessionsStartNeverGiveAMixedBook) {
  constexpr int kPages = 4;
  constexpr int kChanges = 100;
  const auto pageName = [](int page) { return "p" + std::to_string(page) + ".txt"; };
  for (int page = 0; page < kPages; ++page) Page(pageName(page), "version 0\n");
  TBookShelf shelf(module_, "windows-1252", nullptr, nullptr);
  shelf.Start();

  // The version each page holds at moment m (m = 0 before any change).
  const auto versionAt = [&](int page, int moment) {
    int version = 0;
    for (int change = 1; change <= moment; ++change)
      if (change % kPages == page) version = change;
    return version;
  };
  std::atomic<bool> done{false};
  std::atomic<int> sessions{0};
  std::vector<std::string> mixed;
  std::mutex mixedLock;
  const auto reader = [&](int thread) {
    for (int round = 0; !done.load() || round == 0; ++round) {
      const auto image = shelf.Current();
      if (image == nullptr) continue;
      auto session = Module();
      const std::string id = "T" + std::to_string(thread) + "R" + std::to_string(round);
      if (!session->LoadBookFromImage(id, *image)) continue;
      std::string answer;
      session->SearchBook("version", answer);
      std::vector<int> versions;
      for (const TRecord& record : Records(*session))
        versions.push_back(std::stoi(record.text.substr(8)));
      int moment = 0;
      for (const int version : versions) moment = std::max(moment, version);
      bool consistent = versions.size() == kPages && answer != "KO";
      for (int page = 0; consistent && page < kPages; ++page)
        consistent = versions[page] == versionAt(page, moment);
      if (!consistent) {
        std::lock_guard lock(mixedLock);
        std::string seen;
        for (const int version : versions) seen += std::to_string(version) + " ";
        mixed.push_back(seen);
      }
      ++sessions;
    }
  };
  std::vector<std::thread> readers;
  for (int thread = 0; thread < 32; ++thread) readers.emplace_back(reader, thread);
  std::mt19937 random(7);
  for (int change = 1; change <= kChanges; ++change) {
    Page(pageName(change % kPages), "version " + std::to_string(change) + "\n");
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 2500));
  }
  done = true;
  for (std::thread& thread : readers) thread.join();
  EXPECT_TRUE(mixed.empty()) << mixed.size() << " mixed books, the first: " << mixed[0];
  EXPECT_GT(sessions.load(), 32);

  auto last = ClonedSession("Last", *shelf.Current());
  const std::vector<TRecord> records = Records(*last);
  ASSERT_EQ(records.size(), static_cast<size_t>(kPages));
  for (int page = 0; page < kPages; ++page)
    EXPECT_EQ(records[page].text, "version " + std::to_string(versionAt(page, kChanges)) + "\r\n");
}

// The session cap's estimate for a cloned session covers what one takes once it has searched,
// and is not far above it, so the cap rises with the clone as far as memory allows.
TEST_F(BookImageTest, TheSessionCapCountsTheImageOnceAndAClonePerSession) {
  for (int page = 0; page < 60; ++page)
    Page("p" + std::to_string(page) + ".txt",
         "page " + std::to_string(page) + " " + std::string(page * 53 % 3000, 'w') + "\n");
  const auto image = TBookImage::Build(module_, "windows-1252", "_Image");
  const uint64_t estimate = CloneSessionBytes(*image);
  const auto searched = [&](const std::string& id) {
    auto session = ClonedSession(id, *image);
    std::string answer;
    session->SearchBook("page", answer);
    session->SearchBook("w*", answer);
    return session;
  };
  searched("Warm").reset();
  const size_t before = mallinfo2().uordblks;
  auto session = searched("Measured");
  [[maybe_unused]] const size_t used = mallinfo2().uordblks - before;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(used, estimate) << "the estimate is below what a cloned session takes";
  EXPECT_GE(used * 4, estimate) << "the estimate is far above what a session takes: " << used;
#endif
  // The image is counted once, out of the quarter of memory, before the sessions share the rest.
  const uint64_t memory = 16ull << 30;
  EXPECT_EQ(DefaultMaxSessions(estimate, memory, memory / 8),
            static_cast<int>(std::min<uint64_t>(memory / 8 / estimate, 1000000)));
  EXPECT_EQ(DefaultMaxSessions(estimate, memory, memory), 1);
  EXPECT_GT(DefaultMaxSessions(estimate, memory, static_cast<uint64_t>(image->Bytes())),
            DefaultMaxSessions(SessionBookBytes(module_ + "files/book/txt"), memory));
}

TEST_F(BookImageTest, AThousandClonedSessionsStartedAndExpiredGiveEverythingBack) {
  Page("p1.txt", std::string(3000, 'x') + " page one\n");
  Page("p2.txt", "page two\n");
  Page("sub/p3.txt", "page three\n");
  TBookShelf shelf(module_, "windows-1252", nullptr, nullptr);
  shelf.Start();
  const auto image = shelf.Current();
  ASSERT_NE(image, nullptr);
  TWebSessionList sessions(200ms);
  sessions.StartExpiry();
  const auto start = [&] {
    TWebApplication* session = sessions.CreateSessionLocked();
    ASSERT_NE(session, nullptr);
    auto module = Module();
    TWebUserSession& userSession = *module;
    session->SetUserData(std::move(module));
    ASSERT_TRUE(userSession.LoadBookFromImage(session->SessionId(), *shelf.Current()));
    std::string answer;
    userSession.SearchBook("page", answer);
    ASSERT_NE(answer, "KO");
    sessions.UnlockSession(session);
  };
  const auto drain = [&] {
    for (int i = 0; i < 500 && (sessions.Count() > 0 || vellum::Sessions().Count() > 1); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sessions.Count(), 0);
  };
  // A first round of a thousand, so that the hash tables of the registry and the session list
  // have grown to what a thousand sessions need (they keep their buckets) before the measure.
  for (int i = 0; i < 1000; ++i) start();
  drain();
  const size_t files = RegistryCount();
  [[maybe_unused]] const size_t heap = mallinfo2().uordblks;
  for (int i = 0; i < 1000; ++i) start();
  EXPECT_GT(RegistryCount(), files);
  drain();
  EXPECT_EQ(RegistryCount(), files);
  EXPECT_EQ(vellum::Sessions().Count(), 1);  // the default session only
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, heap + 256 * 1024) << "before " << heap << ", after " << after;
#endif
  // The image is still the shelf's, unchanged and not rebuilt.
  EXPECT_EQ(shelf.Current(), image);
  EXPECT_EQ(shelf.Builds(), 1);
  sessions.Clear();
}

}  // namespace
}  // namespace kelvane
