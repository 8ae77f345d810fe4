// The test inspector agent's three carriers, run as the app runs them (run_app on a thread of
// its own) against peers on 127.0.0.1 played by this test: a WebSocket server, an HTTP server
// for the long poll, and a line client. Each ends when the device's host record goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/simapp/agent_core.hpp"
#include "platform/simapp/app_runner.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

namespace kelmora::platform::simapp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

const Json kCarrierScene = kelmora::json::parse_nlohmann(R"({"screens": [{"id": "main", "elements": [
  {"id": "hello", "role": "AXStaticText", "label": "Hello", "frame": {"x": 0, "y": 40, "width": 100, "height": 20}}]}]})");

class AgentCarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_dir_ = dir_.path() / "UDID";
    std::filesystem::create_directories(device_dir_);
    std::ofstream(device_dir_ / "host.json") << "{}";
  }
  void TearDown() override { shut_down(); }

  //! Starts the app with an agent of `settings` on a thread of its own.
  void start(AgentSettings settings) {
    AppIdentity app{4242, "UDID", device_dir_, "/b/Hello.app", "/b/Hello.app/Hello", "com.example.hello", "Hello", kCarrierScene};
    agent_.emplace(std::move(settings), app, [] { return initial_screen("Hello", kCarrierScene); });
    runner_ = std::thread([this] { run_app(device_dir_, &*agent_); });
  }
  //! The device goes: the app ends, closing what its agent holds (`join` waits for that).
  void shut_down(bool join = true) {
    std::filesystem::remove(device_dir_ / "host.json");
    if (join && runner_.joinable()) runner_.join();
  }

  asio::io_context io_;
  testing::TempDir dir_;
  std::filesystem::path device_dir_;
  std::optional<AgentCore> agent_;
  std::thread runner_;
};

tcp::acceptor listener(asio::io_context& io) { return tcp::acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}); }

Json request(std::uint64_t id, const std::string& method, Json params = nullptr) {
  return {{"id", id}, {"method", method}, {"params", std::move(params)}};
}

TEST_F(AgentCarrierTest, WebSocketAgentAnnouncesItselfAnswersAndConnectsAgain) {
  tcp::acceptor acceptor = listener(io_);
  AgentSettings settings;
  settings.mode = AgentMode::WebSocket;
  settings.framework = Framework::ReactNative;
  settings.endpoint = {"127.0.0.1", acceptor.local_endpoint().port(), "/api/inspector/connect"};
  start(settings);

  auto accept = [&] {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(acceptor.accept());
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    http::read(ws->next_layer(), buffer, upgrade);
    EXPECT_EQ(upgrade.target(), "/api/inspector/connect");
    EXPECT_EQ(upgrade.count(http::field::origin), 0u) << "an agent inside an app sends no Origin";
    ws->accept(upgrade);
    return ws;
  };
  auto read = [](websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_TRUE(ws.got_text());
    return kelmora::json::parse_nlohmann(beast::buffers_to_string(buffer.data()));
  };
  auto first = accept();
  const Json ready = read(*first);
  EXPECT_EQ(ready["method"], "Inspector.ready");
  EXPECT_EQ(ready["params"]["processIdentifier"], 4242);
  EXPECT_EQ(ready["params"]["reactNative"]["available"], true);

  first->write(asio::buffer(kelmora::json::dump(request(1, "Inspector.getInfo"))));
  EXPECT_EQ(read(*first), (Json{{"id", 1}, {"result", ready["params"]}}));
  first->write(asio::buffer(kelmora::json::dump(request(2, "View.getHierarchy", {{"maxDepth", 0}}))));
  first->write(asio::buffer(kelmora::json::dump(request(3, "Runtime.ping"))));
  const Json hierarchy = read(*first);
  EXPECT_EQ(hierarchy["id"], 2);
  EXPECT_EQ(hierarchy["result"]["source"], "react-native");
  EXPECT_EQ(hierarchy["result"]["roots"][0]["type"], "RCTRootView");
  EXPECT_EQ(hierarchy["result"]["roots"][0]["children"], Json::array());
  EXPECT_EQ(read(*first), (Json{{"id", 3}, {"result", Json::object()}}));
  // Messages that are no requests get nothing: the next reply is the ping's.
  first->write(asio::buffer(std::string("not json")));
  first->write(asio::buffer(kelmora::json::dump(Json{{"id", 4}, {"result", 1}})));
  first->write(asio::buffer(kelmora::json::dump(request(5, "Runtime.ping"))));
  EXPECT_EQ(read(*first)["id"], 5);

  // The service goes away: the agent comes back on a new connection and announces itself again.
  first->next_layer().close();
  auto second = accept();
  EXPECT_EQ(read(*second)["method"], "Inspector.ready");

  // The device shuts down: the agent says goodbye with a close frame.
  shut_down(false);
  beast::flat_buffer buffer;
  beast::error_code ec;
  second->read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(second->reason().code, websocket::close_code::going_away);
}

//! Reads one request from `socket`.
http::request<http::string_body> read_request(tcp::socket& socket, beast::flat_buffer& buffer) {
  http::request<http::string_body> out;
  http::read(socket, buffer, out);
  return out;
}

void answer(tcp::socket& socket, http::status status, const std::string& body = {}) {
  http::response<http::string_body> response{status, 11};
  if (!body.empty()) {
    response.set(http::field::content_type, "application/json");
    response.body() = body;
  }
  response.keep_alive(true);
  response.prepare_payload();
  http::write(socket, response);
}

TEST_F(AgentCarrierTest, PollAgentFetchesRequestsAndPostsRepliesItsBehaviourShapes) {
  tcp::acceptor acceptor = listener(io_);
  AgentSettings settings;
  settings.mode = AgentMode::Poll;
  settings.behaviour = Behaviour::Error;
  settings.endpoint = {"127.0.0.1", acceptor.local_endpoint().port(), "/"};
  start(settings);

  tcp::socket polls = acceptor.accept();
  beast::flat_buffer poll_buffer, post_buffer;
  std::optional<tcp::socket> posts;
  auto reply_to = [&](const Json& message) {
    auto poll = read_request(polls, poll_buffer);
    EXPECT_EQ(poll.method(), http::verb::get);
    EXPECT_EQ(poll.target(), "/api/inspector/poll?processIdentifier=4242");
    answer(polls, http::status::ok, kelmora::json::dump(message));
    // Replies come on a second kept-alive connection.
    if (!posts) posts.emplace(acceptor.accept());
    tcp::socket& post = *posts;
    auto reply = read_request(post, post_buffer);
    EXPECT_EQ(reply.method(), http::verb::post);
    EXPECT_EQ(reply.target(), "/api/inspector/response");
    EXPECT_EQ(reply[http::field::content_type], "application/json");
    answer(post, http::status::no_content);
    return kelmora::json::parse_nlohmann(reply.body());
  };
  // The first request of a polled agent has id 0; the info is answered in every behaviour.
  const Json info = reply_to(request(0, "Inspector.getInfo"));
  EXPECT_EQ(info["processIdentifier"], 4242);
  EXPECT_EQ(info["id"], 0);
  EXPECT_EQ(info["result"]["uikit"]["available"], true);
  EXPECT_EQ(reply_to(request(1, "View.get", {{"id", "hello"}})),
            (Json{{"processIdentifier", 4242}, {"id", 1}, {"error", {{"message", "Simulated inspector failure in View.get."}}}}));

  // Nothing came: the agent polls again on the same connection.
  EXPECT_EQ(read_request(polls, poll_buffer).target(), "/api/inspector/poll?processIdentifier=4242");
  answer(polls, http::status::no_content);
  EXPECT_EQ(read_request(polls, poll_buffer).target(), "/api/inspector/poll?processIdentifier=4242");

  // The device shuts down while a poll waits: the agent drops the connection.
  shut_down();
  char byte;
  beast::error_code ec;
  polls.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(AgentCarrierTest, LineAgentListensOnItsPortAndAnswersEachLine) {
  std::uint16_t port = 0;
  {
    tcp::acceptor probe = listener(io_);
    port = probe.local_endpoint().port();
  }
  AgentSettings settings;
  settings.mode = AgentMode::Ndjson;
  settings.framework = Framework::Flutter;
  settings.behaviour = Behaviour::Slow;
  settings.behaviour_methods.emplace();
  settings.behaviour_methods->emplace("View.get");
  // Long enough that the answers after it come first even on a loaded machine.
  settings.delay = std::chrono::milliseconds(1000);
  settings.port = port;
  start(settings);

  tcp::socket socket(io_);
  const tcp::endpoint agent{asio::ip::make_address("127.0.0.1"), port};
  for (int attempt = 0;; ++attempt) {
    beast::error_code ec;
    socket.connect(agent, ec);
    if (!ec) break;
    socket.close();
    ASSERT_LT(attempt, 500) << "the agent never listened";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  asio::streambuf buffer;
  auto line = [&] {
    const std::size_t n = asio::read_until(socket, buffer, '\n');
    std::string text(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    buffer.consume(n);
    EXPECT_EQ(text.back(), '\n');
    return kelmora::json::parse_nlohmann(text);
  };
  EXPECT_EQ(line(), (Json{{"method", "Inspector.ready"}, {"params", agent_->info()}}));
  // A slow answer does not hold back the ones after it; a line that is not JSON gets none.
  asio::write(socket, asio::buffer(kelmora::json::dump(request(1, "View.get", {{"id", "hello"}})) + "\nnot json\n" +
                                   kelmora::json::dump(request(1, "View.getHierarchy")) + "\n"));
  const Json hierarchy = line();
  EXPECT_EQ(hierarchy["id"], 1);
  EXPECT_EQ(hierarchy["result"]["source"], "flutter");
  EXPECT_EQ(hierarchy["result"]["roots"][0]["children"][0]["semantics"]["label"], "Hello");
  EXPECT_EQ(line(), (Json{{"id", 1}, {"result", {{"method", "View.get"}, {"params", {{"id", "hello"}}}}}}));

  shut_down();
  char byte;
  beast::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  tcp::socket late(io_);
  late.connect(agent, ec);
  EXPECT_EQ(ec, asio::error::connection_refused) << "the listener is closed";
}

}  // namespace
}  // namespace kelmora::platform::simapp
