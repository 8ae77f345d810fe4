#pragma once
// Synchronous work on the main thread. From the main thread itself the task runs at once; from
// any other thread it goes through the main queue and the caller waits, so it completes only
// while the main thread turns run-loop slices (`MainQueue::run_until`). Calling it from another
// thread while the main thread is blocked never returns.
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace kelmora::platform::dispatch {

//! Runs `task` on the main thread and waits for it; see above.
void run_on_main_sync_task(const std::function<void()>& task);

//! `run_on_main_sync_task` for any callable, returning its result.
template <class F>
std::invoke_result_t<F&> run_on_main_sync(F&& f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    run_on_main_sync_task(std::function<void()>(std::ref(f)));
  } else {
    std::optional<R> result;
    run_on_main_sync_task([&] { result.emplace(f()); });
    return std::move(*result);
  }
}

}  // namespace kelmora::platform::dispatch
