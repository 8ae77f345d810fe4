#pragma once
// A plain thread that ends the process with the restart status when the service stops
// answering its health route or its heartbeat stops moving. It runs outside the
// asynchronous runtime, so a stuck runtime cannot stop it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "net/ip_address.hpp"

namespace kelmora::watchdog {

//! Unix time in whole seconds, written every second by the server's heartbeat task and read
//! by the watchdog; relaxed loads and stores suffice.
using HeartbeatCell = std::shared_ptr<std::atomic<std::uint64_t>>;

struct HealthWatchdogTiming {
  //! Before the first round.
  std::chrono::milliseconds initial_sleep{15000};
  //! Before each check.
  std::chrono::milliseconds interval{5000};
  //! Connect, write and read limit of each probe.
  std::chrono::milliseconds probe_limit{3000};
};

//! The timing above, or, when the test setting `KELMORA_TEST_HEALTH_WATCHDOG_MS` holds a whole
//! number of milliseconds from 1 to 60000, that span for the first wait and every interval
//! (tests that outlast three probes then take seconds, not half a minute); the probe's own limit
//! stays.
HealthWatchdogTiming health_watchdog_timing();

//! Heartbeats this old (seconds) or older count as stale.
inline constexpr std::uint64_t stale_heartbeat_age_secs = 61;
//! The watchdog gives up when the consecutive stale count exceeds this.
inline constexpr std::uint64_t stale_heartbeat_tolerance = 11;
//! ... or when this many consecutive probes fail.
inline constexpr std::uint64_t probe_failure_limit = 3;

//! One health check within a limit: true when the service answered it as healthy.
using HealthProbe = std::function<bool(std::chrono::milliseconds limit)>;

//! Starts the watchdog thread with `probe` as the check of each round (otherwise as below).
[[nodiscard]] std::jthread start_server_health_watchdog(HealthProbe probe, HeartbeatCell heartbeat,
                                                        HealthWatchdogTiming timing = {},
                                                        std::function<std::uint64_t()> now_secs = {});

//! Starts the watchdog thread; its owner stops it by requesting a stop (a probe under way is
//! finished first and then counts for nothing) and joins it. After `initial_sleep` it checks
//! every `interval`: the heartbeat age (`now_secs()` minus the cell, 0 when the clock is behind
//! the cell) and one `http_health_probe` of `listen` (an unspecified address is probed at the
//! loopback address of its family), sending `access_token` when given. It prints its counters
//! and exits with status 75 once the stale count exceeds 11 or 3 probes in a row fail.
//! `now_secs` defaults to the system clock; `heartbeat` must not be null. Throws
//! std::system_error when no thread can be started.
[[nodiscard]] std::jthread start_server_health_watchdog(net::SocketAddress listen, HeartbeatCell heartbeat,
                                                        std::optional<std::string> access_token,
                                                        HealthWatchdogTiming timing = {},
                                                        std::function<std::uint64_t()> now_secs = {});

}  // namespace kelmora::watchdog
