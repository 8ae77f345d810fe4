/*
 * Turns a producer's frame into the C record and lends it to one callback. The record sits on this
 * stack and borrows the codec text, so a receiver must copy those to keep them; the byte ranges
 * carry a retained owner.
 */
#include "native/records/frame_record.hpp"

#include <cmath>
#include <limits>

namespace kelmora::native::capi {

std::int32_t round_dimension(double value) noexcept {
  // NaN fails both comparisons below and would reach the cast, which is undefined for values out
  // of range.
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

bool deliver_frame(const FrameValues& frame, zrp_native_frame_callback callback, void* user_data) {
  if (callback == nullptr || frame.sample.bytes.empty()) return false;
  zrp_native_frame record{};
  record.sequence = frame.sequence;
  record.pts_us = frame.pts_us;
  record.is_keyframe = frame.is_keyframe;
  record.width = round_dimension(frame.width);
  record.height = round_dimension(frame.height);
  record.codec = frame.codec ? frame.codec->c_str() : nullptr;
  record.decoder_config = lend_shared_bytes(frame.decoder_config);
  record.sample = lend_shared_bytes(frame.sample);
  callback(&record, user_data);
  return true;
}

}  // namespace kelmora::native::capi
