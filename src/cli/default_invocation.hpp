#pragma once
// The small flag parser of the default invocation (no command word first): the launch options,
// `--open`, `--autostart`, `--server-url` and one bare simulator name or UDID. It gives up on
// anything it does not know, and on a bare word that is a command word (`--server-url URL
// list` is the `list` command); the caller then hands the unchanged command line to the
// command tree, which reports what it does not accept.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/value_sets.hpp"
#include "net/ip_address.hpp"

namespace kelmora::cli {

struct DefaultServiceLaunchOptions {
  std::optional<std::string> simulator;
  std::uint16_t port = 4310;
  bool port_given = false;  //!< set whenever `-p`/`--port` parsed a value
  net::IpAddress bind = net::IpAddress::loopback_v4();
  std::optional<std::string> advertise_host;
  std::optional<std::string> client_root;
  VideoCodecMode video_codec = VideoCodecMode::Auto;
  AndroidGpuMode android_gpu = AndroidGpuMode::Host;
  bool low_latency = false;
  std::optional<StreamQualityProfile> stream_quality;
  std::optional<std::uint32_t> local_stream_fps;
  bool open = false;
  bool autostart = false;
  std::optional<std::string> server_url;  //!< `--server-url` as given

  bool operator==(const DefaultServiceLaunchOptions&) const = default;
};

//! Absent when the parser gives up; everything parsed until then is dropped.
std::optional<DefaultServiceLaunchOptions> parse_default_invocation(const std::vector<std::string>& args);

}  // namespace kelmora::cli
