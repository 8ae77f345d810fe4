#pragma once
// The elements a simulated device's screen is made of: the screens of an app's Scene.json
// (SCENE.md), the home screen and app switcher of the system shell, hit tests over them and
// their accessibility nodes. Frames are screen points in the upright frame of the current
// orientation, origin top-left; a frame holds a point when x <= px < x + width (and so for y).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelmora::platform::devicehost {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool contains(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }
  bool operator==(const Rect&) const = default;
};

//! What activating an element does (in the order its Scene.json lists them).
struct ElementAction {
  enum class Kind { GoTo, SetValue, Toggle, OpenUrl, Launch };
  Kind kind = Kind::GoTo;
  std::string screen = {};     //!< GoTo: the screen's id
  std::string target = {};     //!< SetValue, Toggle: the element's id; empty for the element itself
  std::string value = {};      //!< SetValue
  std::string url = {};        //!< OpenUrl
  std::string bundle_id = {};  //!< Launch
  bool operator==(const ElementAction&) const = default;
};

//! The web page a web-view element shows (SCENE.md).
struct WebView {
  std::string title;
  std::string url;
  nlohmann::json content = nlohmann::json::array();  //!< the body's nodes
  bool operator==(const WebView&) const = default;
};

struct Element {
  std::string id;  //!< unique in its screen
  std::string role = "AXGroup";
  std::optional<std::string> label, value, identifier, title, help, placeholder, role_description, subrole;
  Rect frame;
  bool enabled = true, hidden = false, focused = false, selected = false;
  std::optional<std::uint32_t> color;  //!< fill instead of the role's
  std::vector<ElementAction> actions;
  std::optional<WebView> web_view;  //!< set on a web view
  std::vector<Element> children;
  bool operator==(const Element&) const = default;
};

struct UiScreen {
  std::string id;
  std::optional<std::uint32_t> color;  //!< background instead of the app's
  std::vector<Element> elements;
  bool operator==(const UiScreen&) const = default;
};

//! "#rrggbb" as 0xrrggbb; none for anything else.
std::optional<std::uint32_t> parse_color(const nlohmann::json& value);

//! How deep elements nest at most: the children of an element this deep are not read.
inline constexpr std::size_t kMaxSceneDepth = 256;

//! The screens of a Scene.json document, in order; none when it has no "screens" (a scene of
//! title and colour only). Unreadable parts are skipped, missing ids are made from the
//! element's place ("<screen>/<i>.<j>…"), and ids that repeat within a screen get that form too.
std::vector<UiScreen> parse_screens(const nlohmann::json& scene);

//! The deepest element that is not hidden (nor inside a hidden one) whose frame holds the
//! point; later siblings before earlier ones. Null when none does.
const Element* hit_test(const std::vector<Element>& elements, double x, double y);
Element* find_element(std::vector<Element>& elements, std::string_view id);
//! The focused element of the tree, if any.
Element* focused_element(std::vector<Element>& elements);
//! Whether typed text goes into the element.
bool is_text_field(const Element& element);
//! Whether a switch-like element is on: "selected", or the value "1".
bool is_on(const Element& element);
//! What the element's value reads as: bullets for a secure text field.
std::optional<std::string> shown_value(const Element& element);

//! The accessibility node of an element and its subtree (keys of the host protocol).
nlohmann::json element_node(const Element& element);
//! The application node: role "AXApplication", the app's name as label, the screen as frame.
nlohmann::json application_node(const std::string& id, const std::string& name, const Rect& screen,
                                 const std::vector<Element>& elements);

}  // namespace kelmora::platform::devicehost
