#pragma once
// Status codes of the media layer: 0 is success, failures are negative. The encoder keeps the
// last code of each step (session creation, preparation, scaling, submission) for its statistics.
#include <cstdint>

namespace kelmora::platform::media {

using MediaStatus = std::int32_t;

inline constexpr MediaStatus kMediaSuccess = 0;
inline constexpr MediaStatus kMediaInvalidArgument = -6661;
inline constexpr MediaStatus kMediaAllocationFailed = -6662;
inline constexpr MediaStatus kMediaUnsupported = -6663;
inline constexpr MediaStatus kMediaInvalidPixelFormat = -6680;
inline constexpr MediaStatus kMediaInvalidSize = -6681;
inline constexpr MediaStatus kMediaNotLocked = -6682;
//! A compression session refused a call (its encoder failed or was torn down).
inline constexpr MediaStatus kMediaEncoderFailed = -12902;
inline constexpr MediaStatus kMediaSessionInvalid = -12903;

}  // namespace kelmora::platform::media
