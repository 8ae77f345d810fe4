/*
 * Turns H.264 parameter sets into the codec string and "avcC" record a decoder is set up with.
 * Both string functions format the same three bytes, since the record copies SPS bytes 1 to 3 into
 * its own positions 1 to 3.
 */
#include "native/encoder/decoder_configuration.hpp"

#include <algorithm>
#include <cstdio>

namespace kelmora::native::encoder {
namespace {

std::string codec_string(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "avc1.%02x%02x%02x", a, b, c);
  return text;
}

// High byte first: 300 (0x012C) becomes 01 2C. Bits above 16 would be lost, so the record builder
// rejects longer sets beforehand.
void append_u16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

}  // namespace

std::string codec_string_from_sps(std::span<const std::uint8_t> sps) {
  if (sps.size() <= 3) return "avc1.640028";
  return codec_string(sps[1], sps[2], sps[3]);
}

std::optional<std::string> codec_string_from_avcc(std::span<const std::uint8_t> avcc) {
  if (avcc.size() < 4) return std::nullopt;
  return codec_string(avcc[1], avcc[2], avcc[3]);
}

std::optional<std::vector<std::uint8_t>> avc_decoder_configuration_record(std::span<const std::uint8_t> sps,
                                                                          std::span<const std::uint8_t> pps,
                                                                          int nal_unit_header_length) {
  if (sps.empty() || pps.empty()) return std::nullopt;
  if (sps.size() < 4 || sps.size() > 0xFFFF || pps.size() > 0xFFFF) return std::nullopt;
  const int length_size = std::clamp(nal_unit_header_length, 1, 4);
  std::vector<std::uint8_t> record;
  // The 11 fixed bytes are six up to the SPS count, two for each length and one for the PPS count.
  record.reserve(11 + sps.size() + pps.size());
  record.push_back(1);
  record.push_back(sps[1]);
  record.push_back(sps[2]);
  record.push_back(sps[3]);
  // The low two bits hold the length size less one under six set bits: 4 gives 0xFF.
  record.push_back(static_cast<std::uint8_t>(0xFC | (length_size - 1)));
  // Three set reserved bits above a five-bit SPS count of 1.
  record.push_back(0xE1);
  append_u16(record, sps.size());
  record.insert(record.end(), sps.begin(), sps.end());
  record.push_back(1);
  append_u16(record, pps.size());
  record.insert(record.end(), pps.begin(), pps.end());
  return record;
}

}  // namespace kelmora::native::encoder
