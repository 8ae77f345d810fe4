#include "api/routes/pasteboard.hpp"

#include <nlohmann/json.hpp>

#include "android/android_management.hpp"
#include "api/request_checks.hpp"
#include "api/error_response.hpp"
#include "runtime/run_bridge_action.hpp"
#include "api/routes/shutdown_erase.hpp"
#include "api/routes/simulators.hpp"
#include "api/body_reader.hpp"
#include "json/schema.hpp"
#include "native/native_bridge.hpp"

namespace kelmora::api::routes {

inline const json::Struct<PasteboardPayload>& json_schema(json::Tag<PasteboardPayload>) {
  static const auto schema = json::Struct<PasteboardPayload>("PasteboardPayload").required("text", &PasteboardPayload::text);
  return schema;
}

namespace {

//! The refusal for ids the iOS road cannot take, if any.
std::optional<error::AppError> refuse_device(const std::string& udid) {
  if (is_android_id(udid)) return error::AppError::not_found("Unknown Android emulator " + udid);
  return refuse_option_like("Simulator UDID", udid);
}

}  // namespace

void get_pasteboard(const AppState& state, http::Request request, http::Responder respond) {
  std::string udid(request.param("udid").value_or(""));
  if (auto refused = refuse_device(udid)) return respond(error_response(*refused));
  run_bridge_action<std::string>(
      *state.blocking_pool, [udid] { return native::bridge::NativeBridge().pasteboard_text(udid); },
      [respond](error::AppResult<std::string> text) {
        if (!text.ok()) return respond(error_response(text.error()));
        respond(http::Response::json(200, nlohmann::json{{"text", *text}}.dump(-1, ' ', false,
                                                                              nlohmann::json::error_handler_t::replace)));
      });
}

void set_pasteboard(const AppState& state, http::Request request, http::Responder respond) {
  std::string udid(request.param("udid").value_or(""));
  auto payload = api::read_body<PasteboardPayload>(request);
  if (!payload.ok()) return respond(std::move(payload).error());
  if (auto refused = refuse_device(udid)) return respond(error_response(*refused));
  run_bridge_action<void>(
      *state.blocking_pool,
      [udid, text = std::move(payload->text)] { return native::bridge::NativeBridge().set_pasteboard_text(udid, text); },
      [respond](error::AppResult<void> result) {
        if (!result.ok()) return respond(error_response(result.error()));
        respond(http::Response::json(200, R"({"ok":true})"));
      });
}

}  // namespace kelmora::api::routes
