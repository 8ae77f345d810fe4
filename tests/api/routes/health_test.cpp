/*
 * Checks the Android GPU mode taken from the settings and the health answer when host texts hold
 * broken UTF-8. The mode is read anew on each call, so a changed setting shows at once.
 */
#include "api/routes/health.hpp"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "env/settings.hpp"
#include "support/scoped_settings.hpp"
#include "text/json.hpp"

namespace kelmora::api::routes {
namespace {

TEST(Health, AndroidGpuModeNormalizesOrFallsBackToHost) {
  kelmora::testing::ScopedSettings settings;
  struct Case {
    // Values are trimmed, lower-cased and have "-" turned into "_". An unknown mode such as
    // "vulkan" falls back to "host", as do empty and unset.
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

// The nlohmann writer throws on invalid UTF-8 by default. Here \xff and \xfe become one U+FFFD
// each, and the cut-off \xc3 at the end becomes one too.
TEST(Health, HostTextsThatAreNotUtf8AreReplacedNotThrown) {
  config::Config config;
  config.advertise_host = "lab-\xff\xfe.local";
  config.host_name = "mac-\xc3";
  auto state = AppState::create(config);
  std::promise<http::Response> answered;
  health(state, http::Request{}, http::Responder([&](http::Response r) { answered.set_value(std::move(r)); }));
  auto response = answered.get_future().get();
  ASSERT_EQ(response.status, 200);
  auto body = kelmora::json::parse_nlohmann(response.body);
  EXPECT_EQ(body["advertiseHost"], "lab-\uFFFD\uFFFD.local");
  EXPECT_EQ(body["hostName"], "mac-\uFFFD");
  EXPECT_EQ(body["ok"], true);
}

}  // namespace
}  // namespace kelmora::api::routes
