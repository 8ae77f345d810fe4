#pragma once
// A TCP peer on 127.0.0.1 for client tests: it accepts connections one after another on its own
// thread and hands each to the test's handler, which reads and writes raw bytes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelmora::test {

class RawPeer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit RawPeer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        if (stopping_) {
          ::close(fd);
          return;
        }
        ++connections_;
        handler_(fd);
        ::close(fd);
      }
    });
  }
  ~RawPeer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

  //! The request's head and, after it, as many body bytes as its Content-Length names.
  static std::string read_request(int fd) {
    std::string data;
    char buffer[65536];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || data.size() < want) {
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      const auto blank = data.find("\r\n\r\n");
      if (want == std::string::npos && blank != std::string::npos) {
        want = blank + 4;
        const auto at = data.find("Content-Length: ");
        if (at != std::string::npos && at < blank) want += std::stoul(data.substr(at + 16));
      }
    }
    return data;
  }
  static void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  //! Waits until the other side closes.
  static void drain(int fd) {
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  //! Closes with a reset instead of an orderly end.
  static void reset(int fd) {
    linger off{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  }

 private:
  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

//! Answers every request with the same bytes and keeps the requests it read.
struct CannedPeer {
  explicit CannedPeer(std::string reply)
      : peer([this, reply = std::move(reply)](int fd) {
          auto request = RawPeer::read_request(fd);
          {
            std::lock_guard lock(mutex);
            requests.push_back(std::move(request));
          }
          RawPeer::write_all(fd, reply);
        }) {}
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return requests;
  }
  //! The request line of request `i`, empty when there is none.
  std::string request_line(std::size_t i = 0) {
    auto all = taken();
    return i < all.size() ? all[i].substr(0, all[i].find("\r\n")) : std::string();
  }
  //! The bytes after the head of request `i`.
  std::string body(std::size_t i = 0) {
    auto all = taken();
    return all.at(i).substr(all.at(i).find("\r\n\r\n") + 4);
  }
  std::mutex mutex;
  std::vector<std::string> requests;
  RawPeer peer;
};

}  // namespace kelmora::test
