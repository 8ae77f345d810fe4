/*
 * Tests the relay that passes WebSocket messages between a browser and a DevTools endpoint, along
 * with its origin and message conversion helpers. Scripted sockets hold each read and send open
 * until the test completes it, so the order of steps is under the test's control. The fixture
 * records the relay's outcome and how often it was reported. The tests check that one message is
 * in flight at a time and that the relay ends once, whichever side causes it.
 */
#include "devtools/io/websocket_relay.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmora::devtools {
namespace {

using Message = http::WebSocket::Message;
using Kind = Message::Kind;
using Received = error::Result<std::optional<Message>, std::string>;
using SendOutcome = error::Result<void, std::string>;

// The scheme becomes http or https and the rest is copied up to the first slash, question mark or
// hash, keeping case and user information. An empty host, an upper-case scheme or a leading space
// gives no origin.
TEST(UpstreamWebSocketOrigin, IsTheUpstreamsOwnOriginAsWritten) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"ws://127.0.0.1:8081/inspector/debug?device=0&page=1", "http://127.0.0.1:8081"},
      {"wss://[::1]:9229/abc", "https://[::1]:9229"},
      {"ws://127.0.0.1:9222", "http://127.0.0.1:9222"},
      {"ws:///devtools/page/1", std::nullopt},
      {"WS://127.0.0.1:9222/x", std::nullopt},
      {"ws://Local.Host:80?x=1", "http://Local.Host:80"},
      {"ws://user@127.0.0.1:9222#frag", "http://user@127.0.0.1:9222"},
      {"ws://", std::nullopt},
      {"http://127.0.0.1:9222/x", std::nullopt},
      {" ws://127.0.0.1:9222/x", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(upstream_websocket_origin(url), origin) << url;
}

TEST(RelayMessageConversion, KeepsKindAndBytesAndDropsTheClose) {
  // The length is passed explicitly because the bytes start with a NUL, which would otherwise end
  // the string at once.
  const std::string bytes("\x00\xff\x80 text\r\n", 10);
  for (Kind kind : {Kind::Text, Kind::Binary, Kind::Ping, Kind::Pong}) {
    for (auto convert : {&to_upstream_message, &to_downstream_message}) {
      auto sent = convert(Message{kind, bytes});
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(sent->kind, kind);
      EXPECT_EQ(sent->data, bytes);
    }
  }
  // An empty optional stands for the close of a socket, and it converts to no message.
  EXPECT_FALSE(to_upstream_message(std::nullopt).has_value());
  EXPECT_FALSE(to_downstream_message(std::nullopt).has_value());
}

// A socket whose reads and sends complete when the test says so.
class RelayScriptedSocket final : public http::WebSocket {
 public:
  // Goes through send_message, so a text send is recorded and falls under the same
  // one-send-at-a-time check.
  void send_text(std::string text, std::function<void(bool)> sent) override {
    send_message(Message{Kind::Text, std::move(text)}, [sent](SendOutcome r) {
      if (sent) sent(r.ok());
    });
  }
  // The relay has to ask for messages one by one; continuous reading would remove its control over
  // when each side is read, so a call here fails the test.
  void start_reading(std::function<void(Frame)>, std::function<void(std::string)>) override { ADD_FAILURE(); }
  void read_message(ReadDone done) override {
    EXPECT_FALSE(reader) << "a second read while one is outstanding";
    ++reads;
    reader = std::move(done);
  }
  void send_message(Message message, SendDone done) override {
    EXPECT_FALSE(sending) << "a second send while one is outstanding";
    sent.push_back(std::move(message));
    sending = std::move(done);
  }
  void close() override { ++closes; }
  void close(std::uint16_t, std::string) override { ++closes; }
  void abort() override { ++aborts; }

  void deliver(Received received) {
    ASSERT_TRUE(reader) << "no read outstanding";
    // The slot is emptied before the handler runs, because the handler may start the next read at
    // once. Otherwise read_message would take the finished read for one still outstanding.
    std::exchange(reader, {})(std::move(received));
  }
  void finish_send(SendOutcome outcome = {}) {
    ASSERT_TRUE(sending) << "no send outstanding";
    std::exchange(sending, {})(std::move(outcome));
  }

  ReadDone reader;
  SendDone sending;
  std::vector<Message> sent;
  int reads = 0;
  int closes = 0;
  int aborts = 0;
};

struct RelayFixture : ::testing::Test {
  void start() {
    // Counting the calls as well as keeping the outcome lets a test notice a second report.
    relay_websocket_messages(browser, upstream, [this](SendOutcome outcome) {
      ++ends;
      result.emplace(std::move(outcome));
    });
  }
  std::shared_ptr<RelayScriptedSocket> browser = std::make_shared<RelayScriptedSocket>();
  std::shared_ptr<RelayScriptedSocket> upstream = std::make_shared<RelayScriptedSocket>();
  std::optional<SendOutcome> result;
  int ends = 0;
};

// Both sides are read from the start, but sends in the two directions share one turn. A message
// arriving during a send is held, and its side is not read again until that message has been
// written.
TEST_F(RelayFixture, ForwardsOneMessageAtATimeWithoutGivingUpAnOutstandingRead) {
  start();
  ASSERT_TRUE(browser->reader && upstream->reader);

  browser->deliver(std::optional<Message>(Message{Kind::Text, R"({"id":1, "method":"Runtime.evaluate"})"}));
  ASSERT_EQ(upstream->sent.size(), 1u);
  EXPECT_EQ(upstream->sent[0].kind, Kind::Text);
  EXPECT_EQ(upstream->sent[0].data, R"({"id":1, "method":"Runtime.evaluate"})");
  // The browser is not read again before its message is written; the upstream's read stays.
  EXPECT_FALSE(browser->reader);
  EXPECT_TRUE(upstream->reader);

  // What the upstream delivers meanwhile waits for the send.
  upstream->deliver(std::optional<Message>(Message{Kind::Pong, "up"}));
  EXPECT_TRUE(browser->sent.empty());
  upstream->finish_send();
  ASSERT_EQ(browser->sent.size(), 1u);
  EXPECT_EQ(browser->sent[0].kind, Kind::Pong);
  EXPECT_EQ(browser->sent[0].data, "up");
  // The browser's first message is through, yet its next read waits as well, because the held
  // upstream message is now being sent.
  EXPECT_FALSE(browser->reader);
  EXPECT_FALSE(upstream->reader);

  browser->finish_send();
  EXPECT_TRUE(browser->reader && upstream->reader);
  // Each side has had its first read and one renewal; a read that stayed outstanding was not
  // issued twice.
  EXPECT_EQ(browser->reads, 2);
  EXPECT_EQ(upstream->reads, 2);

  upstream->deliver(std::optional<Message>(Message{Kind::Binary, std::string("\x00\x01", 2)}));
  ASSERT_EQ(browser->sent.size(), 2u);
  EXPECT_EQ(browser->sent[1].kind, Kind::Binary);
  EXPECT_EQ(browser->sent[1].data, std::string("\x00\x01", 2));
  EXPECT_FALSE(result.has_value());

  browser->finish_send();
  // The close of one side is an ordinary end, so the outcome is success.
  browser->deliver(std::optional<Message>());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
  upstream->deliver(std::optional<Message>());  // the read that was still outstanding
  EXPECT_EQ(ends, 1);
}

// One way for the relay to end: act drives the two sockets up to that point, and error holds the
// full text expected in the outcome.
struct EndCase {
  const char* name;
  std::function<void(RelayScriptedSocket& browser, RelayScriptedSocket& upstream)> act;
  std::optional<std::string> error;  // none: success
};

TEST_F(RelayFixture, EachEndDropsBothSocketsOnceWithItsText) {
  const Message ping{Kind::Ping, "p"};
  const std::vector<EndCase> cases = {
      {"browser closes", [](auto& b, auto&) { b.deliver(std::optional<Message>()); }, std::nullopt},
      {"upstream closes", [](auto&, auto& u) { u.deliver(std::optional<Message>()); }, std::nullopt},
      {"browser read fails", [](auto& b, auto&) { b.deliver(std::string("reset by peer")); },
       "Browser WebSocket error: reset by peer"},
      {"upstream read fails", [](auto&, auto& u) { u.deliver(std::string("bad frame")); },
       "DevTools WebSocket error: bad frame"},
      {"send upstream fails",
       [ping](auto& b, auto& u) {
         // The delivered message puts a send in flight on the other socket, which the next line
         // then makes fail.
         b.deliver(std::optional<Message>(ping));
         u.finish_send(std::string("broken pipe"));
       },
       "Unable to forward browser message to DevTools: broken pipe"},
      {"send to the browser fails",
       [ping](auto& b, auto& u) {
         u.deliver(std::optional<Message>(ping));
         b.finish_send(std::string("closing"));
       },
       "Unable to forward DevTools message to browser: closing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay is started on whatever the fixture holds, so each case needs a new pair, with the
    // outcome and count cleared, before start().
    browser = std::make_shared<RelayScriptedSocket>();
    upstream = std::make_shared<RelayScriptedSocket>();
    result.reset();
    ends = 0;
    start();
    c.act(*browser, *upstream);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(ends, 1);
    if (c.error) {
      ASSERT_FALSE(result->ok());
      EXPECT_EQ(result->error(), *c.error);
    } else {
      EXPECT_TRUE(result->ok());
    }
    // Both sockets are aborted exactly once and neither is closed, even when the end was an
    // orderly close by one side.
    EXPECT_EQ(browser->aborts, 1);
    EXPECT_EQ(upstream->aborts, 1);
    EXPECT_EQ(browser->closes + upstream->closes, 0);
    // The read still outstanding on the other side finds the relay over.
    for (auto* side : {browser.get(), upstream.get()})
      if (side->reader) side->deliver(std::optional<Message>(Message{Kind::Text, "late"}));
    EXPECT_EQ(ends, 1);
    // A message that arrives after the end must be discarded, not forwarded.
    for (auto* side : {browser.get(), upstream.get()})
      for (const auto& m : side->sent) EXPECT_NE(m.data, "late");
  }
}

}  // namespace
}  // namespace kelmora::devtools
