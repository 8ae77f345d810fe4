#pragma once
// The camera of a launched app: with KELMORA_CAMERA_SHM_NAME in its environment (given at
// launch as SIMCTL_CHILD_KELMORA_CAMERA_SHM_NAME) the app reads the camera segment under the
// sequence rule and reports what it sees on its standard output: a line when the source
// changes and one a second with the frame count. The newest frame, shrunk, is what the app's
// scene shows as its camera view (apps::camera_view_path).
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace kelmora::platform::simapp {

class CameraFeed {
 public:
  //! Starts reading when the settings name a segment; none otherwise.
  static std::unique_ptr<CameraFeed> start_from_environment(const std::filesystem::path& device_dir);
  ~CameraFeed();

 private:
  CameraFeed(std::string name, std::string mirror, std::filesystem::path view);
  void run();
  std::string name_, mirror_;
  std::filesystem::path view_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kelmora::platform::simapp
