#pragma once
// The record by which later invocations find the detached background service: where it
// listens, which process and program run it, its launch options and the credentials a client
// needs. Kept as pretty-printed JSON in `service_metadata_path()`, keys in declaration order,
// absent optional fields left out, readable by its owner only.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "net/ip_address.hpp"

namespace kelmora::service {

//! Settings of the environment, in a fixed order of names.
using Settings = std::vector<std::pair<std::string, std::string>>;

//! The settings that decide what a service finds and offers (where the Android SDK, its virtual
//! devices, the developer directory and the platform are; the ICE servers its browsers are given;
//! the DevTools front end), as `scripts/run-service` and a login job pass them: recorded with the
//! service, so that a service started in place of one that has gone finds the same devices.
inline constexpr std::string_view kRecordedSettings[] = {
    "ANDROID_HOME",     "ANDROID_SDK_ROOT", "ANDROID_USER_HOME",     "ANDROID_EMULATOR_HOME",
    "ANDROID_AVD_HOME", "ANDROID_SDK_HOME", "JAVA_HOME",             "DEVELOPER_DIR",
    "KELMORA_PLATFORM_ROOT", "KELMORA_WEBRTC_ICE_SERVERS", "KELMORA_CHROME_DEVTOOLS_FRONTEND_ROOT"};

//! The recorded settings that are set and not empty in this process, in `kRecordedSettings`
//! order; `overrides` stand in for this process's own values.
Settings recorded_settings(const Settings& overrides = {});

//! Fields in file order; each comment gives the JSON key.
struct ServiceMetadata {
  std::filesystem::path project_root;                       //!< projectRoot
  std::uint32_t pid = 0;                                    //!< pid: process to signal
  std::string http_url;                                     //!< httpUrl: "http://127.0.0.1:<port>"
  std::uint16_t port = 4310;                                //!< port (4310 when absent)
  net::IpAddress bind = net::IpAddress::loopback_v4();      //!< bind (127.0.0.1 when absent)
  std::optional<std::string> advertise_host;                //!< advertiseHost
  std::optional<std::filesystem::path> client_root;         //!< clientRoot
  std::string access_token;                                 //!< accessToken
  std::optional<std::string> pairing_code;                  //!< pairingCode
  std::filesystem::path binary_path;                        //!< binaryPath
  std::uint64_t started_at = 0;                             //!< startedAt: seconds since the epoch
  std::optional<std::filesystem::path> log_path;            //!< logPath
  std::optional<std::string> video_codec;                   //!< videoCodec
  std::optional<std::string> android_gpu;                   //!< androidGpu
  bool low_latency = false;                                 //!< lowLatency
  bool realtime_stream = false;                             //!< realtimeStream
  std::optional<std::string> stream_quality_profile;        //!< streamQualityProfile
  std::optional<std::uint32_t> local_stream_fps;            //!< localStreamFps
  Settings environment;                                     //!< environment: object, absent when empty
  //! processStart: when `pid` started, in clock ticks since boot. Unlike `startedAt` it does not
  //! move with steps of the wall clock, so it tells the recorded process from a later one.
  std::optional<std::uint64_t> process_start;

  bool operator==(const ServiceMetadata&) const = default;
};

//! Writes the record to `service_metadata_path()`, creating its directory. Fails with the bare
//! system error when the directory cannot be made, "path contains invalid UTF-8 characters"
//! for a path field that is not UTF-8, and "write <path>" when the file cannot be written.
error::Status write_service_metadata(const ServiceMetadata& metadata);

//! The record in `service_metadata_path()`; none when that file cannot be examined (absent).
//! Fails with "read <path>" when it cannot be read as UTF-8 text and "parse service metadata
//! <path>" when the text is not a record.
error::Result<std::optional<ServiceMetadata>> read_service_metadata();

//! A record from JSON text: one object, unknown keys skipped, duplicates refused.
error::Result<ServiceMetadata> parse_service_metadata(std::string_view text);

//! The file's text: two-space indentation, no newline after the closing brace.
error::Result<std::string> service_metadata_text(const ServiceMetadata& metadata);

//! The record as a JSON object with the file's keys and omissions (keys sorted).
error::Result<nlohmann::json> service_metadata_to_json(const ServiceMetadata& metadata);

//! What a starting service does with `--metadata-path`: writes the standard file, then copies
//! it to `metadata_path` when that names another file. Only the first step can fail.
error::Status publish_service_metadata(const ServiceMetadata& metadata, const std::filesystem::path& metadata_path);

}  // namespace kelmora::service
