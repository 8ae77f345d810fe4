/*
 * Answers inspector requests given as JSON, without doing any transport itself. `answer` checks
 * the message's form, rejects unknown methods, then applies the configured behaviour; `result_of`
 * builds the actual result. Info and hierarchy both depend on the framework in the settings. The
 * object's methods are const, and the delay of a slow reply is handed back to the caller instead
 * of being waited for here.
 */
#include "platform/simapp/agent_core.hpp"

#include <string_view>

#include "platform/simapp/framework_trees.hpp"

namespace kelmora::platform::simapp {
namespace {

using Json = nlohmann::json;

// Methods listed here count as known and have no branch in `result_of`, so they reach its final
// line, which returns the method and params unchanged.
constexpr std::string_view kEchoedMethods[] = {"View.get",         "View.getProperties", "View.listActions",
                                               "View.setProperty", "View.perform",       "View.evaluateScript"};

bool echoed(std::string_view method) {
  for (auto m : kEchoedMethods)
    if (m == method) return true;
  return false;
}

// `answer` must test this before calling `result_of`, whose fallback would echo any name at all.
bool known(std::string_view method) {
  return method == "Inspector.getInfo" || method == "Runtime.ping" || method == "View.getHierarchy" || echoed(method);
}

Json error_object(const std::string& message) { return {{"message", message}}; }

}  // namespace

AgentCore::AgentCore(AgentSettings settings, AppIdentity app, ScreenSource screen)
    : settings_(std::move(settings)), app_(std::move(app)), screen_(std::move(screen)) {}

Json AgentCore::info() const {
  Json info = {{"processIdentifier", app_.pid},        {"protocolVersion", "1"},
               {"bundleIdentifier", app_.bundle_id},   {"bundleName", app_.name},
               {"sourceRoot", app_.bundle.string()},   {"coordinateSpace", "screen"},
               {"framework", framework_name(settings_.framework)}};
  // UIKit sets no "source" key, unlike the other frameworks.
  switch (settings_.framework) {
    case Framework::ReactNative:
      info["source"] = "react-native";
      info["reactNative"] = {{"available", true}};
      break;
    case Framework::Flutter:
      info["source"] = "flutter";
      info["flutter"] = {{"available", true}};
      break;
    case Framework::SwiftUI:
      info["source"] = "swiftui";
      info["appHierarchy"] = {{"available", true}, {"source", "swiftui"}};
      break;
    case Framework::TesselWeaver:
      info["source"] = "tesselweaver";
      info["appHierarchy"] = {{"available", true}, {"source", "tesselweaver"}};
      break;
    case Framework::UIKit:
      info["uikit"] = {{"available", true}};
      break;
  }
  return info;
}

Json AgentCore::ready_event() const { return {{"method", "Inspector.ready"}, {"params", info()}}; }

Json AgentCore::result_of(const std::string& method, const Json& params) const {
  if (method == "Inspector.getInfo") return info();
  if (method == "Runtime.ping") return Json::object();
  if (method == "View.getHierarchy") {
    HierarchyOptions options;
    // True from the start for a UIKit app; for other frameworks the request's "source" can turn it
    // on.
    bool uikit_view = settings_.framework == Framework::UIKit;
    if (params.is_object()) {
      if (auto hidden = params.find("includeHidden"); hidden != params.end() && hidden->is_boolean())
        options.include_hidden = hidden->get<bool>();
      // The library tells signed from unsigned integers, so a non-negative number may arrive as
      // either. Negative, fractional or non-numeric depths are ignored and the default stays.
      if (auto depth = params.find("maxDepth");
          depth != params.end() && (depth->is_number_unsigned() || (depth->is_number_integer() && *depth >= 0)))
        options.max_depth = depth->get<std::uint64_t>();
      if (auto source = params.find("source"); source != params.end() && *source == "uikit") uikit_view = true;
    }
    const Framework shape = uikit_view ? Framework::UIKit : settings_.framework;
    // The screen source is called on each request, so the tree shows the app's state at that
    // moment.
    return {{"roots", framework_roots(shape, screen_(), options)},
            {"source", framework_name(shape)},
            {"coordinateSpace", "screen"}};
  }
  return {{"method", method}, {"params", params}};
}

AgentCore::Answer AgentCore::answer(const Json& message) const {
  if (!message.is_object()) return {};
  auto id = message.find("id");
  auto method = message.find("method");
  // An id that fails this test leaves nothing to address a reply to, so even an error is not sent.
  if (id == message.end() || !(id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0)) ||
      method == message.end() || !method->is_string())
    return {};
  const std::string name = method->get<std::string>();
  // Absent params become null, which `result_of` treats as no options and echoes as null.
  const Json params = message.value("params", Json());
  Json reply = {{"id", *id}};
  // Checked before the behaviour switch, so an unknown method gets this error even when the agent
  // is set to stay silent.
  if (!known(name)) {
    reply["error"] = error_object("Unknown inspector method " + name + ".");
    return {std::move(reply)};
  }
  if (!settings_.misbehaves_on(name)) {
    reply["result"] = result_of(name, params);
    return {std::move(reply)};
  }
  switch (settings_.behaviour) {
    case Behaviour::Normal:
      // Leaves the switch for the ordinary result at the end.
      break;
    case Behaviour::Error:
      reply["error"] = error_object("Simulated inspector failure in " + name + ".");
      return {std::move(reply)};
    case Behaviour::NoResult:
      // The reply carries the id alone, with neither result nor error.
      return {std::move(reply)};
    case Behaviour::Slow:
      reply["result"] = result_of(name, params);
      // The result is computed now and sent later, so a slow hierarchy shows the screen as it was
      // when the request came in.
      return {std::move(reply), settings_.delay};
    case Behaviour::Silent:
      return {};
  }
  reply["result"] = result_of(name, params);
  return {std::move(reply)};
}

}  // namespace kelmora::platform::simapp
