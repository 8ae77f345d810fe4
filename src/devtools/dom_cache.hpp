#pragma once
// The DOM that an emulated DevTools target shows: the app's view hierarchy as the in-app
// inspector agent reports it, each view numbered as a DOM node (depth-first from 2; 1 is the
// synthetic document), rendered in the shapes of the DevTools protocol. One cache per socket,
// used by that socket's task alone; every refresh renumbers from scratch, so ids are positional.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "devtools/inspector_query.hpp"
#include "error/result.hpp"

namespace kelmora::devtools {

//! A view's rectangle in the coordinates of the member it came from.
struct DomFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const DomFrame&) const = default;
};

struct DomNode {
  std::uint64_t node_id = 0;
  std::uint64_t backend_node_id = 0;  //!< always `node_id`
  std::optional<DomFrame> frame;
  std::vector<std::uint64_t> children;
  std::optional<std::string> inspector_id;
  //! The agent's record of the view without its "children" member (those are nodes of their
  //! own), so the cache holds each record once.
  nlohmann::json raw;
};

//! The id of the synthetic document node; views are numbered from the next one.
inline constexpr std::uint64_t kDocumentNodeId = 1;

struct DomCache {
  using RefreshDone = std::function<void(error::Result<void, std::string>)>;

  std::vector<std::uint64_t> roots;
  std::map<std::uint64_t, DomNode> nodes;
  std::uint64_t next_node_id = 0;

  //! Asks the agent for "View.getHierarchy" (hidden views, 30 levels) and rebuilds the cache
  //! from its "roots"; on the agent's error text the cache is left as it was. The cache must
  //! stay alive and untouched until `done` ran.
  void refresh(std::shared_ptr<const InspectorQuery> agent, RefreshDone done);
  //! Numbers the node and its descendants in pre-order and stores them; the node's id.
  std::uint64_t insert_node(nlohmann::json node);

  // Renderings; a negative depth means the whole subtree. Unknown ids are not errors.

  //! The DOM.Node of `id` with `depth` levels of "children" (the placeholder for an unknown id).
  nlohmann::json node_value(std::uint64_t id, std::int64_t depth) const;
  //! The document node, its roots rendered at `depth`.
  nlohmann::json document_node(std::int64_t depth) const;
  //! The document (with its roots) and then every node down to `depth`, in pre-order.
  std::vector<nlohmann::json> flattened_nodes(std::int64_t depth) const;
  void append_flattened(std::uint64_t id, std::int64_t depth, std::vector<nlohmann::json>& list) const;
  //! The DOM.Nodes of the children of `id` (the roots for the document).
  std::vector<nlohmann::json> children_for_node(std::uint64_t id, std::int64_t depth) const;
  //! The Runtime remote object that stands for the node ("node:{id}").
  nlohmann::json remote_node_object(std::uint64_t id) const;
  //! The node's frame as content, padding, border and margin quads (all zero without one).
  nlohmann::json box_model(std::uint64_t id) const;
};

//! The view's name: its first non-blank "type", "className" or "source" (else "view"), with
//! every character other than an ASCII letter, digit or "-" replaced by one "-".
std::string node_name(const nlohmann::json& node);

//! Appends `name` and the trimmed `value` when the value is present and not blank.
void push_attribute(nlohmann::json& attributes, std::string_view name, std::optional<std::string> value);

}  // namespace kelmora::devtools
