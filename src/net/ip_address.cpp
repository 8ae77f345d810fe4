/*
 * Holds an IPv4 or IPv6 address as network-order bytes plus a family, and converts it to and from
 * text. The family decides how many bytes count: the first 4 or all 16.
 */
#include "net/ip_address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace kelmora::net {

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
  IpAddress a;
  a.family_ = Family::V4;
  std::memcpy(a.bytes_.data(), octets.data(), 4);
  return a;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> bytes) {
  IpAddress a;
  a.family_ = Family::V6;
  a.bytes_ = bytes;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // `inet_pton` needs a terminated string, which a view does not promise.
  std::string s(text);
  if (s.empty() || s.size() > 64) return std::nullopt;
  IpAddress a;
  // A colon occurs in every IPv6 text and in no IPv4 text, so it picks the family.
  if (s.find(':') == std::string::npos) {
    // inet_pton is strict dotted-quad: no leading zeros beyond what it accepts, no shorthands.
    if (::inet_pton(AF_INET, s.c_str(), a.bytes_.data()) != 1) return std::nullopt;
    a.family_ = Family::V4;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes_.data()) != 1) return std::nullopt;
  a.family_ = Family::V6;
  return a;
}

bool IpAddress::is_loopback() const {
  if (is_v4()) return bytes_[0] == 127;
  static constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == one;
}

bool IpAddress::is_unspecified() const {
  std::size_t n = is_v4() ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i)
    if (bytes_[i] != 0) return false;
  return true;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::to_string() const {
  if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(port);
  // The brackets keep the port apart from the address's own colons, as in [::1]:80.
  return "[" + ip.to_string() + "]:" + std::to_string(port);
}

}  // namespace kelmora::net
