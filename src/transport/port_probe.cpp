/*
 * Converts the address to Asio's form, then opens, binds and listens in turn; the first of these
 * to fail answers no, and the acceptor's destructor frees the port on every return.
 */
#include "transport/port_probe.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace kelmora::transport {
namespace asio = boost::asio;

bool can_listen(const net::IpAddress& address, std::uint16_t port) {
  asio::ip::address ip;
  if (address.is_v4()) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(address.bytes(), bytes.size(), bytes.begin());
    ip = asio::ip::address_v4(bytes);
  } else {
    asio::ip::address_v6::bytes_type bytes;
    std::copy_n(address.bytes(), bytes.size(), bytes.begin());
    ip = asio::ip::address_v6(bytes);
  }
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::ip::tcp::endpoint endpoint(ip, port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return false;
  // Set before bind, which reads it; a failure here is dropped, since bind overwrites `ec`.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Dual-stack: probing `::` also covers IPv4, so an IPv4 listener on the port can make bind fail.
  if (!address.is_v4()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return false;
  acceptor.listen(128, ec);
  return !ec;
}

}  // namespace kelmora::transport
