#pragma once
// The AVC decoder configuration record ("avcC") and the "avc1.PPCCLL" codec string of an
// H.264 stream with one SPS and one PPS.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelmora::native::encoder {

//! "avc1.%02x%02x%02x" over SPS bytes 1 to 3 (profile, constraint flags, level); an SPS of 3
//! bytes or fewer gives "avc1.640028".
std::string codec_string_from_sps(std::span<const std::uint8_t> sps);
//! The same over bytes 1 to 3 of an "avcC" record of at least 4 bytes; none when shorter.
std::optional<std::string> codec_string_from_avcc(std::span<const std::uint8_t> avcc);

//! Version 1, the SPS's profile bytes, the length size (clamped to 1..4, less one), one SPS and
//! one PPS, each with a 16-bit big-endian length. None when either set is empty, when the SPS
//! has fewer than 4 bytes (its profile bytes would be missing) or a set exceeds 65,535 bytes.
std::optional<std::vector<std::uint8_t>> avc_decoder_configuration_record(std::span<const std::uint8_t> sps,
                                                                          std::span<const std::uint8_t> pps,
                                                                          int nal_unit_header_length);

}  // namespace kelmora::native::encoder
