// The host's request framing on its own: which heads are refused with what, how a head that
// arrives in pieces is found, and chunked bodies; RFC 9112's rules for a server that reads a
// request, one row each.
#include "platform/host/HttpParser.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using namespace std::string_literals;

// Parses a head as the host does: empty lines before it skipped, then up to its end.
THeadVerdict Parse(const std::string& sent, THttpHead& head) {
  // The view points into sent, so nothing may outlive that string except what ParseRequestHead
  // stores in head. Later tests pass a temporary string and read head in the statements after it,
  // so they rely on head holding copies of its own.
  const std::string_view text = std::string_view(sent).substr(SkipEmptyLines(sent));
  // Starting at 0 makes the one call below search the whole text. A caller that receives a head in
  // pieces keeps this variable between calls instead, as the byte-by-byte test does.
  size_t scanned = 0;
  const size_t end = FindHeadEnd(text, scanned);
  // FindHeadEnd gives 0 while the blank line that ends the head is not there. No row expects 999,
  // so a row whose head is unfinished by mistake fails, where a 0 here would pass for an accepted
  // head.
  if (end == 0) return {999, "incomplete"};
  // The end lies just past the blank line, so the parser gets the head with its terminator and
  // none of the bytes that may follow it.
  return ParseRequestHead(text.substr(0, end), head);
}

// Each row goes through Parse and is compared by status alone; the reason text is only printed on
// a mismatch, so its wording can change without breaking a row.
TEST(HttpParserTest, HeadsAreRefusedWhereTheirFramingIsAmbiguousOrTheirTargetIsNotClean) {
  struct Case {
    std::string head;
    // 0 means the head is accepted; any other value is the HTTP status the refusal must carry.
    unsigned status;
  };
  // Rows with a NUL need the s suffix: without it the string would be built from a char pointer
  // and stop at the NUL, leaving "GET /a" with no end and a verdict of 999. Some rows differ only
  // slightly on purpose. Content-Length sent twice as 5 is accepted, 3 and then 5 is refused, and
  // so is "5, 5" in one field. A length of 23 digits fits no 64-bit number and gets 413, as a body
  // too large, not 400.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"GET /?a=b%20c HTTP/1.0\r\n\r\n", 0},
      {"GET /\xc3\xa9t\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", 0},  // raw UTF-8 is left alone
      {"GET / HTTP/1.1\nHost: a\n\n", 0},                         // bare line feeds
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 0},
      {"GET /a\0b HTTP/1.1\r\nHost: a\r\n\r\n"s, 400},
      {"GET /?a b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /a\tb HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1 \r\nHost: a\r\n\r\n", 400},
      {"HELLO THERE\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -5\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"s, 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n", 417},
  };
  for (const Case& c : cases) {
    // A new head for each row keeps fields parsed from one request from colouring the verdict on
    // the next.
    THttpHead head;
    const THeadVerdict verdict = Parse(c.head, head);
    // PrintToString escapes control bytes, so a NUL, a tab or a bare line feed can be seen in the
    // failure message.
    EXPECT_EQ(verdict.Status, c.status) << testing::PrintToString(c.head) << ": " << verdict.Reason;
  }
}

// What RFC 9112 (sections 2 to 7) asks of a server reading a request head, one row per rule:
// the answer a request that breaks it must get, beside a request just inside it (status 0).
TEST(HttpParserTest, RequestHeadsAsRfc9112AsksOfAServer) {
  struct Case {
    const char* rule;
    std::string head;
    unsigned status;
  };
  // Close neighbours show which status applies. "HTTP/1.10" is a malformed version and gets 400,
  // while the well-formed "HTTP/3.0" gets 505. With gzip before chunked the end of the body can
  // still be found, so the unknown coding gets 501; with gzip last it cannot, which is 400.
  // Transfer-Encoding beside Content-Length is refused even when the length is 0.
  const Case cases[] = {
      // 2.2: a bare CR is no line end; an element holding one is invalid.
      {"2.2 bare CR in the request line", "GET / HTTP/1.1\r\r\nHost: a\r\n\r\n", 400},
      {"2.2 bare CR in a field value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", 400},
      {"2.2 whitespace between the request line and the first field",
       "GET / HTTP/1.1\r\n Host: a\r\n\r\n", 400},
      {"2.2 empty lines before the request line are ignored",
       "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"2.3 the protocol name is case-sensitive", "GET / http/1.1\r\nHost: a\r\n\r\n", 400},
      {"2.3 a version is one digit, a dot, one digit", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", 400},
      {"2.3 a later minor version is served as 1.1", "GET / HTTP/1.7\r\nHost: a\r\n\r\n", 0},
      {"2.3 another major version", "GET / HTTP/3.0\r\nHost: a\r\n\r\n", 505},
      {"3 a request line starting with a blank", " GET / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"3 a method that is no token", "GE\"T / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      // 3.2: a server must accept the absolute form; the other forms belong to their methods.
      {"3.2.2 absolute form", "GET http://x/healthz HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"3.2.2 absolute form without a path", "GET HTTPS://x:8080?q=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       0},
      {"3.2.2 absolute form with a user name", "GET http://u@x/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"3.2.2 absolute form with an empty host", "GET http:///a HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"3.2.2 absolute form of another scheme", "GET ftp://x/a HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"3.2 a target in no form", "GET healthz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"3.2.3 authority form outside CONNECT", "GET x:80 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"3.2.3 CONNECT is not served", "CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n", 501},
      {"3.2.4 asterisk form for OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"3.2.4 asterisk form for another method", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      // 3.2: no Host in HTTP/1.1, two Host fields in any version, or an invalid Host: 400.
      {"3.2 Host missing", "GET http://x/ HTTP/1.1\r\n\r\n", 400},
      {"3.2 two Host fields in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"3.2 invalid Host", "GET / HTTP/1.1\r\nHost: a b/c@d\r\n\r\n", 400},
      {"3.2 invalid Host in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a/b\r\n\r\n", 400},
      {"3.2 Host with a port that is not digits", "GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", 400},
      {"3.2 Host with a bad escape", "GET / HTTP/1.1\r\nHost: a%4\r\n\r\n", 400},
      {"3.2 Host an unclosed IP literal", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      {"3.2 Host an IP literal and a port", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 0},
      {"3.2 Host a name, escapes and sub-delims",
       "GET / HTTP/1.1\r\nHost: a-b.c_d%41!$&'()*+,;=:\r\n\r\n", 0},
      {"3.2 Host empty", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 0},
      // 5.1, 5.2: no blank before the colon; no folded lines.
      {"5.1 a blank between name and colon", "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", 400},
      {"5.1 a field with no name", "GET / HTTP/1.1\r\nHost: a\r\n: b\r\n\r\n", 400},
      {"5.2 a folded field", "GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n\tc\r\n\r\n", 400},
      // 6.1, 6.3: framing from Transfer-Encoding, else Content-Length.
      {"6.3 chunked not the last coding",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"6.3 chunked not the last coding over two fields",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "gzip\r\n\r\n",
       400},
      {"6.3 a coding the host does not know before chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       501},
      {"6.1 chunked twice",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400},
      {"6.3 an empty Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \r\n\r\n", 400},
      {"6.3 chunked, with empty list elements around it",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: , CHUNKED ,\r\n\r\n", 0},
      {"6.1 Transfer-Encoding in HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", 400},
      {"6.3 Transfer-Encoding with Content-Length",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"6.2 Content-Length empty", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", 400},
      {"6.2 Content-Length in hex", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x5\r\n\r\n",
       400},
      {"6.2 Content-Length with leading zeros",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 007\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    THttpHead head;
    const THeadVerdict verdict = Parse(c.head, head);
    EXPECT_EQ(verdict.Status, c.status) << c.rule << ": " << verdict.Reason;
    // The request line alone gives the same verdict wherever it decides, before the fields.
    const THeadVerdict early = CheckRequestLine(c.head.substr(SkipEmptyLines(c.head)));
    // A 0 from CheckRequestLine only says that the request line gives no ground for refusal, not
    // that the head is good. The row "3.2 Host missing" has a valid request line, and its 400 can
    // come only from the fields, so a 0 is not compared.
    if (early.Status != 0) {
      EXPECT_EQ(early.Status, verdict.Status) << c.rule;
    }
  }

  // The module is handed the absolute form's path and query, and its authority as the host;
  // the Host field sent beside it is not used.
  THttpHead head;
  // This head is reused for the three requests below, so each Parse has to replace what the one
  // before it stored. ASSERT ends the test on a refusal, before stale fields are compared.
  ASSERT_EQ(
      Parse("GET http://Guide.example:81/a/b?q=1 HTTP/1.1\r\nHost: other\r\n\r\n", head).Status,
      0u);
  // Target stays as it was sent, scheme and authority included; only Resource and Authority hold
  // the split parts.
  EXPECT_EQ(head.Target, "http://Guide.example:81/a/b?q=1");
  EXPECT_EQ(head.Resource, "/a/b?q=1");
  // The port and the capital letter are both kept: the authority is copied, not normalised.
  EXPECT_EQ(head.Authority, "Guide.example:81");
  ASSERT_EQ(Parse("GET https://x?q HTTP/1.1\r\nHost: x\r\n\r\n", head).Status, 0u);
  // The target has a query but no path, so a "/" is put before it and Resource still starts with a
  // slash.
  EXPECT_EQ(head.Resource, "/?q");
  ASSERT_EQ(Parse("GET /p?q HTTP/1.1\r\nHost: h:1\r\n\r\n", head).Status, 0u);
  EXPECT_EQ(head.Resource, "/p?q");
  // In the origin form the target names no host, so the authority comes from the Host field, port
  // included.
  EXPECT_EQ(head.Authority, "h:1");
}

// The request mixes the case of its field names, pads the length with blanks and lists two
// connection options, so the checks below show what is normalised on reading. The method and
// target must come back untouched, with "%2F" not decoded into a slash.
TEST(HttpParserTest, ParsedHeadKeepsWhatWasSentAndReadsItsFraming) {
  THttpHead head;
  ASSERT_EQ(Parse("POST /a%2Fb?x=1 HTTP/1.1\r\nhost: a\r\nCONTENT-LENGTH:  12 \r\n"
                  "Connection: Upgrade, close\r\nExpect: 100-Continue\r\nUser-Agent: t\r\n\r\n",
                  head)
                .Status,
            0u);
  EXPECT_EQ(head.Method, "POST");
  EXPECT_EQ(head.Target, "/a%2Fb?x=1");
  // The value was sent with two blanks before it and one after; they are not part of the number.
  EXPECT_EQ(head.ContentLength, 12u);
  EXPECT_FALSE(head.Chunked);
  // HTTP/1.1 keeps the connection by default, so false here proves that "close" was found as the
  // second element of the list, after "Upgrade".
  EXPECT_FALSE(head.KeepAlive);
  EXPECT_TRUE(head.ExpectContinue);
  // Field gives a pointer, and the next line reads through it, so a null has to end the test here.
  // The name is asked for in lower case though it was sent as "User-Agent".
  ASSERT_NE(head.Field("user-agent"), nullptr);
  EXPECT_EQ(*head.Field("user-agent"), "t");

  // HTTP/1.0 closes by default and stays open only when asked. The next request leaves the field
  // out, so the true set here must not survive in the reused head.
  ASSERT_EQ(Parse("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", head).Status, 0u);
  EXPECT_TRUE(head.KeepAlive);
  EXPECT_FALSE(head.Http11);
  ASSERT_EQ(Parse("GET / HTTP/1.0\r\n\r\n", head).Status, 0u);
  EXPECT_FALSE(head.KeepAlive);
  ASSERT_EQ(Parse("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", head).Status,
            0u);
  EXPECT_TRUE(head.Chunked);
  // With no Connection field, HTTP/1.1 goes back to keeping the connection, although the request
  // parsed just before left this false.
  EXPECT_TRUE(head.KeepAlive);
}

// Feeds the head one byte at a time, so its end marker is always split over several calls.
// FindHeadEnd must still recognise it, and on the very byte that completes it.
TEST(HttpParserTest, HeadArrivingByteByByteIsFoundOnceItIsComplete) {
  for (const std::string& text :
       {"GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY"s, "GET / HTTP/1.1\nHost: a\n\nBODY"s,
        "GET / HTTP/1.0\r\n\r\nBODY"s}) {
    // BODY stands right after the blank line, so its position is the length of the head. The last
    // text gives 18: 14 bytes of request line and two CRLF pairs.
    const size_t want = text.find("BODY");
    std::string received;
    // Kept outside the loop so that each call can go on from where the last one stopped. It is an
    // offset, not a pointer, and so stays valid when received grows and moves.
    size_t scanned = 0;
    size_t found = 0;
    for (const char c : text) {
      received.push_back(c);
      found = FindHeadEnd(received, scanned);
      if (found != 0) break;
    }
    EXPECT_EQ(found, want) << testing::PrintToString(text);
    // The loop stops at the first non-zero result, so the size of received is the number of bytes
    // that were needed; a larger one would mean the end was noticed late.
    EXPECT_EQ(received.size(), want) << "found only after more bytes came";
  }
  // The request line is judged as soon as it is in, before the rest of the head.
  EXPECT_EQ(CheckRequestLine("GET /a\0b HTTP/1.1\r\nHo"s).Status, 400u);
  // The blank in this target would earn a 400 once the line ended, but without a line end no
  // verdict is given, and 0 lets the caller go on reading.
  EXPECT_EQ(CheckRequestLine("GET /a b HTT").Status, 0u) << "not complete yet";
  EXPECT_EQ(SkipEmptyLines("\r\n\r\nGET"), 4u);
}

TEST(HttpParserTest, ChunkedBodiesInAnyCutAndTheMalformedOnes) {
  // The third chunk has size E, 14 bytes: " in" is 3, the two CRLF pairs are 4 and "chunks." is 7.
  // Those line ends are data, so a decoder that looked for line ends inside a chunk would cut it
  // short. A trailer field follows the last chunk, and NEXT stands for a pipelined request.
  const std::string wire =
      "4\r\nWiki\r\n5;ext=1\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX: y\r\n\r\nNEXT";
  // One byte at a time splits every size line and CRLF, three bytes cut at shifting places, and
  // the full size hands over everything at once. The result must be the same.
  for (const size_t piece : {size_t{1}, size_t{3}, wire.size()}) {
    TChunkedDecoder decoder;
    std::string body;
    size_t at = 0;
    TChunkedDecoder::TResult result = TChunkedDecoder::TResult::NeedMore;
    // Ends on Done, on Bad or when the bytes run out. The decoder has to take at least one byte
    // whenever it asks for more, or this loop would not advance.
    while (at < wire.size() && result == TChunkedDecoder::TResult::NeedMore) {
      size_t used = 0;
      result = decoder.Feed(std::string_view(wire).substr(at, piece), used, body, 1024);
      // Moves on by what the decoder took, not by the piece offered. With the whole wire offered
      // at once, used stops short of NEXT, and that difference is what the check on the remainder
      // relies on.
      at += used;
    }
    EXPECT_EQ(result, TChunkedDecoder::TResult::Done) << piece;
    EXPECT_EQ(body, "Wikipedia in\r\n\r\nchunks.") << piece;
    EXPECT_EQ(wire.substr(at), "NEXT") << "the decoder took bytes of the next request";
  }
  // Each input must be refused within a single Feed. The two long ones never end their line, so
  // answering NeedMore would let a client send without end; the 2000 trailer bytes exceed the
  // limit of 1024.
  for (const std::string& bad : {"zz\r\n"s, "4\r\nWikiXX"s, "-1\r\n"s, std::string(2000, '1'),
                                 "0\r\n" + std::string(2000, 'x')}) {
    TChunkedDecoder decoder;
    std::string body;
    size_t used = 0;
    EXPECT_EQ(decoder.Feed(bad, used, body, 1024), TChunkedDecoder::TResult::Bad)
        << testing::PrintToString(bad.substr(0, 20));
  }
}

// RFC 9112 section 7.1: a chunk size is hex digits at the start of its line; extensions are
// ";name[=value]" with blanks only around ";" and "="; the trailer is field lines.
TEST(HttpParserTest, ChunkedBodiesAsRfc9112WritesThem) {
  struct Case {
    const char* rule;
    std::string wire;
    bool good;
  };
  // The size past 64 bits is 2 to the power of 64 exactly; wrapped around it would read as 0, and
  // so as the last chunk. In the last row the five bytes of "hello" are taken and "!" then stands
  // where the CRLF must be.
  const Case cases[] = {
      {"a plain body", "5\r\nhello\r\n0\r\n\r\n", true},
      {"upper and lower case hex and leading zeros",
       "0005\r\nhello\r\nA\r\n0123456789\r\n000\r\n\r\n", true},
      {"a blank before the size", " 5\r\nhello\r\n0\r\n\r\n", false},
      {"a tab before the size", "\t5\r\nhello\r\n0\r\n\r\n", false},
      {"a blank after the size with no extension", "5 \r\nhello\r\n0\r\n\r\n", false},
      {"a sign before the size", "+5\r\nhello\r\n0\r\n\r\n", false},
      {"a 0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", false},
      {"a size past 64 bits", "10000000000000000\r\nhello\r\n0\r\n\r\n", false},
      {"extensions with blanks around ; and =",
       "5 ; a = b ;c;d=\"q \\\" t\"\r\nhello\r\n0;z\r\n\r\n", true},
      {"an extension without a name", "5;=b\r\nhello\r\n0\r\n\r\n", false},
      {"an extension value that is no token", "5;a=b c\r\nhello\r\n0\r\n\r\n", false},
      {"an unclosed quoted extension value", "5;a=\"b\r\nhello\r\n0\r\n\r\n", false},
      {"a control byte in an extension", "5;a\x01\r\nhello\r\n0\r\n\r\n", false},
      {"a trailer field", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nY:\r\n\r\n", true},
      {"a trailer line that is no field", "5\r\nhello\r\n0\r\nnot a field\r\n\r\n", false},
      {"a trailer field with a blank before its colon", "5\r\nhello\r\n0\r\nX : 1\r\n\r\n", false},
      {"a folded trailer field", "5\r\nhello\r\n0\r\nX: 1\r\n 2\r\n\r\n", false},
      {"a control byte in a trailer value", "5\r\nhello\r\n0\r\nX: a\x7f\r\n\r\n", false},
      {"chunk data longer than its size", "5\r\nhello!\r\n0\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    TChunkedDecoder decoder;
    std::string body;
    size_t used = 0;
    // The whole wire goes in with one call, so a malformed body must come back as Bad and not as
    // NeedMore.
    const TChunkedDecoder::TResult result = decoder.Feed(c.wire, used, body, 1024);
    EXPECT_EQ(result, c.good ? TChunkedDecoder::TResult::Done : TChunkedDecoder::TResult::Bad)
        << c.rule;
    // A good body has nothing after it, so all of it must be consumed. How far the decoder got
    // before refusing a bad one is left open.
    if (c.good) {
      EXPECT_EQ(used, c.wire.size()) << c.rule;
    }
  }
  // Extensions count against the caller's limit with the trailer, over the whole body, so that
  // a body of one-byte chunks with long extensions cannot be endless.
  std::string wire;
  // Each chunk carries one byte of data and an extension name of 40 bytes, so 40 chunks bring 1600
  // bytes of names. No single line comes near 1024; only a count kept across chunks goes past it,
  // while 4096 leaves room.
  for (int i = 0; i < 40; ++i) wire += "1;" + std::string(40, 'e') + "\r\nx\r\n";
  TChunkedDecoder decoder;
  std::string body;
  size_t used = 0;
  EXPECT_EQ(decoder.Feed(wire + "0\r\n\r\n", used, body, 1024), TChunkedDecoder::TResult::Bad);
  TChunkedDecoder roomy;
  // Feed appends to body, and the refused decoder may already have put some of the data there,
  // which would spoil the comparison with 40 bytes below.
  body.clear();
  EXPECT_EQ(roomy.Feed(wire + "0\r\n\r\n", used, body, 4096), TChunkedDecoder::TResult::Done);
  EXPECT_EQ(body, std::string(40, 'x'));
}

}  // namespace
}  // namespace kelvane
