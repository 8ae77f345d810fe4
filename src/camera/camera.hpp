#pragma once
// The service side of the camera: checks and normalizes what a client asks for, drives the
// feeder (feeder.h), relaunches the app under test with the camera library and the segment's
// settings, keeps the per-simulator record of the apps it relaunched, and answers with JSON or
// an `error::AppError`. Every operation blocks; the routes run each on the blocking pool.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"

namespace kelmora::camera {

enum class CameraSourceKind { placeholder, image, video, webcam };

//! "placeholder", "image", "video" or "webcam".
std::string_view kind_text(CameraSourceKind kind);

struct CameraSource {
  CameraSourceKind kind = CameraSourceKind::placeholder;
  std::optional<std::string> arg;
  bool operator==(const CameraSource&) const = default;
};

struct CameraStartRequest {
  std::optional<std::string> bundle_id;
  std::optional<CameraSource> source;
  std::optional<std::string> mirror;
};

struct CameraSwitchRequest {
  CameraSource source;
  std::optional<std::string> mirror;
};

using JsonResult = error::AppResult<nlohmann::json>;

//! The source a command-line file or URL argument names: video for URLs and video file
//! extensions, image otherwise; the text unchanged as its argument.
CameraSource file_source(const std::string& text);

//! The first 6 bytes of the SHA-256 of the UDID's bytes as 12 lower-case hex digits.
std::string short_hash(std::string_view udid);
//! "/km-cam-" and the simulator key.
std::string segment_name(std::string_view udid);
//! The camera directory: "kelmora-camera" in the user's private record directory.
std::filesystem::path camera_dir();
std::filesystem::path injected_bundles_file(std::string_view udid);
std::filesystem::path camera_app_log_file(std::string_view udid);

error::AppResult<std::string> validate_udid(const std::string& udid);
//! The source with its argument trimmed. A local image or video file must be a regular file
//! whose first picture decodes; any other gets the one answer `BadRequest` "Camera media
//! source is not a readable media file: <arg>".
error::AppResult<CameraSource> normalize_source(const CameraSource& source);
error::AppResult<std::string> normalize_mirror(const std::optional<std::string>& mirror);

//! The bundle ids the file lists when this process wrote it; empty otherwise.
std::vector<std::string> read_injected_bundles(std::string_view udid);
error::AppResult<std::monostate> record_injected_bundle(std::string_view udid, const std::string& bundle_id);
//! The camera library to inject: KELMORA_CAMERA_INJECTOR when set, else beside the executable
//! (camera/ first); a regular file of this user that group and others cannot write.
error::AppResult<std::filesystem::path> camera_artifact_path();

//! The feeder status with "udid", "daemonPid", "bundleIds" and "appLogPath" set.
nlohmann::json enrich_status(nlohmann::json status, const std::string& udid);

JsonResult start_camera(const std::string& udid, const std::optional<std::string>& bundle_id,
                        const CameraSource& source, const std::optional<std::string>& mirror);
JsonResult switch_camera(const std::string& udid, const CameraSource& source, const std::optional<std::string>& mirror);
JsonResult stop_camera(const std::string& udid);
JsonResult camera_status(const std::string& udid);
JsonResult list_webcams();

}  // namespace kelmora::camera
