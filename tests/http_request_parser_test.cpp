/*
 * Tests request parsing from the smallest part up: the checks on single header values, then the
 * scanner that finds the end of a header section, then the whole parser. ParseInPieces feeds the
 * parser an input cut into pieces of a given size and leaves the request, the error codes, any
 * refusal status and the unparsed rest in a ParsedInPieces. Most inputs are run at several sizes
 * or byte by byte, because the result must not depend on where a read ends.
 */
#include "http_request_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "parse_in_pieces.hpp"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Status 0 means the coding is served. A well-formed list that needs another coding gets 501, as
// "gzip, chunked" does. A list that is malformed, or has chunked anywhere but once at the end,
// gets 400, and that wins over 501: "gzip, chunked, chunked" is 400 although gzip is not served
// either.
TEST(TransferCodingRefusal, OnlyASingleFinalChunkedIsServed) {
  struct Case {
    std::string_view codings;
    int status;
  };
  const Case cases[] = {
      {"chunked", 0},          {"Chunked", 0},          {" chunked ", 0},
      {"gzip, chunked", 501},  {"gzip", 501},           {"identity", 501},
      {"chunked, gzip", 400},  {"chunked, identity", 400}, {"chunked, chunked", 400},
      {"gzip, chunked, chunked", 400}, {"", 400},       {"chunked,", 400},
      {", chunked", 400},      {"chunked;q=1", 400},    {"chun ked", 400},
      {"gzip;level=1, chunked", 501},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::TransferCodingRefusal(c.codings), c.status) << "'" << c.codings << "'";
  }
}

// The whole element has to match, in any case and with empty elements skipped, so "100-continued"
// fails, and one unknown element spoils a list that also holds 100-continue.
TEST(ExpectationsUnderstood, OnlyContinueOrNothing) {
  for (std::string_view ok : {"", "100-continue", "100-Continue", " 100-continue ", ", 100-continue"}) {
    EXPECT_TRUE(http::ExpectationsUnderstood(ok)) << ok;
  }
  for (std::string_view refused : {"something", "100-continue, x", "100-continued", "200-ok"}) {
    EXPECT_FALSE(http::ExpectationsUnderstood(refused)) << refused;
  }
}

using Verdict = http::HeaderSectionScanner::Verdict;

// The verdict on `section` when it arrives whole, and when it arrives one
// byte at a time (the first verdict other than kIncomplete).
std::pair<Verdict, Verdict> ScanWholeAndByByte(std::string_view section) {
  http::HeaderSectionScanner whole;
  Verdict at_once = whole.Scan(section);
  http::HeaderSectionScanner piecewise;
  Verdict by_byte = Verdict::kIncomplete;
  // Each call passes the section from its start, one byte longer than before, not just the new
  // byte. The loop stops at the first verdict, so bytes after the blank line are not scanned here.
  for (size_t n = 1; n <= section.size() && by_byte == Verdict::kIncomplete; ++n) {
    by_byte = piecewise.Scan(section.substr(0, n));
  }
  return {at_once, by_byte};
}

TEST(HeaderSectionScanner, RefusesBareLineBreaksAndFoldedLinesWhereverTheyArrive) {
  struct Case {
    std::string_view section;
    Verdict verdict;
  };
  // A trailing "\r" is still incomplete because "\n" may follow, while a space at the start of a
  // line is malformed at once, without waiting for that line to end.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", Verdict::kComplete},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody\n\n \r", Verdict::kComplete},  // past the end
      {"GET / HTTP/1.1\r\nHost: x\r\n", Verdict::kIncomplete},
      {"GET / HTTP/1.1\r\nHost: x\r", Verdict::kIncomplete},
      {"GET / HTTP/1.1\r\nHost: x\r\n\n", Verdict::kMalformed},
      {"GET / HTTP/1.1\nHost: x\n\n", Verdict::kMalformed},
      {"GET / HTTP/1.1\r\nHost: x\nA: b\r\n\r\n", Verdict::kMalformed},
      {"GET / HTTP/1.1\r\nHost: x\rA: b\r\n\r\n", Verdict::kMalformed},
      {"GET / HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", Verdict::kMalformed},
      {"GET / HTTP/1.1\r\nHost: x\r\n\tfolded\r\n\r\n", Verdict::kMalformed},
      {"GET / HTTP/1.1\r\n Host: x\r\n\r\n", Verdict::kMalformed},
      {"GET / HTTP/1.1\r\nHost: x\r\n ", Verdict::kMalformed},
      {"\n", Verdict::kMalformed},
  };
  for (const Case& c : cases) {
    auto [at_once, by_byte] = ScanWholeAndByByte(c.section);
    EXPECT_EQ(at_once, c.verdict) << testing::PrintToString(std::string(c.section));
    EXPECT_EQ(by_byte, c.verdict) << testing::PrintToString(std::string(c.section));
  }
}

TEST(RequestParser, ReadsRequestsWhateverTheReadSizes) {
  // The two chunks of 5 and 6 bytes make the 11 of "hello world". The trailer belongs to this
  // request, so only the start of the next one may be left in unparsed.
  const std::string raw =
      "POST http://example.org/a%20b?x=1&y HTTP/1.1\r\nHost: example.org\r\n"
      "X-Note:  spaced \t\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: t\r\n\r\n"
      "GET /next HTTP/1.1\r\n";
  for (size_t piece : {size_t{1}, size_t{7}, raw.size()}) {
    SCOPED_TRACE(piece);
    ParsedInPieces p;
    ParseInPieces(raw, piece, &p);
    EXPECT_FALSE(p.header_ec) << p.header_ec.message();
    EXPECT_FALSE(p.body_ec) << p.body_ec.message();
    EXPECT_EQ(p.request.method(), "POST");
    EXPECT_EQ(p.request.path(), "/a b");
    EXPECT_EQ(p.request.raw_query(), "x=1&y");
    EXPECT_EQ(p.request.header("x-note"), "spaced");
    EXPECT_EQ(p.request.header("absent"), "");
    EXPECT_EQ(p.request.body(), "hello world");
    EXPECT_TRUE(p.expects_continue);
    EXPECT_EQ(p.unparsed, "GET /next HTTP/1.1\r\n");
  }
}

TEST(RequestParser, HeaderRefusalsComeBeforeAnyBodyIsRead) {
  struct Case {
    std::string head;
    int refusal;  // 0: malformed (400) without a refusal status of its own
  };
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  const Case cases[] = {
      {post + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {post + "Transfer-Encoding: gzip\r\n\r\n", 501},
      {post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 0},  // Beast's own
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {post + "Expect: 200-ok\r\n\r\n", 417},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {post + "X-Note: a\r\n b\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nA: b\r\n folded\r\n\r\n", 400},
      {post + "\n", 400},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"GET nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 0},
  };
  // Beast takes the request line off the input once it is whole, so what
  // follows it may arrive in the same read or in a later one.
  for (const Case& c : cases) {
    // "GET / HTTP/1.1" with its line break is 16 bytes, so pieces of 16 end exactly after that
    // request line and the headers come in later reads; 4096 brings the whole input at once.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{16}, size_t{4096}}) {
      SCOPED_TRACE(c.head + " in pieces of " + std::to_string(piece));
      ParsedInPieces p;
      ParseInPieces(c.head + "5\r\nhello\r\n0\r\n\r\n", piece, &p);
      EXPECT_TRUE(p.header_ec);
      // need_more would mean that the parser is still waiting for input instead of refusing the
      // header.
      EXPECT_NE(p.header_ec, bhttp::error::need_more);
      EXPECT_EQ(p.refusal, c.refusal);
      EXPECT_TRUE(c.refusal != 0 || http::IsMalformedRequest(p.header_ec)) << p.header_ec.message();
      EXPECT_EQ(p.request.body(), "");
    }
  }
}

TEST(RequestParser, BodyEndsAtTheLimitOrAMalformedTrailer) {
  const std::string chunked_head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  {
    ParsedInPieces p;
    ParseInPieces("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", 3, &p, 4);
    EXPECT_EQ(p.body_ec, bhttp::error::body_limit);
    EXPECT_TRUE(p.request.body_over_limit());
    EXPECT_EQ(p.request.body(), "0123");
  }
  {
    ParsedInPieces p;
    // The limit counts decoded bytes across chunks: "abc" leaves room for one more, so only "d" of
    // the second chunk is kept.
    ParseInPieces(chunked_head + "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 2, &p, 4);
    EXPECT_TRUE(p.request.body_over_limit());
    EXPECT_EQ(p.request.body(), "abcd");
  }
  // In turn: a bare "\n" ending a trailer line, one in place of the final blank line, and a bare
  // "\r", which only the "Z" after it shows to be bare.
  for (std::string trailer : {"0\r\nX: y\n", "0\r\n\n", "0\r\nX: y\rZ"}) {
    SCOPED_TRACE(trailer);
    ParsedInPieces p;
    ParseInPieces(chunked_head + "5\r\nhello\r\n" + trailer, 1, &p);
    EXPECT_TRUE(http::IsMalformedRequest(p.body_ec)) << p.body_ec.message();
  }
  {
    ParsedInPieces p;  // a size line that never ends
    // The parser has to give up on these 100 KiB of chunk extension rather than ask for more input
    // without end.
    ParseInPieces(chunked_head + "0;" + std::string(100 * 1024, 'a'), 4096, &p);
    EXPECT_TRUE(http::IsMalformedRequest(p.body_ec)) << p.body_ec.message();
  }
  {
    ParsedInPieces p;  // the input ends: more is asked for, nothing is malformed
    ParseInPieces(chunked_head + "5\r\nhel", 1, &p);
    EXPECT_EQ(p.body_ec, bhttp::error::need_more);
    EXPECT_FALSE(http::IsMalformedRequest(p.body_ec));
  }
}

}  // namespace
