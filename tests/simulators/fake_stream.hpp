#pragma once
// A native stream that records every call, starts when told to, and delivers frames the test
// makes through the callback the session registered.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simulators/session.hpp"

namespace kelmora::simulators::testing {

struct StreamLog {
  std::mutex mutex;
  std::condition_variable changed;
  int starts = 0;
  int keyframes = 0;
  int refreshes = 0;
  int reconfigures = 0;
  std::vector<bool> foreground;
  bool destroyed = false;
  // Start gate: while closed, start() waits; `start_failures` are used in order (then success).
  bool gate_open = true;
  std::vector<std::string> start_failures;
  // Runs inside the destructor (on the destroying thread).
  std::function<void()> on_destroy;

  template <class P>
  bool wait(P predicate, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, predicate);
  }
  void open_gate() {
    std::lock_guard lock(mutex);
    gate_open = true;
    changed.notify_all();
  }
};

class FakeStream final : public session::NativeStream {
 public:
  explicit FakeStream(std::shared_ptr<StreamLog> log) : log_(std::move(log)), native_(nullptr) {}
  ~FakeStream() override {
    if (log_->on_destroy) log_->on_destroy();
    std::lock_guard lock(log_->mutex);
    log_->destroyed = true;
    log_->changed.notify_all();
  }

  const native::bridge::NativeSession& native() const override { return native_; }
  error::AppResult<void> start() override {
    std::unique_lock lock(log_->mutex);
    ++log_->starts;
    log_->changed.notify_all();
    log_->changed.wait(lock, [&] { return log_->gate_open; });
    if (!log_->start_failures.empty()) {
      auto text = log_->start_failures.front();
      log_->start_failures.erase(log_->start_failures.begin());
      return error::AppError::native(text);
    }
    return {};
  }
  void request_refresh() override { bump(log_->refreshes); }
  void request_keyframe() override { bump(log_->keyframes); }
  void reconfigure_video_encoder() override { bump(log_->reconfigures); }
  void set_client_foreground(bool foreground) override {
    std::lock_guard lock(log_->mutex);
    log_->foreground.push_back(foreground);
  }
  std::uint32_t rotation_quarter_turns() override { return 6; }  // only the low two bits count
  nlohmann::json video_encoder_stats() override { return nlohmann::json::object({{"codec", "h264"}}); }
  void set_frame_callback(zrp_native_frame_callback callback, void* user_data) override {
    std::lock_guard lock(callback_mutex());
    registry()[log_.get()] = {callback, user_data};
  }

  //! Delivers one frame through the callback registered for `log` (as the producer would).
  static void deliver(const std::shared_ptr<StreamLog>& log, std::uint64_t sequence, bool key,
                      std::vector<std::uint8_t> sample = {0, 0, 0, 1, 0x65}, const char* codec = "avc1.42c01f",
                      int width = 390, int height = 844) {
    std::pair<zrp_native_frame_callback, void*> target;
    {
      std::lock_guard lock(callback_mutex());
      target = registry()[log.get()];
    }
    if (!target.first) return;
    zrp_native_frame frame{};
    frame.sequence = sequence;
    frame.pts_us = sequence * 16'666;
    frame.is_keyframe = key;
    frame.width = width;
    frame.height = height;
    frame.codec = codec;
    frame.sample = {sample.empty() ? nullptr : sample.data(), sample.size(), nullptr};
    target.first(&frame, target.second);
  }

 private:
  void bump(int& counter) {
    std::lock_guard lock(log_->mutex);
    ++counter;
    log_->changed.notify_all();
  }
  static std::mutex& callback_mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<StreamLog*, std::pair<zrp_native_frame_callback, void*>>& registry() {
    static std::map<StreamLog*, std::pair<zrp_native_frame_callback, void*>> r;
    return r;
  }

  std::shared_ptr<StreamLog> log_;
  native::bridge::NativeSession native_;
};

//! Whole milliseconds on a test clock, given in microseconds to the session.
struct TestClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now_us = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000);
  session::WallClock clock() const {
    return [now = now_us] { return now->load(); };
  }
  void advance(std::chrono::microseconds by) const { now_us->fetch_add(by.count()); }
};

inline session::SimulatorSession fake_session(const std::shared_ptr<StreamLog>& log,
                                              std::shared_ptr<metrics::counters::Metrics> metrics,
                                              session::DeviceFlags flags = {}, session::WallClock clock = {},
                                              std::string udid = "SIM-1") {
  return session::SimulatorSession::over(std::move(udid), std::make_unique<FakeStream>(log), std::move(metrics), flags,
                                         std::move(clock));
}

}  // namespace kelmora::simulators::testing
