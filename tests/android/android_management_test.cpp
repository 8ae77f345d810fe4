// What the Android side answers in a build without emulator support.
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

TEST(AndroidManagement, BootAndTreesAreNotFoundAndCreationIsUnavailable) {
  auto state = AppState::create(config::Config{});
  std::optional<error::AppResult<void>> booted;
  boot_android_device(state, "android:Pixel", [&](error::AppResult<void> r) { booted.emplace(std::move(r)); });
  ASSERT_TRUE(booted && !booted->ok());
  EXPECT_EQ(booted->error().kind(), error::AppError::Kind::NotFound);
  EXPECT_EQ(booted->error().message(), "Unknown Android emulator android:Pixel");

  std::optional<error::AppResult<nlohmann::json>> tree;
  android_accessibility_tree(state, "android:Pixel", 500, [&](error::AppResult<nlohmann::json> r) { tree.emplace(std::move(r)); });
  ASSERT_TRUE(tree && !tree->ok());
  EXPECT_EQ(tree->error(), error::AppError::not_found("Unknown Android emulator android:Pixel"));

  std::optional<error::AppResult<nlohmann::json>> created, options;
  create_android_emulator(state, {"Phone", "pixel", "system-images;android-34"},
                          [&](error::AppResult<nlohmann::json> r) { created.emplace(std::move(r)); });
  android_creation_options(state, [&](error::AppResult<nlohmann::json> r) { options.emplace(std::move(r)); });
  for (const auto* answer : {&created, &options}) {
    ASSERT_TRUE(*answer && !(*answer)->ok());
    EXPECT_EQ((*answer)->error().kind(), error::AppError::Kind::Native);
    EXPECT_EQ((*answer)->error().message(), "Android emulator support is not available in this build.");
  }
}

}  // namespace
}  // namespace kelmora::api::routes
