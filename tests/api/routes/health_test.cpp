#include "api/routes/health.hpp"

#include <gtest/gtest.h>

#include "env/settings.hpp"
#include "support/scoped_settings.hpp"

namespace kelmora::api::routes {
namespace {

TEST(Health, AndroidGpuModeNormalizesOrFallsBackToHost) {
  kelmora::testing::ScopedSettings settings;
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {{" SWIFTSHADER-INDIRECT ", "swiftshader_indirect"}, {"lavapipe", "lavapipe"}, {"vulkan", "host"}, {"", "host"}};
  for (const auto& c : cases) {
    env::set("KELMORA_ANDROID_GPU", c.value);
    EXPECT_EQ(android_gpu_mode_in_force(), c.expected) << c.value;
  }
  env::unset("KELMORA_ANDROID_GPU");
  EXPECT_EQ(android_gpu_mode_in_force(), "host");
}

}  // namespace
}  // namespace kelmora::api::routes
