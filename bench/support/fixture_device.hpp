#pragma once
// A booted simulated device in a scratch device set, optionally with one of the accessibility
// fixture apps installed and launched; shut down and removed when it goes.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kelmora::bench {

class FixtureDevice {
 public:
  //! A booted device of `device_type`, no app. Sets KELMORA_DEVICE_SET and HOME for the
  //! process. None, with the reason on stderr, on failure.
  static std::unique_ptr<FixtureDevice> boot_type(const std::string& device_type);
  //! An iPhone SE (375 x 667 points) running `app`, the bundle's name in the fixture set
  //! ("Login"), whose identifier is `bundle_id`.
  static std::unique_ptr<FixtureDevice> boot(const std::string& app, const std::string& bundle_id);
  ~FixtureDevice();
  FixtureDevice(const FixtureDevice&) = delete;
  FixtureDevice& operator=(const FixtureDevice&) = delete;

  const std::string& udid() const { return udid_; }
  std::filesystem::path device_set() const { return root_ / "Devices"; }

 private:
  FixtureDevice(std::filesystem::path root, std::string udid) : root_(std::move(root)), udid_(std::move(udid)) {}
  std::filesystem::path root_;
  std::string udid_;
};

}  // namespace kelmora::bench
