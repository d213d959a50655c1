// The book table's word index changes no answer: on the sample book, searches answered by a
// session whose book table word-indexes its text are byte for byte those of a session whose
// table tests every page's text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "SampleBook.h"
#include "app/BookTable.h"
#include "app/UserSessionUnit.h"
#include "engine/storage/text/TextIndexSettings.h"
#include "engine/storage/text/TextSearch.h"
#include "engine/storage/text/WordList.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

class BookWordIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelvane-wordindex-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    module_ = std::string(pattern) + "/";
    ASSERT_GT(testing::LaySampleBook(fs::path(module_) / "files/book/txt"), 100)
        << "no sample book and no manual: run scripts/site.sh or install debian-reference-en "
           "(scripts/deps.sh)";
    vellum::StartComponents();
    indexed_ = NewSession("IndexedBook");
    scanned_ = NewSession("ScannedBook");
    // The same table without word-indexed fields: every search tests each page's text.
    vellum::TVellumTable& table = *scanned_->BookTable;
    table.Close();
    table.Restructure(0, 0, kBookTableUserMajorVersion, kBookTableUserMinorVersion, false, "", "",
                      kBookTableBlobBlockSize, -1, "", BookStopWords(), BookSpaceChars(),
                      BookIncludeChars(), true);
    table.Open();
  }
  void TearDown() override {
    indexed_.reset();
    scanned_.reset();
    vellum::StopComponents();
    fs::remove_all(module_);
  }

  std::unique_ptr<TWebUserSession> NewSession(const std::string& id) {
    auto session = TComponent::CreateUnowned<TWebUserSession>();
    session->BookPath = module_;
    session->LoadBook(id);
    return session;
  }

  // Searches both sessions; the answers must be the same bytes. Returns the answer.
  std::string SearchBoth(const std::string& words) {
    std::string fromIndex, fromPages;
    indexed_->SearchBook(words, fromIndex);
    scanned_->SearchBook(words, fromPages);
    EXPECT_EQ(fromIndex, fromPages) << "search text: " << ::testing::PrintToString(words);
    return fromIndex;
  }

  int PageCount() { return indexed_->BookTable->RecordCount(); }

  // The distinct words of every page, as the book table splits them.
  std::vector<std::string> BookWords() {
    vellum::TTextIndexSettings settings;  // the book table's settings are the defaults
    vellum::TWordList list;
    std::set<std::string> words;
    vellum::TVellumTable& table = *indexed_->BookTable;
    table.SetFiltered(false);
    for (table.First(); !table.Eof(); table.Next()) {
      const std::string text = table.FieldByName("text").AsString();
      vellum::SplitWords(settings, text.data(), text.size(), false, list);
      for (int i = 0; i < list.Count(); ++i) words.emplace(list.Word(i));
    }
    return {words.begin(), words.end()};
  }

  static size_t Items(const std::string& answer) {
    size_t n = 0;
    for (size_t at = answer.find("<li>"); at != std::string::npos; at = answer.find("<li>", at + 1))
      ++n;
    return n;
  }

  std::string module_;
  std::unique_ptr<TWebUserSession> indexed_;
  std::unique_ptr<TWebUserSession> scanned_;
};

TEST_F(BookWordIndexTest, RandomSearchesFromTheBooksOwnWordsAnswerAsRecordByRecord) {
  const std::vector<std::string> words = BookWords();
  ASSERT_GT(words.size(), 1000u);
  const std::vector<std::string>& stopWords = BookStopWords();
  std::mt19937 rng(27);
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const auto mixCase = [&](std::string word) {
    for (char& c : word)
      if (rng() % 2) c = char(std::toupper(uint8_t(c)));
    return word;
  };
  static const char* const separators[] = {" ", "  ", ", ", "-", "."};
  int matched = 0, empty = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int n = 1 + int(rng() % 3); n > 0; --n) {
      std::string piece;
      switch (rng() % 8) {
        case 0:  // a stop word
          piece = mixCase(pick(stopWords));
          break;
        case 1: {  // a prefix of a stop word
          const std::string stop = pick(stopWords);
          piece = stop.substr(0, 1 + rng() % stop.size()) + "*";
          break;
        }
        case 2: {  // a prefix of a word of the book
          const std::string word = pick(words);
          piece = mixCase(word.substr(0, 1 + rng() % std::min<size_t>(word.size(), 5))) + "*";
          break;
        }
        default:
          piece = mixCase(pick(words));
      }
      text += (text.empty() ? "" : separators[rng() % 5]) + piece;
    }
    const std::string answer = SearchBoth(text);
    if (answer == "KO") {
      ++empty;
    } else {
      ++matched;
    }
  }
  // Both kinds of answer were compared many times.
  EXPECT_GT(matched, 500);
  EXPECT_GT(empty, 100);
}

TEST_F(BookWordIndexTest, EdgeCasesAnswerAsRecordByRecord) {
  const int pages = PageCount();
  ASSERT_GT(pages, 10);
  const std::vector<std::string> words = BookWords();
  std::string twoHundred;
  for (int i = 0; i < 200; ++i) twoHundred += words[size_t(i) * 7 % words.size()] + " ";
  std::string high;  // every character from 128 to 254, as one word
  for (int c = 128; c <= 254; ++c) high.push_back(char(c));
  struct TCase {
    std::string search;
    int items;  // -1: whatever the record-by-record search gives
  };
  const std::vector<TCase> cases = {
      {std::string(70, 'x'), 0},        // past the 61-character limit
      {std::string(61, 'x') + "*", 0},  // the "*" is cut off: a whole word
      {",.;:-", pages},                 // only punctuation: no search word
      {"the and of", pages},            // only stop words
      {"", pages},                      // empty
      {"an*", -1},                      // begins a stop word ("and", "an")
      {"an* the*", -1},
      {"don't", -1},  // the apostrophe is dropped: "dont"
      {"Debian's", -1},
      {high, 0},
      {"caf\xE9 na\xEFve \xFC"
       "ber",
       -1},  // characters from 128 up
      {"*", 0},
      {twoHundred, -1},  // a search of 200 words
      {"debian", -1},
      {"deb*", -1},
  };
  for (const TCase& c : cases) {
    const std::string answer = SearchBoth(c.search);
    if (c.items == 0) {
      EXPECT_EQ(answer, "KO") << c.search;
    } else if (c.items > 0) {
      EXPECT_EQ(Items(answer), size_t(c.items)) << c.search;
    }
  }
  // The searches that begin stop words find the pages holding them.
  EXPECT_GT(Items(SearchBoth("an*")), Items(SearchBoth("another")));
}

}  // namespace
}  // namespace kelvane
