/*
 * Installs and uninstalls apps on simulators and Android emulators. An install comes either from a
 * JSON body naming a path or from an uploaded file, and both end in `install_app_path`, which
 * picks the platform by the device id. For an upload, `upload_body_sink` makes the sink from the
 * request head, the sink takes the body piece by piece, and `upload_install_app` then judges the
 * outcome and installs the file. Bridge work runs through the blocking pool and answers in
 * callbacks, which own copies of what they need.
 */
#include "api/routes/apps.hpp"

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "android/android_management.hpp"
#include "api/body_reader.hpp"
#include "api/error_response.hpp"
#include "api/request_checks.hpp"
#include "android/device_jobs.hpp"
#include "api/routes/accessibility_bindings.hpp"
#include "accessibility/warmup.hpp"
#include "accessibility/snapshot_cache.hpp"
#include "json/schema.hpp"
#include "json/text.hpp"
#include "native/native_bridge.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/run_bridge_action.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "uploads/upload_store.hpp"

namespace kelmora::api::routes {

// The schema is built on the first call and shared by later ones; `appPath` is required, so a body
// without it already fails in `read_body`.
inline const json::Struct<InstallPayload>& json_schema(json::Tag<InstallPayload>) {
  static const auto schema = json::Struct<InstallPayload>("InstallPayload").required("appPath", &InstallPayload::app_path);
  return schema;
}
inline const json::Struct<UninstallPayload>& json_schema(json::Tag<UninstallPayload>) {
  static const auto schema =
      json::Struct<UninstallPayload>("UninstallPayload").required("bundleId", &UninstallPayload::bundle_id);
  return schema;
}

namespace {

namespace fs = std::filesystem;

void respond_result(const http::Responder& respond, const error::AppResult<void>& result) {
  if (!result.ok()) return respond(error_response(result.error()));
  respond(http::Response::json(200, R"({"ok":true})"));
}

}  // namespace

// Reports through `done` alone and writes no response, so that the JSON route and the upload route
// can each shape their own answer.
void install_app_path(const AppState& state, std::string udid, std::string path,
                      std::function<void(error::AppResult<void>)> done) {
  // Runs before the outcome is known, so a refused or failed install drops the device's snapshots
  // as well.
  state.accessibility_cache.invalidate(udid);
  if (android::is_android_id(udid))
    return run_android_action<void>(
        *state.blocking_pool, [udid, path](const android::AndroidBridge& bridge) { return bridge.install_app(udid, path); },
        std::move(done));
  // A refusal goes through `done` like any other result; the upload route relies on that to remove
  // its file.
  if (auto refused = refuse_option_like("Simulator UDID", udid)) return done(std::move(*refused));
  if (auto refused = refuse_option_like("App path", path)) return done(std::move(*refused));
  run_bridge_action<void>(
      *state.blocking_pool, [udid, path] { return native::bridge::NativeBridge().install_app(udid, path); },
      [state, udid, done = std::move(done)](error::AppResult<void> installed) {
        // Only a successful install on a simulator starts a new warmup; the Android branch above
        // has none, as the warmup ignores those ids.
        if (installed.ok()) spawn_accessibility_warmup(state, udid);
        done(std::move(installed));
      });
}

void install_app(const AppState& state, http::Request request, http::Responder respond) {
  std::string udid(request.param("udid").value_or(""));
  auto payload = api::read_body<InstallPayload>(request);
  if (!payload.ok()) return respond(std::move(payload).error());
  // Catches an `appPath` that is present but blank, such as three spaces. The trimmed text is only
  // tested; the path is passed on as it was sent.
  if (text::trim_unicode(payload->app_path).empty())
    return respond(error_response(error::AppError::bad_request("Request body must include `appPath`.")));
  install_app_path(state, std::move(udid), std::move(payload->app_path),
                   [respond](error::AppResult<void> result) { respond_result(respond, result); });
}

namespace {

// The stored name of an upload for `udid`, or the answer refusing its name.
error::Result<std::string, http::Response> upload_name(std::string_view udid, const http::Headers& headers) {
  const std::string raw(headers.get_text("x-kelmora-filename").value_or("app-upload"));
  std::string stored = uploads::stored_name(raw);
  if (stored.empty())
    return error_response(error::AppError::bad_request("Uploaded app must include a valid file name."));
  // Lowered before comparing, so `IPA` counts as `ipa`. A name without an extension becomes an
  // empty string and is refused below.
  const std::string extension = text::ascii_lower(uploads::name_extension(stored).value_or(""));
  if (extension != "ipa" && extension != "apk")
    return error_response(error::AppError::bad_request("Drop an `.ipa` for iOS simulators or an `.apk` for Android emulators."));
  const bool android = android::is_android_id(udid);
  if (extension == "ipa" && android)
    return error_response(error::AppError::bad_request("Android emulators can only install `.apk` uploads."));
  if (extension == "apk" && !android)
    return error_response(error::AppError::bad_request("iOS simulators can only install `.ipa` uploads."));
  return stored;
}

// The upload body as it arrives: into the upload file when the name is acceptable, else only
// counted (the answer still says "empty" first for an empty body).
class UploadSink final : public http::BodySink {
 public:
  explicit UploadSink(std::optional<std::string> stored) : stored_(std::move(stored)) {}

  // Returns false only once a failure is recorded. Without a stored name it keeps accepting:
  // pieces of 4 and 6 bytes leave `received()` at 10 and no file.
  bool write(std::string_view piece) override {
    received_ += piece.size();
    if (!stored_ || failure_ || piece.empty()) return !failure_;
    // The file is created at the first non-empty piece, so an empty body never makes one.
    if (!file_) {
      auto created = uploads::UploadFile::create(*stored_);
      if (!created.ok()) {
        failure_ = std::move(created).error();
        return false;
      }
      file_ = std::move(created).value();
    }
    if (auto written = file_->write(piece); !written.ok()) {
      failure_ = std::move(written).error();
      return false;
    }
    return true;
  }

  void discard() override { file_.reset(); }
  std::size_t received() const { return received_; }
  const std::optional<error::AppError>& failure() const { return failure_; }
  std::optional<uploads::UploadFile>& file() { return file_; }

 private:
  std::optional<std::string> stored_;
  std::size_t received_ = 0;
  std::optional<error::AppError> failure_;
  std::optional<uploads::UploadFile> file_;
};

}  // namespace

// Runs on the request head, before the body. A refused name is not answered here; the sink just
// gets no name, and the handler works out the refusal again.
std::shared_ptr<http::BodySink> upload_body_sink(const AppState&, const http::Request& head) {
  auto name = upload_name(head.param("udid").value_or(""), head.headers);
  return std::make_shared<UploadSink>(name.ok() ? std::optional<std::string>(std::move(name).value()) : std::nullopt);
}

void upload_install_app(const AppState& state, http::Request request, http::Responder respond) {
  std::string udid(request.param("udid").value_or(""));
  if (auto rejection = api::buffering_rejection(request)) return respond(std::move(*rejection));
  auto sink = std::dynamic_pointer_cast<UploadSink>(request.body_sink);
  if (!sink) sink = std::make_shared<UploadSink>(std::nullopt);  // no body was read
  if (sink->received() == 0)
    return respond(error_response(error::AppError::bad_request("Uploaded app file is empty.")));
  // Same id and headers as in `upload_body_sink`, so a name accepted here was accepted there too.
  // With bytes received and no failure recorded, the sink has therefore opened a file, which the
  // dereference in the pool task relies on.
  auto name = upload_name(udid, request.headers);
  if (!name.ok()) return respond(std::move(name).error());
  std::string stored = std::move(name).value();
  if (sink->failure()) return respond(error_response(*sink->failure()));

  // The file goes once the install attempt is over, before the answer (other tasks may still
  // hold the sink).
  run_bridge_action<fs::path>(
      *state.blocking_pool,
      [sink]() -> error::AppResult<fs::path> {
        // The upload is finished before its path is handed out, and a failure here means that no
        // install is tried.
        auto& file = sink->file();
        if (auto finished = file->finish(); !finished.ok()) return std::move(finished).error();
        return file->path();
      },
      [state, udid, stored, sink, respond](error::AppResult<fs::path> file) mutable {
        if (!file.ok()) {
          sink->file().reset();
          return respond(error_response(file.error()));
        }
        // The callback holds the sink, and with it the upload file, until the install has ended.
        install_app_path(state, udid, text::utf8_lossy(file->string()),
                         [sink, udid, stored, respond](error::AppResult<void> result) mutable {
                           sink->file().reset();
                           if (!result.ok()) return respond(error_response(result.error()));
                           nlohmann::json answer = {{"action", "install"}, {"fileName", stored}, {"ok", true}, {"udid", udid}};
                           respond(http::Response::json(200, json::dump(answer)));
                         });
      });
}

void uninstall_app(const AppState& state, http::Request request, http::Responder respond) {
  std::string udid(request.param("udid").value_or(""));
  auto payload = api::read_body<UninstallPayload>(request);
  if (!payload.ok()) return respond(std::move(payload).error());
  // Comes after the body is parsed but before `bundleId` is checked: a malformed body leaves the
  // snapshots alone, a blank id still drops them.
  state.accessibility_cache.invalidate(udid);
  const std::string bundle_id = std::move(payload->bundle_id);
  if (text::trim_unicode(bundle_id).empty())
    return respond(error_response(error::AppError::bad_request("Request body must include `bundleId`.")));
  if (android::is_android_id(udid))
    return run_android_action<void>(
        *state.blocking_pool,
        [udid, bundle_id](const android::AndroidBridge& bridge) { return bridge.uninstall_app(udid, bundle_id); },
        [respond](error::AppResult<void> result) { respond_result(respond, result); });
  if (auto refused = refuse_option_like("Simulator UDID", udid)) return respond(error_response(*refused));
  if (auto refused = refuse_option_like("Bundle identifier", bundle_id)) return respond(error_response(*refused));
  run_bridge_action<void>(
      *state.blocking_pool, [udid, bundle_id] { return native::bridge::NativeBridge().uninstall_app(udid, bundle_id); },
      [state, udid, respond](error::AppResult<void> result) {
        // The warmup is started before the answer is sent, but the answer does not wait for its
        // reads.
        if (result.ok()) spawn_accessibility_warmup(state, udid);
        respond_result(respond, result);
      });
}

}  // namespace kelmora::api::routes
