/*
 * Asks an HTTP server for its health route with blocking socket calls and judges the answer by its
 * status line. The address form opens a non-blocking socket, so that the connect can be bounded
 * with poll, and passes it on to the descriptor form. That one switches the socket to blocking
 * mode, sets the send and receive time-outs, sends the request and reads the start of the reply. A
 * failure on the way comes out as false, without a reason.
 */
#include "watchdog/health_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fd/unique_fd.hpp"

namespace kelmora::watchdog {
namespace {

// Returns the length that connect needs for the address family. The port is converted to network
// order, whereas the address bytes are copied as they are.
socklen_t to_sockaddr(const net::SocketAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.ip.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port);
    std::memcpy(&in->sin_addr, address.ip.bytes(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(address.port);
  std::memcpy(&in6->sin6_addr, address.ip.bytes(), 16);
  return sizeof(sockaddr_in6);
}

bool connect_within(int fd, const sockaddr_storage& storage, socklen_t length, std::chrono::milliseconds limit) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0) return true;
  // After either error the connection attempt goes on in the background, so its outcome is awaited
  // below; other errors are final.
  if (errno != EINPROGRESS && errno != EINTR) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Worked out anew each time round, so interrupted polls cannot stretch the limit. Less than a
    // whole millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    break;
  }
  // A socket also turns writable when its connect has failed; the pending socket error tells the
  // two apart.
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

std::string health_request(std::optional<std::string_view> access_token) {
  std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // A token with a line break would split the request; leave it out rather than inject headers.
  if (access_token && access_token->find_first_of("\r\n") == std::string_view::npos) {
    request += "x-kelmora-token: ";
    request += *access_token;
    request += "\r\n";
  }
  request += "Connection: close\r\n\r\n";
  return request;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
    // could end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A send may take only part of the request, so the rest goes out in the next turn.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool http_health_probe(net::SocketAddress address, std::chrono::milliseconds limit,
                       std::optional<std::string_view> access_token) {
  // A zero socket time-out would mean "wait forever".
  if (limit.count() <= 0) limit = std::chrono::milliseconds(1);

  sockaddr_storage storage;
  socklen_t length = to_sockaddr(address, storage);
  fd::UniqueFd socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return false;
  if (!connect_within(socket.get(), storage, length, limit)) return false;

  return http_health_probe(std::move(socket), limit, access_token);
}

bool http_health_probe(fd::UniqueFd socket, std::chrono::milliseconds limit,
                       std::optional<std::string_view> access_token) {
  if (socket.get() < 0) return false;
  // Repeated here because callers can come straight to this form with their own connection.
  if (limit.count() <= 0) limit = std::chrono::milliseconds(1);
  // The time-outs below only make blocking calls wait; on a non-blocking socket the read would
  // fail at once if no reply had arrived yet.
  int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  timeval timeout{};
  // A limit of 1500 ms becomes 1 s and 500000 µs, as the microsecond field must stay below one
  // million.
  timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  if (!send_all(socket.get(), health_request(access_token))) return false;

  char buffer[128];
  ssize_t n;
  // Repeats only after an interruption; a time-out gives -1 with another error and so ends as
  // unhealthy.
  do {
    n = ::recv(socket.get(), buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  // The length is tested first, so the 12 characters compared were really received. A reply whose
  // first read brings fewer than 13 bytes counts as unhealthy.
  return n >= 13 && std::string_view(buffer, 12) == "HTTP/1.1 200";
}

}  // namespace kelmora::watchdog
