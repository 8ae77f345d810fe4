/*
 * Checks two helpers for request values: one trims optional text and turns blank text into no
 * value, the other refuses a value that starts with a dash.
 */
#include "api/request_checks.hpp"

#include <gtest/gtest.h>

namespace kelmora::api::routes {
namespace {

TEST(RequestChecks, TrimmedOptionalString) {
  EXPECT_EQ(trimmed_optional_string(std::nullopt), std::nullopt);
  EXPECT_EQ(trimmed_optional_string(" \t "), std::nullopt);
  // The leading bytes are U+2003, so trimming covers Unicode spaces; the inner space stays.
  EXPECT_EQ(trimmed_optional_string("\xE2\x80\x83 My Phone \n"), "My Phone");
}

TEST(RequestChecks, OptionLikeValuesAreRefusedByName) {
  EXPECT_EQ(refuse_option_like("Simulator UDID", "UDID-1"), std::nullopt);
  EXPECT_EQ(refuse_option_like("Simulator UDID", ""), std::nullopt);
  EXPECT_EQ(refuse_option_like("App path", "/tmp/-x.app"), std::nullopt);
  auto refused = refuse_option_like("App path", "-rf.app");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind(), error::AppError::Kind::BadRequest);
  EXPECT_EQ(refused->message(), "App path must not begin with \"-\": -rf.app");
}

}  // namespace
}  // namespace kelmora::api::routes
