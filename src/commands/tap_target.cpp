/*
 * Turns a tap request into a point and, for a selector, an open input session to touch it with. A
 * selector passes from resolve_tap_target through wait_for_tap_element_point into the
 * poll_snapshots loop, and its match is then turned using the display size of the new session. A
 * plain point skips both search and session, so callers must be ready for an empty session. The
 * service route only stamps the action on a payload and posts it.
 */
#include "commands/tap_target.hpp"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/in_process_native.hpp"
#include "runtime/timer.hpp"
#include "service_client/http_client.hpp"

namespace kelmora::commands {

error::AppResult<void> poll_snapshots(const std::function<error::AppResult<nlohmann::json>()>& read,
                                      const std::function<bool(const nlohmann::json&)>& found,
                                      std::uint64_t wait_timeout_ms, std::uint64_t poll_interval_ms,
                                      const TapSearchClock& clock, std::string_view not_found) {
  // The deadline is fixed before the first read, so time spent inside slow reads counts against
  // the wait.
  const auto deadline = runtime::deadline_after_ms(clock.now(), wait_timeout_ms);
  const auto poll = runtime::pause_of_ms(poll_interval_ms, 10);
  for (;;) {
    auto snapshot = read();
    if (!snapshot.ok()) return std::move(snapshot).error();
    if (found(*snapshot)) return {};
    // Tested after a read, so even a wait of 0 examines one snapshot. With instant reads, a wait
    // of 250 and a poll of 100 read at 0, 100, 200 and 300 ms, the last one past the deadline.
    if (wait_timeout_ms == 0 || clock.now() >= deadline) return error::AppError::not_found(std::string(not_found));
    if (clock.sleep) clock.sleep(poll);
    else std::this_thread::sleep_for(poll);
  }
}

error::AppResult<cli_output::TapElementPoint> wait_for_tap_element_point(
    const std::function<error::AppResult<nlohmann::json>()>& read, const cli::SelectorArgs& selector,
    std::uint64_t wait_timeout_ms, std::uint64_t poll_interval_ms, const TapSearchClock& clock) {
  std::optional<cli_output::TapElementPoint> point;
  // The predicate stores its match in `point`, so a successful search guarantees the value
  // dereferenced below.
  auto searched = poll_snapshots(
      read, [&](const nlohmann::json& snapshot) { return (point = cli_output::find_tap_element_point(snapshot, selector)).has_value(); },
      wait_timeout_ms, poll_interval_ms, clock, "No accessibility element matched the tap selector.");
  if (!searched.ok()) return std::move(searched).error();
  return *point;
}

error::AppResult<TapTarget> resolve_tap_target(std::string_view udid, const TapTargetRequest& request) {
  if (!request.selector.given()) {
    if (!request.x || !request.y) return error::AppError::bad_request("Tap requires x and y or a selector.");
    auto point = resolve_touch_point(udid, request.normalized, *request.x, *request.y);
    if (!point.ok()) return std::move(point).error();
    return TapTarget{std::nullopt, point->first, point->second};
  }
  const auto bridge = in_process_bridge();
  auto found = wait_for_tap_element_point(
      [&] { return bridge.accessibility_snapshot_with_options(udid, std::nullopt, std::nullopt, true); },
      request.selector, request.wait_timeout_ms, request.poll_interval_ms);
  if (!found.ok()) return std::move(found).error();
  // Opened only once the element is found, so a failed search attaches nothing.
  auto session = bridge.create_input_session(udid);
  if (!session.ok()) return std::move(session).error();
  const auto [x, y] = cli_output::oriented_tap_point(*found, session->display_size());
  return TapTarget{std::move(*session), x, y};
}

error::Result<nlohmann::json> service_tap_element(std::string_view service_url, std::string_view udid,
                                                  nlohmann::json payload) {
  // Assigning a key on an array or a string would throw, hence the replacement.
  if (!payload.is_object()) payload = nlohmann::json::object();
  payload["action"] = "tap";
  return service_client::service_action(service_url, udid, payload, service_client::client_options_for(service_url));
}

}  // namespace kelmora::commands
