#pragma once
// What the service's native accessibility reads run on: the native read itself, the clock that
// times each attempt and the timer that bounds waits and spaces retries. The service uses the
// native bridge, the steady clock and the shared timer; tests give their own.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"
#include "native/native_bridge.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelmora::api::routes {

struct AccessibilityRuntime {
  using NativeRead = std::function<error::AppResult<nlohmann::json>(
      const std::string& udid, std::optional<native::bridge::AccessibilityPoint> point,
      std::optional<std::size_t> max_depth, bool interactive_only)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using After = std::function<void(std::chrono::steady_clock::duration, std::function<void()>)>;

  //! Blocks; the reads call it on the blocking pool.
  NativeRead native_read;
  //! Monotonic.
  Clock now;
  //! Runs the continuation once the delay has passed, off the caller's thread.
  After after;

  //! The bridge's read, the steady clock, and continuations on `pool` through the shared timer.
  static std::shared_ptr<const AccessibilityRuntime> standard(std::shared_ptr<runtime::BlockingPool> pool);
};

}  // namespace kelmora::api::routes
