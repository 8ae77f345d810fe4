// The matchers must reject what they claim to reject and say why.
#include "support/result_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace kelmora::testing {
namespace {

using error::AppError;
using error::AppResult;
using error::Error;
using error::Result;
using ::testing::HasSubstr;
using ::testing::Not;

template <class M, class V>
std::string explain(const M& matcher, const V& value) {
  ::testing::StringMatchResultListener listener;
  EXPECT_FALSE(::testing::ExplainMatchResult(matcher, value, &listener));
  return listener.str();
}

TEST(ResultMatchers, IsOkRejectsAnErrorAndShowsIt) {
  Result<int> failed = Error("disk full").context("write cache");
  EXPECT_THAT(failed, Not(IsOk()));
  EXPECT_EQ(explain(IsOk(), failed), "which is error Error(\"write cache: disk full\")");
  EXPECT_THAT(Result<int>(1), IsOk());
}

TEST(ResultMatchers, IsOkAndHoldsChecksTheValue) {
  Result<std::string> value = std::string("abc");
  EXPECT_THAT(value, IsOkAndHolds(HasSubstr("b")));
  EXPECT_THAT(value, Not(IsOkAndHolds("abd")));
  AppResult<int> failed = AppError::not_found("gone");
  EXPECT_EQ(explain(IsOkAndHolds(1), failed), "which is error NotFound(\"gone\")");
}

TEST(ResultMatchers, HasErrorChecksKindAndText) {
  AppResult<void> failed = AppError::native("tool crashed");
  EXPECT_THAT(failed, HasError(AppError::Kind::Native, HasSubstr("crashed")));
  EXPECT_THAT(failed, HasError("tool crashed"));
  EXPECT_EQ(explain(HasError(AppError::Kind::Internal, "tool crashed"), failed), "which is error Native(\"tool crashed\")");
  EXPECT_THAT(failed, Not(HasError(AppError::Kind::Native, "other")));
  EXPECT_EQ(explain(HasError("x"), AppResult<void>{}), "which is ok");
  EXPECT_EQ(explain(HasError(AppError::Kind::Native, "x"), AppResult<int>(2)), "which is ok");
}

TEST(ResultMatchers, FailedResultsPrintTheirError) {
  EXPECT_EQ(::testing::PrintToString(AppResult<int>(AppError::bad_request("no"))), "error BadRequest(\"no\")");
  EXPECT_EQ(::testing::PrintToString(Result<int>(5)), "ok 5");
  EXPECT_EQ(::testing::PrintToString(error::Status{}), "ok");
}

}  // namespace
}  // namespace kelmora::testing
