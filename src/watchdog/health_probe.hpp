#pragma once
// One blocking request to the service's own health route, for the health watchdog: it runs on
// a plain thread and must work while the asynchronous runtime is stuck.
#include <chrono>
#include <optional>
#include <string_view>

#include "fd/unique_fd.hpp"
#include "net/ip_address.hpp"

namespace kelmora::watchdog {

//! Connects to `address`, sends "GET /api/health" (with `x-kelmora-token` when a token is
//! given) and reads once, at most 128 bytes. True exactly when that read returned 13 bytes or
//! more starting with "HTTP/1.1 200". `limit` bounds the connect, the write and the read each.
bool http_health_probe(net::SocketAddress address, std::chrono::milliseconds limit,
                       std::optional<std::string_view> access_token = {});

//! The same request and test on a stream connection already made (closed here); false for an
//! invalid descriptor. `limit` bounds the write and the read each.
bool http_health_probe(fd::UniqueFd connection, std::chrono::milliseconds limit,
                       std::optional<std::string_view> access_token = {});

}  // namespace kelmora::watchdog
