#include "api/routes/accessibility_tree.hpp"

#include <nlohmann/json.hpp>

#include "accessibility/snapshot_cache.hpp"
#include "accessibility/tree_read.hpp"
#include "api/error_response.hpp"
#include "api/query_reader.hpp"
#include "api/routes/accessibility_bindings.hpp"

namespace kelmora::api::routes {

using Json = nlohmann::json;

void accessibility_tree(const AppState& state, http::Request request, http::Responder respond) {
  auto query = api::QueryString::parse(request.query);
  if (!query.ok()) return respond(api::query_rejection(query.error()));
  auto source = query->text("source");
  if (!source.ok()) return respond(api::query_rejection(source.error()));
  auto depth = query->unsigned_integer("maxDepth");
  if (!depth.ok()) return respond(api::query_rejection(depth.error()));
  auto hidden = query->boolean("includeHidden");
  if (!hidden.ok()) return respond(api::query_rejection(hidden.error()));
  auto interactive = query->boolean("interactiveOnly");
  if (!interactive.ok()) return respond(api::query_rejection(interactive.error()));
  accessibility::AccessibilityTreeRequest read{std::string(request.param("udid").value_or("")), std::move(*source),
                                               *depth, hidden->value_or(false), interactive->value_or(false)};
  cached_accessibility_tree_value(state, std::move(read), [respond](error::AppResult<accessibility::SharedSnapshot> snapshot) {
    if (!snapshot.ok()) return respond(api::error_response(snapshot.error()));
    respond(http::Response::json(200, (*snapshot)->dump(-1, ' ', false, Json::error_handler_t::replace)));
  });
}

void accessibility_input_changed(const AppState& state, http::Request request, http::Responder respond) {
  state.accessibility_cache.invalidate(request.param("udid").value_or(""));
  respond(http::Response::json(200, R"({"ok":true})"));
}

}  // namespace kelmora::api::routes
