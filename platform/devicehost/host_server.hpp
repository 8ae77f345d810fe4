#pragma once
// The device host of one booted simulated device: owns the device core, serves the socket
// protocol (host_protocol.hpp) to any number of clients, redraws at most at the refresh rate
// when something changed and announces each frame, runs the device's WebKit remote-inspector
// daemon (platform/webinspector) over its apps' web views, and records itself in the device set
// (host.json, state Booted) while it runs.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "fd/unique_fd.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/devicehost/device_core.hpp"
#include "platform/devicehost/host_protocol.hpp"
#include "platform/webinspector/inspector_daemon.hpp"

namespace kelmora::platform::devicehost {

struct HostOptions {
  std::filesystem::path device_set;
  std::string udid;
  double refresh_rate = 60;  //!< frames per second at most
  //! When set (latency measurement only), every refresh draws a new frame stamped with an
  //! increasing number (draw_frame_stamp) and appends "NUMBER UNIX_TIME_NS" to this file as it
  //! is published.
  std::filesystem::path frame_stamps;
};

class HostServer {
 public:
  //! Reads the device, creates its screen and binds its socket; nothing is published yet.
  static error::Result<std::unique_ptr<HostServer>> create(const HostOptions& options);
  ~HostServer();

  //! Records the host in the device set (host.json, Booted).
  error::Status publish();
  //! Serves until SHUTDOWN, SIGTERM, SIGINT or SIGHUP; then withdraws the host record.
  error::Status run();

 private:
  struct Client;
  HostServer(HostOptions options, coresim::DeviceSet set, std::unique_ptr<DeviceCore> core, fd::UniqueFd listener,
             fd::UniqueFd signals, std::string socket_path, std::unique_ptr<webinspector::InspectorDaemon> inspector);
  void handle(Client& client, const protocol::Packet& packet, bool& stop);
  void render_now();
  //! Tells the inspector daemon what the apps show now.
  void publish_inspectables();

  HostOptions options_;
  coresim::DeviceSet set_;
  std::unique_ptr<DeviceCore> core_;
  fd::UniqueFd listener_;
  fd::UniqueFd signals_;
  std::string socket_path_;
  std::unique_ptr<webinspector::InspectorDaemon> inspector_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::chrono::steady_clock::time_point last_render_{};
  std::unique_ptr<FrameStampLog> stamp_log_;
  std::chrono::steady_clock::time_point next_stamp_{};
};

}  // namespace kelmora::platform::devicehost
