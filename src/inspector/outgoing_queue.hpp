#pragma once
// The writer side of one agent WebSocket: at most `capacity` requests on their way to the
// socket; further requests wait for room, in order. A request whose caller has given up (its
// slot settled) is forgotten while it waits. Once the writer has stopped (the connection ended
// or a send failed), requests are dropped, and their callers meet their time-outs.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "http/websocket.hpp"
#include "inspector/pending_requests.hpp"

namespace kelmora::inspector {

class OutgoingQueue : public std::enable_shared_from_this<OutgoingQueue> {
 public:
  static std::shared_ptr<OutgoingQueue> create(std::weak_ptr<http::WebSocket> socket, std::size_t capacity);

  //! Sends `text` as one text message once there is room; drops it after `stop`.
  void send(std::uint64_t id, std::string text, std::weak_ptr<ReplySlot> slot);
  //! Forgets request `id` if it still waits for room.
  void forget(std::uint64_t id);
  //! Stops the writer: waiting requests are dropped, and so is everything sent later.
  void stop();

  bool stopped() const;
  std::size_t in_flight() const;
  std::size_t waiting() const;

 private:
  OutgoingQueue(std::weak_ptr<http::WebSocket> socket, std::size_t capacity)
      : socket_(std::move(socket)), capacity_(capacity) {}
  struct Item {
    std::uint64_t id;
    std::string text;
    std::weak_ptr<ReplySlot> slot;
  };
  //! Sends what fits, one caller at a time, so that messages leave in queue order.
  void pump(std::unique_lock<std::mutex>& lock);
  void on_sent(bool ok);

  const std::weak_ptr<http::WebSocket> socket_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Item> waiting_;
  std::size_t in_flight_ = 0;
  bool pumping_ = false;
  bool stopped_ = false;
};

}  // namespace kelmora::inspector
