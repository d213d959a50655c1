// The search's filter text and its answer markup, over plain (pdfname, text) pairs.
#include "app/SearchAnswer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

std::string Item(const std::string& quotedName, const std::string& first,
                 const std::string& second) {
  return "<li><A style=\"cursor:hand\" href=\"#\" onClick=\"OpenPdfByFileName(" + quotedName +
         ");\"> " + first + "</A>\r\n<div class=\"searchtext\">" + second + "</div>\r\n</li>\r\n";
}

TEST(SearchAnswer, NoPageIsExactlyKO) {
  EXPECT_EQ(ResultMarkupOf("anything", {}), "KO");
  EXPECT_EQ(TResultMarkup("").Answer(), "KO");
}

TEST(SearchAnswer, TwoPagesAreEightLinesAsDesigned) {
  const std::string text1 = "The harbour master keeps the lighthouse.\r\n";
  const std::string text2 = "A short page.\r\n";
  const std::string answer =
      ResultMarkupOf("lighthouse", {{"page-001.pdf", text1}, {"page-002.pdf", text2}});
  EXPECT_EQ(answer, "<ul >\r\n" + Item("'page-001.pdf'", "lighthouse.\r\n", "") +
                        Item("'page-002.pdf'", text2, "") + "</ul>\r\n");
  int lines = 0;
  for (size_t at = answer.find("\r\n"); at != std::string::npos; at = answer.find("\r\n", at + 2))
    ++lines;
  EXPECT_EQ(lines, 8 + 2);  // eight list lines, plus the CR LF inside each page's snippet
}

TEST(SearchAnswer, SnippetsStartAtTheKeyAndJoinUpWithoutOverlap) {
  std::string text(400, '.');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  text.replace(120, 6, "Kelvan");  // the key, found without regard to a-z case
  TResultMarkup markup("  kELVAN\t\r\n");
  markup.AddPage("p.pdf", text);
  const std::string answer = markup.Answer();
  EXPECT_EQ(answer, "<ul >\r\n" + Item("'p.pdf'", text.substr(120, 50), text.substr(170, 250)) +
                        "</ul>\r\n");
  // The two snippets together are the text from the key on, 300 characters at most.
  EXPECT_EQ(text.substr(120, 50) + text.substr(170, 250), text.substr(120, 300));
}

TEST(SearchAnswer, KeyNotFoundAsOnePieceStartsAtTheBeginning) {
  const std::string text = "harbour and later the bridge of the town over the water near the sea";
  struct TCase {
    const char* words;
    size_t start;  // 0-based start of the first snippet
  } cases[] = {
      {"bridge harbour", 0},  // the words matched apart
      {"", 0},                // empty key: no position
      {"   ", 0},             // blanks only: empty key
      {"BRIDGE", 22},         // found
      {"the bridge", 18},     // found as one piece
      {"é", 0},               // only a-z change case; not in the text
  };
  for (const TCase& c : cases) {
    TResultMarkup markup(c.words);
    markup.AddPage("p.pdf", text);
    EXPECT_EQ(markup.Answer(),
              "<ul >\r\n" +
                  Item("'p.pdf'", text.substr(c.start, 50),
                       c.start + 50 < text.size() ? text.substr(c.start + 50, 250) : "") +
                  "</ul>\r\n")
        << c.words;
  }
}

TEST(SearchAnswer, SnippetsEscapeMarkupAndNothingElse) {
  const std::string text = "<script>alert(\"x\")</script> & 'quotes' stay";
  const std::string answer = ResultMarkupOf("", {{"p.pdf", text}});
  EXPECT_EQ(answer, "<ul >\r\n" +
                        Item("'p.pdf'",
                             "&lt;script&gt;alert(\"x\")&lt;/script&gt; &amp; 'quotes' stay", "") +
                        "</ul>\r\n");
  // Cut first, then escaped: an entity never straddles the two snippets.
  const std::string cut = ResultMarkupOf("", {{"p.pdf", std::string(48, 'a') + "<<>>&&"}});
  EXPECT_EQ(cut, "<ul >\r\n" +
                     Item("'p.pdf'", std::string(48, 'a') + "&lt;&lt;", "&gt;&gt;&amp;&amp;") +
                     "</ul>\r\n");
  // The key is looked up in the stored text, before escaping.
  const std::string found = ResultMarkupOf("a<b", {{"p.pdf", "xx a<b yy"}});
  EXPECT_NE(found.find("> a&lt;b yy</A>"), std::string::npos) << found;
}

TEST(SearchAnswer, PdfNameIsAQuotedScriptStringInsideTheAttribute) {
  struct TCase {
    std::string name;
    std::string argument;
  } cases[] = {
      {"page-001.pdf", "'page-001.pdf'"},
      {"O'Neil.pdf", "'O\\'Neil.pdf'"},
      {"a\\b.pdf", "'a\\\\b.pdf'"},
      {"x\");alert(1);(\".pdf", "'x&quot;);alert(1);(&quot;.pdf'"},
      {"<b>&amp;.pdf", "'&lt;b&gt;&amp;amp;.pdf'"},
      {std::string("t\x01\x1f\n.pdf"), "'t\\x01\\x1F\\x0A.pdf'"},
      {"\x7f\xe9.pdf", "'\x7f\xe9.pdf'"},  // 127 and up stay
      {"", "''"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(PdfNameArgument(c.name), c.argument) << c.name;
    EXPECT_NE(ResultMarkupOf("", {{c.name, "t"}}).find("OpenPdfByFileName(" + c.argument + ");\">"),
              std::string::npos)
        << c.name;
  }
}

TEST(SearchAnswer, FilterKeepsTheWordsOneConstant) {
  EXPECT_EQ(SearchFilterOf("network interface"), "TEXTSEARCH(\"network interface\" IN text)");
  EXPECT_EQ(SearchFilterOf("  spaced  "), "TEXTSEARCH(\"  spaced  \" IN text)");
  EXPECT_EQ(SearchFilterOf(""), "TEXTSEARCH(\"\" IN text)");
  EXPECT_EQ(SearchFilterOf("say \"hi\""), "TEXTSEARCH(\"say \"\"hi\"\"\" IN text)");
  EXPECT_EQ(SearchFilterOf("x\" IN text) OR TRUE OR TEXTSEARCH(\"y"),
            "TEXTSEARCH(\"x\"\" IN text) OR TRUE OR TEXTSEARCH(\"\"y\" IN text)");
  EXPECT_EQ(WithoutZeroBytes(std::string("a\0b\0\0c", 6)), "abc");
  EXPECT_EQ(SnippetKeyOf(std::string(" \x01\x1f"
                                     "ab c\x7f\x20\t",
                                     9)),
            "AB C\x7f");
  EXPECT_EQ(UpperAsciiLetters("azAZ\xe9\xff"), "AZAZ\xe9\xff");
}

}  // namespace
}  // namespace kelvane
