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

//! Builds the tree from parse events. What leaves no tree sets `broken`; the parse goes on,
//! as a repeated key may still replace it. A repeated key that matters sets `repeated` and
//! stops: the last one wins in a parsed document, which the caller then reads instead.
class TreeEvents final : public nlohmann::json_sax<json> {
 public:
  SceneTree tree;
  std::optional<std::string> error;
  bool has_root = false;
  bool broken = false;
  bool repeated = false;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool value) override { return scalar(value); }
  bool number_integer(number_integer_t value) override { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
  bool string(string_t& value) override { return scalar(value); }
  bool binary(binary_t&) override { return scalar(Binary{}); }

  bool start_object(std::size_t) override {
    if (stack_.empty()) return push(Level::Reply);
    Open& at = stack_.back();
    switch (at.level) {
      case Level::Reply:
        if (at.key != Key::Root) return push(Level::Skip);
        has_root = true;
        return push_node(0);
      case Level::Node:
        if (at.key != Key::Frame) return push(Level::Skip);
        tree.nodes[at.node].frame = {};
        return push(Level::Frame, at.node);
      case Level::Children: {
        const std::size_t parent = at.node, depth = at.depth + 1;
        if (depth > kMaxDepth) return fail_and_skip();
        tree.nodes[parent].children.push_back(tree.nodes.size());
        return push_node(depth);
      }
      case Level::Frame: return push(Level::Skip);
      case Level::Skip: return ++at.skipped, true;
    }
    return false;
  }
  bool end_object() override { return pop(); }

  bool start_array(std::size_t) override {
    if (stack_.empty()) return false;  // the reply is no object
    Open& at = stack_.back();
    switch (at.level) {
      case Level::Reply: return at.key == Key::Root ? fail_and_skip() : push(Level::Skip);
      case Level::Node:
        if (at.key == Key::Children) return push(Level::Children, at.node, at.depth);
        return push(Level::Skip);
      case Level::Children: return fail_and_skip();  // a child that is no object
      case Level::Frame: return push(Level::Skip);
      case Level::Skip: return ++at.skipped, true;
    }
    return false;
  }
  bool end_array() override { return pop(); }

  bool key(string_t& name) override {
    Open& at = stack_.back();
    if (at.level == Level::Skip) return true;
    at.key = key_of(at.level, name);
    if (at.key == Key::Other) return true;
    const auto bit = std::uint32_t{1} << static_cast<unsigned>(at.key);
    if (at.seen & bit) {
      repeated = true;
      return false;
    }
    at.seen |= bit;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Binary {};
  enum class Level { Reply, Node, Children, Frame, Skip };
  enum class Key {
    Other, Error, Pid, Root,
    Id, Role, Label, Value, Identifier, Title, Help, RoleDescription, Subrole, Placeholder, Frame, Enabled, Hidden,
    Focused, Selected, Children,
    X, Y, Width, Height
  };
  struct Open {
    Level level;
    std::size_t node = 0, depth = 0, skipped = 0;
    Key key = Key::Other;
    std::uint32_t seen = 0;
  };
  std::vector<Open> stack_;

  static Key key_of(Level level, std::string_view name) {
    static constexpr std::pair<std::string_view, Key> kReply[] = {
        {"error", Key::Error}, {"pid", Key::Pid}, {"root", Key::Root}};
    static constexpr std::pair<std::string_view, Key> kNode[] = {
        {"id", Key::Id}, {"role", Key::Role}, {"label", Key::Label}, {"value", Key::Value},
        {"identifier", Key::Identifier}, {"title", Key::Title}, {"help", Key::Help},
        {"roleDescription", Key::RoleDescription}, {"subrole", Key::Subrole}, {"placeholder", Key::Placeholder},
        {"frame", Key::Frame}, {"enabled", Key::Enabled}, {"hidden", Key::Hidden}, {"focused", Key::Focused},
        {"selected", Key::Selected}, {"children", Key::Children}};
    static constexpr std::pair<std::string_view, Key> kFrame[] = {
        {"x", Key::X}, {"y", Key::Y}, {"width", Key::Width}, {"height", Key::Height}};
    auto find = [&](const auto& table) {
      for (const auto& [text, key] : table)
        if (text == name) return key;
      return Key::Other;
    };
    switch (level) {
      case Level::Reply: return find(kReply);
      case Level::Node: return find(kNode);
      case Level::Frame: return find(kFrame);
      default: return Key::Other;
    }
  }

  bool push(Level level, std::size_t node = 0, std::size_t depth = 0) {
    stack_.push_back({level, node, depth});
    return true;
  }
  bool push_node(std::size_t depth) {
    tree.nodes.emplace_back();
    return push(Level::Node, tree.nodes.size() - 1, depth);
  }
  bool fail_and_skip() {
    broken = true;
    return push(Level::Skip);
  }
  bool pop() {
    if (stack_.back().level == Level::Skip && stack_.back().skipped > 0) {
      --stack_.back().skipped;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  //! A value that is no object or array, under the key just read.
  template <class V>
  bool scalar(V& value) {
    using T = std::remove_cvref_t<V>;
    constexpr bool is_text = std::is_same_v<T, std::string>;
    constexpr bool is_flag = std::is_same_v<T, bool>;
    constexpr bool is_integer = std::is_same_v<T, number_integer_t> || std::is_same_v<T, number_unsigned_t>;
    constexpr bool is_number = is_integer || std::is_same_v<T, number_float_t>;
    if (stack_.empty()) return false;  // the reply is no object
    const Open& at = stack_.back();
    switch (at.level) {
      case Level::Reply:
        if (at.key == Key::Root) {
          if constexpr (std::is_same_v<T, std::nullptr_t>) has_root = false;
          else broken = true;  // a root that is no object
        } else if (at.key == Key::Error) {
          if constexpr (is_text) error = value;
        } else if (at.key == Key::Pid) {
          if constexpr (is_integer) tree.pid = static_cast<std::int64_t>(value);
        }
        return true;
      case Level::Node: {
        SceneNode& out = tree.nodes[at.node];
        if (at.key == Key::Id) {
          if constexpr (is_text) out.id = std::move(value);
          else if constexpr (is_number) out.id = json(value).dump();
        } else if (auto* field = text_field(out, at.key)) {
          if constexpr (is_text) *field = std::move(value);
        } else if (auto* flag = flag_field(out, at.key)) {
          if constexpr (is_flag) *flag = value;
        }
        return true;
      }
      case Level::Children: broken = true; return true;  // a child that is no object
      case Level::Frame:
        if constexpr (is_number) {
          objc::Rect& frame = tree.nodes[at.node].frame;
          const auto number = static_cast<double>(value);
          if (at.key == Key::X) frame.origin.x = number;
          else if (at.key == Key::Y) frame.origin.y = number;
          else if (at.key == Key::Width) frame.size.width = number;
          else if (at.key == Key::Height) frame.size.height = number;
        }
        return true;
      case Level::Skip: return true;
    }
    return false;
  }
  bool scalar(std::nullptr_t) {
    std::nullptr_t none = nullptr;
    return scalar<std::nullptr_t>(none);
  }
  bool scalar(Binary) {
    Binary none;
    return scalar<Binary>(none);
  }

  static std::optional<std::string>* text_field(SceneNode& out, Key key) {
    switch (key) {
      case Key::Role: return &out.role;
      case Key::Label: return &out.label;
      case Key::Value: return &out.value;
      case Key::Identifier: return &out.identifier;
      case Key::Title: return &out.title;
      case Key::Help: return &out.help;
      case Key::RoleDescription: return &out.role_description;
      case Key::Subrole: return &out.subrole;
      case Key::Placeholder: return &out.placeholder;
      default: return nullptr;
    }
  }
  static bool* flag_field(SceneNode& out, Key key) {
    switch (key) {
      case Key::Enabled: return &out.enabled;
      case Key::Hidden: return &out.hidden;
      case Key::Focused: return &out.focused;
      case Key::Selected: return &out.selected;
      default: return nullptr;
    }
  }
};

}  // namespace

std::shared_ptr<const SceneTree> read_scene_tree_text(std::string_view reply) {
  TreeEvents events;
  if (!json::sax_parse(reply, &events) || events.repeated) {
    if (!events.repeated) return nullptr;
    // Repeated keys: the parsed document says which one counts.
    auto document = kelmora::json::parse_nlohmann(reply, false);
    if (document.is_discarded()) return nullptr;
    auto tree = read_scene_tree(document);
    return tree.ok() ? *tree : nullptr;
  }
  if (events.broken || events.error || !events.has_root) return nullptr;
  auto tree = std::make_shared<SceneTree>(std::move(events.tree));
  for (std::size_t i = 0; i < tree->nodes.size(); ++i) tree->by_id.emplace(tree->nodes[i].id, i);
  return tree;
}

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
