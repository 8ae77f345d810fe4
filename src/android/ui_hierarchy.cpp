/*
 * Turns the XML a device prints for its window hierarchy into a JSON tree. accessibility_tree
 * drives it: dump over adb, cut out the XML, parse it, read the display size, build the snapshot;
 * a failed step restarts the attempt from a new dump. The tree is built by node_children and
 * android_node_value calling each other, one level deeper each time, until the depth limit.
 */
#include "android/ui_hierarchy.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "android/bridge.hpp"
#include "android/display_metrics.hpp"

namespace kelmora::android {

using nlohmann::json;

namespace {

struct ClassRole {
  std::string_view simple_class;
  std::string_view role;
};

// Matched exactly, case included, against the name after the last dot, so a subclass under another
// name, such as AppCompatButton, misses the table and gets its role from the scrollable and
// clickable flags.
constexpr ClassRole kClassRoles[] = {
    {"Button", "button"},
    {"ImageButton", "button"},
    {"FloatingActionButton", "button"},
    {"Switch", "switch"},
    {"ToggleButton", "switch"},
    {"SeekBar", "slider"},
    {"WebView", "webView"},
    {"Spinner", "popUpButton"},
    {"Toolbar", "toolbar"},
    {"ActionBar", "toolbar"},
    {"EditText", "textField"},
    {"TextView", "staticText"},
    {"CheckBox", "checkBox"},
    {"ListView", "collection"},
    {"GridView", "collection"},
    {"RecyclerView", "collection"},
    {"ImageView", "image"},
    {"ViewPager", "scrollView"},
    {"ScrollView", "scrollView"},
    {"NestedScrollView", "scrollView"},
    {"HorizontalScrollView", "scrollView"},
    {"TabWidget", "tabGroup"},
    {"TabLayout", "tabGroup"},
    {"RadioButton", "radioButton"},
    {"ProgressBar", "progressIndicator"},
    {"ViewGroup", "container"},
    {"FrameLayout", "container"},
    {"LinearLayout", "container"},
    {"DrawerLayout", "container"},
    {"RelativeLayout", "container"},
    {"ConstraintLayout", "container"},
    {"CoordinatorLayout", "container"},
};

bool flag(const pugi::xml_node& node, const char* name) { return std::string_view(node.attribute(name).value()) == "true"; }

// "android.widget.Button" gives "Button"; a name ending in a dot would give nothing, so it is kept
// whole, and an empty one becomes "View". The result can point into class_name, which must outlive
// it.
std::string_view simple_class_name(std::string_view class_name) {
  const auto dot = class_name.rfind('.');
  std::string_view simple = dot == std::string_view::npos ? class_name : class_name.substr(dot + 1);
  if (simple.empty()) simple = class_name;
  return simple.empty() ? std::string_view("View") : simple;
}

double not_negative(double size) { return size >= 0 ? size : 0; }

bool is_node_element(const pugi::xml_node& child) {
  return child.type() == pugi::node_element && std::string_view(child.name()) == "node";
}

// depth is that of the children, not of parent. Starting from json::array() makes a childless
// parent yield [] instead of null.
json node_children(const pugi::xml_node& parent, std::uint64_t depth, std::uint64_t max_depth) {
  json children = json::array();
  for (const pugi::xml_node& child : parent.children())
    if (is_node_element(child)) children.push_back(android_node_value(child, depth, max_depth));
  return children;
}

}  // namespace

std::string_view hierarchy_xml_text(std::string_view output) {
  for (std::string_view marker : {"<?xml", "<hierarchy"})
    if (const auto at = output.find(marker); at != std::string_view::npos) return output.substr(at);
  return output;
}

error::AppResult<void> parse_hierarchy_xml(std::string_view xml, pugi::xml_document& document) {
  // parse_default drops a document type declaration silently; parse_doctype keeps it as a node,
  // which the search below needs in order to find and refuse it. load_buffer works on its own
  // copy, so xml need not outlive the call.
  const auto parsed = document.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype,
                                           pugi::encoding_utf8);
  if (!parsed)
    return error::AppError::native(fmt::format("Unable to parse UIAutomator XML: {}", parsed.description()));
  const bool doctype = document.find_node([](const pugi::xml_node& node) { return node.type() == pugi::node_doctype; });
  if (doctype)
    return error::AppError::native("Unable to parse UIAutomator XML: document type declarations are not allowed");
  return {};
}

json bounds_frame(std::string_view bounds) {
  std::string flat;
  // Flattens "[0,63][1080,210]" to "0,63,1080,210". The "][" must become a comma, or 63 and 1080
  // would run together as 631080; the extra step of at skips its second bracket.
  for (std::size_t at = 0; at < bounds.size(); ++at) {
    if (bounds.substr(at, 2) == "][") {
      flat.push_back(',');
      ++at;
    } else if (bounds[at] != '[' && bounds[at] != ']') {
      flat.push_back(bounds[at]);
    }
  }
  std::vector<double> numbers;
  std::string_view rest = flat;
  for (;;) {
    const auto comma = rest.find(',');
    // A piece that is not a number is left out rather than reported, so "[0,x][5,6]" ends with
    // three numbers and gets the zero frame below.
    if (auto number = parse_decimal_number(rest.substr(0, comma))) numbers.push_back(*number);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (numbers.size() != 4) return frame_value(0, 0, 0, 0);
  // 0,63,1080,210 gives x 0, y 63, width 1080 and height 147.
  return frame_value(numbers[0], numbers[1], not_negative(numbers[2] - numbers[0]), not_negative(numbers[3] - numbers[1]));
}

std::string_view android_class_role(std::string_view simple_class, bool scrollable, bool clickable) {
  for (const ClassRole& entry : kClassRoles)
    if (entry.simple_class == simple_class) return entry.role;
  if (scrollable) return "scrollView";
  return clickable ? "button" : "view";
}

json android_node_value(const pugi::xml_node& node, std::uint64_t depth, std::uint64_t max_depth) {
  const std::string class_name = node.attribute("class").value();
  const std::string text = node.attribute("text").value();
  const std::string resource_id = node.attribute("resource-id").value();
  // content-desc stands in only for an empty text, so AXLabel and title can hold it while AXValue
  // and text stay empty.
  const std::string label = text.empty() ? node.attribute("content-desc").value() : text;
  const std::string_view type = simple_class_name(class_name);
  const bool scrollable = flag(node, "scrollable");
  const bool clickable = flag(node, "clickable");
  json frame = bounds_frame(node.attribute("bounds").value());

  // Missing attributes read as empty strings, so an absent flag counts as false and absent bounds
  // give a zero frame. isHidden compares with "false" instead, so a node without visible-to-user
  // counts as visible.
  json value = {{"source", kUiAutomatorSource},
                {"type", type},
                {"role", android_class_role(type, scrollable, clickable)},
                {"className", class_name},
                {"androidClass", class_name},
                {"AXIdentifier", resource_id},
                {"androidResourceId", resource_id},
                {"androidPackage", node.attribute("package").value()},
                {"AXLabel", label},
                {"title", label},
                {"AXValue", text},
                {"text", text},
                {"checkable", flag(node, "checkable")},
                {"checked", flag(node, "checked")},
                {"clickable", clickable},
                {"focusable", flag(node, "focusable")},
                {"focused", flag(node, "focused")},
                {"password", flag(node, "password")},
                {"scrollable", scrollable},
                {"selected", flag(node, "selected")},
                {"enabled", flag(node, "enabled")},
                {"longClickable", flag(node, "long-clickable")},
                {"isHidden", std::string_view(node.attribute("visible-to-user").value()) == "false"},
                {"frameInScreen", frame},
                {"frame", frame}};
  // A node at max_depth still appears, with an empty children array; a limit of 0 gives the roots
  // alone.
  value["children"] = depth < max_depth ? node_children(node, depth + 1, max_depth) : json::array();
  return value;
}

json hierarchy_snapshot(const pugi::xml_document& document, std::uint64_t max_depth, const AndroidDisplayMetrics& metrics) {
  json roots = node_children(document.document_element(), 0, max_depth);
  if (roots.empty()) {
    roots.push_back({{"type", "screen"},
                     {"role", "screen"},
                     {"frame", frame_value(0, 0, metrics.width, metrics.height)},
                     {"children", json::array()}});
  }
  return {{"roots", std::move(roots)},
          {"source", kUiAutomatorSource},
          {"availableSources", json::array({kUiAutomatorSource})}};
}

error::AppResult<json> AndroidBridge::accessibility_tree(const std::string& id, std::optional<std::uint64_t> max_depth) const {
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  // No limit, or one of 80 and above, becomes 80, which also bounds the recursion; 5 stays 5.
  const std::uint64_t depth = max_depth && *max_depth < kMaxHierarchyDepth ? *max_depth : kMaxHierarchyDepth;
  std::optional<error::AppError> failure;
  for (int attempt = 0; attempt < kHierarchyDumpAttempts; ++attempt) {
    // Sleeps on the calling thread before each retry but not before the first attempt, so ten
    // attempts pause nine times at most.
    if (attempt > 0) std::this_thread::sleep_for(options_.hierarchy_retry_pause);
    auto output = run_adb({"-s", *serial, "shell", std::string(kHierarchyDumpCommand)});
    if (!output.ok()) {
      failure = std::move(output).error();
      continue;
    }
    pugi::xml_document document;
    if (auto parsed = parse_hierarchy_xml(hierarchy_xml_text(*output), document); !parsed.ok()) {
      failure = std::move(parsed).error();
      continue;
    }
    // Read anew in each attempt; if it fails, the parsed dump is discarded too.
    auto metrics = read_display_metrics(*serial);
    if (!metrics.ok()) {
      failure = std::move(metrics).error();
      continue;
    }
    return hierarchy_snapshot(document, depth, *metrics);
  }
  // Reached only after each attempt has set failure, the last error winning. This needs
  // kHierarchyDumpAttempts to be at least 1; with 0 the dereference would be undefined.
  return std::move(*failure);
}

}  // namespace kelmora::android
