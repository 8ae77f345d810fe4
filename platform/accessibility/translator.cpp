// The simulated AccessibilityPlatformTranslation: the translator and its platform translator,
// requests, translation objects, responses and platform elements over a device's scene.
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/accessibility/scene_tree.hpp"
#include "platform/accessibility/translation_framework.hpp"
#include "platform/coresim/accessibility_requests.hpp"
#include "platform/coresim/faults.hpp"
#include "platform/coresim/frameworks.hpp"
#include "platform/dispatch/once.hpp"
#include "platform/objc/block.hpp"
#include "platform/objc/class.hpp"
#include "platform/objc/class_registry.hpp"
#include "platform/objc/object.hpp"
#include "text/json.hpp"

namespace kelmora::platform::accessibility {
namespace {

using coresim::AccessibilityRequestType;
using objc::Args;
using objc::Object;
using objc::ObjectRef;
using objc::Value;
using Reply = error::Result<Value>;

constexpr std::string_view kBridgeCallback = "accessibilityTranslationDelegateBridgeCallbackWithToken:";
//! Trees kept for the latest lookups (by token and pid).
constexpr std::size_t kTreeCacheSize = 8;

struct TranslationState {
  std::mutex mutex;
  std::int64_t pid = 0;
  //! The element's id in its application's tree; empty for the application element.
  std::string element;
  std::string token;
  std::shared_ptr<const SceneTree> tree;
};

struct RequestState {
  std::mutex mutex;
  std::int64_t type = 0;
  objc::Dictionary parameters;
  ObjectRef translation;
};

struct ResponseState {
  std::mutex mutex;
  std::optional<std::string> data;
  ObjectRef translation;
};

struct ElementState {
  std::shared_ptr<const SceneTree> tree;
  std::size_t index = 0;
  ObjectRef translation;
};

struct CachedTree {
  std::string token;
  std::int64_t pid = 0;
  std::shared_ptr<const SceneTree> tree;
};

struct TranslatorState {
  std::mutex mutex;
  ObjectRef delegate;
  bool enabled = false;
  ObjectRef platform_translator;
  std::deque<CachedTree> trees;
};

struct PlatformTranslatorState {
  std::mutex mutex;
  bool enabled = false;
};

template <class State>
std::shared_ptr<State> state_of(const ObjectRef& object) {
  return object ? object->backing<State>() : nullptr;
}

std::string text_arg(const Args& args, std::size_t index) {
  const auto* text = args[index].get<std::string>();
  return text ? *text : std::string();
}

// ---- classes ----------------------------------------------------------------------------------

objc::ClassRef translation_class();
objc::ClassRef element_class();

ObjectRef make_translation(std::int64_t pid, std::string element, std::string token,
                           std::shared_ptr<const SceneTree> tree) {
  auto object = translation_class()->alloc();
  auto state = object->backing<TranslationState>();
  state->pid = pid;
  state->element = std::move(element);
  state->token = std::move(token);
  state->tree = std::move(tree);
  return object;
}

objc::ClassRef translation_class() {
  static const objc::ClassRef cls = [] {
    auto c = objc::Class::create("AXPTranslationObject");
    c->on_alloc([](Object& self) { self.set_backing(std::make_shared<TranslationState>()); });
    c->method("pid", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<TranslationState>();
      std::lock_guard lock(s->mutex);
      return Value(s->pid);
    });
    c->method("setPid:", [](Object& self, const Args& args) -> Reply {
      auto s = self.backing<TranslationState>();
      std::lock_guard lock(s->mutex);
      s->pid = args[0].integer().value_or(0);
      return Value();
    });
    c->method("bridgeDelegateToken", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<TranslationState>();
      std::lock_guard lock(s->mutex);
      return s->token.empty() ? Value() : Value(s->token);
    });
    c->method("setBridgeDelegateToken:", [](Object& self, const Args& args) -> Reply {
      auto s = self.backing<TranslationState>();
      std::lock_guard lock(s->mutex);
      s->token = text_arg(args, 0);
      return Value();
    });
    c->method("description", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<TranslationState>();
      std::lock_guard lock(s->mutex);
      return Value("<AXPTranslationObject pid=" + std::to_string(s->pid) +
                   (s->element.empty() ? std::string() : " element=" + s->element) + ">");
    });
    return c;
  }();
  return cls;
}

objc::ClassRef request_class() {
  static const objc::ClassRef cls = [] {
    auto c = objc::Class::create("AXPTranslatorRequest");
    c->on_alloc([](Object& self) { self.set_backing(std::make_shared<RequestState>()); });
    c->method("requestType", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<RequestState>();
      std::lock_guard lock(s->mutex);
      return Value(s->type);
    });
    c->method("setRequestType:", [](Object& self, const Args& args) -> Reply {
      auto s = self.backing<RequestState>();
      std::lock_guard lock(s->mutex);
      s->type = args[0].integer().value_or(0);
      return Value();
    });
    c->method("parameters", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<RequestState>();
      std::lock_guard lock(s->mutex);
      return Value(s->parameters);
    });
    c->method("setParameters:", [](Object& self, const Args& args) -> Reply {
      auto s = self.backing<RequestState>();
      std::lock_guard lock(s->mutex);
      const auto* parameters = args[0].get<objc::Dictionary>();
      s->parameters = parameters ? *parameters : objc::Dictionary();
      return Value();
    });
    c->method("translation", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<RequestState>();
      std::lock_guard lock(s->mutex);
      return Value(s->translation);
    });
    c->method("setTranslation:", [](Object& self, const Args& args) -> Reply {
      auto s = self.backing<RequestState>();
      std::lock_guard lock(s->mutex);
      s->translation = args[0].object();
      return Value();
    });
    c->method("description", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<RequestState>();
      std::lock_guard lock(s->mutex);
      return Value("<AXPTranslatorRequest type=" + std::to_string(s->type) + " parameters=" +
                   Value(s->parameters).description() + ">");
    });
    return c;
  }();
  return cls;
}

objc::ClassRef response_class() {
  static const objc::ClassRef cls = [] {
    auto c = objc::Class::create("AXPTranslatorResponse");
    c->on_alloc([](Object& self) { self.set_backing(std::make_shared<ResponseState>()); });
    c->class_method("emptyResponse", [](const Args&) -> Reply {
      static const ObjectRef empty = response_class()->alloc();
      return Value(empty);
    });
    c->method("resultData", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<ResponseState>();
      std::lock_guard lock(s->mutex);
      return s->data ? Value(*s->data) : Value();
    });
    c->method("setResultData:", [](Object& self, const Args& args) -> Reply {
      auto s = self.backing<ResponseState>();
      std::lock_guard lock(s->mutex);
      if (const auto* text = args[0].get<std::string>()) s->data = *text;
      else s->data.reset();
      return Value();
    });
    c->method("translationResponse", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<ResponseState>();
      std::lock_guard lock(s->mutex);
      return Value(s->translation);
    });
    c->method("setTranslationResponse:", [](Object& self, const Args& args) -> Reply {
      auto s = self.backing<ResponseState>();
      std::lock_guard lock(s->mutex);
      s->translation = args[0].object();
      return Value();
    });
    c->method("description", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<ResponseState>();
      std::lock_guard lock(s->mutex);
      return Value("<AXPTranslatorResponse " + (s->data ? *s->data : std::string("empty")) + ">");
    });
    return c;
  }();
  return cls;
}

// ---- platform elements ------------------------------------------------------------------------

//! An attributed text: answers its text only through its description, as such objects do.
ObjectRef attributed_text(const std::string& text) {
  static const objc::ClassRef cls = objc::Class::create("NSConcreteAttributedString");
  auto object = cls->alloc();
  object->define_value("string", text);
  object->define_value("description", text + "{\n}");
  return object;
}

void apply_element_faults(Object& element, const SceneNode& node, const AccessibilityFaults& set) {
  if (set.elements.empty()) return;
  const ElementFault* fault = nullptr;
  if (node.identifier) {
    if (auto it = set.elements.find(*node.identifier); it != set.elements.end()) fault = &it->second;
  }
  if (!fault && node.label) {
    if (auto it = set.elements.find(*node.label); it != set.elements.end()) fault = &it->second;
  }
  if (!fault) return;
  if (fault->attributed_label && node.label) element.define_value("accessibilityLabel", Value(attributed_text(*node.label)));
  for (const auto& selector : fault->throws) {
    element.define(selector, [selector](Object&, const Args&) -> Reply {
      throw coresim::RaisedException{"NSInternalInconsistencyException", selector + " raised"};
    });
  }
  for (const auto& selector : fault->missing) element.remove_selector(selector);
}

ObjectRef make_element(std::shared_ptr<const SceneTree> tree, std::size_t index, ObjectRef translation,
                       const AccessibilityFaults& set) {
  auto element = element_class()->alloc();
  const SceneNode& node = tree->nodes[index];
  element->set_backing(std::make_shared<ElementState>(ElementState{tree, index, std::move(translation)}));
  apply_element_faults(*element, node, set);
  return element;
}

using NodeText = std::optional<std::string> SceneNode::*;

objc::Method node_text(NodeText field) {
  return [field](Object& self, const Args&) -> Reply {
    auto s = self.backing<ElementState>();
    if (!s) return Value();
    const auto& text = s->tree->nodes[s->index].*field;
    return text ? Value(*text) : Value();
  };
}

objc::Method node_flag(bool SceneNode::*field) {
  return [field](Object& self, const Args&) -> Reply {
    auto s = self.backing<ElementState>();
    return Value(s && s->tree->nodes[s->index].*field);
  };
}

objc::ClassRef element_class() {
  static const objc::ClassRef cls = [] {
    auto c = objc::Class::create("AXPMacPlatformElement");
    c->method("accessibilityLabel", node_text(&SceneNode::label));
    c->method("accessibilityValue", node_text(&SceneNode::value));
    c->method("accessibilityIdentifier", node_text(&SceneNode::identifier));
    c->method("accessibilityRole", node_text(&SceneNode::role));
    c->method("accessibilityTitle", node_text(&SceneNode::title));
    c->method("accessibilityHelp", node_text(&SceneNode::help));
    c->method("accessibilityRoleDescription", node_text(&SceneNode::role_description));
    c->method("accessibilitySubrole", node_text(&SceneNode::subrole));
    c->method("accessibilityPlaceholderValue", node_text(&SceneNode::placeholder));
    c->method("accessibilityEnabled", node_flag(&SceneNode::enabled));
    c->method("isAccessibilityHidden", node_flag(&SceneNode::hidden));
    c->method("isAccessibilityFocused", node_flag(&SceneNode::focused));
    c->method("isAccessibilitySelected", node_flag(&SceneNode::selected));
    c->method("accessibilityFrame", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<ElementState>();
      return s ? Value(s->tree->nodes[s->index].frame) : Value(objc::Rect{});
    });
    c->method("accessibilityChildren", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<ElementState>();
      if (!s) return Value(objc::Array());
      // Children belong to the same lookup as their parent: its token and pid.
      std::int64_t pid = s->tree->pid;
      std::string token;
      if (auto t = state_of<TranslationState>(s->translation)) {
        std::lock_guard lock(t->mutex);
        pid = t->pid;
        token = t->token;
      }
      const auto set = faults();
      objc::Array children;
      for (std::size_t child : s->tree->nodes[s->index].children) {
        auto translation = make_translation(pid, s->tree->nodes[child].id, token, s->tree);
        children.push_back(make_element(s->tree, child, std::move(translation), set));
      }
      return Value(std::move(children));
    });
    c->method("translation", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<ElementState>();
      return s ? Value(s->translation) : Value();
    });
    c->method("description", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<ElementState>();
      if (!s) return Value(std::string("<AXPMacPlatformElement>"));
      const auto& node = s->tree->nodes[s->index];
      return Value("<AXPMacPlatformElement " + node.role.value_or("(no role)") + " id=" + node.id + ">");
    });
    return c;
  }();
  return cls;
}

// ---- the translator ---------------------------------------------------------------------------

//! Sends one request through the token delegate's callback for `token`; the reply's text, none
//! when there is no delegate, no answer or an empty answer.
std::optional<std::string> ask_device_text(Object& translator, const std::string& token, AccessibilityRequestType type,
                                           objc::Dictionary parameters, ObjectRef translation) {
  auto state = translator.backing<TranslatorState>();
  ObjectRef delegate;
  {
    std::lock_guard lock(state->mutex);
    delegate = state->delegate;
  }
  if (!delegate || !delegate->responds_to(kBridgeCallback)) return std::nullopt;
  auto block = delegate->invoke(kBridgeCallback, {token});
  if (!block.ok()) return std::nullopt;
  auto request = request_class()->alloc();
  {
    auto r = request->backing<RequestState>();
    r->type = static_cast<std::int64_t>(type);
    r->parameters = std::move(parameters);
    r->translation = std::move(translation);
  }
  auto answer = objc::call_value_block(*block, {request});
  if (!answer) return std::nullopt;
  auto response = answer->object();
  if (!response || !response->responds_to("resultData")) return std::nullopt;
  auto data = response->invoke("resultData");
  if (!data.ok() || !data->get<std::string>()) return std::nullopt;
  return *data->get<std::string>();
}

//! `ask_device_text`'s reply read as JSON; none as well for a reply that is not a JSON object.
std::optional<nlohmann::json> ask_device(Object& translator, const std::string& token, AccessibilityRequestType type,
                                         objc::Dictionary parameters, ObjectRef translation) {
  auto text = ask_device_text(translator, token, type, std::move(parameters), std::move(translation));
  if (!text) return std::nullopt;
  auto json = kelmora::json::parse_nlohmann(*text, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

std::shared_ptr<const SceneTree> cached_tree(Object& translator, const std::string& token, std::int64_t pid) {
  if (token.empty()) return nullptr;
  auto state = translator.backing<TranslatorState>();
  std::lock_guard lock(state->mutex);
  for (const auto& entry : state->trees) {
    if (entry.token == token && entry.pid == pid) return entry.tree;
  }
  return nullptr;
}

void keep_tree(Object& translator, const std::string& token, std::int64_t pid, std::shared_ptr<const SceneTree> tree) {
  if (token.empty() || !tree) return;
  auto state = translator.backing<TranslatorState>();
  std::lock_guard lock(state->mutex);
  state->trees.push_front({token, pid, std::move(tree)});
  if (state->trees.size() > kTreeCacheSize) state->trees.pop_back();
}

//! The tree of `pid` from the reply to an application request, kept for the token.
std::shared_ptr<const SceneTree> tree_from_reply(Object& translator, const std::string& token, std::int64_t pid,
                                                 const std::optional<nlohmann::json>& reply) {
  if (!reply) return nullptr;
  auto tree = read_scene_tree(*reply);
  if (!tree.ok() || !*tree) return nullptr;
  keep_tree(translator, token, pid, *tree);
  return *tree;
}

std::shared_ptr<const SceneTree> fetch_tree(Object& translator, const std::string& token, std::int64_t pid) {
  if (auto tree = cached_tree(translator, token, pid)) return tree;
  // Only the tree is wanted: read straight from the text, with no document in between.
  auto reply = ask_device_text(translator, token, AccessibilityRequestType::Application, {{"pid", Value(pid)}},
                               make_translation(pid, "", token, nullptr));
  if (!reply) return nullptr;
  auto tree = read_scene_tree_text(*reply);
  keep_tree(translator, token, pid, tree);
  return tree;
}

std::int64_t reply_pid(const std::optional<nlohmann::json>& reply) {
  if (!reply) return 0;
  auto pid = reply->find("pid");
  return pid != reply->end() && pid->is_number_integer() ? pid->get<std::int64_t>() : 0;
}

objc::ClassRef platform_translator_class() {
  static const objc::ClassRef cls = [] {
    auto c = objc::Class::create("AXPMacPlatformTranslator");
    c->on_alloc([](Object& self) { self.set_backing(std::make_shared<PlatformTranslatorState>()); });
    c->method("setAccessibilityEnabled:", [](Object& self, const Args& args) -> Reply {
      auto s = self.backing<PlatformTranslatorState>();
      std::lock_guard lock(s->mutex);
      s->enabled = args[0].integer().value_or(0) != 0;
      return Value();
    });
    c->method("enableAccessibility", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<PlatformTranslatorState>();
      std::lock_guard lock(s->mutex);
      s->enabled = true;
      return Value();
    });
    c->method("accessibilityEnabled", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<PlatformTranslatorState>();
      std::lock_guard lock(s->mutex);
      return Value(s->enabled);
    });
    return c;
  }();
  return cls;
}

objc::ClassRef translator_class() {
  static const objc::ClassRef cls = [] {
    auto c = objc::Class::create("AXPTranslator");
    c->on_alloc([](Object& self) {
      auto state = std::make_shared<TranslatorState>();
      state->platform_translator = platform_translator_class()->alloc();
      self.set_backing(std::move(state));
    });
    c->class_method("sharedInstance", [](const Args&) -> Reply {
      static const ObjectRef shared = translator_class()->alloc();
      if (faults().no_shared_instance) return Value();
      return Value(shared);
    });
    c->method("setBridgeTokenDelegate:", [](Object& self, const Args& args) -> Reply {
      auto s = self.backing<TranslatorState>();
      std::lock_guard lock(s->mutex);
      s->delegate = args[0].object();
      return Value();
    });
    c->method("bridgeTokenDelegate", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<TranslatorState>();
      std::lock_guard lock(s->mutex);
      return Value(s->delegate);
    });
    c->method("supportsDelegateTokens", [](Object&, const Args&) -> Reply { return Value(true); });
    c->method("platformTranslator", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<TranslatorState>();
      std::lock_guard lock(s->mutex);
      return Value(s->platform_translator);
    });
    c->method("setAccessibilityEnabled:", [](Object& self, const Args& args) -> Reply {
      auto s = self.backing<TranslatorState>();
      std::lock_guard lock(s->mutex);
      s->enabled = args[0].integer().value_or(0) != 0;
      return Value();
    });
    c->method("accessibilityEnabled", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<TranslatorState>();
      std::lock_guard lock(s->mutex);
      return Value(s->enabled);
    });
    c->method("frontmostApplicationWithDisplayId:bridgeDelegateToken:", [](Object& self, const Args& args) -> Reply {
      if (faults().no_application_root) return Value();
      const std::string token = text_arg(args, 1);
      auto reply = ask_device(self, token, AccessibilityRequestType::Frontmost,
                              {{"display", Value(args[0].integer().value_or(0))}}, nullptr);
      const auto pid = reply_pid(reply);
      if (pid < 1) return Value();
      return Value(make_translation(pid, "", token, nullptr));
    });
    c->method("objectAtPoint:displayId:bridgeDelegateToken:", [](Object& self, const Args& args) -> Reply {
      if (faults().no_application_root) return Value();
      const auto* point = args[0].get<objc::Point>();
      if (!point) return Value();
      const std::string token = text_arg(args, 2);
      auto reply = ask_device(
          self, token, AccessibilityRequestType::HitTest,
          {{"display", Value(args[1].integer().value_or(0))}, {"x", Value(point->x)}, {"y", Value(point->y)}}, nullptr);
      const auto pid = reply_pid(reply);
      if (pid < 1) return Value();
      std::string element;
      if (auto id = reply->find("element"); id != reply->end() && id->is_string()) element = id->get<std::string>();
      return Value(make_translation(pid, std::move(element), token, nullptr));
    });
    c->method("sendTranslatorRequest:", [](Object& self, const Args& args) -> Reply {
      auto request = state_of<RequestState>(args[0].object());
      if (!request) return Value();
      std::int64_t type;
      objc::Dictionary parameters;
      ObjectRef translation;
      {
        std::lock_guard lock(request->mutex);
        type = request->type;
        parameters = request->parameters;
        translation = request->translation;
      }
      std::string token;
      if (auto t = state_of<TranslationState>(translation)) {
        std::lock_guard lock(t->mutex);
        token = t->token;
      }
      auto response = response_class()->alloc();
      const bool application = type == static_cast<std::int64_t>(AccessibilityRequestType::Application);
      if (application) {
        // The tree this lookup already fetched for the pid answers it again.
        auto pid = parameters.find("pid");
        const std::int64_t wanted = pid != parameters.end() ? pid->second.integer().value_or(0) : 0;
        if (auto tree = cached_tree(self, token, wanted); tree && !faults().no_application_root) {
          response->backing<ResponseState>()->translation = make_translation(wanted, "", token, tree);
          return Value(response);
        }
      }
      auto reply = ask_device(self, token, static_cast<AccessibilityRequestType>(type), parameters, translation);
      if (!reply) return Value(response);
      response->backing<ResponseState>()->data = kelmora::json::dump(*reply);
      if (application && !faults().no_application_root) {
        std::int64_t pid = reply_pid(reply);
        if (auto it = parameters.find("pid"); pid < 1 && it != parameters.end()) pid = it->second.integer().value_or(0);
        if (auto tree = tree_from_reply(self, token, pid, reply)) {
          response->backing<ResponseState>()->translation = make_translation(pid, "", token, tree);
        }
      }
      return Value(response);
    });
    c->method("translationApplicationObjectForPid:", [](Object&, const Args& args) -> Reply {
      const auto pid = args[0].integer().value_or(0);
      if (faults().no_application_root || pid < 1) return Value();
      return Value(make_translation(pid, "", "", nullptr));
    });
    c->method("macPlatformElementFromTranslation:", [](Object& self, const Args& args) -> Reply {
      auto translation = args[0].object();
      auto t = state_of<TranslationState>(translation);
      if (!t || faults().no_platform_element) return Value();
      std::int64_t pid;
      std::string element, token;
      std::shared_ptr<const SceneTree> tree;
      {
        std::lock_guard lock(t->mutex);
        pid = t->pid;
        element = t->element;
        token = t->token;
        tree = t->tree;
      }
      if (!tree) {
        tree = fetch_tree(self, token, pid);
        if (!tree) return Value();
        std::lock_guard lock(t->mutex);
        t->tree = tree;
      }
      std::optional<std::size_t> index = element.empty() ? std::optional<std::size_t>(0) : tree->find(element);
      if (!index) return Value();
      return Value(make_element(tree, *index, translation, faults()));
    });
    return c;
  }();
  return cls;
}

void register_classes() {
  for (const auto& cls : {translator_class(), platform_translator_class(), request_class(), translation_class(),
                          response_class(), element_class()}) {
    objc::class_registry().add(cls);
  }
}

}  // namespace

error::Status open_framework(std::string_view path) {
  auto opened = coresim::open_framework(path);
  if (!opened.ok()) return opened;
  if (path.ends_with("AccessibilityPlatformTranslation.framework/AccessibilityPlatformTranslation")) {
    static dispatch::Once once;
    once.call(register_classes);
  }
  return {};
}

}  // namespace kelmora::platform::accessibility
