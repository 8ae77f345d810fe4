#pragma once
// A simulated device booted inside the calling process (unit tests): the device host's core
// on a serial queue of its own, announcing frames to listeners. Registered under its UDID so
// that the simulated CoreSimulator of this process lists it as booted.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/coresim/device_connection.hpp"
#include "platform/coresim/device_record.hpp"
#include "platform/devicehost/device_core.hpp"

namespace kelmora::platform::dispatch {
class SerialQueue;
}

namespace kelmora::platform::coresim {

class LocalDevice : public DeviceConnection, public std::enable_shared_from_this<LocalDevice> {
  struct PrivateTag {};

 public:
  //! Boots `record` in this process with its state under `device_dir` (events.ndjson) and
  //! registers it; unregistered when the last reference goes.
  static error::Result<std::shared_ptr<LocalDevice>> boot(DeviceRecord record, std::filesystem::path device_dir);
  LocalDevice(PrivateTag, DeviceRecord record, std::unique_ptr<devicehost::DeviceCore> core);
  ~LocalDevice() override;

  const DeviceRecord& record() const { return record_; }
  //! A copy of the scene (taken on the device's queue).
  devicehost::Scene scene();

  std::shared_ptr<Surface> surface() override;
  std::uint64_t add_frame_listener(FrameListener listener) override;
  void remove_frame_listener(std::uint64_t id) override;
  std::uint64_t add_close_listener(CloseListener listener) override;
  void remove_close_listener(std::uint64_t id) override;
  //! Ends the device as a crash would: close listeners run (on this thread), nothing else changes.
  void end();
  void deliver_hid(std::vector<std::uint8_t> message, std::function<void(std::optional<std::string>)> done) override;
  error::Status deliver_orientation(std::vector<std::uint8_t> message) override;
  error::Status post_notification(const std::string& name) override;
  error::Result<std::string> accessibility(std::string_view request_json) override;

 private:
  void announce(std::uint64_t sequence);

  DeviceRecord record_;
  std::unique_ptr<devicehost::DeviceCore> core_;
  std::shared_ptr<dispatch::SerialQueue> queue_;
  std::mutex listeners_mutex_;
  std::map<std::uint64_t, FrameListener> listeners_;
  std::uint64_t next_listener_ = 1;
  std::map<std::uint64_t, CloseListener> close_listeners_;
  bool ended_ = false;
};

}  // namespace kelmora::platform::coresim
