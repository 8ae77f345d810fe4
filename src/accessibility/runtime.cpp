/*
 * Wires the snapshot reads to the real bridge, the steady clock and timed continuations on the
 * blocking pool.
 */
#include "accessibility/runtime.hpp"

#include <nlohmann/json.hpp>

#include "runtime/timer.hpp"

namespace kelmora::accessibility {

std::shared_ptr<const AccessibilityRuntime> AccessibilityRuntime::standard(std::shared_ptr<runtime::BlockingPool> pool) {
  // `inspector_discovery` is left empty here, which selects the service's own search.
  auto runtime = std::make_shared<AccessibilityRuntime>();
  runtime->native_read = [](const std::string& udid, std::optional<native::bridge::AccessibilityPoint> point,
                            std::optional<std::size_t> max_depth, bool interactive_only,
                            std::chrono::milliseconds limit) -> error::AppResult<nlohmann::json> {
    // A new bridge object for each read, so reads on different pool threads share none.
    return native::bridge::NativeBridge().accessibility_snapshot_with_options(udid, point, max_depth, interactive_only,
                                                                              limit);
  };
  runtime->now = [] { return std::chrono::steady_clock::now(); };
  // The pool is held weakly: a continuation due after the state has gone is dropped.
  runtime->after = [weak_pool = std::weak_ptr(pool)](std::chrono::steady_clock::duration delay, std::function<void()> then) {
    auto pool = weak_pool.lock();
    // The continuation is then destroyed without being run, so a chain waiting on it ends
    // silently.
    if (!pool) return;
    runtime::after_on_pool(std::move(pool), delay, std::move(then));
  };
  return runtime;
}

}  // namespace kelmora::accessibility
