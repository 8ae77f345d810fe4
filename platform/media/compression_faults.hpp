#pragma once
// Process-wide fault switches of the compression session stand-in, for tests: make session
// creation, preparation, frame submission or frame output fail with a given status, or make
// every frame take longer (time passes on the session's media clock).
#include <cstdint>
#include <functional>

#include "platform/media/media_status.hpp"

namespace kelmora::platform::media {

struct CompressionFaults {
  MediaStatus create_status = kMediaSuccess;
  MediaStatus prepare_status = kMediaSuccess;
  MediaStatus encode_status = kMediaSuccess;
  //! Reported to the output callback in place of a sample.
  MediaStatus output_status = kMediaSuccess;
  //! Added to every frame's encode time, before its output.
  std::uint64_t added_latency_us = 0;
  //! Runs on the encoding thread before each frame (a test may block it to hold frames in flight).
  std::function<void()> encode_gate;
};

void set_compression_faults(const CompressionFaults& faults);
CompressionFaults compression_faults();

}  // namespace kelmora::platform::media
