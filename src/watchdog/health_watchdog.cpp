/*
 * Runs a loop on its own thread that checks a heartbeat time and a health probe each round, and
 * ends the process for a restart when either has failed too many rounds in a row. The address form
 * wraps the HTTP probe in a function and hands it to the general form, which starts the thread.
 * The heartbeat cell is shared with its writer, while the counters belong to the loop alone. Waits
 * end early on a stop request.
 */
#include "watchdog/health_watchdog.hpp"

#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "env/settings.hpp"
#include "text/ascii.hpp"
#include "watchdog/health_probe.hpp"
#include "watchdog/restart_exit.hpp"

namespace kelmora::watchdog {
namespace {

std::uint64_t system_unix_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

net::SocketAddress probe_address(net::SocketAddress listen) {
  if (listen.ip.is_unspecified())
    listen.ip = listen.ip.is_v4() ? net::IpAddress::loopback_v4()
                                  : net::IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return listen;
}

// Sleeps for `span`; false when a stop was requested meanwhile.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds span) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  // The predicate is constantly false, so the wait itself reports nothing; the stop token tells a
  // stop from a span that ran out.
  return !never.wait_for(lock, stop, span, [] { return false; }) && !stop.stop_requested();
}

void watch(std::stop_token stop, HealthProbe probe, HeartbeatCell heartbeat, HealthWatchdogTiming timing,
           std::function<std::uint64_t()> now_secs) {
  if (!sleep_unless_stopped(stop, timing.initial_sleep)) return;
  std::uint64_t stale_count = 0;
  std::uint64_t probe_failures = 0;
  // Declared outside the loop, like the other values, so that the final message can report the
  // round that failed.
  std::uint64_t age = 0;
  bool probe_ok = false;
  while (true) {
    if (!sleep_unless_stopped(stop, timing.interval)) return;
    std::uint64_t now = now_secs();
    std::uint64_t beat = heartbeat->load(std::memory_order_relaxed);
    // A heartbeat ahead of the clock gives 0; the unsigned subtraction would otherwise wrap to a
    // huge age.
    age = now > beat ? now - beat : 0;
    probe_ok = probe(timing.probe_limit);
    // A service that is stopping no longer answers: that is no reason to restart it.
    if (stop.stop_requested()) return;
    // An age of 60 resets the count and 61 adds one, so a single fresh heartbeat clears earlier
    // stale rounds. Probe failures work the same way.
    stale_count = age < stale_heartbeat_age_secs ? 0 : stale_count + 1;
    probe_failures = probe_ok ? 0 : probe_failures + 1;
    // The two limits compare differently: the 12th stale round in a row ends the loop (12 > 11),
    // but so does the 3rd failed probe (3 >= 3).
    if (stale_count > stale_heartbeat_tolerance || probe_failures >= probe_failure_limit) break;
  }
  exit_for_restart(fmt::format(
      "KelMora server health watchdog failed (heartbeat_failures={}, http_probe_failures={}, heartbeat_age={}s, "
      "http_health_ok={}); restarting server process.",
      stale_count, probe_failures, age, probe_ok));
}

}  // namespace

HealthWatchdogTiming health_watchdog_timing() {
  HealthWatchdogTiming timing;
  auto setting = env::get("KELMORA_TEST_HEALTH_WATCHDOG_MS");
  if (!setting) return timing;
  std::string_view text = text::trim(*setting);
  unsigned ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The whole text must be a number in range: "500" is taken, while "500ms", "0" and "60001" leave
  // the defaults.
  if (ec != std::errc{} || end != text.data() + text.size() || ms == 0 || ms > 60000) return timing;
  // The probe keeps its own limit: a slow answer on a loaded machine is not a dead service.
  timing.initial_sleep = timing.interval = std::chrono::milliseconds(ms);
  return timing;
}

std::jthread start_server_health_watchdog(HealthProbe probe, HeartbeatCell heartbeat, HealthWatchdogTiming timing,
                                          std::function<std::uint64_t()> now_secs) {
  // Calling an empty function would throw on the watchdog thread.
  if (!now_secs) now_secs = system_unix_secs;
  // std::jthread passes its own stop token as the first argument of watch.
  return std::jthread(watch, std::move(probe), std::move(heartbeat), timing, std::move(now_secs));
}

std::jthread start_server_health_watchdog(net::SocketAddress listen, HeartbeatCell heartbeat,
                                          std::optional<std::string> access_token, HealthWatchdogTiming timing,
                                          std::function<std::uint64_t()> now_secs) {
  // Target and token are held by value, since the probe runs long after this call has returned.
  HealthProbe probe = [target = probe_address(listen), token = std::move(access_token)](std::chrono::milliseconds limit) {
    return http_health_probe(target, limit, token);
  };
  return start_server_health_watchdog(std::move(probe), std::move(heartbeat), timing, std::move(now_secs));
}

}  // namespace kelmora::watchdog
