#pragma once
// GoogleTest matchers for error::Result and AppResult:
//   EXPECT_THAT(result, IsOk());
//   EXPECT_THAT(result, IsOkAndHolds(42));
//   EXPECT_THAT(result, HasError(AppError::Kind::NotFound, HasSubstr("not found")));
//   EXPECT_THAT(result, HasError("open config: No such file or directory (os error 2)"));
// An AppError's text is its message; an Error's text is its whole chain on one line
// ("outer: inner"); a plain-text error is its text. A failed match prints the error it found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "error/app_error.hpp"
#include "error/result.hpp"

namespace kelmora::error {

inline std::string_view kind_name(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::BadRequest: return "BadRequest";
    case AppError::Kind::NotFound: return "NotFound";
    case AppError::Kind::Conflict: return "Conflict";
    case AppError::Kind::Native: return "Native";
    case AppError::Kind::Internal: return "Internal";
  }
  return "unknown kind";
}

inline void PrintTo(AppError::Kind kind, std::ostream* os) { *os << kind_name(kind); }
inline void PrintTo(const AppError& e, std::ostream* os) { *os << kind_name(e.kind()) << "(\"" << e.message() << "\")"; }
inline void PrintTo(const Error& e, std::ostream* os) { *os << "Error(\"" << e.to_string() << "\")"; }

template <class T, class E>
void PrintTo(const Result<T, E>& r, std::ostream* os) {
  if (!r.ok()) {
    *os << "error " << ::testing::PrintToString(r.error());
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << "ok " << ::testing::PrintToString(r.value());
  }
}

}  // namespace kelmora::error

namespace kelmora::testing {

//! The text an error is matched by: an AppError's message, an Error's chain on one line.
inline std::string error_text(const error::AppError& e) { return e.message(); }
inline std::string error_text(const error::Error& e) { return e.to_string(); }
//! A plain-text error is its own text.
inline std::string error_text(const std::string& e) { return e; }

MATCHER(IsOk, negation ? "is an error" : "is ok") {
  if (arg.ok()) return true;
  *result_listener << "which is error " << ::testing::PrintToString(arg.error());
  return false;
}

MATCHER_P(IsOkAndHolds, value_matcher,
          negation ? "is an error or holds a value that does not match" : "is ok and holds a matching value") {
  if (!arg.ok()) {
    *result_listener << "which is error " << ::testing::PrintToString(arg.error());
    return false;
  }
  return ::testing::ExplainMatchResult(value_matcher, arg.value(), result_listener);
}

MATCHER_P(HasError, text_matcher,
          std::string(negation ? "is not an error whose text " : "is an error whose text ") +
              ::testing::DescribeMatcher<std::string>(text_matcher)) {
  if (arg.ok()) {
    *result_listener << "which is ok";
    return false;
  }
  return ::testing::ExplainMatchResult(text_matcher, error_text(arg.error()), result_listener);
}

MATCHER_P2(HasError, kind, text_matcher,
           std::string(negation ? "is not an error of kind " : "is an error of kind ") +
               std::string(error::kind_name(kind)) + " whose message " +
               ::testing::DescribeMatcher<std::string>(text_matcher)) {
  if (arg.ok()) {
    *result_listener << "which is ok";
    return false;
  }
  const error::AppError& e = arg.error();
  if (e.kind() != kind) {
    *result_listener << "which is error " << ::testing::PrintToString(e);
    return false;
  }
  return ::testing::ExplainMatchResult(text_matcher, e.message(), result_listener);
}

}  // namespace kelmora::testing
