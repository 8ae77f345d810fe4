#pragma once
// PNG files of 32-bit pixel rows, written fast: each row is converted and Up-filtered by hand,
// and the rows are split into bands that are deflated at once on several threads, each band an
// independent raw deflate piece (the last one final, the others ended by a sync flush) so that
// the pieces joined are one zlib stream whose checksum is the pieces' checksums combined. libpng
// writes the signature, the header chunks and the chunk checksums.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelmora::platform::image {

enum class PixelLayout {
  //! B, G, R, X bytes per pixel; written as opaque RGB (the fourth byte is ignored).
  opaque_bgrx,
  //! Native-endian 32-bit ARGB with premultiplied alpha (cairo's ARGB32); written as straight RGBA.
  premultiplied_argb32,
};

struct PixelRows {
  const std::uint8_t* data = nullptr;
  std::size_t width = 0, height = 0, stride = 0;
  PixelLayout layout = PixelLayout::opaque_bgrx;
};

struct PngOptions {
  bool srgb_chunk = false;  //!< an sRGB chunk (perceptual intent) after the header
  //! At most this many bands deflated at once; 0 means one per processor this thread may run on.
  unsigned max_threads = 0;
};

//! The PNG file of `rows`, or none when the rows are empty or encoding fails.
std::optional<std::vector<std::uint8_t>> encode_png(const PixelRows& rows, const PngOptions& options = {});

}  // namespace kelmora::platform::image
