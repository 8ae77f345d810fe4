#pragma once
// The address texts of loopback endpoints: "127.0.0.1:9222", "[::1]:9222".
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kelmora::devtools {

//! The host, a colon and the port: the address named in messages and sent as Host.
inline std::string loopback_address_text(std::string_view host, std::uint16_t port) {
  return fmt::format("{}:{}", host, port);
}

//! The host as the TCP client takes it: an IPv6 literal without its brackets.
inline std::string loopback_connect_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

}  // namespace kelmora::devtools
