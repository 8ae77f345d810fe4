#pragma once
// The connection to a device host process over its socket: requests are answered in order, so
// completions wait in a queue; a reader thread takes replies and frame events. The screen
// surface is mapped by the name the host announces. The reader co-owns the connection's state
// (never the client), so a listener may drop the client's last owner from the reader thread.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fd/unique_fd.hpp"
#include "platform/coresim/device_connection.hpp"

namespace kelmora::platform::coresim {

class DeviceHostClient : public DeviceConnection {
  struct PrivateTag {};

 public:
  //! Connects to the host listening on `socket_path` and maps its surface.
  static error::Result<std::shared_ptr<DeviceHostClient>> connect(const std::string& socket_path);
  DeviceHostClient(PrivateTag, fd::UniqueFd socket, std::shared_ptr<Surface> surface);
  ~DeviceHostClient() override;

  //! False once the host closed the connection.
  bool connected() const;
  //! The host's scene as JSON (for tools and tests).
  error::Result<std::string> scene_json();
  //! Asks the host to shut down; returns once it acknowledged.
  error::Status shutdown();
  //! Asks the host to re-read the device's data directory (apps, pasteboard, appearance).
  error::Status reload();
  //! One ANDROID round trip (Android hosts only): the reply's JSON text.
  error::Result<std::string> android_request(std::string_view request_json);

  std::shared_ptr<Surface> surface() override { return surface_; }
  std::uint64_t add_frame_listener(FrameListener listener) override;
  void remove_frame_listener(std::uint64_t id) override;
  std::uint64_t add_close_listener(CloseListener listener) override;
  void remove_close_listener(std::uint64_t id) override;
  void deliver_hid(std::vector<std::uint8_t> message, std::function<void(std::optional<std::string>)> done) override;
  error::Status deliver_orientation(std::vector<std::uint8_t> message) override;
  error::Status post_notification(const std::string& name) override;
  //! One ACCESSIBILITY round trip: the reply's JSON text.
  error::Result<std::string> accessibility(std::string_view request_json) override;

 private:
  using Reply = std::function<void(std::optional<std::string> error, std::string payload)>;
  //! The socket and what waits on it, shared by the client and its reader thread.
  struct Link {
    explicit Link(fd::UniqueFd socket) : fd(std::move(socket)) {}
    const fd::UniqueFd fd;
    std::mutex mutex;
    std::deque<Reply> pending;
    bool closed = false;
    //! The client is going: the end of the connection is not the device's.
    bool dropped = false;
    bool subscribed = false;
    std::map<std::uint64_t, FrameListener> listeners;
    std::uint64_t next_listener = 1;
    std::map<std::uint64_t, CloseListener> close_listeners;
  };
  //! Sends a request; `reply` runs on the reader thread (or at once when the host is gone).
  void request(std::uint8_t type, std::vector<std::uint8_t> payload, Reply reply);
  error::Result<std::string> request_sync(std::uint8_t type, std::vector<std::uint8_t> payload);
  static void read_loop(const std::shared_ptr<Link>& link);

  const std::shared_ptr<Link> link_;
  std::shared_ptr<Surface> surface_;
  std::thread reader_;
};

}  // namespace kelmora::platform::coresim
