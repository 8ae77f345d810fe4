/*
 * Builds a small DOM tree from a page's title and JSON content and answers questions about it:
 * numbering, JSON form, HTML, text and simple selectors. Nodes carry no id; a node's number is its
 * 1-based position in a depth-first walk, parents before children. The walk that lists the nodes
 * and the one that writes their JSON must therefore visit them in the same order. Lookups compare
 * node addresses, so callers have to pass nodes of the very tree they number against.
 */
#include "platform/webinspector/page_document.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace kelmora::platform::webinspector {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':';
}

// Guards attribute names as well as tags. Both are written to HTML without escaping, so a name
// with a space, quote or angle bracket must not get past this.
bool valid_tag(std::string_view tag) {
  return !tag.empty() && ((tag[0] >= 'a' && tag[0] <= 'z') || (tag[0] >= 'A' && tag[0] <= 'Z')) && std::all_of(tag.begin(), tag.end(), is_name_char);
}

DomNode text_node(std::string text) {
  DomNode node;
  node.type = DomNode::Type::Text;
  node.name = "#text";
  node.value = std::move(text);
  return node;
}

DomNode element(std::string tag) {
  DomNode node;
  node.name = std::move(tag);
  return node;
}

// Content is a string, or an array of strings and objects with a "tag"; anything else is skipped
// without an error, and an object with a bad tag is dropped together with its children. Beyond
// kMaxDepth nothing is added, which also bounds the recursion of the other tree walks.
void add_content(const nlohmann::json& nodes, std::vector<DomNode>& out, std::size_t depth) {
  if (depth > kMaxDepth) return;
  if (nodes.is_string()) {
    out.push_back(text_node(nodes.get<std::string>()));
    return;
  }
  if (!nodes.is_array()) return;
  for (const auto& doc : nodes) {
    if (doc.is_string()) {
      out.push_back(text_node(doc.get<std::string>()));
      continue;
    }
    if (!doc.is_object()) continue;
    auto tag = doc.find("tag");
    if (tag == doc.end() || !tag->is_string() || !valid_tag(tag->get_ref<const std::string&>())) continue;
    DomNode node = element(text::ascii_lower(tag->get<std::string>()));
    if (auto attributes = doc.find("attributes"); attributes != doc.end() && attributes->is_object()) {
      for (const auto& [name, value] : attributes->items()) {
        if (value.is_string() && valid_tag(name)) node.attributes.emplace_back(text::ascii_lower(name), value.get<std::string>());
      }
    }
    // An object's own text comes before its children: tag "p" with text "a" and children ["b"]
    // gets two text nodes, "a" then "b".
    if (auto text = doc.find("text"); text != doc.end() && text->is_string()) node.children.push_back(text_node(text->get<std::string>()));
    if (auto children = doc.find("children"); children != doc.end()) add_content(*children, node.children, depth + 1);
    out.push_back(std::move(node));
  }
}

// Parent first, then each child's subtree. This order defines the node ids, so to_json has to
// match it.
void collect(const DomNode& node, std::vector<const DomNode*>& out) {
  out.push_back(&node);
  for (const auto& child : node.children) collect(child, out);
}

std::string node_name(const DomNode& node) {
  switch (node.type) {
    case DomNode::Type::Document: return "#document";
    case DomNode::Type::Text: return "#text";
    case DomNode::Type::Element: return text::ascii_upper(node.name);
  }
  return node.name;
}

// next_id is shared by the whole recursion and rises once per node before the children are
// visited. Starting from a node's own id, this gives each descendant the same number as its place
// in document_order.
nlohmann::ordered_json to_json(const DomNode& node, std::size_t& next_id) {
  nlohmann::ordered_json out{{"nodeId", next_id++},
                             {"nodeType", static_cast<int>(node.type)},
                             {"nodeName", node_name(node)},
                             {"localName", node.type == DomNode::Type::Element ? node.name : ""},
                             {"nodeValue", node.type == DomNode::Type::Text ? node.value : ""}};
  // Text nodes end here, without a child count or a children array.
  if (node.type == DomNode::Type::Text) return out;
  out["childNodeCount"] = node.children.size();
  auto children = nlohmann::ordered_json::array();
  for (const auto& child : node.children) children.push_back(to_json(child, next_id));
  out["children"] = std::move(children);
  if (node.type == DomNode::Type::Element) {
    auto attributes = nlohmann::ordered_json::array();
    // Attributes form one flat array of alternating names and values: id="x" class="y" becomes
    // ["id","x","class","y"].
    for (const auto& [name, value] : node.attributes) {
      attributes.push_back(name);
      attributes.push_back(value);
    }
    out["attributes"] = std::move(attributes);
  }
  return out;
}

// A double quote needs escaping only inside an attribute value, where it would end the value; in
// text it stays as it is.
std::string escaped(std::string_view text, bool attribute) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      default: out += c;
    }
  }
  return out;
}

void write_html(const DomNode& node, std::string& out) {
  switch (node.type) {
    case DomNode::Type::Text: out += escaped(node.value, false); return;
    case DomNode::Type::Document:
      out += "<!DOCTYPE html>";
      for (const auto& child : node.children) write_html(child, out);
      return;
    case DomNode::Type::Element:
      out += "<" + node.name;
      for (const auto& [name, value] : node.attributes) out += " " + name + "=\"" + escaped(value, true) + "\"";
      out += ">";
      for (const auto& child : node.children) write_html(child, out);
      out += "</" + node.name + ">";
      return;
  }
}

struct Selector {
  std::string tag;  //!< empty or "*": any
  std::string id;
  std::vector<std::string> classes;
};

// Reads one compound selector: "div#main.big" gives tag "div", id "main" and class "big". Text
// that does not fit gives nullopt, such as an empty string, "div." with no name after the dot, or
// "div p", where the space is neither "#" nor ".".
std::optional<Selector> parse_selector(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  Selector selector;
  std::size_t i = 0;
  auto name = [&] {
    const std::size_t start = i;
    while (i < text.size() && is_name_char(text[i])) ++i;
    return std::string(text.substr(start, i - start));
  };
  // The star leaves the tag empty, which matches() takes as any element.
  if (text[0] == '*') {
    ++i;
  } else if (is_name_char(text[0])) {
    selector.tag = text::ascii_lower(name());
  }
  while (i < text.size()) {
    const char kind = text[i++];
    std::string part = name();
    if (part.empty() || (kind != '#' && kind != '.')) return std::nullopt;
    if (kind == '#') selector.id = std::move(part);
    else selector.classes.push_back(std::move(part));
  }
  return selector;
}

std::string attribute(const DomNode& node, std::string_view name) {
  for (const auto& [key, value] : node.attributes)
    if (key == name) return value;
  return {};
}

bool matches(const DomNode& node, const Selector& selector) {
  if (node.type != DomNode::Type::Element) return false;
  if (!selector.tag.empty() && node.name != selector.tag) return false;
  if (!selector.id.empty() && attribute(node, "id") != selector.id) return false;
  // Spaces around both the list and the wanted name make only whole names match: in " btn big ", "
  // btn " is found but " bt " is not.
  const std::string classes = " " + attribute(node, "class") + " ";
  return std::all_of(selector.classes.begin(), selector.classes.end(),
                     [&](const std::string& c) { return classes.find(" " + c + " ") != std::string::npos; });
}

}  // namespace

// The result has a fixed head: 1 document, 2 html, 3 head, 4 title, 5 the title's text, 6 body,
// and the page's content from 7 on. The title's text node is there even when the title is empty,
// so these numbers do not shift.
DomNode page_document(const InspectablePage& page) {
  DomNode title = element("title");
  title.children.push_back(text_node(page.title));
  DomNode head = element("head");
  head.children.push_back(std::move(title));
  DomNode body = element("body");
  add_content(page.content, body.children, 1);
  DomNode html = element("html");
  html.children.push_back(std::move(head));
  html.children.push_back(std::move(body));
  DomNode document;
  document.type = DomNode::Type::Document;
  document.name = "#document";
  document.children.push_back(std::move(html));
  return document;
}

// The pointers refer into the given tree and hold only while it lives and its child vectors do not
// change.
std::vector<const DomNode*> document_order(const DomNode& document) {
  std::vector<const DomNode*> out;
  collect(document, out);
  return out;
}

nlohmann::ordered_json node_json(const DomNode& document, const DomNode& node) {
  const auto order = document_order(document);
  // The search goes by address, so node must belong to document; a copy with equal content would
  // not be found and would get numbers past the end.
  std::size_t id = static_cast<std::size_t>(std::find(order.begin(), order.end(), &node) - order.begin()) + 1;
  return to_json(node, id);
}

std::string outer_html(const DomNode& node) {
  std::string out;
  write_html(node, out);
  return out;
}

// Joins the text of all descendants in order with no separator, so two neighbouring elements "a"
// and "b" give "ab".
std::string text_content(const DomNode& node) {
  if (node.type == DomNode::Type::Text) return node.value;
  std::string out;
  for (const auto& child : node.children) out += text_content(child);
  return out;
}

std::optional<std::size_t> query_selector(const DomNode& document, const DomNode& scope, std::string_view text) {
  const auto selector = parse_selector(text);
  if (!selector) return std::nullopt;
  const auto order = document_order(document);
  const auto below = document_order(scope);
  // Starts at 1 because entry 0 is the scope itself, which can't be its own match. The first hit
  // in document order wins.
  for (std::size_t i = 1; i < below.size(); ++i) {
    if (!matches(*below[i], *selector)) continue;
    // The position is looked up in the whole document, not in the scope: the first child of body
    // is entry 1 below body, but its id is 7.
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), below[i]) - order.begin()) + 1;
  }
  return std::size_t{0};
}

}  // namespace kelmora::platform::webinspector
