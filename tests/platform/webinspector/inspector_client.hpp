#pragma once
// A client of a device's inspector daemon speaking the service's own wire (webkit/wire.hpp)
// over a blocking Unix stream socket: sends requests, reads messages within a bound, and waits
// for a message of a selector while it keeps the others it passes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fd/unique_fd.hpp"
#include "webkit/wire.hpp"

namespace kelmora::testing {

class InspectorClient final : public webkit::PacketReader, public webkit::PacketWriter {
 public:
  static std::unique_ptr<InspectorClient> connect(const std::string& path) {
    fd::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return nullptr;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return nullptr;
    return std::unique_ptr<InspectorClient>(new InspectorClient(std::move(socket)));
  }

  error::Result<std::size_t, std::string> read_some(std::span<std::uint8_t> buffer) override {
    ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) return std::string(std::strerror(errno));
    bytes_read_ += static_cast<std::size_t>(n);
    return static_cast<std::size_t>(n);
  }
  error::Result<std::size_t, std::string> write_some(std::span<const std::uint8_t> bytes) override {
    ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return std::string(std::strerror(errno));
    return static_cast<std::size_t>(n);
  }

  void send(webkit::RpcRequest request) {
    auto sent = webkit::send_rpc(*this, std::move(request));
    ASSERT_TRUE(sent.ok()) << sent.error().message();
  }
  void send(std::string_view selector, webkit::Plist argument) {
    auto sent = webkit::send_rpc(*this, selector, std::move(argument));
    ASSERT_TRUE(sent.ok()) << sent.error().message();
  }

  //! The next message, unless none comes within `timeout` or the stream ends (`ended()`).
  std::optional<webkit::RpcMessage> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!kept_.empty()) {
      auto message = std::move(kept_.front());
      kept_.pop_front();
      return message;
    }
    return read(timeout);
  }

  //! The first message of `selector` that `accept` takes, within `timeout`; the messages passed
  //! on the way stay for `next`.
  std::optional<webkit::RpcMessage> wait_for(const std::string& selector,
                                             const std::function<bool(plist_t)>& accept = nullptr,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->selector == selector && (!accept || accept(it->argument.get()))) {
        auto message = std::move(*it);
        kept_.erase(it);
        return message;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto message = read(left);
      if (!message) return std::nullopt;
      if (message->selector == selector && (!accept || accept(message->argument.get()))) return message;
      kept_.push_back(std::move(*message));
    }
  }

  //! Drops the messages `wait_for` passed on its way.
  void forget_passed() { kept_.clear(); }

  //! Whether bytes (or the end of the stream) wait to be read right now.
  bool readable_now() {
    if (!kept_.empty() || decoder_.buffered() > 0) return true;
    pollfd fd{socket_.get(), POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
  }
  bool ended() const { return ended_; }
  //! The bytes read so far.
  std::size_t bytes_read() const { return bytes_read_; }

 private:
  explicit InspectorClient(fd::UniqueFd socket) : socket_(std::move(socket)) {}

  std::optional<webkit::RpcMessage> read(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
      if (auto body = decoder_.next()) {
        EXPECT_TRUE(body->ok());
        if (!body->ok()) return std::nullopt;
        auto message = webkit::parse_rpc_message(**body);
        EXPECT_TRUE(message.ok()) << message.error().message();
        if (!message.ok()) return std::nullopt;
        return std::move(*message);
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{socket_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      std::uint8_t buffer[4096];
      auto n = read_some(buffer);
      if (!n.ok() || *n == 0) {
        ended_ = true;
        return std::nullopt;
      }
      decoder_.feed({buffer, *n});
    }
    return std::nullopt;
  }

  fd::UniqueFd socket_;
  webkit::FrameDecoder decoder_;
  std::deque<webkit::RpcMessage> kept_;
  bool ended_ = false;
  std::size_t bytes_read_ = 0;
};

//! The dictionary entry `key` of `dictionary`, or null.
inline plist_t entry(plist_t dictionary, const char* key) { return plist_dict_get_item(dictionary, key); }

inline std::optional<std::uint64_t> uint_value(plist_t dictionary, const char* key) {
  plist_t node = entry(dictionary, key);
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return value;
}

}  // namespace kelmora::testing
