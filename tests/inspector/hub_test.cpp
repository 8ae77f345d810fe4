#include "inspector/inspector_hub.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "hub_fakes.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

namespace kelmora::inspector {
namespace {

using Json = nlohmann::json;
using testing::FakeAgentSocket;
using testing::ManualClock;
using testing::Outcome;
using std::chrono::milliseconds;

constexpr auto kGetInfo = R"({"id":1,"method":"Inspector.getInfo","params":null})";

class HubTest : public testing::HubFixture {
 protected:
  //! A connection that has answered its getInfo with `info`.
  std::shared_ptr<FakeAgentSocket> connect(const Json& info, bool delivers = true) {
    auto socket = std::make_shared<FakeAgentSocket>(delivers);
    hub_.handle_socket(socket);
    socket->deliver(kelmora::json::dump(Json{{"id", 1}, {"result", info}}));
    settle();
    return socket;
  }

};

TEST_F(HubTest, AnAgentRegistersByItsGetInfoReplyAndIsAdvertised) {
  auto socket = std::make_shared<FakeAgentSocket>();
  hub_.handle_socket(socket);
  ASSERT_EQ(socket->sent(), std::vector<std::string>{kGetInfo});
  EXPECT_EQ(hub_.agent_count(), 0u);

  const Json info = {{"processIdentifier", 4242}, {"protocolVersion", "1"}, {"source", "swiftui"}};
  socket->deliver(kelmora::json::dump(Json{{"id", 1}, {"result", info}}));
  settle();
  auto connected = hub_.connected();
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].process_identifier, 4242);
  EXPECT_EQ(connected[0].info, info);
  EXPECT_EQ(hub_.agent(4242)->connection_id, 1u);
  auto published = entries();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].process_identifier, 4242);
  EXPECT_EQ(published[0].service_id, "812:4310");
  EXPECT_EQ(published[0].available_sources, (std::vector<std::string>{"swiftui", "in-app-inspector"}));
  EXPECT_EQ(published[0].info, info);

  // The heartbeat rewrites the entry with a fresh time while the agent stays.
  const auto first = published[0].updated_at_unix_ms;
  clock_.advance(milliseconds(10'000));
  testing::flush(hub_);
  EXPECT_EQ(entries().at(0).updated_at_unix_ms, first + 10'000);

  // Closing the connection removes the record and the entry.
  socket->end();
  testing::flush(hub_);
  EXPECT_EQ(hub_.agent_count(), 0u);
  EXPECT_TRUE(entries().empty());
}

TEST_F(HubTest, AReadyEventRegistersWithTheInfoItCarries) {
  for (const char* ready : {R"({"event":"Inspector.ready","info":{"processIdentifier":4242,"v":1}})",
                            R"({"method":"Inspector.ready","params":{"processIdentifier":4242,"v":1}})"}) {
    InspectorHub hub(std::nullopt, pool_, clock_.hub_clock());
    auto socket = std::make_shared<FakeAgentSocket>();
    hub.handle_socket(socket);
    socket->deliver(ready);
    ASSERT_EQ(hub.connected().size(), 1u) << ready;
    EXPECT_EQ(hub.connected()[0].info, (Json{{"processIdentifier", 4242}, {"v", 1}}));
    // The getInfo that is never answered times out, and the connection stays registered.
    clock_.advance(kRegistrationTimeout);
    EXPECT_EQ(hub.agent_count(), 1u);
    EXPECT_FALSE(socket->closed());
    // A later ready event registers the connection afresh, under its latest process too.
    socket->deliver(R"({"method":"Inspector.ready","params":{"processIdentifier":5,"v":2}})");
    EXPECT_EQ(hub.agent_count(), 2u);
    socket->end();
    // Only the latest process leaves with the connection.
    EXPECT_TRUE(hub.agent(4242).has_value());
    EXPECT_FALSE(hub.agent(5).has_value());
  }
}

TEST_F(HubTest, MessagesThatCannotRegisterLeaveTheConnectionOpenAndUnregistered) {
  auto socket = std::make_shared<FakeAgentSocket>();
  hub_.handle_socket(socket);
  for (const char* text : {"not json", "[1,2]", R"({"method":"Inspector.ready","params":null,"info":{"processIdentifier":1}})",
                           R"({"id":5,"method":"Inspector.ready","params":{"processIdentifier":4242}})"})
    socket->deliver(text);
  socket->deliver(std::string("\xff\xfe", 2), /*text=*/false);
  EXPECT_EQ(hub_.agent_count(), 0u);
  // A getInfo result without a process identifier registers nothing either; a ready event still can.
  socket->deliver(R"({"id":1,"result":{"protocolVersion":"1"}})");
  EXPECT_EQ(hub_.agent_count(), 0u);
  socket->deliver(R"({"event":"Inspector.ready","info":{"processIdentifier":9}})");
  EXPECT_EQ(hub_.agent_count(), 1u);
  EXPECT_FALSE(socket->closed());
}

TEST_F(HubTest, RequestsGetIdsInOrderAndCompleteByTextOrBinaryReplies) {
  auto socket = connect({{"processIdentifier", 7}});
  auto a = query(7, "View.get");
  auto b = query(7, "Runtime.ping");
  auto sent = socket->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], R"({"id":2,"method":"View.get","params":null})");
  EXPECT_EQ(sent[2], R"({"id":3,"method":"Runtime.ping","params":null})");

  socket->deliver(R"({"id":3,"result":{}})", /*text=*/false);
  socket->deliver(R"({"id":2,"error":{"message":"no view"}})");
  ASSERT_TRUE(a.done() && b.done());
  EXPECT_EQ(a.value().error(), "no view");
  EXPECT_EQ(*b.value(), Json::object());

  // Concurrent requests get distinct ids.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([this] { (void)query(7, "View.get"); });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> ids;
  for (std::size_t i = 3; i < socket->sent().size(); ++i) ids.insert(kelmora::json::parse_nlohmann(socket->sent()[i])["id"].get<std::uint64_t>());
  EXPECT_EQ(ids, (std::set<std::uint64_t>{4, 5, 6, 7, 8, 9, 10, 11}));

  auto unknown = query(8, "View.get");
  ASSERT_TRUE(unknown.done());
  EXPECT_EQ(unknown.value().error(), "TesselWeaver inspector for process 8 is not connected.");
}

TEST_F(HubTest, ARequestTimesOutAndItsLateReplyIsIgnored) {
  auto socket = connect({{"processIdentifier", 7}});
  auto hierarchy = query(7, "View.getHierarchy", milliseconds(8'000));
  clock_.advance(milliseconds(7'999));
  EXPECT_FALSE(hierarchy.done());
  clock_.advance(milliseconds(1));
  ASSERT_TRUE(hierarchy.done());
  EXPECT_EQ(hierarchy.value().error(), "Timed out waiting for TesselWeaver inspector method View.getHierarchy.");
  socket->deliver(R"({"id":2,"result":1})");
  EXPECT_EQ(hierarchy.calls(), 1);
  EXPECT_EQ(hub_.agent(7)->pending->size(), 0u);
}

TEST_F(HubTest, ARequestWaitingForRoomOnAStalledSocketKeepsItsDeadline) {
  auto socket = connect({{"processIdentifier", 7}}, /*delivers=*/false);  // the getInfo stays on its way
  std::vector<Outcome<QueryResult>> queued;
  for (std::size_t i = 1; i < kOutgoingCapacity; ++i) queued.push_back(query(7, "View.get"));
  EXPECT_EQ(socket->sent().size(), kOutgoingCapacity);
  // The queue is full: the next request waits for room, within its own time-out.
  auto waiting = query(7, "Runtime.ping", milliseconds(2'000));
  EXPECT_EQ(socket->sent().size(), kOutgoingCapacity);
  EXPECT_EQ(hub_.agent(7)->outgoing->waiting(), 1u);
  clock_.advance(milliseconds(2'000));
  ASSERT_TRUE(waiting.done());
  EXPECT_EQ(waiting.value().error(), "Timed out waiting for TesselWeaver inspector method Runtime.ping.");
  EXPECT_EQ(hub_.agent(7)->outgoing->waiting(), 0u);

  // Room comes back: what still waits is sent, what gave up is not.
  auto later = query(7, "View.perform");
  socket->finish_sends();
  auto sent = socket->sent();
  ASSERT_EQ(sent.size(), kOutgoingCapacity + 1);
  EXPECT_EQ(kelmora::json::parse_nlohmann(sent.back())["method"], "View.perform");
}

TEST_F(HubTest, ClosingFailsEveryWaitingRequestAtOnce) {
  auto socket = connect({{"processIdentifier", 7}});
  auto a = query(7, "View.get");
  auto b = query(7, "View.get");
  socket->end("connection reset");
  ASSERT_TRUE(a.done() && b.done());
  EXPECT_EQ(a.value().error(), "TesselWeaver inspector disconnected.");
  EXPECT_EQ(b.value().error(), "TesselWeaver inspector disconnected.");
  EXPECT_EQ(hub_.agent_count(), 0u);
  // A request to the process now fails at once.
  EXPECT_EQ(query(7, "View.get").value().error(), "TesselWeaver inspector for process 7 is not connected.");
}

TEST_F(HubTest, ASecondConnectionReplacesTheFirstAndOutlivesItsClose) {
  auto first = connect({{"processIdentifier", 4242}});
  auto waiting_on_first = query(4242, "View.get");
  auto second = connect({{"processIdentifier", 4242}, {"second", true}});
  EXPECT_EQ(hub_.agent(4242)->connection_id, 2u);

  // Requests go to the newer connection; the older one still completes what waited on it.
  auto to_second = query(4242, "View.get", milliseconds(60'000));
  EXPECT_EQ(second->sent().size(), 2u);
  first->deliver(R"({"id":2,"result":"from first"})");
  EXPECT_EQ(*waiting_on_first.value(), "from first");

  // Only the newer registration's heartbeat goes on writing: one write per tick.
  const auto writes = REGISTRY_TEMP_COUNTER.load();
  clock_.advance(kHeartbeatInterval);
  testing::flush(hub_);
  EXPECT_EQ(REGISTRY_TEMP_COUNTER.load() - writes, 1u);

  first->end();
  testing::flush(hub_);
  EXPECT_EQ(hub_.agent(4242)->connection_id, 2u);
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].info["second"], true);

  second->end();
  testing::flush(hub_);
  EXPECT_EQ(hub_.agent_count(), 0u);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(to_second.value().error(), "TesselWeaver inspector disconnected.");
  // No heartbeat is left to write.
  const auto after = REGISTRY_TEMP_COUNTER.load();
  clock_.advance(kHeartbeatInterval * 3);
  testing::flush(hub_);
  EXPECT_EQ(REGISTRY_TEMP_COUNTER.load(), after);
}

TEST_F(HubTest, RepeatedReadyEventsKeepOneHeartbeatPerRegistration) {
  // An agent that announces itself again and again (after every reload, say) is advertised
  // afresh each time, yet its entry is still rewritten once per tick, not once per announcement.
  auto socket = connect({{"processIdentifier", 4242}});
  for (int i = 0; i < 5; ++i) socket->deliver(R"({"method":"Inspector.ready","params":{"processIdentifier":4242}})");
  settle();
  const auto writes = REGISTRY_TEMP_COUNTER.load();
  clock_.advance(kHeartbeatInterval);
  testing::flush(hub_);
  EXPECT_EQ(REGISTRY_TEMP_COUNTER.load() - writes, 1u);
  EXPECT_EQ(clock_.scheduled(), 1u);  // the one heartbeat

  // A new registration of the process (a new connection) has a heartbeat of its own; the old
  // one ends with its record.
  auto second = connect({{"processIdentifier", 4242}});
  const auto before = REGISTRY_TEMP_COUNTER.load();
  clock_.advance(kHeartbeatInterval);
  testing::flush(hub_);
  EXPECT_EQ(REGISTRY_TEMP_COUNTER.load() - before, 1u);
}

TEST_F(HubTest, RegistryWorkRunsOnThePoolAndGivesUpOnAHeldLock) {
  // flock(2) locks belong to the open file: this one makes the pool's acquisition wait too.
  auto lock = RegistryFileLock::acquire(advertisement().registry_path);
  ASSERT_TRUE(lock.ok());
  auto socket = std::make_shared<FakeAgentSocket>();
  hub_.handle_socket(socket);
  socket->deliver(R"({"event":"Inspector.ready","info":{"processIdentifier":1}})");
  // Registered at once; the entry is left to the pool.
  EXPECT_EQ(hub_.agent_count(), 1u);
  std::thread::id ran_on;
  std::promise<void> flushed;
  hub_.flush_registry([&] {
    ran_on = std::this_thread::get_id();
    flushed.set_value();
  });
  flushed.get_future().wait();
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace kelmora::inspector
