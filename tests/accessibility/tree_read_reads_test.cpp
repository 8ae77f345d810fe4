/*
 * Runs accessibility_tree_value as a whole on a fake runtime, with scripted readers in place of
 * the in-app agent and the Android tree. Each reader notes the depth it was asked for, and the
 * fake runtime keeps its own calls, so a test can tell from the three lists which way a request
 * went. One test follows a UIKit request that falls back to the native tree, the other an Android
 * id that goes straight to its own reader.
 */
#include "accessibility/tree_read.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accessibility/snapshot_cache.hpp"
#include "api/routes/accessibility_fakes.hpp"
#include "text/json.hpp"

namespace kelmora::accessibility {
namespace {

using api::routes::testing::FakeAccessibility;
using api::routes::testing::TreeAnswer;
using Json = nlohmann::json;

// The tree reads on the fake's runtime, pool, metrics and cache, with a scripted in-app agent
// and Android tree that note what they were asked.
struct ScriptedDevice {
  struct HierarchyCall {
    std::optional<std::size_t> max_depth;
    bool uikit;
  };

  FakeAccessibility fake;
  // Guards both lists below against readers called from different threads. The tests look at the
  // lists without it, once the answer has arrived.
  std::mutex mutex;
  std::vector<HierarchyCall> hierarchy_calls;
  std::vector<std::optional<std::uint64_t>> android_depths;

  TreeReads reads() {
    // The two empty members are the agent and Android readers, set below. Both hold `this`, so the
    // device must outlive the read.
    TreeReads reads{fake.state.accessibility_runtime, fake.state.blocking_pool, fake.state.metrics,
                    fake.state.accessibility_cache, {}, {}};
    reads.in_app_agent = [this](std::shared_ptr<const AccessibilityRuntime>, std::string, InAppAgentDone done) {
      InAppAgent agent{{"react-native", "in-app-inspector"}, {}};
      agent.hierarchy = [this](std::optional<std::size_t> max_depth, bool uikit, bool, bool,
                               std::function<void(error::Result<Json, std::string>)> answer) {
        {
          // The lock ends with this block, before `answer` runs. A failed UIKit read leads to a
          // second hierarchy call, and if that came from inside the continuation it would lock the
          // same mutex again.
          std::lock_guard lock(mutex);
          hierarchy_calls.push_back({max_depth, uikit});
        }
        if (uikit) return answer(std::string("No UIKit hierarchy."));
        answer(kelmora::json::parse_nlohmann(R"({"source": "react-native", "roots": []})"));
      };
      done(std::move(agent));
    };
    reads.android = [this](std::string, std::optional<std::uint64_t> max_depth, SnapshotDone done) {
      {
        std::lock_guard lock(mutex);
        android_depths.push_back(max_depth);
      }
      done(kelmora::json::parse_nlohmann(R"({"source": "android-uiautomator", "roots": []})"));
    };
    return reads;
  }
};

TEST(TreeReadThroughItsReads, AFailedUikitReadProbesTheAgentThenFallsBackToTheNativeTree) {
  ScriptedDevice device;
  device.fake.otherwise = {.result = kelmora::json::parse_nlohmann(R"({"source": "native-ax", "roots": []})")};
  TreeAnswer answer;
  accessibility_tree_value(device.reads(), {.udid = "UDID", .source = "uikit", .max_depth = 200}, answer.callback());
  ASSERT_TRUE(answer.get().ok()) << answer.get().error().message();
  const auto& tree = **answer.get();
  EXPECT_EQ(tree.at("source"), "native-ax");
  // The probe's "react-native" drops "in-app-inspector" from what the agent publishes.
  EXPECT_EQ(tree.at("availableSources"), Json::array({"react-native", "native-ax"}));
  ASSERT_EQ(device.hierarchy_calls.size(), 2u);
  // The requested depth of 200 is cut to the maximum, for the agent here and for the native read
  // below; the probe asks for depth 0.
  EXPECT_EQ(device.hierarchy_calls[0].max_depth, kMaxAccessibilityDepth);
  EXPECT_TRUE(device.hierarchy_calls[0].uikit);
  EXPECT_EQ(device.hierarchy_calls[1].max_depth, 0u);
  EXPECT_FALSE(device.hierarchy_calls[1].uikit);
  ASSERT_EQ(device.fake.calls().size(), 1u);
  EXPECT_EQ(device.fake.calls()[0].max_depth, kMaxAccessibilityDepth);
}

TEST(TreeReadThroughItsReads, AnAndroidIdReadsItsTreeAtTheRequestedDepth) {
  ScriptedDevice device;
  TreeAnswer answer;
  accessibility_tree_value(device.reads(), {.udid = "android:emulator-5554", .source = "Auto", .max_depth = 200},
                           answer.callback());
  ASSERT_TRUE(answer.get().ok()) << answer.get().error().message();
  EXPECT_EQ((*answer.get())->at("requestedSource"), "Auto");
  // An Android read gets the 200 uncut, and "Auto" is reported back as it was spelled.
  EXPECT_EQ(device.android_depths, (std::vector<std::optional<std::uint64_t>>{200}));
  EXPECT_TRUE(device.hierarchy_calls.empty());
  EXPECT_TRUE(device.fake.calls().empty());
}

}  // namespace
}  // namespace kelmora::accessibility
