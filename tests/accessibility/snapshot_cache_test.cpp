/*
 * Exercises a cache of accessibility snapshots, from the choice of what may be cached to expiry.
 * An entry is filed under device, source, depth and two flags, and it is stored only if the
 * device's generation is still the one the caller names. A caller therefore notes the generation
 * before reading the screen and passes it with the result, so a change in between makes the
 * insertion a no-op. Lookups drop entries past their age and trim deeper snapshots to the
 * requested depth. Time comes from a clock the fixture moves by hand.
 */
#include "accessibility/snapshot_cache.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include "text/json.hpp"

namespace kelmora::accessibility {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Key = AccessibilitySnapshotCacheKey;

// Names are trimmed and compared without case, so " AX " becomes "native-ax". A missing or empty
// source means "auto", which gets a key only for interactive reads. Depths are capped at 80, so
// 500 and 2^63 share one key, while 0 stays 0 and no depth stays no depth.
TEST(AccessibilityCacheKey, OnlyNativeAndInteractiveAutoReadsAreCacheable) {
  struct Case {
    std::optional<std::string_view> source;
    std::optional<std::uint64_t> depth;
    bool interactive;
    std::optional<std::string> cached_as;
    std::optional<std::size_t> stored_depth;
  };
  for (const auto& c : {
           Case{"native-ax", std::nullopt, false, "native-ax", std::nullopt},
           Case{" AX ", 5, false, "native-ax", 5},
           Case{"Native-Accessibility", 500, true, "native-ax", 80},
           Case{std::nullopt, 8, true, "auto", 8},
           Case{"AUTO", std::uint64_t{1} << 63, true, "auto", 80},
           Case{"", 0, true, "auto", 0},
           Case{std::nullopt, 8, false, std::nullopt, std::nullopt},
           Case{"react-native", 8, true, std::nullopt, std::nullopt},
           Case{"uikit", 8, true, std::nullopt, std::nullopt},
           Case{"android-uiautomator", 8, true, std::nullopt, std::nullopt},
           Case{"bogus", 8, true, std::nullopt, std::nullopt},
       }) {
    auto key = accessibility_cache_key("android:Pixel", c.source, c.depth, true, c.interactive);
    // This has to be fatal: the lines below dereference both optionals, and after it they are
    // either both set or both empty.
    ASSERT_EQ(key.has_value(), c.cached_as.has_value()) << c.source.value_or("<none>");
    if (!key) continue;
    EXPECT_EQ(key->source, *c.cached_as);
    EXPECT_EQ(key->max_depth, c.stored_depth);
    EXPECT_EQ(key->udid, "android:Pixel");
    EXPECT_TRUE(key->include_hidden);
    EXPECT_EQ(key->interactive_only, c.interactive);
  }
}

class AccessibilityCacheTest : public ::testing::Test {
 protected:
  // Time stands still unless a test sets the offset, so ages are exact to the nanosecond and
  // nothing has to sleep.
  std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::time_point{} + 1h + offset.load(); }
  // Declared before the cache on purpose: members are built in order and destroyed in reverse, so
  // the clock can read the offset for as long as the cache exists.
  std::atomic<std::chrono::nanoseconds> offset{0ns};
  AccessibilitySnapshotCache cache{[this] { return now(); }};

  static Key key(std::string udid, std::optional<std::size_t> depth, bool interactive = true, std::string source = "native-ax",
                 bool hidden = false) {
    return Key{std::move(udid), std::move(source), depth, hidden, interactive};
  }
  // Three levels, one node each: the label, "child" and "leaf". The extra pair of braces around
  // each node makes it an array of one object.
  static Json tree(std::string label) {
    return {{"source", "native-ax"},
            {"roots", {{{"AXLabel", label}, {"children", {{{"AXLabel", "child"}, {"children", {{{"AXLabel", "leaf"}}}}}}}}}}};
  }
};

// A device that was never invalidated is at generation 0. Invalidating raises that device's number
// by one and drops its entries, leaving other devices alone. The "stale" insertion still names 0
// while A is at 1, so it is ignored without an error; "fresh" names 1 and is stored.
TEST_F(AccessibilityCacheTest, GenerationsRefuseSnapshotsReadBeforeAChange) {
  EXPECT_EQ(cache.generation("A"), 0u);
  cache.insert_if_generation(key("A", 8), tree("before"), 0);
  cache.insert_if_generation(key("B", 8), tree("other"), 0);
  cache.invalidate("A");
  EXPECT_EQ(cache.generation("A"), 1u);
  EXPECT_EQ(cache.generation("B"), 0u);
  EXPECT_FALSE(cache.lookup(key("A", 8)));  // dropped by the invalidation
  EXPECT_TRUE(cache.lookup(key("B", 8)));
  cache.insert_if_generation(key("A", 8), tree("stale"), 0);  // read before the change
  EXPECT_FALSE(cache.lookup(key("A", 8)));
  cache.insert_if_generation(key("A", 8), tree("fresh"), 1);
  EXPECT_EQ(cache.lookup(key("A", 8))->at("roots")[0]["AXLabel"], "fresh");
  // Ids compare byte for byte.
  cache.invalidate("a");
  EXPECT_TRUE(cache.lookup(key("A", 8)));
}

TEST_F(AccessibilityCacheTest, SnapshotsWithAFallbackReasonAreNeverStored) {
  // The presence of the key decides, not its value: null and false keep a snapshot out just as a
  // text does.
  for (const char* reason : {R"("gone")", "null", "false"}) {
    Json snapshot = tree("x");
    snapshot["fallbackReason"] = kelmora::json::parse_nlohmann(reason);
    cache.insert_if_generation(key("A", 8), snapshot, 0);
    EXPECT_EQ(cache.size(), 0u) << reason;
  }
}

TEST_F(AccessibilityCacheTest, AnEntryExactlyFiveSecondsOldIsServed) {
  cache.insert_if_generation(key("A", 8), tree("x"), 0);
  offset = 5s;
  EXPECT_TRUE(cache.lookup(key("A", 8)));
  // The limit is inclusive, so one nanosecond more is enough. The failed lookup also removes the
  // entry, which the size shows.
  offset = 5s + 1ns;
  EXPECT_FALSE(cache.lookup(key("A", 8)));
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(AccessibilityCacheTest, ALookupOfAnyDeviceDropsOldEntries) {
  cache.insert_if_generation(key("A", 8), tree("x"), 0);
  offset = 3s;
  cache.insert_if_generation(key("B", 8), tree("y"), 0);
  // A's entry is now 6 seconds old and B's 3. Expired entries stay in memory until some lookup
  // sweeps them out, so the size can include entries that would no longer be served.
  offset = 6s;
  EXPECT_EQ(cache.size(), 2u);  // insertion evicts nothing
  EXPECT_TRUE(cache.lookup(key("B", 8)));
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(AccessibilityCacheTest, TheShallowestCoveringEntryServesTrimmed) {
  Json deep = {{"source", "native-ax"}, {"roots", Json::array()}};
  Json node = {{"AXLabel", "d9"}};
  // Built from the leaf upwards, giving a chain from d0 to d9 with nine levels below the root.
  for (int d = 8; d >= 0; --d) node = {{"AXLabel", "d" + std::to_string(d)}, {"children", {node}}};
  deep["roots"].push_back(node);
  // Counts the steps down the first children. A missing "children" and an empty one both end the
  // chain, so the result does not depend on how trimming marks a leaf.
  auto depth_of = [](const Json& snapshot) {
    std::size_t depth = 0;
    const Json* n = &snapshot.at("roots")[0];
    while (n->contains("children") && !n->at("children").empty()) {
      n = &n->at("children")[0];
      ++depth;
    }
    return depth;
  };
  // The tag sits beside the roots, where trimming does not reach, and tells which entry served the
  // request.
  auto tagged = [&](const char* tag) {
    Json s = deep;
    s["tag"] = tag;
    return s;
  };
  cache.insert_if_generation(key("A", 8), tagged("eight"), 0);
  cache.insert_if_generation(key("A", 20), tagged("twenty"), 0);
  cache.insert_if_generation(key("A", std::nullopt), tagged("none"), 0);
  // Shallower than the others but not interactive: if the flags were ignored, this entry would win
  // the request for depth 0.
  cache.insert_if_generation(key("A", 2, false), tagged("full"), 0);
  struct Case {
    std::optional<std::size_t> requested;
    const char* tag;
    std::size_t depth;
  };
  // Depth 5 is served by "eight", cut to 5, though "twenty" covers it too. Depth 8 also gets
  // "eight", and the result is 9 deep because an exact hit is not trimmed. Depth 9 is beyond
  // "eight" and goes to "twenty".
  for (const auto& c : {Case{5, "eight", 5}, Case{8, "eight", 9}, Case{0, "eight", 0}, Case{9, "twenty", 9},
                        Case{std::nullopt, "none", 9}}) {
    auto hit = cache.lookup(key("A", c.requested));
    ASSERT_TRUE(hit) << c.requested.value_or(999);
    EXPECT_EQ(hit->at("tag"), c.tag);
    // Served at its stored depth the copy is untouched (the stored tree is 9 deep).
    EXPECT_EQ(depth_of(*hit), c.depth) << c.tag;
  }
  // Only an entry without depth covers a request without depth; flags and source must match.
  EXPECT_FALSE(cache.lookup(key("A", 3, false)));
  EXPECT_TRUE(cache.lookup(key("A", 2, false)));
  EXPECT_FALSE(cache.lookup(key("A", 8, true, "auto")));
  EXPECT_FALSE(cache.lookup(key("A", 8, true, "native-ax", true)));
}

TEST_F(AccessibilityCacheTest, TheRecentInteractiveSnapshotIsTheOneStoredLast) {
  cache.insert_if_generation(key("A", 8, true, "native-ax"), tree("first"), 0);
  offset = 1s;
  cache.insert_if_generation(key("A", 3, true, "auto"), tree("second"), 0);
  cache.insert_if_generation(key("A", 8, false), tree("full"), 0);
  cache.insert_if_generation(key("A", 8, true, "native-ax", true), tree("hidden"), 0);
  cache.insert_if_generation(key("B", 8), tree("other"), 0);
  // Neither source nor depth matters here. The three later insertions are passed over because they
  // are not interactive, include hidden nodes or belong to another device.
  EXPECT_EQ(cache.recent_interactive_snapshot("A")->at("roots")[0]["AXLabel"], "second");
  // Same time stamp: the later insertion wins.
  cache.insert_if_generation(key("A", 8, true, "native-ax"), tree("third"), 0);
  EXPECT_EQ(cache.recent_interactive_snapshot("A")->at("roots")[0]["AXLabel"], "third");
  // Everything for A was last stored at 1 second at the latest, so it is at least 6 seconds old
  // and past the limit.
  offset = 7s;
  EXPECT_FALSE(cache.recent_interactive_snapshot("A"));
  EXPECT_FALSE(cache.recent_interactive_snapshot("C"));
}

// A warm-up may start if the device has no marker or an older one, so 2 replaces 0, while 0 again
// and 1 after 2 are refused. Only a finish for the marked generation clears it. B's marker is an
// optional holding 0, which is not the same as no marker.
TEST_F(AccessibilityCacheTest, WarmingMarkersOnePerDevice) {
  EXPECT_TRUE(cache.start_warming("A", 0));
  EXPECT_FALSE(cache.start_warming("A", 0));  // the same generation is in flight
  EXPECT_TRUE(cache.start_warming("A", 2));
  EXPECT_FALSE(cache.start_warming("A", 1));
  cache.finish_warming("A", 0);  // an older warm-up leaves the newer marker
  EXPECT_EQ(cache.warming("A"), 2u);
  EXPECT_TRUE(cache.start_warming("B", 0));
  cache.finish_warming("A", 2);
  EXPECT_FALSE(cache.warming("A"));
  EXPECT_EQ(cache.warming("B"), 0u);
}

// Both objects work on the same state: the change made through the copy raises the generation seen
// by the original, and the entry stored under it can be read from either.
TEST_F(AccessibilityCacheTest, CopiesShareTheMaps) {
  AccessibilitySnapshotCache copy = cache;
  copy.invalidate("A");
  copy.insert_if_generation(key("A", 8), tree("x"), 1);
  EXPECT_EQ(cache.generation("A"), 1u);
  EXPECT_TRUE(cache.lookup(key("A", 8)));
}

}  // namespace
}  // namespace kelmora::accessibility
