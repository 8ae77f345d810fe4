#pragma once
// The emulator's shared video memory ("videmulator<console port>", written by the emulator
// started with -share-vid): a 24-byte little-endian header and the current frame as BGRA. A
// stream maps it read-only and copies frames out, checking the header before and after each
// copy because the emulator rewrites the memory without a lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/app_error.hpp"

namespace kelmora::android {

//! The header at offset 0 of the shared video, checked.
struct AndroidSharedVideoHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t writer = 0;    //!< non-zero while the emulator writes; not otherwise read
  std::uint32_t sequence = 0;  //!< changes with every new frame
  std::uint64_t frame_word = 0;
};

//! One delivered frame: BGRA rows without padding, both sides even and at least 2.
struct AndroidSharedVideoFrame {
  std::vector<std::uint8_t> pixels;
  std::uint64_t frame_word = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

//! How a frame is to be delivered: scaled down to `longest_edge` (clamped to 240..4096) when
//! `downscale` is set and the frame's longer side exceeds it.
struct AndroidSharedVideoFrameRequest {
  bool downscale = false;
  std::uint32_t longest_edge = 0;
};

//! One emulator's shared video, mapped read-only; used by one thread at a time. Moving keeps the
//! mapping; destruction unmaps and closes.
class AndroidSharedVideoFrameStream {
 public:
  //! Maps the shared-memory object `name` (tried as is, then with a leading "/").
  static error::AppResult<AndroidSharedVideoFrameStream> open(const std::string& name);

  AndroidSharedVideoFrameStream(AndroidSharedVideoFrameStream&& other) noexcept;
  AndroidSharedVideoFrameStream& operator=(AndroidSharedVideoFrameStream&& other) noexcept;
  AndroidSharedVideoFrameStream(const AndroidSharedVideoFrameStream&) = delete;
  AndroidSharedVideoFrameStream& operator=(const AndroidSharedVideoFrameStream&) = delete;
  ~AndroidSharedVideoFrameStream();

  //! The newest frame; none when the sequence has not moved since the last delivered frame or
  //! four copies in a row were torn; an error when the mapping or its header is unusable (the
  //! stream is then to be dropped and opened again).
  error::AppResult<std::optional<AndroidSharedVideoFrame>> next_frame(const AndroidSharedVideoFrameRequest& request);

  //! Sleeps until the frame counter moves past the value the last read saw, or until `until`;
  //! true when it moved. A writer that wakes the futex on the counter word ends the sleep at
  //! once; one that does not is seen at `until`.
  bool wait_for_new_frame(std::chrono::steady_clock::time_point until) const;

  //! The checked header of a mapping.
  static error::AppResult<AndroidSharedVideoHeader> read_header(const std::uint8_t* address, std::size_t length);

  //! The name without a leading "/".
  const std::string& name() const { return name_; }

  //! Tests: called after each copy, before the header is read again (a writer's update there
  //! tears the copy).
  void set_after_copy_hook_for_testing(std::function<void()> hook) { after_copy_ = std::move(hook); }

 private:
  AndroidSharedVideoFrameStream(std::string name, const std::uint8_t* address, std::size_t length, int fd);

  std::string name_;
  std::optional<std::uint32_t> last_sequence_;
  //! The counter as the last read found it, delivered or not.
  std::optional<std::uint32_t> seen_sequence_;
  const std::uint8_t* address_ = nullptr;
  std::size_t length_ = 0;
  int fd_ = -1;
  std::function<void()> after_copy_;
};

}  // namespace kelmora::android
