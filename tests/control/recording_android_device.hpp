#pragma once
// An Android control device that records each call as one line ("touch began 0.5,1",
// "key 4 0", "button lock 300", "rotate -1", …), optionally waiting at a gate, failing or
// throwing on the calls whose line starts with a given text.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/android_control.hpp"

namespace kelmora::control::testing {

class RecordingAndroidDevice final : public AndroidControlDevice {
 public:
  std::string fail_on;   //!< calls starting with this fail with `Native` "device said no"
  std::string throw_on;  //!< calls starting with this throw

  error::AppResult<void> send_touch(std::string_view phase, double x, double y) override {
    std::ostringstream line;
    line << "touch " << phase << " " << x << "," << y;
    return record(line.str());
  }
  error::AppResult<void> send_key(std::uint16_t usage, std::uint32_t modifiers) override {
    return record("key " + std::to_string(usage) + " " + std::to_string(modifiers));
  }
  error::AppResult<void> press_button(std::string_view button, std::uint32_t hold_ms) override {
    return record("button " + std::string(button) + " " + std::to_string(hold_ms));
  }
  error::AppResult<void> dismiss_keyboard() override { return record("dismissKeyboard"); }
  error::AppResult<void> press_home() override { return record("home"); }
  error::AppResult<void> open_app_switcher() override { return record("appSwitcher"); }
  error::AppResult<void> rotate_by_quarter_turns(std::int16_t quarter_turns) override {
    return record("rotate " + std::to_string(quarter_turns));
  }
  error::AppResult<void> toggle_appearance() override { return record("toggleAppearance"); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  //! While closed, a call waits after it was recorded (a slow device).
  void set_gate(bool open) {
    std::lock_guard lock(mutex_);
    gate_open_ = open;
    changed_.notify_all();
  }
  bool wait_for_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.size() >= n; });
  }

 private:
  error::AppResult<void> record(std::string line) {
    std::unique_lock lock(mutex_);
    calls_.push_back(line);
    changed_.notify_all();
    changed_.wait(lock, [&] { return gate_open_; });
    if (!throw_on.empty() && line.starts_with(throw_on)) throw std::runtime_error("device fell over");
    if (!fail_on.empty() && line.starts_with(fail_on)) return error::AppError::native("device said no");
    return {};
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  bool gate_open_ = true;
};

}  // namespace kelmora::control::testing
