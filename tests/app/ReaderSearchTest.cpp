// The reader's search against the real engine: the best-first order checked against a model
// of the word rules, the plain answer of a request without an order, and words that hold a
// letter the book encoding cannot represent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "ModuleFolder.h"
#include "app/BookTable.h"
#include "app/SearchAnswer.h"
#include "app/UserSessionUnit.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

class ReaderSearchTest : public testing::TModuleFolderTest {
 protected:
  void TearDown() override {
    session_.reset();
    TModuleFolderTest::TearDown();
  }

  // A page NAME.txt of the book.
  void Page(const std::string& name, const std::string& text) const {
    TModuleFolderTest::Page(name + ".txt", text);
  }
  TWebUserSession& Session() {
    session_ = LoadedSession("Reader");
    return *session_;
  }
  static std::string Search(TWebUserSession& session, const std::string& words,
                            std::optional<TSearchOrder> order, const std::string& sent = "") {
    TBookSearchRequest request;
    request.Words = words;
    request.SentWords = sent;
    request.Order = order;
    std::string answer;
    session.SearchBook(request, answer);
    return answer;
  }
  // The data-pdf names of a reader's answer, in its order.
  static std::vector<std::string> Names(const std::string& answer) {
    std::vector<std::string> names;
    const std::string mark = "data-pdf=\"";
    for (size_t at = answer.find(mark); at != std::string::npos; at = answer.find(mark, at)) {
      at += mark.size();
      names.push_back(answer.substr(at, answer.find('"', at) - at));
    }
    return names;
  }

  std::unique_ptr<TWebUserSession> session_;
};

// The words of a model text: runs of letters, upper-cased (the texts below hold nothing else
// but the book's space characters).
std::vector<std::string> ModelWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '*') {
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

struct TModelPage {
  std::string name;
  std::string text;
  std::string stored;  // as the book table holds it
};

// TEXTSEARCH and TEXTOCCURS as the book's word rules define them: each distinct search word
// that is not a stop word must occur (a prefix word "x*" as the beginning of some word); the
// count sums, over those search words, the text words each one matches.
bool ModelMatch(const std::string& words, const std::string& text, uint32_t& count) {
  const std::vector<std::string>& stop = BookStopWords();
  std::set<std::string> search;
  for (const std::string& w : ModelWords(words))
    if (w.back() == '*' || std::find(stop.begin(), stop.end(), w) == stop.end()) search.insert(w);
  const std::vector<std::string> textWords = ModelWords(text);
  count = 0;
  bool all = true;
  for (const std::string& w : search) {
    const bool prefix = w.back() == '*';
    const std::string stem = prefix ? w.substr(0, w.size() - 1) : w;
    uint32_t hits = 0;
    for (const std::string& t : textWords)
      if (prefix ? t.compare(0, stem.size(), stem) == 0 : t == stem) ++hits;
    count += hits;
    all = all && hits > 0;
  }
  return all;
}

TEST_F(ReaderSearchTest, BestFirstOrderFollowsTheOccurrenceCountsOfAModel) {
  const std::vector<std::string> vocabulary = {
      "net",    "network", "Networks", "NETWORK", "interface", "inter",   "lamp", "lighthouse",
      "keeper", "the",     "and",      "of",      "a",         "netmask", "light"};
  const std::vector<std::string> separators = {" ", ", ", ".\r\n", "-", ": ", "\t"};
  std::mt19937 random(28);
  std::vector<TModelPage> pages;
  for (int p = 0; p < 40; ++p) {
    std::string text;
    const int length = static_cast<int>(random() % 60);  // some pages are empty
    for (int w = 0; w < length; ++w) {
      text += vocabulary[random() % vocabulary.size()];
      text += separators[random() % separators.size()];
    }
    char name[32];
    std::snprintf(name, sizeof name, "page-%03d", p + 1);
    pages.push_back({name, text, ""});
    Page(name, text);
  }
  TWebUserSession& session = Session();
  // The snippets come from the stored texts (whose lines the load ends with CR LF).
  vellum::TVellumTable& table = *session.BookTable;
  size_t stored = 0;
  for (table.First(); !table.Eof(); table.Next(), ++stored) {
    ASSERT_LT(stored, pages.size());
    ASSERT_EQ(table.FieldByName("pdfname").AsString(), pages[stored].name + ".pdf");
    pages[stored].stored = table.FieldByName("text").AsString();
  }
  ASSERT_EQ(stored, pages.size());

  const std::vector<std::string> fixed = {
      "network", "net*",   "net* network",  "NETWORK lamp", "the",
      "the and", "inter*", "light* keeper", "zeppelin",     "network network"};
  std::vector<std::string> searches = fixed;
  for (int s = 0; s < 150; ++s) {
    std::string words;
    const int count = 1 + static_cast<int>(random() % 3);
    for (int w = 0; w < count; ++w) {
      std::string word = vocabulary[random() % vocabulary.size()];
      if (random() % 4 == 0) word = word.substr(0, 1 + random() % word.size()) + "*";
      words += (w ? " " : "") + word;
    }
    searches.push_back(words);
  }
  for (const std::string& words : searches) {
    std::vector<TPageHit> hits;
    for (const TModelPage& page : pages) {
      uint32_t count = 0;
      if (ModelMatch(words, page.text, count))
        hits.push_back({page.name + ".pdf", page.stored, count});
    }
    std::vector<TPageHit> best = hits;
    std::stable_sort(best.begin(), best.end(), [](const TPageHit& a, const TPageHit& b) {
      return a.Occurrences > b.Occurrences;
    });
    std::vector<std::string> expected;
    for (const TPageHit& hit : best) expected.push_back(hit.PdfName);

    const std::string ranked = Search(session, words, TSearchOrder::Best);
    EXPECT_EQ(Names(ranked), expected) << words;
    EXPECT_EQ(ranked, ResultMarkupOf(words, hits, TResultOrder::Best)) << words;
    EXPECT_EQ(Search(session, words, TSearchOrder::Book),
              ResultMarkupOf(words, hits, TResultOrder::Book))
        << words;
    // Without an order: the plain answer, in book order, as before the field existed.
    const std::string plain = Search(session, words, std::nullopt);
    EXPECT_EQ(plain, ResultMarkupOf(words, hits)) << words;
    std::string viaWords;
    session.SearchBook(words, viaWords);
    EXPECT_EQ(viaWords, plain) << words;
  }
}

TEST_F(ReaderSearchTest, AWordTheBookEncodingCannotHoldMatchesNoPage) {
  Page("p1", "network pages\n");
  Page("p2", "mega network\n");
  Page("p3", "caf\xE9 au lait\n");
  TWebUserSession& session = Session();
  struct TCase {
    const char* sent;       // as the browser sent it (UTF-8)
    const char* converted;  // as the framework hands it over
    bool none;              // "KO"
  } cases[] = {
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "???", true},  // 日本語: every page before
      {"\xCE\xA9mega", "?mega", true},                        // Ωmega
      {"network \xD9\xA3", "network ?", true},                // an Arabic-Indic digit
      {"network \xF0\x9F\x98\x80", "network ?", false},       // an emoji: a symbol, as before
      {"caf\xC3\xA9", "caf\xE9", false},                      // é is in the book encoding
      {"network", "network", false},
  };
  for (const TCase& c : cases) {
    for (const std::optional<TSearchOrder> order :
         {std::optional<TSearchOrder>(), std::optional<TSearchOrder>(TSearchOrder::Best)}) {
      const std::string answer = Search(session, c.converted, order, c.sent);
      EXPECT_EQ(answer == "KO", c.none) << c.sent << " -> " << answer;
    }
  }
  // The converted words alone (no text as sent) are searched as they are.
  EXPECT_NE(Search(session, "???", std::nullopt), "KO");
}

}  // namespace
}  // namespace kelvane
