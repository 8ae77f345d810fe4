#pragma once
// The HTTP service body: the service (main/service.hpp) from start until the first ending.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "error/result.hpp"
#include "net/ip_address.hpp"

namespace kelmora::main {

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
  //! Where scripts find the access token, for the start-up log (never the token itself).
  std::string access_token_kept = "nowhere a script can read it";
  //! Runs once the listener is bound, before anything is served (the service record is written
  //! here, so that it never names a port this service does not hold); its error ends `serve`.
  std::function<error::Status()> on_listening;
};

//! Creates and starts the service (one HTTP worker per core), serves until SIGTERM, SIGHUP,
//! SIGINT, the quit key or a failure, then stops it: queued input is dropped, running blocking
//! calls get a bounded wait, and connections still open are abandoned.
error::Status serve(const ServeOptions& options);

}  // namespace kelmora::main
