#pragma once
// Reading the network tools' output: `nettop` byte totals (CSV with "bytes_in" and
// "bytes_out" columns) and `lsof` socket lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "performance/records.hpp"

namespace kelmora::performance {

struct NetworkTotals {
  std::optional<std::uint64_t> received_bytes;
  std::optional<std::uint64_t> sent_bytes;
};

//! The most endpoint lines a network snapshot keeps.
inline constexpr std::size_t kMaxEndpoints = 8;

//! The received and sent totals of every data line under the header.
NetworkTotals parse_nettop_network_totals(std::string_view text);

//! One byte cell ("1_024", "2.5 KiB", "3 MB/s"); none when it is not a byte count.
std::optional<std::uint64_t> parse_nettop_byte_value(std::string_view cell);

//! The words from the first "TCP" or "UDP" on, joined by blanks; empty without either.
std::string compact_lsof_endpoint(std::string_view line);

//! The socket lines of `lsof -nP -a -p PID -iTCP -iUDP` output (header skipped) as counts and
//! the first endpoints, with `totals` as the byte totals.
NetworkSnapshot parse_lsof_sockets(std::string_view text, NetworkTotals totals);

}  // namespace kelmora::performance
