#pragma once
// Native calls from handlers: one blocking-pool task per call, its result handed back to the
// handler's continuation. Nothing borrowed from the request crosses into the task: the action
// owns every value it needs.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "error/app_error.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/device_work_time.hpp"

namespace kelmora::runtime {

inline constexpr std::string_view kNativeBridgeJoinText = "Failed to join native bridge task";
inline constexpr std::string_view kAccessibilityJoinText = "Failed to join native accessibility snapshot task";
inline constexpr std::string_view kInputCreationJoinText = "Failed to join bridge input creation task";
inline constexpr std::string_view kAndroidBridgeJoinText = "Failed to join Android bridge task";

//! Runs `action` (one `NativeBridge` operation) once on the blocking pool and passes its result,
//! unchanged, to `done`. A task that throws or is cancelled before it runs gives `Internal`
//! "<join text>: <reason>". `done` runs on the worker (or, for a cancelled task, on the thread
//! that shut the pool down) and may answer the request from there.
template <class T>
void run_bridge_action(BlockingPool& pool, std::function<error::AppResult<T>()> action,
                       std::function<void(error::AppResult<T>)> done,
                       std::string_view join_text = kNativeBridgeJoinText) {
  auto finish = std::make_shared<std::function<void(error::AppResult<T>)>>(std::move(done));
  const std::string prefix(join_text);
  pool.spawn(
      [action = std::move(action), finish, prefix]() mutable {
        std::optional<error::AppResult<T>> result;
        const auto began = std::chrono::steady_clock::now();
        try {
          result.emplace(action());
        } catch (const std::exception& failure) {
          result.emplace(error::AppError::join_failure(prefix, std::string("task panicked: ") + failure.what()));
        } catch (...) {
          result.emplace(error::AppError::join_failure(prefix, "task panicked"));
        }
        add_device_work(began);
        action = nullptr;  // the captured request values go with the call
        (*finish)(std::move(*result));
      },
      [finish, prefix] { (*finish)(error::AppError::join_failure(prefix, "task was cancelled")); });
}

}  // namespace kelmora::runtime

namespace kelmora::api::routes {
// Handlers name it api::routes::run_bridge_action.
using runtime::run_bridge_action;
}  // namespace kelmora::api::routes
