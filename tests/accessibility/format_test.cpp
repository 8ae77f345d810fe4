/*
 * Checks how accessibility trees are cut at a depth limit and how source metadata is added to
 * them. The in-place trim is first pinned against written-out trees, and then serves as the
 * reference for the copying variant, so a change to its rules shows up in both places. Metadata
 * tests compare parsed values, except where the written key order itself matters.
 */
#include "accessibility/format.hpp"

#include "accessibility/snapshot_cache.hpp"
#include "text/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelmora::accessibility {
namespace {

using Json = nlohmann::json;

// A node at the limit gets an empty children array whatever it had before, while nodes above the
// limit stay as they are. At limit 1 the node "b" gains an empty array and the odd text of "c" is
// replaced; at limit 2 both are left alone.
TEST(TrimNodeDepth, CutsBelowTheLimit) {
  const Json tree = kelmora::json::parse_nlohmann(R"({"id": "r", "children": [
      {"id": "a", "children": [{"id": "a1", "children": [{"id": "a11"}]}]},
      {"id": "b"},
      {"id": "c", "children": "odd"}]})");
  const std::string whole = kelmora::json::dump(tree);
  struct Case {
    std::size_t limit;
    const char* expected;
  };
  for (const auto& c : {
           Case{0, R"({"id": "r", "children": []})"},
           Case{1, R"({"id": "r", "children": [{"id": "a", "children": []}, {"id": "b", "children": []},
                     {"id": "c", "children": []}]})"},
           Case{2, R"({"id": "r", "children": [{"id": "a", "children": [{"id": "a1", "children": []}]}, {"id": "b"},
                     {"id": "c", "children": "odd"}]})"},
           Case{80, whole.c_str()},
       }) {
    // Trimming changes its argument, so each case starts from a fresh copy.
    Json node = tree;
    trim_node_depth(node, 0, c.limit);
    EXPECT_EQ(node, kelmora::json::parse_nlohmann(c.expected)) << c.limit;
  }
  Json scalar = 3;
  // Depth 5 is already past limit 1, yet a value that is not an object stays unchanged.
  trim_node_depth(scalar, 5, 1);
  EXPECT_EQ(scalar, 3);
}

// The roots themselves are at depth 0, so limit 1 keeps their children and empties the arrays
// below those. The text root and the root without children pass through.
TEST(TrimRoots, TrimsEveryRootFromDepthZero) {
  Json snapshot = kelmora::json::parse_nlohmann(R"({"source": "native-ax", "roots": [{"children": [{"children": [{}]}]}, "x", {}]})");
  trim_roots(snapshot, 1);
  EXPECT_EQ(snapshot, kelmora::json::parse_nlohmann(R"({"source": "native-ax", "roots": [{"children": [{"children": []}]}, "x", {}]})"));
}

TEST(AttachTreeMetadata, SourcesReasonAndFallbackSource) {
  const std::vector<std::string> sources{"react-native", "native-ax"};
  EXPECT_EQ(attach_tree_metadata(kelmora::json::parse_nlohmann(R"({"source": "native-ax", "roots": []})"), sources, "gone"),
            kelmora::json::parse_nlohmann(R"({"source": "native-ax", "roots": [], "availableSources": ["react-native", "native-ax"],
                            "fallbackReason": "gone", "fallbackSource": "native-ax"})"));
  // The fallback source is added for a native-ax tree with a reason; a uikit tree with the same
  // reason gets the reason alone.
  EXPECT_EQ(attach_tree_metadata(kelmora::json::parse_nlohmann(R"({"source": "uikit", "roots": []})"), sources, "gone"),
            kelmora::json::parse_nlohmann(R"({"source": "uikit", "roots": [], "availableSources": ["react-native", "native-ax"],
                            "fallbackReason": "gone"})"));
  EXPECT_EQ(attach_tree_metadata(kelmora::json::parse_nlohmann(R"({"source": "native-ax"})"), {}, std::nullopt),
            kelmora::json::parse_nlohmann(R"({"source": "native-ax", "availableSources": []})"));
  // A value that is not an object comes back without any metadata.
  EXPECT_EQ(attach_tree_metadata(Json::array({1}), sources, "gone"), Json::array({1}));
}

// Compares the dumped text, because comparing parsed objects would not notice a different key
// order.
TEST(EmptyAccessibilityTree, IsWrittenInKeyOrder) {
  EXPECT_EQ(kelmora::json::dump(empty_accessibility_tree("native-ax", {"native-ax"}, std::nullopt)),
            R"({"availableSources":["native-ax"],"roots":[],"source":"native-ax"})");
  EXPECT_EQ(kelmora::json::dump(empty_accessibility_tree("native-ax", {"native-ax"}, "No device")),
            R"({"availableSources":["native-ax"],"fallbackReason":"No device","fallbackSource":"native-ax","roots":[],)"
            R"("source":"native-ax"})");
}

}  // namespace
}  // namespace kelmora::accessibility

namespace kelmora::accessibility {
namespace {

TEST(CopyTrimmedNode, EqualsACopyTrimmedInPlace) {
  const auto tree = kelmora::json::parse_nlohmann(R"({"id": "r", "frame": {"x": 1}, "children": [
      {"id": "a", "children": [{"id": "a1", "children": [{"id": "a11", "children": []}]}, 7]},
      {"id": "b"}, {"id": "c", "children": null}, "text"]})");
  // Depth 1 with limit 0 starts past the limit. The deepest node lies three levels below the top,
  // so the largest limits cut nothing, even from depth 1.
  for (std::size_t depth : {0u, 1u}) {
    for (std::size_t limit = 0; limit < 6; ++limit) {
      auto expected = tree;
      trim_node_depth(expected, depth, limit);
      EXPECT_EQ(copy_trimmed_node(tree, depth, limit), expected) << depth << " " << limit;
    }
  }
}

}  // namespace
}  // namespace kelmora::accessibility
