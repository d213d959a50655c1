/*
 * Converts request text from UTF-8 to the page encoding and escapes text for HTML and script.
 * Conversion goes through UTF-16: DecodeUtf8 fills a vector of units, and EncodeUChars turns it
 * into page bytes with '?' for what does not fit. Bad input text is reported by a false result,
 * whereas an unknown encoding name throws from OpenConverter.
 */
#include "platform/web/WebEncoding.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <memory>
#include <vector>

#include "platform/dataset/Exception.h"

namespace kelvane {

namespace {

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr OpenConverter(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr converter(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status)) {
    throw Exception("Unknown page encoding \"" + name + "\"");
  }
  return converter;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// UTF-8 into UTF-16; with `strict` an invalid sequence is a failure, otherwise U+FFFD.
bool DecodeUtf8(std::string_view text, bool strict, std::vector<UChar>& out) {
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr utf8(ucnv_open("UTF-8", &status));
  if (U_FAILURE(status)) throw Exception("The UTF-8 converter is not available");
  // A new ICU converter replaces invalid input with U+FFFD; the stop callback makes it fail
  // instead, which the status check below turns into false.
  if (strict) {
    ucnv_setToUCallBack(utf8.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  }
  // UTF-8 yields at most one UTF-16 unit per byte (a four-byte sequence gives two), so this size
  // suffices, with one unit more for the terminator. The second resize cuts the vector to the real
  // length.
  out.resize(text.size() + 1);
  const int32_t length = ucnv_toUChars(utf8.get(), out.data(), static_cast<int32_t>(out.size()),
                                       text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return false;
  out.resize(static_cast<size_t>(length));
  return true;
}

std::string EncodeUChars(std::vector<UChar>& chars, const std::string& encoding) {
  // This edits the caller's vector before conversion. Surrogates lie far above 0x9F, so pairs stay
  // intact.
  for (UChar& c : chars) {
    if (c >= 0x80 && c <= 0x9F) c = u'?';
  }
  ConverterPtr target = OpenConverter(encoding);
  // One status runs through all three ICU calls. Each returns at once if it already holds a
  // failure, so the single check after the conversion also covers the two setup calls.
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setSubstChars(target.get(), "?", 1, &status);
  ucnv_setFromUCallBack(target.get(), UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr,
                        &status);
  std::string out(chars.size() * 2 + 1, '\0');
  const int32_t length = ucnv_fromUChars(target.get(), out.data(), static_cast<int32_t>(out.size()),
                                         chars.data(), static_cast<int32_t>(chars.size()), &status);
  if (U_FAILURE(status)) {
    throw Exception(std::string("Text conversion into ") + encoding +
                    " failed: " + u_errorName(status));
  }
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace

bool PercentDecode(std::string_view text, bool plusIsSpace, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must exist: in "%41" the last index 2 is below size 3, and 4 * 16 + 1 gives
      // 'A', while "%4" fails here.
      if (i + 2 >= text.size()) return false;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

bool Utf8ToPageEncoding(std::string_view text, const std::string& encoding, std::string& out) {
  std::vector<UChar> chars;
  // Validity is settled before `out` is written, so a false result leaves it as it was.
  if (!DecodeUtf8(text, true, chars)) return false;
  out = EncodeUChars(chars, encoding);
  return true;
}

std::string Utf8ToPageEncodingLenient(std::string_view text, const std::string& encoding) {
  std::vector<UChar> chars;
  // The result can be ignored because invalid bytes become U+FFFD here, which an 8-bit page
  // encoding turns into '?' in the next step.
  DecodeUtf8(text, false, chars);
  return EncodeUChars(chars, encoding);
}

bool HoldsLetterOutsideEncoding(std::string_view text, const std::string& encoding) {
  std::vector<UChar> chars;
  DecodeUtf8(text, false, chars);
  // Opened at the first letter or digit, so a text of symbols alone needs no converter.
  ConverterPtr target;
  const int32_t length = static_cast<int32_t>(chars.size());
  for (int32_t i = 0; i < length;) {
    const int32_t first = i;
    UChar32 c = 0;
    // U16_NEXT moves i past one unit or a surrogate pair, which is why the loop header has no
    // increment. The units from first up to i are then one whole character for the trial
    // conversion.
    U16_NEXT(chars.data(), i, length, c);
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) == 0) continue;
    if (!target) {
      target = OpenConverter(encoding);
      UErrorCode status = U_ZERO_ERROR;
      ucnv_setFromUCallBack(target.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                            &status);
    }
    // The conversion stops at a character the encoding has no byte for.
    char bytes[8];
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(target.get());
    ucnv_fromUChars(target.get(), bytes, sizeof bytes, chars.data() + first, i - first, &status);
    if (U_FAILURE(status)) return true;
  }
  return false;
}

void CheckPageEncoding(const std::string& encoding) {
  ConverterPtr converter = OpenConverter(encoding);
  // Multi-byte encodings such as UTF-8 report a larger maximum and are refused.
  if (ucnv_getMaxCharSize(converter.get()) != 1) {
    throw Exception("The page encoding \"" + encoding + "\" is not an 8-bit encoding");
  }
}

std::string HtmlEscape(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // Runs of characters that need no entity are copied whole.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        if (quotes) entity = "&quot;";
        break;
      case '\'':
        if (quotes) entity = "&#39;";
        break;
      default:
        break;
    }
    if (entity == nullptr) continue;
    // For "a<b" the run "a" is copied at i = 1, then the entity, and run becomes 2; the append
    // after the loop writes the remaining "b".
    out.append(text.substr(run, i - run));
    out += entity;
    run = i + 1;
  }
  out.append(text.substr(run));
  return out;
}

std::string ScriptStringEscape(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // char may be signed, and a byte such as 0xE9 would then be negative and pass the test for
    // controls below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || c == '<' || c == '>' || c == '&' || c == '\'') {
      // Also keeps "</script>" and entities out of the literal.
      out += "\\x";
      // The escape has exactly two digits, so '<' (0x3C) becomes \x3c and a hex digit following in
      // the text is not drawn into it.
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace kelvane
