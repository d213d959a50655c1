// Changes of the book's folder applied by the shelf, in place or by a build of the whole book,
// against fresh builds of the changed folder: the same records, keys and answers, the same
// rank index, and the same bytes in the three files but for what counts their writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "BookRecords.h"
#include "ModuleFolder.h"
#include "TableBytes.h"
#include "app/BookImage.h"
#include "app/RankIndex.h"
#include "app/UserSessionUnit.h"
#include "engine/storage/files/FileList.h"
#include "engine/storage/session/DataTable.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Records;
using testing::TableFiles;
using testing::TRecord;
using testing::WithoutWriteHistory;

// Words of the model book: plain ones, stop words, numbers, and words whose parts depend on
// the bytes they were split from (DEBIANS from "debian's" or "debians", RXVT1, L'INSTALLATION
// with the right single quote of windows-1252, an accented word).
const std::vector<std::string> kWords = {"debian",
                                         "package",
                                         "install",
                                         "kernel",
                                         "module",
                                         "network",
                                         "server",
                                         "apt-get",
                                         "rxvt(1)",
                                         "debian's",
                                         "debians",
                                         "l\x92installation",
                                         "caf\xe9",
                                         "Config",
                                         "boot",
                                         "disk",
                                         "the",
                                         "and",
                                         "of",
                                         "42",
                                         "IV",
                                         "shell",
                                         "script",
                                         "editor",
                                         "mail",
                                         "root",
                                         "user",
                                         "group",
                                         "l'installation",
                                         "mode"};

const char* const kSearches[] = {
    "debian",           "debians",      "rxvt",      "install*",
    "\"sample guide\"", "kernel -boot", "chapter 3", "l\x92installation",
    "caf\xe9",          "zzzz",         "the",       "part one",
    "package module",   "term*",        "xterm1"};

class BookChangeTest : public testing::TModuleFolderTest {
 protected:
  // A page of the model: its lines, written joined with LF.
  using TLines = std::vector<std::string>;

  static std::string Joined(const TLines& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }
  static std::string Name(int number) {
    char name[16];
    std::snprintf(name, sizeof name, "p%03d.txt", number);
    return name;
  }

  std::string Line(int words) {
    std::string line;
    for (int w = 0; w < words; ++w) line += (w > 0 ? " " : "") + kWords[random_() % kWords.size()];
    return line;
  }
  TLines NewPage(int number) {
    TLines lines;
    // A running line on most pages, and one that stands on exactly as many pages as make it
    // running, so that changing one of them changes the running lines.
    lines.push_back(number % 50 != 40 ? "Kelvane Sample Guide" : "Another first line");
    lines.push_back(number <= 30 ? "Part One" : "");
    lines.push_back("");
    lines.push_back("Chapter " + std::to_string(number) + " " + kWords[random_() % 6]);
    lines.push_back("");
    const int body = 3 + static_cast<int>(random_() % 6);
    for (int l = 0; l < body; ++l) lines.push_back(Line(4 + static_cast<int>(random_() % 7)));
    return lines;
  }

  void Write(int number) { Page(Name(number), Joined(book_[number])); }
  // Writes the page into its file in place (truncated and written again, no rename).
  void Rewrite(int number) {
    std::ofstream(PagePath(Name(number)), std::ios::binary | std::ios::trunc)
        << Joined(book_[number]);
  }

  static std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
      const size_t space = line.find(' ', at);
      words.push_back(line.substr(at, space - at));
      at = space == std::string::npos ? line.size() : space + 1;
    }
    return words;
  }
  static std::string Unsplit(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
    return line;
  }
  // A body line of the page (index 5 on).
  size_t BodyLine(const TLines& lines) { return 5 + random_() % (lines.size() - 5); }

  // One random change of the book; returns what it did, for the trace.
  std::string Change() {
    std::vector<int> numbers;
    for (const auto& [number, lines] : book_) numbers.push_back(number);
    const int number = numbers[random_() % numbers.size()];
    TLines& lines = book_[number];
    const int kind = static_cast<int>(random_() % 17);
    switch (kind) {
      case 0: {  // the words of a line in another order: the same words
        const size_t l = BodyLine(lines);
        std::vector<std::string> words = Split(lines[l]);
        std::shuffle(words.begin(), words.end(), random_);
        lines[l] = Unsplit(words);
        break;
      }
      case 1: {  // a word in other letter case: the same key
        const size_t l = BodyLine(lines);
        for (char& c : lines[l])
          if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 32);
            break;
          }
        break;
      }
      case 2: {  // a word replaced by another
        const size_t l = BodyLine(lines);
        std::vector<std::string> words = Split(lines[l]);
        words[random_() % words.size()] = kWords[random_() % kWords.size()];
        lines[l] = Unsplit(words);
        break;
      }
      case 3:  // a line added
        lines.push_back(Line(3 + static_cast<int>(random_() % 5)));
        break;
      case 4:  // a line taken out
        if (lines.size() > 6) lines.erase(lines.begin() + static_cast<ptrdiff_t>(BodyLine(lines)));
        break;
      case 5: {  // the heading's words in another order
        std::vector<std::string> words = Split(lines[3]);
        std::swap(words.front(), words.back());
        lines[3] = Unsplit(words);
        break;
      }
      case 6:  // the running line in other letter case: no longer the running line there
        lines[0] =
            lines[0] == "Kelvane Sample Guide" ? "KELVANE Sample Guide" : "Kelvane Sample Guide";
        break;
      case 7:  // the line that is running by one page, there in other letter case
        if (!lines[1].empty()) lines[1] = lines[1] == "Part One" ? "Part one" : "Part One";
        break;
      case 8: {  // a word of a line once more, next to itself
        const size_t l = BodyLine(lines);
        std::vector<std::string> words = Split(lines[l]);
        const size_t w = random_() % words.size();
        words.insert(words.begin() + static_cast<ptrdiff_t>(w), words[w]);
        lines[l] = Unsplit(words);
        break;
      }
      case 9: {  // renamed, keeping its place in the book
        const int to = number + 1 + static_cast<int>(random_() % 3);
        if (book_.count(to) || (to / 10 != number / 10)) return "nothing";
        fs::rename(PagePath(Name(number)), PagePath(Name(to)));
        book_[to] = lines;
        book_.erase(number);
        return "renamed in place " + Name(number) + " " + Name(to);
      }
      case 10: {  // renamed to another place
        const int to = static_cast<int>(random_() % 990) + 1;
        if (book_.count(to)) return "nothing";
        fs::rename(PagePath(Name(number)), PagePath(Name(to)));
        book_[to] = lines;
        book_.erase(number);
        return "moved " + Name(number) + " " + Name(to);
      }
      case 11: {  // a page added
        const int at = static_cast<int>(random_() % 990) + 1;
        if (book_.count(at)) return "nothing";
        book_[at] = NewPage(at);
        Write(at);
        return "added " + Name(at);
      }
      case 12:  // a page taken out
        if (book_.size() <= 5) return "nothing";
        fs::remove(PagePath(Name(number)));
        book_.erase(number);
        return "removed " + Name(number);
      case 13: {  // the file touched: its text as it was
        const struct utimbuf now {
          std::time(nullptr) + static_cast<time_t>(random_() % 100), std::time(nullptr)
        };
        utime(PagePath(Name(number)).c_str(), &now);
        return "touched " + Name(number);
      }
      case 14:  // one spelling of DEBIANS for the other: the same key, other parts
        for (std::string& line : lines) {
          const size_t quoted = line.find("debian's");
          const size_t plain = line.find("debians");
          if (quoted != std::string::npos) {
            line.replace(quoted, 8, "debians");
            break;
          }
          if (plain != std::string::npos) {
            line.replace(plain, 7, "debian's");
            break;
          }
        }
        break;
      case 15: {  // a rare word in another spelling of one length: the same key, other parts
        const char* const spellings[] = {"xterm(1)", "xterm1()", "x(term1)"};
        bool found = false;
        for (std::string& line : lines)
          for (size_t s = 0; s < 3 && !found; ++s)
            if (const size_t at = line.find(spellings[s]); at != std::string::npos) {
              line.replace(at, 8, spellings[(s + 1 + random_() % 2) % 3]);
              found = true;
            }
        if (!found) lines[BodyLine(lines)] += " xterm(1)";
        break;
      }
      default: {  // the words of a line in another order, written into the file in place
        const size_t l = BodyLine(lines);
        std::vector<std::string> words = Split(lines[l]);
        std::shuffle(words.begin(), words.end(), random_);
        lines[l] = Unsplit(words);
        Rewrite(number);
        return "rewritten " + Name(number);
      }
    }
    Write(number);
    return "kind " + std::to_string(kind) + " " + Name(number);
  }

  static std::string Search(TWebUserSession& session, const std::string& words,
                            std::optional<TSearchOrder> order) {
    TBookSearchRequest request;
    request.Words = words;
    request.Order = order;
    request.Count = 100;
    std::string answer;
    session.SearchBook(request, answer);
    return answer;
  }

  // The served image against a fresh build of the folder as it is now.
  void ExpectAsBuiltAfresh(const TBookImage& image, int step) {
    const std::string n = std::to_string(step);
    const auto fresh = TBookImage::Build(module_, "windows-1252", "_Fresh" + n);
    ASSERT_NE(image.RankIndex(), nullptr);
    EXPECT_TRUE(*image.RankIndex() == *fresh->RankIndex()) << "the rank index differs";
    ASSERT_EQ(image.PageFiles().size(), fresh->PageFiles().size());
    for (size_t page = 0; page < image.PageFiles().size(); ++page) {
      EXPECT_EQ(image.PageFiles()[page].path, fresh->PageFiles()[page].path) << page;
      EXPECT_TRUE(image.PageFiles()[page].SameFileAs(fresh->PageFiles()[page])) << page;
    }
    ASSERT_TRUE(image.CloneAs("Mine" + n));
    ASSERT_TRUE(fresh->CloneAs("Fresh" + n));
    const std::vector<std::string> mine = TableFiles("Mine" + n);
    const std::vector<std::string> theirs = TableFiles("Fresh" + n);
    if (!image.Updated()) {
      EXPECT_EQ(mine, theirs) << "a build of the whole book differs from a fresh one";
    }
    const std::vector<std::string> mineContent = WithoutWriteHistory(mine);
    const std::vector<std::string> theirContent = WithoutWriteHistory(theirs);
    const char* const names[] = {"data", "index", "BLOB"};
    for (size_t file = 0; file < 3; ++file)
      EXPECT_TRUE(mineContent[file] == theirContent[file])
          << "the " << names[file] << " file, first at byte "
          << std::mismatch(mineContent[file].begin(), mineContent[file].end(),
                           theirContent[file].begin(), theirContent[file].end())
                     .first -
                 mineContent[file].begin();
    for (const std::string& table : {"Mine" + n, "Fresh" + n})
      for (const std::string_view extension :
           {vellum::kDataExtension, vellum::kIndexExtension, vellum::kBlobExtension})
        ASSERT_EQ(vellum::FileList()->DeleteFile(vellum::TableFileName("", table, extension), true),
                  0);

    auto mineSession = Module();
    auto freshSession = Module();
    ASSERT_TRUE(mineSession->LoadBookFromImage("MineSession" + n, image));
    ASSERT_TRUE(freshSession->LoadBookFromImage("FreshSession" + n, *fresh));
    EXPECT_EQ(Records(*mineSession), Records(*freshSession));
    EXPECT_TRUE(mineSession->BookTable->Cursor().Table().MemoWordsExact());
    for (const char* words : kSearches)
      for (const std::optional<TSearchOrder> order :
           {std::optional<TSearchOrder>(), std::optional(TSearchOrder::Best),
            std::optional(TSearchOrder::Book)})
        EXPECT_EQ(Search(*mineSession, words, order), Search(*freshSession, words, order))
            << words << (order ? order == TSearchOrder::Best ? " best" : " book" : " plain");
  }

  std::mt19937 random_{39};
  std::map<int, TLines> book_;  // page number -> lines
};

// Random edits, renames, additions and removals, one to three at a time: after each, the image
// the shelf serves is what a fresh build of the folder gives, whether the change went in place
// or the book was built again; and both ways are taken.
TEST_F(BookChangeTest, EveryChangeGivesTheImageOfAFreshBuild) {
  for (int number = 10; number <= 300; number += 10) {
    book_[number] = NewPage(number);
    Write(number);
  }
  std::mutex logged;
  std::vector<TBookChange> changes;
  TBookShelf shelf(
      module_, "windows-1252", [](const std::string& why) { ADD_FAILURE() << why; }, nullptr);
  shelf.SetChangeLog([&](const TBookChange& change) {
    std::lock_guard lock(logged);
    changes.push_back(change);
  });
  shelf.Start();
  constexpr int kSteps = 150;
  for (int step = 0; step < kSteps; ++step) {
    std::string trace = Change();
    if (random_() % 4 == 0) trace += ", " + Change();
    if (random_() % 8 == 0) trace += ", " + Change();
    SCOPED_TRACE("step " + std::to_string(step) + ": " + trace);
    const auto image = shelf.Current();
    ASSERT_NE(image, nullptr);
    ExpectAsBuiltAfresh(*image, step);
    if (HasFatalFailure()) return;
  }
  // Both ways were taken, many times each; each change in place named its pages.
  EXPECT_GE(shelf.Updates(), kSteps / 5);
  EXPECT_GE(shelf.Builds(), kSteps / 5);
  std::lock_guard lock(logged);
  for (const TBookChange& change : changes) {
    if (change.result == TBookChange::TResult::kUpdated) {
      EXPECT_FALSE(change.changedPages.empty());
    }
    EXPECT_NE(change.result, TBookChange::TResult::kFailed) << change.reason;
  }
}

// The words of a page in the order of the permutation numbered `version` (0 to 719): the same
// words in every version, so that a change of version goes in place.
std::string VersionText(int version, bool extra) {
  std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
  std::string text;
  for (int left = 6, rest = version; left > 0; --left) {
    int fact = 1;
    for (int i = 2; i < left; ++i) fact *= i;
    const int pick = rest / fact;
    rest %= fact;
    text += words[static_cast<size_t>(pick)] + " ";
    words.erase(words.begin() + pick);
  }
  return text + (extra ? "golf\n" : "\n");
}

int VersionOf(const std::string& text) {
  std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
  int version = 0;
  size_t at = 0;
  for (int left = 6; left > 0; --left) {
    const size_t space = text.find(' ', at);
    const std::string word = text.substr(at, space - at);
    at = space + 1;
    const auto it = std::find(words.begin(), words.end(), word);
    if (it == words.end()) return -1;
    int fact = 1;
    for (int i = 2; i < left; ++i) fact *= i;
    version += static_cast<int>(it - words.begin()) * fact;
    words.erase(it);
  }
  return version;
}

// 200 changes (most in place, some built again: a word added or taken out, a page renamed in
// place) while 32 threads start sessions from the served image and search: every session's
// book is the book as it stood at one moment, never pages of two moments, and sessions started
// after the last change see the last book. Change c gives page c % 4 the text of version c, so
// at moment m page f holds the last change up to m made to it (version 0 before any, written
// as a version of its own per page, so that no line stands on every page). The first 150
// changes come as a stream; each of the last 50 waits for its image (Current), so that many go
// in place while the sessions start.
TEST_F(BookChangeTest, ChangesWhileSessionsStartAndSearchNeverGiveAMixedBook) {
  constexpr int kPages = 4;
  constexpr int kChanges = 200;
  constexpr int kStreamed = 150;
  constexpr int kFirstVersions = 700;  // version 0 of page f is written as kFirstVersions + f
  std::vector<std::string> names;
  for (int page = 0; page < kPages; ++page) names.push_back("p" + std::to_string(page) + ".txt");
  for (int page = 0; page < kPages; ++page)
    Page(names[page], VersionText(kFirstVersions + page, false));
  TBookShelf shelf(module_, "windows-1252", nullptr, nullptr);
  shelf.Start();
  const auto versionAt = [&](int page, int moment) {
    int version = 0;
    for (int change = 1; change <= moment; ++change)
      if (change % kPages == page) version = change;
    return version;
  };
  const auto versionIn = [&](const std::string& text) {
    const int version = VersionOf(text);
    return version >= kFirstVersions ? 0 : version;
  };
  std::atomic<bool> done{false};
  std::atomic<int> sessions{0};
  std::mutex mixedLock;
  std::vector<std::string> mixed;
  const auto reader = [&](int thread) {
    for (int round = 0; !done.load() || round == 0; ++round) {
      const auto image = shelf.Serving();
      if (image == nullptr) continue;
      auto session = Module();
      const std::string id = "T" + std::to_string(thread) + "R" + std::to_string(round);
      if (!session->LoadBookFromImage(id, *image)) continue;
      std::string plain, best;
      session->SearchBook("alpha", plain);
      TBookSearchRequest request;
      request.Words = "foxtrot";
      request.Order = TSearchOrder::Best;
      session->SearchBook(request, best);
      std::vector<int> versions;
      for (const TRecord& record : Records(*session)) versions.push_back(versionIn(record.text));
      const int moment = versions.empty() ? 0 : *std::max_element(versions.begin(), versions.end());
      bool consistent =
          versions.size() == kPages && plain != "KO" && best.find("data-pdf") != std::string::npos;
      for (int page = 0; consistent && page < kPages; ++page)
        consistent = versions[static_cast<size_t>(page)] == versionAt(page, moment);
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
    const int page = change % kPages;
    if (change % 50 == 25) {
      // Renamed in place ("p1.txt" to "p1b.txt" and back keep their place before "p2.txt").
      const std::string renamed = names[page].find('b') == std::string::npos
                                      ? "p" + std::to_string(page) + "b.txt"
                                      : "p" + std::to_string(page) + ".txt";
      fs::rename(PagePath(names[page]), PagePath(renamed));
      names[page] = renamed;
    }
    Page(names[page], VersionText(change, change % 10 == 3));
    if (change <= kStreamed)
      std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 2500));
    else
      EXPECT_NE(shelf.Current(), nullptr);
  }
  done = true;
  for (std::thread& thread : readers) thread.join();
  EXPECT_TRUE(mixed.empty()) << mixed.size() << " mixed books, the first: " << mixed[0];
  EXPECT_GT(sessions.load(), 32);
  EXPECT_GE(shelf.Updates(), (kChanges - kStreamed) / 2);

  auto last = Module();
  ASSERT_TRUE(last->LoadBookFromImage("Last", *shelf.Current()));
  const std::vector<TRecord> records = Records(*last);
  ASSERT_EQ(records.size(), static_cast<size_t>(kPages));
  for (int page = 0; page < kPages; ++page)
    EXPECT_EQ(versionIn(records[static_cast<size_t>(page)].text), versionAt(page, kChanges));
}

}  // namespace
}  // namespace kelvane
