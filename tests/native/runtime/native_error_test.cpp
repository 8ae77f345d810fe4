/*
 * Checks which text an error or exception shows when its preferred one is empty.
 */
#include "native/runtime/native_error.hpp"

#include <gtest/gtest.h>

#include "native/runtime/native_exception.hpp"

namespace kelmora::native {
namespace {

TEST(NativeError, DescriptionOrUnknownText) {
  EXPECT_EQ((NativeError{"KelMora.NativeInput", 1, "Native input handle is null."}).localized_description(),
            "Native input handle is null.");
  EXPECT_EQ((NativeError{"SomeDomain", 4, ""}).localized_description(), "Unknown native error.");
}

TEST(NativeException, WhatIsTheReasonElseTheName) {
  EXPECT_STREQ(NativeException("NSInvalidArgument", "bad screen id").what(), "bad screen id");
  // An empty reason falls back to the name; if both are empty, what() is still a valid empty
  // string, never null.
  EXPECT_STREQ(NativeException("NSInvalidArgument", "").what(), "NSInvalidArgument");
  EXPECT_STREQ(NativeException("", "").what(), "");
}

}  // namespace
}  // namespace kelmora::native
