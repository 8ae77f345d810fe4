/*
 * Checks encoded H.264 by two routes. One feeds length-prefixed samples to libavcodec with the
 * configuration record as extradata and collects facts about each decoded frame. The other
 * rewrites the same record and samples as an Annex B byte stream, which can be saved to a file and
 * read by ffprobe. Failures in decoding or probing are reported in the result's error text.
 */
#include "support/h264_oracle.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include "process/run.hpp"
#include "text/json.hpp"

namespace kelmora::testing {
namespace {

void append_start_code_unit(std::vector<std::uint8_t>& out, const std::uint8_t* unit, std::size_t size) {
  static const std::uint8_t kStart[] = {0, 0, 0, 1};
  out.insert(out.end(), kStart, kStart + 4);
  out.insert(out.end(), unit, unit + size);
}

}  // namespace

DecodedStream decode_with_avcc(std::span<const std::uint8_t> avcc, const std::vector<std::vector<std::uint8_t>>& samples) {
  DecodedStream result;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  // The context takes ownership and frees this buffer with itself, so it must come from
  // libavutil's allocator. The zeroed padding is there because libavcodec's readers may read past
  // the end; extradata_size leaves it out.
  context->extradata = static_cast<std::uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(avcc.begin(), avcc.end(), context->extradata);
  context->extradata_size = static_cast<int>(avcc.size());
  if (avcodec_open2(context, codec, nullptr) < 0) {
    result.error = "avcodec_open2 refused the decoder configuration record";
    avcodec_free_context(&context);
    return result;
  }
  result.profile = context->profile;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // One packet can yield no frame or several, so this drains the decoder until it has nothing more
  // to give.
  auto receive = [&] {
    while (avcodec_receive_frame(context, frame) == 0) {
      ++result.frames;
      result.width = frame->width;
      result.height = frame->height;
      result.key_frames.push_back(frame->key_frame != 0);
      result.picture_types.push_back(av_get_picture_type_char(frame->pict_type));
      av_frame_unref(frame);
    }
  };
  for (const auto& sample : samples) {
    av_new_packet(packet, static_cast<int>(sample.size()));
    std::copy(sample.begin(), sample.end(), packet->data);
    // Only the first failure is kept, and later samples are still sent.
    if (avcodec_send_packet(context, packet) < 0 && result.error.empty()) result.error = "a sample failed to decode";
    av_packet_unref(packet);
    receive();
  }
  // A null packet starts draining, which releases frames the decoder was holding back; without it
  // the last ones could be missing from the count.
  avcodec_send_packet(context, nullptr);
  receive();
  // Decoding may have refined the profile, but a negative, unknown value does not overwrite the
  // earlier one.
  if (context->profile >= 0) result.profile = context->profile;
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return result;
}

std::vector<std::uint8_t> annex_b_stream(std::span<const std::uint8_t> avcc,
                                         const std::vector<std::vector<std::uint8_t>>& samples) {
  std::vector<std::uint8_t> out;
  if (avcc.size() < 8) return out;
  // Bytes 6 and 7 hold the big-endian length of the first SPS, which starts at byte 8. Only the
  // first SPS and first PPS are copied.
  const std::size_t sps_size = (std::size_t{avcc[6]} << 8) | avcc[7];
  append_start_code_unit(out, avcc.data() + 8, sps_size);
  // The extra 1 skips the PPS count byte. With a 10-byte SPS, the count is at 18, the PPS length
  // at 19 and 20, and its data starts at 21.
  const std::size_t pps_at = 8 + sps_size + 1;
  const std::size_t pps_size = (std::size_t{avcc[pps_at]} << 8) | avcc[pps_at + 1];
  append_start_code_unit(out, avcc.data() + pps_at + 2, pps_size);
  for (const auto& sample : samples) {
    std::size_t at = 0;
    while (at + 4 <= sample.size()) {
      // Each unit is expected to have a four-byte big-endian length, so 0, 0, 1, 2 means 258
      // bytes.
      const std::size_t size = (std::size_t{sample[at]} << 24) | (std::size_t{sample[at + 1]} << 16) |
                               (std::size_t{sample[at + 2]} << 8) | sample[at + 3];
      at += 4;
      // A unit longer than what remains ends this sample, and the next sample is still processed.
      if (at + size > sample.size()) break;
      append_start_code_unit(out, sample.data() + at, size);
      at += size;
    }
  }
  return out;
}

ProbedStream probe_h264_file(const std::filesystem::path& file) {
  ProbedStream result;
  // The input format is forced to raw H.264, and -count_frames makes ffprobe read the frames so
  // that nb_read_frames is filled in.
  auto output = process::run("/usr/bin/ffprobe",
                             {"-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v:0", "-show_entries",
                              "stream=profile,width,height,has_b_frames,nb_read_frames:frame=pict_type", "-of", "json",
                              file.string()},
                             {.stdin_text = std::nullopt, .timeout = std::chrono::milliseconds(30000)});
  if (!output.ok()) {
    result.error = output.error().to_string();
    return result;
  }
  // ffprobe ran but reported failure, so its own stderr text becomes the error.
  if (!output->success()) {
    result.error = output->stderr_text;
    return result;
  }
  auto json = kelmora::json::parse_nlohmann(output->stdout_text, false);
  if (json.is_discarded() || !json.contains("streams") || json["streams"].empty()) {
    result.error = "ffprobe printed no stream: " + output->stdout_text;
    return result;
  }
  const auto& stream = json["streams"][0];
  result.profile = stream.value("profile", "");
  result.width = stream.value("width", 0);
  result.height = stream.value("height", 0);
  result.has_b_frames = stream.value("has_b_frames", -1);
  // ffprobe prints this count as a JSON string, hence the conversion.
  result.frames = std::stoi(stream.value("nb_read_frames", std::string("0")));
  for (const auto& f : json.value("frames", nlohmann::json::array()))
    result.picture_types += f.value("pict_type", std::string("?"));
  return result;
}

}  // namespace kelmora::testing
