// The page relay against a scripted daemon on a Unix socket in a temporary directory and a
// browser WebSocket held in the test: the claim (other owners released once each, its own id
// counts as claimed), the socket setup and its acknowledgement, both directions of the relay
// loop, how each side ends it, every deadline, and the relay set's stop.
#include "webkit/target_relay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/websocket.hpp"
#include "plist_keys.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::webkit {
namespace {

using namespace std::chrono_literals;
using error::AppError;
using error::AppResult;

constexpr auto kPatience = 10s;  // how long the test waits for anything before failing
const std::string kApp = "PID:42";
const std::string kTarget = "5049443a3432-7";  // kApp, page 7
constexpr std::uint64_t kPage = 7;

// --- property lists ------------------------------------------------------------------------

Plist str(std::string_view text) { return Plist(plist_new_string(std::string(text).c_str())); }
Plist integer(std::uint64_t n) { return Plist(plist_new_uint(n)); }
Plist data(std::string_view bytes) { return Plist(plist_new_data(bytes.data(), bytes.size())); }
Plist empty_dict() { return Plist(plist_new_dict()); }
Plist dict(std::vector<std::pair<std::string, Plist>> entries) {
  Plist out(plist_new_dict());
  for (auto& [key, value] : entries) plist_dict_set_item(out.get(), key.c_str(), value.release());
  return out;
}

std::optional<std::uint64_t> uint_value(plist_t dictionary, const char* key) {
  plist_t node = plist_dict_get_item(dictionary, key);
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return value;
}

//! A page of a listing: its number and the connection that holds it, if any.
struct ListedPage {
  std::uint64_t page_id;
  std::optional<std::string> owner;
};

Plist listing(const std::string& app, std::vector<ListedPage> pages) {
  std::vector<std::pair<std::string, Plist>> entries;
  for (const auto& page : pages) {
    std::vector<std::pair<std::string, Plist>> fields;
    fields.emplace_back("WIRPageIdentifierKey", integer(page.page_id));
    fields.emplace_back("WIRURLKey", str("https://example.test/"));
    if (page.owner) fields.emplace_back("WIRConnectionIdentifierKey", str(*page.owner));
    entries.emplace_back(std::to_string(page.page_id), dict(std::move(fields)));
  }
  std::vector<std::pair<std::string, Plist>> argument;
  argument.emplace_back("WIRApplicationIdentifierKey", str(app));
  argument.emplace_back("WIRListingKey", dict(std::move(entries)));
  return dict(std::move(argument));
}

Plist page_data(std::string_view destination, std::string_view bytes) {
  std::vector<std::pair<std::string, Plist>> argument;
  argument.emplace_back("WIRDestinationKey", str(destination));
  argument.emplace_back("WIRMessageDataKey", data(bytes));
  return dict(std::move(argument));
}

Plist application(const std::string& app) {
  std::vector<std::pair<std::string, Plist>> argument;
  argument.emplace_back("WIRApplicationIdentifierKey", str(app));
  return dict(std::move(argument));
}

// --- the daemon ----------------------------------------------------------------------------

//! One accepted daemon connection: reads the relay's requests and writes scripted messages.
class DaemonPeer {
 public:
  explicit DaemonPeer(fd::UniqueFd fd) : fd_(std::move(fd)) {}

  //! The next request; an empty selector when none came in time or the relay hung up.
  RpcMessage next() {
    for (;;) {
      if (auto frame = decoder_.next()) {
        EXPECT_TRUE(frame->ok());
        if (!frame->ok()) return {};
        auto message = parse_rpc_message(**frame);
        EXPECT_TRUE(message.ok());
        return message.ok() ? std::move(*message) : RpcMessage{};
      }
      pollfd readable{fd_.get(), POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) {
        ADD_FAILURE() << "the relay sent nothing in time";
        return {};
      }
      std::uint8_t chunk[65536];
      const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n <= 0) return {};
      decoder_.feed(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)));
    }
  }
  //! The next request, which must have `selector`; its argument.
  Plist expect(std::string_view selector) {
    auto message = next();
    EXPECT_EQ(message.selector, selector);
    return std::move(message.argument);
  }
  //! Whether the relay has closed its end (after any requests still unread).
  bool hung_up() {
    pollfd readable{fd_.get(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) return false;
    std::uint8_t byte;
    return ::read(fd_.get(), &byte, 1) == 0;
  }

  void send(std::string_view selector, Plist argument) {
    auto frame = encode_rpc_frame(selector, std::move(argument));
    ASSERT_TRUE(frame.ok());
    send_bytes(*frame);
  }
  void send_bytes(std::span<const std::uint8_t> bytes) {
    ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void close() { fd_.reset(); }
  //! Reads and drops everything until the relay hangs up.
  void drain_until_hung_up() {
    std::uint8_t chunk[65536];
    for (;;) {
      pollfd readable{fd_.get(), POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) {
        ADD_FAILURE() << "the relay never hung up";
        return;
      }
      if (::read(fd_.get(), chunk, sizeof chunk) <= 0) return;
    }
  }

 private:
  fd::UniqueFd fd_;
  FrameDecoder decoder_;
};

//! A listening daemon socket in a temporary directory.
class FakeDaemon {
 public:
  FakeDaemon() : path_((dir_.path() / "com.apple.webinspectord_sim.socket").string()) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path_;
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
  }
  const std::string& path() const { return path_; }

  DaemonPeer accept() {
    pollfd readable{listener_.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())), 1)
        << "the relay did not connect";
    return DaemonPeer(fd::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
  }

 private:
  testing::TempDir dir_;
  std::string path_;
  fd::UniqueFd listener_;
};

// --- the browser ---------------------------------------------------------------------------

//! The browser's WebSocket: records what the relay sends and how it ends the connection.
class FakeBrowser : public http::WebSocket {
 public:
  void send_text(std::string text, std::function<void(bool)> sent) override {
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(std::move(text));
      changed_.notify_all();
      if (hold_sends_) return held_.push_back(std::move(sent));
    }
    if (sent) sent(!fail_sends_);
  }
  //! Sends stay unfinished (a browser that does not read) until `release_sends`.
  void hold_sends() {
    std::lock_guard lock(mutex_);
    hold_sends_ = true;
  }
  void release_sends() {
    std::vector<std::function<void(bool)>> held;
    {
      std::lock_guard lock(mutex_);
      hold_sends_ = false;
      held.swap(held_);
    }
    for (auto& sent : held) sent(true);
  }
  void start_reading(std::function<void(Frame)> on_frame, std::function<void(std::string)> on_end) override {
    std::lock_guard lock(mutex_);
    on_frame_ = std::move(on_frame);
    on_end_ = std::move(on_end);
    changed_.notify_all();
  }
  // Only the callback interface is used with this fake.
  void read_message(ReadDone done) override { done(std::string("not served by this fake")); }
  void send_message(Message, SendDone done) override {
    if (done) done(std::string("not served by this fake"));
  }
  void close() override { close(1000, {}); }
  void close(std::uint16_t code, std::string) override {
    std::lock_guard lock(mutex_);
    close_code_ = code;
    changed_.notify_all();
  }
  void abort() override {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    changed_.notify_all();
  }

  //! The browser sends a message (once the relay reads).
  void deliver(std::string payload, bool text = true) { reader().first(Frame{text, std::move(payload)}); }
  //! The browser's stream ends: "" for a close frame, else a read error.
  void end(std::string error = {}) { reader().second(std::move(error)); }

  //! The first `count` messages sent to the browser, once there are that many.
  std::vector<std::string> wait_sent(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return sent_.size() >= count; })) << "sent " << sent_.size();
    return sent_;
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::optional<std::uint16_t> close_code() const {
    std::lock_guard lock(mutex_);
    return close_code_;
  }
  bool aborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
  }
  bool wait_aborted() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return aborted_; });
  }

  bool fail_sends_ = false;

 private:
  std::pair<std::function<void(Frame)>, std::function<void(std::string)>> reader() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return bool(on_frame_); })) << "the relay never read";
    return {on_frame_, on_end_};
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> sent_;
  std::function<void(Frame)> on_frame_;
  std::function<void(std::string)> on_end_;
  std::optional<std::uint16_t> close_code_;
  bool aborted_ = false;
  bool hold_sends_ = false;
  std::vector<std::function<void(bool)>> held_;
};

// --- fixture -------------------------------------------------------------------------------

class TargetRelayTest : public ::testing::Test {
 protected:
  TargetRelayTest() {
    limits_.identify_pause = 20ms;
  }

  RelayEnvironment environment() {
    return RelayEnvironment{[path = daemon_.path()](std::string, SocketDone done) { done(std::optional(path)); },
                            limits_, wakeup_};
  }
  //! The relay on a thread of its own; its outcome.
  std::future<AppResult<void>> start(std::string target_id = kTarget) {
    return std::async(std::launch::async, [this, target_id, environment = environment()] {
      return attach_websocket_inner(browser_, "SIM-UDID", target_id, environment);
    });
  }
  static std::string outcome(std::future<AppResult<void>>& relay) {
    if (relay.wait_for(kPatience) != std::future_status::ready) return "still running";
    auto result = relay.get();
    return result.ok() ? "ok" : result.error().message();
  }

  //! Identification: the relay's connection identifier.
  std::string identified(DaemonPeer& peer) {
    auto argument = peer.expect("_rpc_reportIdentifier:");
    EXPECT_EQ(keys_of(argument.get()), std::vector<std::string>{"WIRConnectionIdentifierKey"});
    return string_value(argument.get(), "WIRConnectionIdentifierKey").value_or("");
  }
  void expect_listing_request(DaemonPeer& peer, const std::string& connection) {
    auto argument = peer.expect("_rpc_forwardGetListing:");
    EXPECT_EQ(string_value(argument.get(), "WIRConnectionIdentifierKey"), connection);
    EXPECT_EQ(string_value(argument.get(), "WIRApplicationIdentifierKey"), kApp);
  }
  //! The webview indication, on then off, and the socket setup, after a claim.
  void expect_setup(DaemonPeer& peer, const std::string& connection) {
    for (bool on : {true, false}) {
      auto indicate = peer.expect("_rpc_forwardIndicateWebView:");
      EXPECT_EQ(uint_value(indicate.get(), "WIRPageIdentifierKey"), kPage);
      plist_t enabled = plist_dict_get_item(indicate.get(), "WIRIndicateEnabledKey");
      std::uint8_t flag = 2;
      if (enabled) plist_get_bool_val(enabled, &flag);
      EXPECT_EQ(flag, on ? 1 : 0);
    }
    auto setup = peer.expect("_rpc_forwardSocketSetup:");
    EXPECT_EQ(keys_of(setup.get()),
              (std::vector<std::string>{"WIRConnectionIdentifierKey", "WIRApplicationIdentifierKey", "WIRAutomaticallyPause",
                                        "WIRPageIdentifierKey", "WIRSenderKey"}));
    EXPECT_EQ(string_value(setup.get(), "WIRSenderKey"), connection);
    EXPECT_EQ(uint_value(setup.get(), "WIRPageIdentifierKey"), kPage);
  }
  //! The whole way to the relay loop with a free page: the connection identifier.
  std::string open(DaemonPeer& peer, std::string_view first_message = R"({"first":true})",
                   std::optional<std::string_view> arrives_as = std::nullopt) {
    const auto connection = identified(peer);
    expect_listing_request(peer, connection);
    peer.send("_rpc_applicationSentListing:", listing(kApp, {{kPage, std::nullopt}}));
    expect_setup(peer, connection);
    peer.send("_rpc_applicationSentData:", page_data(connection, first_message));
    EXPECT_EQ(browser_->wait_sent(1).front(), arrives_as.value_or(first_message));
    return connection;
  }

  //! The browser closes: forwardDidClose, and a normal end.
  void expect_browser_close_ends(DaemonPeer& peer, std::future<AppResult<void>>& relay) {
    browser_->end();
    peer.expect("_rpc_forwardDidClose:");
    EXPECT_EQ(outcome(relay), "ok");
  }

  RelayLimits limits_;
  std::shared_ptr<RelayWakeup> wakeup_ = std::make_shared<RelayWakeup>();
  FakeDaemon daemon_;
  std::shared_ptr<FakeBrowser> browser_ = std::make_shared<FakeBrowser>();
};

// --- the claim -----------------------------------------------------------------------------

TEST_F(TargetRelayTest, ReleasesEachOtherOwnerOnceUntilThePageIsItsOwn) {
  auto relay = start();
  auto peer = daemon_.accept();
  const auto connection = identified(peer);
  expect_listing_request(peer, connection);

  // Setup asks for the applications and the listing again; another app's listing changes nothing.
  peer.send("_rpc_reportSetup:", empty_dict());
  EXPECT_EQ(string_value(peer.expect("_rpc_getConnectedApplications:").get(), "WIRConnectionIdentifierKey"), connection);
  expect_listing_request(peer, connection);
  peer.send("_rpc_applicationSentListing:", listing("PID:99", {{kPage, "someone"}}));
  peer.send("_rpc_applicationDisconnected:", application("PID:99"));

  // Each other owner is released once, under its own identifier; a repeat only asks again.
  const std::pair<const char*, bool> steps[] = {{"owner-a", true}, {"owner-a", false}, {"owner-b", true}};
  for (const auto& [owner, released] : steps) {
    SCOPED_TRACE(owner);
    peer.send("_rpc_applicationSentListing:", listing(kApp, {{1, std::nullopt}, {kPage, owner}}));
    if (released) {
      auto close = peer.expect("_rpc_forwardDidClose:");
      EXPECT_EQ(string_value(close.get(), "WIRConnectionIdentifierKey"), owner);
      EXPECT_EQ(string_value(close.get(), "WIRSenderKey"), owner);
      EXPECT_EQ(string_value(close.get(), "WIRApplicationIdentifierKey"), kApp);
      EXPECT_EQ(uint_value(close.get(), "WIRPageIdentifierKey"), kPage);
    }
    expect_listing_request(peer, connection);
  }

  // The relay's own identifier counts as claimed.
  peer.send("_rpc_applicationSentListing:", listing(kApp, {{kPage, connection}}));
  expect_setup(peer, connection);
  peer.send("_rpc_applicationSentData:", page_data(connection, "ready"));
  EXPECT_EQ(browser_->wait_sent(1), std::vector<std::string>{"ready"});
  expect_browser_close_ends(peer, relay);
}

// A page message that arrives in pieces does not hold the browser's messages back, and none of
// its bytes are lost while the relay serves the browser between them.
TEST_F(TargetRelayTest, APartlyReadPageMessageWaitsWhileTheBrowserIsServed) {
  auto relay = start();
  auto peer = daemon_.accept();
  const auto connection = open(peer);
  const std::string large(300 * 1024, 'x');
  auto frame = encode_rpc_frame("_rpc_applicationSentData:", page_data(connection, large));
  ASSERT_TRUE(frame.ok());
  const std::span<const std::uint8_t> bytes(*frame);
  peer.send_bytes(bytes.first(3));
  browser_->deliver("one");
  EXPECT_TRUE(data_value(peer.expect("_rpc_forwardSocketData:").get(), "WIRSocketDataKey"));
  peer.send_bytes(bytes.subspan(3, 100 * 1024));
  browser_->deliver("two");
  EXPECT_TRUE(data_value(peer.expect("_rpc_forwardSocketData:").get(), "WIRSocketDataKey"));
  peer.send_bytes(bytes.subspan(3 + 100 * 1024));
  EXPECT_EQ(browser_->wait_sent(2).back(), large);
  expect_browser_close_ends(peer, relay);
}

// --- failures before the relay loop ----------------------------------------------------------

TEST_F(TargetRelayTest, FailuresBeforeTheRelayLoop) {
  limits_.claim = 300ms;
  limits_.acknowledgement = 300ms;
  struct Case {
    const char* name;
    std::function<void(DaemonPeer&, const std::string&)> script;  // after the first listing request
    std::string error;
  };
  const std::string timed_out = "Timed out preparing WebKit target PID:42/7 for inspection.";
  const std::vector<Case> cases = {
      {"nothing answers the claim", [](DaemonPeer&, const std::string&) {}, timed_out},
      {"owner never lets go",
       [](DaemonPeer& peer, const std::string&) {
         for (int i = 0; i < 3; ++i) peer.send("_rpc_applicationSentListing:", listing(kApp, {{kPage, "held"}}));
       },
       timed_out},
      {"page gone",
       [](DaemonPeer& peer, const std::string&) {
         peer.send("_rpc_applicationSentListing:", listing(kApp, {{1, std::nullopt}}));
       },
       "WebKit target PID:42/7 is no longer available."},
      {"application quits during the claim",
       [](DaemonPeer& peer, const std::string&) { peer.send("_rpc_applicationDisconnected:", application(kApp)); },
       "WebKit application PID:42 disconnected before inspection could start."},
      {"no acknowledgement",
       [](DaemonPeer& peer, const std::string& connection) {
         peer.send("_rpc_applicationSentListing:", listing(kApp, {{kPage, std::nullopt}}));
         // Data for another sender, or without data, is no acknowledgement.
         peer.send("_rpc_applicationSentData:", page_data("someone-else", "x"));
         std::vector<std::pair<std::string, Plist>> no_data;
         no_data.emplace_back("WIRDestinationKey", str(connection));
         peer.send("_rpc_applicationSentData:", dict(std::move(no_data)));
       },
       "WebKit target PID:42/7 did not acknowledge inspector socket setup."},
      {"application quits before acknowledging",
       [](DaemonPeer& peer, const std::string&) {
         peer.send("_rpc_applicationSentListing:", listing(kApp, {{kPage, std::nullopt}}));
         peer.send("_rpc_applicationDisconnected:", application("PID:99"));
         peer.send("_rpc_applicationDisconnected:", application(kApp));
       },
       "WebKit application PID:42 disconnected before inspection could start."},
      {"daemon hangs up inside a frame",
       [](DaemonPeer& peer, const std::string&) {
         peer.send_bytes(std::vector<std::uint8_t>{0, 0, 0, 9, 'b'});
         peer.close();
       },
       "Unable to read WebKit packet body: early eof"},
      {"announced length above the limit",
       [](DaemonPeer& peer, const std::string&) { peer.send_bytes(std::vector<std::uint8_t>{0x04, 0, 0, 1}); },
       "WebKit packet length 67108865 exceeds maximum 67108864."},
      {"not a property list",
       [](DaemonPeer& peer, const std::string&) { peer.send_bytes(std::vector<std::uint8_t>{0, 0, 0, 2, '{', '}'}); },
       "Unable to parse WebKit plist: not a binary or XML property list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    browser_ = std::make_shared<FakeBrowser>();
    auto relay = start();
    auto peer = daemon_.accept();
    const auto connection = identified(peer);
    expect_listing_request(peer, connection);
    c.script(peer, connection);
    EXPECT_EQ(outcome(relay), c.error);
    EXPECT_TRUE(browser_->sent().empty());
  }
}

TEST_F(TargetRelayTest, FailuresBeforeTheDaemonIsReached) {
  auto run = [&](std::string target_id, SocketFinder locate) {
    auto environment = this->environment();
    environment.locate = std::move(locate);
    auto result = attach_websocket_inner(browser_, "SIM-UDID", target_id, environment);
    return result.ok() ? std::string("ok") : result.error().message();
  };
  auto at = [](std::string path) {
    return [path](std::string, SocketDone done) { done(std::optional<std::string>(path)); };
  };
  EXPECT_EQ(run("zz-1", at(daemon_.path())), "Invalid WebKit target app id.");
  EXPECT_EQ(run("6869", at(daemon_.path())), "Invalid WebKit target id.");
  EXPECT_EQ(run(kTarget, [](std::string, SocketDone done) { done(std::optional<std::string>()); }),
            "No WebKit Remote Inspector socket was found for simulator SIM-UDID.");
  EXPECT_EQ(run(kTarget, [](std::string, SocketDone done) { done(AppError::native("Timed out listing webinspectord sockets.")); }),
            "Timed out listing webinspectord sockets.");
  const std::string missing = daemon_.path() + ".missing";
  EXPECT_THAT(run(kTarget, at(missing)),
              ::testing::StartsWith("Unable to connect to simulator webinspectord at " + missing + ": "));
  EXPECT_TRUE(browser_->sent().empty());
}

// --- the relay loop ------------------------------------------------------------------------

TEST_F(TargetRelayTest, RelaysBothWaysUntilTheBrowserCloses) {
  auto relay = start();
  auto peer = daemon_.accept();
  const auto connection = open(peer);

  // Browser messages, text and binary, go out unchanged and in order.
  browser_->deliver(R"({"id":1,"method":"Runtime.enable"})");
  browser_->deliver(std::string("\x00\xff\x01", 3), /*text=*/false);
  for (std::string expected : {std::string(R"({"id":1,"method":"Runtime.enable"})"), std::string("\x00\xff\x01", 3)}) {
    auto forwarded = peer.expect("_rpc_forwardSocketData:");
    EXPECT_EQ(keys_of(forwarded.get()),
              (std::vector<std::string>{"WIRConnectionIdentifierKey", "WIRApplicationIdentifierKey", "WIRPageIdentifierKey",
                                        "WIRSenderKey", "WIRSocketDataKey"}));
    EXPECT_EQ(string_value(forwarded.get(), "WIRSenderKey"), connection);
    auto payload = data_value(forwarded.get(), "WIRSocketDataKey");
    ASSERT_TRUE(payload);
    EXPECT_EQ(std::string(payload->begin(), payload->end()), expected);
  }

  // Page messages for the relay reach the browser (not UTF-8: empty); others are dropped. A page
  // that leaves the listing, or another application that quits, does not end the relay.
  peer.send("_rpc_applicationSentData:", page_data("someone-else", "not for us"));
  peer.send("_rpc_applicationSentData:", page_data(connection, "\xc3\x28"));
  peer.send("_rpc_applicationSentListing:", listing(kApp, {}));
  peer.send("_rpc_applicationDisconnected:", application("PID:99"));
  peer.send("_rpc_reportCurrentState:", empty_dict());
  peer.send("_rpc_applicationSentData:", page_data(connection, R"({"id":1,"result":{}})"));
  EXPECT_EQ(browser_->wait_sent(3), (std::vector<std::string>{R"({"first":true})", "", R"({"id":1,"result":{}})"}));

  // The browser's close: forwardDidClose, nothing to the browser, a normal end.
  browser_->end();
  auto close = peer.expect("_rpc_forwardDidClose:");
  EXPECT_EQ(string_value(close.get(), "WIRConnectionIdentifierKey"), connection);
  EXPECT_EQ(string_value(close.get(), "WIRSenderKey"), connection);
  EXPECT_EQ(outcome(relay), "ok");
  EXPECT_EQ(browser_->sent().size(), 3u);
  EXPECT_EQ(browser_->close_code(), std::nullopt);
  EXPECT_TRUE(peer.hung_up());
}

// A browser that does not keep up stops the reading of the daemon after 16 MiB; nothing is lost.
TEST_F(TargetRelayTest, ABrowserThatFallsBehindHoldsTheDaemonBack) {
  // A window of 1 MiB and messages of a sixteenth of it: the real window's shape, with far less
  // to move through a sanitizer build on a loaded machine (24 messages still fill the daemon's
  // socket while the relay does not read it).
  limits_.browser_send_window = std::size_t{1} << 20;
  auto relay = start();
  auto peer = daemon_.accept();
  const auto connection = open(peer);
  browser_->hold_sends();
  const std::string sixteenth(limits_.browser_send_window / 16, 'm');
  std::thread flood([&] {
    for (int i = 0; i < 24; ++i) peer.send("_rpc_applicationSentData:", page_data(connection, sixteenth));
  });
  EXPECT_GE(browser_->wait_sent(17).size(), 17u);
  // An absence: the stalled relay is given a while in which it must pass nothing more.
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(browser_->sent().size(), 18u);  // the first message, then the window of 16 and a frame read with it
  browser_->release_sends();
  EXPECT_EQ(browser_->wait_sent(25).size(), 25u);
  flood.join();
  expect_browser_close_ends(peer, relay);
}

TEST_F(TargetRelayTest, ADaemonThatStopsReadingEndsTheRelayInsteadOfQueueingWithoutEnd) {
  auto relay = start();
  auto peer = daemon_.accept();
  open(peer);
  // The daemon reads nothing while the browser sends more than the relay keeps waiting.
  const std::string mebibyte(1 << 20, 'b');
  for (int i = 0; i < 80; ++i) browser_->deliver(mebibyte);
  std::thread drain([&] { peer.drain_until_hung_up(); });
  EXPECT_EQ(outcome(relay), "WebSocket client error: more browser messages wait than the inspector daemon has taken");
  drain.join();
}

TEST_F(TargetRelayTest, AFirstPageMessageThatIsNotUtf8ArrivesEmpty) {
  auto relay = start();
  auto peer = daemon_.accept();
  open(peer, "\xff\xfe", "");
  wakeup_->stop();
  EXPECT_EQ(outcome(relay), "The service is stopping.");
}

TEST_F(TargetRelayTest, ItsOwnApplicationQuittingEndsWithACloseFrame) {
  auto relay = start();
  auto peer = daemon_.accept();
  const auto connection = open(peer);
  peer.send("_rpc_applicationDisconnected:", application(kApp));
  auto close = peer.expect("_rpc_forwardDidClose:");
  EXPECT_EQ(string_value(close.get(), "WIRConnectionIdentifierKey"), connection);
  EXPECT_EQ(outcome(relay), "ok");
  EXPECT_EQ(browser_->close_code(), 0);  // a close frame without code or reason
}

TEST_F(TargetRelayTest, BrowserAndDaemonFailuresEndTheRelayWithTheirCause) {
  {
    auto relay = start();
    auto peer = daemon_.accept();
    open(peer);
    browser_->end("connection reset by peer");
    EXPECT_EQ(outcome(relay), "WebSocket client error: connection reset by peer");
  }
  {
    browser_ = std::make_shared<FakeBrowser>();
    auto relay = start();
    auto peer = daemon_.accept();
    open(peer);
    peer.close();
    EXPECT_EQ(outcome(relay), "Unable to read WebKit packet header: early eof");
  }
  {
    browser_ = std::make_shared<FakeBrowser>();
    browser_->fail_sends_ = true;
    auto relay = start();
    auto peer = daemon_.accept();
    open(peer);
    EXPECT_EQ(outcome(relay), "WebSocket send failed: the connection is closed");
  }
}

// --- the relay set -------------------------------------------------------------------------

TEST(RelaySetTest, FailuresDropTheConnectionAndStopWakesEveryRelay) {
  FakeDaemon daemon;
  RelaySet relays([path = daemon.path()](std::string, SocketDone done) { done(std::optional(path)); });

  // A bad target id: the connection is dropped without a close frame.
  auto refused = std::make_shared<FakeBrowser>();
  relays.attach(refused, "SIM-UDID", "zz-1");
  EXPECT_TRUE(refused->wait_aborted());
  EXPECT_EQ(refused->close_code(), std::nullopt);

  // Two relays waiting in the claim (8 s deadline): the stop ends both at once.
  auto first = std::make_shared<FakeBrowser>();
  auto second = std::make_shared<FakeBrowser>();
  relays.attach(first, "SIM-UDID", kTarget);
  relays.attach(second, "SIM-UDID", kTarget);
  auto a = daemon.accept();
  auto b = daemon.accept();
  a.expect("_rpc_reportIdentifier:");
  b.expect("_rpc_reportIdentifier:");
  a.expect("_rpc_forwardGetListing:");
  b.expect("_rpc_forwardGetListing:");
  EXPECT_EQ(relays.running(), 2u);
  relays.stop();
  EXPECT_EQ(relays.running(), 0u);
  EXPECT_TRUE(first->aborted());
  EXPECT_TRUE(second->aborted());
  EXPECT_TRUE(a.hung_up());
  EXPECT_TRUE(b.hung_up());

  // After the stop a new connection is dropped at once.
  auto late = std::make_shared<FakeBrowser>();
  relays.attach(late, "SIM-UDID", kTarget);
  EXPECT_TRUE(late->aborted());
}

}  // namespace
}  // namespace kelmora::webkit
