#pragma once
// The running service's settings, built once at start and copied into every request's state.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "net/ip_address.hpp"

namespace kelmora::config {

enum class ServerKind { LaunchAgent, Workspace, Foreground, Standalone };

//! "launch-agent", "workspace", "foreground", "standalone".
std::string_view server_kind_word(ServerKind kind);
//! "launchAgent", "workspace", "foreground", "standalone".
std::string_view server_kind_label(ServerKind kind);
std::optional<ServerKind> parse_server_kind_word(std::string_view word);

struct Config {
  std::string access_token;
  std::string advertise_host;
  std::string host_id;                  //!< 16 lower-case hex characters
  std::string host_name;
  std::optional<std::string> pairing_code;
  std::string client_root;
  std::string video_codec;              //!< "auto", "hardware" or "software"
  std::uint16_t port = 4310;
  net::IpAddress bind = net::IpAddress::loopback_v4();
  bool low_latency = false;
  ServerKind server_kind = ServerKind::Standalone;

  struct Options {
    std::uint16_t port = 4310;
    std::string client_root;
    net::IpAddress bind = net::IpAddress::loopback_v4();
    std::optional<std::string> advertise_host;
    ServerKind server_kind = ServerKind::Standalone;
    std::string video_codec = "auto";
    bool low_latency = false;
    std::optional<std::string> access_token;
    std::optional<std::string> pairing_code;
  };

  //! Runs `ioreg` once for the platform UUID. Fails only when a token must be generated and no
  //! secure random source answers.
  static error::Result<Config> create(const Options& options);
};

//! Seams of `Config::create`, public for tests.
namespace detail {
//! Trimmed, ".local" and trailing dots removed, text before the first dot; "localhost" when empty.
std::string normalize_host_name(std::optional<std::string_view> system_name);
//! The IOPlatformUUID value from `ioreg -rd1 -c IOPlatformExpertDevice` output, lower-cased.
std::optional<std::string> parse_platform_uuid(std::string_view ioreg_output);
//! First 16 hex characters of SHA-256 of "ioplatformuuid:<uuid>" or "hostname:<name>".
std::string host_id(const std::optional<std::string>& uuid, std::string_view host_name);
}  // namespace detail

}  // namespace kelmora::config
