#include "cli/default_text.hpp"

#include <array>
#include <charconv>

namespace kelmora::cli {

std::string decimal_default(std::uint64_t value) { return std::to_string(value); }

std::string float_default(double value) {
  // Fixed notation with no precision given is the shortest form that round-trips.
  std::array<char, 400> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), ec == std::errc{} ? end : buffer.data());
}

std::string address_default(const net::IpAddress& address) { return address.to_string(); }

std::string flag_default(bool value) { return value ? "true" : "false"; }

}  // namespace kelmora::cli
