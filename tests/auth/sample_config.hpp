/*
 * Builds the fixed configuration and the header lists from which auth tests start. The
 * configuration is returned by value, so a test can change the fields its case depends on without
 * touching another test.
 */
#pragma once
// A service configuration with distinct, recognisable values for the auth tests.
#include "config/config.hpp"
#include "http/message.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace kelmora::auth::testing {

inline config::Config sample_config() {
  config::Config config;
  config.access_token = "tok123";
  config.advertise_host = "192.168.1.20";
  config.host_id = "0123456789abcdef";
  config.host_name = "Build-Mac";
  config.pairing_code = "482913";
  config.port = 4310;
  config.bind = net::IpAddress();  // 0.0.0.0
  config.server_kind = config::ServerKind::LaunchAgent;
  return config;
}

// Adds the fields in list order, repeated names included, which lets a test send two Host values.
inline http::Headers headers(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  http::Headers out;
  for (const auto& [name, value] : fields) out.add(name, value);
  return out;
}

}  // namespace kelmora::auth::testing
