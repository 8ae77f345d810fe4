#pragma once
// What a tap touches: a point given on the command line, or the element a selector names in
// the native accessibility snapshot, searched until it appears or the wait ends; and the tap
// of an element through the service.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cli/command.hpp"
#include "cli_output/element_match.hpp"
#include "error/app_error.hpp"
#include "error/result.hpp"
#include "native/native_input_session.hpp"

namespace kelmora::commands {

//! The point in 0..1 and, when a selector found it, the input session opened for the touch.
struct TapTarget {
  std::optional<native::bridge::NativeInputSession> session;
  double x = 0;
  double y = 0;
};

struct TapTargetRequest {
  std::optional<double> x;
  std::optional<double> y;
  cli::SelectorArgs selector;
  std::uint64_t wait_timeout_ms = 0;
  std::uint64_t poll_interval_ms = 100;
  bool normalized = false;  //!< for x and y
};

//! The search's clock and pause; the defaults are the steady clock and a thread sleep.
struct TapSearchClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;
};

//! Reads snapshots with `read` until `found` holds for one: at once when the wait is 0, else
//! every max(poll, 10 ms) until the wait has passed (NotFound `not_found`). A failed read ends
//! the search with its error.
error::AppResult<void> poll_snapshots(const std::function<error::AppResult<nlohmann::json>()>& read,
                                      const std::function<bool(const nlohmann::json&)>& found,
                                      std::uint64_t wait_timeout_ms, std::uint64_t poll_interval_ms,
                                      const TapSearchClock& clock, std::string_view not_found);

//! Reads snapshots with `read` until the selector finds its element: at once when the wait is
//! 0, else every max(poll, 10 ms) until the wait has passed ("No accessibility element matched
//! the tap selector."). A failed read ends the search with its error.
error::AppResult<cli_output::TapElementPoint> wait_for_tap_element_point(
    const std::function<error::AppResult<nlohmann::json>()>& read, const cli::SelectorArgs& selector,
    std::uint64_t wait_timeout_ms, std::uint64_t poll_interval_ms, const TapSearchClock& clock = {});

//! Without a selector the touch point of x and y ("Tap requires x and y or a selector." when
//! one is missing); with one, the element in the interactive native snapshot, its centre in
//! 0..1 of its root (turned to the display's orientation) and an open input session.
error::AppResult<TapTarget> resolve_tap_target(std::string_view udid, const TapTargetRequest& request);

//! `payload` (an object, else {}) with "action": "tap", through the service's action route.
error::Result<nlohmann::json> service_tap_element(std::string_view service_url, std::string_view udid,
                                                  nlohmann::json payload);

}  // namespace kelmora::commands
