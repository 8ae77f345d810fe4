#pragma once
// An independent check of encoded H.264: libavcodec decodes length-prefixed samples with the
// decoder configuration record as extradata, and ffprobe reads the same frames as an Annex B
// stream file.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kelmora::testing {

struct DecodedStream {
  int frames = 0;
  int width = 0;
  int height = 0;
  int profile = -1;                 //!< libavcodec's profile number (578 is Constrained Baseline)
  std::vector<bool> key_frames;     //!< per decoded frame
  std::vector<char> picture_types;  //!< 'I', 'P', 'B', ... per decoded frame
  std::string error;                //!< empty when every sample decoded
};

DecodedStream decode_with_avcc(std::span<const std::uint8_t> avcc, const std::vector<std::vector<std::uint8_t>>& samples);

//! SPS and PPS from the record, then every NAL unit of every sample, each behind a start code.
std::vector<std::uint8_t> annex_b_stream(std::span<const std::uint8_t> avcc,
                                         const std::vector<std::vector<std::uint8_t>>& samples);

struct ProbedStream {
  std::string profile;  //!< e.g. "Constrained Baseline"
  int width = 0;
  int height = 0;
  int has_b_frames = -1;
  int frames = 0;
  std::string picture_types;  //!< one letter per frame
  std::string error;
};

//! Runs /usr/bin/ffprobe on a raw H.264 file.
ProbedStream probe_h264_file(const std::filesystem::path& file);

}  // namespace kelmora::testing
