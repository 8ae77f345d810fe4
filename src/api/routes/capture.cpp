/*
 * Serves screenshots and recordings as raw media. Handlers validate the request on the calling
 * thread, run the native or Android call on the blocking pool and answer from its completion. A
 * recording is either made in one request of fixed length or split into a start, which returns an
 * id, and a stop, which takes that id and returns the MP4. Both ways of recording register a
 * shutdown hook that abandons recordings when the service ends.
 */
#include "api/routes/capture.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "android/android_management.hpp"
#include "api/body_reader.hpp"
#include "api/error_response.hpp"
#include "api/query_reader.hpp"
#include "api/request_checks.hpp"
#include "android/device_jobs.hpp"
#include "api/routes/device_chrome.hpp"
#include "json/schema.hpp"
#include "json/text.hpp"
#include "native/native_bridge.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/run_bridge_action.hpp"
#include "runtime/shutdown_hooks.hpp"

namespace kelmora::api::routes {

inline const json::Struct<ScreenRecordingPayload>& json_schema(json::Tag<ScreenRecordingPayload>) {
  static const auto schema =
      json::Struct<ScreenRecordingPayload>("ScreenRecordingPayload").optional("seconds", &ScreenRecordingPayload::seconds);
  return schema;
}

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::string_view kNoCache = "no-cache, no-store, must-revalidate";
constexpr std::string_view kAndroidRecording = "Screen recording is currently supported for iOS simulators only.";

http::Response media_response(std::string_view content_type, std::string body) {
  http::Response response{200, {}, std::move(body), {}};
  response.headers.set("Content-Type", content_type);
  response.headers.set("Cache-Control", kNoCache);
  return response;
}

// Builds the completion shared by the calls that yield bytes. `content_type` is captured as a
// view, so its text must outlive the pool task; the string literals passed here do.
std::function<void(error::AppResult<Bytes>)> answer_media(http::Responder respond, std::string_view content_type) {
  return [respond, content_type](error::AppResult<Bytes> bytes) {
    if (!bytes.ok()) return respond(error_response(bytes.error()));
    respond(media_response(content_type, std::string(bytes->begin(), bytes->end())));
  };
}

std::string udid_of(const http::Request& request) { return std::string(request.param("udid").value_or("")); }

}  // namespace

void screenshot_png(const AppState& state, http::Request request, http::Responder respond) {
  const std::string udid = udid_of(request);
  auto query = QueryString::parse(request.query);
  if (!query.ok()) return respond(query_rejection(query.error()));
  auto bezel_text = query->text("bezel");
  if (!bezel_text.ok()) return respond(query_rejection(bezel_text.error()));
  // A flag that parses to no value counts as false, giving the plain screenshot.
  const bool bezel = parse_query_flag(*bezel_text).value_or(false);
  if (android::is_android_id(udid)) {
    // An explicit refusal, so that a client asking for a bezel does not get a plain image without
    // being told.
    if (bezel) return respond(error_response(error::AppError::bad_request("Android emulators do not support bezeled screenshots.")));
    // The Android bridge returns the PNG as a string, which can be moved into the response, so
    // this path does not use `answer_media`.
    return run_android_action<std::string>(
        *state.blocking_pool, [udid](const android::AndroidBridge& bridge) { return bridge.screenshot_png(udid); },
        [respond](error::AppResult<std::string> png) {
          if (!png.ok()) return respond(error_response(png.error()));
          respond(media_response("image/png", std::move(*png)));
        });
  }
  // Applies to simulator ids alone: Android ids have already left through the branch above.
  if (auto refused = refuse_option_like("Simulator UDID", udid)) return respond(error_response(*refused));
  run_bridge_action<Bytes>(
      *state.blocking_pool, [udid, bezel] { return native::bridge::NativeBridge().screenshot_png(udid, bezel); },
      answer_media(respond, "image/png"));
}

void screen_recording(const AppState& state, http::Request request, http::Responder respond) {
  const std::string udid = udid_of(request);
  auto payload = read_body<ScreenRecordingPayload>(request);
  if (!payload.ok()) return respond(std::move(payload).error());
  // Without `seconds` the recording lasts 5 seconds.
  const double seconds = payload->seconds.value_or(5);
  // Rejects NaN, infinities, zero and negative numbers. With the limit below, 0.5 and 120 pass,
  // while 0 and 120.5 are refused. These checks come before the device check, so a bad length is
  // reported first even for an Android id.
  if (!std::isfinite(seconds) || !(seconds > 0))
    return respond(error_response(error::AppError::bad_request("`seconds` must be finite and greater than zero.")));
  if (seconds > kMaxApiRecordingSeconds)
    return respond(
        error_response(error::AppError::bad_request("`seconds` must be 120 or less for API screen recordings.")));
  if (android::is_android_id(udid)) return respond(error_response(error::AppError::bad_request(kAndroidRecording)));
  if (auto refused = refuse_option_like("Simulator UDID", udid)) return respond(error_response(*refused));
  // The recorder must not outlive the service, even when the stop does not wait for the call.
  runtime::add_shutdown_hook("screen recordings", [] { native::bridge::NativeBridge().abandon_screen_recordings(); });
  // The task occupies the pool for the call that records and returns the whole MP4.
  run_bridge_action<Bytes>(
      *state.blocking_pool,
      [udid, seconds] { return native::bridge::NativeBridge().screen_recording_mp4(udid, seconds); },
      answer_media(respond, "video/mp4"));
}

void start_screen_recording(const AppState& state, http::Request request, http::Responder respond) {
  const std::string udid = udid_of(request);
  if (android::is_android_id(udid)) return respond(error_response(error::AppError::bad_request(kAndroidRecording)));
  if (auto refused = refuse_option_like("Simulator UDID", udid)) return respond(error_response(*refused));
  run_bridge_action<std::string>(
      *state.blocking_pool, [udid] { return native::bridge::NativeBridge().start_screen_recording(udid); },
      [respond](error::AppResult<std::string> identifier) {
        // The hook is registered only after a successful start, when there is a recording to
        // abandon. The one-shot route registers it before its call, because that call does not
        // return until the recording is over.
        if (!identifier.ok()) return respond(error_response(identifier.error()));
        // A recording never stopped must not outlive the service (recorder and file).
        runtime::add_shutdown_hook("screen recordings",
                                   [] { native::bridge::NativeBridge().abandon_screen_recordings(); });
        // The ordered JSON type keeps insertion order, so `ok` is written before `recordingId`.
        nlohmann::ordered_json body = {{"ok", true}, {"recordingId", *identifier}};
        respond(http::Response::json(200, json::dump(body, json::InvalidUtf8::replace)));
      });
}

void stop_screen_recording(const AppState& state, http::Request request, http::Responder respond) {
  const std::string udid = udid_of(request);
  if (android::is_android_id(udid)) return respond(error_response(error::AppError::bad_request(kAndroidRecording)));
  std::string recording_id(request.param("recording_id").value_or(""));
  run_bridge_action<Bytes>(
      *state.blocking_pool,
      [udid, recording_id]() -> error::AppResult<Bytes> {
        // The owner is looked up in the same pool task as the stop, just before it. If a recording
        // of device A is stopped under device B's path, the answer is not found and the recording
        // is left alone. An id with no known owner goes on to the stop call, whose own result
        // decides the answer.
        native::bridge::NativeBridge bridge;
        // A recording answers only under the path of the simulator it records.
        if (auto owner = bridge.screen_recording_udid(recording_id); owner && *owner != udid)
          return error::AppError::not_found("No active simulator screen recording matched that ID.");
        return bridge.stop_screen_recording(recording_id);
      },
      answer_media(respond, "video/mp4"));
}

}  // namespace kelmora::api::routes
