/*
 * Turns a tree of platform accessibility elements into nested JSON nodes, and reads or replaces
 * texts and frames in finished nodes. The walk goes depth first: an element's translation gets the
 * bridge token, its children are serialized, and only then are its own role and state judged,
 * because the interactive filter depends on what survived below. One visited set runs through the
 * whole walk, so an element reached twice appears once and a cycle ends.
 */
#include "native/accessibility/ax_serialization.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "native/accessibility/ax_elements.hpp"
#include "text/ascii.hpp"

namespace kelmora::native::accessibility {

namespace objc = platform::objc;

namespace {

// ZRPAXSerializedNodeFrame reads these four keys back, so a renamed key would make every frame
// unreadable there.
nlohmann::ordered_json frame_object(const objc::Rect& rect) {
  return {{"x", rect.origin.x}, {"y", rect.origin.y}, {"width", rect.size.width}, {"height", rect.size.height}};
}

std::string role_text(const nlohmann::ordered_json& role) { return role.is_string() ? role.get<std::string>() : ""; }

// "AXButton" gives "Button"; a bare "AX" stays whole, so the prefix alone never leaves an empty
// type.
std::string type_of(const std::string& role) {
  if (role.size() > 2 && role.starts_with("AX")) return role.substr(2);
  return role;
}

}  // namespace

std::string ZRPAXStringFromRect(const objc::Rect& r) {
  // Doubled braces print as one: origin 10.5, 20.5 and size 100.5, 50.5 give "{{10.5, 20.5},
  // {100.5, 50.5}}".
  return fmt::format("{{{{{}, {}}}, {{{}, {}}}}}", r.origin.x, r.origin.y, r.size.width, r.size.height);
}

bool ZRPAXRectIsUsable(const objc::Rect& r) {
  // The size comparisons alone would let infinity through and say nothing of the origin. A
  // negative origin is accepted.
  return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
         std::isfinite(r.size.height) && r.size.width > 0 && r.size.height > 0;
}

std::optional<AXNode> ZRPAXSerializeElementWithOptions(const objc::ObjectRef& element, std::string_view token,
                                                       ZRPAXVisitedSet& visited, std::size_t depth,
                                                       std::size_t max_depth, bool interactive_only) {
  // The insertion comes last, so an element cut off by depth is not marked visited and can still
  // be serialized when met again higher up.
  if (!element || depth > max_depth || !visited.insert(element).second) return std::nullopt;

  auto translation_reply = ZRPAXObject(element, "translation");
  auto translation = translation_reply ? translation_reply->object() : nullptr;
  // Set before the children and attributes are read, so those requests go out with the token
  // already in place.
  if (translation) ZRPAXSetBridgeDelegateTokenOnTranslation(translation, token);

  auto children = AXNode::array();
  // The root has depth 0, so a max_depth of 2 gives three levels. Elements on the last level are
  // not asked for children and count as childless in the filter below.
  if (depth < max_depth) {
    auto listed = ZRPAXObject(element, "accessibilityChildren");
    if (const auto* array = listed ? listed->get<objc::Array>() : nullptr) {
      for (const auto& child : *array) {
        auto node = ZRPAXSerializeElementWithOptions(child, token, visited, depth + 1, max_depth, interactive_only);
        if (node) children.push_back(std::move(*node));
      }
    }
  }

  auto role = ZRPAXJSONValue(ZRPAXObject(element, "accessibilityRole"));
  // A role that is null or not text gives an empty name and type, while the "role" field keeps the
  // value as it came.
  const std::string role_name = role_text(role);
  const bool hidden = ZRPAXBool(element, "isAccessibilityHidden");
  const bool focused = ZRPAXBool(element, "isAccessibilityFocused");
  // An element with a surviving child is kept even when hidden or not a control, since it holds
  // the path to that child. A container whose children were all dropped is judged like a leaf, and
  // this can remove the root too.
  if (interactive_only && children.empty()) {
    // Tested before focus, so a hidden leaf goes even when it is focused.
    if (hidden) return std::nullopt;
    if (!focused && !ZRPAXRoleLooksInteractive(role_name) && !ZRPAXRoleLooksInteractive(type_of(role_name)))
      return std::nullopt;
  }

  const objc::Rect frame = ZRPAXFrame(element);
  AXNode node = AXNode::object();
  // The keys are distinct: each goes straight to the end instead of being looked up first.
  auto& fields = node.get_ref<AXNode::object_t&>();
  // Sixteen fields plus "children"; a key added below should raise this number, and must not
  // repeat one, as emplace_back does not check.
  fields.reserve(17);
  auto put = [&](const char* key, AXNode value) { fields.emplace_back(key, std::move(value)); };
  put("AXLabel", ZRPAXJSONValue(ZRPAXObject(element, "accessibilityLabel")));
  put("AXFrame", ZRPAXStringFromRect(frame));
  put("AXValue", ZRPAXJSONValue(ZRPAXObject(element, "accessibilityValue")));
  put("AXUniqueId", ZRPAXJSONValue(ZRPAXObject(element, "accessibilityIdentifier")));
  put("type", type_of(role_name));
  put("role", std::move(role));
  put("title", ZRPAXJSONValue(ZRPAXObject(element, "accessibilityTitle")));
  put("help", ZRPAXJSONValue(ZRPAXObject(element, "accessibilityHelp")));
  put("role_description", ZRPAXJSONValue(ZRPAXObject(element, "accessibilityRoleDescription")));
  put("subrole", ZRPAXJSONValue(ZRPAXObject(element, "accessibilitySubrole")));
  put("placeholder", ZRPAXJSONValue(ZRPAXObject(element, "accessibilityPlaceholderValue")));
  put("enabled", ZRPAXBool(element, "accessibilityEnabled"));
  put("hidden", hidden);
  put("focused", focused);
  put("pid", translation ? ZRPAXTranslationPID(translation) : 0);
  put("frame", frame_object(frame));
  // Interactive output leaves the key out for a leaf, while full output has it even when empty, so
  // readers must allow for its absence.
  if (!interactive_only || !children.empty()) put("children", std::move(children));
  return node;
}

std::optional<AXNode> ZRPAXSerializeTranslationRoot(const objc::ObjectRef& translator,
                                                    const objc::ObjectRef& translation, std::string_view token,
                                                    std::size_t max_depth) {
  ZRPAXSetBridgeDelegateTokenOnTranslation(translation, token);
  auto element = ZRPAXMacPlatformElementFromTranslation(translator, translation);
  if (!element) return std::nullopt;
  // New for each root, so elements met under another root are not skipped here.
  ZRPAXVisitedSet visited;
  return ZRPAXSerializeElementWithOptions(element, token, visited, 0, max_depth, false);
}

std::string ZRPAXSerializedNodeText(const AXNode& node) {
  if (!node.is_object()) return {};
  // The first key with text left after trimming wins: a label of spaces and the title " Save "
  // give "Save". A numeric AXValue is passed over.
  for (const char* key : {"AXLabel", "title", "AXValue", "AXUniqueId"}) {
    auto it = node.find(key);
    if (it == node.end() || !it->is_string()) continue;
    auto trimmed = text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

std::optional<objc::Rect> ZRPAXSerializedNodeFrame(const AXNode& node) {
  if (!node.is_object()) return std::nullopt;
  auto frame = node.find("frame");
  if (frame == node.end() || !frame->is_object()) return std::nullopt;
  auto number = [&](const char* key) {
    auto it = frame->find(key);
    // A missing or non-numeric part becomes NaN, which the usability test below rejects, so no
    // half-read frame gets out.
    return it != frame->end() && it->is_number() ? it->get<double>() : std::nan("");
  };
  objc::Rect rect{{number("x"), number("y")}, {number("width"), number("height")}};
  if (!ZRPAXRectIsUsable(rect)) return std::nullopt;
  return rect;
}

void ZRPAXSetSerializedNodeFrame(AXNode& node, const objc::Rect& rect) {
  // An unusable rectangle leaves the node's old frame untouched. Otherwise both forms are replaced
  // together, so the text and the numbers agree.
  if (!node.is_object() || !ZRPAXRectIsUsable(rect)) return;
  node["AXFrame"] = ZRPAXStringFromRect(rect);
  node["frame"] = frame_object(rect);
}

}  // namespace kelmora::native::accessibility
