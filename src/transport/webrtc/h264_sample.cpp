/*
 * Turns a frame's H.264 sample, Annex-B or length-prefixed, into one Annex-B access unit, and
 * tells whether a keyframe holds an IDR slice. Both tasks settle the sample's format through
 * frame_sample_is_annex_b. A length-prefixed sample is then read with the length size from the
 * decoder configuration, and detect_length_prefixed_nal_length_size steps in when that is missing
 * or doesn't work out. split_annex_b_nal_units cuts an Annex-B stream into its units. No state is
 * kept between calls.
 */
#include "transport/webrtc/h264_sample.hpp"

#include <fmt/format.h>

namespace kelmora::transport::webrtc {
namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr std::uint8_t kIdrSlice = 5;

// The low five bits of a unit's first byte hold its type: 0x65 & 0x1F is 5, an IDR slice.
std::uint8_t nal_type(std::uint8_t first) { return first & 0x1F; }

// Reads a big-endian number: 00 00 01 2C gives 300. Bounds are not checked here, so callers must
// first make sure that `size` bytes remain at `at`.
std::size_t read_length(Bytes bytes, std::size_t at, std::size_t size) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < size; ++i) length = (length << 8) | bytes[at + i];
  return length;
}

//! The length of the start code at `at` (four bytes looked for first), or 0.
std::size_t start_code_at(Bytes bytes, std::size_t at) {
  if (at + 4 <= bytes.size() && bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 0 && bytes[at + 3] == 1) return 4;
  if (at + 3 <= bytes.size() && bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1) return 3;
  return 0;
}

//! The next start code at or after `from`: its position and length, or (size, 0).
std::pair<std::size_t, std::size_t> next_start_code(Bytes bytes, std::size_t from) {
  for (std::size_t at = from; at + 3 <= bytes.size(); ++at)
    if (auto length = start_code_at(bytes, at)) return {at, length};
  return {bytes.size(), 0};
}

bool annex_b_has_idr(Bytes sample) {
  auto [at, length] = next_start_code(sample, 0);
  while (length != 0) {
    auto nal = at + length;
    if (nal >= sample.size()) return false;  // a start code with nothing after it
    if (nal_type(sample[nal]) == kIdrSlice) return true;
    std::tie(at, length) = next_start_code(sample, nal);
  }
  return false;
}

enum class Walk { idr, none, overrun };

// Stops at the first IDR slice, so the bytes after it are not checked. Zero-length units are
// skipped here, while fits_length_size rejects them.
Walk walk_length_prefixed(Bytes sample, std::size_t size) {
  std::size_t at = 0;
  while (at < sample.size()) {
    if (sample.size() - at < size) return Walk::overrun;
    auto length = read_length(sample, at, size);
    at += size;
    if (length == 0) continue;
    // Comparing with the bytes left, instead of adding `length` to `at`, keeps a huge length from
    // wrapping around; `at` never exceeds the sample size.
    if (sample.size() - at < length) return Walk::overrun;
    if (nal_type(sample[at]) == kIdrSlice) return Walk::idr;
    at += length;
  }
  return Walk::none;
}

// Stricter than the walk because the answer decides the format: the units must fill the sample
// exactly, none may be empty, their types must lie in 1 to 23, and an empty sample doesn't fit.
bool fits_length_size(Bytes sample, std::size_t size) {
  std::size_t at = 0;
  bool any = false;
  while (at < sample.size()) {
    if (sample.size() - at < size) return false;
    auto length = read_length(sample, at, size);
    at += size;
    if (length == 0 || sample.size() - at < length) return false;
    auto type = nal_type(sample[at]);
    if (type < 1 || type > 23) return false;
    at += length;
    any = true;
  }
  return any;
}

Bytes bytes_of(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

//! A length-prefixed sample can begin with the bytes of a start code: with 4-byte lengths a
//! first unit of 256 to 511 bytes begins 00 00 01. Such a sample is Annex-B only when it does
//! not also read exactly as length-prefixed units (of the configured size, else of any size).
bool frame_sample_is_annex_b(const packet::FramePacket& frame) {
  Bytes sample = bytes_of(frame.data);
  if (!is_annex_b_sample(sample)) return false;
  if (frame.decoder_config && frame.decoder_config->size() >= 5)
    return !fits_length_size(sample, ((*frame.decoder_config)[4] & 3) + 1);
  return !detect_length_prefixed_nal_length_size(sample);
}

}  // namespace

bool is_annex_b_sample(Bytes sample) { return start_code_at(sample, 0) != 0; }

bool h264_frame_is_decoder_sync(const packet::FramePacket& frame) {
  if (!frame.keyframe) return false;
  Bytes sample = bytes_of(frame.data);
  if (frame_sample_is_annex_b(frame)) return annex_b_has_idr(sample);
  if (frame.decoder_config && frame.decoder_config->size() > 4) {
    std::size_t size = ((*frame.decoder_config)[4] & 3) + 1;
    // A miss isn't final: the configured size may not match the sample, so the detected size gets
    // a try below.
    if (walk_length_prefixed(sample, size) == Walk::idr) return true;
  }
  auto size = detect_length_prefixed_nal_length_size(sample);
  if (!size || sample.size() < *size) return false;
  return walk_length_prefixed(sample, *size) == Walk::idr;
}

std::optional<std::size_t> detect_length_prefixed_nal_length_size(Bytes sample) {
  // The first size that fits wins, so the order settles samples that fit several. 00 02 65 88
  // fails for 4, where the length reads 157064, and fits for 2 as one two-byte unit.
  for (std::size_t size : {4, 2, 1, 3})
    if (fits_length_size(sample, size)) return size;
  return std::nullopt;
}

// Swaps each length for a four-byte start code: 00 00 00 02 65 88 becomes 00 00 00 01 65 88. On an
// error the units before the bad one stay in `out`, so a caller that tries again must cut it back
// first.
error::Result<void, std::string> append_length_prefixed_nalus(Bytes sample, std::size_t size, std::vector<std::uint8_t>& out) {
  if (size < 1 || size > 4) return fmt::format("invalid NAL length size {}", size);
  std::size_t at = 0;
  while (at < sample.size()) {
    if (sample.size() - at < size) return std::string("truncated NAL length prefix");
    auto length = read_length(sample, at, size);
    at += size;
    if (length == 0) continue;
    if (sample.size() - at < length) return std::string("truncated NAL unit");
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), sample.begin() + static_cast<std::ptrdiff_t>(at), sample.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return {};
}

// Copies one parameter set, stored behind a two-byte length, and moves `position` past it, so that
// repeated calls walk through the record.
error::Result<void, std::string> append_avcc_nal(Bytes config, std::size_t& position, std::vector<std::uint8_t>& out) {
  // The first test guards the second, whose unsigned subtraction would otherwise wrap.
  if (position > config.size() || config.size() - position < 2)
    return std::string("truncated H.264 decoder configuration record");
  std::size_t length = read_length(config, position, 2);
  position += 2;
  if (config.size() - position < length) return std::string("truncated H.264 decoder configuration NAL unit");
  if (length > 0) {
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), config.begin() + static_cast<std::ptrdiff_t>(position),
               config.begin() + static_cast<std::ptrdiff_t>(position + length));
  }
  position += length;
  return {};
}

error::Result<std::vector<std::uint8_t>, std::string> h264_annex_b_access_unit(const packet::FramePacket& frame) {
  Bytes sample = bytes_of(frame.data);
  Bytes config = frame.decoder_config ? bytes_of(*frame.decoder_config) : Bytes{};
  std::vector<std::uint8_t> out;
  out.reserve(sample.size() + config.size());

  // The parameter sets go ahead of the sample so that a receiver can start decoding at this
  // keyframe. The low five bits of byte 5 count the first list, so 0xE1 means one entry; the
  // second list follows with a count byte of its own.
  if (frame.keyframe && frame.decoder_config && config.size() >= 7) {
    std::size_t position = 6;
    for (unsigned i = 0, n = config[5] & 0x1F; i < n; ++i)
      if (auto appended = append_avcc_nal(config, position, out); !appended) return std::move(appended).error();
    if (position < config.size()) {
      unsigned n = config[position++];
      for (unsigned i = 0; i < n; ++i)
        if (auto appended = append_avcc_nal(config, position, out); !appended) return std::move(appended).error();
    }
  }

  if (frame_sample_is_annex_b(frame)) {
    out.insert(out.end(), sample.begin(), sample.end());
    return out;
  }

  auto detected = detect_length_prefixed_nal_length_size(sample);
  // The configured size wins over the detected one, and 4 is assumed when there is neither.
  std::size_t size = frame.decoder_config && config.size() >= 5 ? (config[4] & 3) + 1 : detected.value_or(4);
  auto before = out.size();
  auto converted = append_length_prefixed_nalus(sample, size, out);
  if (!converted && detected && *detected != size) {
    // Drops the units of the failed try but keeps the parameter sets written ahead of them.
    out.resize(before);
    converted = append_length_prefixed_nalus(sample, *detected, out);
  }
  if (!converted) return std::move(converted).error();
  return out;
}

// The units are views into `stream`, which must outlive them; bytes before the first start code
// belong to none. 00 00 01 65 88 00 00 00 01 41 gives 65 88 and 41.
std::vector<Bytes> split_annex_b_nal_units(Bytes stream) {
  std::vector<Bytes> units;
  auto [at, length] = next_start_code(stream, 0);
  while (length != 0) {
    auto begin = at + length;
    auto [next, next_length] = next_start_code(stream, begin);
    // After the last start code this is the stream's size and `next_length` is 0, so the last unit
    // keeps its trailing zeros.
    auto end = next;
    // A four-byte start code's leading zero belongs to it, not to the unit before it; trailing
    // zero bytes before a three-byte start code are not part of the unit either.
    while (end > begin && next_length != 0 && stream[end - 1] == 0) --end;
    // Two start codes in a row leave nothing between them, and such an empty unit is not listed.
    if (end > begin) units.push_back(stream.subspan(begin, end - begin));
    at = next;
    length = next_length;
  }
  return units;
}

}  // namespace kelmora::transport::webrtc
