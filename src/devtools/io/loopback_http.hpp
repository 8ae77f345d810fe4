#pragma once
// What the loopback HTTP clients share: the address texts of loopback endpoints
// ("127.0.0.1:9222", "[::1]:9222") and the reading of one raw answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "transport/tcp_client.hpp"

namespace kelmora::devtools {

//! The host, a colon and the port: the address named in messages and sent as Host.
std::string loopback_address_text(std::string_view host, std::uint16_t port);

//! The host as the TCP client takes it: an IPv6 literal without its brackets.
std::string loopback_connect_host(std::string_view host);

//! Why reading an answer stopped short.
struct RawAnswerFailure {
  enum class Kind { TimedOut, Failed, TooLarge };
  Kind kind = Kind::Failed;
  std::string message;  //!< the system's text for Failed
};
using RawAnswerDone = std::function<void(error::Result<std::string, RawAnswerFailure>)>;

//! Reads pieces of at most `chunk` bytes, each within `timeout`, until the end of the stream or
//! until the head is complete and the body holds its Content-Length; more than `limit` bytes in
//! all fail as TooLarge. The connection is left to the caller.
void read_raw_http_answer(transport::TcpConnection connection, std::chrono::milliseconds timeout, std::size_t chunk,
                          std::size_t limit, RawAnswerDone done);

}  // namespace kelmora::devtools
