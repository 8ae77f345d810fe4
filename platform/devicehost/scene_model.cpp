/*
 * Turns a Scene.json document into element trees and answers questions about such trees. Reading
 * is tolerant: the small readers at the top give a fallback for a missing or wrongly typed member,
 * so a bad part is dropped or defaulted while the rest loads. `parse_screens` starts a fresh id
 * set per screen, which the recursive `parse_elements` shares over the whole tree. The searches
 * return pointers into the caller's vectors, so a pointer lasts only until those vectors change.
 * Accessibility nodes come from `node_of`, which passes the hidden state downwards.
 */
#include "platform/devicehost/scene_model.hpp"

#include <cstdlib>
#include <set>

namespace kelmora::platform::devicehost {
namespace {

// An empty string counts as present here. Callers that add `value_or("")` treat missing, mistyped
// and empty alike.
std::optional<std::string> text_of(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool flag_of(const nlohmann::json& object, const char* key, bool fallback) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// A frame that lacks a width or height gets 0 for it, and such a frame contains no point.
double number_of(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_number() ? found->get<double>() : 0;
}

// Yields nothing for an unknown type, or when `goTo`, `openURL` or `launch` lacks its argument.
// `setValue` and `toggle` pass without a target, since an empty one has a meaning of its own.
std::optional<ElementAction> parse_action(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const std::string type = text_of(doc, "type").value_or("");
  ElementAction action;
  if (type == "goTo") {
    action.kind = ElementAction::Kind::GoTo;
    action.screen = text_of(doc, "screen").value_or("");
    if (action.screen.empty()) return std::nullopt;
  } else if (type == "setValue") {
    action.kind = ElementAction::Kind::SetValue;
    action.target = text_of(doc, "target").value_or("");
    action.value = text_of(doc, "value").value_or("");
  } else if (type == "toggle") {
    action.kind = ElementAction::Kind::Toggle;
    action.target = text_of(doc, "target").value_or("");
  } else if (type == "openURL") {
    action.kind = ElementAction::Kind::OpenUrl;
    action.url = text_of(doc, "url").value_or("");
    if (action.url.empty()) return std::nullopt;
  } else if (type == "launch") {
    action.kind = ElementAction::Kind::Launch;
    action.bundle_id = text_of(doc, "bundleId").value_or("");
    if (action.bundle_id.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return action;
}

void parse_elements(const nlohmann::json& list, const std::string& path, std::set<std::string>& used, std::vector<Element>& out,
                    std::size_t depth) {
  // The top level has depth 1, so elements at depth 256 are read and the call for their children
  // returns here. This bounds the recursion.
  if (!list.is_array() || depth > kMaxSceneDepth) return;
  std::size_t index = 0;
  for (const auto& doc : list) {
    if (!doc.is_object()) continue;
    // Only objects advance the index: in `[5, {}, {}]` on screen `main` the places are `main/0`
    // and `main/1`. The place is worked out even for an element with its own id, because its
    // children's places build on it, as in `main/1.0`.
    const std::string place = path + std::to_string(index++);
    Element element;
    element.id = text_of(doc, "id").value_or("");
    if (element.id.empty() || used.contains(element.id)) {
      element.id = place;
      // An earlier element may have claimed the place as its explicit id; then `main/0#2`,
      // `main/0#3` and so on are tried.
      for (int n = 2; used.contains(element.id); ++n) element.id = place + "#" + std::to_string(n);
    }
    // Must happen before the children are read, so that a child repeating its parent's id is the
    // one renamed.
    used.insert(element.id);
    // Read ahead of role and label, because both fall back on the web view.
    if (auto web = doc.find("webView"); web != doc.end() && web->is_object()) {
      WebView view{text_of(*web, "title").value_or(""), text_of(*web, "url").value_or("")};
      if (auto content = web->find("content"); content != web->end() && (content->is_array() || content->is_string()))
        view.content = *content;
      element.web_view = std::move(view);
    }
    element.role = text_of(doc, "role").value_or(element.web_view ? "AXWebArea" : "AXGroup");
    element.label = text_of(doc, "label");
    // Any label given, even an empty one, wins over the page title.
    if (!element.label && element.web_view && !element.web_view->title.empty()) element.label = element.web_view->title;
    element.value = text_of(doc, "value");
    element.identifier = text_of(doc, "identifier");
    element.title = text_of(doc, "title");
    element.help = text_of(doc, "help");
    element.placeholder = text_of(doc, "placeholder");
    element.role_description = text_of(doc, "roleDescription");
    element.subrole = text_of(doc, "subrole");
    if (auto frame = doc.find("frame"); frame != doc.end() && frame->is_object()) {
      element.frame = {number_of(*frame, "x"), number_of(*frame, "y"), number_of(*frame, "width"),
                       number_of(*frame, "height")};
    }
    element.enabled = flag_of(doc, "enabled", true);
    element.hidden = flag_of(doc, "hidden", false);
    element.focused = flag_of(doc, "focused", false);
    element.selected = flag_of(doc, "selected", false);
    if (auto color = doc.find("color"); color != doc.end()) element.color = parse_color(*color);
    // Unreadable actions are left out and the others keep their order.
    if (auto actions = doc.find("actions"); actions != doc.end() && actions->is_array()) {
      for (const auto& a : *actions)
        if (auto action = parse_action(a)) element.actions.push_back(std::move(*action));
    }
    if (auto children = doc.find("children"); children != doc.end())
      parse_elements(*children, place + ".", used, element.children, depth + 1);
    out.push_back(std::move(element));
  }
}

// Checks an element before its children and goes in list order, so the first match in document
// order wins.
template <typename E>
E* find_in(std::vector<E>& elements, std::string_view id) {
  for (auto& element : elements) {
    if (element.id == id) return &element;
    if (auto* found = find_in(element.children, id)) return found;
  }
  return nullptr;
}

// An element inside a hidden one is reported as hidden even if its own flag is false.
nlohmann::json node_of(const Element& element, bool hidden_above) {
  const bool hidden = hidden_above || element.hidden;
  nlohmann::json node{{"id", element.id},
            {"role", element.role},
            {"frame", {{"x", element.frame.x}, {"y", element.frame.y}, {"width", element.frame.width}, {"height", element.frame.height}}},
            {"enabled", element.enabled},
            {"hidden", hidden},
            {"focused", element.focused},
            {"selected", element.selected}};
  // An unset text leaves its key out of the node instead of writing a null.
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) node[key] = *value;
  };
  put("label", element.label);
  // Goes through `shown_value`, so the node's value for a secure field is bullets and not the
  // typed text.
  put("value", shown_value(element));
  put("identifier", element.identifier);
  put("title", element.title);
  put("help", element.help);
  put("placeholder", element.placeholder);
  put("roleDescription", element.role_description);
  put("subrole", element.subrole);
  nlohmann::json children = nlohmann::json::array();
  for (const auto& child : element.children) children.push_back(node_of(child, hidden));
  node["children"] = std::move(children);
  return node;
}

}  // namespace

std::optional<std::uint32_t> parse_color(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  char* end = nullptr;
  const unsigned long rgb = std::strtoul(text.c_str() + 1, &end, 16);
  // The parse has to reach the end of the text: `#ff8000` gives 0xff8000, while `#12g456` stops at
  // the `g` and gives none.
  if (end != text.c_str() + 7) return std::nullopt;
  return static_cast<std::uint32_t>(rgb);
}

std::vector<UiScreen> parse_screens(const nlohmann::json& scene) {
  std::vector<UiScreen> out;
  auto screens = scene.is_object() ? scene.find("screens") : scene.end();
  if (!scene.is_object() || screens == scene.end() || !screens->is_array()) return out;
  std::set<std::string> screen_ids;
  for (const auto& doc : *screens) {
    if (!doc.is_object()) continue;
    UiScreen screen;
    screen.id = text_of(doc, "id").value_or("");
    // The number counts the screens kept so far, so in `[5, {}]` the only screen is `screen0`.
    if (screen.id.empty() || screen_ids.contains(screen.id)) screen.id = "screen" + std::to_string(out.size());
    screen_ids.insert(screen.id);
    if (auto color = doc.find("color"); color != doc.end()) screen.color = parse_color(*color);
    // Ids need to differ only within a screen, so two screens may use the same one.
    std::set<std::string> used;
    if (auto elements = doc.find("elements"); elements != doc.end())
      parse_elements(*elements, screen.id + "/", used, screen.elements, 1);
    out.push_back(std::move(screen));
  }
  return out;
}

// Walks siblings backwards because the renderer draws them forwards, which puts the last on top.
// Children are tried before, and regardless of, their parent's frame, so a child that sticks out
// of its parent can still be hit.
const Element* hit_test(const std::vector<Element>& elements, double x, double y) {
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    if (it->hidden) continue;
    if (const Element* deeper = hit_test(it->children, x, y)) return deeper;
    if (it->frame.contains(x, y)) return &*it;
  }
  return nullptr;
}

Element* find_element(std::vector<Element>& elements, std::string_view id) { return find_in(elements, id); }

// If several elements are focused, the first in document order is returned.
Element* focused_element(std::vector<Element>& elements) {
  for (auto& element : elements) {
    if (element.focused) return &element;
    if (auto* found = focused_element(element.children)) return found;
  }
  return nullptr;
}

bool is_text_field(const Element& element) {
  return element.role == "AXTextField" || element.role == "AXSecureTextField" || element.role == "AXSearchField" ||
         element.role == "AXTextArea";
}

bool is_on(const Element& element) { return element.selected || element.value == "1"; }

// Either the role or the subrole makes a field secure. An unset value stays unset, and an empty
// one stays empty.
std::optional<std::string> shown_value(const Element& element) {
  const bool secure = element.role == "AXSecureTextField" || element.subrole == "AXSecureTextField";
  if (!secure || !element.value) return element.value;
  std::string bullets;
  // Skips UTF-8 continuation bytes (10xxxxxx), giving one bullet per code point: a two-byte `é`
  // makes one bullet, not two.
  for (unsigned char c : *element.value)
    if ((c & 0xC0) != 0x80) bullets += "\u2022";
  return bullets;
}

nlohmann::json element_node(const Element& element) { return node_of(element, false); }

nlohmann::json application_node(const std::string& id, const std::string& name, const Rect& screen,
                      const std::vector<Element>& elements) {
  Element root;
  root.id = id;
  root.role = "AXApplication";
  root.label = name;
  root.frame = screen;
  // The root has no child elements here, so its node starts with an empty `children` array that
  // the loop fills. This avoids copying the element trees into the root.
  nlohmann::json node = node_of(root, false);
  for (const auto& element : elements) node["children"].push_back(element_node(element));
  return node;
}

}  // namespace kelmora::platform::devicehost
