/*
 * Checks which service URL a command uses: the option wins over the KELMORA_SERVER_URL setting,
 * and the chosen text is passed on untrimmed. A blank one counts as no URL.
 */
#include "commands/service_url.hpp"

#include <gtest/gtest.h>

#include "support/scoped_settings.hpp"

namespace kelmora::commands {
namespace {

using Settings = kelmora::testing::ScopedSettings;

TEST(ServiceUrlTest, TheExplicitUrlIsTheOptionElseTheSettingUntrimmed) {
  struct Case {
    std::optional<std::string> option;
    std::optional<std::string> setting;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {" http://127.0.0.1:5 ", "http://127.0.0.1:9", " http://127.0.0.1:5 "},
      // A blank option ends the search without the setting.
      {"  ", "http://127.0.0.1:9", std::nullopt},
      {std::nullopt, " http://127.0.0.1:5000 ", " http://127.0.0.1:5000 "},
      {std::nullopt, " ", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    env::Snapshot snapshot;
    // The key is left out when there is no setting, so an absent setting and a blank one are
    // separate cases.
    if (c.setting) snapshot["KELMORA_SERVER_URL"] = *c.setting;
    Settings settings(snapshot);
    EXPECT_EQ(explicit_service_url(c.option), c.expected) << c.option.value_or("-");
    // Compared only where a URL is expected; the other rows say nothing about command_service_url.
    if (c.expected) EXPECT_EQ(*command_service_url(c.option), *c.expected);
  }
}

TEST(ServiceUrlTest, OnlyAndroidInputGoesThroughAServiceWithoutAnExplicitUrl) {
  Settings settings(env::Snapshot{{"PATH", "/nonexistent"}});
  // ABC is no Android device, so without a URL the call succeeds with an empty result.
  EXPECT_EQ(*command_service_url_for_udid("ABC", std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(*command_service_url_for_udid("ABC", std::nullopt, std::string("http://h:1")), "http://h:1");
  EXPECT_EQ(*command_service_url_for_udid("android:Pixel_8", std::string("http://h:2"), std::string("http://h:2")),
            "http://h:2");
}

}  // namespace
}  // namespace kelmora::commands
