#include <gtest/gtest.h>

#include "hub_fakes.hpp"
#include "inspector/inspector_hub.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

namespace kelmora::inspector {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;
using testing::ManualClock;
using testing::Outcome;

class LongPollTest : public testing::HubFixture {
 protected:
  Outcome<PollResult> poll(std::int64_t pid, milliseconds wait = kPollWait) {
    Outcome<PollResult> outcome;
    EXPECT_TRUE(hub_.ensure_polled_agent(pid).ok());
    hub_.poll(pid, wait, outcome.callback());
    return outcome;
  }
  //! The next message at once, as its compact text.
  std::string take(std::int64_t pid) {
    auto outcome = poll(pid);
    EXPECT_TRUE(outcome.done());
    if (!outcome.done() || !outcome.value().ok() || !*outcome.value()) return "(none)";
    return kelmora::json::dump(*(*outcome.value()));
  }
  StatusResult respond(std::int64_t pid, const Json& reply) {
    std::promise<StatusResult> answered;
    auto future = answered.get_future();
    hub_.complete_response(pid, reply, [&](StatusResult r) { answered.set_value(std::move(r)); });
    return future.get();
  }
  void answer_get_info(std::int64_t pid, Json extra = Json::object()) {
    Json info = {{"processIdentifier", pid}, {"protocolVersion", "1"}};
    info.update(extra);
    ASSERT_TRUE(respond(pid, {{"id", 0}, {"result", info}}).ok());
    settle();  // the registry write and the heartbeat's first tick
  }
};

TEST_F(LongPollTest, TheFirstPollRegistersAndFetchesGetInfoZero) {
  EXPECT_EQ(take(500), R"({"id":0,"method":"Inspector.getInfo","params":null})");
  EXPECT_EQ(hub_.agent_count(), 1u);
  EXPECT_TRUE(hub_.connected().empty());
  EXPECT_EQ(hub_.agent(500)->kind, AgentKind::LongPoll);

  // Nothing else waits: the poll ends empty at its deadline.
  auto empty = poll(500);
  clock_.advance(kPollWait - milliseconds(1));
  EXPECT_FALSE(empty.done());
  clock_.advance(milliseconds(1));
  ASSERT_TRUE(empty.done());
  EXPECT_FALSE(*empty.value());

  Outcome<PollResult> unknown;
  hub_.poll(501, kPollWait, unknown.callback());
  EXPECT_EQ(unknown.value().error(), "TesselWeaver inspector for process 501 is not connected.");
}

TEST_F(LongPollTest, AWaitingPollWakesAtOnceAndRequestsGoOutInOrder) {
  take(500);
  auto waiting = poll(500);
  auto other = poll(500);
  auto first = query(500, "View.get");
  // The oldest poll gets the request at once, without any time passing.
  ASSERT_TRUE(waiting.done());
  EXPECT_EQ(kelmora::json::dump(*(*waiting.value())), R"({"id":1,"method":"View.get","params":null})");
  EXPECT_FALSE(other.done());
  auto second = query(500, "View.listActions");
  ASSERT_TRUE(other.done());
  EXPECT_EQ((**other.value())["id"], 2);

  // Queued before any poll: fetched one per poll, oldest first.
  query(500, "View.perform");
  query(500, "Runtime.ping");
  EXPECT_EQ(kelmora::json::parse_nlohmann(take(500))["method"], "View.perform");
  EXPECT_EQ(kelmora::json::parse_nlohmann(take(500))["method"], "Runtime.ping");

  // Replies complete the requests, by the protocol's rules.
  EXPECT_TRUE(respond(500, {{"id", 2}, {"error", "x"}}).ok());
  EXPECT_TRUE(respond(500, {{"id", 1}, {"result", {{"a", 1}}}}).ok());
  EXPECT_EQ(second.value().error(), R"("x")");
  EXPECT_EQ(*first.value(), (Json{{"a", 1}}));
  // An id nobody waits for changes nothing.
  EXPECT_TRUE(respond(500, {{"id", 99}, {"result", 1}}).ok());
  EXPECT_EQ(respond(501, {{"id", 1}, {"result", 1}}).error(), "TesselWeaver inspector for process 501 is not connected.");
}

TEST_F(LongPollTest, InfoFromItsOwnProcessAdvertisesTheAgentAndStartsOneHeartbeat) {
  take(500);
  // Not info: the wrong process, or no protocol version.
  ASSERT_TRUE(respond(500, {{"id", 0}, {"result", {{"processIdentifier", 501}, {"protocolVersion", "1"}}}}).ok());
  ASSERT_TRUE(respond(500, {{"id", 0}, {"result", {{"processIdentifier", 500}}}}).ok());
  testing::flush(hub_);
  EXPECT_TRUE(hub_.agent(500)->info.is_null());
  EXPECT_TRUE(entries().empty());

  answer_get_info(500, {{"source", "react-native"}});
  ASSERT_EQ(hub_.connected().size(), 1u);
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].available_sources, std::vector<std::string>{"react-native"});

  // A second reply with info replaces it and rewrites the entry, without a second heartbeat.
  answer_get_info(500, {{"source", "flutter"}});
  EXPECT_EQ(hub_.agent(500)->info["source"], "flutter");
  EXPECT_EQ(entries()[0].info["source"], "flutter");
  poll(500);  // still polled
  const auto writes = REGISTRY_TEMP_COUNTER.load();
  clock_.advance(kHeartbeatInterval);
  testing::flush(hub_);
  EXPECT_EQ(REGISTRY_TEMP_COUNTER.load() - writes, 1u);
}

TEST_F(LongPollTest, AnAgentThatStopsPollingIsDroppedWithItsEntry) {
  take(500);
  answer_get_info(500);
  auto waiting = query(500, "View.get", milliseconds(120'000));
  ASSERT_EQ(entries().size(), 1u);

  // Polled within the limit: kept.
  clock_.advance(milliseconds(50'000));
  testing::flush(hub_);
  take(500);
  clock_.advance(milliseconds(50'000));
  testing::flush(hub_);
  EXPECT_TRUE(hub_.agent(500).has_value());

  // 60 s without a poll: the heartbeat drops the record and the entry, and what waited fails.
  clock_.advance(milliseconds(10'000));
  testing::flush(hub_);
  EXPECT_FALSE(hub_.agent(500).has_value());
  EXPECT_TRUE(entries().empty());
  ASSERT_TRUE(waiting.done());
  EXPECT_EQ(waiting.value().error(), "TesselWeaver inspector response channel closed.");

  // Polling again starts over with a fresh getInfo.
  EXPECT_EQ(take(500), R"({"id":0,"method":"Inspector.getInfo","params":null})");
  EXPECT_GT(hub_.agent(500)->connection_id, 1u);
}

TEST_F(LongPollTest, OnlyPendingAgentsCountTowardTheCap) {
  for (std::int64_t pid = 1; pid <= 3; ++pid) {
    take(pid);
    answer_get_info(pid);
  }
  for (std::int64_t pid = 100; pid < 100 + static_cast<std::int64_t>(kMaxPendingPolledAgents); ++pid) take(pid);
  EXPECT_EQ(hub_.agent_count(), kMaxPendingPolledAgents + 3);
  auto refused = hub_.ensure_polled_agent(999);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Too many pending TesselWeaver inspector agents.");
  // A process that has a record still polls.
  EXPECT_TRUE(hub_.ensure_polled_agent(100).ok());

  // Known agents that keep polling stay; pending ones 60 s old are dropped, and room is made.
  for (std::int64_t pid = 1; pid <= 3; ++pid) poll(pid);
  clock_.advance(milliseconds(30'000));
  for (std::int64_t pid = 1; pid <= 3; ++pid) poll(pid);
  clock_.advance(milliseconds(30'000));
  EXPECT_EQ(take(999), R"({"id":0,"method":"Inspector.getInfo","params":null})");
  EXPECT_EQ(hub_.agent_count(), 4u);
}

TEST_F(LongPollTest, PollsCannotReadOrAnswerAWebSocketAgent) {
  auto socket = std::make_shared<testing::FakeAgentSocket>();
  hub_.handle_socket(socket);
  socket->deliver(R"({"id":1,"result":{"processIdentifier":700}})");
  testing::flush(hub_);
  auto request = query(700, "View.evaluateScript");
  EXPECT_EQ(socket->sent().size(), 2u);

  // The poll leaves the WebSocket record alone and gets nothing of its traffic.
  auto polled = poll(700, milliseconds(1'000));
  EXPECT_EQ(hub_.agent(700)->kind, AgentKind::WebSocket);
  EXPECT_EQ(hub_.agent(700)->poll_queue, nullptr);
  EXPECT_FALSE(polled.done());
  clock_.advance(milliseconds(1'000));
  ASSERT_TRUE(polled.done());
  EXPECT_FALSE(*polled.value());

  // Nor can the response route complete its requests.
  EXPECT_EQ(respond(700, {{"id", 2}, {"result", "forged"}}).error(),
            "TesselWeaver inspector for process 700 is not connected.");
  EXPECT_FALSE(request.done());
  socket->deliver(R"({"id":2,"result":"real"})");
  EXPECT_EQ(*request.value(), "real");
}

}  // namespace
}  // namespace kelmora::inspector
