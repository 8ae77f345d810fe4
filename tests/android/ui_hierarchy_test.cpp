// The UI automator hierarchy: views to accessibility nodes (class roles, texts, flags, bounds),
// and the snapshot read through adb with its depth cap, its screen root, its refusal of document
// type declarations and its retries.
#include "android/ui_hierarchy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "android/bridge_fixture.hpp"
#include "support/result_matchers.hpp"
#include "text/json.hpp"

namespace kelmora::android {
namespace {

using error::AppError;
using kelmora::testing::HasError;
using kelmora::testing::IsOk;
using Json = nlohmann::json;
using testing::RunningEmulator;

// The dump as the rig records it, with a bar between arguments. The spaces and the `&&` inside the
// last field show that the device's shell, not the host, runs the whole line.
const std::string kDumpCall =
    "-s|emulator-5554|shell|uiautomator dump /sdcard/kelmora_ui.xml >/dev/null && cat /sdcard/kelmora_ui.xml";
// The same call with its arguments joined by spaces, the form under which a test registers a
// scripted reply. It is built from the command constant, while the literal above spells the text
// out, so a changed command shows up as a mismatch in the recorded call.
const std::string kDumpArgs = "-s emulator-5554 shell " + std::string(kHierarchyDumpCommand);

// Wraps the attributes in a single `<node/>` and converts it at depth 0 with the full cap. The
// attributes are pasted in unescaped, so they must be valid XML as written. The parsed document
// dies on return, and only the finished JSON value leaves the function.
Json node_of(const std::string& attributes) {
  pugi::xml_document document;
  EXPECT_TRUE(document.load_string(("<node " + attributes + "/>").c_str()));
  return android_node_value(document.first_child(), 0, kMaxHierarchyDepth);
}

// For a class outside the table the role comes from the flags, and scrollable wins over clickable.
// Flags count only as lowercase `true`, and a view is hidden only on an exact `false`. An empty
// text lets content-desc supply the label and title, but AXValue stays the text. Bounds need
// exactly four numbers: `[1,2][3,x,4]` drops the x and gives a 2 by 2 frame, while three or six
// numbers give a zero frame. A right edge left of the left one, as in `[10,20][5,40]`, gives width
// 0, not -5.
TEST(AndroidHierarchyNodes, ClassesTextsFlagsAndBounds) {
  struct Case {
    std::string attributes;
    Json expected;  // a subset of the node's keys
  } cases[] = {
      {R"(class="android.widget.Button")", {{"type", "Button"}, {"role", "button"}, {"className", "android.widget.Button"}}},
      {R"(class="com.example.Fancy" clickable="true")", {{"type", "Fancy"}, {"role", "button"}, {"clickable", true}}},
      {R"(class="com.example.Fancy" clickable="true" scrollable="true")", {{"type", "Fancy"}, {"role", "scrollView"}}},
      {R"(class="com.example.Fancy")", {{"type", "Fancy"}, {"role", "view"}}},
      // A class in the table keeps its role whatever the flags say.
      {R"(class="android.widget.Switch" scrollable="true" clickable="true")", {{"role", "switch"}}},
      {R"(class="android.widget.")", {{"type", "android.widget."}, {"role", "view"}}},
      {R"(class="")", {{"type", "View"}, {"role", "view"}, {"androidClass", ""}}},
      {"", {{"type", "View"}, {"className", ""}, {"AXIdentifier", ""}, {"androidPackage", ""}}},
      {R"(class="button")", {{"type", "button"}, {"role", "view"}}},
      {R"(text="" content-desc="Close")", {{"AXLabel", "Close"}, {"title", "Close"}, {"AXValue", ""}, {"text", ""}}},
      {R"(text="Hi" content-desc="Close")", {{"AXLabel", "Hi"}, {"title", "Hi"}, {"AXValue", "Hi"}}},
      {R"(resource-id="app:id/go" package="com.example")",
       {{"AXIdentifier", "app:id/go"}, {"androidResourceId", "app:id/go"}, {"androidPackage", "com.example"}}},
      {R"(bounds="[10,20][5,40]")", {{"frame", {{"x", 10}, {"y", 20}, {"width", 0}, {"height", 20}}}}},
      {R"(bounds="[0,63][1080,210]")", {{"frameInScreen", {{"x", 0}, {"y", 63}, {"width", 1080}, {"height", 147}}}}},
      {R"(bounds="[1.5,2][3.5,6]")", {{"frame", {{"x", 1.5}, {"y", 2}, {"width", 2}, {"height", 4}}}}},
      {"", {{"frame", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}}}}},
      {R"(bounds="")", {{"frame", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}}}}},
      {R"(bounds="[1,2][3]")", {{"frame", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}}}}},
      {R"(bounds="[1,2][3,x,4]")", {{"frame", {{"x", 1}, {"y", 2}, {"width", 2}, {"height", 2}}}}},
      {R"(bounds="[1,2][3,4][5,6]")", {{"frame", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}}}}},
      {R"(visible-to-user="False")", {{"isHidden", false}}},
      {R"(visible-to-user="false")", {{"isHidden", true}}},
      {"", {{"isHidden", false}, {"enabled", false}}},
      {R"(checked="TRUE" enabled="true" long-clickable="true" password="true")",
       {{"checked", false}, {"enabled", true}, {"longClickable", true}, {"password", true}}},
  };
  for (const auto& c : cases) {
    const Json node = node_of(c.attributes);
    // Only the listed keys are compared, so a row stays valid when nodes gain further keys. The
    // node is const, so the lookup cannot insert a missing key: a row may name only keys that the
    // node really has. Integers in the table match the doubles of a frame because the JSON library
    // compares numbers by value.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(node[key], value) << c.attributes << " → " << key;
  }
}

TEST(AndroidHierarchyNodes, RolesOfTheClassTable) {
  // Simple class names, without a package. The last row shows that the lookup is case-sensitive:
  // `textview` misses the `TextView` entry and falls back to `view`.
  const std::pair<const char*, const char*> table[] = {
      {"ImageButton", "button"},   {"FloatingActionButton", "button"}, {"ToggleButton", "switch"},
      {"SeekBar", "slider"},       {"WebView", "webView"},             {"Spinner", "popUpButton"},
      {"ActionBar", "toolbar"},    {"EditText", "textField"},          {"TextView", "staticText"},
      {"CheckBox", "checkBox"},    {"GridView", "collection"},         {"RecyclerView", "collection"},
      {"ImageView", "image"},      {"NestedScrollView", "scrollView"}, {"TabLayout", "tabGroup"},
      {"RadioButton", "radioButton"}, {"ProgressBar", "progressIndicator"}, {"ConstraintLayout", "container"},
      {"CoordinatorLayout", "container"}, {"textview", "view"}};
  // Both flags are false, so a role other than `view` can only come from the class name.
  for (const auto& [simple, role] : table) EXPECT_EQ(android_class_role(simple, false, false), role) << simple;
}

TEST(AndroidHierarchyXml, TakesTheXmlFromItsDeclarationOrRoot) {
  // Both a declaration and a root are present here. The cut is made at the declaration, so that it
  // stays part of the XML, and the status line before it is dropped.
  EXPECT_EQ(hierarchy_xml_text("UI hierchary dumped to: x\n<?xml version='1.0' ?><hierarchy/>"),
            "<?xml version='1.0' ?><hierarchy/>");
  // Without a declaration the text starts at the root tag, whose attributes are kept.
  EXPECT_EQ(hierarchy_xml_text("noise <hierarchy rotation=\"0\"/>"), "<hierarchy rotation=\"0\"/>");
  // With neither marker the input comes back unchanged instead of empty.
  EXPECT_EQ(hierarchy_xml_text("neither"), "neither");
}

// What one dump prints: a status line, then the hierarchy as the device writes it (one line, no
// visible-to-user attribute on this image).
const std::string kNotesDump =
    "UI hierchary dumped to: /sdcard/kelmora_ui.xml\n"
    "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">"
    "<node index=\"0\" text=\"\" resource-id=\"\" class=\"android.widget.FrameLayout\" package=\"com.example.notes\" "
    "content-desc=\"\" checkable=\"false\" checked=\"false\" clickable=\"false\" enabled=\"true\" focusable=\"false\" "
    "focused=\"false\" scrollable=\"false\" long-clickable=\"false\" password=\"false\" selected=\"false\" "
    "bounds=\"[0,0][1080,2400]\">"
    "<node index=\"0\" text=\"\" resource-id=\"com.example.notes:id/toolbar\" class=\"androidx.appcompat.widget.Toolbar\" "
    "package=\"com.example.notes\" content-desc=\"\" checkable=\"false\" checked=\"false\" clickable=\"false\" "
    "enabled=\"true\" focusable=\"false\" focused=\"false\" scrollable=\"false\" long-clickable=\"false\" "
    "password=\"false\" selected=\"false\" bounds=\"[0,63][1080,210]\">"
    "<node index=\"0\" text=\"Notes\" resource-id=\"\" class=\"android.widget.TextView\" package=\"com.example.notes\" "
    "content-desc=\"\" checkable=\"false\" checked=\"false\" clickable=\"false\" enabled=\"true\" focusable=\"false\" "
    "focused=\"false\" scrollable=\"false\" long-clickable=\"false\" password=\"false\" selected=\"false\" "
    "bounds=\"[42,99][230,174]\" /></node>"
    "<node index=\"1\" text=\"\" resource-id=\"com.example.notes:id/list\" "
    "class=\"androidx.recyclerview.widget.RecyclerView\" package=\"com.example.notes\" content-desc=\"\" "
    "checkable=\"false\" checked=\"false\" clickable=\"false\" enabled=\"true\" focusable=\"true\" focused=\"false\" "
    "scrollable=\"true\" long-clickable=\"false\" password=\"false\" selected=\"false\" bounds=\"[0,210][1080,2400]\">"
    "<node index=\"0\" text=\"\" resource-id=\"\" class=\"android.widget.LinearLayout\" package=\"com.example.notes\" "
    "content-desc=\"\" checkable=\"false\" checked=\"false\" clickable=\"true\" enabled=\"true\" focusable=\"true\" "
    "focused=\"false\" scrollable=\"false\" long-clickable=\"true\" password=\"false\" selected=\"false\" "
    "bounds=\"[0,210][1080,357]\">"
    "<node index=\"0\" text=\"\" resource-id=\"com.example.notes:id/done\" class=\"android.widget.CheckBox\" "
    "package=\"com.example.notes\" content-desc=\"\" checkable=\"true\" checked=\"true\" clickable=\"true\" "
    "enabled=\"true\" focusable=\"true\" focused=\"false\" scrollable=\"false\" long-clickable=\"false\" "
    "password=\"false\" selected=\"false\" bounds=\"[42,231][147,336]\" />"
    "<node index=\"1\" text=\"Buy milk\" resource-id=\"com.example.notes:id/title\" class=\"android.widget.TextView\" "
    "package=\"com.example.notes\" content-desc=\"\" checkable=\"false\" checked=\"false\" clickable=\"false\" "
    "enabled=\"true\" focusable=\"false\" focused=\"false\" scrollable=\"false\" long-clickable=\"false\" "
    "password=\"false\" selected=\"false\" bounds=\"[189,252][1038,315]\" /></node></node>"
    "<node index=\"2\" text=\"\" resource-id=\"com.example.notes:id/add\" "
    "class=\"com.google.android.material.floatingactionbutton.FloatingActionButton\" package=\"com.example.notes\" "
    "content-desc=\"Add note\" checkable=\"false\" checked=\"false\" clickable=\"true\" enabled=\"true\" "
    "focusable=\"true\" focused=\"false\" scrollable=\"false\" long-clickable=\"false\" password=\"false\" "
    "selected=\"false\" bounds=\"[891,2211][1038,2358]\" /></node></hierarchy>";

// Runs a whole dump through the bridge: the scripted adb reply, the cut to the XML, the parse and
// the conversion of nested views. The nodes are then checked by position, so the child indexes
// below follow the order of the views in the dump text.
TEST(AndroidHierarchy, ReadsADumpInTheDevicesFormat) {
  RunningEmulator rig;
  rig.adb({{kDumpArgs, {kNotesDump}}});
  auto tree = rig.bridge().accessibility_tree("android:Pixel", std::nullopt);
  ASSERT_THAT(tree, IsOk());
  // The shell line goes to adb as one argument.
  EXPECT_THAT(rig.commands(), ::testing::ElementsAre(kDumpCall));
  EXPECT_EQ((*tree)["source"], "android-uiautomator");
  EXPECT_EQ((*tree)["availableSources"], Json::array({"android-uiautomator"}));
  // An assertion that stops the test, because the lines below index into the first root and would
  // have nothing to read if it were absent.
  ASSERT_EQ((*tree)["roots"].size(), 1u);
  // This reference and the ones below point into `tree`, which must stay alive and unmodified
  // until the end of the test.
  const Json& frame = (*tree)["roots"][0];
  EXPECT_EQ(frame["role"], "container");
  const Json& toolbar = frame["children"][0];
  const Json& list = frame["children"][1];
  EXPECT_EQ(toolbar["type"], "Toolbar");
  // The class is `androidx.appcompat.widget.Toolbar`; only the part after the last dot counts for
  // the type and the role, so library widgets share the entries of platform ones.
  EXPECT_EQ(toolbar["role"], "toolbar");
  EXPECT_EQ(toolbar["children"][0]["AXLabel"], "Notes");
  EXPECT_EQ(list["role"], "collection");
  EXPECT_EQ(list["scrollable"], true);
  // A layout in the table stays a container although it is clickable.
  const Json& row = list["children"][0];
  EXPECT_EQ(row["role"], "container");
  EXPECT_EQ(row["longClickable"], true);
  EXPECT_EQ(row["children"][0]["role"], "checkBox");
  EXPECT_EQ(row["children"][0]["checked"], true);
  EXPECT_EQ(row["children"][1]["AXValue"], "Buy milk");

  // The complete node, compared as a whole: an added, missing or renamed key fails here, unlike in
  // the subset table above. The bounds `[891,2211][1038,2358]` give 1038 - 891 = 147 wide and 2358
  // - 2211 = 147 high. The text is empty, so label and title hold the content-desc, and isHidden
  // is false because the dump has no visible-to-user attribute.
  const Json expected_button = {
      {"AXIdentifier", "com.example.notes:id/add"},
      {"AXLabel", "Add note"},
      {"AXValue", ""},
      {"androidClass", "com.google.android.material.floatingactionbutton.FloatingActionButton"},
      {"androidPackage", "com.example.notes"},
      {"androidResourceId", "com.example.notes:id/add"},
      {"checkable", false},
      {"checked", false},
      {"children", Json::array()},
      {"className", "com.google.android.material.floatingactionbutton.FloatingActionButton"},
      {"clickable", true},
      {"enabled", true},
      {"focusable", true},
      {"focused", false},
      {"frame", {{"x", 891.0}, {"y", 2211.0}, {"width", 147.0}, {"height", 147.0}}},
      {"frameInScreen", {{"x", 891.0}, {"y", 2211.0}, {"width", 147.0}, {"height", 147.0}}},
      {"isHidden", false},
      {"longClickable", false},
      {"password", false},
      {"role", "button"},
      {"scrollable", false},
      {"selected", false},
      {"source", "android-uiautomator"},
      {"text", ""},
      {"title", "Add note"},
      {"type", "FloatingActionButton"}};
  EXPECT_EQ(frame["children"][2], expected_button);
  // Keys in byte order, numbers from doubles.
  EXPECT_EQ(kelmora::json::dump(frame["children"][2]["frame"]), R"({"height":147.0,"width":147.0,"x":891.0,"y":2211.0})");
}

//! A chain of `levels` nested nodes.
std::string nested_dump(int levels) {
  std::string xml = "<hierarchy rotation=\"0\">";
  // All nodes are opened before the first is closed, so each one holds the next as its only child.
  for (int i = 0; i < levels; ++i) xml += "<node class=\"android.view.ViewGroup\" bounds=\"[0,0][10,10]\">";
  for (int i = 0; i < levels; ++i) xml += "</node>";
  return xml + "</hierarchy>";
}

// Counts the nodes from this one down through first children, so a leaf counts as 1. That is
// enough for a chain, but it would miss a deeper branch under a later sibling. Each node on the
// way needs a `children` array, an empty one at the end.
int levels_of(const Json& node) {
  int levels = 1;
  for (const Json* at = &node; !(*at)["children"].empty(); at = &(*at)["children"][0]) ++levels;
  return levels;
}

// The requested depth counts the steps below the root, not the levels: 0 gives the root alone, 3
// gives 4 levels and 80 gives 81. A request of 500 or none at all ends at the same 81. The dump is
// 100 levels deep, so that the cap and not the input ends the chain.
TEST(AndroidHierarchy, DepthIsCappedAt80) {
  RunningEmulator rig;
  // The one scripted reply answers the calls of all the cases below.
  rig.adb({{kDumpArgs, {nested_dump(100)}}});
  const auto bridge = rig.bridge();
  const struct {
    std::optional<std::uint64_t> requested;
    int levels;
  } cases[] = {{0, 1}, {3, 4}, {79, 80}, {80, 81}, {500, 81}, {std::nullopt, 81}};
  for (const auto& c : cases) {
    auto tree = bridge.accessibility_tree("android:Pixel", c.requested);
    ASSERT_THAT(tree, IsOk());
    // 999 merely labels the case without a requested depth in a failure message.
    EXPECT_EQ(levels_of((*tree)["roots"][0]), c.levels) << c.requested.value_or(999);
  }
}

// Only `node` elements count as views. The second dump has another element, plain text and a
// comment under its root, and still gives the single screen root.
TEST(AndroidHierarchy, AHierarchyWithoutViewsIsOneScreenRoot) {
  for (const std::string dump : {"<?xml version='1.0' ?><hierarchy rotation=\"0\"/>",
                                 "<hierarchy rotation=\"1\"><window/>text<!-- no views --></hierarchy>"}) {
    RunningEmulator rig;
    rig.adb({{kDumpArgs, {dump}}});
    auto tree = rig.bridge().accessibility_tree("android:Pixel", std::nullopt);
    ASSERT_THAT(tree, IsOk());
    // The frame is the display size, as the dump has no bounds to take it from. Rotation 1 in the
    // second dump does not swap width and height. The comparison is exact, so this root carries
    // none of the other keys of a view.
    EXPECT_EQ((*tree)["roots"], kelmora::json::parse_nlohmann(R"([{"children":[],"frame":{"height":2400.0,"width":1080.0,"x":0.0,"y":0.0},
                                                "role":"screen","type":"screen"}])"))
        << dump;
  }
}

//! adb whose dumps fail (status 1, the attempt's number in the message) until call `succeed_at`.
void flaky_adb(RunningEmulator& rig, int succeed_at, const std::string& good_output) {
  // The good output is kept in a file that the script prints with `cat`, so its quotes and angle
  // brackets need no shell escaping.
  const auto good = rig.sdk_.dir().write("good.xml", good_output);
  // Each adb call is a new process, so the attempt count has to live on disk between calls.
  const auto count = rig.sdk_.dir().path() / "dumps";
  // The first two branches let the bridge find the emulator named Pixel and leave the count alone.
  // In the dump branch a missing count file reads as 0, so the first attempt is number 1. With
  // `succeed_at` 10, attempts 1 to 9 exit with status 1 and the tenth prints the good file.
  rig.sdk_.script("platform-tools/adb",
                  "case \"$*\" in\n"
                  "  devices) printf 'List of devices attached\\nemulator-5554\\tdevice\\n\\n';;\n"
                  "  *avd_name*) echo Pixel;;\n"
                  "  *uiautomator*) n=$(( $(cat " + count.string() + " 2>/dev/null || echo 0) + 1 )); echo $n > " +
                      count.string() + "\n"
                  "    if [ $n -ge " + std::to_string(succeed_at) + " ]; then cat " + good.string() + "; exit 0; fi\n"
                  "    echo \"ERROR: null root node returned by UiTestAutomationBridge. ($n)\" >&2; exit 1;;\n"
                  "  *) exit 1;;\n"
                  "esac\n");
}

// Gives an options hook that sets the wait between attempts, so that tests need not sit through
// the default one. The duration is captured by value because the hook runs after this function has
// returned.
std::function<void(AndroidBridgeOptions&)> pause(std::chrono::milliseconds between) {
  return [between](AndroidBridgeOptions& options) { options.hierarchy_retry_pause = between; };
}

// Checks the limit from both sides: a dump that works on the tenth attempt is still used, and one
// that would work on the eleventh is never reached.
TEST(AndroidHierarchy, FailedDumpsAreTriedTenTimesAPauseApart) {
  const std::string good = "<hierarchy><node text=\"ok\"/></hierarchy>";
  {
    RunningEmulator rig;
    flaky_adb(rig, 10, good);
    const auto started = std::chrono::steady_clock::now();
    auto tree = rig.bridge(pause(std::chrono::milliseconds(10))).accessibility_tree("android:Pixel", std::nullopt);
    ASSERT_THAT(tree, IsOk());
    EXPECT_EQ((*tree)["roots"][0]["text"], "ok");
    // Ten attempts have nine pauses between them, so 9 x 10 ms = 90 ms is the least time. There is
    // no upper limit, since starting the script adds an amount that depends on the machine.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));
  }
  RunningEmulator rig;
  flaky_adb(rig, 11, good);
  // The number in the message shows that the caller gets the error of the last attempt, not of the
  // first.
  EXPECT_THAT(rig.bridge(pause(std::chrono::milliseconds(1))).accessibility_tree("android:Pixel", std::nullopt),
              HasError(AppError::Kind::Native, ::testing::HasSubstr("UiTestAutomationBridge. (10)")));
  // The count file proves that the eleventh dump was never started. The newline is the one `echo`
  // writes.
  EXPECT_EQ(rig.sdk_.read(rig.sdk_.dir().path() / "dumps"), "10\n");
}

TEST(AndroidHierarchy, RefusesDocumentTypesBadXmlAndFailingMetrics) {
  // An internal entity whose value would land in the node's text if the document were accepted and
  // the entity resolved.
  const std::string doctype =
      "<?xml version='1.0' ?><!DOCTYPE hierarchy [<!ENTITY boom \"expanded\">]>"
      "<hierarchy><node text=\"&boom;\" class=\"android.widget.Button\"/></hierarchy>";
  // An external document type that names a local file. It is refused although the root element
  // itself is well formed.
  const std::string external = "<?xml version='1.0' ?><!DOCTYPE hierarchy SYSTEM \"file:///etc/passwd\"><hierarchy/>";
  struct Case {
    std::string output;
    bool metrics_fail;
    // Only the start of the message is compared, since the text after the prefix depends on the
    // parser's own error.
    std::string message_start;
  } cases[] = {
      {doctype, false, "Unable to parse UIAutomator XML: "},
      {external, false, "Unable to parse UIAutomator XML: "},
      {"<hierarchy><node></hierarchy>", false, "Unable to parse UIAutomator XML: "},
      {"", false, "Unable to parse UIAutomator XML: "},
      {"<hierarchy/>", true, "no display"},
  };
  for (const auto& c : cases) {
    RunningEmulator rig;
    rig.adb({{kDumpArgs, {c.output}}});
    // Metrics matter in this case because its hierarchy has no views, so the screen root needs the
    // display size. Its XML is fine, and the metrics error reaches the caller without the parse
    // prefix.
    if (c.metrics_fail)
      rig.metrics = [](const std::string&) { return error::AppResult<AndroidDisplayMetrics>(AppError::native("no display")); };
    // A zero pause keeps the ten attempts of each case from slowing the test.
    auto tree = rig.bridge(pause(std::chrono::milliseconds(0))).accessibility_tree("android:Pixel", std::nullopt);
    EXPECT_THAT(tree, HasError(AppError::Kind::Native, ::testing::StartsWith(c.message_start))) << c.output;
    // The entity is never expanded into what the caller sees.
    if (!tree.ok()) {
      // The check above records a failure but does not stop the test, so the error is read only
      // when there is one.
      EXPECT_THAT(tree.error().message(), ::testing::Not(::testing::HasSubstr("expanded")));
    }
    // adb succeeds each time here, yet output that cannot be used and failing metrics are retried
    // as often as a failed dump.
    EXPECT_EQ(rig.commands().size(), 10u) << c.output;
  }
}

// An id with nothing after `android:` is the caller's mistake, so it is a BadRequest and not a
// Native error. A usable reply is scripted all the same, so the empty command list shows that the
// dump was not even tried.
TEST(AndroidHierarchy, IdErrorsComeBeforeAnyDump) {
  RunningEmulator rig;
  rig.adb({{kDumpArgs, {"<hierarchy/>"}}});
  EXPECT_THAT(rig.bridge().accessibility_tree("android:", std::nullopt),
              HasError(AppError::Kind::BadRequest, "Invalid Android emulator id `android:`."));
  EXPECT_THAT(rig.commands(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kelmora::android
