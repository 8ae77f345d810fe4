/*
 * Stores a stream's coding parameters and hands out its H.264 parameter sets by index, checking
 * the request first.
 */
#include "platform/media/format_description.hpp"

namespace kelmora::platform::media {

FormatDescription::FormatDescription(FourCC media_subtype, std::int32_t width, std::int32_t height,
                                     std::vector<std::vector<std::uint8_t>> parameter_sets,
                                     int nal_unit_header_length,
                                     std::optional<std::vector<std::uint8_t>> avcc_atom)
    : media_subtype_(media_subtype),
      width_(width),
      height_(height),
      parameter_sets_(std::move(parameter_sets)),
      nal_unit_header_length_(nal_unit_header_length),
      avcc_atom_(std::move(avcc_atom)) {}

// The returned span points into parameter_sets_ without copying, so it is valid only while this
// FormatDescription lives. Another codec subtype fails even when sets are stored.
error::Result<FormatDescription::ParameterSet, MediaStatus> FormatDescription::h264_parameter_set(
    std::size_t index) const {
  if (media_subtype_ != kCodecH264 || index >= parameter_sets_.size()) return kMediaInvalidArgument;
  return ParameterSet{parameter_sets_[index], nal_unit_header_length_};
}

}  // namespace kelmora::platform::media
