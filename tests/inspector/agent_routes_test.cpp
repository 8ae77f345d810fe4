// The agent routes through the router and its authentication layer, over a hub whose clock the
// test moves.
#include "api/routes/inspector_agent_routes.hpp"

#include <future>

#include <gtest/gtest.h>

#include "api/router/router.hpp"
#include "hub_fakes.hpp"
#include "support/scoped_settings.hpp"
#include "support/service_config.hpp"
#include "text/json.hpp"

namespace kelmora::api::routes {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

// The defaults describe a local agent that sends no Origin and uses the service's own address as
// Host. Cases override the members by position, so {false} changes only loopback.
struct Peer {
  bool loopback = true;
  std::optional<std::string> origin;
  std::string host = "127.0.0.1:4310";
};

// Sends requests through the real router to a hub on a manual clock, so a held poll times out when
// a test moves the clock, not while it waits. Tests also reach the hub directly through hub_, to
// queue queries and to count agents.
class AgentRoutesTest : public ::testing::Test {
 protected:
  AgentRoutesTest() {
    auto state = AppState::create(kelmora::testing::router_test_config(), pool_);
    state.inspectors = inspector::InspectorHub(std::nullopt, pool_, clock_.hub_clock());
    // The copy shares its state with the router's hub, which is how a query made here can wake a
    // poll sent over HTTP. It has to be taken before the state is moved into the router.
    hub_ = std::make_unique<inspector::InspectorHub>(state.inspectors);
    // No test here expects 299, so a request that ends in this handler instead of an agent route
    // fails its status check.
    router_ = router(std::move(state), [](http::Request, http::Responder respond) { respond(http::Response::empty(299)); });
  }

  //! Sends a request; the answer, once it comes (call `get`), or none yet (`wait_for`).
  std::shared_future<http::Response> send(std::string method, std::string target, std::string body = {},
                                          std::optional<std::string> content_type = "application/json", Peer peer = {}) {
    http::Request request;
    request.method = std::move(method);
    request.target = target;
    // Without a question mark find() gives npos, and substr(0, npos) is the whole target. For
    // "/api/inspector/poll?processIdentifier=321" the query becomes "processIdentifier=321",
    // without the mark.
    auto q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.query = target.substr(q + 1);
    request.headers.set("host", peer.host);
    if (peer.origin) request.headers.set("origin", *peer.origin);
    // A request without a body gets no content type, and passing no type lets a test send a body
    // without the header.
    if (content_type && !body.empty()) request.headers.set("content-type", *content_type);
    request.body = std::move(body);
    request.peer = net::SocketAddress{peer.loopback ? net::IpAddress::loopback_v4() : *net::IpAddress::parse("10.1.2.3"), 5000};
    // The responder shares ownership of the promise, because a held poll is answered after this
    // function has returned.
    auto answer = std::make_shared<std::promise<http::Response>>();
    // A shared future may be read more than once, as the held poll does for its status and its
    // body.
    std::shared_future<http::Response> future = answer->get_future().share();
    // The plan is made in its own statement, because the request is moved into the handler on the
    // next one.
    auto plan = router_->plan(request);
    plan.handler(std::move(request), http::Responder([answer](http::Response r) { answer->set_value(std::move(r)); }));
    return future;
  }
  http::Response now(std::string method, std::string target, std::string body = {}, Peer peer = {}) {
    auto answer = send(std::move(method), std::move(target), std::move(body), "application/json", std::move(peer));
    // These ten seconds are real time. They do not move the manual clock, so this helper suits
    // requests that are answered without it.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return answer.get();
  }

  // Members are destroyed in reverse order, so the router and the hub go before the pool and the
  // clock they were built with.
  kelmora::testing::ScopedSettings settings_;
  inspector::testing::ManualClock clock_;
  std::shared_ptr<runtime::BlockingPool> pool_ = std::make_shared<runtime::BlockingPool>();
  std::unique_ptr<inspector::InspectorHub> hub_;
  std::shared_ptr<Router> router_;
};

TEST_F(AgentRoutesTest, APollIsAnsweredWithTheNextRequestOr204AfterItsWait) {
  // The first poll of an unknown process is answered at once with the hub's own question, which
  // takes id 0. The extra query key is ignored.
  auto first = now("GET", "/api/inspector/poll?processIdentifier=321&other=x");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"id":0,"method":"Inspector.getInfo","params":null})");
  EXPECT_EQ(first.headers.get("content-type").value_or(""), "application/json");

  // Nothing is queued for the process now, so this poll is held.
  auto held = send("GET", "/api/inspector/poll?processIdentifier=321");
  EXPECT_EQ(held.wait_for(milliseconds(0)), std::future_status::timeout);
  // Moving the clock by exactly the poll wait is enough, and the answer must be there by the time
  // the call returns.
  clock_.advance(inspector::kPollWait);
  ASSERT_EQ(held.wait_for(milliseconds(0)), std::future_status::ready);
  EXPECT_EQ(held.get().status, 204);
  EXPECT_EQ(held.get().body, "");

  // A request sent meanwhile wakes the poll at once.
  auto waiting = send("GET", "/api/inspector/poll?processIdentifier=321");
  inspector::testing::Outcome<inspector::QueryResult> reply;
  // The id continues after the 0 of the first question, so this query goes out as 1.
  hub_->query_with_timeout(321, "View.get", {{"a", 1}}, milliseconds(10'000), reply.callback());
  ASSERT_EQ(waiting.wait_for(milliseconds(0)), std::future_status::ready);
  EXPECT_EQ(waiting.get().body, R"({"id":1,"method":"View.get","params":{"a":1}})");

  // The process and the id together lead this answer back to the waiting query, whose callback
  // receives just the result value.
  auto answered = now("POST", "/api/inspector/response", R"({"processIdentifier":321,"id":1,"result":{"ok":true}})");
  EXPECT_EQ(answered.status, 204);
  EXPECT_EQ(answered.body, "");
  EXPECT_EQ(*reply.value(), (Json{{"ok", true}}));
}

TEST_F(AgentRoutesTest, PollQueriesAreReadBeforeTheHubSeesThem) {
  struct Case {
    const char* query;
    int status;
    const char* body;
  };
  // Text that cannot be read as an int64 gets a plain message: 9223372036854775808 is one too
  // large, and a repeated field is refused instead of one value being picked. Zero and the
  // smallest int64 do parse, so they fail the later check for a positive id, which answers with a
  // JSON error.
  for (const auto& c : {
           Case{"", 400, "Failed to deserialize query string: missing field `processIdentifier`"},
           Case{"?processIdentifier=", 400, "Failed to deserialize query string: processIdentifier: cannot parse integer from empty string"},
           Case{"?processIdentifier=12a", 400, "Failed to deserialize query string: processIdentifier: invalid digit found in string"},
           Case{"?processIdentifier=1.0", 400, "Failed to deserialize query string: processIdentifier: invalid digit found in string"},
           Case{"?processIdentifier=9223372036854775808", 400,
                "Failed to deserialize query string: processIdentifier: number too large to fit in target type"},
           Case{"?processIdentifier=1&processIdentifier=2", 400, "Failed to deserialize query string: duplicate field `processIdentifier`"},
           Case{"?processIdentifier=0", 400, R"({"error":"`processIdentifier` must be a positive process id."})"},
           Case{"?processIdentifier=-9223372036854775808", 400, R"({"error":"`processIdentifier` must be a positive process id."})"},
       }) {
    auto answer = now("GET", std::string("/api/inspector/poll") + c.query);
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.body, c.body) << c.query;
  }
  // A refused poll must not leave an agent behind.
  EXPECT_EQ(hub_->agent_count(), 0u);
}

TEST_F(AgentRoutesTest, TooManyPendingAgentsAreRefusedAs500) {
  // Each new process id that polls takes up one pending place, so the loop fills the limit
  // exactly.
  for (int pid = 1; pid <= static_cast<int>(inspector::kMaxPendingPolledAgents); ++pid)
    ASSERT_EQ(now("GET", "/api/inspector/poll?processIdentifier=" + std::to_string(pid)).status, 200);
  // The id must be one that has not polled yet, so this test relies on the limit being below 1000.
  auto refused = now("GET", "/api/inspector/poll?processIdentifier=1000");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":"Too many pending TesselWeaver inspector agents."})");
}

TEST_F(AgentRoutesTest, ResponseBodiesAreReadStrictlyAndBuiltIntoReplies) {
  struct Case {
    const char* body;
    std::optional<std::string> content_type;
    int status;
    const char* answer;  // prefix of the answer body
  };
  // The cases follow the order of the checks: content type (415), JSON syntax (400), then shape
  // (422). The last body passes all three and reaches the hub, which does not know process 5 and
  // answers 500.
  for (const auto& c : {
           Case{R"({"processIdentifier":5,"id":1})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
           Case{R"({"processIdentifier":5,"id":1})", std::nullopt, 415, "Expected request with `Content-Type: application/json`"},
           Case{R"({"processIdentifier":5,)", "application/json", 400, "Failed to parse the request body as JSON: "},
           Case{R"({"processIdentifier":5})", "application/json", 422,
                "Failed to deserialize the JSON body into the target type: missing field `id`"},
           Case{R"({"processIdentifier":5,"id":-1})", "application/json", 422,
                "Failed to deserialize the JSON body into the target type: id: invalid value: integer `-1`, expected u64"},
           Case{R"({"processIdentifier":5,"id":1,"id":2})", "application/json", 422,
                "Failed to deserialize the JSON body into the target type: duplicate field `id`"},
           Case{R"({"processIdentifier":5,"id":1,"result":1})", "application/json", 500,
                R"({"error":"TesselWeaver inspector for process 5 is not connected."})"},
       }) {
    auto answer = send("POST", "/api/inspector/response", c.body, c.content_type).get();
    EXPECT_EQ(answer.status, c.status) << c.body;
    // Comparing just the start leaves the parser's own wording after "as JSON: " open.
    EXPECT_TRUE(answer.body.starts_with(c.answer)) << c.body << " -> " << answer.body;
  }

  struct Reply {
    const char* body;
    const char* reply;
  };
  // An error that is not null wins and the result is dropped; a null error counts as none. A
  // missing result becomes null, and unknown fields are ignored.
  for (const auto& c : {
           Reply{R"({"processIdentifier":5,"id":3,"result":{"a":1},"error":"e"})", R"({"error":"e","id":3})"},
           Reply{R"({"processIdentifier":5,"id":3,"result":null,"error":null})", R"({"id":3,"result":null})"},
           Reply{R"({"processIdentifier":5,"id":3,"error":null,"result":[1]})", R"({"id":3,"result":[1]})"},
           Reply{R"({"processIdentifier":5,"id":3,"extra":1})", R"({"id":3,"result":null})"},
       }) {
    // Builds the reply without the router or a hub. The process identifier serves to find the
    // agent and is not part of the message.
    auto payload = kelmora::json::read<InspectorResponsePayload>(c.body);
    ASSERT_TRUE(payload.ok()) << c.body;
    EXPECT_EQ(kelmora::json::dump(inspector_reply_message(*payload)), c.reply) << c.body;
  }
}

TEST_F(AgentRoutesTest, AgentRoutesAreRefusedToOtherMachinesAndOtherSitesPages) {
  const std::string lan = "Inspector agent routes are served only to agents on this machine.";
  const std::string page = "Inspector agent routes refuse requests from web pages of other origins.";
  const std::string named = "Inspector agent routes accept only requests addressed to this service by one of its own names.";
  struct Case {
    Peer peer;
    std::optional<std::string> refusal;  // none: the request reaches its route
  };
  // A remote peer is refused first, even with an acceptable origin. An origin must match in its
  // port as well, so 9999 fails against 4310. In the last case Origin and Host agree with each
  // other, so comparing the two would let it through; the check of the service's own names refuses
  // it.
  for (const auto& c : {
           Case{{}, std::nullopt},
           Case{{true, "http://127.0.0.1:4310"}, std::nullopt},
           Case{{true, "http://localhost:4310"}, std::nullopt},
           Case{{false}, lan},
           Case{{false, "http://127.0.0.1:4310"}, lan},
           Case{{true, "https://pages.example"}, page},
           Case{{true, "null"}, page},
           Case{{true, "http://127.0.0.1:9999"}, page},
           Case{{true, std::nullopt, "rebound.example:4310"}, named},
           Case{{true, "http://rebound.example:4310", "rebound.example:4310"}, named},
       }) {
    // Bare requests, which each route refuses on its own when they are let through.
    for (auto [method, target, body, own_refusal] : {std::tuple{"GET", "/api/inspector/connect", "", 400},
                                                     std::tuple{"GET", "/api/inspector/poll", "", 400},
                                                     std::tuple{"POST", "/api/inspector/response", "{}", 422}}) {
      auto answer = now(method, target, body, c.peer);
      const auto where = std::string(target) + " origin=" + c.peer.origin.value_or("-") + " host=" + c.peer.host;
      if (c.refusal) {
        EXPECT_EQ(answer.status, 403) << where;
        EXPECT_EQ(answer.body, (kelmora::json::dump(Json{{"error", *c.refusal}}))) << where;
        EXPECT_EQ(answer.headers.get("content-type").value_or(""), "application/json") << where;
      } else {
        // Seeing the route's own error proves that the request passed the access check: the first
        // two lack upgrade headers or a process id, and the empty object lacks its fields.
        EXPECT_EQ(answer.status, own_refusal) << where << " " << answer.body;
      }
    }
  }
  // Neither the refused requests nor those let through may register an agent.
  EXPECT_EQ(hub_->agent_count(), 0u);
}

TEST_F(AgentRoutesTest, TheConnectRouteHandsTheUpgradedSocketToTheHub) {
  // Built by hand because send() has no way to add the upgrade headers.
  http::Request request;
  request.method = "GET";
  request.target = request.path = "/api/inspector/connect";
  request.headers.set("host", "127.0.0.1:4310");
  request.headers.set("connection", "Upgrade");
  request.headers.set("upgrade", "websocket");
  request.headers.set("sec-websocket-version", "13");
  request.headers.set("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
  request.peer = net::SocketAddress{net::IpAddress::loopback_v4(), 5000};
  http::Response answer;
  // The answer is written to a local variable, so the route has to respond before the handler
  // returns; otherwise the status check below fails.
  router_->plan(request).handler(request, http::Responder([&](http::Response r) { answer = std::move(r); }));
  ASSERT_EQ(answer.status, 101);
  ASSERT_TRUE(answer.upgrade);
  auto socket = std::make_shared<inspector::testing::FakeAgentSocket>();
  (*answer.upgrade)(socket);
  // The hub asks as soon as it is given the socket. The id here is 1, whereas a polled agent's
  // first question has 0.
  EXPECT_EQ(socket->sent(), std::vector<std::string>{R"({"id":1,"method":"Inspector.getInfo","params":null})"});
  // The reply carries the id of that question, and from it the hub learns the process, 88, under
  // which the agent is then listed.
  socket->deliver(R"({"id":1,"result":{"processIdentifier":88}})");
  EXPECT_EQ(hub_->connected().at(0).process_identifier, 88);
}

}  // namespace
}  // namespace kelmora::api::routes
