#pragma once
// One HTTP connection's session (http_session.cpp): reads each request head, asks the
// dispatcher for the route's plan, buffers the body under its limit, runs the handler and writes
// its answer; hands an accepted upgrade over as a WebSocket.
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/message.hpp"
#include "net/ip_address.hpp"
#include "transport/internal/connection_registry.hpp"

namespace kelmora::transport::internal {

//! Serves the connection on `socket` until it closes; `slot` is its place in the registry.
boost::asio::awaitable<void> run_session(boost::asio::ip::tcp::socket socket, std::optional<net::SocketAddress> peer,
                                         std::shared_ptr<http::Dispatcher> dispatch, std::shared_ptr<ConnectionSlot> slot);

}  // namespace kelmora::transport::internal
