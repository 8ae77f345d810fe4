/*
 * Tests the result type that holds a value or an error, its value-free form Status, and the macros
 * that return early on failure. Small helper functions use the macros as ordinary callers would,
 * and count calls and progress through reference parameters. The tests read those counters
 * afterwards to see how far a function got before it returned.
 */
#include "error/result.hpp"

#include "error/app_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/result_matchers.hpp"

namespace kelmora::error {
namespace {

using ::testing::HasSubstr;
using ::testing::Pointee;
using testing::HasError;
using testing::IsOk;
using testing::IsOkAndHolds;

TEST(ErrorResult, HoldsEitherAValueOrAnError) {
  Result<int> value = 7;
  EXPECT_TRUE(value.ok());
  EXPECT_TRUE(static_cast<bool>(value));
  EXPECT_EQ(*value, 7);
  EXPECT_THAT(value, IsOkAndHolds(7));

  Result<int> failure = Error("no value");
  EXPECT_FALSE(failure.ok());
  EXPECT_FALSE(static_cast<bool>(failure));
  EXPECT_EQ(failure.error().message(), "no value");
  EXPECT_THAT(failure, HasError("no value"));
}

TEST(ErrorResult, MovesAValueThatCannotBeCopied) {
  Result<std::unique_ptr<std::string>> made = std::make_unique<std::string>("inside");
  EXPECT_EQ(made->get()->size(), 6u);
  // Moving the result first makes value() hand over the pointer; a copy would not compile for
  // unique_ptr. The star operator below follows the same rule.
  std::unique_ptr<std::string> taken = std::move(made).value();
  EXPECT_THAT(taken, Pointee(std::string("inside")));

  Result<std::unique_ptr<int>> again = std::make_unique<int>(3);
  std::unique_ptr<int> through_star = *std::move(again);
  EXPECT_EQ(*through_star, 3);
}

TEST(ErrorResult, ErrorTypeOtherThanError) {
  // 42 becomes the error, since a std::string cannot be made from an int implicitly.
  Result<std::string, int> failure = 42;
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.error(), 42);
  Result<std::string, int> value = std::string("text");
  EXPECT_EQ(value.value(), "text");
}

TEST(ErrorResult, StatusIsOkUnlessGivenAnError) {
  Status fine;
  EXPECT_THAT(fine, IsOk());
  Status failed = Error("broken").context("while testing");
  EXPECT_THAT(failed, HasError("while testing: broken"));
  Error moved_out = std::move(failed).error();
  EXPECT_EQ(moved_out.chain().size(), 2u);
}

// Fails for step 1 and succeeds for other numbers, counting the call either way.
Status fails_at(int step, int& calls) {
  ++calls;
  if (step == 1) return Error("step one failed");
  return {};
}

// The second call gets failing_step - 1, so the argument picks where it stops: 1 fails at once
// with reached 0, 2 passes first and then fails as 1 with reached 1, and 5 gives 5 and 4, which
// both pass.
Result<int> run_steps(int failing_step, int& calls, int& reached) {
  KELMORA_TRY(fails_at(failing_step, calls));
  reached = 1;
  KELMORA_TRY(fails_at(failing_step - 1, calls));
  reached = 2;
  return 10;
}

TEST(ErrorResult, TryReturnsTheFirstErrorAndEvaluatesEachExpressionOnce) {
  int calls = 0, reached = 0;
  EXPECT_THAT(run_steps(1, calls, reached), HasError("step one failed"));
  // One call shows that the macro evaluates its expression once, although it both tests the result
  // and returns its error.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reached, 0);

  calls = reached = 0;
  EXPECT_THAT(run_steps(2, calls, reached), HasError(HasSubstr("step one")));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(reached, 1);

  calls = reached = 0;
  EXPECT_THAT(run_steps(5, calls, reached), IsOkAndHolds(10));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(reached, 2);
}

Result<int> read_setting(int failing_step, int& calls) {
  KELMORA_TRY_CONTEXT(fails_at(failing_step, calls), "read the setting");
  return 7;
}

// The failing branch has AppError as its error type, so the context is joined into the message and
// the kind stays NotFound, where Error would gain a link in its chain.
AppResult<int> serve_request(bool fail) {
  KELMORA_TRY_CONTEXT(fail ? AppResult<int>(AppError::not_found("No such app.")) : AppResult<int>(1), "launch the app");
  return 2;
}

TEST(ErrorResult, TryContextAddsWhatTheCallerWasDoingToTheErrorOnly) {
  int calls = 0;
  auto failed = read_setting(1, calls);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain(), (std::vector<std::string>{"read the setting", "step one failed"}));
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(read_setting(2, calls), IsOkAndHolds(7));
  EXPECT_EQ(calls, 2);

  auto refused = serve_request(true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AppError::not_found("launch the app: No such app."));
  EXPECT_THAT(serve_request(false), IsOkAndHolds(2));
}

}  // namespace
}  // namespace kelmora::error
