/*
 * Checks the inspector client's two transports over real loopback sockets: NDJSON lines to an
 * agent on a port, and an HTTP POST to the service named by a published URL. URL parsing and the
 * timeout per method come first and need no connection. Queries run through query_and_wait, which
 * blocks until the callback delivers, while an InspectorPeer plays a scripted answer and records
 * the request bytes. Faults are compared as exact texts, so a change of wording breaks these
 * tests.
 */
#include "inspector_client/transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "inspector_client/inspector_peer.hpp"
#include "support/result_matchers.hpp"
#include "text/json.hpp"

namespace kelmora::inspector_client {
namespace {

using Json = nlohmann::json;
using testing::InspectorPeer;
using testing::query_and_wait;
using kelmora::testing::HasError;
using kelmora::testing::IsOkAndHolds;

TEST(InspectorServiceEndpoint, ParsesPublishedUrlsAndNamesEachFault) {
  struct Case {
    std::string_view url;
    std::string_view host;  // empty: a failure
    std::uint16_t port;
    std::string_view error;
  };
  for (const auto& c : {
           // The text is cut at the first slash, so 4310/api?x=1 gives 4310, while 1?x has no
           // slash and fails as a number. A plus sign and leading zeros are accepted, so +080 is
           // 80. 70000 exceeds the 16-bit limit of 65535, but -1 already fails on its minus sign.
           // A host of spaces alone counts as empty, although " h " keeps its spaces.
           Case{"http://127.0.0.1:4310", "127.0.0.1", 4310, ""},
           Case{"  http://127.0.0.1:4310/api?x=1  ", "127.0.0.1", 4310, ""},
           Case{"http://[::1]:4310", "::1", 4310, ""},
           Case{"http://::1:4310", "::1", 4310, ""},
           Case{"http://host.local:+080/", "host.local", 80, ""},
           Case{"http://u@h:1", "u@h", 1, ""},
           Case{"http://h:0", "h", 0, ""},
           Case{"http:// h :4310", " h ", 4310, ""},  // the host is kept as written
           Case{"https://127.0.0.1:4310", "", 0, "Published inspector URL must use http://: https://127.0.0.1:4310"},
           Case{"127.0.0.1:4310", "", 0, "Published inspector URL must use http://: 127.0.0.1:4310"},
           Case{"HTTP://h:1", "", 0, "Published inspector URL must use http://: HTTP://h:1"},
           Case{"http://127.0.0.1", "", 0, "Published inspector URL is missing a port: http://127.0.0.1"},
           Case{"http://[::1]", "", 0, "Published inspector URL is missing a port: http://[::1]"},
           Case{"http://[::1]x:1", "", 0, "Published inspector URL is missing a port: http://[::1]x:1"},
           Case{"http://[::1:4310", "", 0, "Published inspector URL has invalid host: http://[::1:4310"},
           Case{"http://h:", "", 0, "Published inspector URL has invalid port: cannot parse integer from empty string"},
           Case{"http://h:70000", "", 0, "Published inspector URL has invalid port: number too large to fit in target type"},
           Case{"http://h:-1", "", 0, "Published inspector URL has invalid port: invalid digit found in string"},
           Case{"http://h:+", "", 0, "Published inspector URL has invalid port: invalid digit found in string"},
           Case{"http://h:1?x", "", 0, "Published inspector URL has invalid port: invalid digit found in string"},
           Case{"http://:4310", "", 0, "Published inspector URL has empty host: http://:4310"},
           Case{" http://[ ]:4310", "", 0, "Published inspector URL has empty host:  http://[ ]:4310"},
       }) {
    auto parsed = InspectorServiceEndpoint::parse(c.url);
    if (c.error.empty()) {
      EXPECT_THAT(parsed, IsOkAndHolds(InspectorServiceEndpoint{std::string(c.host), c.port})) << c.url;
    } else {
      EXPECT_THAT(parsed, HasError(std::string(c.error))) << c.url;
    }
  }
}

TEST(InspectorHubTimeout, EightSecondsForExactlyTheHierarchy) {
  // The name is compared whole and with case: another first letter or one extra character already
  // gets ten seconds.
  EXPECT_EQ(inspector_hub_timeout("View.getHierarchy"), std::chrono::seconds(8));
  for (auto method : {"view.getHierarchy", "View.getHierarchyX", "Runtime.ping", ""})
    EXPECT_EQ(inspector_hub_timeout(method), std::chrono::seconds(10)) << method;
}

// ---- an agent on a loopback port ----------------------------------------------------------

//! "result <json>" or the error text, so that outcomes compare in a table.
std::string outcome(const InspectorQueryResult& result) { return result.ok() ? "result " + kelmora::json::dump(*result) : result.error(); }
// Builds the text that outcome() gives for a success, so results and errors share one column of
// expected strings. The prefix keeps a result that is itself a string apart from an error.
std::string ok(const Json& value) { return "result " + kelmora::json::dump(value); }

// Capturing by reference works because query_and_wait does not return before the callback has
// delivered.
InspectorQueryResult ask_port_agent(InspectorPeer& peer, std::string method = "Runtime.ping", Json params = nullptr) {
  return query_and_wait([&](InspectorQueryDone done) {
    query_inspector_agent_on_port(peer.port(), method, params, std::move(done));
  });
}

// Puts an LF after each copy, so that a response can be placed at a chosen position in the stream.
std::string lines(int count, std::string_view line) {
  std::string out;
  for (int i = 0; i < count; ++i) out.append(line).append("\n");
  return out;
}

TEST(PortAgent, AnswerLinesUntilTheResponse) {
  const std::string closed = "Inspector connection closed before method Runtime.ping returned a response.";
  struct Case {
    std::string name;
    std::string answer;
    std::string expected;
  };
  const std::string ready = R"({"method":"Inspector.ready","params":{"processIdentifier":4242}})";
  // Lines that parse but lack the integer id 1 are skipped; the ids "1" and 1.0 do not match. The
  // response counts after 15 other lines but not after 16, which is reported as a closed
  // connection. A line that fails to parse ends the query even with a valid response behind it. In
  // the matching line a present error wins over the result, even when it is null, whereas a null
  // result is a success.
  for (const auto& c : std::vector<Case>{
           {"ready line, then the response", ready + "\n" + R"({"id":1,"result":{"ok":true}})" + "\n",
            ok(Json{{"ok", true}})},
           {"last line without LF", R"({"result":[1,2],"id":1})", ok(Json{1, 2})},
           {"unsigned and signed ids of 1", R"({"id":2,"result":0})" "\n" R"({"id":1,"result":null})" "\n", ok(Json())},
           {"error null beside a result", R"({"id":1,"error":null,"result":5})" "\n",
            std::string("Inspector method Runtime.ping failed: null")},
           {"error text keeps its quotes", R"({"id":1,"error":"boom"})" "\n",
            std::string(R"(Inspector method Runtime.ping failed: "boom")")},
           {"no result", R"({"id":1})" "\n", std::string("Inspector method Runtime.ping did not include a result.")},
           {"id as text, then the end", R"({"id":"1","result":5})" "\n" R"({"id":1.0,"result":5})" "\n", closed},
           {"nothing at all", "", closed},
           {"16 other lines, the response 17th", lines(16, ready) + R"({"id":1,"result":5})" "\n", closed},
           {"15 other lines, the response 16th", lines(15, "[]") + R"({"id":1,"result":5})" "\n", ok(Json(5))},
           {"a line that is not JSON, before the response", "hello\n" R"({"id":1,"result":5})" "\n",
            std::string("Inspector returned malformed JSON for method Runtime.ping: expected value at line 1 column 1")},
           {"an empty line", "\n" R"({"id":1,"result":5})" "\n",
            std::string("Inspector returned malformed JSON for method Runtime.ping: EOF while parsing a value at line 1 "
                        "column 0")},
           {"a line that is not UTF-8", "{\"id\":1,\"result\":\"\xff\"}\n",
            std::string("Unable to read inspector response: stream did not contain valid UTF-8")},
       }) {
    // Each row needs its own peer, since a peer accepts one connection. It records the request
    // before it answers or closes, so received() is complete once the outcome is known.
    InspectorPeer peer({.answer = c.answer});
    EXPECT_EQ(outcome(ask_port_agent(peer)), c.expected) << c.name;
    EXPECT_EQ(peer.received(), R"({"id":1,"method":"Runtime.ping","params":null})" "\n") << c.name;
  }
}

TEST(PortAgent, SendsParamsWithSortedKeysAndTheMethodAsGiven) {
  InspectorPeer peer({.answer = R"({"id":1,"result":{}})" "\n"});
  // The spaces around the method must survive. Keys are sorted at both levels, z and a as well as
  // y and b, which makes the request bytes predictable.
  auto result = ask_port_agent(peer, " View.get ", kelmora::json::parse_nlohmann(R"({"z":1,"a":{"y":2,"b":3}})"));
  EXPECT_THAT(result, IsOkAndHolds(Json::object()));
  EXPECT_EQ(peer.received(), R"({"id":1,"method":" View.get ","params":{"a":{"b":3,"y":2},"z":1}})" "\n");
}

TEST(PortAgent, ALineBeyondTheCapIsAMalformedAnswer) {
  constexpr std::size_t kLimit = 1024;
  auto ask = [](std::string answer) {
    InspectorPeer peer({.answer = std::move(answer)});
    return query_and_wait([&](InspectorQueryDone done) {
      query_inspector_agent_on_port(peer.port(), "Runtime.ping", nullptr, std::move(done), kLimit);
    });
  };
  const std::string prefix = R"({"id":1,"result":")";
  // The prefix has 18 bytes and the closing quote and brace 2, so 1004 times x makes a line of
  // exactly 1024 bytes. The LF does not count towards the cap.
  const std::string at_limit = prefix + std::string(kLimit - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kLimit);
  EXPECT_THAT(ask(at_limit + "\n"), IsOkAndHolds(Json(std::string(kLimit - prefix.size() - 2, 'x'))));
  const std::string oversized = "Inspector returned malformed JSON for method Runtime.ping: the answer is longer than 1024 bytes";
  // A leading space is legal in JSON, so only the length, now 1025 bytes, can fail this line.
  EXPECT_THAT(ask(" " + at_limit + "\n"), HasError(oversized));
  EXPECT_THAT(ask(std::string(3 * kLimit, ' ')), HasError(oversized));  // no LF at all
}

TEST(PortAgent, ASilentAgentTimesOutAndARefusedPortFailsAtOnce) {
  {
    // The peer sends nothing and waits for the client to close. Its destructor joins that thread,
    // so this block ends only if the query closes its socket after timing out.
    InspectorPeer peer({.hold_open = true});
    EXPECT_THAT(ask_port_agent(peer), HasError("Timed out waiting for in-app inspector method Runtime.ping."));
  }
  const auto port = testing::unused_loopback_port();
  auto refused = query_and_wait([&](InspectorQueryDone done) { query_inspector_agent_on_port(port, "Runtime.ping", {}, done); });
  EXPECT_THAT(refused, HasError("Unable to connect to in-app inspector at 127.0.0.1:" + std::to_string(port) +
                                ": Connection refused"));
}

// ---- an agent published by another instance ----------------------------------------------

InspectorQueryResult ask_published(const std::string& url, std::string method = "Runtime.ping", Json params = nullptr,
                                   std::int64_t process = 4242) {
  // The fixed token reappears in the request header expected below, and the process number travels
  // in the body.
  return query_and_wait([&](InspectorQueryDone done) {
    query_remote_service_inspector(url, "secret-token", process, method, params, std::move(done));
  });
}

std::string http_url(const InspectorPeer& peer) { return "http://127.0.0.1:" + std::to_string(peer.port()); }

TEST(PublishedAgent, SendsTheRequestBytesAndReadsTheAnswer) {
  // The answer has no Content-Length, so its body ends where the peer closes the connection.
  // Whitespace around the JSON is accepted, and the path in the URL is dropped in favour of the
  // fixed request path.
  InspectorPeer peer({.reads = InspectorPeer::Reads::HttpRequest,
                      .answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n  {\"result\":{\"roots\":[]}}\r\n"});
  auto result = ask_published(http_url(peer) + "/ignored", "View.getHierarchy",
                              kelmora::json::parse_nlohmann(R"({"maxDepth":0,"includeHidden":true})"), 77);
  EXPECT_THAT(result, IsOkAndHolds(kelmora::json::parse_nlohmann(R"({"roots":[]})")));
  const std::string body = R"({"method":"View.getHierarchy","params":{"includeHidden":true,"maxDepth":0},"processIdentifier":77})";
  EXPECT_EQ(peer.received(), "POST /api/inspector/request HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                                 "\r\nContent-Type: application/json\r\nx-kelmora-token: secret-token\r\n"
                                 "Content-Length: 98\r\nConnection: close\r\n\r\n" + body);
  // Ties the literal Content-Length above to the body, so that a change to the body alone is
  // noticed.
  EXPECT_EQ(body.size(), 98u);
}

TEST(PublishedAgent, StatusBodyAndFramingFaults) {
  struct Case {
    std::string name;
    std::string answer;
    std::string expected;
  };
  // The 401 and 500 rows quote the status line and body unchanged, down to a trailing space. A
  // chunked body is not decoded: parsing starts at the chunk size f, which opens like the word
  // false and fails at column 2. Without a blank line the headers have no end, so the fault is
  // malformed HTTP and not malformed JSON.
  for (const auto& c : std::vector<Case>{
           {"result null", "HTTP/1.1 200 OK\r\n\r\n{\"result\":null}", ok(Json())},
           {"no result", "HTTP/1.1 200 OK\r\n\r\n{}",
            std::string("Published inspector method Runtime.ping did not include a result.")},
           {"not an object", "HTTP/1.1 200 OK\r\n\r\n[1]",
            std::string("Published inspector method Runtime.ping did not include a result.")},
           {"401 with a body", "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n\r\n{\"error\":\"no\"} ",
            std::string(R"(Published inspector method Runtime.ping failed with HTTP/1.1 401 Unauthorized: {"error":"no"} )")},
           {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nf\r\n{\"result\":true}\r\n0\r\n\r\n",
            std::string("Published inspector returned malformed JSON for method Runtime.ping: expected ident at line 1 "
                        "column 2")},
           {"no blank line", "HTTP/1.1 200 OK\r\n{\"result\":1}", std::string("Published inspector returned malformed HTTP.")},
           {"nothing at all", "", std::string("Published inspector returned malformed HTTP.")},
           {"status on a bare line", "HTTP/1.1 500 Oops\r\n\r\nx",
            std::string("Published inspector method Runtime.ping failed with HTTP/1.1 500 Oops: x")},
       }) {
    InspectorPeer peer({.reads = InspectorPeer::Reads::HttpRequest, .answer = c.answer});
    EXPECT_EQ(outcome(ask_published(http_url(peer))), c.expected) << c.name;
  }
}

TEST(PublishedAgent, AnAnswerBeyondTheCapIsMalformed) {
  const std::string answer = "HTTP/1.1 200 OK\r\n\r\n{\"result\":1}";
  // The cap counts the whole response, headers included: these 31 bytes pass with a limit of 31
  // and fail with 30. Unlike the port agent's error, this one does not name the limit.
  for (std::size_t limit : {answer.size(), answer.size() - 1}) {
    InspectorPeer peer({.reads = InspectorPeer::Reads::HttpRequest, .answer = answer});
    auto result = query_and_wait([&](InspectorQueryDone done) {
      query_remote_service_inspector(http_url(peer), "t", 1, "Runtime.ping", nullptr, std::move(done), limit);
    });
    if (limit == answer.size()) EXPECT_THAT(result, IsOkAndHolds(Json(1)));
    else EXPECT_THAT(result, HasError("Published inspector returned malformed HTTP."));
  }
}

TEST(PublishedAgent, AConnectionHeldOpenAfterAWholeAnswerTimesOut) {
  // The peer keeps the connection open after sending its bytes, so the query ends with its timeout
  // error, which names the method that was passed in.
  InspectorPeer peer({.reads = InspectorPeer::Reads::HttpRequest,
                      .answer = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"result\":1}",
                      .hold_open = true});
  EXPECT_THAT(ask_published(http_url(peer), "View.get"), HasError("Timed out waiting for published inspector method View.get."));
}

TEST(PublishedAgent, AnIpv6HostInBracketsKeepsThemInTheHostHeader) {
  // Parsing strips the brackets from the host, so the Host header has to put them back; otherwise
  // the port would run into the colons of the address.
  InspectorPeer peer({.reads = InspectorPeer::Reads::HttpRequest, .answer = "HTTP/1.1 200 OK\r\n\r\n{\"result\":7}", .ipv6 = true});
  EXPECT_THAT(ask_published("http://[::1]:" + std::to_string(peer.port())), IsOkAndHolds(Json(7)));
  EXPECT_THAT(peer.received(), ::testing::HasSubstr("\r\nHost: [::1]:" + std::to_string(peer.port()) + "\r\n"));
}

TEST(PublishedAgent, ABadUrlOrARefusedPortFailsBeforeAnythingIsSent) {
  // No peer runs in this test: the first URL fails in parsing, the second at connect, with the
  // whole URL in its error.
  EXPECT_THAT(ask_published("https://127.0.0.1:1"), HasError("Published inspector URL must use http://: https://127.0.0.1:1"));
  const auto url = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  EXPECT_THAT(ask_published(url), HasError("Unable to connect to published KelMora service at " + url + ": Connection refused"));
}

}  // namespace
}  // namespace kelmora::inspector_client
