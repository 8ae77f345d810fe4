/*
 * Checks how ICE settings become two forms: the server list for a peer connection, read from
 * environment variables, and the URLs webrtcbin takes, where user name and credential sit inside
 * each TURN URL. The second form is tested by passing server entries straight to the converter.
 * URLs it cannot use come back with a reason.
 */
#include "transport/webrtc/ice_settings.hpp"

#include <gtest/gtest.h>

#include "support/scoped_settings.hpp"

namespace kelmora::transport::webrtc {
namespace {

TEST(IceSettings, PeerConnectionFormAndPolicy) {
  {
    testing::ScopedSettings settings(env::Snapshot{{"KELMORA_WEBRTC_ICE_SERVERS", " stun:127.0.0.1:3478 ,, turn:127.0.0.1:3478 ,"},
                                      {"KELMORA_WEBRTC_ICE_USERNAME", "   "},
                                      {"KELMORA_WEBRTC_ICE_CREDENTIAL", " s3cret "},
                                      {"KELMORA_WEBRTC_ICE_TRANSPORT_POLICY", " ReLaY "}});
    // Both URLs land in one server and empty list items vanish. The blank user name becomes empty,
    // but the credential keeps its spaces, since trimming would change the secret.
    EXPECT_EQ(ice_servers(), (std::vector<PeerIceServer>{{{"stun:127.0.0.1:3478", "turn:127.0.0.1:3478"}, "", " s3cret "}}));
    EXPECT_EQ(ice_transport_policy(), IceTransportPolicy::relay);
  }
  testing::ScopedSettings settings(env::Snapshot{{"KELMORA_WEBRTC_ICE_TRANSPORT_POLICY", "relayed"}});
  // A value that merely starts with "relay" does not count and falls back to `all`.
  EXPECT_EQ(ice_transport_policy(), IceTransportPolicy::all);
}

TEST(IceSettings, WebRtcBinForm) {
  auto converted = webrtcbin_ice_servers({{{"stun:127.0.0.1:3478", "stun:127.0.0.2", "turn:127.0.0.1:3478?transport=udp",
                                            "TURNS:[::1]:5350?transport=TCP", "turn:127.0.0.1", "stuns:127.0.0.1",
                                            "http://127.0.0.1", "turn:127.0.0.1:99999", "turn:127.0.0.1?foo=bar"},
                                           "us er@x:y",
                                           "p%ss/w:rd+é"}});
  EXPECT_EQ(converted.stun_server, "stun://127.0.0.1:3478");
  // Separators inside the name or credential are percent-encoded, so the only bare ':' and '@' are
  // the URL's own; é is two UTF-8 bytes and gives two escapes.
  const std::string userinfo = "us%20er%40x%3Ay:p%25ss%2Fw%3Ard%2B%C3%A9@";
  EXPECT_EQ(converted.turn_servers,
            (std::vector<std::string>{"turn://" + userinfo + "127.0.0.1:3478?transport=udp", "turns://" + userinfo + "[::1]:5350?transport=tcp",
                                      "turn://" + userinfo + "127.0.0.1:3478"}));
  std::vector<std::string> dropped;
  for (const auto& d : converted.dropped) dropped.push_back(d.url + " | " + d.reason);
  // With one STUN and three TURN URLs accepted, these five account for all nine inputs, in input
  // order.
  EXPECT_EQ(dropped, (std::vector<std::string>{"stun:127.0.0.2 | only one STUN server is used",
                                               "stuns:127.0.0.1 | stuns is not supported",
                                               "http://127.0.0.1 | not a STUN or TURN URL",
                                               "turn:127.0.0.1:99999 | unreadable port",
                                               "turn:127.0.0.1?foo=bar | unsupported URL parameters"}));

  // TURN needs both a user name and a credential; the default port applies without one.
  auto anonymous = webrtcbin_ice_servers({{{"turn:127.0.0.1", "stun:[::1]"}, "user", ""}});
  // The STUN URL is kept although the TURN URL of the same entry is dropped for its empty
  // credential.
  EXPECT_EQ(anonymous.stun_server, "stun://[::1]:3478");
  EXPECT_TRUE(anonymous.turn_servers.empty());
  ASSERT_EQ(anonymous.dropped.size(), 1u);
  EXPECT_EQ(anonymous.dropped[0].reason, "a TURN server needs a username and a credential");
}

}  // namespace
}  // namespace kelmora::transport::webrtc
