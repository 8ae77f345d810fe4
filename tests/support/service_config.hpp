#pragma once
// A service configuration with recognisable values for tests that build the router.
#include "config/config.hpp"

namespace kelmora::testing {

inline config::Config router_test_config() {
  config::Config c;
  c.access_token = "secret-token";
  c.advertise_host = "127.0.0.1";
  c.host_id = "0123456789abcdef";
  c.host_name = "build-host";
  c.client_root = "/nonexistent";
  c.video_codec = "auto";
  c.port = 4310;
  return c;
}

}  // namespace kelmora::testing
