#pragma once
// What the service's native accessibility reads run on: the native read itself, the clock that
// times each attempt and the timer that bounds waits and spaces retries, and the search for a
// device's in-app inspector that the tree reads ask first. The service uses the native bridge,
// the steady clock, the shared timer and its own discovery; tests give their own.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"
#include "error/result.hpp"
#include "native/native_bridge.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelmora::inspector_client {
//! A reachable in-app inspector agent (the inspector client defines it).
struct InspectorSession;
}  // namespace kelmora::inspector_client

namespace kelmora::accessibility {

struct AccessibilityRuntime {
  //! `limit`: how long the caller waits for the read (at most 8 s); the read ends within it.
  using NativeRead = std::function<error::AppResult<nlohmann::json>(
      const std::string& udid, std::optional<native::bridge::AccessibilityPoint> point,
      std::optional<std::size_t> max_depth, bool interactive_only, std::chrono::milliseconds limit)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using After = std::function<void(std::chrono::steady_clock::duration, std::function<void()>)>;
  using FindInspectorSession = std::function<void(
      const std::string& udid, std::function<void(error::Result<inspector_client::InspectorSession, std::string>)> done)>;

  //! Blocks; the reads call it on the blocking pool.
  NativeRead native_read;
  //! Monotonic.
  Clock now;
  //! Runs the continuation once the delay has passed, off the caller's thread.
  After after;
  //! Finds the session of the agent in front of a device, or says why there is none; empty:
  //! the service's discovery through its hub, the shared registry and local ports.
  FindInspectorSession inspector_discovery;

  //! The bridge's read, the steady clock, and continuations on `pool` through the shared timer.
  static std::shared_ptr<const AccessibilityRuntime> standard(std::shared_ptr<runtime::BlockingPool> pool);
};

}  // namespace kelmora::accessibility
