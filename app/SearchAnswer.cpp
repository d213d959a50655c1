#include "app/SearchAnswer.h"

#include <algorithm>

#include "platform/web/WebEncoding.h"

namespace kelvane {
namespace {

constexpr size_t kLinkSnippet = 50;
constexpr size_t kBlockSnippet = 250;

// Up to `count` bytes of `text` from the 1-based position `from`; empty past the end.
std::string_view Cut(std::string_view text, size_t from, size_t count) {
  if (from == 0 || from > text.size()) return {};
  return text.substr(from - 1, count);
}

}  // namespace

std::string WithoutZeroBytes(std::string_view words) {
  std::string kept(words);
  kept.erase(std::remove(kept.begin(), kept.end(), '\0'), kept.end());
  return kept;
}

// The words say "hi" give TEXTSEARCH("say ""hi""" IN text): each inner quote is doubled, and the
// last of the three closes the constant.
std::string SearchFilterOf(std::string_view words) {
  std::string filter = "TEXTSEARCH(\"";
  for (const char c : words) {
    filter += c;
    if (c == '"') filter += '"';
  }
  filter += "\" IN text)";
  return filter;
}

std::string UpperAsciiLetters(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

// The first position of `upperKey` (already upper-cased) in `text` with only the letters a to z
// of the text taken as capitals, as if the text had been upper-cased first; npos when absent.
// Searching in place spares a copy of every matching page.
static size_t FindUpperKey(std::string_view text, std::string_view upperKey) {
  const auto upper = [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  };
  // Only the text side is folded, so a key with small letters left in it would never match them.
  // An empty key would match at once, which is why AddPage tests for it first.
  const auto it = std::search(text.begin(), text.end(), upperKey.begin(), upperKey.end(),
                              [&](char t, char k) { return upper(t) == k; });
  return it == text.end() ? std::string_view::npos : static_cast<size_t>(it - text.begin());
}

std::string SnippetKeyOf(std::string_view words) {
  // Without the cast, bytes from 128 up would be negative where char is signed, and accented
  // letters at either end would be trimmed as blanks.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  size_t first = 0;
  while (first < words.size() && blank(words[first])) ++first;
  size_t last = words.size();
  while (last > first && blank(words[last - 1])) --last;
  return UpperAsciiLetters(words.substr(first, last - first));
}

std::string HtmlTextEscape(std::string_view text) {
  return HtmlEscape(text, false);
}

std::string PdfNameArgument(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "'";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      // The script string first, then the attribute around it.
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        // A raw line break would end the script string early. A line feed (10) becomes \x0A: the
        // high half is 0 and the low half, 10, picks 'A'.
        if (byte < 0x20) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 15];
        } else {
          out += c;
        }
    }
  }
  out += '\'';
  return out;
}

TResultMarkup::TResultMarkup(std::string_view words) : key_(SnippetKeyOf(words)) {}

void TResultMarkup::AddPage(std::string_view pdfName, std::string_view text) {
  size_t position = 0;  // 1-based; 0 when the key is not in the text as one piece
  if (!key_.empty()) {
    const size_t found = FindUpperKey(text, key_);
    if (found != std::string_view::npos) position = found + 1;
  }
  const size_t start = std::max<size_t>(position, 1);
  std::string item = "<li><A style=\"cursor:hand\" href=\"#\" onClick=\"OpenPdfByFileName(";
  item += PdfNameArgument(pdfName);
  item += ");\"> ";
  item += HtmlTextEscape(Cut(text, start, kLinkSnippet));
  item += "</A>\r\n<div class=\"searchtext\">";
  item += HtmlTextEscape(Cut(text, start + kLinkSnippet, kBlockSnippet));
  item += "</div>\r\n</li>\r\n";
  items_.push_back(std::move(item));
}

std::string TResultMarkup::Answer() const {
  if (items_.empty()) return std::string(kNoMatchAnswer);
  size_t length = 0;
  for (const std::string& item : items_) length += item.size();
  std::string answer;
  answer.reserve(length + 16);
  answer += "<ul >\r\n";
  for (const std::string& item : items_) answer += item;
  answer += "</ul>\r\n";
  return answer;
}

std::string ResultMarkupOf(std::string_view words, const std::vector<TPageHit>& pages) {
  TResultMarkup markup(words);
  for (const TPageHit& page : pages) markup.AddPage(page.PdfName, page.Text);
  return markup.Answer();
}

}  // namespace kelvane
