/*
 * Covers the server side of a WebSocket handshake in two steps: deciding whether a request may be
 * upgraded, and building the 101 response. The decision yields nothing for a good request, or else
 * a status and a text for the client. The response carries a callback that receives the socket
 * later. Refusal cases start from one valid set of headers and spoil a single part, so each text
 * can be tied to its cause.
 */
#include "http/websocket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace kelmora::http {
namespace {

using ::testing::Optional;
using ::testing::Pair;

Request upgrade_request(std::vector<Headers::Field> fields, std::string method = "GET") {
  Request request;
  request.method = std::move(method);
  request.target = request.path = "/control";
  // Fields are added, not set, so two Connection lines reach the check as separate fields.
  for (auto& [name, value] : fields) request.headers.add(name, value);
  return request;
}

// The helpers below find fields by these exact spellings.
std::vector<Headers::Field> valid_fields() {
  return {{"Connection", "Upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

TEST(WebSocketUpgrade, AcceptsTheTokensWhereverTheyStand) {
  // The third request splits Connection over two fields, pads its token with a tab and a space,
  // and lists websocket second. The key "k" passes, so acceptance does not depend on the key's
  // length.
  const std::vector<std::vector<Headers::Field>> accepted = {
      valid_fields(),
      {{"connection", "keep-alive, Upgrade"}, {"upgrade", "WebSocket"}, {"sec-websocket-version", "13"},
       {"sec-websocket-key", "k"}},
      {{"Connection", "keep-alive"}, {"Connection", "\tupgrade "}, {"Upgrade", "h2c, websocket"},
       {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "k"}},
  };
  for (const auto& fields : accepted) {
    auto refusal = websocket_upgrade_refusal(upgrade_request(fields));
    // The message is evaluated only when the check fails, and then the refusal holds a value to
    // read.
    EXPECT_EQ(refusal, std::nullopt) << refusal->second;
  }
}

TEST(WebSocketUpgrade, RefusalNamesWhatIsWrong) {
  auto without = [](std::string_view name) {
    auto fields = valid_fields();
    std::erase_if(fields, [&](const Headers::Field& f) { return f.first == name; });
    return fields;
  };
  auto with = [](std::string_view name, std::string value) {
    auto fields = valid_fields();
    for (auto& f : fields)
      if (f.first == name) f.second = value;
    return fields;
  };
  const std::string no_upgrade = "The Connection header does not ask for an upgrade.";
  const std::string not_websocket = "The Upgrade header does not name websocket.";
  const std::string bad_version = "The Sec-WebSocket-Version header is not 13.";
  struct Case {
    Request request;
    int status;
    std::string text;
  };
  // The method is compared with case, so "get" is refused. Tokens must match whole: "upgrades"
  // fails, and "keep-alive upgrade" without a comma is one token. The version " 13" is refused
  // because of its leading space.
  const Case cases[] = {
      {upgrade_request(valid_fields(), "POST"), 405, "WebSocket upgrades must use GET."},
      {upgrade_request(valid_fields(), "get"), 405, "WebSocket upgrades must use GET."},
      {upgrade_request(without("Connection")), 400, no_upgrade},
      {upgrade_request(with("Connection", "keep-alive")), 400, no_upgrade},
      {upgrade_request(with("Connection", "upgrades")), 400, no_upgrade},
      {upgrade_request(with("Connection", "keep-alive upgrade")), 400, no_upgrade},
      {upgrade_request(without("Upgrade")), 400, not_websocket},
      {upgrade_request(with("Upgrade", "websocket2")), 400, not_websocket},
      {upgrade_request(without("Sec-WebSocket-Version")), 400, bad_version},
      {upgrade_request(with("Sec-WebSocket-Version", "8")), 400, bad_version},
      {upgrade_request(with("Sec-WebSocket-Version", " 13")), 400, bad_version},
      {upgrade_request(without("Sec-WebSocket-Key")), 400, "The Sec-WebSocket-Key header is missing."},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(websocket_upgrade_refusal(c.request), Optional(Pair(c.status, c.text)))
        << c.request.method << " " << ::testing::PrintToString(c.request.headers.fields());
  }
}

TEST(WebSocketUpgrade, AcceptSwitchesProtocolsAndHandsOverTheConnection) {
  int opened = 0;
  Response response = websocket_accept([&](std::shared_ptr<WebSocket> socket) {
    ++opened;
    EXPECT_EQ(socket, nullptr);
  });
  EXPECT_EQ(response.status, 101);
  EXPECT_TRUE(response.body.empty());
  // Stops the test here on a null callback, since the next steps dereference it.
  ASSERT_NE(response.upgrade, nullptr);
  EXPECT_EQ(opened, 0);  // only once the server has switched protocols
  (*response.upgrade)(nullptr);
  // The callback passes its argument straight on, so a null socket is enough to show the handover.
  EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace kelmora::http
