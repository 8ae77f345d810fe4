#pragma once
// A booted simulated iPhone SE (375 x 667 points) in a scratch device set, with one of the
// accessibility fixture apps installed and launched; shut down and removed when it goes.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kelmora::bench {

class FixtureDevice {
 public:
  //! `app` is the bundle's name in the fixture set ("Login"), `bundle_id` its identifier. Sets
  //! KELMORA_DEVICE_SET and HOME for the process. None, with the reason on stderr, on failure.
  static std::unique_ptr<FixtureDevice> boot(const std::string& app, const std::string& bundle_id);
  ~FixtureDevice();
  FixtureDevice(const FixtureDevice&) = delete;
  FixtureDevice& operator=(const FixtureDevice&) = delete;

  const std::string& udid() const { return udid_; }

 private:
  FixtureDevice(std::filesystem::path root, std::string udid) : root_(std::move(root)), udid_(std::move(udid)) {}
  std::filesystem::path root_;
  std::string udid_;
};

}  // namespace kelmora::bench
