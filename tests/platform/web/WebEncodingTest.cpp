/*
 * Checks the conversions between what a browser sends and the 8-bit encoding of the pages: percent
 * escapes, UTF-8 to page bytes, letters the encoding lacks, escaping for HTML and scripts, and
 * form fields. Bad text is reported by a false return, while an encoding name that is not accepted
 * throws Exception. The form test joins the first two steps: a field is split off, its escapes are
 * undone, and the resulting UTF-8 becomes page bytes.
 */
#include "platform/web/WebEncoding.h"

#include <gtest/gtest.h>

#include "platform/dataset/Exception.h"
#include "platform/web/NameValueList.h"

namespace kelvane {
namespace {

TEST(PercentDecode, AcceptsWellFormedAndRefusesMalformedEscapes) {
  struct Case {
    const char* text;
    bool plusIsSpace;
    bool ok;
    // A std::string and not a const char*, because the %00 row expects one NUL byte, which a C
    // string would lose.
    std::string decoded;
  };
  const Case cases[] = {
      {"a%20b", false, true, "a b"},
      {"a+b", true, true, "a b"},
      {"a+b", false, true, "a+b"},
      {"%2e%2E%2f", false, true, "../"},
      {"%00", false, true, std::string(1, '\0')},
      {"%C3%A9", false, true, "\xC3\xA9"},
      {"%", false, false, ""},
      {"%4", false, false, ""},
      {"abc%4", false, false, ""},
      {"%zz", false, false, ""},
      {"%g0", false, false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(PercentDecode(c.text, c.plusIsSpace, out), c.ok) << c.text;
    // After a refusal the content of out is not pinned down, so callers may use it only when the
    // call returned true.
    if (c.ok) {
      EXPECT_EQ(out, c.decoded) << c.text;
    }
  }
}

TEST(Utf8ToPageEncoding, MapsIntoWindows1252WithQuestionMarks) {
  struct Case {
    const char* utf8;
    std::string expected;
  };
  const Case cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"caf\xC3\xA9", "caf\xE9"},  // é
      {"\xE2\x82\xAC", "\x80"},    // € lives in the C1 range of windows-1252
      {"\xC5\x93", "\x9C"},        // œ
      {"\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D", "?????"},  // the five undefined slots
      {"\xC2\x85", "?"},                                      // any other C1 control
      {"\xE4\xB8\xAD", "?"},                                  // 中: not in windows-1252
      {"\xF0\x9F\x98\x80x", "?x"},  // one character outside the BMP: one '?'
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    // A character without a byte in the encoding is no failure: the call still returns true and
    // writes one '?' for the whole character, however many UTF-8 bytes it took.
    ASSERT_TRUE(Utf8ToPageEncoding(c.utf8, "windows-1252", out)) << c.utf8;
    EXPECT_EQ(out, c.expected) << c.utf8;
  }
}

TEST(Utf8ToPageEncoding, RefusesInvalidUtf8) {
  // In order: a lead byte with nothing after it, bytes of a single-byte encoding, an overlong form
  // of '/', the surrogate U+D800, and a five-byte form that UTF-8 does not have.
  for (const char* bad :
       {"\xC3", "\xE9t\xE9", "\xC0\xAF", "\xED\xA0\x80", "\xF8\x88\x80\x80\x80"}) {
    std::string out;
    EXPECT_FALSE(Utf8ToPageEncoding(bad, "windows-1252", out)) << bad;
  }
  // The lenient variant replaces the stray lead byte alone and goes on, so the z after it
  // survives.
  EXPECT_EQ(Utf8ToPageEncodingLenient("a\xC3z", "windows-1252"), "a?z");
}

TEST(HoldsLetterOutsideEncoding, OnlyLettersAndDigitsWithoutAByteCount) {
  struct Case {
    const char* text;
    const char* encoding;
    // True needs both conditions: the character is a letter or number, and the encoding has no
    // byte for it. The arrow has no byte in windows-1252 either, but as a symbol it does not
    // count.
    bool outside;
  };
  const Case cases[] = {
      {"network", "windows-1252", false},
      {"", "windows-1252", false},
      {"caf\xC3\xA9 \xC5\x92uvre \xC2\xBD", "windows-1252", false},    // é, Œ, ½ (No) are in it
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "windows-1252", true},  // 日本語
      {"\xCE\xA9", "windows-1252", true},                              // Ω
      {"\xCE\xA9", "windows-1253", false},                             // Ω in Greek
      {"\xE2\x85\xAB", "windows-1252", true},                          // Ⅻ, a letter number (Nl)
      {"x \xD9\xA3", "windows-1252", true},                            // Arabic-Indic three (Nd)
      {"\xF0\x9F\x98\x80 \xE2\x82\xAC \xE2\x86\x92", "windows-1252", false},  // 😀 € →: symbols
      {"e\xCC\x81", "windows-1252", false},  // a combining accent (Mn)
      {"\xC2\x85", "windows-1252", false},   // a C1 control
      {"\xFF\xFE", "windows-1252", false},   // invalid UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HoldsLetterOutsideEncoding(c.text, c.encoding), c.outside) << c.text;
  }
  // An unknown encoding throws, so a misspelt name cannot pass for "nothing outside".
  EXPECT_THROW(HoldsLetterOutsideEncoding("\xCE\xA9", "no-such-encoding"), Exception);
}

TEST(PageEncoding, OnlyKnownEightBitEncodingsAreAccepted) {
  EXPECT_NO_THROW(CheckPageEncoding("windows-1252"));
  EXPECT_NO_THROW(CheckPageEncoding("windows-1250"));
  EXPECT_THROW(CheckPageEncoding("UTF-8"), Exception);
  EXPECT_THROW(CheckPageEncoding("no-such-encoding"), Exception);
  // The named page decides the byte: 0xF5 is ő in windows-1250 but õ in windows-1252.
  std::string out;
  ASSERT_TRUE(Utf8ToPageEncoding("\xC5\x91", "windows-1250", out));  // ő
  EXPECT_EQ(out, "\xF5");
}

TEST(Escaping, HtmlAndScriptTextCannotBreakOut) {
  EXPECT_EQ(HtmlEscape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  // A browser looks for the closing script tag before it reads the script, so quoting alone is not
  // enough: the angle brackets must become hex escapes too.
  EXPECT_EQ(ScriptStringEscape("say \"hi\"\\</script>\n"),
            "say \\\"hi\\\"\\\\\\x3c/script\\x3e\\x0a");
}

TEST(FormFields, SplitDecodeConvertAndLookUpIgnoringCase) {
  TNameValueList fields;
  std::string error;
  // Six pieces give five fields: the empty one between the two ampersands is dropped, a bare flag
  // becomes "flag=", and "=v" stays as a field with an empty name. The split at '=' comes before
  // decoding, so a%3Db keeps its sign inside the value.
  ASSERT_TRUE(ParseFormFields("OPER=SEARCHBOOK&&searchString=caf%C3%A9+au+lait&flag&x=a%3Db&=v",
                              "windows-1252", fields, error));
  ASSERT_EQ(fields.Count(), 5);
  EXPECT_EQ(fields[0], "OPER=SEARCHBOOK");
  EXPECT_EQ(fields.Values("SEARCHSTRING"), "caf\xE9 au lait");
  EXPECT_EQ(fields.Values("oper"), "SEARCHBOOK");
  EXPECT_EQ(fields[2], "flag=");
  EXPECT_EQ(fields.Values("flag"), "");
  EXPECT_EQ(fields.IndexOfName("flag"), 2);
  EXPECT_EQ(fields.Values("x"), "a=b");
  EXPECT_EQ(fields.Names(4), "");
  EXPECT_EQ(fields.Values("missing"), "");
  // Values gives "" for a missing name and for an empty value alike; only the index tells them
  // apart.
  EXPECT_EQ(fields.IndexOfName("missing"), -1);

  TNameValueList first;
  ASSERT_TRUE(ParseFormFields("a=1&A=2", "windows-1252", first, error));
  EXPECT_EQ(first.Values("a"), "1") << "the first line of a name wins";

  // The escape %C3 is well formed but decodes to cut-off UTF-8, and %FF is bad in a name just as
  // in a value. One bad field refuses the whole text.
  for (const char* bad : {"a=%zz", "a=%C3", "%FF=1", "a=%"}) {
    TNameValueList refused;
    EXPECT_FALSE(ParseFormFields(bad, "windows-1252", refused, error)) << bad;
  }
}

}  // namespace
}  // namespace kelvane
