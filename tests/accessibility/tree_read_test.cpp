/*
 * Checks the functions that shape a tree answer, with JSON passed in directly and no reads behind
 * it. The first test covers the list of available sources, made from what an agent publishes and
 * then corrected by the source the snapshot names. The others cover the finished in-app and
 * Android snapshots: the reason given when the requested framework isn't the one served, the
 * echoed flags, and the pruning to interactive elements.
 */
#include "accessibility/tree_read.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::accessibility {
namespace {

using Json = nlohmann::json;

TEST(AvailableSources, WithAnAgentAndRefinedByTheSnapshot) {
  // The result has an order of its own, whatever order the agent publishes in: "native-ax" moves
  // to the end and the unknown "other" is dropped. A null pointer stands for no agent and leaves
  // "native-ax" alone.
  const std::vector<std::string> published{"in-app-inspector", "swiftui", "native-ax", "react-native", "other"};
  EXPECT_EQ(available_sources_with_native_ax(&published),
            (std::vector<std::string>{"react-native", "swiftui", "in-app-inspector", "native-ax"}));
  EXPECT_EQ(available_sources_with_native_ax(nullptr), std::vector<std::string>{"native-ax"});

  using V = std::vector<std::string>;
  struct Case {
    V sources;
    const char* snapshot;
    V expected;
  };
  // A framework named by the snapshot takes the place of "in-app-inspector" and is added ahead of
  // "native-ax" if missing: inspector and native-ax with a Flutter tree would become flutter and
  // native-ax. A snapshot from the inspector itself adds that name but keeps the frameworks. A
  // source of "uikit", a source that isn't a string, or a snapshot that isn't an object changes
  // nothing.
  for (const auto& c : {
           Case{{"in-app-inspector", "native-ax"}, R"({"source": "react-native"})", {"react-native", "native-ax"}},
           Case{{"flutter", "in-app-inspector", "native-ax"}, R"({"source": "flutter"})", {"flutter", "native-ax"}},
           Case{{"native-ax"}, R"({"source": "swiftui"})", {"swiftui", "native-ax"}},
           Case{{"swiftui", "native-ax"}, R"({"source": "in-app-inspector"})", {"swiftui", "in-app-inspector", "native-ax"}},
           Case{{"native-ax"}, R"({"source": "in-app-inspector"})", {"in-app-inspector", "native-ax"}},
           Case{{}, R"({"source": "in-app-inspector"})", {"in-app-inspector"}},
           Case{{"in-app-inspector", "native-ax"}, R"({"source": "in-app-inspector"})", {"in-app-inspector", "native-ax"}},
           Case{{"native-ax"}, R"({"source": "uikit"})", {"native-ax"}},
           Case{{"native-ax"}, R"({"source": 5})", {"native-ax"}},
           Case{{"native-ax"}, R"([])", {"native-ax"}},
       }) {
    EXPECT_EQ(available_sources_for_snapshot(c.sources, kelmora::json::parse_nlohmann(c.snapshot)), c.expected) << c.snapshot;
  }
  V list{"a"};
  push_unique_source(list, "b");
  push_unique_source(list, "a");
  EXPECT_EQ(list, (V{"a", "b"}));
  for (auto name : {"tesselweaver", "react-native", "flutter", "swiftui"}) EXPECT_TRUE(framework_source(name));
  // The names are matched exactly, without folding case, so "Flutter" is no framework here
  // although parse would accept it.
  for (auto name : {"uikit", "in-app-inspector", "native-ax", "Flutter"}) EXPECT_FALSE(framework_source(name));
}

TEST(InAppSnapshot, FrameworkReasonsAndSources) {
  const std::vector<std::string> published{"react-native", "in-app-inspector"};
  const Json rn = kelmora::json::parse_nlohmann(R"({"source": "react-native", "roots": [{"type": "View", "children": [{"type": "Button"}]}]})");
  // Flutter is asked for but the app gave a React Native tree. That tree is served with its roots
  // unchanged, and the reason tells the caller why it isn't Flutter.
  auto flutter = in_app_accessibility_snapshot(AccessibilitySource::Flutter, published, rn, false);
  EXPECT_EQ(flutter["fallbackReason"], "Flutter hierarchy is not published by the app.");
  EXPECT_FALSE(flutter.contains("fallbackSource"));
  EXPECT_EQ(flutter["availableSources"], Json::array({"react-native", "native-ax"}));
  EXPECT_EQ(flutter["roots"], rn["roots"]);

  auto served = in_app_accessibility_snapshot(AccessibilitySource::ReactNative, published, rn, true);
  EXPECT_FALSE(served.contains("fallbackReason"));
  EXPECT_EQ(served["interactiveOnly"], true);
  // The View stays in the interactive tree because a Button lies below it.
  EXPECT_EQ(served["roots"][0]["children"][0]["type"], "Button");
  // Auto and Uikit ask for no particular framework, so a React Native tree needs no excuse.
  for (auto source : {AccessibilitySource::Auto, AccessibilitySource::Uikit})
    EXPECT_FALSE(in_app_accessibility_snapshot(source, published, rn, false).contains("fallbackReason"));
  // A plain inspector tree doesn't satisfy a framework request either. The reason uses the display
  // spelling, "SwiftUI", not the canonical "swiftui".
  const Json plain = kelmora::json::parse_nlohmann(R"({"source": "in-app-inspector", "roots": []})");
  EXPECT_EQ(in_app_accessibility_snapshot(AccessibilitySource::Swiftui, published, plain, false)["fallbackReason"],
            "SwiftUI hierarchy is not published by the app.");
  EXPECT_EQ(in_app_accessibility_snapshot(AccessibilitySource::Tesselweaver, published, plain, false)["fallbackReason"],
            "TesselWeaver hierarchy is not published by the app.");
}

TEST(AndroidSnapshot, RequestedSourceHiddenAndInteractive) {
  const Json tree = kelmora::json::parse_nlohmann(R"({"source": "android-uiautomator", "roots": [{"className": "android.widget.FrameLayout",
      "children": [{"className": "android.widget.TextView", "clickable": false},
                   {"className": "android.view.View", "clickable": true}]}]})");
  struct Case {
    std::optional<std::string> source;
    std::optional<std::string> requested;
  };
  // Only the exact word "auto" counts as no request. "Auto" and " native-ax" are echoed as
  // written, neither folded nor trimmed.
  for (const auto& c : {Case{std::nullopt, std::nullopt}, Case{"auto", std::nullopt}, Case{"Auto", "Auto"},
                        Case{" native-ax", " native-ax"}}) {
    auto out = android_accessibility_snapshot(tree, c.source, false, false);
    // Tested with contains first, since operator[] on a non-const object would add a missing key
    // as null.
    EXPECT_EQ(out.contains("requestedSource"), c.requested.has_value());
    if (c.requested) {
      EXPECT_EQ(out["requestedSource"], *c.requested);
    }
    EXPECT_FALSE(out.contains("availableSources"));
  }
  // With the interactive flag set, the TextView goes because it isn't clickable, which leaves one
  // child of two.
  auto out = android_accessibility_snapshot(tree, std::nullopt, true, true);
  EXPECT_EQ(out["includeHidden"], true);
  EXPECT_EQ(out["interactiveOnly"], true);
  EXPECT_EQ(out["roots"][0]["children"].size(), 1u);  // the FrameLayout's class holds no role word, its clickable child does
}

}  // namespace
}  // namespace kelmora::accessibility
