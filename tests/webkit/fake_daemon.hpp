#pragma once
// A stand-in remote-inspector daemon for tests: a listening Unix socket served by one thread
// that decodes every request frame, records it, hands it to an optional answering function and
// sends what the test asks for to the newest connection.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fd/unique_fd.hpp"
#include "webkit/wire.hpp"

namespace kelmora::webkit::fixture {

class FakeDaemon {
 public:
  using Clock = std::chrono::steady_clock;

  struct Request {
    int connection = 0;  //!< 1 for the first connection accepted
    std::string selector;
    std::optional<std::string> connection_id;
    std::optional<std::string> application;
    Clock::time_point at;
  };

  //! Called on the daemon's thread for each request; may `send`.
  using Answer = std::function<void(FakeDaemon&, const Request&)>;

  explicit FakeDaemon(std::filesystem::path path) : path_(std::move(path)) {
    listener_ = fd::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path_.string().size(), sizeof address.sun_path);
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeDaemon() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

  const std::filesystem::path& path() const { return path_; }

  void set_answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  //! Sends one message to the newest open connection; false when there is none (the monitor
  //! went away, as at its stop: what follows in the test shows whether that mattered).
  bool send(const std::string& selector, Plist argument) {
    auto frame = encode_rpc_frame(selector, std::move(argument));
    EXPECT_TRUE(frame.ok());
    return frame.ok() && send_raw(*frame);
  }

  //! Sends bytes as they are to the newest open connection.
  bool send_raw(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (connections_.empty() || !connections_.back().socket) return false;
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
      const ssize_t n = ::send(connections_.back().socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest = rest.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }

  //! Closes the newest open connection.
  void close_connection() {
    std::lock_guard lock(mutex_);
    if (!connections_.empty()) connections_.back().socket.reset();
    changed_.notify_all();
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  //! Connections accepted so far, and how many of them the peer (or the test) has closed.
  int accepted() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(connections_.size());
  }
  int closed() const {
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const auto& connection : connections_) count += connection.socket ? 0 : 1;
    return count;
  }

  //! Waits until `done(requests, accepted, closed)` holds; false after `timeout`.
  bool wait(const std::function<bool(const std::vector<Request>&, int, int)>& done,
            std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      int closed = 0;
      for (const auto& connection : connections_) closed += connection.socket ? 0 : 1;
      return done(requests_, static_cast<int>(connections_.size()), closed);
    });
  }

  //! Requests with `selector` (and, when given, for `application`), of every connection.
  static std::size_t count(const std::vector<Request>& requests, std::string_view selector,
                           std::optional<std::string_view> application = std::nullopt) {
    std::size_t n = 0;
    for (const auto& request : requests)
      n += request.selector == selector && (!application || request.application == *application);
    return n;
  }

 private:
  struct Connection {
    fd::UniqueFd socket;
    FrameDecoder decoder;
  };

  void serve() {
    std::vector<std::uint8_t> chunk(64 * 1024);
    while (true) {
      std::vector<pollfd> items{{stop_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      std::vector<std::size_t> index;
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < connections_.size(); ++i) {
          if (!connections_[i].socket) continue;
          items.push_back({connections_[i].socket.get(), POLLIN, 0});
          index.push_back(i);
        }
      }
      // A short limit: a connection the test closed leaves the set at the next round.
      if (::poll(items.data(), items.size(), 20) < 0 && errno != EINTR) return;
      if (items[0].revents) return;
      if (items[1].revents) {
        fd::UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::lock_guard lock(mutex_);
        connections_.push_back({std::move(accepted), {}});
        changed_.notify_all();
      }
      for (std::size_t k = 2; k < items.size(); ++k) {
        if (!items[k].revents) continue;
        const std::size_t i = index[k - 2];
        std::vector<Request> received;
        {
          std::lock_guard lock(mutex_);
          auto& connection = connections_[i];
          if (!connection.socket || connection.socket.get() != items[k].fd) continue;
          const ssize_t n = ::recv(connection.socket.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
          if (n <= 0) {
            if (n < 0 && errno == EAGAIN) continue;
            connection.socket.reset();
            changed_.notify_all();
            continue;
          }
          connection.decoder.feed(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
          while (auto body = connection.decoder.next()) {
            EXPECT_TRUE(body->ok());
            if (!body->ok()) break;
            auto message = parse_rpc_message(**body);
            EXPECT_TRUE(message.ok());
            if (!message.ok()) continue;
            received.push_back({static_cast<int>(i) + 1, message->selector,
                                string_value(message->argument.get(), "WIRConnectionIdentifierKey"),
                                string_value(message->argument.get(), "WIRApplicationIdentifierKey"), Clock::now()});
          }
          for (const auto& request : received) requests_.push_back(request);
          changed_.notify_all();
        }
        Answer answer;
        {
          std::lock_guard lock(mutex_);
          answer = answer_;
        }
        if (answer) {
          for (const auto& request : received) answer(*this, request);
        }
      }
    }
  }

  std::filesystem::path path_;
  fd::UniqueFd listener_;
  fd::UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Connection> connections_;
  std::vector<Request> requests_;
  Answer answer_;
  std::thread thread_;
};

}  // namespace kelmora::webkit::fixture
