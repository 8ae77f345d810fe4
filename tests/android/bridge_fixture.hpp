#pragma once
// A fake SDK whose adb shows one running emulator, "Pixel" as emulator-5554 (or another serial),
// and a bridge with caches of its own and a display metrics reader the test sets.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "android/bridge.hpp"
#include "android/fake_sdk.hpp"

namespace kelmora::android::testing {

class RunningEmulator {
 public:
  explicit RunningEmulator(std::string serial = "emulator-5554") : serial_(std::move(serial)) {}

  //! adb answers `answers` besides the device listing and the name query.
  void adb(std::map<std::string, Answer> answers) {
    answers.emplace("devices", Answer{"List of devices attached\n" + serial_ + "\tdevice\n\n"});
    answers.emplace("-s " + serial_ + " shell getprop ro.boot.qemu.avd_name", Answer{"Pixel\n"});
    sdk_.adb(answers);
  }

  //! The adb calls other than the device listing and the name query, arguments joined by "|".
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (auto& call : sdk_.calls("adb"))
      if (call != "devices" && call.find("getprop|ro.boot.qemu.avd_name") == std::string::npos) out.push_back(call);
    return out;
  }

  //! `adjust` changes the options before the bridge is made.
  AndroidBridge bridge(const std::function<void(AndroidBridgeOptions&)>& adjust = {}) {
    AndroidBridgeOptions options;
    options.running_emulators = std::make_shared<TimedCache<RunningEmulatorMap>>();
    options.console_ports = std::make_shared<TimedCache<ConsolePortMap>>();
    options.display_metrics = [this](const std::string& serial) { return metrics(serial); };
    options.forget_display_metrics = [this](const std::string&) { ++forgotten; };
    if (adjust) adjust(options);
    return AndroidBridge(std::move(options));
  }

  const std::string& serial() const { return serial_; }

  //! What the bridge's display metrics reader answers.
  std::function<error::AppResult<AndroidDisplayMetrics>(const std::string&)> metrics = [](const std::string&) {
    AndroidDisplayMetrics m;
    m.width = 1080;
    m.height = 2400;
    return error::AppResult<AndroidDisplayMetrics>(m);
  };
  int forgotten = 0;

  FakeSdk sdk_;

 private:
  std::string serial_;
};

}  // namespace kelmora::android::testing
