// Text conversions of the web layer: percent-decoding of request parts, UTF-8 into the
// 8-bit encoding of the pages (the "page encoding", a controller setting), HTML and script
// escaping.
//
// Stateless functions; each call opens its own ICU converter, so any thread may call them.
// Invariants:
//   1. A converted text holds exactly one byte per character of the input; a character the
//      page encoding cannot represent becomes '?', and so does every C1 control
//      (U+0080..U+009F), because the Windows code pages leave those slots undefined.
//   2. Decoding never accepts a malformed escape ("%4", "%zz"): it reports failure instead.
//   3. A letter or digit (general category L or N) that the page encoding cannot represent is
//      still turned into '?' by the conversion; HoldsLetterOutsideEncoding tells such a text
//      apart, since a word holding one can be no word of a text in that encoding.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// Decodes %XX escapes (and '+' as a blank when `plusIsSpace`). Returns false on a malformed
// escape; `out` is then unspecified.
bool PercentDecode(std::string_view text, bool plusIsSpace, std::string& out);

// Converts UTF-8 text into `encoding`. Returns false when `text` is not valid UTF-8.
bool Utf8ToPageEncoding(std::string_view text, const std::string& encoding, std::string& out);

// Converts UTF-8 text into `encoding`, taking invalid UTF-8 sequences as '?' too.
std::string Utf8ToPageEncodingLenient(std::string_view text, const std::string& encoding);

// Whether the UTF-8 `text` holds a letter or digit (ICU general category L or N) that
// `encoding` cannot represent. Symbols, marks, controls and invalid sequences never count.
// Throws kelvane::Exception for an unknown encoding.
bool HoldsLetterOutsideEncoding(std::string_view text, const std::string& encoding);

// Throws kelvane::Exception unless `encoding` names an ICU converter with one byte per character.
void CheckPageEncoding(const std::string& encoding);

// Escapes & < > " ' for HTML text and attribute values.
// Without `quotes`, only & < > are escaped: enough for text between tags, and such text keeps
// its quote characters as they are.
std::string HtmlEscape(std::string_view text, bool quotes = true);

// Escapes a text for a double-quoted script string literal; bytes of 127 and up stay.
std::string ScriptStringEscape(std::string_view text);

}  // namespace kelvane
