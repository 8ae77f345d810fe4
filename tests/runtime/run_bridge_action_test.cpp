/*
 * Runs actions through the bridge call on a blocking pool and checks what reaches the completion
 * callback. An action's own result, value or error, must arrive as it was returned, while a throw
 * or a pool that has shut down becomes an internal error that starts with the caller's join text.
 */
#include "runtime/run_bridge_action.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace kelmora::runtime {
namespace {

using error::AppError;

template <class T>
error::AppResult<T> run(runtime::BlockingPool& pool, std::function<error::AppResult<T>()> action,
                        std::string_view join = kNativeBridgeJoinText) {
  // Capturing the local promise by reference works because get() keeps this frame alive until the
  // callback has delivered the result.
  std::promise<error::AppResult<T>> result;
  auto future = result.get_future();
  run_bridge_action<T>(pool, std::move(action), [&](error::AppResult<T> r) { result.set_value(std::move(r)); }, join);
  return future.get();
}

TEST(RunBridgeAction, ResultsComeBackUnchangedFromAWorkerThread) {
  runtime::BlockingPool pool;
  const auto caller = std::this_thread::get_id();
  auto value = run<int>(pool, [caller]() -> error::AppResult<int> {
    EXPECT_NE(std::this_thread::get_id(), caller);
    return 41 + 1;
  });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 42);
  // A native failure is the operation's own error, not a join failure.
  auto failed = run<int>(pool, [] { return error::AppResult<int>(AppError::native("Unknown simulator X")); });
  EXPECT_EQ(failed.error(), AppError::native("Unknown simulator X"));
}

TEST(RunBridgeAction, AThrowingOrCancelledTaskIsAJoinFailure) {
  runtime::BlockingPool pool;
  auto thrown = run<int>(pool, []() -> error::AppResult<int> { throw std::runtime_error("failed to spawn thread"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().kind(), AppError::Kind::Internal);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(thrown.error().message().rfind("Failed to join native bridge task: ", 0), 0u);

  // An int carries no what() text, so the message falls back to a fixed reason.
  auto join = run<int>(pool, []() -> error::AppResult<int> { throw 7; }, kInputCreationJoinText);
  EXPECT_EQ(join.error().message(), "Failed to join bridge input creation task: task panicked");

  pool.shutdown();
  auto cancelled = run<int>(pool, [] { return error::AppResult<int>(1); }, kAccessibilityJoinText);
  EXPECT_EQ(cancelled.error(),
            AppError::internal("Failed to join native accessibility snapshot task: task was cancelled"));
}

}  // namespace
}  // namespace kelmora::runtime
