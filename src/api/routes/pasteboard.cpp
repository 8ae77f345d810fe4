/*
 * Reads and writes a device's pasteboard text, with `is_android_id` choosing between the Android
 * bridge and the native one. Both handlers pass the bridge call to the blocking pool together with
 * a callback that turns its result into the HTTP reply. The lambdas own copies of the id, the text
 * and the responder, because the handler's locals may be gone when they run.
 */
#include "api/routes/pasteboard.hpp"

#include <nlohmann/json.hpp>

#include "android/android_management.hpp"
#include "api/request_checks.hpp"
#include "api/error_response.hpp"
#include "android/device_jobs.hpp"
#include "runtime/blocking_pool.hpp"
#include "json/text.hpp"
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

// The text comes from a device and may hold bytes that are not UTF-8. They are replaced, since
// strict JSON output would fail on them.
void respond_text(const http::Responder& respond, const error::AppResult<std::string>& text) {
  if (!text.ok()) return respond(error_response(text.error()));
  respond(http::Response::json(200, json::dump(nlohmann::json{{"text", *text}}, json::InvalidUtf8::replace)));
}

void respond_ok(const http::Responder& respond, const error::AppResult<void>& result) {
  if (!result.ok()) return respond(error_response(result.error()));
  respond(http::Response::json(200, R"({"ok":true})"));
}

}  // namespace

void get_pasteboard(const AppState& state, http::Request request, http::Responder respond) {
  std::string udid(request.param("udid").value_or(""));
  auto answer = [respond](error::AppResult<std::string> text) { respond_text(respond, text); };
  // Android ids branch off first, so the option check below sees only simulator UDIDs. A missing
  // path parameter arrives here as an empty id.
  if (android::is_android_id(udid))
    return run_android_action<std::string>(
        *state.blocking_pool, [udid](const android::AndroidBridge& bridge) { return bridge.pasteboard_text(udid); }, answer);
  if (auto refused = refuse_option_like("Simulator UDID", udid)) return respond(error_response(*refused));
  run_bridge_action<std::string>(
      *state.blocking_pool, [udid] { return native::bridge::NativeBridge().pasteboard_text(udid); }, answer);
}

void set_pasteboard(const AppState& state, http::Request request, http::Responder respond) {
  std::string udid(request.param("udid").value_or(""));
  auto payload = api::read_body<PasteboardPayload>(request);
  // The body is checked before the kind of device, so a malformed one is refused alike for both.
  if (!payload.ok()) return respond(std::move(payload).error());
  auto answer = [respond](error::AppResult<void> result) { respond_ok(respond, result); };
  // Taken out of the payload so that the lambdas below can capture it by name; the payload's text
  // is not read after this.
  std::string text = std::move(payload->text);
  if (android::is_android_id(udid))
    return run_android_action<void>(
        *state.blocking_pool,
        [udid, text](const android::AndroidBridge& bridge) { return bridge.set_pasteboard_text(udid, text); },
        answer);
  if (auto refused = refuse_option_like("Simulator UDID", udid)) return respond(error_response(*refused));
  run_bridge_action<void>(
      *state.blocking_pool, [udid, text] { return native::bridge::NativeBridge().set_pasteboard_text(udid, text); },
      answer);
}

}  // namespace kelmora::api::routes
