/*
 * Turns a JSON tree of accessibility elements, with AX roles, into the XML of an Android window
 * hierarchy. hierarchy_xml derives the package name from the root's id, creates the outer element
 * and hands the root to add_node, which writes one node and then calls itself for the children.
 * Scale and package go down the tree unchanged, while the hidden state builds up on the way.
 * Missing or wrongly typed texts and flags fall back to defaults through text and flag, so a
 * sparse element still gets a complete set of attributes.
 */
#include "platform/tools/android/ui_hierarchy.hpp"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <cmath>
#include <sstream>

namespace kelmora::platform::tools::android {
namespace {

struct ClassOf {
  const char* role;
  const char* android_class;
};
// The class chosen here also steers add_node: a role mapped to EditText is treated as an input
// field, and one mapped to TextView or Button as textual. Changing an entry can therefore change
// more than the class attribute.
const ClassOf kClasses[] = {{"AXButton", "android.widget.Button"},
                            {"AXStaticText", "android.widget.TextView"},
                            {"AXTextField", "android.widget.EditText"},
                            {"AXSecureTextField", "android.widget.EditText"},
                            {"AXSearchField", "android.widget.EditText"},
                            {"AXTextArea", "android.widget.EditText"},
                            {"AXSwitch", "android.widget.Switch"},
                            {"AXCheckBox", "android.widget.CheckBox"},
                            {"AXImage", "android.widget.ImageView"},
                            {"AXScrollArea", "android.widget.ScrollView"},
                            {"AXTable", "androidx.recyclerview.widget.RecyclerView"},
                            {"AXCell", "android.widget.LinearLayout"},
                            {"AXLink", "android.widget.TextView"},
                            {"AXWebArea", "android.webkit.WebView"},
                            {"AXGroup", "android.view.ViewGroup"},
                            {"AXApplication", "android.widget.FrameLayout"}};

std::string text(const nlohmann::json& node, const char* key) {
  auto found = node.find(key);
  return found != node.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// `fallback` is for flags whose absence does not mean false: an element without "enabled" counts
// as enabled.
bool flag(const nlohmann::json& node, const char* key, bool fallback = false) {
  auto found = node.find(key);
  return found != node.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

const char* word(bool value) { return value ? "true" : "false"; }

void add_node(pugi::xml_node parent, const nlohmann::json& node, std::size_t index, const std::string& package,
              double scale, bool hidden_above) {
  const std::string role = text(node, "role");
  // The class for roles that the table does not list.
  std::string android_class = "android.view.View";
  for (const auto& c : kClasses)
    if (role == c.role) android_class = c.android_class;
  const bool edit = android_class == "android.widget.EditText";
  const bool toggle = role == "AXSwitch" || role == "AXCheckBox";
  const bool textual = edit || android_class == "android.widget.TextView" || android_class == "android.widget.Button";
  const bool clickable = role == "AXButton" || role == "AXLink" || role == "AXCell" || toggle || edit;
  const bool scrollable = role == "AXScrollArea" || role == "AXTable";
  // A hidden ancestor hides the whole subtree, whatever the children say themselves.
  const bool hidden = hidden_above || flag(node, "hidden");
  const std::string label = text(node, "label"), value = text(node, "value");
  // The state of a switch or check box may come as "selected" or as the text "1". A JSON number 1
  // does not count, because text gives an empty string for it.
  const bool on = flag(node, "selected") || value == "1";

  pugi::xml_node out = parent.append_child("node");
  out.append_attribute("index") = static_cast<unsigned>(index);
  // An input field shows its content, other textual elements their label, and the rest nothing.
  // The label moves to content-desc where it is not the text. A button "OK" has text "OK" and an
  // empty content-desc, an image "Logo" the reverse, and a field labelled "Name" holding "Ann" has
  // text "Ann" and content-desc "Name".
  out.append_attribute("text") = (edit ? value : textual ? label : std::string()).c_str();
  out.append_attribute("resource-id") = text(node, "identifier").c_str();
  out.append_attribute("class") = android_class.c_str();
  out.append_attribute("package") = package.c_str();
  out.append_attribute("content-desc") = (textual && !edit ? std::string() : label).c_str();
  if (edit) out.append_attribute("hint") = text(node, "placeholder").c_str();
  out.append_attribute("checkable") = word(toggle);
  out.append_attribute("checked") = word(toggle && on);
  out.append_attribute("clickable") = word(clickable);
  out.append_attribute("enabled") = word(flag(node, "enabled", true));
  out.append_attribute("focusable") = word(edit || clickable);
  out.append_attribute("focused") = word(flag(node, "focused"));
  out.append_attribute("scrollable") = word(scrollable);
  out.append_attribute("long-clickable") = "false";
  // A secure field may be marked by its role or, under another role, by its subrole.
  out.append_attribute("password") = word(text(node, "subrole") == "AXSecureTextField" || role == "AXSecureTextField");
  // For switches and check boxes "selected" is reported as checked instead, so it is not repeated
  // here.
  out.append_attribute("selected") = word(!toggle && flag(node, "selected"));
  out.append_attribute("visible-to-user") = word(!hidden);
  const auto frame = node.value("frame", nlohmann::json::object());
  auto px = [&](const char* key) { return std::lround(frame.value(key, 0.0) * scale); };
  const long x = px("x"), y = px("y");
  // The far edges are rounded from the sum, not from a rounded width, so that neighbours sharing
  // an edge also share the pixel. With scale 1.5, x 1 and width 1, left is 2 and right is 3;
  // adding a rounded width of 2 would give 4.
  const long right = std::lround((frame.value("x", 0.0) + frame.value("width", 0.0)) * scale);
  const long bottom = std::lround((frame.value("y", 0.0) + frame.value("height", 0.0)) * scale);
  std::ostringstream bounds;
  bounds << "[" << x << "," << y << "][" << right << "," << bottom << "]";
  out.append_attribute("bounds") = bounds.str().c_str();
  if (auto children = node.find("children"); children != node.end() && children->is_array()) {
    // Counts just the children that are written, so the index has no gaps where an entry is not an
    // object.
    std::size_t i = 0;
    for (const auto& child : *children)
      if (child.is_object()) add_node(out, child, i++, package, scale, hidden);
  }
}

}  // namespace

std::string hierarchy_xml(const nlohmann::json& root, double scale, unsigned rotation) {
  const std::string id = text(root, "id");
  // An id such as "app:com.example.notes" gives "com.example.notes", as substr(4) cuts off "app:".
  // An id that is neither this nor "browser", including a missing one, is shown as the launcher.
  const std::string package = id == "browser"       ? "com.android.chrome"
                              : id.starts_with("app:") ? id.substr(4)
                                                       : "com.android.launcher3";
  pugi::xml_document doc;
  pugi::xml_node hierarchy = doc.append_child("hierarchy");
  hierarchy.append_attribute("rotation") = rotation;
  // A root that is not an object leaves the hierarchy element empty, and the result is still
  // well-formed XML.
  if (root.is_object()) add_node(hierarchy, root, 0, package, scale, false);
  std::ostringstream out;
  // The declaration is written by hand to get this exact form, with single quotes and standalone.
  // format_no_declaration below keeps pugixml from adding a second one, and format_raw leaves out
  // line breaks and indentation.
  out << "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>";
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

}  // namespace kelmora::platform::tools::android
