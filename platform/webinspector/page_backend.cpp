/*
 * Turns one inspector protocol message into the list of JSON texts a page sends back. The request
 * is checked field by field, then its method is matched against a chain of cases, and a method
 * that matches none gets an error. Nothing is kept between calls: the node tree is built again
 * from the page for each message that gets as far as needing it, so node ids are positions in that
 * tree rather than stored handles. Script evaluation reads the page through a lookup callback, and
 * a message wrapped for a target runs through the same function once more.
 */
#include "platform/webinspector/page_backend.hpp"

#include <cmath>
#include <set>

#include "platform/webinspector/page_document.hpp"
#include "platform/webinspector/script_eval.hpp"
#include "text/json.hpp"

namespace kelmora::platform::webinspector {
namespace {

using Json = nlohmann::ordered_json;
using Kind = ScriptValue::Kind;

// The JSON library throws on invalid UTF-8 by default. Asking for replacement here lets a page
// title or URL with broken bytes still produce an answer.
std::string dump(const Json& json) { return kelmora::json::dump(json, kelmora::json::InvalidUtf8::replace); }

// A null id means the request's own id could not be read; the reply then has no "id" member at
// all.
Json error_reply(const Json& id, int code, const std::string& message) {
  Json reply{{"error", {{"code", code}, {"message", message}}}};
  if (!id.is_null()) reply["id"] = id;
  return reply;
}

// Whole numbers become JSON integers, so 3.0 is written as 3 and not 3.0. The limit is 2^53, up to
// which a double holds each integer exactly, and it also keeps the cast in range. Negative zero
// stays a double because an integer would lose its sign.
Json number_json(double n) {
  if (std::trunc(n) == n && std::fabs(n) <= 9007199254740992.0 && !(n == 0 && std::signbit(n)))
    return static_cast<std::int64_t>(n);
  return n;
}

Json remote_object(const ScriptValue& value) {
  switch (value.kind) {
    case Kind::Undefined: return {{"type", "undefined"}};
    case Kind::Null: return {{"type", "object"}, {"subtype", "null"}, {"value", nullptr}};
    case Kind::Boolean: return {{"type", "boolean"}, {"value", value.boolean}};
    case Kind::String: return {{"type", "string"}, {"value", value.text}};
    case Kind::Object: return {{"type", "object"}, {"className", value.text}, {"description", value.description}};
    case Kind::Number: {
      Json out{{"type", "number"}};
      // JSON has no NaN or infinity, so for those "value" is left out and only the description
      // carries the number.
      if (std::isfinite(value.number)) out["value"] = number_json(value.number);
      out["description"] = script_string(value);
      return out;
    }
  }
  return {{"type", "undefined"}};
}

std::string origin_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return "://";
  const auto end = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, end);
}

// Runtime.enable and Page.getResourceTree must name the same frame, so both take the id from here:
// page 7 has frame "7.1".
std::string frame_id(std::uint64_t page_id) { return std::to_string(page_id) + ".1"; }

//! The page's properties by path ("window." stripped).
std::optional<ScriptValue> page_property(const InspectablePage& page, const DomNode& document, std::string_view path) {
  while (path.starts_with("window.")) path.remove_prefix(7);
  auto text = [](std::string s) { return ScriptValue{.kind = Kind::String, .text = std::move(s)}; };
  auto object = [](std::string class_name, std::string description) {
    return ScriptValue{.kind = Kind::Object, .text = std::move(class_name), .description = std::move(description)};
  };
  // Relies on the shape page_document builds: the document's first child is html, and html's last
  // child is body. Changing that shape breaks these two references.
  const DomNode& html = document.children.front();
  const DomNode& body = html.children.back();
  if (path == "window") return object("Window", "Window");
  if (path == "document") return object("HTMLDocument", "#document");
  if (path == "location" || path == "document.location") return object("Location", page.url);
  if (path == "document.body") return object("HTMLBodyElement", "body");
  if (path == "document.documentElement") return object("HTMLHtmlElement", "html");
  if (path == "document.title") return text(page.title);
  if (path == "document.URL" || path == "document.documentURI" || path == "location.href" ||
      path == "document.location.href")
    return text(page.url);
  if (path == "document.readyState") return text("complete");
  if (path == "document.body.textContent" || path == "document.body.innerText") return text(text_content(body));
  if (path == "document.body.innerHTML") {
    std::string inner;
    for (const auto& child : body.children) inner += outer_html(child);
    return text(std::move(inner));
  }
  if (path == "document.documentElement.outerHTML") return text(outer_html(html));
  return std::nullopt;
}

// Node ids are 1-based positions in document order, so id 1 is order[0], the document itself. A
// missing, non-integer or out-of-range id gives nullptr, and the lower bound is tested before the
// cast to an unsigned type.
const DomNode* node_with_id(const std::vector<const DomNode*>& order, const Json& params) {
  auto id = params.find("nodeId");
  if (id == params.end() || !id->is_number_integer()) return nullptr;
  const auto n = id->get<std::int64_t>();
  return n >= 1 && static_cast<std::size_t>(n) <= order.size() ? order[static_cast<std::size_t>(n) - 1] : nullptr;
}

// Methods whose whole answer is an empty result. Runtime.enable is absent because it must also
// send an event.
const std::set<std::string, std::less<>>& stateless_methods() {
  static const std::set<std::string, std::less<>> methods = {
      "Inspector.enable", "Inspector.disable", "Inspector.initialized", "Runtime.disable", "Page.enable",
      "Page.disable",     "DOM.enable",        "DOM.disable",           "Console.enable",  "Console.disable"};
  return methods;
}

// `wrapped`: the message came inside Target.sendMessageToTarget (which does not nest).
std::vector<std::string> answer(const InspectablePage& page, std::uint64_t page_id, std::string_view message,
                                bool wrapped) {
  // A text that does not parse comes back as a discarded value instead of an exception, which the
  // next line turns into an error reply.
  const Json request = kelmora::json::parse_ordered(message, false);
  if (request.is_discarded()) return {dump(error_reply(nullptr, -32700, "Message must be in JSON format"))};
  if (!request.is_object()) return {dump(error_reply(nullptr, -32600, "Message must be a JSONified object"))};
  auto id_entry = request.find("id");
  // Until this check passes there is no usable id, so the errors up to here go out without one;
  // later errors carry it.
  if (id_entry == request.end() || !id_entry->is_number_integer())
    return {dump(error_reply(nullptr, -32600, "The 'id' property must be an integer"))};
  const Json id = *id_entry;
  auto method_entry = request.find("method");
  if (method_entry == request.end() || !method_entry->is_string())
    return {dump(error_reply(id, -32600, "The 'method' property must be a string"))};
  const std::string method = method_entry->get<std::string>();
  auto params_entry = request.find("params");
  // Missing params, or params that are not an object, count as an empty object. The methods below
  // can then look up arguments without a further check.
  const Json params = params_entry != request.end() && params_entry->is_object() ? *params_entry : Json::object();
  auto reply = [&](Json result) { return dump(Json{{"result", std::move(result)}, {"id", id}}); };
  auto bad_params = [&] {
    return std::vector<std::string>{dump(error_reply(id, -32602, "Some arguments of method '" + method + "' can't be processed"))};
  };

  // When already wrapped, this method falls through to the not-found error at the end, which
  // limits the recursion to one level.
  if (method == "Target.sendMessageToTarget" && !wrapped) {
    auto target = params.find("targetId");
    auto inner = params.find("message");
    if (target == params.end() || !target->is_string() || inner == params.end() || !inner->is_string()) return bad_params();
    if (*target != page_target_id(page_id)) return {dump(error_reply(id, -32000, "Missing target for given targetId"))};
    // The outer request is acknowledged first with an empty result under its own id. Each message
    // the inner request produces follows in its own order, wrapped as text, so inner errors also
    // travel inside the wrapper and not as an outer error.
    std::vector<std::string> out{reply(Json::object())};
    for (auto& answered : answer(page, page_id, inner->get<std::string>(), true)) {
      out.push_back(dump(Json{{"method", "Target.dispatchMessageFromTarget"},
                              {"params", {{"targetId", *target}, {"message", std::move(answered)}}}}));
    }
    return out;
  }
  if (stateless_methods().contains(method)) return {reply(Json::object())};
  if (method == "Runtime.enable") {
    Json context{{"id", 1}, {"type", "normal"}, {"name", ""}, {"frameId", frame_id(page_id)}};
    return {dump(Json{{"method", "Runtime.executionContextCreated"}, {"params", {{"context", context}}}}),
            reply(Json::object())};
  }
  if (method == "Page.getResourceTree") {
    Json frame{{"id", frame_id(page_id)},     {"loaderId", std::to_string(page_id) + ".2"},
               {"url", page.url},             {"name", ""},
               {"securityOrigin", origin_of(page.url)}, {"mimeType", "text/html"}};
    return {reply({{"frameTree", {{"frame", frame}, {"resources", Json::array()}}}})};
  }

  // Built only for the methods that need it. Ids sent in an earlier answer still fit as long as
  // the page's content is the same, since equal content gives an equal tree.
  const DomNode document = page_document(page);
  if (method == "Runtime.evaluate") {
    auto expression = params.find("expression");
    if (expression == params.end() || !expression->is_string()) return bad_params();
    auto value = evaluate_script(expression->get<std::string>(),
                                 [&](std::string_view path) { return page_property(page, document, path); });
    // A script error is a successful protocol reply: it goes out as a result with wasThrown set,
    // and the description reads as class name, colon, message.
    if (!value.ok()) {
      const ScriptError& thrown = value.error();
      Json error{{"type", "object"},
                 {"subtype", "error"},
                 {"className", thrown.class_name},
                 {"description", thrown.class_name + ": " + thrown.message}};
      return {reply({{"result", std::move(error)}, {"wasThrown", true}})};
    }
    return {reply({{"result", remote_object(*value)}, {"wasThrown", false}})};
  }
  if (method == "DOM.getDocument") {
    Json root = node_json(document, document);
    root["documentURL"] = page.url;
    root["baseURL"] = page.url;
    root["xmlVersion"] = "";
    return {reply({{"root", std::move(root)}})};
  }
  // Holds pointers into document, so it must not outlive it, and the tree must stay unchanged
  // while it is used.
  const auto order = document_order(document);
  if (method == "DOM.getOuterHTML" || method == "DOM.requestChildNodes" || method == "DOM.querySelector") {
    const DomNode* node = node_with_id(order, params);
    if (!node) return {dump(error_reply(id, -32000, "Missing node for given nodeId"))};
    if (method == "DOM.getOuterHTML") return {reply({{"outerHTML", outer_html(*node)}})};
    if (method == "DOM.requestChildNodes") {
      Json nodes = Json::array();
      // Each child is sent with its whole subtree. For id 2, the html element, the nodes are head
      // with id 3 and body with id 6.
      for (const auto& child : node->children) nodes.push_back(node_json(document, child));
      // The node came out of order, so the search always finds it; adding one turns the index back
      // into the id.
      const auto parent = static_cast<std::size_t>(std::find(order.begin(), order.end(), node) - order.begin()) + 1;
      return {dump(Json{{"method", "DOM.setChildNodes"}, {"params", {{"parentId", parent}, {"nodes", std::move(nodes)}}}}),
              reply(Json::object())};
    }
    auto selector = params.find("selector");
    if (selector == params.end() || !selector->is_string()) return bad_params();
    // An empty result means the selector could not be read and becomes an error, while 0 means
    // that nothing matched and is sent as an ordinary nodeId.
    auto found = query_selector(document, *node, selector->get<std::string>());
    if (!found) return {dump(error_reply(id, -32000, "DOM Error while querying"))};
    return {reply({{"nodeId", *found}})};
  }
  return {dump(error_reply(id, -32601, "'" + method + "' was not found"))};
}

}  // namespace

std::string page_target_id(std::uint64_t page_id) { return "page-" + std::to_string(page_id); }

std::string target_created_message(std::uint64_t page_id) {
  Json info{{"targetId", page_target_id(page_id)}, {"type", "page"}, {"isProvisional", false}, {"isPaused", false}};
  return dump(Json{{"method", "Target.targetCreated"}, {"params", {{"targetInfo", std::move(info)}}}});
}

std::vector<std::string> answer_inspector_message(const InspectablePage& page, std::uint64_t page_id,
                                                  std::string_view message) {
  // Messages from a client start unwrapped, so Target.sendMessageToTarget is accepted at this
  // level.
  return answer(page, page_id, message, false);
}

}  // namespace kelmora::platform::webinspector
