// Android ids, and what the Android accessibility tree answers until it is built.
#include "android/android_management.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "app_state/app_state.hpp"

namespace kelmora::api::routes {
namespace {

TEST(AndroidManagement, AndroidIds) {
  EXPECT_TRUE(is_android_id("android:Pixel"));
  EXPECT_TRUE(is_android_id("android:"));
  EXPECT_FALSE(is_android_id("Android:Pixel"));
  EXPECT_FALSE(is_android_id("android"));
}

TEST(AndroidManagement, TreesAreNotFound) {
  auto state = AppState::create(config::Config{});
  std::optional<error::AppResult<nlohmann::json>> tree;
  android_accessibility_tree(state, "android:Pixel", 500, [&](error::AppResult<nlohmann::json> r) { tree.emplace(std::move(r)); });
  ASSERT_TRUE(tree && !tree->ok());
  EXPECT_EQ(tree->error(), error::AppError::not_found("Unknown Android emulator android:Pixel"));
}

}  // namespace
}  // namespace kelmora::api::routes
