#pragma once
// A native stream that records every call, starts when told to, and delivers frames the test
// makes through the handler the session installed.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simulators/refresh_timer.hpp"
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
  //! The native session was closed.
  bool destroyed = false;
  // Start gate: while closed, start() waits; `start_failures` are used in order (then success).
  bool gate_open = true;
  std::vector<std::string> start_failures;
  // Runs inside `close` (on the closing thread).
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
    std::lock_guard lock(handler_mutex());
    handlers().erase(log_.get());
    end_handlers().erase(log_.get());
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
  void set_frame_handler(native::bridge::NativeSession::FrameHandler handler) override {
    std::lock_guard lock(handler_mutex());
    handlers()[log_.get()] = std::move(handler);
  }
  void set_end_handler(native::bridge::NativeSession::EndHandler handler) override {
    std::lock_guard lock(handler_mutex());
    end_handlers()[log_.get()] = std::move(handler);
  }
  void close() override {
    if (log_->on_destroy) log_->on_destroy();
    std::lock_guard lock(log_->mutex);
    log_->destroyed = true;
    log_->changed.notify_all();
  }

  //! Delivers one frame through the handler installed for `log`, as the native wrapper would:
  //! the codec as a session packet has it, nothing for an empty sample.
  static void deliver(const std::shared_ptr<StreamLog>& log, std::uint64_t sequence, bool key,
                      std::vector<std::uint8_t> sample = {0, 0, 0, 1, 0x65}, const char* codec = "avc1.42c01f",
                      int width = 390, int height = 844) {
    if (sample.empty()) return;
    auto packet = std::make_shared<transport::packet::FramePacket>();
    packet->sequence = sequence;
    packet->timestamp_us = sequence * 16'666;
    packet->keyframe = key;
    packet->width = static_cast<std::uint32_t>(width);
    packet->height = static_cast<std::uint32_t>(height);
    if (codec != nullptr) packet->codec = transport::packet::FramePacket::session_codec(codec);
    packet->data = std::move(sample);
    std::lock_guard lock(handler_mutex());  // held while it runs, as the wrapper holds its own
    if (auto& handler = handlers()[log.get()]) handler(std::move(packet));
  }

  //! Tells the session installed for `log` that its device stopped running, as the native
  //! wrapper would (once per call; the handler itself runs at most once per session).
  static void end_device(const std::shared_ptr<StreamLog>& log) {
    std::lock_guard lock(handler_mutex());
    if (auto& handler = end_handlers()[log.get()]) handler();
  }

 private:
  void bump(int& counter) {
    std::lock_guard lock(log_->mutex);
    ++counter;
    log_->changed.notify_all();
  }
  static std::mutex& handler_mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<StreamLog*, native::bridge::NativeSession::EndHandler>& end_handlers() {
    static std::map<StreamLog*, native::bridge::NativeSession::EndHandler> h;
    return h;
  }
  static std::map<StreamLog*, native::bridge::NativeSession::FrameHandler>& handlers() {
    static std::map<StreamLog*, native::bridge::NativeSession::FrameHandler> h;
    return h;
  }

  std::shared_ptr<StreamLog> log_;
  native::bridge::NativeSession native_;
};

//! A test clock in microseconds, for the session's request limits and a manual refresh timer.
struct TestClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now_us = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000);
  session::WallClock clock() const {
    return [now = now_us] { return now->load(); };
  }
  void advance(std::chrono::microseconds by) const { now_us->fetch_add(by.count()); }
};

inline session::SessionOwner fake_session(const std::shared_ptr<StreamLog>& log,
                                          std::shared_ptr<metrics::counters::Metrics> metrics,
                                          session::SessionOptions options = {}, std::string udid = "SIM-1") {
  return session::SessionOwner::over(std::move(udid), std::make_unique<FakeStream>(log), std::move(metrics),
                                     std::move(options));
}

}  // namespace kelmora::simulators::testing
