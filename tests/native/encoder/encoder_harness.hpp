#pragma once
// Drives an H264Encoder on a manual media clock and collects what it outputs.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "native/encoder/h264_encoder.hpp"
#include "platform/media/compression_faults.hpp"
#include "platform/media/media_clock.hpp"

namespace kelmora::native::encoder::testing {

class FrameCollector {
 public:
  H264Encoder::OutputHandler handler() {
    return [this](const EncodedFrame& frame) {
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
      changed_.notify_all();
    };
  }
  //! Waits (bounded) until `count` frames have arrived; returns all so far.
  std::vector<EncodedFrame> wait_for(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
    return frames_;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EncodedFrame> frames_;
};

//! Restores the compression session's fault switches when a test ends.
struct FaultsReset {
  FaultsReset() { platform::media::set_compression_faults({}); }
  ~FaultsReset() { platform::media::set_compression_faults({}); }
};

}  // namespace kelmora::native::encoder::testing
