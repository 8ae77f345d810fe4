#pragma once
// IPv4/IPv6 addresses and socket addresses as plain values (no socket library in the header).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmora::net {

class IpAddress {
 public:
  enum class Family { V4, V6 };

  IpAddress() = default;  // 0.0.0.0
  static IpAddress v4(std::array<std::uint8_t, 4> octets);
  static IpAddress v6(std::array<std::uint8_t, 16> bytes);
  static IpAddress loopback_v4() { return v4({127, 0, 0, 1}); }

  //! Standard text forms only (dotted IPv4, RFC 4291 IPv6 without brackets or zone).
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  //! 4 bytes for IPv4, 16 for IPv6.
  const std::uint8_t* bytes() const { return bytes_.data(); }

  //! IPv4 127.0.0.0/8 or exactly ::1. An IPv4-mapped IPv6 address is never loopback.
  bool is_loopback() const;
  //! 0.0.0.0 or ::.
  bool is_unspecified() const;

  //! Usual text form: dotted IPv4, compressed IPv6 without brackets.
  std::string to_string() const;

  bool operator==(const IpAddress&) const = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  //! "127.0.0.1:4310", "[::1]:4310".
  std::string to_string() const;
  bool operator==(const SocketAddress&) const = default;
};

}  // namespace kelmora::net
