#include "watchdog/health_watchdog.hpp"

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "watchdog/scripted_listener.hpp"

namespace kelmora::watchdog {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedListener;

constexpr std::uint64_t beat = 1'000'000;
const HealthWatchdogTiming fast{0ms, 10ms, 100ms};
const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
const std::string unauthorized = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";

HeartbeatCell heartbeat_at(std::uint64_t secs) { return std::make_shared<std::atomic<std::uint64_t>>(secs); }

[[noreturn]] void wait_forever() {
  while (true) std::this_thread::sleep_for(1h);
}

// Each check reads the clock once before its probe; the returned ages are scripted per check
// and the check number goes to standard error so a test can tell how far the watchdog got.
std::function<std::uint64_t()> scripted_ages(std::function<std::uint64_t(int)> age_at_check) {
  auto checks = std::make_shared<int>(0);
  return [checks, age_at_check] {
    int check = ++*checks;
    std::fprintf(stderr, "check %d\n", check);
    return beat + age_at_check(check);
  };
}

class HealthWatchdogDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(HealthWatchdogDeathTest, UnansweredProbesEndTheProcessAfterThreeChecks) {
  ScriptedListener silent({});
  // A clock behind the heartbeat reads as age 0, never as a huge age.
  EXPECT_EXIT(
      {
        auto watchdog = start_server_health_watchdog(silent.address(), heartbeat_at(beat), std::nullopt, fast,
                                                     [] { return beat - 100; });
        wait_forever();
      },
      ::testing::ExitedWithCode(75),
      "KelMora server health watchdog failed \\(heartbeat_failures=0, http_probe_failures=3, heartbeat_age=0s, "
      "http_health_ok=false\\); restarting server process\\.\n");
}

TEST_F(HealthWatchdogDeathTest, AStoppedWatchdogNeverEndsTheProcess) {
  // Every probe fails: running on, the watchdog would exit 75 after three checks. Stopped in the
  // middle of its rounds, it returns and the join finishes.
  ScriptedListener silent({});
  EXPECT_EXIT(
      {
        auto watchdog = start_server_health_watchdog(silent.address(), heartbeat_at(beat), std::nullopt, fast,
                                                     scripted_ages([](int) { return 0; }));
        std::this_thread::sleep_for(fast.initial_sleep + fast.interval);
        watchdog.request_stop();
        watchdog.join();
        std::this_thread::sleep_for(4 * (fast.interval + fast.probe_limit));
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HealthWatchdogDeathTest, StaleHeartbeatEndsTheProcessAfterTwelveChecks) {
  ScriptedListener healthy({ok});
  net::SocketAddress any{net::IpAddress(), healthy.address().port};
  EXPECT_EXIT(
      {
        auto watchdog = start_server_health_watchdog(any, heartbeat_at(beat), std::nullopt, fast,
                                                     scripted_ages([](int) { return 61; }));
        wait_forever();
      },
      ::testing::ExitedWithCode(75),
      "check 12\nKelMora server health watchdog failed \\(heartbeat_failures=12, http_probe_failures=0, "
      "heartbeat_age=61s, http_health_ok=true\\)");
}

TEST_F(HealthWatchdogDeathTest, FreshHeartbeatResetsTheStaleCount) {
  ScriptedListener healthy({ok});
  // Eleven stale checks, one at exactly 60 s (not stale), then stale again: the watchdog must
  // survive check 12 and give up only at check 24.
  EXPECT_EXIT(
      {
        auto watchdog = start_server_health_watchdog(healthy.address(), heartbeat_at(beat), std::nullopt, fast,
                                                     scripted_ages([](int check) { return check < 12 ? 61 : check == 12 ? 60 : 62; }));
        wait_forever();
      },
      ::testing::ExitedWithCode(75), "check 24\nKelMora server health watchdog failed \\(heartbeat_failures=12, "
                                     "http_probe_failures=0, heartbeat_age=62s");
}

TEST_F(HealthWatchdogDeathTest, AnsweredProbeResetsTheFailureCount) {
  ScriptedListener flaky({ok, unauthorized, unauthorized, ok, unauthorized});
  EXPECT_EXIT(
      {
        auto watchdog = start_server_health_watchdog(flaky.address(), heartbeat_at(beat), std::nullopt, fast,
                                                     scripted_ages([](int) { return 0; }));
        wait_forever();
      },
      ::testing::ExitedWithCode(75),
      "check 7\nKelMora server health watchdog failed \\(heartbeat_failures=0, http_probe_failures=3, "
      "heartbeat_age=0s, http_health_ok=false\\)");
}

TEST_F(HealthWatchdogDeathTest, ProbeCarriesTheAccessToken) {
  // Only requests with the token are answered with 200: every probe succeeds, so the watchdog
  // ends through the stale heartbeat alone.
  ScriptedListener guarded({ok}, "\r\nx-kelmora-token: secret\r\n");
  EXPECT_EXIT(
      {
        auto watchdog = start_server_health_watchdog(guarded.address(), heartbeat_at(beat), "secret", fast,
                                                     scripted_ages([](int) { return 61; }));
        wait_forever();
      },
      ::testing::ExitedWithCode(75), "heartbeat_failures=12, http_probe_failures=0, heartbeat_age=61s");
}

}  // namespace
}  // namespace kelmora::watchdog
