/*
 * Checks the error type that carries a kind along with its message, and the HTTP status that
 * follows from the kind. Factories build the errors, and the tests compare kind, status and text,
 * then confirm that a result type hands the same error on unchanged.
 */
#include "error/app_error.hpp"

#include <gtest/gtest.h>

#include "support/result_matchers.hpp"

namespace kelmora::error {
namespace {

using Kind = AppError::Kind;

TEST(AppErrorKinds, EachFactoryGivesItsKindAndStatus) {
  // Native and Internal share status 500, so the kind is compared as well; the status alone could
  // not tell them apart.
  struct Case {
    AppError error;
    Kind kind;
    int status;
  };
  const Case cases[] = {
      {AppError::bad_request("bad"), Kind::BadRequest, 400},
      {AppError::not_found("missing"), Kind::NotFound, 404},
      {AppError::conflict("not booted"), Kind::Conflict, 409},
      {AppError::native("native"), Kind::Native, 500},
      {AppError::internal("internal"), Kind::Internal, 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.error.message();
    EXPECT_EQ(c.error.http_status(), c.status) << c.error.message();
  }
  EXPECT_EQ(AppError::not_found("missing").message(), "missing");
}

TEST(AppErrorKinds, JoinFailureIsInternalWithPrefixAndReason) {
  AppError e = AppError::join_failure("accessibility task", "the pool is shutting down");
  // The task name and the reason become one message joined by ": ".
  EXPECT_EQ(e, AppError(Kind::Internal, "accessibility task: the pool is shutting down"));
  EXPECT_EQ(e.http_status(), 500);
}

TEST(AppErrorKinds, EqualityComparesKindAndMessage) {
  EXPECT_EQ(AppError::native("x"), AppError(Kind::Native, "x"));
  EXPECT_NE(AppError::native("x"), AppError::internal("x"));
  EXPECT_NE(AppError::native("x"), AppError::native("y"));
}

TEST(AppErrorKinds, AppResultCarriesTheKind) {
  AppResult<int> failed = AppError::bad_request("width must be positive");
  EXPECT_THAT(failed, testing::HasError(Kind::BadRequest, "width must be positive"));
  // The same message with another kind must not match, which shows that the matcher looks at the
  // kind too.
  EXPECT_THAT(failed, ::testing::Not(testing::HasError(Kind::NotFound, "width must be positive")));
  AppResult<void> fine;
  EXPECT_THAT(fine, testing::IsOk());
}

}  // namespace
}  // namespace kelmora::error
