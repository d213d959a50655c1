// The host's request framing on its own: which heads are refused with what, how a head that
// arrives in pieces is found, and chunked bodies.
#include "platform/host/HttpParser.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using namespace std::string_literals;

// Feeds the host's request parsing with strings in memory, so that framing is tested without a
// socket or a process. Parse joins the two steps for a whole head: FindHeadEnd gives the length of
// the head, and only that many bytes go on to ParseRequestHead. A status of 0 means accepted,
// other values are the HTTP status to refuse with, and 999 stands for a head whose end wasn't
// found, which no expected value equals. The later tests call the functions directly, to cut the
// input at chosen places and to see how many bytes are consumed.
THeadVerdict Parse(const std::string& text, THttpHead& head) {
  size_t scanned = 0;
  const size_t end = FindHeadEnd(text, scanned);
  if (end == 0) return {999, "incomplete"};
  return ParseRequestHead(std::string_view(text).substr(0, end), head);
}

TEST(HttpParserTest, HeadsAreRefusedWhereTheirFramingIsAmbiguousOrTheirTargetIsNotClean) {
  struct Case {
    std::string head;
    unsigned status;
  };
  // The s suffix on the entries with a NUL keeps the bytes after it; a plain literal would end
  // there and give 999. Some neighbours differ on purpose: two equal Content-Length fields pass,
  // but "5, 5" in one field doesn't, and a length of digits too large for 64 bits gets 413 where a
  // signed one gets 400.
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
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"s, 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n", 417},
  };
  for (const Case& c : cases) {
    THttpHead head;
    const THeadVerdict verdict = Parse(c.head, head);
    EXPECT_EQ(verdict.Status, c.status) << testing::PrintToString(c.head) << ": " << verdict.Reason;
  }
}

TEST(HttpParserTest, ParsedHeadKeepsWhatWasSentAndReadsItsFraming) {
  THttpHead head;
  ASSERT_EQ(Parse("POST /a%2Fb?x=1 HTTP/1.1\r\nhost: a\r\nCONTENT-LENGTH:  12 \r\n"
                  "Connection: Upgrade, close\r\nExpect: 100-Continue\r\nUser-Agent: t\r\n\r\n",
                  head)
                .Status,
            0u);
  EXPECT_EQ(head.Method, "POST");
  // The target stays undecoded: %2F must not turn into a slash at this stage.
  EXPECT_EQ(head.Target, "/a%2Fb?x=1");
  EXPECT_EQ(head.ContentLength, 12u);
  EXPECT_FALSE(head.Chunked);
  // "close" counts although it is second in the list, and it overrides the HTTP/1.1 default of
  // staying open.
  EXPECT_FALSE(head.KeepAlive);
  EXPECT_TRUE(head.ExpectContinue);
  ASSERT_NE(head.Field("user-agent"), nullptr);
  EXPECT_EQ(*head.Field("user-agent"), "t");

  // The same head object is parsed into again, so values of the earlier request must not survive:
  // KeepAlive goes from false to true here and back to false with the next head.
  ASSERT_EQ(Parse("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", head).Status, 0u);
  EXPECT_TRUE(head.KeepAlive);
  EXPECT_FALSE(head.Http11);
  ASSERT_EQ(Parse("GET / HTTP/1.0\r\n\r\n", head).Status, 0u);
  EXPECT_FALSE(head.KeepAlive);
  ASSERT_EQ(Parse("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", head).Status,
            0u);
  EXPECT_TRUE(head.Chunked);
  EXPECT_TRUE(head.KeepAlive);
}

TEST(HttpParserTest, HeadArrivingByteByByteIsFoundOnceItIsComplete) {
  for (const std::string& text :
       {"GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY"s, "GET / HTTP/1.1\nHost: a\n\nBODY"s,
        "GET / HTTP/1.0\r\n\r\nBODY"s}) {
    // The offset of BODY is the length of the head with its blank line, 18 for the shortest text.
    const size_t want = text.find("BODY");
    std::string received;
    // Belongs to one growing buffer, so it starts at 0 for each text and is kept between the
    // calls.
    size_t scanned = 0;
    size_t found = 0;
    for (const char c : text) {
      received.push_back(c);
      found = FindHeadEnd(received, scanned);
      if (found != 0) break;
    }
    EXPECT_EQ(found, want) << testing::PrintToString(text);
    // The end must be seen on the very byte that completes it, or a client that waits for its
    // answer would hang.
    EXPECT_EQ(received.size(), want) << "found only after more bytes came";
  }
  // The request line is judged as soon as it is in, before the rest of the head.
  EXPECT_EQ(CheckRequestLine("GET /a\0b HTTP/1.1\r\nHo"s).Status, 400u);
  // The blank in the target would be refused in a finished line, but without a line end there is
  // no verdict yet.
  EXPECT_EQ(CheckRequestLine("GET /a b HTT").Status, 0u) << "not complete yet";
  EXPECT_EQ(SkipEmptyLines("\r\n\r\nGET"), 4u);
}

TEST(HttpParserTest, ChunkedBodiesInAnyCutAndTheMalformedOnes) {
  // Sizes are hexadecimal: 4, 5 and E (14) add up to the 23 bytes of the body. The last chunk
  // contains an empty line of its own, which is data and must not end the body, while the
  // extension and the trailer field are left out of it.
  const std::string wire =
      "4\r\nWiki\r\n5;ext=1\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX: y\r\n\r\nNEXT";
  // Single bytes split every size line and line end, threes cut at shifting places, and the last
  // round gives everything at once.
  for (const size_t piece : {size_t{1}, size_t{3}, wire.size()}) {
    TChunkedDecoder decoder;
    std::string body;
    size_t at = 0;
    TChunkedDecoder::TResult result = TChunkedDecoder::TResult::NeedMore;
    while (at < wire.size() && result == TChunkedDecoder::TResult::NeedMore) {
      size_t used = 0;
      result = decoder.Feed(std::string_view(wire).substr(at, piece), used, body, 1024);
      // Advances by what the decoder took, not by the piece, since it may stop inside one: in the
      // whole-wire round it has to leave NEXT untouched.
      at += used;
    }
    EXPECT_EQ(result, TChunkedDecoder::TResult::Done) << piece;
    EXPECT_EQ(body, "Wikipedia in\r\n\r\nchunks.") << piece;
    EXPECT_EQ(wire.substr(at), "NEXT") << "the decoder took bytes of the next request";
  }
  // A size that isn't hexadecimal, data not followed by a line end, a signed size, and a size line
  // and a trailer that run on without end. The last two must give Bad and not NeedMore, or a
  // client could keep the decoder reading for ever.
  for (const std::string& bad : {"zz\r\n"s, "4\r\nWikiXX"s, "-1\r\n"s, std::string(2000, '1'),
                                 "0\r\n" + std::string(2000, 'x')}) {
    TChunkedDecoder decoder;
    std::string body;
    size_t used = 0;
    EXPECT_EQ(decoder.Feed(bad, used, body, 1024), TChunkedDecoder::TResult::Bad)
        << testing::PrintToString(bad.substr(0, 20));
  }
}

}  // namespace
}  // namespace kelvane
