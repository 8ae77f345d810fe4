#pragma once
// One blocking request-reply exchange over a fresh TCP connection, for the command line's
// service client: connect, write the given pieces in order, then read until the peer closes.
// Every step has its own deadline (each write and each read separately), the reply is capped,
// and a peer that has gone never raises SIGPIPE. Runs on the calling thread; starts no thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace kelmora::transport {

struct HttpExchangeLimits {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  std::chrono::milliseconds read_timeout{180000};  //!< per read: arriving bytes renew it
  std::size_t max_reply_bytes = std::size_t{1} << 30;
};

struct HttpExchangeFailure {
  enum class Stage { Connect, Write, Read, TooLarge };
  Stage stage;
  //! The system's error ("Connection reset by peer (os error 104)"; a passed deadline reads
  //! "Connection timed out (os error 110)"), or the resolver's message.
  error::Error error;
};

//! Connects to `host` (numeric or a name, each resolved address tried in turn) and `port`,
//! writes `pieces` one after another and returns every byte the peer sent until it closed.
error::Result<std::string, HttpExchangeFailure> http_exchange(std::string_view host, std::uint16_t port,
                                                              const std::vector<std::string>& pieces,
                                                              const HttpExchangeLimits& limits = {});

}  // namespace kelmora::transport
