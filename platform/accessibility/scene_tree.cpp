#include "platform/accessibility/scene_tree.hpp"

#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::platform::accessibility {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxDepth = 512;

std::optional<std::string> text(const json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool flag(const json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_boolean() && it->get<bool>();
}

double number(const json& frame, const char* key) {
  auto it = frame.find(key);
  return it != frame.end() && it->is_number() ? it->get<double>() : 0.0;
}

error::Status read_node(const json& node, SceneTree& tree, std::size_t depth) {
  if (!node.is_object()) return error::Error("accessibility node is not an object");
  if (depth > kMaxDepth) return error::Error("accessibility tree is nested too deeply");
  const std::size_t index = tree.nodes.size();
  tree.nodes.emplace_back();
  {
    SceneNode& out = tree.nodes.back();
    if (auto id = text(node, "id")) out.id = std::move(*id);
    else if (auto it = node.find("id"); it != node.end() && it->is_number()) out.id = kelmora::json::dump(*it);
    out.role = text(node, "role");
    out.label = text(node, "label");
    out.value = text(node, "value");
    out.identifier = text(node, "identifier");
    out.title = text(node, "title");
    out.help = text(node, "help");
    out.role_description = text(node, "roleDescription");
    out.subrole = text(node, "subrole");
    out.placeholder = text(node, "placeholder");
    if (auto frame = node.find("frame"); frame != node.end() && frame->is_object()) {
      out.frame = {{number(*frame, "x"), number(*frame, "y")}, {number(*frame, "width"), number(*frame, "height")}};
    }
    out.enabled = flag(node, "enabled");
    out.hidden = flag(node, "hidden");
    out.focused = flag(node, "focused");
    out.selected = flag(node, "selected");
    tree.by_id.emplace(out.id, index);
  }
  if (auto children = node.find("children"); children != node.end() && children->is_array()) {
    for (const auto& child : *children) {
      const std::size_t child_index = tree.nodes.size();
      auto read = read_node(child, tree, depth + 1);
      if (!read.ok()) return read;
      tree.nodes[index].children.push_back(child_index);
    }
  }
  return {};
}

}  // namespace

std::optional<std::size_t> SceneTree::find(std::string_view id) const {
  auto it = by_id.find(id);
  if (it == by_id.end()) return std::nullopt;
  return it->second;
}

error::Result<std::shared_ptr<const SceneTree>> read_scene_tree(const json& reply) {
  if (!reply.is_object()) return error::Error("accessibility tree reply is not an object");
  if (auto failure = text(reply, "error")) return error::Error(*failure);
  auto root = reply.find("root");
  if (root == reply.end() || root->is_null()) return std::shared_ptr<const SceneTree>();
  auto tree = std::make_shared<SceneTree>();
  if (auto pid = reply.find("pid"); pid != reply.end() && pid->is_number_integer()) tree->pid = pid->get<std::int64_t>();
  auto read = read_node(*root, *tree, 0);
  if (!read.ok()) return std::move(read).error();
  return std::shared_ptr<const SceneTree>(std::move(tree));
}

}  // namespace kelmora::platform::accessibility
