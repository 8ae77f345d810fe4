#pragma once
// The HTTP service body: configuration, state, router, listener, watchdog, advertisement,
// heartbeat and quit key, until the first ending.
#include <cstdint>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "error/result.hpp"
#include "net/ip_address.hpp"

namespace kelmora {

struct ServeOptions {
  std::uint16_t port = 4310;
  net::IpAddress bind = net::IpAddress::loopback_v4();
  std::optional<std::string> advertise_host;
  std::optional<std::string> client_root;
  std::string video_codec = "auto";  //!< "auto", "hardware" or "software"
  bool low_latency = false;
  config::ServerKind server_kind = config::ServerKind::Standalone;
  std::optional<std::string> access_token;
  std::optional<std::string> pairing_code;
};

//! Builds a multi-threaded runtime (one worker per core), serves until SIGTERM, SIGHUP, SIGINT,
//! the quit key or a failure, then shuts the runtime down. In-flight requests are not drained.
error::Status serve(const ServeOptions& options);

}  // namespace kelmora
