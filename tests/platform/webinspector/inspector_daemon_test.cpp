// The inspector daemon of a booted device host, spoken to over its socket with the service's
// wire: the apps and pages it lists from the web-view fixture apps, claims and their release,
// inspector sessions answered by the page, what it announces as apps and screens change, its
// fault switches and its message log. A Python plistlib client checks the bytes independently.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "device_host_fixture.hpp"
#include "inspector_client.hpp"
#include "platform/coresim/device_host_client.hpp"
#include "platform/coresim/indigo_builders.hpp"
#include "process/run.hpp"
#include "text/json.hpp"

namespace kelmora::platform::webinspector {
namespace {

using Json = nlohmann::json;
using testing::InspectorClient;
using testing::entry;
using testing::uint_value;

std::string pid_id(long pid) { return "PID:" + std::to_string(pid); }

//! Accepts messages whose WIRApplicationIdentifierKey is `id`.
std::function<bool(plist_t)> for_app(const std::string& id) {
  return [id](plist_t argument) { return webkit::string_value(argument, "WIRApplicationIdentifierKey") == id; };
}

//! Accepts listings of `app` whose page 1 has the owner `owner` (none: no owner).
std::function<bool(plist_t)> owned_by(const std::string& app, std::optional<std::string> owner) {
  return [app, owner](plist_t argument) {
    plist_t pages = entry(argument, "WIRListingKey");
    plist_t page = pages ? entry(pages, "1") : nullptr;
    return webkit::string_value(argument, "WIRApplicationIdentifierKey") == app && page &&
           webkit::string_value(page, "WIRConnectionIdentifierKey") == owner;
  };
}

//! The inspector JSON a page message carries.
Json page_json(const webkit::RpcMessage& message) {
  auto data = webkit::data_value(message.argument.get(), "WIRMessageDataKey");
  EXPECT_TRUE(data);
  return data ? kelmora::json::parse_nlohmann(*data, false) : Json();
}

class WebInspectorTest : public testing::DeviceHostTest {
 protected:
  void SetUp() override {
    DeviceHostTest::SetUp();
    if (HasFatalFailure()) return;
    auto made = process::run("/usr/bin/python3", {KELMORA_TEST_FIXTURES "/make_web_apps.py", (dir_.path() / "apps").string()});
    ASSERT_TRUE(made.ok());
    ASSERT_EQ(made->status, 0) << made->stderr_text;
    for (const char* app : {"Reader", "Wiki"}) {
      auto installed = xcrun({"simctl", "install", udid_, (dir_.path() / "apps" / (std::string(app) + ".app")).string()});
      ASSERT_EQ(installed.status, 0) << installed.stderr_text;
    }
    auto host = set().host(udid_);
    ASSERT_TRUE(host);
    socket_ = host->inspector_socket;
    host_pid_ = host->pid;
  }

  std::unique_ptr<InspectorClient> connect() {
    auto client = InspectorClient::connect(socket_);
    EXPECT_TRUE(client) << socket_;
    return client;
  }
  //! A connection that identified itself as `id` and got the setup answer.
  std::unique_ptr<InspectorClient> identified(const std::string& id) {
    auto client = connect();
    if (!client) return nullptr;
    client->send("_rpc_reportIdentifier:", webkit::rpc_args(id));
    auto setup = client->wait_for("_rpc_reportSetup:");
    EXPECT_TRUE(setup);
    if (setup) {
      EXPECT_EQ(webkit::string_value(setup->argument.get(), "WIRSimulatorNameKey"), "Host Test");
    }
    return client;
  }
  //! The listing of `app` on `client`.
  webkit::RpcMessage listing(InspectorClient& client, const std::string& conn, const std::string& app) {
    client.send(webkit::forward_get_listing_request(conn, app));
    auto answer = client.wait_for("_rpc_applicationSentListing:", for_app(app));
    EXPECT_TRUE(answer) << app;
    return answer ? std::move(*answer) : webkit::RpcMessage{};
  }
  //! The page entry `page` of a listing, or null.
  static plist_t page_of(const webkit::RpcMessage& listing, std::uint64_t page) {
    if (!listing.argument) return nullptr;
    plist_t pages = entry(listing.argument.get(), "WIRListingKey");
    return pages ? entry(pages, std::to_string(page).c_str()) : nullptr;
  }
  //! Claims page 1 of `app` for `id` and returns the page's first message.
  Json attach(InspectorClient& client, const std::string& id, const std::string& app, std::uint64_t page = 1) {
    client.send(webkit::forward_socket_setup_request(id, app, page, id));
    auto first = client.wait_for("_rpc_applicationSentData:");
    EXPECT_TRUE(first);
    if (!first) return Json();
    EXPECT_EQ(webkit::string_value(first->argument.get(), "WIRDestinationKey"), id);
    return page_json(*first);
  }
  //! Sends inspector JSON as `id` and returns the page's next answer.
  Json ask(InspectorClient& client, const std::string& id, const std::string& app, const Json& message,
           std::uint64_t page = 1) {
    const std::string text = kelmora::json::dump(message);
    client.send(webkit::forward_socket_data_request(id, app, id, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), page));
    auto answer = client.wait_for("_rpc_applicationSentData:");
    EXPECT_TRUE(answer) << text;
    return answer ? page_json(*answer) : Json();
  }
  //! A tap at a point of the screen (points; the device draws two pixels to a point).
  void tap(double x, double y) {
    auto device = coresim::DeviceHostClient::connect(set().host(udid_)->socket);
    ASSERT_TRUE(device.ok());
    coresim::indigo::Point point{x * 2, y * 2};
    EXPECT_EQ(testing::deliver(**device, coresim::indigo::mouse_event(&point, nullptr, 0x32, 1, 0, 750, 1334)), std::nullopt);
    EXPECT_EQ(testing::deliver(**device, coresim::indigo::mouse_event(&point, nullptr, 0x32, 2, 0, 750, 1334)), std::nullopt);
  }
  void faults(const Json& switches) { std::ofstream(set().device_dir(udid_) / "faults.json") << kelmora::json::dump(Json{{"webinspector", switches}}); }
  std::vector<Json> log() const {
    std::vector<Json> out;
    std::ifstream in(set().device_dir(udid_) / "webinspector.ndjson");
    for (std::string line; std::getline(in, line);) out.push_back(kelmora::json::parse_nlohmann(line));
    return out;
  }
  //! Waits (bounded) until the log holds `count` lines.
  std::vector<Json> log_of(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto lines = log();
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lines = log();
    }
    return lines;
  }

  std::string socket_;
  long host_pid_ = 0;
};

TEST_F(WebInspectorTest, ListsTheRunningAppsAndTheWebViewsTheyShow) {
  const long reader = launch("com.example.reader");
  const long wiki = launch("com.example.wiki");  // in front now
  auto client = identified("c-1");
  ASSERT_TRUE(client);
  client->send(webkit::get_connected_applications_request("c-1"));
  auto list = client->wait_for("_rpc_reportConnectedApplicationList:");
  ASSERT_TRUE(list);
  plist_t apps = entry(list->argument.get(), "WIRApplicationDictionaryKey");
  ASSERT_TRUE(apps);
  EXPECT_EQ(plist_dict_get_size(apps), 2u);
  plist_t app = entry(apps, pid_id(reader).c_str());
  ASSERT_TRUE(app);
  EXPECT_EQ(webkit::string_value(app, "WIRApplicationIdentifierKey"), pid_id(reader));
  EXPECT_EQ(webkit::string_value(app, "WIRApplicationNameKey"), "Reader");
  EXPECT_EQ(webkit::string_value(app, "WIRApplicationBundleIdentifierKey"), "com.example.reader");
  EXPECT_EQ(uint_value(app, "WIRIsApplicationActiveKey"), 0u);
  ASSERT_TRUE(entry(app, "WIRIsApplicationProxyKey"));
  EXPECT_EQ(plist_get_node_type(entry(app, "WIRIsApplicationProxyKey")), PLIST_BOOLEAN);
  EXPECT_EQ(uint_value(entry(apps, pid_id(wiki).c_str()), "WIRIsApplicationActiveKey"), 1u);

  auto pages = listing(*client, "c-1", pid_id(reader));
  EXPECT_EQ(plist_dict_get_size(entry(pages.argument.get(), "WIRListingKey")), 1u);
  plist_t page = page_of(pages, 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(uint_value(page, "WIRPageIdentifierKey"), 1u);
  EXPECT_EQ(webkit::string_value(page, "WIRTitleKey"), "Release Notes");
  EXPECT_EQ(webkit::string_value(page, "WIRURLKey"), "https://example.com/notes");
  EXPECT_FALSE(entry(page, "WIRConnectionIdentifierKey"));
  // An application it does not know has no pages.
  EXPECT_EQ(plist_dict_get_size(entry(listing(*client, "c-1", "PID:1").argument.get(), "WIRListingKey")), 0u);

  // The browser joins with its open page; the app it covers is no longer active.
  auto opened = xcrun({"simctl", "openurl", udid_, "https://example.org/start"});
  ASSERT_EQ(opened.status, 0) << opened.stderr_text;
  const std::string safari = pid_id(host_pid_);
  auto connected = client->wait_for("_rpc_applicationConnected:", for_app(safari));
  ASSERT_TRUE(connected);
  EXPECT_EQ(webkit::string_value(connected->argument.get(), "WIRApplicationBundleIdentifierKey"), "com.apple.mobilesafari");
  EXPECT_EQ(webkit::string_value(connected->argument.get(), "WIRApplicationNameKey"), "Safari");
  auto updated = client->wait_for("_rpc_applicationUpdated:", for_app(pid_id(wiki)));
  ASSERT_TRUE(updated);
  EXPECT_EQ(uint_value(updated->argument.get(), "WIRIsApplicationActiveKey"), 0u);
  auto browser_listing = listing(*client, "c-1", safari);
  plist_t browser_page = page_of(browser_listing, 1);
  ASSERT_TRUE(browser_page);
  EXPECT_EQ(webkit::string_value(browser_page, "WIRURLKey"), "https://example.org/start");
}

TEST_F(WebInspectorTest, APageHasOneOwnerUntilItLetsGoOrItsConnectionEnds) {
  const std::string reader = pid_id(launch("com.example.reader"));
  auto a = identified("conn-a");
  auto b = identified("conn-b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(attach(*a, "conn-a", reader)["method"], "Target.targetCreated");
  // Everyone hears of the new owner.
  EXPECT_TRUE(b->wait_for("_rpc_applicationSentListing:", owned_by(reader, "conn-a")));

  // A claim on a held page gets no answer: the next message b reads is its own list.
  b->send(webkit::forward_socket_setup_request("conn-b", reader, 1, "conn-b"));
  b->send(webkit::get_connected_applications_request("conn-b"));
  auto next = b->next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->selector, "_rpc_reportConnectedApplicationList:");
  // Nor does data from someone who is not the owner reach the page.
  const std::string probe = R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1"}})";
  b->send(webkit::forward_socket_data_request("conn-b", reader, "conn-b",
                                              std::span(reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size()), 1));
  b->send(webkit::get_connected_applications_request("conn-b"));
  next = b->next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->selector, "_rpc_reportConnectedApplicationList:");

  // b releases a's claim in a's name, as a stale owner is released; then b's own claim holds.
  b->send(webkit::forward_did_close_request("conn-a", reader, "conn-a", 1));
  EXPECT_TRUE(b->wait_for("_rpc_applicationSentListing:", owned_by(reader, std::nullopt)));
  EXPECT_EQ(attach(*b, "conn-b", reader)["method"], "Target.targetCreated");
  EXPECT_TRUE(a->wait_for("_rpc_applicationSentListing:", owned_by(reader, "conn-b")));

  // A claim ends with the connection that made it.
  a->forget_passed();
  b.reset();
  EXPECT_TRUE(a->wait_for("_rpc_applicationSentListing:", owned_by(reader, std::nullopt)));
}

TEST_F(WebInspectorTest, InspectorMessagesAreAnsweredByThePage) {
  const std::string reader = pid_id(launch("com.example.reader"));
  auto client = identified("s-1");
  ASSERT_TRUE(client);
  const Json first = attach(*client, "s-1", reader);
  EXPECT_EQ(first["params"]["targetInfo"]["targetId"], "page-1");

  Json sum = ask(*client, "s-1", reader, {{"id", 1}, {"method", "Runtime.evaluate"}, {"params", {{"expression", "1+1"}}}});
  EXPECT_EQ(sum["id"], 1);
  EXPECT_EQ(sum["result"]["result"]["value"], 2);
  Json title = ask(*client, "s-1", reader, {{"id", 2}, {"method", "Runtime.evaluate"}, {"params", {{"expression", "document.title"}}}});
  EXPECT_EQ(title["result"]["result"]["value"], "Release Notes");
  Json document = ask(*client, "s-1", reader, {{"id", 3}, {"method", "DOM.getDocument"}});
  EXPECT_EQ(document["result"]["root"]["children"][0]["children"][1]["children"][0]["children"][0]["nodeValue"],
            "Release Notes");  // html > body > h1 > text
  Json tree = ask(*client, "s-1", reader, {{"id", 4}, {"method", "Page.getResourceTree"}});
  EXPECT_EQ(tree["result"]["frameTree"]["frame"]["url"], "https://example.com/notes");
  Json unknown = ask(*client, "s-1", reader, {{"id", 5}, {"method", "Animation.enable"}});
  EXPECT_EQ(unknown, kelmora::json::parse_nlohmann(R"({"error":{"code":-32601,"message":"'Animation.enable' was not found"},"id":5})"));

  // Every message is in the log, its argument keys in the order they were written.
  const auto lines = log();
  const auto setup = std::find_if(lines.begin(), lines.end(), [](const Json& l) { return l["selector"] == "_rpc_forwardSocketSetup:"; });
  ASSERT_NE(setup, lines.end());
  EXPECT_EQ((*setup)["keys"], kelmora::json::parse_nlohmann(R"(["WIRConnectionIdentifierKey", "WIRApplicationIdentifierKey",
      "WIRAutomaticallyPause", "WIRPageIdentifierKey", "WIRSenderKey"])"));
  std::vector<std::string> methods;
  std::vector<int> ids;
  for (const auto& line : lines) {
    if (line.contains("method")) methods.push_back(line["method"]);
    if (line.contains("id")) ids.push_back(line["id"]);
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"Runtime.evaluate", "Runtime.evaluate", "DOM.getDocument",
                                               "Page.getResourceTree", "Animation.enable"}));
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(lines.front()["selector"], "_rpc_reportIdentifier:");
  EXPECT_EQ(lines.front()["connection"], 1);
}

TEST_F(WebInspectorTest, AppsComingAndGoingAndScreensChangingAreAnnounced) {
  const std::string reader = pid_id(launch("com.example.reader"));
  auto client = identified("w-1");
  ASSERT_TRUE(client);
  const std::string wiki = pid_id(launch("com.example.wiki"));
  auto connected = client->wait_for("_rpc_applicationConnected:", for_app(wiki));
  ASSERT_TRUE(connected);
  EXPECT_EQ(webkit::string_value(connected->argument.get(), "WIRApplicationNameKey"), "Wiki");
  EXPECT_EQ(uint_value(connected->argument.get(), "WIRIsApplicationActiveKey"), 1u);
  ASSERT_EQ(xcrun({"simctl", "terminate", udid_, "com.example.wiki"}).status, 0);
  auto gone = client->wait_for("_rpc_applicationDisconnected:", for_app(wiki));
  ASSERT_TRUE(gone);
  EXPECT_EQ(webkit::string_value(gone->argument.get(), "WIRApplicationBundleIdentifierKey"), "com.example.wiki");

  // With Reader in front again, "Help" shows two other web views and "Back" the first again.
  launch("com.example.reader");
  EXPECT_TRUE(client->wait_for("_rpc_applicationUpdated:", [&](plist_t argument) {
    return for_app(reader)(argument) && uint_value(argument, "WIRIsApplicationActiveKey") == 1u;
  }));
  tap(187, 605);
  auto help = client->wait_for("_rpc_applicationSentListing:", for_app(reader));
  ASSERT_TRUE(help);
  EXPECT_FALSE(page_of(*help, 1));
  ASSERT_TRUE(page_of(*help, 2) && page_of(*help, 3));
  EXPECT_EQ(webkit::string_value(page_of(*help, 2), "WIRTitleKey"), "FAQ");
  EXPECT_EQ(webkit::string_value(page_of(*help, 3), "WIRTitleKey"), "Contact");
  tap(187, 605);
  auto back = client->wait_for("_rpc_applicationSentListing:", for_app(reader));
  ASSERT_TRUE(back);
  ASSERT_TRUE(page_of(*back, 1));  // a page keeps its number while its app runs
  EXPECT_EQ(webkit::string_value(page_of(*back, 1), "WIRTitleKey"), "Release Notes");
}

TEST_F(WebInspectorTest, FaultSwitchesBreakWritesAndConnections) {
  const std::string reader = pid_id(launch("com.example.reader"));
  {
    // Frames in 5-byte pieces, 10 ms apart, still decode; n bytes take at least
    // (n / 5 - 1) pauses to arrive.
    faults({{"writeChunkBytes", 5}, {"writeDelayMs", 10}});
    const auto start = std::chrono::steady_clock::now();
    auto slow = identified("f-1");
    ASSERT_TRUE(slow);
    EXPECT_EQ(attach(*slow, "f-1", reader)["method"], "Target.targetCreated");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_GT(slow->bytes_read(), 100u);
    EXPECT_GE(took, std::chrono::milliseconds(10) * static_cast<int>((slow->bytes_read() + 4) / 5 - 1));
  }
  {
    faults({{"disconnectAfter", 2}});
    auto cut = identified("f-2");
    ASSERT_TRUE(cut);
    cut->send(webkit::get_connected_applications_request("f-2"));
    EXPECT_FALSE(cut->next());
    EXPECT_TRUE(cut->ended());
  }
  // A silent connection reads and logs but never answers: by the time another connection's
  // answer to a later request arrives, the silent one's would have been written.
  faults({{"silent", true}});
  auto silent = connect();
  ASSERT_TRUE(silent);
  const std::size_t before = log().size();
  silent->send("_rpc_reportIdentifier:", webkit::rpc_args("f-3"));
  silent->send(webkit::get_connected_applications_request("f-3"));
  const auto lines = log_of(before + 2);
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(lines.back()["selector"], "_rpc_getConnectedApplications:");
  faults(Json::object());
  auto loud = identified("f-4");
  ASSERT_TRUE(loud);
  EXPECT_FALSE(silent->readable_now());
}

TEST_F(WebInspectorTest, PythonPlistlibReadsWhatTheDaemonWrites) {
  const long reader = launch("com.example.reader");
  auto ran = process::run("/usr/bin/python3", {KELMORA_TEST_PLIST_PEER, socket_, pid_id(reader)});
  ASSERT_TRUE(ran.ok());
  ASSERT_EQ(ran->status, 0) << ran->stderr_text;
  const Json seen = kelmora::json::parse_nlohmann(ran->stdout_text);
  ASSERT_EQ(seen.size(), 4u) << kelmora::json::dump(seen);
  EXPECT_EQ(seen[0]["selector"], "_rpc_reportSetup:");
  EXPECT_EQ(seen[1]["selector"], "_rpc_reportConnectedApplicationList:");
  EXPECT_EQ(seen[1]["argument"]["WIRApplicationDictionaryKey"][pid_id(reader)]["WIRApplicationNameKey"], "Reader");
  EXPECT_EQ(seen[2]["argument"]["WIRListingKey"]["1"]["WIRTitleKey"], "Release Notes");
  EXPECT_EQ(seen[3]["selector"], "_rpc_applicationSentData:");
  EXPECT_EQ(seen[3]["data"]["result"]["result"]["value"], "Release Notes");
  // Its keys come in the order they were written.
  EXPECT_EQ(seen[1]["keys"], kelmora::json::parse_nlohmann(R"(["__selector", "__argument"])"));
}

}  // namespace
}  // namespace kelmora::platform::webinspector
