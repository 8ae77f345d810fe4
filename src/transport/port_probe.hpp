#pragma once
// Whether a TCP listener could take an address now: a listening socket with address reuse on
// (backlog 128) is opened and closed at once; nothing stays bound.
#include <cstdint>

#include "net/ip_address.hpp"

namespace kelmora::transport {

bool can_listen(const net::IpAddress& address, std::uint16_t port);

}  // namespace kelmora::transport
