/*
 * Runs the HTTP health probe against a scripted loopback listener and checks both sides of the
 * exchange: the verdict drawn from the start of the reply, and the exact bytes the listener
 * recorded as the request.
 */
#include "watchdog/health_probe.hpp"

#include <gtest/gtest.h>

#include "watchdog/scripted_listener.hpp"

namespace kelmora::watchdog {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedListener;

TEST(HealthProbeTest, SucceedsOnlyOnACompleteStatus200Answer) {
  struct Case {
    std::string reply;
    bool healthy;
  };
  // The first 13 bytes decide: the version, the code 200 and the space after it. Headers and body
  // are not needed, and an HTTP/1.0 reply fails even with status 200.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", true},
      {"HTTP/1.1 200 ", true},
      {"HTTP/1.1 200", false},  // the 12 bytes of the status alone are not enough
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\n\r\n", false},
      {"", false},  // closed without an answer
  };
  for (const auto& c : cases) {
    ScriptedListener listener({c.reply});
    EXPECT_EQ(http_health_probe(listener.address(), 2s), c.healthy) << "'" << c.reply << "'";
  }
}

TEST(HealthProbeTest, SendsTheHealthRequestWithTheTokenWhenGiven) {
  // One scripted reply serves both probes below.
  ScriptedListener listener({"HTTP/1.1 200 OK\r\n\r\n"});
  ASSERT_TRUE(http_health_probe(listener.address(), 2s));
  ASSERT_TRUE(http_health_probe(listener.address(), 2s, "tok-123"));
  auto requests = listener.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // The lines add up to 26 + 17 + 19 bytes, plus 2 for the blank line.
  EXPECT_EQ(requests[0].size(), 64u);
  EXPECT_EQ(requests[1],
            "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kelmora-token: tok-123\r\nConnection: close\r\n\r\n");
}

// The bad token costs only its header; the request is still sent, identical to one without a
// token.
TEST(HealthProbeTest, TokenWithLineBreakIsLeftOut) {
  ScriptedListener listener({"HTTP/1.1 200 OK\r\n\r\n"});
  http_health_probe(listener.address(), 2s, "a\r\nx-evil: 1");
  auto requests = listener.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST(HealthProbeTest, FailsWithoutAnAnsweringService) {
  EXPECT_FALSE(http_health_probe(testing::unused_loopback_address(), 2s));
  // Connected but never answered: the read limit ends the probe.
  ScriptedListener silent({});
  // An empty script keeps the connection open without a reply, whereas the empty reply string
  // above closes it. The short limit keeps this wait brief.
  EXPECT_FALSE(http_health_probe(silent.address(), 100ms));
}

}  // namespace
}  // namespace kelmora::watchdog
