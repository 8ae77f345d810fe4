/*
 * Serves canned HTTP replies on a kernel-chosen loopback port, one connection at a time on a
 * single background thread. The constructor binds and listens before starting that thread, so
 * clients can connect as soon as it returns. The thread appends to the request log under the mutex
 * that readers also take, and ends when the destructor shuts the listening socket down.
 */
#include "watchdog/scripted_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kelmora::testing {
namespace {

int bind_loopback(net::SocketAddress& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof in;
  // Port 0 lets the kernel pick a free port; getsockname then writes the chosen one back into
  // `in`.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0)
    throw std::runtime_error("bind failed");
  address = {net::IpAddress::loopback_v4(), ntohs(in.sin_port)};
  return fd;
}

}  // namespace

ScriptedListener::ScriptedListener(std::vector<std::string> replies, std::string required)
    : replies_(std::move(replies)), required_(std::move(required)) {
  fd_ = bind_loopback(address_);
  if (::listen(fd_, 16) != 0) throw std::runtime_error("listen failed");
  // Started only with replies present, so `replies_.size() - 1` in serve() cannot wrap.
  if (!replies_.empty()) thread_ = std::thread([this] { serve(); });
}

ScriptedListener::~ScriptedListener() {
  // Wakes the blocked accept.
  ::shutdown(fd_, SHUT_RDWR);
  // Joined before the close, so accept4 never runs on a released descriptor number.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

std::vector<std::string> ScriptedListener::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedListener::serve() {
  for (std::size_t index = 0;; ++index) {
    int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Limits each recv to 2 s; a request cut short is still recorded and answered.
    timeval timeout{2, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string request;
    char buffer[256];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    {
      // Recorded before the reply goes out, so a client holding its answer already finds its
      // request in requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    static const std::string refused = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
    // A refused connection uses up its turn: with replies {A, B}, a 401 on the first leaves B for
    // the second.
    const std::string& reply = request.find(required_) == std::string::npos
                                   ? refused
                                   : replies_[std::min(index, replies_.size() - 1)];
    ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(connection);
  }
}

net::SocketAddress unused_loopback_address() {
  net::SocketAddress address;
  ::close(bind_loopback(address));
  return address;
}

}  // namespace kelmora::testing
