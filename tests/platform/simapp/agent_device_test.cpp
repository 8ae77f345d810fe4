// The test inspector agent of a real app process on a booted device host: launched by the xcrun
// stand-in with SIMCTL_CHILD_KELMORA_INSPECTOR* settings, it reports the screen the app shows
// now (a tap moves it to another screen) and, once the app is no longer in front, the screen
// its Scene.json starts on. Real `ps` and `lsof` tie its listener to the device's UDID.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "device_host_fixture.hpp"
#include "platform/coresim/device_host_client.hpp"
#include "platform/coresim/indigo_builders.hpp"
#include "process/run.hpp"
#include "text/json.hpp"

namespace kelmora::platform::simapp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

class AgentDeviceTest : public testing::DeviceHostTest {
 protected:
  void SetUp() override {
    DeviceHostTest::SetUp();
    if (HasFatalFailure()) return;
    auto made = process::run("/usr/bin/python3", {KELMORA_TEST_FIXTURES "/make_accessibility_apps.py",
                                                  (dir_.path() / "apps").string()});
    ASSERT_TRUE(made.ok() && made->success());
    for (const char* app : {"Profile", "Login"})
      ASSERT_EQ(xcrun({"simctl", "install", udid_, (dir_.path() / "apps" / (std::string(app) + ".app")).string()}).status, 0);
  }

  //! Taps the middle of a frame given in screen points (the device draws 2 pixels to a point).
  void tap(const Json& frame) {
    auto client = coresim::DeviceHostClient::connect(set().host(udid_)->socket);
    ASSERT_TRUE(client.ok());
    coresim::indigo::Point at{(frame["x"].get<double>() + frame["width"].get<double>() / 2) * 2,
                              (frame["y"].get<double>() + frame["height"].get<double>() / 2) * 2};
    EXPECT_EQ(testing::deliver(**client, coresim::indigo::mouse_event(&at, nullptr, 0x32, 1, 0, 750, 1334)), std::nullopt);
    EXPECT_EQ(testing::deliver(**client, coresim::indigo::mouse_event(&at, nullptr, 0x32, 2, 0, 750, 1334)), std::nullopt);
  }

  asio::io_context io_;
};

std::uint16_t free_port(asio::io_context& io) {
  tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

//! One request to the line agent on `port`: the reply line (the ready line before it skipped).
Json ask(asio::io_context& io, std::uint16_t port, const Json& request) {
  tcp::socket socket(io);
  const tcp::endpoint agent{asio::ip::make_address("127.0.0.1"), port};
  for (int attempt = 0;; ++attempt) {
    boost::system::error_code ec;
    socket.connect(agent, ec);
    if (!ec) break;
    socket.close();
    if (attempt == 500) return Json();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  asio::write(socket, asio::buffer(kelmora::json::dump(request) + "\n"));
  asio::streambuf buffer;
  for (;;) {
    const std::size_t n = asio::read_until(socket, buffer, '\n');
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    buffer.consume(n);
    auto message = kelmora::json::parse_nlohmann(line);
    if (message.contains("id")) return message;
  }
}

//! The nodes of a UIKit hierarchy by their id.
void index(const Json& node, std::map<std::string, Json>& out) {
  out[node.value("id", "")] = node;
  for (const auto& child : node["children"]) index(child, out);
}

TEST_F(AgentDeviceTest, TheAgentReportsTheScreenTheAppShows) {
  const std::uint16_t port = free_port(io_);
  env::set("SIMCTL_CHILD_KELMORA_INSPECTOR", "ndjson");
  env::set("SIMCTL_CHILD_KELMORA_INSPECTOR_PORT", std::to_string(port));
  const long pid = launch("com.example.profile");
  auto views = [&] {
    const Json reply = ask(io_, port, {{"id", 1}, {"method", "View.getHierarchy"}, {"params", {{"source", "uikit"}}}});
    std::map<std::string, Json> out;
    if (reply.contains("result")) index(reply["result"]["roots"][0], out);
    return out;
  };
  const Json info = ask(io_, port, {{"id", 1}, {"method", "Inspector.getInfo"}, {"params", nullptr}});
  EXPECT_EQ(info["result"]["processIdentifier"], pid);
  EXPECT_EQ(info["result"]["bundleIdentifier"], "com.example.profile");

  auto shown = views();
  ASSERT_TRUE(shown.contains("edit"));
  EXPECT_EQ(shown["edit"]["title"], "Edit profile");
  EXPECT_FALSE(shown.contains("internal")) << "hidden views are left out";

  // A tap takes the app to its edit screen, and the agent shows that.
  tap(shown["edit"]["frameInScreen"]);
  shown = views();
  EXPECT_TRUE(shown.contains("done"));
  EXPECT_FALSE(shown.contains("edit"));

  // Behind another app the agent still answers, with the screen the app starts on.
  launch("com.example.login");
  shown = views();
  EXPECT_TRUE(shown.contains("edit"));
  EXPECT_FALSE(shown.contains("done"));

  // Debian's ps and lsof see the listener as a process of this device.
  auto ps = process::run("/usr/bin/ps", {"-p", std::to_string(pid), "-o", "command="});
  ASSERT_TRUE(ps.ok());
  EXPECT_NE(ps->stdout_text.find(udid_), std::string::npos) << ps->stdout_text;
  auto lsof = process::run("/usr/bin/lsof", {"-nP", "-iTCP", "-sTCP:LISTEN"});
  ASSERT_TRUE(lsof.ok());
  const std::string line = " " + std::to_string(pid) + " ";
  bool listed = false;
  std::istringstream lines(lsof->stdout_text);
  for (std::string l; std::getline(lines, l);)
    listed = listed || (l.find(line) != std::string::npos &&
                        l.find("TCP 127.0.0.1:" + std::to_string(port) + " (LISTEN)") != std::string::npos);
  EXPECT_TRUE(listed) << lsof->stdout_text;
}

}  // namespace
}  // namespace kelmora::platform::simapp
