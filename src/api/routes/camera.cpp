/*
 * Connects the camera HTTP routes to the blocking camera operations. The first half describes the
 * request bodies to the JSON reader; the second half holds the handlers. A handler for one device
 * takes the id from the path, reads a body if it has one, refuses Android ids and then passes a
 * closure to `run_camera`, which runs it on the pool and turns its result or exception into the
 * response.
 */
#include "api/routes/camera.hpp"

#include <nlohmann/json.hpp>

#include "api/body_reader.hpp"
#include "api/error_response.hpp"
#include "camera/camera.hpp"
#include "json/schema.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/run_bridge_action.hpp"

namespace kelmora::camera {

// These schema functions live in the namespace of the types they describe, where
// argument-dependent lookup can find them through the tag's template argument. Each schema is a
// function-local static, built once on first use, and the language makes that initialization
// thread-safe.
inline const json::Enum<CameraSourceKind>& json_schema(json::Tag<CameraSourceKind>) {
  static const json::Enum<CameraSourceKind> schema("CameraSourceKind", {{"placeholder", CameraSourceKind::placeholder},
                                                                       {"image", CameraSourceKind::image},
                                                                       {"video", CameraSourceKind::video},
                                                                       {"webcam", CameraSourceKind::webcam}});
  return schema;
}
// `arg` may be left out, so `{"kind":"placeholder"}` is a complete source, while a source without
// `kind` does not match.
inline const json::Struct<CameraSource>& json_schema(json::Tag<CameraSource>) {
  static const auto schema =
      json::Struct<CameraSource>("CameraSource").required("kind", &CameraSource::kind).optional("arg", &CameraSource::arg);
  return schema;
}
// With every field optional, `{}` matches; `start_camera` fills in the missing source.
inline const json::Struct<CameraStartRequest>& json_schema(json::Tag<CameraStartRequest>) {
  static const auto schema = json::Struct<CameraStartRequest>("CameraStartRequest")
                                 .optional("bundleId", &CameraStartRequest::bundle_id)
                                 .optional("source", &CameraStartRequest::source)
                                 .optional("mirror", &CameraStartRequest::mirror);
  return schema;
}
// Here the source is required, unlike in a start request: a switch has no default to fall back on.
inline const json::Struct<CameraSwitchRequest>& json_schema(json::Tag<CameraSwitchRequest>) {
  static const auto schema = json::Struct<CameraSwitchRequest>("CameraSwitchRequest")
                                 .required("source", &CameraSwitchRequest::source)
                                 .optional("mirror", &CameraSwitchRequest::mirror);
  return schema;
}

}  // namespace kelmora::camera

namespace kelmora::api::routes {
namespace {

constexpr std::string_view kCameraJoinText = "Camera task failed";

std::string camera_udid(const http::Request& request) { return std::string(request.param("udid").value_or("")); }

// An empty result means the caller may go on; otherwise it holds the finished refusal to send. An
// id such as "android:test" is refused by its prefix alone, before any pool task is started.
std::optional<http::Response> refuse_android(const std::string& udid) {
  if (!udid.starts_with("android:")) return std::nullopt;
  return error_response(error::AppError::bad_request("Camera simulation is only supported for iOS simulators."));
}

//! One blocking task per request; an operation that ends abnormally is "Camera task failed. "
//! and its text.
void run_camera(runtime::BlockingPool& pool, std::function<camera::JsonResult()> operation, http::Responder respond) {
  // Exceptions are caught inside the task so that their text reaches the client: a
  // `std::runtime_error("no device")` becomes "Camera task failed. no device".
  auto guarded = [operation = std::move(operation)]() -> camera::JsonResult {
    try {
      return operation();
    } catch (const std::exception& failure) {
      return error::AppError::internal(std::string("Camera task failed. ") + failure.what());
    } catch (...) {
      return error::AppError::internal("Camera task failed. unknown failure");
    }
  };
  run_bridge_action<nlohmann::json>(
      pool, std::move(guarded),
      [respond](camera::JsonResult result) {
        if (!result.ok()) return respond(error_response(result.error()));
        // Strings in the result may hold invalid UTF-8, on which the default `dump` throws. This
        // runs outside the guarded closure, so bad bytes are replaced instead. The -1 keeps the
        // output on one line.
        respond(http::Response::json(200, result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
      },
      kCameraJoinText);
}

}  // namespace

void camera_webcams(const AppState& state, http::Request, http::Responder respond) {
  run_camera(*state.blocking_pool, [] { return camera::list_webcams(); }, std::move(respond));
}

void camera_status(const AppState& state, http::Request request, http::Responder respond) {
  const auto udid = camera_udid(request);
  if (auto refused = refuse_android(udid)) return respond(std::move(*refused));
  run_camera(*state.blocking_pool, [udid] { return camera::camera_status(udid); }, std::move(respond));
}

void start_camera(const AppState& state, http::Request request, http::Responder respond) {
  const auto udid = camera_udid(request);
  auto body = read_body<camera::CameraStartRequest>(request);
  // The body is judged before the device kind, so a malformed body sent for an Android id gets the
  // body error, not the Android refusal.
  if (!body.ok()) return respond(std::move(body).error());
  if (auto refused = refuse_android(udid)) return respond(std::move(*refused));
  // The router has checked that the id names a simulator.
  run_camera(
      *state.blocking_pool,
      [udid, body = std::move(*body)] {
        // Without a source in the body, a value-initialized `CameraSource` is used, with whatever
        // kind that type starts out with.
        return camera::start_camera(udid, body.bundle_id, body.source.value_or(camera::CameraSource{}), body.mirror);
      },
      std::move(respond));
}

void switch_camera_source(const AppState& state, http::Request request, http::Responder respond) {
  const auto udid = camera_udid(request);
  auto body = read_body<camera::CameraSwitchRequest>(request);
  if (!body.ok()) return respond(std::move(body).error());
  if (auto refused = refuse_android(udid)) return respond(std::move(*refused));
  // The parsed body is moved into the closure, which then owns it after this handler has returned.
  run_camera(
      *state.blocking_pool, [udid, body = std::move(*body)] { return camera::switch_camera(udid, body.source, body.mirror); },
      std::move(respond));
}

void stop_camera(const AppState& state, http::Request request, http::Responder respond) {
  const auto udid = camera_udid(request);
  if (auto refused = refuse_android(udid)) return respond(std::move(*refused));
  run_camera(*state.blocking_pool, [udid] { return camera::stop_camera(udid); }, std::move(respond));
}

}  // namespace kelmora::api::routes
