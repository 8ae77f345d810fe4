#pragma once
// One request to a Metro bundler on a loopback port, forwarded by the service's proxy: a raw
// HTTP/1.1 exchange on a fresh connection ("Connection: close"), each step under its own time
// limit, the whole answer held (at most 32 MiB) and its chunked coding removed. Failures are
// message texts; the connection is closed on every path.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "transport/tcp_client.hpp"

namespace kelmora::devtools {

//! Each connect attempt, the head write, the body write and each single read.
inline constexpr std::chrono::milliseconds kMetroStepTimeout{5000};
//! What one read takes at most.
inline constexpr std::size_t kMetroReadChunk = 16384;
//! The most a whole raw answer (head and body) may hold; exactly this much is accepted.
inline constexpr std::size_t kMetroResponseLimit = std::size_t{32} << 20;

//! A connection to a loopback service and the address text it was made to ("[::1]:8081").
struct LoopbackConnection {
  transport::TcpConnection connection;
  std::string address;
};
using LoopbackConnectDone = std::function<void(error::Result<LoopbackConnection, std::string>)>;

//! Connects to 127.0.0.1, else [::1], at `port`, each attempt within `limit`; both failing give
//! "Unable to connect to {label} on loopback port {port}: {IPv4 note}; {IPv6 note}".
void connect_loopback_devtools_service(std::string label, std::uint16_t port, std::chrono::milliseconds limit,
                                       LoopbackConnectDone done);

//! What the bundler answered.
struct MetroResource {
  std::uint16_t status = 0;                 //!< 0 when the status line did not read
  std::optional<std::string> content_type;  //!< the answer's Content-Type value
  std::string body;                         //!< chunked coding removed
};
using MetroDone = std::function<void(error::Result<MetroResource, std::string>)>;

//! Forwards `method` (GET, HEAD or POST) of `path` (checked by `is_metro_proxy_path`, then sent
//! percent-encoded) with the raw `query`, and with `body` and its `content_type` when the body
//! is not empty. `done` runs on the TCP client's thread.
void fetch_metro_resource(std::uint16_t port, std::string path, std::string method, std::optional<std::string> query,
                          std::optional<std::string> content_type, std::string body, MetroDone done);

}  // namespace kelmora::devtools
