#include "api/routes/apps.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "api/error_response.hpp"
#include "runtime/run_bridge_action.hpp"
#include "api/routes/shutdown_erase.hpp"
#include "api/routes/simulators.hpp"
#include "api/body_reader.hpp"
#include "json/schema.hpp"
#include "native/native_bridge.hpp"
#include "service/record_file.hpp"
#include "service/state_paths.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace kelmora::api::routes {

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

constexpr std::size_t kLongName = 160, kCutName = 140;

//! The text after the last "." of the name; none when it has no ".".
std::optional<std::string> name_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string random_part() {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (std::size_t i = 0; i < got; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

std::uint64_t nanos_since_epoch() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

void respond_result(const http::Responder& respond, const error::AppResult<void>& result) {
  if (!result.ok()) return respond(error_response(result.error()));
  respond(http::Response::json(200, R"({"ok":true})"));
}

}  // namespace

std::string uploaded_app_stored_name(std::string_view raw_name) {
  std::string_view name = raw_name;
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  name = text::trim_unicode(name);
  std::string kept;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
      kept += c;
    else if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
      kept += '-';
  }
  kept.erase(0, std::min(kept.find_first_not_of('.'), kept.size()));
  while (kept.find("..") != std::string::npos) {
    std::string next;
    for (std::size_t i = 0; i < kept.size();) {
      if (kept.compare(i, 2, "..") == 0) {
        next += '.';
        i += 2;
      } else {
        next += kept[i++];
      }
    }
    kept = std::move(next);
  }
  if (kept.size() > kLongName) {
    auto extension = name_extension(kept);
    kept.resize(kCutName);
    if (extension && !kept.ends_with("." + *extension)) kept += "." + *extension;
  }
  return kept;
}

fs::path upload_directory() { return service::workspace_record_dir() / "uploads"; }

error::AppResult<fs::path> write_uploaded_app_file(std::string_view stored_name, std::string_view bytes) {
  const fs::path dir = upload_directory();
  for (const auto& private_dir : {dir.parent_path(), dir}) {
    if (auto made = service::ensure_private_dir(private_dir); !made.ok())
      return error::AppError::internal(
          fmt::format("Unable to create upload directory {}: {}", dir.string(), made.error().to_string()));
  }
  const fs::path file =
      dir / fmt::format("{}-{}-{}-{}", ::getpid(), nanos_since_epoch(), random_part(), stored_name);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return error::AppError::internal(fmt::format("Unable to save uploaded app {}: {}", file.string(), std::strerror(errno)));
  std::size_t written = 0;
  int failure = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
  if (failure != 0) {
    ::unlink(file.c_str());
    return error::AppError::internal(fmt::format("Unable to save uploaded app {}: {}", file.string(), std::strerror(failure)));
  }
  return file;
}

void install_app_path(const AppState& state, std::string udid, std::string path,
                      std::function<void(error::AppResult<void>)> done) {
  state.accessibility_cache.invalidate(udid);
  if (is_android_id(udid)) return done(error::AppError::not_found("Unknown Android emulator " + udid));
  if (auto refused = refuse_option_like("Simulator UDID", udid)) return done(std::move(*refused));
  if (auto refused = refuse_option_like("App path", path)) return done(std::move(*refused));
  run_bridge_action<void>(
      *state.blocking_pool, [udid, path] { return native::bridge::NativeBridge().install_app(udid, path); },
      std::move(done));
}

void install_app(const AppState& state, http::Request request, http::Responder respond) {
  std::string udid(request.param("udid").value_or(""));
  auto payload = api::read_body<InstallPayload>(request);
  if (!payload.ok()) return respond(std::move(payload).error());
  if (text::trim_unicode(payload->app_path).empty())
    return respond(error_response(error::AppError::bad_request("Request body must include `appPath`.")));
  install_app_path(state, std::move(udid), std::move(payload->app_path),
                   [respond](error::AppResult<void> result) { respond_result(respond, result); });
}

void upload_install_app(const AppState& state, http::Request request, http::Responder respond) {
  std::string udid(request.param("udid").value_or(""));
  if (request.body_error) {
    if (request.body_error->too_large)
      return respond(http::Response::text(413, "Failed to buffer the request body: length limit exceeded"));
    return respond(http::Response::text(400, "Failed to buffer the request body: " + request.body_error->reason));
  }
  if (request.body.empty()) return respond(error_response(error::AppError::bad_request("Uploaded app file is empty.")));
  const std::string raw(request.headers.get_text("x-kelmora-filename").value_or("app-upload"));
  std::string stored = uploaded_app_stored_name(raw);
  if (stored.empty())
    return respond(error_response(error::AppError::bad_request("Uploaded app must include a valid file name.")));
  const std::string extension = text::ascii_lower(name_extension(stored).value_or(""));
  if (extension != "ipa" && extension != "apk") {
    return respond(
        error_response(error::AppError::bad_request("Drop an `.ipa` for iOS simulators or an `.apk` for Android emulators.")));
  }
  const bool android = is_android_id(udid);
  if (extension == "ipa" && android)
    return respond(error_response(error::AppError::bad_request("Android emulators can only install `.apk` uploads.")));
  if (extension == "apk" && !android)
    return respond(error_response(error::AppError::bad_request("iOS simulators can only install `.ipa` uploads.")));

  auto body = std::make_shared<std::string>(std::move(request.body));
  run_bridge_action<fs::path>(
      *state.blocking_pool, [stored, body] { return write_uploaded_app_file(stored, *body); },
      [state, udid, stored, body, respond](error::AppResult<fs::path> file) mutable {
        body->clear();
        body->shrink_to_fit();
        if (!file.ok()) return respond(error_response(file.error()));
        const fs::path path = *file;
        install_app_path(state, udid, text::utf8_lossy(path.string()),
                         [path, udid, stored, respond](error::AppResult<void> result) {
                           std::error_code ec;
                           fs::remove(path, ec);
                           if (!result.ok()) return respond(error_response(result.error()));
                           nlohmann::json answer = {{"action", "install"}, {"fileName", stored}, {"ok", true}, {"udid", udid}};
                           respond(http::Response::json(200, answer.dump()));
                         });
      });
}

void uninstall_app(const AppState& state, http::Request request, http::Responder respond) {
  std::string udid(request.param("udid").value_or(""));
  auto payload = api::read_body<UninstallPayload>(request);
  if (!payload.ok()) return respond(std::move(payload).error());
  state.accessibility_cache.invalidate(udid);
  const std::string bundle_id = std::move(payload->bundle_id);
  if (text::trim_unicode(bundle_id).empty())
    return respond(error_response(error::AppError::bad_request("Request body must include `bundleId`.")));
  if (is_android_id(udid)) return respond(error_response(error::AppError::not_found("Unknown Android emulator " + udid)));
  if (auto refused = refuse_option_like("Simulator UDID", udid)) return respond(error_response(*refused));
  if (auto refused = refuse_option_like("Bundle identifier", bundle_id)) return respond(error_response(*refused));
  run_bridge_action<void>(
      *state.blocking_pool, [udid, bundle_id] { return native::bridge::NativeBridge().uninstall_app(udid, bundle_id); },
      [respond](error::AppResult<void> result) { respond_result(respond, result); });
}

}  // namespace kelmora::api::routes
