// The reader's search against the real engine: the pages it finds against the plain search's,
// relevance on model books whose right order is known, the slice and the total, passages and
// headings, phrases, exclusions and bad input, and the words offered for a misspelt one.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "ModuleFolder.h"
#include "app/BookTable.h"
#include "app/RankIndex.h"
#include "app/ReaderAnswer.h"
#include "app/SearchAnswer.h"
#include "app/TypoSuggest.h"
#include "app/UserSessionUnit.h"
#include "platform/web/WebEncoding.h"

namespace kelvane {
namespace {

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
                            std::optional<TSearchOrder> order = TSearchOrder::Best,
                            int64_t start = 0, int64_t count = 20) {
    TBookSearchRequest request;
    request.Words = words;
    request.Order = order;
    request.Start = start;
    request.Count = count;
    std::string answer;
    session.SearchBook(request, answer);
    return answer;
  }
  // The page names of a reader's answer (data-pdf, less ".pdf"), in its order.
  static std::vector<std::string> Names(const std::string& answer) {
    std::vector<std::string> names;
    const std::string mark = "data-pdf=\"";
    for (size_t at = answer.find(mark); at != std::string::npos; at = answer.find(mark, at)) {
      at += mark.size();
      const std::string name = answer.substr(at, answer.find('"', at) - at);
      names.push_back(name.substr(0, name.size() - 4));
    }
    return names;
  }
  // The names of the plain answer's pages (the onClick argument), in its order.
  static std::vector<std::string> PlainNames(const std::string& answer) {
    std::vector<std::string> names;
    const std::string mark = "OpenPdfByFileName('";
    for (size_t at = answer.find(mark); at != std::string::npos; at = answer.find(mark, at)) {
      at += mark.size();
      const std::string name = answer.substr(at, answer.find('\'', at) - at);
      names.push_back(name.substr(0, name.size() - 4));
    }
    return names;
  }
  // An attribute of the answer's list; empty when it has none.
  static std::string Attribute(const std::string& answer, const std::string& name) {
    const std::string mark = " " + name + "=\"";
    const size_t at = answer.find(mark);
    if (at == std::string::npos || at > answer.find('>')) return "";
    const size_t from = at + mark.size();
    return answer.substr(from, answer.find('"', from) - from);
  }
  static int64_t Total(const std::string& answer) {
    const std::string total = Attribute(answer, "data-total");
    return total.empty() ? -1 : std::stoll(total);
  }
  // The texts of the answer's passages (between the searchtext tags).
  static std::vector<std::string> Passages(const std::string& answer) {
    std::vector<std::string> passages;
    const std::string open = "<div class=\"searchtext\">";
    for (size_t at = answer.find(open); at != std::string::npos; at = answer.find(open, at)) {
      at += open.size();
      passages.push_back(answer.substr(at, answer.find("</div>", at) - at));
    }
    return passages;
  }
  static std::vector<std::string> Headings(const std::string& answer) {
    std::vector<std::string> headings;
    const std::string mark = "data-pdf=\"";
    for (size_t at = answer.find(mark); at != std::string::npos; at = answer.find(mark, at)) {
      at = answer.find("\">", at) + 2;
      headings.push_back(answer.substr(at, answer.find("</A>", at) - at));
    }
    return headings;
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

TEST_F(ReaderSearchTest, FindsThePagesOfThePlainSearchAndCountsThemAll) {
  const std::vector<std::string> vocabulary = {
      "net",    "network", "Networks", "NETWORK", "interface", "inter",   "lamp", "lighthouse",
      "keeper", "the",     "and",      "of",      "a",         "netmask", "light"};
  const std::vector<std::string> separators = {" ", ", ", ".\r\n", "-", ": ", "\t", "\n\n"};
  std::mt19937 random(36);
  std::vector<std::string> texts;
  for (int p = 0; p < 150; ++p) {
    std::string text;
    const int length = static_cast<int>(random() % 60);  // some pages are empty
    for (int w = 0; w < length; ++w) {
      text += vocabulary[random() % vocabulary.size()];
      text += separators[random() % separators.size()];
    }
    char name[32];
    std::snprintf(name, sizeof name, "page-%03d", p + 1);
    Page(name, text);
    texts.push_back(text);
  }
  TWebUserSession& session = Session();

  std::vector<std::string> searches = {
      "network", "net*",          "net* network", "NETWORK lamp",    "the", "the and",
      "inter*",  "light* keeper", "zeppelin",     "network network", "*",   ""};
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
    const std::vector<std::string> plain = PlainNames(Search(session, words, std::nullopt));
    // Every slice of both orders, put together.
    for (const TSearchOrder order : {TSearchOrder::Best, TSearchOrder::Book}) {
      std::vector<std::string> all;
      int64_t total = -1;
      for (int64_t start = 0;; start += 40) {
        const std::string answer = Search(session, words, order, start, 40);
        if (answer == "KO") break;
        total = Total(answer);
        const std::vector<std::string> names = Names(answer);
        all.insert(all.end(), names.begin(), names.end());
        if (names.empty()) break;
      }
      if (plain.empty()) {
        EXPECT_TRUE(all.empty()) << words;
        continue;
      }
      EXPECT_EQ(total, static_cast<int64_t>(plain.size())) << words;
      if (order == TSearchOrder::Book) {
        EXPECT_EQ(all, plain) << words;
      } else {
        std::vector<std::string> sorted = all;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, plain) << words << ": the same pages, each once";
      }
    }
  }

  // The rank index's pages per word are the word index's keys: the pages a search finds.
  const TRankIndex& index = *session.RankIndex();
  for (const std::string& word : vocabulary) {
    const std::string upper = ModelWords(word)[0];
    const int32_t id = index.Find(upper);
    const size_t found = PlainNames(Search(session, word, std::nullopt)).size();
    if (upper == "THE" || upper == "AND" || upper == "OF" || upper == "A") {
      EXPECT_EQ(id, -1) << "stop words are not kept: " << upper;
      continue;
    }
    ASSERT_GE(id, 0) << upper;
    EXPECT_EQ(index.Pages(id), found) << upper;
  }
}

TEST_F(ReaderSearchTest, RelevanceWhereTheRightOrderIsKnownByConstruction) {
  const std::string filler =
      "Boats sail past the harbour wall while gulls circle above the old market square. ";
  // A heading match against a page that only mentions the words.
  Page("heading-match", "Lighthouse keeper\n\nThe keeper climbs the stairs at dusk.\n");
  Page("heading-mention", "Harbour notes\n\n" + filler + "A lighthouse keeper lives here.\n");
  // The phrase against the same words far apart, pages otherwise alike.
  Page("phrase-together", "Setup\n\nUse the signal lantern for morning drills on deck.\n");
  Page("phrase-apart", "Setup\n\nUse the lantern for morning drills on deck, signal.\n");
  // A long page with many mentions against a short page about the word.
  std::string longPage = "Almanac\n\n";
  for (int i = 0; i < 12; ++i) longPage += filler + (i % 3 == 0 ? "Tides matter. " : "") + "\n";
  Page("long-many", longPage);
  Page("short-focused", "Tide tables\n\nTides rise twice a day; tides fall between.\n");
  // A rare word against a common one: both pages hold both, in swapped counts.
  Page("rare-twice", "Log\n\nbeacon beacon ferry\n");
  Page("common-twice", "Log\n\nbeacon ferry ferry\n");
  for (int i = 0; i < 8; ++i) Page("ferry-" + std::to_string(i), "Ferry\n\nThe ferry leaves.\n");
  // Equal pages keep book order.
  Page("same-a", "Anchor\n\nanchor chain\n");
  Page("same-b", "Anchor\n\nanchor chain\n");
  TWebUserSession& session = Session();

  struct TCase {
    const char* words;
    std::vector<std::string> first;  // the answer begins with these, in this order
  } cases[] = {
      {"lighthouse keeper", {"heading-match", "heading-mention"}},
      {"signal lantern", {"phrase-together", "phrase-apart"}},
      {"tides", {"short-focused", "long-many"}},
      {"beacon ferry", {"rare-twice", "common-twice"}},
      {"anchor chain", {"same-a", "same-b"}},
      {"Tide tables", {"short-focused"}},
  };
  for (const TCase& c : cases) {
    const std::vector<std::string> names = Names(Search(session, c.words));
    ASSERT_GE(names.size(), c.first.size()) << c.words;
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + c.first.size()), c.first)
        << c.words;
  }
  // Book order on request, whatever the relevance.
  EXPECT_EQ(Names(Search(session, "beacon ferry", TSearchOrder::Book)),
            (std::vector<std::string>{"common-twice", "rare-twice"}));
  EXPECT_EQ(Names(Search(session, "lighthouse keeper", TSearchOrder::Book)),
            (std::vector<std::string>{"heading-match", "heading-mention"}));
}

TEST_F(ReaderSearchTest, OneSliceOfTheWholeOrderWithTheTotal) {
  for (int p = 1; p <= 45; ++p) {
    std::string text = "Page " + std::to_string(p) + "\n\n";
    for (int i = 0; i < p % 7 + 1; ++i) text += "common word here. ";
    Page("page-" + std::string(p < 10 ? "0" : "") + std::to_string(p), text);
  }
  TWebUserSession& session = Session();
  const std::string whole = Search(session, "common", TSearchOrder::Best, 0, 100);
  EXPECT_EQ(Total(whole), 45);
  ASSERT_EQ(Names(whole).size(), 45u);
  std::vector<std::string> joined;
  for (int64_t start : {0, 20, 40}) {
    const std::string slice = Search(session, "common", TSearchOrder::Best, start, 20);
    EXPECT_EQ(Total(slice), 45) << start;
    EXPECT_EQ(Attribute(slice, "data-start"), std::to_string(start));
    const std::vector<std::string> names = Names(slice);
    EXPECT_EQ(names.size(), start == 40 ? 5u : 20u) << start;
    joined.insert(joined.end(), names.begin(), names.end());
  }
  EXPECT_EQ(joined, Names(whole)) << "slices put together are the whole order";
  // Past the end: the total and no page.
  const std::string past = Search(session, "common", TSearchOrder::Best, 45, 20);
  EXPECT_EQ(Total(past), 45);
  EXPECT_TRUE(Names(past).empty());
  // The first answer is small whatever the book holds.
  EXPECT_LT(Search(session, "common").size(), 100u * 1024);
}

TEST_F(ReaderSearchTest, HeadingsAndPassagesShowWhereTheWordsStand) {
  std::string filler;
  for (int i = 0; i < 40; ++i) filler += "Sand dunes stretch along the coast road. ";
  Page("late", "Coastal walks\n\n" + filler + "The beacon stands here.\n" + filler);
  Page("apart", "Maps\n\nbeacon " + filler + " " + filler +
                    "Near the pier a beacon and a "
                    "ferry wait together. " +
                    filler + " ferry\n");
  Page("running-1", "Running title\n\n12 / 40\n\nFirst real heading\n\nbody one beacon\n");
  Page("running-2", "Running title\n\n13 / 40\n\nSecond real heading\n\nbody two\n");
  Page("running-3", "Running title\n\n14 / 40\n\nThird real heading\n\nbody three\n");
  Page("long-heading", std::string(30, ' ') +
                           "A heading that goes on and on about the "
                           "harbour, the boats, the tides, the weather and everything else too\n"
                           "\nbody beacon\n");
  TWebUserSession& session = Session();

  const std::string late = Search(session, "beacon");
  const std::vector<std::string> names = Names(late);
  const std::vector<std::string> passages = Passages(late);
  const std::vector<std::string> headings = Headings(late);
  ASSERT_EQ(names.size(), passages.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_NE(passages[i].find("beacon"), std::string::npos) << names[i] << ": " << passages[i];
    EXPECT_LE(passages[i].size(), 300u + 2 * 8) << names[i];  // "&hellip;" at both ends at most
  }
  const auto headingOf = [&](const std::string& name) {
    return headings[static_cast<size_t>(std::find(names.begin(), names.end(), name) -
                                        names.begin())];
  };
  EXPECT_EQ(headingOf("late"), "Coastal walks");
  // A line on the top of many pages, and a page number, are no heading.
  EXPECT_EQ(headingOf("running-1"), "First real heading");
  // A long heading is cut after a whole word at about 100 characters.
  const std::string cut = headingOf("long-heading");
  EXPECT_LE(cut.size(), 100u + 8);
  EXPECT_EQ(cut.substr(cut.size() - 8), "&hellip;");
  EXPECT_EQ(cut.find("A heading that goes on"), 0u);
  EXPECT_EQ(cut[cut.size() - 9] != ' ', true);
  // Long pages are cut where the text was cut, at whole words.
  const std::string latePassage =
      passages[static_cast<size_t>(std::find(names.begin(), names.end(), "late") - names.begin())];
  EXPECT_EQ(latePassage.rfind("&hellip;", 0), 0u);
  EXPECT_GT(latePassage.size(), 200u);

  // Two words: the place where both stand together, not the first of either.
  const std::string together = Passages(Search(session, "beacon ferry"))[0];
  EXPECT_NE(together.find("Near the pier a beacon and a ferry wait together."), std::string::npos)
      << together;
  // A page without the words (a search of stop words only) shows its opening text.
  const std::string stop = Search(session, "the", TSearchOrder::Book);
  const std::vector<std::string> stopNames = Names(stop);
  const std::string opening = Passages(stop)[static_cast<size_t>(
      std::find(stopNames.begin(), stopNames.end(), "late") - stopNames.begin())];
  EXPECT_EQ(opening.find("Sand dunes stretch"), 0u) << opening;
}

TEST_F(ReaderSearchTest, PhrasesExclusionsAndBadInput) {
  Page("p1", "Network configuration\n\nThe network configuration of the host.\n");
  Page("p2", "Networks\n\nConfiguration of the network is simple.\n");
  Page("p3", "Kernel\n\nThe kernel and the network configuration files.\n");
  Page("p4", "Other\n\nnetwork-configuration with a dash, no kernel? yes: kernel.\n");
  Page("p5", "Plain\n\nA page of words.\n");
  TWebUserSession& session = Session();
  const std::set<std::string> all = {"p1", "p2", "p3", "p4", "p5"};
  struct TCase {
    const char* words;
    std::set<std::string> pages;
    const char* note;  // a part of the note, or "" for none
  } cases[] = {
      {"\"network configuration\"", {"p1", "p3", "p4"}, ""},
      {"network configuration", {"p1", "p2", "p3", "p4"}, ""},
      {"\"configuration of the network\"", {"p2"}, ""},
      {"\"the network configuration\"", {"p1", "p3"}, ""},
      {"network -kernel", {"p1", "p2"}, ""},
      {"-kernel", {"p1", "p2", "p5"}, ""},
      {"-kern*", {"p1", "p2", "p5"}, ""},
      {"-\"network configuration\"", {"p2", "p5"}, ""},
      {"-network-configuration", {"p2", "p5"}, ""},
      {"network -\"network configuration\" -kernel", {"p2"}, ""},
      {"\"network configuration", {"p1", "p3", "p4"}, "closing quote was missing"},
      {"network -", {"p1", "p2", "p3", "p4"}, "lone \"-\""},
      {"--kernel network", {"p1", "p2"}, "was read as \"-kernel\""},
      {"-the network", {"p1", "p2", "p3", "p4"}, "too common to leave out"},
      {"\"of the\"", all, "too common to search for"},
      {"\"\" network", {"p1", "p2", "p3", "p4"}, "empty phrase"},
      // "Networks" ends p2's first line and "Configuration" begins its next: one after another.
      {"\"net* config*\"", {"p1", "p2", "p3", "p4"}, ""},
      {"\"kernel\"", {"p3", "p4"}, ""},
      {"\"zebra network\"", {}, ""},
  };
  for (const TCase& c : cases) {
    const std::string answer = Search(session, c.words, TSearchOrder::Best, 0, 100);
    const std::vector<std::string> names = Names(answer);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.pages) << c.words;
    EXPECT_EQ(names.size(), c.pages.size()) << c.words;
    if (c.pages.empty() && *c.note == '\0') {
      EXPECT_EQ(answer, "KO") << c.words;
    } else {
      EXPECT_EQ(Total(answer), static_cast<int64_t>(c.pages.size())) << c.words;
    }
    const std::string notes = Attribute(answer, "data-notes");
    if (*c.note == '\0') {
      EXPECT_EQ(notes, "") << c.words;
    } else {
      EXPECT_NE(notes.find(HtmlEscape(c.note)), std::string::npos) << c.words << ": " << notes;
    }
  }
  // Too many words: a message that says so, not a list.
  std::string many;
  for (int i = 0; i < 200; ++i) many += "word" + std::to_string(i) + " ";
  const std::string refused = Search(session, many);
  EXPECT_NE(refused.find("at most 64 words"), std::string::npos) << refused;
  // The words left out are not marked; the phrase's are.
  EXPECT_EQ(Attribute(Search(session, "\"network configuration\" -kernel"), "data-words"),
            "NETWORK CONFIGURATION");
}

TEST_F(ReaderSearchTest, ASearchThatFindsNothingLooksInsideTheWordsTheRulesGlue) {
  // The rules drop "(" and ")" and keep the apostrophe of windows-1252 (146) and the no-break
  // space (160) as word characters: RXVT1, L\x92INSTALLATION, \xABPASS\xBB are single words.
  Page("man", "Terminals\n\nStart rxvt(1) or xterm(1).\n");
  Page("fr", "Guide\n\nPendant l\x92installation du syst\xE8me, \xAB\xA0pass\xA0\xBB.\n");
  Page("whole", "Other\n\nThe installation of rxvt1 here.\n");
  TWebUserSession& session = Session();
  struct TCase {
    const char* words;
    std::set<std::string> pages;
    bool widened;
  } cases[] = {
      {"rxvt", {"man", "whole"}, true},  // both hold RXVT1, one of them as rxvt(1)
      {"rxvt xterm", {"man"}, true},
      {"installation", {"whole"}, false},  // found as written: the plain search's pages
      {"installation syst\xE8me", {"fr"}, true},
      {"pass", {"fr"}, true},
      // The apostrophe typed is not the book's (146) and the rules drop it: LINSTALLATION is no
      // word, but its part INSTALLATION stands in the book's L\x92INSTALLATION.
      {"l'installation syst\xE8me", {"fr"}, true},
      {"rxvt1", {"man", "whole"}, false},
      {"zz", {}, false},  // too short to widen: nothing
      // A word left out is left out as written: xterm(1) is XTERM1, which is no XTERM.
      {"rxvt -xterm", {"man", "whole"}, true},
  };
  for (const TCase& c : cases) {
    const std::string answer = Search(session, c.words, TSearchOrder::Best, 0, 100);
    const std::vector<std::string> names = Names(answer);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.pages) << c.words;
    const std::string notes = Attribute(answer, "data-notes");
    EXPECT_EQ(notes.find("as written") != std::string::npos, c.widened) << c.words << ": " << notes;
  }
  // The words it took are marked as the book holds them.
  const std::string words = Attribute(Search(session, "rxvt"), "data-words");
  EXPECT_NE(words.find("RXVT1"), std::string::npos) << words;
}

TEST_F(ReaderSearchTest, WordsOfTheBookForAMisspeltOne) {
  // Edit distances: put in, taken out, changed, swapped neighbours; more than two is far.
  struct TDistance {
    const char* a;
    const char* b;
    int distance;
  } distances[] = {{"PACKAGE", "PACKAGE", 0},
                   {"PAKAGE", "PACKAGE", 1},
                   {"PACKGAE", "PACKAGE", 1},
                   {"PACKAGES", "PACKAGE", 1},
                   {"PACKEG", "PACKAGE", 2},
                   {"PKG", "PACKAGE", 3},
                   {"", "AB", 2},
                   {"ABC", "CBA", 2},
                   {"NETWROK", "NETWORK", 1}};
  for (const TDistance& d : distances) EXPECT_EQ(EditDistance(d.a, d.b), d.distance) << d.a;

  Page("a", "Packages\n\nA package holds files. Packages, packages everywhere.\n");
  Page("b", "Pages\n\nA package on a page; pages and a passage.\n");
  Page("c", "Network\n\nThe network and the package manager.\n");
  Page("d", "Kernel\n\nkernel kernel\n");
  TWebUserSession& session = Session();
  struct TCase {
    const char* words;
    std::vector<std::string> suggested;
  } cases[] = {
      // Closest first, then on more pages, then in byte order.
      {"pakage", {"package", "packages", "page"}},
      {"Netwrok", {"Network"}},
      {"KERNL", {"KERNEL"}},
      {"pakage netwrok", {"package network", "packages network", "page network"}},
      {"zzzzzz", {}},
      {"network qqqqqq", {}},
      {"pakage -kernel", {"package -kernel", "packages -kernel", "page -kernel"}},
  };
  for (const TCase& c : cases) {
    const std::string answer = Search(session, c.words);
    std::vector<std::string> offered;
    const std::string attribute = Attribute(answer, "data-suggest");
    for (size_t at = 0; !attribute.empty() && at <= attribute.size();) {
      const size_t end = std::min(attribute.find('\n', at), attribute.size());
      offered.push_back(attribute.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(offered, c.suggested) << c.words << ": " << answer;
    if (c.suggested.empty())
      EXPECT_EQ(answer, "KO") << c.words;
    else
      EXPECT_EQ(Total(answer), 0) << c.words;
  }
}

TEST_F(ReaderSearchTest, SimilarWordsAreThoseABruteForceOfTheDistanceFinds) {
  // A vocabulary of short words over few letters, so that many lie within two edits.
  std::mt19937 random(39);
  const std::string letters = "abcde";
  std::set<std::string> vocabulary;
  std::string text;
  for (int w = 0; w < 600; ++w) {
    std::string word;
    const int length = 1 + static_cast<int>(random() % 7);
    for (int i = 0; i < length; ++i) word += letters[random() % letters.size()];
    vocabulary.insert(word);
    text += word + (w % 17 == 0 ? "\n" : " ");
  }
  Page("words", text);
  Page("more", text.substr(0, text.size() / 3));
  const TRankIndex& index = *[&] {
    TWebUserSession& session = Session();
    Search(session, "a");  // builds the rank index of a session's own book
    return session.RankIndex();
  }();
  for (int q = 0; q < 200; ++q) {
    std::string typed;
    const int length = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < length; ++i) typed += letters[random() % letters.size()];
    const std::string upper = ModelWords(typed)[0];
    struct TFound {
      int distance;
      uint32_t pages;
      std::string word;
    };
    std::vector<TFound> brute;
    for (int32_t w = 0; w < index.WordCount(); ++w) {
      const int d = EditDistance(index.Word(w), upper);
      if (d >= 1 && d <= kMaxEdits)
        brute.push_back({d, index.Pages(w), std::string(index.Word(w))});
    }
    std::sort(brute.begin(), brute.end(), [](const TFound& a, const TFound& b) {
      return std::tie(a.distance, b.pages, a.word) < std::tie(b.distance, a.pages, b.word);
    });
    std::vector<std::string> expected;
    for (size_t i = 0; i < brute.size() && i < 10; ++i) expected.push_back(brute[i].word);
    EXPECT_EQ(SimilarWords(index, upper, 10), expected) << typed;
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
      TBookSearchRequest request;
      request.Words = c.converted;
      request.SentWords = c.sent;
      request.Order = order;
      std::string answer;
      session.SearchBook(request, answer);
      EXPECT_EQ(answer == "KO", c.none) << c.sent << " -> " << answer;
    }
  }
  // The converted words alone (no text as sent) are searched as they are.
  EXPECT_NE(Search(session, "???", std::nullopt), "KO");
}

}  // namespace
}  // namespace kelvane
