/*
 * Checks the protocol rules that the hub relies on, with no socket, clock or hub: building request
 * text, settling waiting requests from replies, sorting incoming messages and reading an agent's
 * info. Most tests run a table of JSON texts through one function and print the text when a check
 * fails, so a broken rule points to its row. Request and reply tests share the matching by id: a
 * slot is inserted into PendingRequests under an id, and a reply, a replacement or a general
 * failure settles it through its callback.
 */
#include "inspector/protocol.hpp"

#include <gtest/gtest.h>

#include "inspector/pending_requests.hpp"
#include "inspector/registry.hpp"
#include "text/json.hpp"

namespace kelmora::inspector {
namespace {

using Json = nlohmann::json;

TEST(AgentProtocol, RequestsAreCompactWithSortedKeys) {
  EXPECT_EQ(inspector_request_text(inspector_request(1, "Inspector.getInfo", nullptr)),
            R"({"id":1,"method":"Inspector.getInfo","params":null})");
  // Keys are sorted at every depth: z before a and y before b go in, and a, b, y, z come out. The
  // id is 2^64-1, so passing it through a signed integer or a double on the way would change the
  // text.
  EXPECT_EQ(inspector_request_text(inspector_request(18446744073709551615u, "View.get", Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}})),
            R"({"id":18446744073709551615,"method":"View.get","params":{"a":{"b":3,"y":2},"z":1}})");
  // The hierarchy request has a limit of its own, 8 s against the 10 s of a ping.
  EXPECT_EQ(inspector_method_timeout("View.getHierarchy"), std::chrono::milliseconds(8000));
  EXPECT_EQ(inspector_method_timeout("Runtime.ping"), std::chrono::milliseconds(10000));
}

// What one reply does to waiting request 3.
TEST(AgentProtocol, RepliesCompleteTheirRequestByTheirRules) {
  struct Case {
    const char* reply;
    bool completes;     // the request is settled at all
    // Read only when completes is true; the loop moves on before it otherwise.
    bool succeeds;
    const char* value;  // the result's JSON, or the failure text
  };
  // An error key decides the outcome even when it is null and a result stands beside it. Its
  // message is used only if it is a string; otherwise the whole error is dumped as JSON, which is
  // why "bad" keeps its quotes. A null result is a success, while a missing one is a failure. The
  // id must be a non-negative JSON integer: 3.0, "3" and -3 leave request 3 waiting.
  for (const auto& c : {
           Case{R"({"id":3,"result":{"roots":[]}})", true, true, R"({"roots":[]})"},
           Case{R"({"id":3,"result":null})", true, true, "null"},
           Case{R"({"id":3,"error":{"message":"boom","code":1}})", true, false, "boom"},
           Case{R"({"id":3,"error":{"message":7}})", true, false, R"({"message":7})"},
           Case{R"({"id":3,"error":"bad"})", true, false, R"("bad")"},
           Case{R"({"id":3,"error":null,"result":1})", true, false, "null"},
           Case{R"({"id":3})", true, false, "Inspector response did not include result."},
           Case{R"({"id":3,"method":"Inspector.ready","params":{"processIdentifier":1},"result":2})", true, true, "2"},
           Case{R"({"id":-3,"result":1})", false, false, ""},
           Case{R"({"id":3.0,"result":1})", false, false, ""},
           Case{R"({"id":"3","result":1})", false, false, ""},
           Case{R"({"result":1})", false, false, ""},
           Case{R"({"id":4,"result":1})", false, false, ""},
           Case{R"([3])", false, false, ""},
       }) {
    // A new table for each row, since rows that complete nothing leave request 3 in it.
    PendingRequests pending;
    std::optional<QueryResult> outcome;
    pending.insert(3, std::make_shared<ReplySlot>([&](QueryResult r) { outcome.emplace(std::move(r)); }));
    complete_pending_response_value(pending, kelmora::json::parse_nlohmann(c.reply));
    ASSERT_EQ(outcome.has_value(), c.completes) << c.reply;
    // Settling also takes the request out of the table, and a reply that does not match must leave
    // it there.
    EXPECT_EQ(pending.size(), c.completes ? 0u : 1u) << c.reply;
    if (!c.completes) continue;
    ASSERT_EQ(outcome->ok(), c.succeeds) << c.reply;
    EXPECT_EQ(c.succeeds ? kelmora::json::dump((**outcome)) : outcome->error(), c.value) << c.reply;
  }
}

TEST(AgentProtocol, ASlotIsSettledOnceWhateverComesFirst) {
  PendingRequests pending;
  int calls = 0;
  std::string text;
  // Counts calls as well as keeping the text, so that a second settlement of the same slot would
  // show.
  pending.insert(5, std::make_shared<ReplySlot>([&](QueryResult r) {
    ++calls;
    text = r.ok() ? kelmora::json::dump(*r) : r.error();
  }));
  // A second request under the same id closes the first one's slot.
  pending.insert(5, std::make_shared<ReplySlot>([](QueryResult) {}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(text, "TesselWeaver inspector response channel closed.");

  std::vector<std::string> failures;
  for (std::uint64_t id : {6, 7})
    pending.insert(id, std::make_shared<ReplySlot>([&](QueryResult r) { failures.push_back(r.error()); }));
  // This settles the second slot under 5, whose callback records nothing. The general failure then
  // finds 6 and 7, and each adds one entry.
  complete_pending_response_value(pending, kelmora::json::parse_nlohmann(R"({"id":5,"result":1})"));
  fail_all_pending(pending, "TesselWeaver inspector disconnected.");
  EXPECT_EQ(failures, (std::vector<std::string>{"TesselWeaver inspector disconnected.", "TesselWeaver inspector disconnected."}));
  EXPECT_EQ(pending.size(), 0u);
  // A reply that comes after everything was settled finds nothing.
  complete_pending_response_value(pending, kelmora::json::parse_nlohmann(R"({"id":6,"result":1})"));
  EXPECT_EQ(failures.size(), 2u);
}

TEST(AgentProtocol, IncomingMessagesAreClassifiedByPrecedence) {
  // The order must match the alternatives of the classified message, because its variant index is
  // cast to Kind below.
  enum Kind { Ignored, Reply, Ready };
  struct Case {
    const char* text;
    Kind kind;
    std::optional<std::int64_t> pid;  // of a ready event
  };
  // An id makes the message a reply even if it names the ready event. Next comes method, which
  // hides event even when it is a number or another name. The info is read from params for the
  // method form and from info for the event form, with no crossing over. A ready event without a
  // usable process identifier is still Ready: 0 and -7 are kept, but 1.5, a string and
  // 9223372036854775808, one above the signed 64-bit maximum, give no identifier.
  for (const auto& c : {
           Case{R"({"event":"Inspector.ready","info":{"processIdentifier":4242}})", Ready, 4242},
           Case{R"({"method":"Inspector.ready","params":{"processIdentifier":4242}})", Ready, 4242},
           Case{R"({"method":"Inspector.ready","params":null,"info":{"processIdentifier":4242}})", Ready, std::nullopt},
           Case{R"({"method":"Inspector.ready","params":{"processIdentifier":"4242"}})", Ready, std::nullopt},
           Case{R"({"method":"Inspector.ready","params":{"processIdentifier":0}})", Ready, 0},
           Case{R"({"method":"Inspector.ready","params":{"processIdentifier":-7}})", Ready, -7},
           Case{R"({"method":"Inspector.ready","params":{"processIdentifier":1.5}})", Ready, std::nullopt},
           Case{R"({"method":"Inspector.ready","params":{"processIdentifier":9223372036854775808}})", Ready, std::nullopt},
           Case{R"({"method":"Inspector.ready"})", Ready, std::nullopt},
           Case{R"({"id":5,"method":"Inspector.ready","params":{"processIdentifier":4242}})", Reply, std::nullopt},
           Case{R"({"method":7,"event":"Inspector.ready","info":{"processIdentifier":1}})", Ignored, std::nullopt},
           Case{R"({"method":"Other","event":"Inspector.ready","info":{"processIdentifier":1}})", Ignored, std::nullopt},
           Case{R"({"event":"Inspector.readyish"})", Ignored, std::nullopt},
           Case{R"([1,2])", Ignored, std::nullopt},
           Case{"not json", Ignored, std::nullopt},
           Case{"", Ignored, std::nullopt},
       }) {
    auto message = classify_incoming_message(std::string_view(c.text));
    EXPECT_EQ(static_cast<Kind>(message.index()), c.kind) << c.text;
    if (auto* ready = std::get_if<IncomingReady>(&message)) EXPECT_EQ(ready->process_identifier, c.pid) << c.text;
  }
  // A ready event that carries no info yields a null value, so callers can test for it.
  auto ready = std::get<IncomingReady>(classify_incoming_message(std::string_view(R"({"event":"Inspector.ready"})")));
  EXPECT_TRUE(ready.info.is_null());
}

TEST(AgentProtocol, OnlyAResultWithAVersionAndItsProcessIsInfo) {
  struct Case {
    const char* reply;
    bool info;
  };
  // The version must be a string and the process identifier an integer that fits in signed 64
  // bits, which 2^64-1 does not. The same fields under error do not count. No expected process is
  // passed in, so comparing 77 with the agent's own process is left to the caller.
  for (const auto& c : {
           Case{R"({"id":0,"result":{"protocolVersion":"1","processIdentifier":77,"extra":[1]}})", true},
           Case{R"({"id":0,"result":{"protocolVersion":1,"processIdentifier":77}})", false},
           Case{R"({"id":0,"result":{"processIdentifier":77}})", false},
           Case{R"({"id":0,"result":{"protocolVersion":"1","processIdentifier":"77"}})", false},
           Case{R"({"id":0,"result":{"protocolVersion":"1","processIdentifier":18446744073709551615}})", false},
           Case{R"({"id":0,"error":{"protocolVersion":"1","processIdentifier":77}})", false},
           Case{R"({"id":0,"result":"x"})", false},
       }) {
    auto reply = kelmora::json::parse_nlohmann(c.reply);
    auto info = inspector_info_from_response(reply);
    EXPECT_EQ(info.has_value(), c.info) << c.reply;
    // The info is the whole result, so unknown fields such as extra survive.
    if (info) EXPECT_EQ(*info, reply["result"]);
  }
}

TEST(AgentProtocol, AvailableSourcesFollowTheInfo) {
  using List = std::vector<std::string>;
  struct Case {
    const char* info;
    List sources;
  };
  // With no availability section, the source alone decides, and in-app-inspector is the fallback.
  // Once a section such as uikit is present, the fallback goes, so an unavailable one can leave
  // the list empty, and a top-level flutter or react-native source adds nothing. A top-level
  // swiftui still counts in the last row. The flutter row names its source twice but lists it
  // once, and the comparison also fixes the order.
  for (const auto& c : {
           Case{"{}", {"in-app-inspector"}},
           Case{"null", {"in-app-inspector"}},
           Case{R"({"source":"swiftui"})", {"swiftui", "in-app-inspector"}},
           Case{R"({"source":"tesselweaver"})", {"tesselweaver"}},
           Case{R"({"source":"react-native"})", {"react-native"}},
           Case{R"({"uikit":{"available":false}})", {}},
           Case{R"({"uikit":{"available":true},"source":"flutter"})", {"in-app-inspector"}},
           Case{R"({"reactNative":{"available":false},"source":"react-native"})", {}},
           Case{R"({"reactNative":{"available":true}})", {"react-native"}},
           Case{R"({"flutter":{"available":true},"appHierarchy":{"available":true,"source":"flutter"}})", {"flutter"}},
           Case{R"({"appHierarchy":{"available":true,"source":"swiftui"}})", {"swiftui", "in-app-inspector"}},
           Case{R"({"appHierarchy":{"available":false,"source":"react-native"}})", {}},
           Case{R"({"appHierarchy":{"available":true,"source":"compose"}})", {"in-app-inspector"}},
           Case{R"({"source":"swiftui","appHierarchy":{"available":true,"source":"tesselweaver"},"uikit":{"available":true}})",
                {"swiftui", "tesselweaver", "in-app-inspector"}},
       }) {
    EXPECT_EQ(inspector_available_sources(kelmora::json::parse_nlohmann(c.info)), c.sources) << c.info;
  }
  // Duplicates are found by exact comparison: the second "a" is dropped, while "A" differs in case
  // and is appended.
  List list{"a"};
  push_unique_source(list, "a");
  push_unique_source(list, "A");
  EXPECT_EQ(list, (List{"a", "A"}));
}

}  // namespace
}  // namespace kelmora::inspector
