// The raw-response readers: head and body, header values, lengths, status codes, chunked bodies.
#include "devtools/http_response.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/result_matchers.hpp"

namespace kelmora::devtools {
namespace {

using ::testing::Optional;
using kelmora::testing::HasError;
using kelmora::testing::IsOkAndHolds;

// The head loses its last line break, and a later blank line stays in the body as plain data.
TEST(SplitHttpResponse, CutsAtTheFirstBlankLine) {
  const std::string raw = "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody\r\n\r\nmore";
  auto split = split_http_response(raw);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->head, "HTTP/1.1 200 OK\r\nA: b");
  EXPECT_EQ(split->body, "body\r\n\r\nmore");

  // Bare line feeds make no blank line here, and three of the four separator bytes are not enough.
  // The four bytes alone give a split with both halves empty, which differs from no split.
  EXPECT_FALSE(split_http_response("HTTP/1.1 200 OK\nA: b\n\n[]"));
  EXPECT_FALSE(split_http_response("\r\n\r"));
  auto empty_body = split_http_response("\r\n\r\n");
  ASSERT_TRUE(empty_body);
  EXPECT_EQ(empty_body->head, "");
  EXPECT_EQ(empty_body->body, "");
  // An invalid byte in the head becomes U+FFFD (EF BF BD in UTF-8), while the body keeps its bytes
  // as they came, so binary content survives.
  auto lossy = split_http_response("HTTP/1.1 200 \xff\r\n\r\n\xff");
  ASSERT_TRUE(lossy);
  EXPECT_EQ(lossy->head, "HTTP/1.1 200 \xEF\xBF\xBD");
  EXPECT_EQ(lossy->body, "\xff");
}

TEST(HeaderValue, MatchesNamesInAnyCaseAndTrims) {
  // The first of the two Content-Type lines wins. The bare line feed after 1422 ends its line as
  // well, so the length does not swallow "Last: v", and a line without a colon is passed over.
  const std::string head =
      "HTTP/1.1 200 OK\r\nno colon here\r\n  Content-TYPE :  text/html \r\nContent-Type: second\r\nX-Empty:\r\n"
      "Content-Length:1422\nLast: v";
  EXPECT_THAT(header_value(head, "content-type"), Optional(std::string_view("text/html")));
  EXPECT_THAT(header_value(head, "x-empty"), Optional(std::string_view("")));
  EXPECT_THAT(header_value(head, "content-length"), Optional(std::string_view("1422")));
  EXPECT_THAT(header_value(head, "last"), Optional(std::string_view("v")));
  EXPECT_EQ(header_value(head, "missing"), std::nullopt);
  // A line without a colon is no header, even when the name asked for equals its whole text.
  EXPECT_EQ(header_value(head, "no colon here"), std::nullopt);
}

TEST(ContentLength, TakesTheFirstLineThatReads) {
  struct Case {
    std::string head;
    std::optional<std::uint64_t> length;
  };
  // Lines that do not read as a number are skipped, not treated as the answer: -5, "5 5", 0x10 and
  // the empty value give way to 7. The largest 64-bit value is accepted, and one more gives
  // nothing.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\ncontent-LENGTH : 5", 5},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5", 5},
      {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\nContent-Length: 5 5\r\nContent-Length: 0x10\r\nContent-Length:\r\n"
       "Content-Length: 7",
       7},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615", 18446744073709551615u},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616", std::nullopt},
      {"HTTP/1.1 200 OK", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_length(c.head), c.length) << c.head;
}

TEST(HttpStatusCode, ReadsTheSecondWord) {
  // Tabs and repeated spaces separate words, and a plus sign is allowed. A second word that is
  // missing, not a number, negative or above 65535 gives 0.
  const std::pair<std::string, std::uint16_t> cases[] = {
      {"HTTP/1.1 404 Not Found\r\nA: b", 404}, {"HTTP/1.0 200 OK", 200}, {"HTTP/1.1\t+201  Created", 201},
      {"HTTP/1.1 -200 OK", 0},                 {"HTTP/1.1 65536 Big", 0}, {"HTTP/1.1 65535", 65535},
      {"NONSENSE\r\nA: b", 0},                  {"HTTP/1.1 OK 200", 0},   {"", 0},
  };
  for (const auto& [head, code] : cases) EXPECT_EQ(http_status_code(head), code) << head;
}

TEST(DecodedHttpBody, RemovesChunkedCoding) {
  // The coding is found in a list and in any case; the gzip beside it is not undone.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked";
  struct Case {
    std::string body;
    std::string outcome;  // the payload, or the error text
    bool ok;
  };
  // Sizes are hexadecimal, so A takes ten bytes. The zero chunk ends the reading, and whatever
  // follows it is ignored. Data must be followed by CRLF: "XY" in that place counts as truncated,
  // while a missing next size line counts as malformed. Seventeen hex digits starting with 1 are
  // 2^64, one past the range.
  const Case cases[] = {
      {"4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\n\r\n", "Wikipedia", true},
      {"A\r\n0123456789\r\n0\r\n", "0123456789", true},
      {"0\r\ntrailer: x\r\n\r\nignored", "", true},
      {"4\r\nWiki\r\n", "Metro returned malformed chunked HTTP.", false},
      {"4\r\nWik", "Metro returned truncated chunked HTTP.", false},
      {"4\r\nWikiXY0\r\n\r\n", "Metro returned truncated chunked HTTP.", false},
      {"zz\r\n", "Metro returned invalid chunk size.", false},
      {"\r\n", "Metro returned invalid chunk size.", false},
      {"-4\r\nWiki\r\n0\r\n\r\n", "Metro returned invalid chunk size.", false},
      {"10000000000000000\r\n", "Metro returned invalid chunk size.", false},
      {"4\xff\r\nWiki\r\n", "Metro returned non-UTF-8 chunk metadata.", false},
      {"", "Metro returned malformed chunked HTTP.", false},
  };
  for (const auto& c : cases) {
    if (c.ok) EXPECT_THAT(decoded_http_body(chunked, c.body), IsOkAndHolds(c.outcome)) << c.body;
    else EXPECT_THAT(decoded_http_body(chunked, c.body), HasError(c.outcome)) << c.body;
  }
  // 1A is 26, and the extension after the semicolon is dropped.
  std::string long_size = "1A;name=value\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n";
  EXPECT_THAT(decoded_http_body(chunked, long_size), IsOkAndHolds(std::string(26, 'x')));
}

TEST(DecodedHttpBody, CutsToASmallerContentLengthOnly) {
  // Three of six bytes remain for a length of 3, but a length of 30 is no error and leaves the
  // body whole. Without chunked coding, text that looks like a size line is payload.
  EXPECT_THAT(decoded_http_body("HTTP/1.1 200 OK\r\nContent-Length: 3", "abcdef"), IsOkAndHolds(std::string("abc")));
  EXPECT_THAT(decoded_http_body("HTTP/1.1 200 OK\r\nContent-Length: 30", "abcdef"), IsOkAndHolds(std::string("abcdef")));
  EXPECT_THAT(decoded_http_body("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip", "4\r\nWiki"), IsOkAndHolds(std::string("4\r\nWiki")));
}

}  // namespace
}  // namespace kelmora::devtools
