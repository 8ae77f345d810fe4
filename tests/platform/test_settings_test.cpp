/*
 * Checks how the platform's test settings are read: the screen recording time scale, the switch
 * for synthetic webcams and the webcam fault. Each case puts a snapshot of variables in force
 * through a ScopedSettings and then calls the getters, so these must look at the settings on every
 * call and not keep the first answer. Text that is not accepted gives the default, 1 or none, and
 * no error.
 */
#include "platform/test_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_settings.hpp"

namespace kelmora::platform {
namespace {

// No value gives an empty snapshot, which keeps an unset variable apart from one set to empty
// text.
env::Snapshot with(const char* name, std::optional<std::string> value) {
  env::Snapshot out;
  if (value) out.emplace(name, *value);
  return out;
}

TEST(TestSettings, RecordingTimeScaleIsAFiniteNumberAboveZero) {
  struct Case {
    std::optional<std::string> text;
    double scale;
  } cases[] = {{std::nullopt, 1},   {"0.05", 0.05}, {"3", 3},     {"0", 1},   {"-2", 1},
               {"", 1},             {"0.5s", 1},    {" 0.5", 0.5}, {"inf", 1}, {"nan", 1}};
  for (const auto& c : cases) {
    testing::ScopedSettings settings(with("KELMORA_SCREEN_RECORDING_TIME_SCALE", c.text));
    EXPECT_EQ(screen_recording_time_scale(), c.scale) << c.text.value_or("(unset)");
  }
}

TEST(TestSettings, WebcamsAndTheirFault) {
  {
    testing::ScopedSettings settings(
        env::Snapshot{{"KELMORA_CAMERA_WEBCAMS", "synthetic"}, {"KELMORA_CAMERA_WEBCAM_FAULT", "silent"}});
    EXPECT_TRUE(synthetic_webcams());
    EXPECT_EQ(webcam_fault(), WebcamFault::silent);
  }
  testing::ScopedSettings settings(env::Snapshot{{"KELMORA_CAMERA_WEBCAMS", "Synthetic"}});
  EXPECT_FALSE(synthetic_webcams());
  EXPECT_EQ(webcam_fault(), WebcamFault::none);
  struct Case {
    const char* text;
    WebcamFault fault;
  } cases[] = {{"open", WebcamFault::open}, {"start", WebcamFault::start}, {"silent", WebcamFault::silent},
               {"Open", WebcamFault::none}, {"", WebcamFault::none}};
  for (const auto& c : cases) {
    testing::ScopedSettings fault(env::Snapshot{{"KELMORA_CAMERA_WEBCAM_FAULT", c.text}});
    EXPECT_EQ(webcam_fault(), c.fault) << c.text;
  }
}

}  // namespace
}  // namespace kelmora::platform
