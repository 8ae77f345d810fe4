#pragma once
// One application's element tree as the device host sent it ({"pid", "root": NODE}), read once
// and shared by every translation object and platform element made from it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "platform/objc/value.hpp"

namespace kelmora::platform::accessibility {

struct SceneNode {
  std::string id;
  std::optional<std::string> role, label, value, identifier, title, help, role_description, subrole, placeholder;
  objc::Rect frame;
  bool enabled = false, hidden = false, focused = false, selected = false;
  std::vector<std::size_t> children;  //!< indexes into `SceneTree::nodes`
};

struct SceneTree {
  std::int64_t pid = 0;
  //! Pre-order; the first is the application element.
  std::vector<SceneNode> nodes;
  std::map<std::string, std::size_t, std::less<>> by_id;

  //! The node with that id (the first in pre-order when ids repeat).
  std::optional<std::size_t> find(std::string_view id) const;
};

//! The tree of a tree reply; none when the reply has no "root" (the process shows nothing); an
//! error for a malformed reply.
error::Result<std::shared_ptr<const SceneTree>> read_scene_tree(const nlohmann::json& reply);

//! The tree of a tree reply's text, read as it is parsed; null wherever `read_scene_tree` of
//! the parsed text would give no tree: text that is no JSON object, an error reply, no root, a
//! malformed node.
std::shared_ptr<const SceneTree> read_scene_tree_text(std::string_view reply);

}  // namespace kelmora::platform::accessibility
