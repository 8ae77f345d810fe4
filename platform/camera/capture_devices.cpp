/*
 * Picks a webcam provider from the test setting and, for the synthetic one, draws moving frames on
 * a worker thread that belongs to the session. The provider's open reads the fault switch and
 * hands it to the session, which acts on it in start and in its frame loop. The caller's thread
 * and the worker meet at the running flag, which stop clears under the mutex so that the wait
 * between two frames can be cut short.
 */
#include "platform/camera/capture_devices.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/test_settings.hpp"

namespace kelmora::platform::camera {
namespace {

constexpr std::uint32_t kWidth = 1280, kHeight = 720;

void draw_test_picture(std::vector<std::uint8_t>& pixels, std::uint64_t n) {
  // Moves 16 pixels a frame and wraps at 1120, so the square stays inside the row: frame 69 starts
  // at 1104, frame 70 at 0 again.
  const std::uint32_t square_x = static_cast<std::uint32_t>((n * 16) % (kWidth - 160));
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    auto* row = pixels.data() + std::size_t{y} * kWidth * 4;
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const bool square = x >= square_x && x < square_x + 160 && y >= 280 && y < 440;
      row[x * 4 + 0] = square ? 255 : static_cast<std::uint8_t>(160 + (n % 64));
      // Green grows down the picture: row 0 gives 0, row 360 gives 127 and row 719 gives 254.
      row[x * 4 + 1] = square ? 255 : static_cast<std::uint8_t>(y * 255 / kHeight);
      row[x * 4 + 2] = square ? 255 : 32;
      row[x * 4 + 3] = 255;
    }
  }
}

class SyntheticSession final : public CaptureSession {
 public:
  explicit SyntheticSession(WebcamFault fault) : fault_(fault) {}
  ~SyntheticSession() override { stop(); }
  void start(std::function<void(const CaptureFrame&)> on_frame) override {
    // A start fault returns silently, so the caller learns of it only from running(). Assigning to
    // a thread that is still joinable would end the program, hence the second test.
    if (fault_ == WebcamFault::start || thread_.joinable()) return;
    on_frame_ = std::move(on_frame);
    // Must come before the thread is made, or the loop could find the flag false and return at
    // once.
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }
  bool running() const override { return running_.load(); }
  void stop() override {
    {
      // Without the lock, the change could fall between the worker's check and its sleep, and the
      // notification would be lost.
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    wake_.notify_all();
    // A callback may call stop on the worker itself, where a join would wait for its own thread.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void run() {
    std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t n = 0;; ++n) {
      draw_test_picture(pixels, n);
      {
        // Released before the callback runs, because stop takes the same mutex.
        std::unique_lock lock(mutex_);
        if (!running_) return;
      }
      if (fault_ != WebcamFault::silent)
        on_frame_(CaptureFrame{pixels.data(), kWidth, kHeight, std::size_t{kWidth} * 4, 0x42475241});
      // Counts from the last deadline rather than from now, so drawing time does not lower the
      // rate.
      next += std::chrono::microseconds(33333);
      // A frame that took longer than its interval is not made up for: late frames are dropped.
      if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, next, [this] { return !running_; })) return;
    }
  }

  const WebcamFault fault_;
  std::function<void(const CaptureFrame&)> on_frame_;
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

class SyntheticProvider final : public WebcamProvider {
 public:
  std::vector<CaptureDevice> devices() const override {
    return {{"kelmora-synthetic-front", "KelMora Test Camera", Position::front},
            {"kelmora-synthetic-back", "KelMora Rear Test Camera", Position::back}};
  }
  error::Result<std::unique_ptr<CaptureSession>> open(const CaptureDevice& device) const override {
    const auto fault = webcam_fault();
    if (fault == WebcamFault::open)
      return error::Error("The camera " + device.localized_name + " is in use by another application.");
    return std::unique_ptr<CaptureSession>(new SyntheticSession(fault));
  }
};

class NoCameras final : public WebcamProvider {
 public:
  std::vector<CaptureDevice> devices() const override { return {}; }
  error::Result<std::unique_ptr<CaptureSession>> open(const CaptureDevice&) const override {
    return error::Error("Unable to open Mac camera.");
  }
};

}  // namespace

std::unique_ptr<WebcamProvider> synthetic_webcam_provider() { return std::make_unique<SyntheticProvider>(); }

std::unique_ptr<WebcamProvider> webcam_provider() {
  if (synthetic_webcams()) return synthetic_webcam_provider();
  return std::make_unique<NoCameras>();
}

}  // namespace kelmora::platform::camera
