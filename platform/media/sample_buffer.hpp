#pragma once
// One coded sample as a compression session hands it out: the coded bytes (one reference-counted
// block, filled once from the encoder's output and never copied again), its presentation time,
// per-sample attachments and the format description of the stream.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/media/format_description.hpp"

namespace kelmora::platform::media {

//! A rational time: value / timescale seconds. A timescale of 0 or less means invalid.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;

  static constexpr MediaTime invalid() { return {}; }
  bool is_valid() const { return timescale > 0; }
  double seconds() const { return is_valid() ? static_cast<double>(value) / timescale : 0.0; }
};

//! The immutable bytes of one sample, shared by every holder.
class BlockBuffer {
 public:
  explicit BlockBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }

 private:
  const std::vector<std::uint8_t> bytes_;
};

struct SampleAttachments {
  //! The sample depends on earlier ones (not a sync sample).
  bool not_sync = false;
};

class SampleBuffer {
 public:
  SampleBuffer(std::shared_ptr<const BlockBuffer> data, MediaTime presentation_time,
               std::optional<std::vector<SampleAttachments>> attachments,
               std::shared_ptr<const FormatDescription> format, bool data_ready = true)
      : data_(std::move(data)),
        presentation_time_(presentation_time),
        attachments_(std::move(attachments)),
        format_(std::move(format)),
        data_ready_(data_ready) {}

  bool data_is_ready() const noexcept { return data_ready_; }
  //! The coded bytes; null when the sample has none.
  const std::shared_ptr<const BlockBuffer>& data_buffer() const noexcept { return data_; }
  MediaTime presentation_time() const noexcept { return presentation_time_; }
  //! The attachments array, absent when the sample was made without one.
  const std::optional<std::vector<SampleAttachments>>& attachments() const noexcept { return attachments_; }
  const std::shared_ptr<const FormatDescription>& format_description() const noexcept { return format_; }

 private:
  std::shared_ptr<const BlockBuffer> data_;
  MediaTime presentation_time_;
  std::optional<std::vector<SampleAttachments>> attachments_;
  std::shared_ptr<const FormatDescription> format_;
  bool data_ready_;
};

}  // namespace kelmora::platform::media
