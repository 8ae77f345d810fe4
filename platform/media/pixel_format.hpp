#pragma once
// Pixel formats as FourCC codes. Every format the media layer handles is 32 bits per pixel.
#include <cstdint>

namespace kelmora::platform::media {

using FourCC = std::uint32_t;

constexpr FourCC fourcc(char a, char b, char c, char d) {
  return (static_cast<FourCC>(static_cast<unsigned char>(a)) << 24) |
         (static_cast<FourCC>(static_cast<unsigned char>(b)) << 16) |
         (static_cast<FourCC>(static_cast<unsigned char>(c)) << 8) |
         static_cast<FourCC>(static_cast<unsigned char>(d));
}

//! Bytes in memory order blue, green, red, alpha (libyuv calls this "ARGB").
inline constexpr FourCC kPixelFormatBGRA = fourcc('B', 'G', 'R', 'A');
//! Alpha, red, green, blue in memory; the classic packed format is numbered 32, not a FourCC.
inline constexpr FourCC kPixelFormat32ARGB = 0x00000020;
inline constexpr FourCC kPixelFormatABGR = fourcc('A', 'B', 'G', 'R');
inline constexpr FourCC kPixelFormatRGBA = fourcc('R', 'G', 'B', 'A');

//! True for the four-byte-per-pixel formats above.
constexpr bool is_32bit_format(FourCC format) {
  return format == kPixelFormatBGRA || format == kPixelFormat32ARGB || format == kPixelFormatABGR ||
         format == kPixelFormatRGBA;
}

}  // namespace kelmora::platform::media
