/*
 * Checks the accessibility tree from the source asked for down to the HTTP answer: which read is
 * made, how its result is trimmed and filtered, and when it may be served again from the cache.
 * Most tests call `cached_accessibility_tree_value` on a fake state and then count the native
 * reads, since a count that stays the same is the sign of a cache hit. Where timing matters,
 * reads, discoveries and time bounds are held back and let go in a set order. The last test goes
 * through the route itself, with its query parsing and error bodies.
 */
#include "api/routes/accessibility_tree.hpp"
#include "api/routes/accessibility_bindings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accessibility_fakes.hpp"
#include "accessibility/snapshot_cache.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

namespace kelmora::api::routes {

using accessibility::AccessibilitySource;
using accessibility::AccessibilityTreeRequest;

namespace {

using namespace std::chrono_literals;
using testing::FakeAccessibility;
using Json = nlohmann::json;

constexpr const char* kNoRoot = "No application accessibility root returned for simulator UDID.";

// A native snapshot three levels deep under its application root, with a button and a label.
Json native_tree() {
  return kelmora::json::parse_nlohmann(R"({"source": "native-ax", "roots": [{"type": "Application", "AXLabel": "Fixture", "pid": 7,
    "children": [{"type": "Group", "AXLabel": "Form", "children": [
      {"type": "Button", "AXLabel": "Continue", "children": [{"type": "StaticText", "AXLabel": "Continue", "children": []}]},
      {"type": "StaticText", "AXLabel": "Title", "children": []}]}]}]})");
}

// Counts levels below the node, not nodes: a leaf gives 0, with an empty "children" array or with
// none. The root of `native_tree` gives 3, by way of the group, the button and the button's label.
std::size_t depth_of(const Json& node) {
  std::size_t deepest = 0;
  if (node.contains("children"))
    for (const auto& child : node["children"]) deepest = std::max(deepest, 1 + depth_of(child));
  return deepest;
}

class AccessibilityTreeTest : public ::testing::Test {
 protected:
  // Tests that script nothing of their own get the full tree from each native read.
  AccessibilityTreeTest() { fake.otherwise = {.result = native_tree()}; }

  // Expects success. After a failure it returns a null value, so the test goes on and reports its
  // other mismatches too. The tree is copied out, so it doesn't depend on the answer or on a cache
  // entry.
  Json read(AccessibilityTreeRequest request) {
    testing::TreeAnswer answer;
    cached_accessibility_tree_value(fake.state, std::move(request), answer.callback());
    auto& result = answer.get();
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message());
    return result.ok() ? **result : Json();
  }
  // Calls the handler directly, without a router, so the path parameter is filled in by hand and
  // `query` is the raw string, still percent-encoded. An empty optional means a request with no
  // query string.
  http::Response get(std::string udid, std::optional<std::string> query) {
    http::Request request;
    request.method = "GET";
    request.query = std::move(query);
    request.params.emplace("udid", std::move(udid));
    testing::Answer<http::Response> answer;
    accessibility_tree(fake.state, std::move(request), http::Responder(answer.callback()));
    return answer.get();
  }

  FakeAccessibility fake;
};

// "AX" and "native-ax" name the same source and share a cache entry. An entry serves requests up
// to the depth it was read with, and a depth of 500 is read as 80.
TEST_F(AccessibilityTreeTest, NativeSourceReadsCapsTrimsAndCaches) {
  auto tree = read({.udid = "UDID", .source = "AX", .max_depth = 500});
  EXPECT_EQ(tree["availableSources"], Json::array({"native-ax"}));
  EXPECT_EQ(tree["source"], "native-ax");
  // A flag that is off is left out of the snapshot rather than written as false.
  EXPECT_FALSE(tree.contains("includeHidden"));
  EXPECT_FALSE(tree.contains("fallbackReason"));
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].max_depth, 80u);
  EXPECT_FALSE(calls[0].interactive_only);
  // Cached with depth 80: a request for 80 or less is answered without reading, trimmed.
  auto shallow = read({.udid = "UDID", .source = "native-ax", .max_depth = 1});
  EXPECT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(depth_of(shallow["roots"][0]), 1u);
  // Trimming empties the array of the last level but keeps the key, unlike the interactive filter
  // in the next test, which drops it.
  EXPECT_EQ(shallow["roots"][0]["children"][0]["children"], Json::array());
  // A request without depth is not covered by a depth-80 entry.
  read({.udid = "UDID", .source = "native-ax"});
  EXPECT_EQ(fake.calls().size(), 2u);
  // Reading without a depth passes no limit on: the cap of 80 applies to a depth that was given,
  // not to a missing one.
  EXPECT_FALSE(fake.calls()[1].max_depth);
}

// The order of the two steps shows in the result. At depth 2 the button loses its label child,
// then the filter removes the "Title" text and keeps the group because it leads to the button.
TEST_F(AccessibilityTreeTest, NativePathFlagsAndTheInteractiveForm) {
  auto tree = read({.udid = "UDID", .source = "native-ax", .max_depth = 2, .include_hidden = true, .interactive_only = true});
  EXPECT_EQ(tree["includeHidden"], true);
  EXPECT_EQ(tree["interactiveOnly"], true);
  EXPECT_EQ(tree["availableSources"], Json::array({"native-ax"}));
  // Trimmed to depth 2 before filtering: the button stays, childless; the title label goes.
  EXPECT_EQ(tree["roots"], kelmora::json::parse_nlohmann(R"([{"type": "Application", "AXLabel": "Fixture", "pid": 7, "children": [
      {"type": "Group", "AXLabel": "Form", "children": [{"type": "Button", "AXLabel": "Continue"}]}]}])"));
  EXPECT_TRUE(fake.calls()[0].interactive_only);
}

TEST_F(AccessibilityTreeTest, TheNativeReadRunsBesideTheSourceDiscoveryWithinItsBound) {
  // A discovery that answers only when told, and a 250 ms bound that fires only when told.
  std::mutex mutex;
  std::vector<std::function<void(error::Result<InspectorSession, std::string>)>> discoveries;
  // Works on a copy of the runtime, so the replaced discovery touches this test's state and not
  // the shared object.
  auto runtime = std::make_shared<accessibility::AccessibilityRuntime>(*fake.state.accessibility_runtime);
  // Keeps the callback and returns without calling it, which leaves the discovery pending until
  // the test answers it.
  runtime->inspector_discovery = [&](const std::string&, auto done) {
    std::lock_guard lock(mutex);
    discoveries.push_back(std::move(done));
  };
  fake.state.accessibility_runtime = runtime;
  fake.held.insert(250ms);
  // Returns a copy of the callback, and the lock is gone before the caller runs it. Calling it
  // under the lock would block for good if it led to another discovery.
  auto discovery = [&](std::size_t at) {
    std::lock_guard lock(mutex);
    return discoveries.at(at);
  };

  // The read starts while the discovery is still looking; the session it then finds in time
  // gives the sources.
  testing::TreeAnswer found;
  cached_accessibility_tree_value(fake.state, {.udid = "UDID", .source = "native-ax", .max_depth = 3}, found.callback());
  fake.wait_for_reads(1);
  EXPECT_EQ(found.calls(), 0);  // the answer waits for the discovery
  InspectorSession session;
  session.available_sources = {"react-native", "in-app-inspector"};
  // The session's sources come first, in its own order, and "native-ax" is added at the end.
  discovery(0)(session);
  ASSERT_TRUE(found.get().ok());
  EXPECT_EQ((*found.get())->at("availableSources"), Json::array({"react-native", "in-app-inspector", "native-ax"}));

  // A discovery past its bound gives "native-ax" alone, whatever it finds later.
  testing::TreeAnswer bounded;
  // Depth 4 is needed here: the first answer was cached with depth 3 and would serve 3 or less, so
  // no second read would start and the wait below would not end.
  cached_accessibility_tree_value(fake.state, {.udid = "UDID", .source = "native-ax", .max_depth = 4}, bounded.callback());
  fake.wait_for_reads(2);
  fake.fire(250ms);  // the first read's bound, which changes nothing now
  EXPECT_EQ(found.calls(), 1);
  // The bounds fire in the order they were set, so the second call reaches the second request's
  // bound.
  fake.fire(250ms);
  ASSERT_TRUE(bounded.get().ok());
  EXPECT_EQ((*bounded.get())->at("availableSources"), Json::array({"native-ax"}));
  discovery(1)(session);
  // The late session must not answer again: the request was settled when its bound fired.
  EXPECT_EQ(bounded.calls(), 1);
}

// A missing source and "auto" share one entry for interactive requests, so the depth-8 read also
// covers the request for depth 3. "native-ax" reads again, although the native source serves both.
TEST_F(AccessibilityTreeTest, InteractiveReadsWithoutSourceAreNativeAndCachedUnderAuto) {
  read({.udid = "UDID", .max_depth = 8, .interactive_only = true});
  read({.udid = "UDID", .source = "auto", .max_depth = 3, .interactive_only = true});
  EXPECT_EQ(fake.calls().size(), 1u);
  EXPECT_TRUE(fake.calls()[0].interactive_only);
  // The native-ax key is another entry.
  read({.udid = "UDID", .source = "native-ax", .max_depth = 3, .interactive_only = true});
  EXPECT_EQ(fake.calls().size(), 2u);
}

// Asking for an inspector that isn't there is no error. The answer is the native tree, with no
// reason given and without the "includeHidden" mark, although the request set it.
TEST_F(AccessibilityTreeTest, OtherSourcesFindNoInspectorAndFallBackToAFullNativeRead) {
  for (std::optional<std::string> source : {std::optional<std::string>(), std::optional<std::string>("react-native"),
                                            std::optional<std::string>("In-App-Inspector")}) {
    // A fresh fake for each source keeps the read count, and anything cached, from carrying over
    // to the next.
    FakeAccessibility local;
    local.otherwise = {.result = native_tree()};
    for (int i = 0; i < 2; ++i) {
      testing::TreeAnswer answer;
      cached_accessibility_tree_value(local.state, {.udid = "UDID", .source = source, .max_depth = 1, .include_hidden = true},
                                      answer.callback());
      ASSERT_TRUE(answer.get().ok());
      const auto& tree = **answer.get();
      EXPECT_EQ(tree.at("availableSources"), Json::array({"native-ax"}));
      EXPECT_FALSE(tree.contains("includeHidden"));
      EXPECT_FALSE(tree.contains("fallbackReason"));
      EXPECT_EQ(depth_of(tree.at("roots")[0]), 1u);
    }
    // Never cached: both requests read, each the full tree.
    ASSERT_EQ(local.calls().size(), 2u) << source.value_or("<none>");
    EXPECT_FALSE(local.calls()[0].interactive_only);
    EXPECT_EQ(local.calls()[0].max_depth, 1u);
  }
}

// The request succeeds although its read failed: the caller gets a snapshot with no roots and the
// error text as "fallbackReason".
TEST_F(AccessibilityTreeTest, ANativeFailureGivesTheEmptySnapshotWithItsReasonAndIsNotCached) {
  fake.otherwise = {.result = error::AppError::native(kNoRoot)};
  auto tree = read({.udid = "UDID", .source = "native-ax", .max_depth = 8});
  EXPECT_EQ(kelmora::json::dump(tree),
            kelmora::json::dump(kelmora::json::parse_nlohmann(
                R"({"availableSources": ["native-ax"], "fallbackReason": ")" + std::string(kNoRoot) +
                R"(", "fallbackSource": "native-ax", "roots": [], "source": "native-ax"})")));
  EXPECT_EQ(fake.calls().size(), 5u);
  // Five attempts have four gaps, so no pause follows the last failure.
  EXPECT_EQ(fake.pauses(), std::vector<FakeAccessibility::Duration>(4, 100ms));
  EXPECT_EQ(fake.state.accessibility_cache.size(), 0u);
}

// This error text is left out of the answer, along with "fallbackSource", so the result looks like
// a screen with no elements. It still mustn't be cached, or the empty tree would hide the next
// good read.
TEST_F(AccessibilityTreeTest, ASuppressedFailureIsAnsweredEmptyWithoutReasonButNeverCached) {
  fake.otherwise = {.result = error::AppError::native("No translation object returned for simulator UDID")};
  for (auto interactive : {false, true}) {
    auto tree = read({.udid = "UDID", .source = "native-ax", .max_depth = 8, .interactive_only = interactive});
    Json expected = kelmora::json::parse_nlohmann(R"({"availableSources": ["native-ax"], "roots": [], "source": "native-ax"})");
    if (interactive) expected["interactiveOnly"] = true;
    EXPECT_EQ(tree, expected);
  }
  // Repeats the first request exactly, so a stored empty answer would show up here as a missing
  // read.
  read({.udid = "UDID", .source = "native-ax", .max_depth = 8});
  EXPECT_EQ(fake.calls().size(), 15u);  // 5 attempts each, nothing served from the cache
  EXPECT_EQ(fake.state.accessibility_cache.size(), 0u);
}

TEST_F(AccessibilityTreeTest, AReadBegunBeforeAnInvalidationIsNotStored) {
  fake.script({{.result = native_tree(), .held = true}});
  testing::TreeAnswer answer;
  refresh_accessibility_tree_value(fake.state, {.udid = "UDID", .source = "native-ax", .max_depth = 8}, answer.callback());
  // The read has to be under way before the invalidation. The other way round it would count as a
  // fresh read, and its result could be stored.
  fake.wait_for_reads(1);
  fake.state.accessibility_cache.invalidate("UDID");
  fake.release();
  // The caller still gets the tree it asked for; the invalidation just keeps it out of the cache.
  ASSERT_TRUE(answer.get().ok());
  EXPECT_EQ(fake.state.accessibility_cache.size(), 0u);
  read({.udid = "UDID", .source = "native-ax", .max_depth = 8});
  EXPECT_EQ(fake.state.accessibility_cache.size(), 1u);
}

// A key the route doesn't know is ignored, but a known key with a bad value is refused. Errors
// found while parsing the query are plain text, while a source that parses but can't be used gives
// a JSON error.
TEST_F(AccessibilityTreeTest, RouteAnswersTheSnapshotAndRefusesBadRequests) {
  auto ok = get("UDID", "source=native-ax&maxDepth=1&interactiveOnly=false&unknown=1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.get("content-type"), "application/json");
  auto body = kelmora::json::parse_nlohmann(ok.body);
  EXPECT_EQ(body["source"], "native-ax");
  EXPECT_EQ(depth_of(body["roots"][0]), 1u);
  EXPECT_EQ(get("UDID", std::nullopt).status, 200);

  struct Case {
    std::string udid;
    const char* query;
    int status;
    const char* body;
  };
  // The source is decoded, trimmed and lowercased before it is looked up, so "%20Native%20" is
  // reported as `native`. A repeated key is refused even when both values agree.
  for (const auto& c : {
           Case{"UDID", "source=bogus", 400, R"({"error":"Unsupported accessibility hierarchy source `bogus`."})"},
           Case{"UDID", "source=%20Native%20", 400, R"({"error":"Unsupported accessibility hierarchy source `native`."})"},
           Case{"UDID", "source=android-uiautomator", 400,
                R"({"error":"`android-uiautomator` source is only available for Android emulator IDs."})"},
           Case{"UDID", "maxDepth=-1", 400, "Failed to deserialize query string: maxDepth: invalid digit found in string"},
           Case{"UDID", "includeHidden=yes", 400,
                "Failed to deserialize query string: includeHidden: provided string was not `true` or `false`"},
           Case{"UDID", "source=ax&source=ax", 400, "Failed to deserialize query string: duplicate field `source`"},
       }) {
    auto answer = get(c.udid, std::string(c.query));
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.body, c.body) << c.query;
  }  // An Android id reaches the Android read without its source being read; here there is no SDK.
  // The empty home directory matters as much as the two erased variables, because an SDK may also
  // be looked for below HOME.
  kelmora::testing::TempDir home;
  auto settings = *env::snapshot();
  settings.erase("ANDROID_HOME");
  settings.erase("ANDROID_SDK_ROOT");
  settings["HOME"] = home.path().string();
  // Must stay alive until the request below has been answered, since the settings last as long as
  // this object.
  const kelmora::testing::ScopedSettings no_sdk(std::move(settings));
  // The bogus source would give 400 for a simulator. The 500 shows that the id was looked at first
  // and the source not at all.
  auto android = get("android:Pixel", std::string("source=bogus"));
  EXPECT_EQ(android.status, 500);
  EXPECT_THAT(android.body, ::testing::HasSubstr("Android SDK binary not found")) << android.body;
}

}  // namespace
}  // namespace kelmora::api::routes
