#include "logging/filter.hpp"

#include <gtest/gtest.h>

#include "logging/webrtc_targets.hpp"

namespace kelmora::logging {
namespace {

struct Check {
  Level level;
  std::string_view target;
  bool passes;
};

struct ListCase {
  std::string_view directives;
  std::vector<Check> checks;
};

TEST(FilterTest, DirectiveListsDecideByMostSpecificTarget) {
  const ListCase cases[] = {
      {"info", {{Level::Info, "kelmora::server", true}, {Level::Debug, "kelmora::server", false}}},
      {"INFO", {{Level::Info, "anything", true}}},
      {"warn,kelmora=debug",
       {{Level::Debug, "kelmora::server", true},
        {Level::Trace, "kelmora::server", false},
        {Level::Info, "other", false},
        {Level::Warn, "other", true}}},
      // Trimmed entries and blanks around '='; the deeper target wins over its ancestor.
      {" kelmora=info , kelmora::server = trace ",
       {{Level::Trace, "kelmora::server::conn", true},
        {Level::Debug, "kelmora::api", false},
        {Level::Info, "kelmora", true}}},
      // A more specific directive can also be stricter than its ancestor.
      {"kelmora=trace,kelmora::noisy=error",
       {{Level::Debug, "kelmora::noisy::x", false}, {Level::Debug, "kelmora::quiet", true}}},
      // Prefixes match only at "::" boundaries; uncovered targets are off without a bare level.
      {"kelmora=trace",
       {{Level::Trace, "kelmora::a", true}, {Level::Error, "kelmorax", false}, {Level::Error, "other", false}}},
      {"kelmora=off,error", {{Level::Error, "kelmora::x", false}, {Level::Error, "other", true}}},
      // A later directive for the same target replaces the earlier one.
      {"info,kelmora=trace,kelmora=warn", {{Level::Info, "kelmora", false}, {Level::Warn, "kelmora", true}}},
      {"off", {{Level::Error, "kelmora", false}}},
      {"info,,", {{Level::Info, "kelmora", true}}},
      // An event at level Off is never written.
      {"trace", {{Level::Off, "kelmora", false}}},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.directives);
    ASSERT_TRUE(filter) << c.directives;
    for (const auto& check : c.checks)
      EXPECT_EQ(filter->enabled(check.level, check.target), check.passes)
          << "'" << c.directives << "' level " << static_cast<int>(check.level) << " target " << check.target;
  }
}

TEST(FilterTest, AnyInvalidEntryDiscardsTheWholeList) {
  for (std::string_view text : {"verbose", "info,kelmora=loud", "=info", "kelmora=", "kelmora=info=debug",
                                "kel mora=info", "kelmora", "warning", "", " , "}) {
    EXPECT_FALSE(Filter::parse(text)) << "'" << text << "'";
    // The setting falls back to the default filter silently: errors pass, warnings do not.
    auto filter = Filter::from_setting(std::string(text));
    EXPECT_TRUE(filter.enabled(Level::Error, "kelmora::server")) << text;
    EXPECT_FALSE(filter.enabled(Level::Warn, "kelmora::server")) << text;
  }
}

TEST(FilterTest, DefaultFilterKeepsErrorsAndSilencesMulticastDns) {
  for (auto filter : {Filter::default_filter(), Filter::from_setting(std::nullopt)}) {
    for (std::string_view target : {std::string_view("kelmora::server"), webrtc_targets::gstreamer,
                                    webrtc_targets::webrtc, webrtc_targets::ice, std::string_view("nice::agent")}) {
      EXPECT_TRUE(filter.enabled(Level::Error, target)) << target;
      EXPECT_FALSE(filter.enabled(Level::Warn, target)) << target;
    }
    EXPECT_FALSE(filter.enabled(Level::Error, webrtc_targets::mdns));
    EXPECT_FALSE(filter.enabled(Level::Error, "nice::mdns::resolver"));
  }
  // A valid setting replaces the default entirely, including for the WebRTC targets.
  auto info = Filter::from_setting(std::string("info"));
  EXPECT_TRUE(info.enabled(Level::Info, webrtc_targets::mdns));
}

}  // namespace
}  // namespace kelmora::logging
