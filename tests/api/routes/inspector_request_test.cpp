/*
 * Sends inspector requests through the two handlers, one finding its session by simulator udid and
 * the other by process id, and checks the status and body that come back. Bad requests are settled
 * by the content type, the JSON, the field types and the method list before a session is looked
 * for. Accepted ones go to a scripted agent over TCP, or end in an error when no session is there.
 * The fixture's fake state supplies the session and counts the discoveries.
 */
#include "api/routes/inspector_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accessibility_fakes.hpp"
#include "inspector_client/inspector_peer.hpp"
#include "text/json.hpp"

namespace kelmora::api::routes {
namespace {

using Json = nlohmann::json;
using Transport = InspectorSessionTransport;
using ::testing::StartsWith;

// An empty content type leaves the header out altogether. The udid goes into the route parameters,
// not the body.
http::Request post(std::string body, std::optional<std::string> udid = std::nullopt,
                   std::string content_type = "application/json") {
  http::Request request;
  request.method = "POST";
  request.body = std::move(body);
  if (!content_type.empty()) request.headers.set("Content-Type", content_type);
  if (udid) request.params.emplace("udid", *udid);
  return request;
}

// GoogleTest builds a new fixture for each test, so the discovery count starts at zero and no
// session carries over from an earlier test.
class InspectorRequestTest : public ::testing::Test {
 protected:
  http::Response proxy(std::string body, std::string content_type = "application/json") {
    testing::Answer<http::Response> answer;
    inspector_request(fake.state, post(std::move(body), "SIM-UDID", std::move(content_type)),
                      http::Responder(answer.callback()));
    return answer.get();
  }
  // No udid is given: this handler takes its target from `processIdentifier` in the body.
  http::Response direct(std::string body) {
    testing::Answer<http::Response> answer;
    inspector_direct_request(fake.state, post(std::move(body)), http::Responder(answer.callback()));
    return answer.get();
  }
  testing::FakeAccessibility fake;
};

TEST(InspectorProxyMethods, ExactlyTheNineNames) {
  for (auto name : {"Inspector.getInfo", "Runtime.ping", "View.get", "View.getHierarchy", "View.getProperties",
                    "View.listActions", "View.setProperty", "View.perform", "View.evaluateScript"})
    EXPECT_TRUE(is_allowed_inspector_proxy_method(name)) << name;
  // The match is exact in case, spaces and length. The handlers accept " View.get " all the same,
  // because they trim the method before asking this function.
  for (auto name : {"view.get", " View.get", "View.get ", "DOM.getDocument", "", "View.getHierarchyX", "Runtime.evaluate"})
    EXPECT_FALSE(is_allowed_inspector_proxy_method(name)) << name;
}

// The checks run in layers: a wrong content type gives 415, broken JSON 400, a missing or repeated
// field 422, and a method off the list 400. The refusal quotes the trimmed method, so two spaces
// show up as an empty name.
TEST_F(InspectorRequestTest, RefusalsComeBeforeAnyDiscovery) {
  struct Case {
    std::string body;
    std::string content_type;
    int status;
    std::string answer;
  };
  for (const auto& c : {
           Case{R"({"method":" DOM.getDocument "})", "application/json", 400,
                R"({"error":"Unsupported inspector proxy method `DOM.getDocument`."})"},
           Case{R"({"method":"view.get"})", "application/json", 400,
                R"({"error":"Unsupported inspector proxy method `view.get`."})"},
           Case{R"({"method":"  "})", "application/json", 400, R"({"error":"Unsupported inspector proxy method ``."})"},
           Case{R"({"method":"View.get"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
           Case{R"({"method":)", "application/json", 400, "Failed to parse the request body as JSON: "},
           Case{R"({"params":{}})", "application/json", 422,
                "Failed to deserialize the JSON body into the target type: missing field `method`"},
           Case{R"({"method":"View.get","method":"View.get"})", "application/json", 422,
                "Failed to deserialize the JSON body into the target type: duplicate field `method`"},
       }) {
    auto answer = proxy(c.body, c.content_type);
    EXPECT_EQ(answer.status, c.status) << c.body;
    // Only the start is compared, because the text after the JSON parser's colon is the parser's
    // own wording.
    EXPECT_THAT(answer.body, StartsWith(c.answer)) << c.body;
  }
  // Holds for all rows together: a refused request must not cost a discovery.
  EXPECT_EQ(fake.discoveries(), 0u);
}

// The method is allowed, so exactly one discovery runs, and its failure text becomes the error of
// a 500 answer.
TEST_F(InspectorRequestTest, NoSessionIsAnErrorOfTheNativeKindWithTheDiscoveryMessage) {
  auto answer = proxy(R"({"method":"Runtime.ping"})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"error":"No in-app inspector for SIM-UDID in this test."})");
  EXPECT_EQ(fake.discoveries(), 1u);
}

TEST_F(InspectorRequestTest, ForwardsTheTrimmedMethodAndAnswersWithTheSessionsMetadata) {
  inspector_client::testing::PythonAgent agent("KELMORA-PROXY");
  // The session carries the agent's real port and pid, so the checks below can tell them from
  // values taken out of the request.
  fake.set_inspector_session(
      InspectorSession{{"in-app-inspector"}, {Transport::TcpNdjson{agent.port()}}, Json{{"protocolVersion", "1"}}, agent.pid()});
  // The body's `processIdentifier` of 5 does not pick the target here: the answer reports the
  // agent's pid.
  auto answer = proxy(R"({"method":" View.get ","params":{"b":1,"a":[2]},"processIdentifier":5})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto body = kelmora::json::parse_nlohmann(answer.body);
  // The agent echoes what it received, which shows that the method arrived trimmed and the params
  // whole. Parsed objects compare without regard to key order.
  EXPECT_EQ(body["result"], kelmora::json::parse_nlohmann(R"({"method":"View.get","params":{"a":[2],"b":1}})"));
  EXPECT_EQ(body["inspector"]["transport"], "tcp+ndjson");
  EXPECT_EQ(body["inspector"]["port"], agent.port());
  EXPECT_EQ(body["inspector"]["processIdentifier"], agent.pid());
  EXPECT_EQ(body["inspector"]["protocolVersion"], "1");
  EXPECT_EQ(body["inspector"]["coordinateSpace"], nullptr);
  // Leaving `params` out and sending null come to the same: the agent sees null in both cases.
  for (auto without : {R"({"method":"View.perform"})", R"({"method":"View.perform","params":null})"}) {
    auto plain = proxy(without);
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(kelmora::json::parse_nlohmann(plain.body)["result"], kelmora::json::parse_nlohmann(R"({"method":"View.perform","params":null})"));
  }
}

// The agent's error object is placed as JSON text inside the message, after the method name, and
// the status is 500 like other inspector failures.
TEST_F(InspectorRequestTest, AnAgentErrorIsAnErrorOfTheNativeKind) {
  inspector_client::testing::PythonAgent agent("KELMORA-PROXY-ERROR", {"--behaviour", "error"});
  fake.set_inspector_session(InspectorSession{{}, {Transport::TcpNdjson{agent.port()}}, {}, agent.pid()});
  auto answer = proxy(R"({"method":"View.evaluateScript","params":{"script":"1"}})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(kelmora::json::parse_nlohmann(answer.body)["error"],
            R"(Inspector method View.evaluateScript failed: {"message":"agent refused View.evaluateScript"})");
}

// The first row is wrong in both process id and method, and the process id is reported. Only a
// request that passes both checks is looked up in the hub, which knows no process 4242 here and so
// gives 500.
TEST_F(InspectorRequestTest, DirectRequestsCheckTheProcessThenTheMethodThenAskTheHub) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::string positive = R"({"error":"`processIdentifier` must be a positive process id."})";
  // The id must be a JSON integer: "4242" and even 4.0 are refused by type. 9223372036854775808 is
  // 2^63, one above the largest signed 64-bit value, so it is refused by value. Zero and -3 do
  // read, and fall to the handler's own check with 400.
  for (const auto& c : {
           Case{R"({"processIdentifier":0,"method":"DOM.x"})", 400, positive},
           Case{R"({"processIdentifier":-3,"method":"Runtime.ping"})", 400, positive},
           Case{R"({"processIdentifier":4242,"method":" view.get "})", 400,
                R"({"error":"Unsupported inspector proxy method `view.get`."})"},
           Case{R"({"processIdentifier":"4242","method":"Runtime.ping"})", 422,
                "Failed to deserialize the JSON body into the target type: processIdentifier: invalid type: string"},
           Case{R"({"processIdentifier":4.0,"method":"Runtime.ping"})", 422,
                "Failed to deserialize the JSON body into the target type: processIdentifier: invalid type: floating"},
           Case{R"({"processIdentifier":9223372036854775808,"method":"Runtime.ping"})", 422,
                "Failed to deserialize the JSON body into the target type: processIdentifier: invalid value"},
           Case{R"({"processIdentifier":4242})", 422,
                "Failed to deserialize the JSON body into the target type: missing field `method`"},
           Case{R"({"processIdentifier":1,"processIdentifier":1,"method":"Runtime.ping"})", 422,
                "Failed to deserialize the JSON body into the target type: duplicate field `processIdentifier`"},
           Case{R"({"processIdentifier":4242,"method":" Runtime.ping "})", 500,
                R"({"error":"TesselWeaver inspector for process 4242 is not connected."})"},
       }) {
    auto answer = direct(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_THAT(answer.body, StartsWith(c.answer)) << c.body;
  }
}

}  // namespace
}  // namespace kelmora::api::routes
