#pragma once
// The document of an inspectable page, built from its title and content:
//   #document > html > head > title > "<title>", and html > body > <content>.
// Content is a list of nodes: a string is a text node; an object {"tag", "attributes": {name:
// text}, "text", "children": [nodes]} is an element ("text" becomes its first child). Objects
// without a usable tag, attributes that are not texts and nodes nested deeper than kMaxDepth are
// left out. Node ids are positions in document order, the document being 1, so the same page
// always numbers its nodes the same way.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/webinspector/inspectable.hpp"

namespace kelmora::platform::webinspector {

struct DomNode {
  enum class Type { Document = 9, Element = 1, Text = 3 };
  Type type = Type::Element;
  std::string name;   //!< lower-case tag of an element
  std::string value;  //!< text of a text node
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<DomNode> children;
};

inline constexpr std::size_t kMaxDepth = 256;

DomNode page_document(const InspectablePage& page);

//! Every node in document order: a node's id is its index + 1.
std::vector<const DomNode*> document_order(const DomNode& document);

//! The node and its subtree in the inspector protocol's form (ids from `document_order`).
nlohmann::ordered_json node_json(const DomNode& document, const DomNode& node);

std::string outer_html(const DomNode& node);
std::string text_content(const DomNode& node);

//! The id of the first element below `scope` (document order) that matches a simple selector
//! ("tag", "*", "#id", ".class" and their compounds such as "p.note#intro"); 0 for none; none
//! when the selector is not of that form.
std::optional<std::size_t> query_selector(const DomNode& document, const DomNode& scope, std::string_view selector);

}  // namespace kelmora::platform::webinspector
