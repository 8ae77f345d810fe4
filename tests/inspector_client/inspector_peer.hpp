#pragma once
// A loopback peer for the inspector transports: it accepts one connection, reads one request
// (a line up to its LF, or an HTTP request with its Content-Length body), records it, writes
// its scripted answer and then closes, or holds the connection open until the client closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "inspector_client/transport.hpp"

namespace kelmora::inspector_client::testing {

class InspectorPeer {
 public:
  enum class Reads { Line, HttpRequest };
  struct Options {
    Reads reads = Reads::Line;
    std::string answer;
    bool hold_open = false;  //!< after the answer, wait for the client to close
    bool ipv6 = false;       //!< listen on ::1 instead of 127.0.0.1
  };

  explicit InspectorPeer(Options options) : options_(std::move(options)) {
    const int family = options_.ipv6 ? AF_INET6 : AF_INET;
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    sockaddr_storage address{};
    socklen_t length = 0;
    if (options_.ipv6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof(*v6);
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*v4);
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("bind");
    if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) throw std::runtime_error("name");
    port_ = ntohs(options_.ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~InspectorPeer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends an accept still waiting
    thread_.join();
    ::close(listener_);
  }
  InspectorPeer(const InspectorPeer&) = delete;
  InspectorPeer& operator=(const InspectorPeer&) = delete;

  std::uint16_t port() const { return port_; }
  //! What the client sent, once the peer has read the whole request.
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string in;
    char buffer[4096];
    while (!complete(in)) {
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      received_ = in;
    }
    std::size_t sent = 0;
    while (sent < options_.answer.size()) {
      const auto n = ::send(fd, options_.answer.data() + sent, options_.answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (options_.hold_open) {
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
    ::close(fd);
  }

  bool complete(const std::string& in) const {
    if (options_.reads == Reads::Line) return in.find('\n') != std::string::npos;
    const auto head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const auto field = in.find("Content-Length: ");
    const std::size_t length = field == std::string::npos ? 0 : std::strtoul(in.c_str() + field + 16, nullptr, 10);
    return in.size() >= head_end + 4 + length;
  }

  Options options_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

//! A loopback port nothing listens on (bound once, then released).
inline std::uint16_t unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

//! Where an agent of the simulator `udid` runs from: an app in the device's data folder.
inline std::string simulator_app_executable(const std::string& udid) {
  return "/simulated/Devices/" + udid + "/data/Containers/Bundle/Application/agent/Agent.app/Agent";
}

//! The Python NDJSON agent of inspector_agent.py, its first argument the executable of an app
//! of the simulator `udid` (so that its command line is one of the simulator's processes), or
//! with `inside_simulator` false the bare UDID (a host process that only names the device, as a
//! viewer or tool does); it listens (on a port of its own choosing unless `--port` is given)
//! once constructed.
class PythonAgent {
 public:
  explicit PythonAgent(const std::string& udid, const std::vector<std::string>& options = {},
                       bool inside_simulator = true) {
    const std::string argument = inside_simulator ? simulator_app_executable(udid) : udid;
    std::string command = "exec python3 '" KELMORA_TEST_AGENT "' '" + argument + "'";
    for (const auto& option : options) command += " '" + option + "'";
    pipe_ = ::popen(command.c_str(), "r");
    if (!pipe_) throw std::runtime_error("popen");
    long port = 0;
    long pid = 0;
    if (std::fscanf(pipe_, "%ld %ld", &port, &pid) != 2) throw std::runtime_error("the agent did not start");
    port_ = static_cast<std::uint16_t>(port);
    pid_ = static_cast<pid_t>(pid);
  }
  ~PythonAgent() {
    ::kill(pid_, SIGKILL);
    ::pclose(pipe_);
  }
  PythonAgent(const PythonAgent&) = delete;
  PythonAgent& operator=(const PythonAgent&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  FILE* pipe_ = nullptr;
  std::uint16_t port_ = 0;
  pid_t pid_ = 0;
};

//! Starts a query and waits for its one answer.
template <class Start>
InspectorQueryResult query_and_wait(Start start) {
  std::promise<InspectorQueryResult> answer;
  auto future = answer.get_future();
  start([&answer](InspectorQueryResult result) { answer.set_value(std::move(result)); });
  return future.get();
}

}  // namespace kelmora::inspector_client::testing
