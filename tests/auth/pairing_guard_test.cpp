/*
 * Drives the pairing guard with a hand-moved clock to pin down its two limits: a one-minute
 * lock-out per peer and a lifetime total that retires the code. Tests report failures directly or
 * through attempt(), which takes the comparison as a callback, then ask admit() or
 * code_invalidated() for the result. Time passes just when a test changes now, so the limits can
 * be probed to the second without sleeping.
 */
#include "auth/pairing_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kelmora::auth {
namespace {

using namespace std::chrono_literals;

class PairingGuardTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{};
  // The clock callback reads now through this, so advancing now moves the guard's time without
  // rebuilding it.
  PairingGuard guard{[this] { return now; }};
  net::IpAddress peer = *net::IpAddress::parse("192.168.1.50");
  net::IpAddress other = *net::IpAddress::parse("192.168.1.51");

  void fail(const net::IpAddress& from, int times) {
    for (int i = 0; i < times; ++i) guard.record_failure(from);
  }
};

TEST_F(PairingGuardTest, EveryLoopbackAddressIsOnePeer) {
  // One failure from each of five loopback forms: the local peer is locked out as a whole.
  for (const char* text : {"127.0.0.1", "127.0.0.2", "127.1.2.3", "::1", "::ffff:127.0.0.9"})
    guard.record_failure(*net::IpAddress::parse(text));
  for (const char* text : {"127.0.0.1", "127.255.255.254", "::1", "::ffff:127.0.0.1"})
    EXPECT_FALSE(guard.admit(*net::IpAddress::parse(text))) << text;
  EXPECT_TRUE(guard.admit(peer));
  EXPECT_TRUE(guard.admit(*net::IpAddress::parse("::ffff:192.168.1.50")));
}

TEST_F(PairingGuardTest, FiveFailuresWithinAMinuteLockThePeerOutForAMinute) {
  fail(peer, 4);
  EXPECT_TRUE(guard.admit(peer));
  fail(peer, 1);
  EXPECT_FALSE(guard.admit(peer));
  EXPECT_TRUE(guard.admit(other));

  // Probes both sides of the limit: still locked at 59 s, admitted at exactly 60 s.
  now += 59s;
  EXPECT_FALSE(guard.admit(peer));
  now += 1s;
  EXPECT_TRUE(guard.admit(peer));

  // The count starts afresh after a lock-out.
  fail(peer, 4);
  EXPECT_TRUE(guard.admit(peer));
}

TEST_F(PairingGuardTest, OnlyFailuresInsideTheLastMinuteCount) {
  for (int i = 0; i < 4; ++i) {
    guard.record_failure(peer);  // at 0, 10, 20, 30 s
    now += 10s;
  }
  // Moves the clock on from 40 s. With the next failure the window holds those at 10, 20, 30 and
  // 65 s, four in all and one short of a lock-out.
  now = std::chrono::steady_clock::time_point{} + 65s;  // the one at 0 s has expired
  fail(peer, 1);
  EXPECT_TRUE(guard.admit(peer));
  now += 1s;  // 10, 20, 30, 65, 66: five within a minute
  fail(peer, 1);
  EXPECT_FALSE(guard.admit(peer));
}

TEST_F(PairingGuardTest, FiftyFailuresInTotalInvalidateTheCode) {
  // Spread over many peers and over time, so no single peer is locked out.
  for (int i = 0; i < 49; ++i) {
    guard.record_failure(net::IpAddress::v4({10, 0, static_cast<std::uint8_t>(i / 4), static_cast<std::uint8_t>(i)}));
    now += 30s;
  }
  EXPECT_FALSE(guard.code_invalidated());
  EXPECT_EQ(guard.attempt(peer, [] { return true; }), PairingGuard::Outcome::Matched);

  guard.record_failure(other);
  EXPECT_TRUE(guard.code_invalidated());
  bool compared = false;
  // The callback would report a match if it ran, so Refused with compared still false shows that
  // the guard answers without comparing.
  EXPECT_EQ(guard.attempt(peer, [&] { return compared = true; }), PairingGuard::Outcome::Refused);
  EXPECT_FALSE(compared);
  EXPECT_TRUE(guard.admit(peer));  // still answered 401, not 429

  // Unlike a peer's lock-out, the invalidation does not run out with time.
  now += 24h;
  EXPECT_TRUE(guard.code_invalidated());
}

TEST_F(PairingGuardTest, AttemptComparesCountsAndRefusesLockedPeers) {
  EXPECT_EQ(guard.attempt(peer, [] { return true; }), PairingGuard::Outcome::Matched);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(guard.attempt(peer, [] { return false; }), PairingGuard::Outcome::Refused);

  bool compared = false;
  EXPECT_EQ(guard.attempt(peer, [&] { return compared = true; }), PairingGuard::Outcome::TooManyAttempts);
  EXPECT_FALSE(compared);
  EXPECT_EQ(guard.attempt(other, [] { return true; }), PairingGuard::Outcome::Matched);
}

TEST_F(PairingGuardTest, ConcurrentAttemptsFromOnePeerGetOnlyFiveComparisons) {
  std::atomic<int> comparisons{0}, refused{0}, limited{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // Checking the limit and counting the failure in separate steps could let several threads
        // compare before the fifth failure was recorded; a total of exactly five rules that out.
        auto outcome = guard.attempt(peer, [&] {
          ++comparisons;
          return false;
        });
        (outcome == PairingGuard::Outcome::Refused ? refused : limited)++;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(comparisons.load(), 5);
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(limited.load(), 8 * 25 - 5);
}

}  // namespace
}  // namespace kelmora::auth
