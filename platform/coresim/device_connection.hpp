#pragma once
// How the simulated frameworks reach one booted device: its screen surface and frame
// announcements, HID delivery, the orientation message and Darwin notifications. Two forms:
// the device host process over its socket (`connect_device_host`) and, for unit tests, a
// device run inside the calling process (`LocalDevice`).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "platform/coresim/surface.hpp"

namespace kelmora::platform::coresim {

class DeviceConnection {
 public:
  virtual ~DeviceConnection() = default;

  //! The device's screen surface (mapped in this process).
  virtual std::shared_ptr<Surface> surface() = 0;

  using FrameListener = std::function<void(std::uint64_t sequence)>;
  //! Calls `listener` (on a thread of the connection) after each new frame is published.
  virtual std::uint64_t add_frame_listener(FrameListener listener) = 0;
  virtual void remove_frame_listener(std::uint64_t id) = 0;

  using CloseListener = std::function<void()>;
  //! Calls `listener` once (on a thread of the connection) when the device stops running, also
  //! when it ends without a shutdown; at once (on this thread) when it already has. Dropping the
  //! connection itself is not an end of the device.
  virtual std::uint64_t add_close_listener(CloseListener listener) = 0;
  virtual void remove_close_listener(std::uint64_t id) = 0;

  //! Delivers one Indigo message; `done` runs once the device applied it, with none or the
  //! device's error text. `done` may run on any thread, also before this returns.
  virtual void deliver_hid(std::vector<std::uint8_t> message, std::function<void(std::optional<std::string>)> done) = 0;
  //! Delivers the 108-byte orientation message.
  virtual error::Status deliver_orientation(std::vector<std::uint8_t> message) = 0;
  //! Posts a Darwin notification into the device.
  virtual error::Status post_notification(const std::string& name) = 0;
  //! One accessibility request of the device host protocol (platform/devicehost/host_protocol.hpp):
  //! the reply's JSON text.
  virtual error::Result<std::string> accessibility(std::string_view request_json) = 0;
};

}  // namespace kelmora::platform::coresim
