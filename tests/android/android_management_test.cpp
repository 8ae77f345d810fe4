// Android ids.
#include "android/android_management.hpp"

#include <gtest/gtest.h>

namespace kelmora::android {
namespace {

// The prefix is compared with its case and needs its colon, but the name after it may be empty.
TEST(AndroidManagement, AndroidIds) {
  EXPECT_TRUE(is_android_id("android:Pixel"));
  EXPECT_TRUE(is_android_id("android:"));
  EXPECT_FALSE(is_android_id("Android:Pixel"));
  EXPECT_FALSE(is_android_id("android"));
}

}  // namespace
}  // namespace kelmora::android
