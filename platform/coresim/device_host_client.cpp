/*
 * Speaks the device host protocol over a Unix stream socket and turns it into blocking calls,
 * completions and listener callbacks. connect greets the host on the calling thread, maps the
 * surface named in the reply and only then starts the reader. From there on, request queues a
 * completion and writes the packet, and read_loop hands each reply to the oldest queued
 * completion, while frame packets go to the frame listeners. The queue, the flags and the listener
 * maps live in Link under one mutex, and callbacks are run with that mutex released. When the
 * stream ends, read_loop fails what is still queued and then reports the close.
 */
#include "platform/coresim/device_host_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>

#include "fd/unique_fd.hpp"
#include "platform/coresim/indigo_message.hpp"
#include "platform/devicehost/host_protocol.hpp"
#include "text/json.hpp"

namespace kelmora::platform::coresim {
namespace {

namespace protocol = devicehost::protocol;
using protocol::Type;

// Limits only the wait in request_sync. The greeting and deliver_hid are not bound by it.
constexpr auto kRequestTimeout = std::chrono::seconds(10);

std::uint8_t type_byte(Type type) { return static_cast<std::uint8_t>(type); }

// Serves the greeting alone, while no other thread reads the socket. Packets are taken from the
// reader before each recv, because one recv may bring only part of a packet and the loop must then
// go round again.
error::Result<std::string> read_reply_blocking(int fd, protocol::Reader& reader, Type type) {
  for (;;) {
    auto packet = reader.next();
    if (!packet.ok()) return std::move(packet).error();
    if (*packet) {
      // A reply carries the type of its request with kReplyBit set, so any other type here means
      // the peer is not answering the greeting.
      if ((*packet)->type != (type_byte(type) | protocol::kReplyBit)) return error::Error("unexpected device host reply");
      return std::string((*packet)->payload.begin(), (*packet)->payload.end());
    }
    std::uint8_t buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return error::Error("the device host closed the connection");
    reader.feed({buffer, static_cast<std::size_t>(n)});
  }
}

}  // namespace

error::Result<std::shared_ptr<DeviceHostClient>> DeviceHostClient::connect(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with the 108-byte sun_path of Linux, a path of 107
  // characters passes and one of 108 is refused.
  if (socket_path.size() >= sizeof address.sun_path) return error::Error("device host socket path is too long");
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  fd::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return error::system_error(errno, "device host socket");
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return error::system_error(errno, "connect to device host " + socket_path);
  // The greeting runs before the reader thread exists.
  protocol::Reader reader;
  auto hello = protocol::write_all(socket.get(), protocol::encode(type_byte(Type::Hello)));
  // A failed write is folded into the same Result, so the check below covers both sending and
  // receiving.
  auto reply = hello.ok() ? read_reply_blocking(socket.get(), reader, Type::Hello)
                          : error::Result<std::string>(std::move(hello).error());
  if (!reply.ok()) return std::move(reply).error();
  std::string surface_name;
  try {
    // A missing key or a value that is not a string throws as well, and ends in the same error as
    // text that is not JSON.
    surface_name = kelmora::json::parse_nlohmann(*reply).at("surface");
  } catch (const nlohmann::json::exception&) {
    return error::Error("the device host's greeting is malformed");
  }
  auto surface = Surface::open(surface_name);
  if (!surface.ok()) return std::move(surface).error();
  auto client = std::make_shared<DeviceHostClient>(PrivateTag{}, std::move(socket), std::move(*surface));
  // The thread captures the link, not the client. Owning the client would keep its destructor from
  // running for as long as the host stays connected.
  client->reader_ = std::thread([link = client->link_] { read_loop(link); });
  return client;
}

DeviceHostClient::DeviceHostClient(PrivateTag, fd::UniqueFd socket, std::shared_ptr<Surface> surface)
    : link_(std::make_shared<Link>(std::move(socket))), surface_(std::move(surface)) {}

DeviceHostClient::~DeviceHostClient() {
  {
    std::lock_guard lock(link_->mutex);
    // Must be set before the socket is shut down: the reader wakes up because of that shutdown and
    // would otherwise report it as the end of the device. Requests still queued are failed by the
    // reader, and where it is joined they have completed before the destructor returns.
    link_->dropped = true;
    link_->close_listeners.clear();
  }
  ::shutdown(link_->fd.get(), SHUT_RDWR);
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      // A listener on the reader dropped the last owner: the reader cannot join itself. It
      // holds only the shared link, sees the shut-down socket and ends, so letting it go is safe.
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

bool DeviceHostClient::connected() const {
  std::lock_guard lock(link_->mutex);
  return !link_->closed;
}

// Runs until the host closes, recv fails or the stream makes no sense. One recv may hold several
// packets or a fraction of one, so the inner loop empties the reader before more bytes are
// fetched.
void DeviceHostClient::read_loop(const std::shared_ptr<Link>& link) {
  protocol::Reader reader;
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::recv(link->fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reader.feed({buffer, static_cast<std::size_t>(n)});
    bool broken = false;
    for (;;) {
      auto packet = reader.next();
      if (!packet.ok()) {
        broken = true;
        break;
      }
      if (!*packet) break;
      const auto& p = **packet;
      if (p.type == type_byte(Type::Frame)) {
        // A frame packet with fewer than 8 bytes of payload is still announced, with sequence 0.
        std::uint64_t sequence = p.payload.size() >= 8 ? indigo::get_u64(p.payload.data()) : 0;
        std::vector<FrameListener> listeners;
        {
          // Listeners are copied under the lock and called without it, so they may add or remove
          // listeners themselves.
          std::lock_guard lock(link->mutex);
          for (auto& [id, l] : link->listeners) listeners.push_back(l);
        }
        for (auto& l : listeners) l(sequence);
        continue;
      }
      Reply reply;
      {
        std::lock_guard lock(link->mutex);
        // A reply that no request waits for means the two sides are out of step, and later replies
        // would reach the wrong completions. This break leaves only the inner loop; the flag ends
        // the outer one.
        if (link->pending.empty()) {
          broken = true;
          break;
        }
        reply = std::move(link->pending.front());
        link->pending.pop_front();
      }
      // Replies are matched by order alone; the packet's type is not compared with the request's.
      std::string payload(p.payload.begin(), p.payload.end());
      reply(std::nullopt, std::move(payload));
    }
    if (broken) break;
  }
  std::deque<Reply> orphans;
  std::map<std::uint64_t, CloseListener> ended;
  {
    std::lock_guard lock(link->mutex);
    // Setting closed and taking the queue happen under one lock. A concurrent request is therefore
    // either in orphans or sees closed and fails itself, so its completion runs exactly once.
    link->closed = true;
    orphans.swap(link->pending);
    if (!link->dropped) ended.swap(link->close_listeners);
  }
  for (auto& reply : orphans) reply(std::string("The simulated device shut down."), {});
  for (auto& [id, listener] : ended) listener();
}

void DeviceHostClient::request(std::uint8_t type, std::vector<std::uint8_t> payload, Reply reply) {
  auto frame = protocol::encode(type, payload);
  {
    std::lock_guard lock(link_->mutex);
    if (!link_->closed) {
      // Queue and write under one lock so that the order of replies is the order of writes.
      link_->pending.push_back(std::move(reply));
      if (protocol::write_all(link_->fd.get(), frame).ok()) return;
      // The lock has been held since the push, so the last entry is still this request's. It is
      // taken back so that the failure below is reported once and no stale entry shifts later
      // replies.
      reply = std::move(link_->pending.back());
      link_->pending.pop_back();
    }
  }
  reply(std::string("The simulated device shut down."), {});
}

// Must not be called on the reader thread, for example from a frame listener: that thread would
// have to deliver the reply it is waiting for, and the call would time out.
error::Result<std::string> DeviceHostClient::request_sync(std::uint8_t type, std::vector<std::uint8_t> payload) {
  // Shared because the completion can outlive this call. After a timeout its entry stays queued,
  // and a late reply sets a promise nobody reads while still using up its place in the order.
  auto promise = std::make_shared<std::promise<error::Result<std::string>>>();
  auto future = promise->get_future();
  request(type, std::move(payload), [promise](std::optional<std::string> failure, std::string reply) {
    if (failure) {
      promise->set_value(error::Error(*failure));
    } else {
      promise->set_value(std::move(reply));
    }
  });
  if (future.wait_for(kRequestTimeout) != std::future_status::ready) {
    return error::Error("The simulated device did not answer in time.");
  }
  return future.get();
}

std::uint64_t DeviceHostClient::add_frame_listener(FrameListener listener) {
  bool subscribe = false;
  std::uint64_t id;
  {
    std::lock_guard lock(link_->mutex);
    link_->listeners.emplace(link_->next_listener, std::move(listener));
    id = link_->next_listener++;
    // Only the first listener sends Subscribe. The flag stays set when listeners are removed, so a
    // later one does not subscribe again. The listener is stored before the request goes out, so
    // it cannot miss the first frame.
    subscribe = !std::exchange(link_->subscribed, true);
  }
  if (subscribe) request(type_byte(Type::Subscribe), {}, [](std::optional<std::string>, std::string) {});
  return id;
}

// Does not wait for a call in progress: read_loop may hold a copy and call the listener once more
// after this returns.
void DeviceHostClient::remove_frame_listener(std::uint64_t id) {
  std::lock_guard lock(link_->mutex);
  link_->listeners.erase(id);
}

std::uint64_t DeviceHostClient::add_close_listener(CloseListener listener) {
  std::unique_lock lock(link_->mutex);
  const std::uint64_t id = link_->next_listener++;
  // Checked under the lock read_loop takes to set closed, so a listener is either stored in time
  // for that sweep or called here. The returned id then refers to nothing, and removing it has no
  // effect.
  if (link_->closed) {
    lock.unlock();
    listener();
    return id;
  }
  link_->close_listeners.emplace(id, std::move(listener));
  return id;
}

void DeviceHostClient::remove_close_listener(std::uint64_t id) {
  std::lock_guard lock(link_->mutex);
  link_->close_listeners.erase(id);
}

void DeviceHostClient::deliver_hid(std::vector<std::uint8_t> message,
                                   std::function<void(std::optional<std::string>)> done) {
  request(type_byte(Type::Hid), std::move(message), [done = std::move(done)](std::optional<std::string> failure, std::string reply) {
    if (failure) {
      done(failure);
    } else {
      // An empty reply means the message was applied; any text is the device's error.
      done(reply.empty() ? std::nullopt : std::optional<std::string>(std::move(reply)));
    }
  });
}

error::Status DeviceHostClient::deliver_orientation(std::vector<std::uint8_t> message) {
  auto reply = request_sync(type_byte(Type::Orientation), std::move(message));
  if (!reply.ok()) return std::move(reply).error();
  if (!reply->empty()) return error::Error(*reply);
  return {};
}

// Success means that the host answered; the content of the reply is not examined.
error::Status DeviceHostClient::post_notification(const std::string& name) {
  auto reply = request_sync(type_byte(Type::Notify), std::vector<std::uint8_t>(name.begin(), name.end()));
  if (!reply.ok()) return std::move(reply).error();
  return {};
}

error::Result<std::string> DeviceHostClient::accessibility(std::string_view request_json) {
  return request_sync(type_byte(Type::Accessibility), std::vector<std::uint8_t>(request_json.begin(), request_json.end()));
}

error::Result<std::string> DeviceHostClient::scene_json() { return request_sync(type_byte(Type::Scene), {}); }

error::Status DeviceHostClient::reload() {
  auto reply = request_sync(type_byte(Type::Reload), {});
  if (!reply.ok()) return std::move(reply).error();
  return {};
}

error::Result<std::string> DeviceHostClient::android_request(std::string_view request_json) {
  return request_sync(type_byte(Type::Android), std::vector<std::uint8_t>(request_json.begin(), request_json.end()));
}

// A host that closes the socket before answering yields an error here, through the completions
// read_loop fails at its end.
error::Status DeviceHostClient::shutdown() {
  auto reply = request_sync(type_byte(Type::Shutdown), {});
  if (!reply.ok()) return std::move(reply).error();
  return {};
}

}  // namespace kelmora::platform::coresim
