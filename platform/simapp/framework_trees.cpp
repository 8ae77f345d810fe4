/*
 * Rewrites the host's application node as the view tree of one of five UI frameworks, each with
 * its own key names. framework_roots builds the outermost node itself and lets shaped_children
 * walk the rest, which hands every node, together with its finished children, to the framework's
 * shape function. Those functions share the role table for class names and the role predicates for
 * deciding what can be tapped, typed into or switched. The depth limit is applied last, to the
 * finished tree, so the added outer nodes count towards it.
 */
#include "platform/simapp/framework_trees.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelmora::platform::simapp {
namespace {

using Json = nlohmann::json;

//! One role's class or component name in each framework.
struct RoleNames {
  std::string_view role, uikit, react_native, flutter, swiftui, tesselweaver;
};

// The table works one way only, because names repeat within a framework: AXButton and AXLink are
// both `Pressable` in React Native. The first matching row wins.
constexpr RoleNames kRoles[] = {
    {"AXButton", "UIButton", "Pressable", "ElevatedButton", "Button", "Button"},
    {"AXLink", "UIButton", "Pressable", "TextButton", "Link", "Link"},
    {"AXStaticText", "UILabel", "Text", "Text", "Text", "Label"},
    {"AXTextField", "UITextField", "TextInput", "TextField", "TextField", "TextInput"},
    {"AXSecureTextField", "UITextField", "TextInput", "TextField", "SecureField", "TextInput"},
    {"AXSearchField", "UISearchTextField", "TextInput", "SearchBar", "TextField", "SearchInput"},
    {"AXTextArea", "UITextView", "TextInput", "TextField", "TextEditor", "TextArea"},
    {"AXSwitch", "UISwitch", "Switch", "Switch", "Toggle", "Switch"},
    {"AXCheckBox", "UISwitch", "Switch", "Checkbox", "Toggle", "CheckBox"},
    {"AXCell", "UITableViewCell", "View", "ListTile", "HStack", "Cell"},
    {"AXTable", "UITableView", "FlatList", "ListView", "List", "List"},
    {"AXScrollArea", "UIScrollView", "ScrollView", "SingleChildScrollView", "ScrollView", "Scroll"},
    {"AXImage", "UIImageView", "Image", "Image", "Image", "Image"},
    {"AXGroup", "UIView", "View", "Container", "VStack", "Group"},
};
// Used for roles without a row; the names are those of AXGroup, so an unknown node appears as a
// plain container.
constexpr RoleNames kOtherRole = {"", "UIView", "View", "Container", "VStack", "Group"};

// The subrole is tried against the whole table before the role, because it is more specific: role
// AXTextField with subrole AXSecureTextField becomes `SecureField` in SwiftUI, not `TextField`. An
// unknown subrole falls back to the role. Both fields must be strings when present, since value()
// uses its default only for a missing key and throws on another type. The reference points into
// static tables, so it stays valid.
const RoleNames& names_of(const Json& node) {
  const std::string role = node.value("role", "");
  const std::string subrole = node.value("subrole", "");
  for (const auto& names : kRoles)
    if (names.role == subrole) return names;
  for (const auto& names : kRoles)
    if (names.role == role) return names;
  return kOtherRole;
}

// Looks at the role alone, unlike names_of, so a subrole can change a node's class name without
// changing what it is treated as.
bool role_is(const Json& node, std::initializer_list<std::string_view> roles) {
  const std::string role = node.value("role", "");
  for (auto r : roles)
    if (r == role) return true;
  return false;
}

bool actionable(const Json& node) { return role_is(node, {"AXButton", "AXLink", "AXCell", "AXSwitch", "AXCheckBox"}); }
bool text_input(const Json& node) {
  return role_is(node, {"AXTextField", "AXSecureTextField", "AXSearchField", "AXTextArea"});
}
bool toggle(const Json& node) { return role_is(node, {"AXSwitch", "AXCheckBox"}); }

//! A number as an integer when it is one (screen points are usually whole).
Json number(const Json& value) {
  if (!value.is_number_float()) return value;
  const double d = value.get<double>();
  // 44.0 becomes 44 while 44.5 stays as it is. Below 1e15 a double holds whole numbers exactly and
  // the cast fits std::int64_t.
  if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15) return static_cast<std::int64_t>(d);
  return value;
}

Json frame_of(const Json& node) {
  Json out = Json::object();
  // A node without a frame gives an empty object, whereas a frame lacking one of the keys gets 0
  // for it.
  if (auto frame = node.find("frame"); frame != node.end() && frame->is_object())
    for (const char* key : {"x", "y", "width", "height"})
      out[key] = number(frame->value(key, Json(0)));
  return out;
}

//! Copies `node[from]` into `out[to]` when it is present.
void put(Json& out, const char* to, const Json& node, const char* from) {
  // Null counts as absent, so the output has no key instead of a null one.
  if (auto found = node.find(from); found != node.end() && !found->is_null()) out[to] = *found;
}

// On is either a true `selected` or the string "1" as the value; `value` must be a string when
// present.
bool is_on(const Json& node) { return node.value("selected", false) || node.value("value", "") == "1"; }

using Shape = std::function<Json(const Json& node, Json children)>;

//! The children of `node`, each shaped; hidden ones only with `include_hidden`.
Json shaped_children(const Json& node, const Shape& shape, const HierarchyOptions& options) {
  Json out = Json::array();
  if (auto children = node.find("children"); children != node.end() && children->is_array()) {
    for (const auto& child : *children) {
      // Skipping a hidden node skips everything below it too, even children not marked hidden
      // themselves.
      if (!child.is_object() || (!options.include_hidden && child.value("hidden", false))) continue;
      // The inner call runs first, so a shape function receives children that are already
      // converted and only has to place them.
      out.push_back(shape(child, shaped_children(child, shape, options)));
    }
  }
  return out;
}

Json react_native(const Json& node, Json children) {
  const auto& names = names_of(node);
  Json props = {{"accessible", true}, {"disabled", !node.value("enabled", true)}};
  put(props, "accessibilityLabel", node, "label");
  put(props, "accessibilityHint", node, "help");
  put(props, "placeholder", node, "placeholder");
  // The node's value lands in one of three places: as text in `value` for an input, as a boolean
  // in `value` for a switch or checkbox, and in `accessibilityValue` for the rest.
  if (text_input(node)) put(props, "value", node, "value");
  else if (toggle(node)) props["value"] = is_on(node);
  else put(props, "accessibilityValue", node, "value");
  // Links and cells are reported as `button` too; only toggles differ.
  if (actionable(node)) props["accessibilityRole"] = toggle(node) ? "switch" : "button";
  Json out = {{"type", names.react_native}, {"nativeID", node.value("id", "")}, {"props", std::move(props)},
              {"layout", frame_of(node)}, {"children", std::move(children)}};
  put(out, "testID", node, "identifier");
  // Hidden nodes get this far only when the options include them, so the style is what tells them
  // apart.
  if (node.value("hidden", false)) out["props"]["style"] = {{"display", "none"}};
  return out;
}

Json flutter(const Json& node, Json children) {
  const auto& names = names_of(node);
  Json semantics = Json::object();
  put(semantics, "label", node, "label");
  put(semantics, "value", node, "value");
  put(semantics, "hint", node, "help");
  put(semantics, "identifier", node, "identifier");
  Json flags = Json::array();
  // Toggles are actionable as well, but they are described by their own flag below and not as
  // buttons.
  if (actionable(node) && !toggle(node)) flags.push_back("isButton");
  if (text_input(node)) flags.push_back("isTextField");
  if (node.value("subrole", "") == "AXSecureTextField") flags.push_back("isObscured");
  if (toggle(node)) flags.push_back(is_on(node) ? "isToggled" : "hasToggledState");
  if (node.value("enabled", true)) flags.push_back("isEnabled");
  if (node.value("focused", false)) flags.push_back("isFocused");
  if (node.value("hidden", false)) flags.push_back("isHidden");
  semantics["flags"] = std::move(flags);
  Json actions = Json::array();
  // Text inputs offer `tap` here, whereas uikit() calls the same action `focus`.
  if (actionable(node) || text_input(node)) actions.push_back("tap");
  semantics["actions"] = std::move(actions);
  return {{"widget", names.flutter}, {"key", node.value("id", "")}, {"semantics", std::move(semantics)},
          {"rect", frame_of(node)}, {"children", std::move(children)}};
}

Json swiftui(const Json& node, Json children) {
  const auto& names = names_of(node);
  Json out = {{"view", names.swiftui}, {"frame", frame_of(node)}, {"disabled", !node.value("enabled", true)},
              {"children", std::move(children)}};
  put(out, "label", node, "label");
  put(out, "value", node, "value");
  put(out, "accessibilityIdentifier", node, "identifier");
  put(out, "accessibilityHint", node, "help");
  put(out, "prompt", node, "placeholder");
  // The key is written only for hidden views, so its absence means visible; tesselweaver() instead
  // writes `visible` on each node.
  if (node.value("hidden", false)) out["hidden"] = true;
  return out;
}

Json tesselweaver(const Json& node, Json children) {
  const auto& names = names_of(node);
  Json out = {{"component", names.tesselweaver}, {"id", node.value("id", "")}, {"bounds", frame_of(node)},
              {"enabled", node.value("enabled", true)}, {"visible", !node.value("hidden", false)},
              {"children", std::move(children)}};
  put(out, "text", node, "label");
  put(out, "value", node, "value");
  put(out, "testId", node, "identifier");
  put(out, "hint", node, "help");
  put(out, "placeholder", node, "placeholder");
  return out;
}

Json uikit(const Json& node, Json children) {
  const auto& names = names_of(node);
  Json accessibility = Json::object();
  put(accessibility, "identifier", node, "identifier");
  put(accessibility, "label", node, "label");
  put(accessibility, "value", node, "value");
  put(accessibility, "hint", node, "help");
  // Kept as a named constant because it is copied into both `frame` and `frameInScreen`; the
  // host's coordinates are used for both without conversion.
  const Json frame = frame_of(node);
  Json out = {{"className", names.uikit},
              {"id", node.value("id", "")},
              {"accessibility", std::move(accessibility)},
              {"frame", frame},
              {"frameInScreen", frame},
              {"isHidden", node.value("hidden", false)},
              {"alpha", 1.0},
              {"isUserInteractionEnabled", node.value("enabled", true)},
              {"children", std::move(children)}};
  // An input's text is what it contains, a static text's is its label: a field labelled `Name`
  // holding `abc` gets `abc`, a static text labelled `Name` gets `Name`.
  if (role_is(node, {"AXStaticText"}) || text_input(node)) put(out, "text", node, text_input(node) ? "value" : "label");
  if (actionable(node)) put(out, "title", node, "label");
  put(out, "placeholder", node, "placeholder");
  if (actionable(node) || text_input(node)) {
    // Json::array is spelled out because a braced list with a single value may be read as the
    // value itself; the result must be a list such as `["tap"]`.
    Json actions = Json::array({text_input(node) ? "focus" : "tap"});
    out["control"] = {{"actions", std::move(actions)}, {"isEnabled", node.value("enabled", true)}};
    if (toggle(node)) out["control"]["isOn"] = is_on(node);
  }
  return out;
}

// `depth` is the level of `node`, with the root at 0. A limit of 0 leaves the root with an empty
// child list; a limit of 1 keeps its children and empties theirs. The `children` key stays, so a
// cut node looks like a leaf.
void trim_depth(Json& node, std::uint64_t depth, std::uint64_t limit) {
  auto children = node.find("children");
  if (children == node.end() || !children->is_array()) return;
  if (depth >= limit) {
    *children = Json::array();
    return;
  }
  for (auto& child : *children) trim_depth(child, depth + 1, limit);
}

}  // namespace

Json framework_roots(Framework framework, const Json& application, const HierarchyOptions& options) {
  // The application node is not shaped itself: its label and frame fill in the framework's root,
  // and only its children are converted.
  const std::string app_name = application.value("label", "");
  const Json screen = frame_of(application);
  Json root;
  switch (framework) {
    case Framework::ReactNative:
      root = {{"type", "RCTRootView"}, {"nativeID", "root"}, {"props", {{"appKey", app_name}}}, {"layout", screen},
              {"children", shaped_children(application, react_native, options)}};
      break;
    case Framework::Flutter:
      root = {{"widget", "MaterialApp"}, {"key", "root"}, {"semantics", {{"label", app_name}}}, {"rect", screen},
              {"children", shaped_children(application, flutter, options)}};
      break;
    case Framework::SwiftUI:
      root = {{"view", "WindowGroup"}, {"label", app_name}, {"frame", screen}, {"disabled", false},
              {"children", shaped_children(application, swiftui, options)}};
      break;
    case Framework::TesselWeaver:
      root = {{"component", "Stage"}, {"id", "root"}, {"text", app_name}, {"bounds", screen}, {"enabled", true},
              {"visible", true}, {"children", shaped_children(application, tesselweaver, options)}};
      break;
    case Framework::UIKit: {
      // UIKit gets two outer levels, a window and the root view inside it, so a depth limit of 1
      // shows these two and none of the app's own elements.
      Json view = {{"className", "UIView"}, {"id", "root"}, {"frame", screen}, {"frameInScreen", screen},
                   {"isHidden", false}, {"alpha", 1.0}, {"isUserInteractionEnabled", true},
                   {"viewController", {{"className", "UIViewController"}, {"title", app_name}}},
                   {"children", shaped_children(application, uikit, options)}};
      root = {{"className", "UIWindow"}, {"id", "window"}, {"frame", screen}, {"frameInScreen", screen},
              {"isHidden", false}, {"alpha", 1.0}, {"isUserInteractionEnabled", true},
              {"children", Json::array({std::move(view)})}};
      break;
    }
  }
  // Runs after the whole tree has been built, so a small limit shortens the answer but not the
  // work.
  if (options.max_depth) trim_depth(root, 0, *options.max_depth);
  // The result is a list of roots, here with exactly one entry.
  return Json::array({std::move(root)});
}

}  // namespace kelmora::platform::simapp
