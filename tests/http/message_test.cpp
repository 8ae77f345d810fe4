/*
 * Pins down the behaviour of the HTTP message types: header lookup and editing, response
 * constructors, reason phrases, path parameters and the responder. Headers keep their fields in an
 * ordered list that may hold a name more than once, and names match without regard to ASCII case.
 * A responder delivers one answer, and its copies and mapped versions share that limit, whichever
 * thread calls first.
 */
#include "http/message.hpp"
#include "text/ascii.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelmora::http {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;
using ::testing::Pair;

TEST(HttpHeaders, NamesIgnoreAsciiCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The pairs "[" and "{", "@" and "`", and the bytes C4 and E4 differ by 0x20 just as upper and
  // lower case letters do, so folding by that bit without checking for a letter would wrongly make
  // them equal. "Hosu" has the length of "Host", so comparing lengths is not enough.
  const Case cases[] = {
      {"Content-Type", "content-type", true}, {"X-A", "x-a", true},       {"", "", true},
      {"Host", "Hos", false},                 {"Host", "Hosu", false},    {"[", "{", false},
      {"@", "`", false},                      {"\xC4", "\xE4", false},   {"Ä", "ä", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;

  Headers headers;
  headers.add("Content-Type", "a");
  headers.add("content-type", "b");
  // Both fields stay stored; a lookup returns the one added first.
  EXPECT_THAT(headers.get("CONTENT-TYPE"), Optional(std::string_view("a")));
  EXPECT_TRUE(headers.contains("content-TYPE"));
  EXPECT_FALSE(headers.contains("content"));
  EXPECT_EQ(headers.get("content"), std::nullopt);
}

TEST(HttpHeaders, TextValuesAllowTabAndVisibleAsciiOnly) {
  struct Case {
    std::string value;
    bool text;
  };
  // Text covers the tab and 0x20 to 0x7E. The NUL case passes its length explicitly, because a
  // plain literal would end at the NUL.
  const Case cases[] = {
      {"plain value", true}, {"tab\there", true}, {"", true},        {"~!", true},
      {"cr\rlf", false},     {std::string("n\0l", 3), false}, {"del\x7f", false}, {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    Headers headers;
    headers.add("x-value", c.value);
    EXPECT_EQ(is_header_text(c.value), c.text) << ::testing::PrintToString(c.value);
    EXPECT_EQ(headers.get_text("X-Value").has_value(), c.text) << ::testing::PrintToString(c.value);
    EXPECT_TRUE(headers.get("x-value").has_value());  // the raw value stays readable
  }
}

TEST(HttpHeaders, SetReplacesEveryFieldOfTheNameInPlace) {
  Headers headers;
  headers.add("A", "1");
  headers.add("Cookie", "one");
  headers.add("B", "2");
  headers.add("cookie", "two");
  // The first match keeps its place and its spelling "Cookie" and takes the new value; the later
  // "cookie" is dropped.
  headers.set("COOKIE", "only");
  EXPECT_THAT(headers.fields(), ElementsAre(Pair("A", "1"), Pair("Cookie", "only"), Pair("B", "2")));

  // A name that is not present yet is appended.
  headers.set("New", "last");
  EXPECT_THAT(headers.fields().back(), Pair("New", "last"));

  // This puts a second match at the far end, so the removal has to take both "A" at the front and
  // "a" at the back.
  headers.add("a", "again");
  headers.remove("A");
  EXPECT_THAT(headers.fields(), ElementsAre(Pair("Cookie", "only"), Pair("B", "2"), Pair("New", "last")));
  headers.remove("missing");
  EXPECT_EQ(headers.fields().size(), 3u);
  EXPECT_FALSE(headers.empty());
}

TEST(HttpResponse, ConstructorsSetStatusBodyAndType) {
  Response json = Response::json(201, "{}");
  EXPECT_EQ(json.status, 201);
  EXPECT_EQ(json.body, "{}");
  EXPECT_THAT(json.headers.fields(), ElementsAre(Pair("content-type", "application/json")));
  Response text = Response::text(400, "no");
  EXPECT_THAT(text.headers.get("Content-Type"), Optional(std::string_view("text/plain; charset=utf-8")));
  Response empty = Response::empty(204);
  EXPECT_EQ(empty.status, 204);
  EXPECT_TRUE(empty.headers.empty());
  EXPECT_TRUE(empty.body.empty());
  EXPECT_EQ(empty.upgrade, nullptr);
}

TEST(HttpResponse, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(101), "Switching Protocols");
  EXPECT_EQ(reason_phrase(413), "Payload Too Large");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  // A code without a known phrase gives an empty string, not a substitute text.
  EXPECT_EQ(reason_phrase(418), "");
  EXPECT_EQ(reason_phrase(0), "");
}

TEST(HttpRequest, PathParameters) {
  Request request;
  request.params = {{"udid", "ABC"}};
  EXPECT_THAT(request.param("udid"), Optional(std::string_view("ABC")));
  EXPECT_EQ(request.param("other"), std::nullopt);
}

TEST(HttpResponder, AnswersOnceAcrossThreads) {
  std::atomic<int> answered{0};
  std::atomic<int> status{0};
  Responder respond([&](Response r) {
    answered.fetch_add(1);
    status = r.status;
  });
  std::vector<std::thread> threads;
  // Each thread holds its own copy of the responder, so the single answer must be enforced by
  // state the copies share.
  for (int i = 0; i < 8; ++i) threads.emplace_back([respond, i] { respond(Response::empty(200 + i)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 1);
  // Which thread wins is open, so the status may be anything from 200 to 207; 0 would mean that no
  // answer arrived.
  EXPECT_GE(status.load(), 200);
  Responder copy = respond;
  copy(Response::empty(500));  // copies share the one answer
  EXPECT_EQ(answered.load(), 1);
}

TEST(HttpResponder, MapRunsBeforeTheAnswerAndKeepsItSingle) {
  std::vector<Response> sent;
  Responder respond([&](Response r) { sent.push_back(std::move(r)); });
  int mapped = 0;
  Responder with_header = respond.map([&](Response r) {
    ++mapped;
    r.headers.set("x-mapped", "yes");
    return r;
  });
  with_header(Response::text(200, "body"));
  with_header(Response::text(500, "again"));
  // The original responder is spent too once its mapped version has answered.
  respond(Response::text(500, "direct"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "body");
  EXPECT_THAT(sent[0].headers.get("X-Mapped"), Optional(std::string_view("yes")));
  // The mapping function is not run for the answer that gets discarded.
  EXPECT_EQ(mapped, 1);
}

TEST(HttpResponder, DefaultResponderIgnoresAnswers) {
  Responder none;
  none(Response::empty(200));
  // There is nothing to compare here: the test passes when both calls return normally.
  none.map([](Response r) { return r; })(Response::empty(200));
}

}  // namespace
}  // namespace kelmora::http
