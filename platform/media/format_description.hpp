#pragma once
// The format of a stream of coded video samples: codec subtype, picture size, and for H.264 the
// parameter sets (SPS at index 0, PPS at index 1) with the NAL unit length-prefix size, and
// optionally a ready "avcC" sample-description atom.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/result.hpp"
#include "platform/media/media_status.hpp"
#include "platform/media/pixel_format.hpp"

namespace kelmora::platform::media {

inline constexpr FourCC kCodecH264 = fourcc('a', 'v', 'c', '1');

class FormatDescription {
 public:
  FormatDescription(FourCC media_subtype, std::int32_t width, std::int32_t height,
                    std::vector<std::vector<std::uint8_t>> parameter_sets, int nal_unit_header_length,
                    std::optional<std::vector<std::uint8_t>> avcc_atom = std::nullopt);

  FourCC media_subtype() const noexcept { return media_subtype_; }
  std::int32_t width() const noexcept { return width_; }
  std::int32_t height() const noexcept { return height_; }
  int nal_unit_header_length() const noexcept { return nal_unit_header_length_; }
  std::size_t parameter_set_count() const noexcept { return parameter_sets_.size(); }

  struct ParameterSet {
    std::span<const std::uint8_t> bytes;
    int nal_unit_header_length;
  };
  //! The parameter set at `index`, or kMediaInvalidArgument when there is none.
  error::Result<ParameterSet, MediaStatus> h264_parameter_set(std::size_t index) const;

  //! The "avcC" sample-description extension atom, when the format carries one.
  const std::optional<std::vector<std::uint8_t>>& avcc_atom() const noexcept { return avcc_atom_; }

 private:
  FourCC media_subtype_;
  std::int32_t width_;
  std::int32_t height_;
  std::vector<std::vector<std::uint8_t>> parameter_sets_;
  int nal_unit_header_length_;
  std::optional<std::vector<std::uint8_t>> avcc_atom_;
};

}  // namespace kelmora::platform::media
