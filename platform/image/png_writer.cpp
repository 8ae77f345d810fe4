#include "platform/image/png_writer.hpp"

#include <png.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <thread>

namespace kelmora::platform::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

// zlib's fastest level; run lengths only: filtered screen rows are long runs of zeros, and a
// smaller hash than the default makes the window's slides cheaper.
constexpr int kLevel = 1, kMemLevel = 4, kStrategy = Z_RLE;
// A band holds at least this many bytes of filtered rows: smaller images are not split.
constexpr std::size_t kMinBandBytes = std::size_t{1} << 20;
constexpr unsigned kMaxBands = 4;
constexpr std::size_t kChunkBytes = std::size_t{1} << 16;  // filtered rows per deflate call
constexpr std::size_t kIdatBytes = std::size_t{1} << 20;   // data bytes per IDAT chunk

std::size_t channels(PixelLayout layout) { return layout == PixelLayout::opaque_bgrx ? 3 : 4; }

//! R, G, B of each pixel. Each pixel is stored as four bytes whose last one the next pixel
//! overwrites: `out` has room for one byte more than the row.
void opaque_rgb_row(const std::uint8_t* __restrict bgrx, std::size_t width, std::uint8_t* __restrict out) {
  for (std::size_t x = 0; x < width; ++x) {
    std::uint32_t px;
    std::memcpy(&px, bgrx + 4 * x, 4);
    const std::uint32_t rgb = ((px >> 16) & 0xff) | (px & 0xff00) | ((px & 0xff) << 16);
    std::memcpy(out + 3 * x, &rgb, 4);
  }
}

void straight_rgba_row(const std::uint8_t* __restrict row, std::size_t width, std::uint8_t* __restrict out) {
  const auto* pixels = reinterpret_cast<const std::uint32_t*>(row);
  for (std::size_t x = 0; x < width; ++x, out += 4) {
    const std::uint32_t px = pixels[x];
    const unsigned a = px >> 24;
    unsigned r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
    if (a == 0) {
      r = g = b = 0;
    } else if (a != 255) {
      r = std::min((r * 255 + a / 2) / a, 255u);
      g = std::min((g * 255 + a / 2) / a, 255u);
      b = std::min((b * 255 + a / 2) / a, 255u);
    }
    out[0] = static_cast<std::uint8_t>(r);
    out[1] = static_cast<std::uint8_t>(g);
    out[2] = static_cast<std::uint8_t>(b);
    out[3] = static_cast<std::uint8_t>(a);
  }
}

//! The Up filter: the filter type byte, then each byte less the byte above it (none above the
//! first row). Unlike Sub, its reversal has no chain from byte to byte, so readers undo it fast.
void up_filter(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above, std::size_t length,
               std::uint8_t* __restrict out) {
  out[0] = 2;
  ++out;
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
}

//! Rows [first, last) as one raw deflate piece: final for the image's last band, else ended by
//! a sync flush on a byte boundary so that the next piece follows it in one stream.
struct Band {
  std::size_t first = 0, last = 0;
  Bytes deflated;
  uLong adler = 1;
  std::size_t raw_length = 0;
  bool ok = false;
};

void deflate_band(const PixelRows& rows, Band& band, bool final) {
  z_stream z{};
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -15, kMemLevel, kStrategy) != Z_OK) return;
  const std::size_t bpp = channels(rows.layout), length = rows.width * bpp, row_bytes = length + 1;
  const std::size_t chunk_rows = std::max<std::size_t>(1, kChunkBytes / row_bytes);
  // The converted row and the one above it (zeros above the first row of the image).
  Bytes pixels(length + 1), above(length + 1, 0), filtered(chunk_rows * row_bytes);
  auto convert = [&](std::size_t y, std::uint8_t* out) {
    const std::uint8_t* source = rows.data + y * rows.stride;
    if (rows.layout == PixelLayout::opaque_bgrx) opaque_rgb_row(source, rows.width, out);
    else straight_rgba_row(source, rows.width, out);
  };
  if (band.first > 0) convert(band.first - 1, above.data());
  std::size_t used = 0;
  band.deflated.resize(std::max<std::size_t>(kChunkBytes, (band.last - band.first) * row_bytes / 32));
  auto pump = [&](int flush) {
    int status = Z_OK;
    do {
      if (band.deflated.size() - used < kChunkBytes) band.deflated.resize(band.deflated.size() * 2);
      z.next_out = band.deflated.data() + used;
      z.avail_out = static_cast<uInt>(band.deflated.size() - used);
      status = deflate(&z, flush);
      used = band.deflated.size() - z.avail_out;
      if (status == Z_STREAM_ERROR) return false;
    } while (z.avail_out == 0 || z.avail_in > 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    return true;
  };
  bool ok = true;
  for (std::size_t y = band.first; ok && y < band.last; y += chunk_rows) {
    const std::size_t count = std::min(chunk_rows, band.last - y);
    for (std::size_t i = 0; i < count; ++i) {
      convert(y + i, pixels.data());
      up_filter(pixels.data(), above.data(), length, filtered.data() + i * row_bytes);
      pixels.swap(above);
    }
    const std::size_t bytes = count * row_bytes;
    band.adler = adler32(band.adler, filtered.data(), static_cast<uInt>(bytes));
    band.raw_length += bytes;
    z.next_in = filtered.data();
    z.avail_in = static_cast<uInt>(bytes);
    ok = pump(Z_NO_FLUSH);
  }
  ok = ok && pump(final ? Z_FINISH : Z_SYNC_FLUSH);
  deflateEnd(&z);
  band.deflated.resize(used);
  band.ok = ok;
}

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

//! The zlib stream of all rows: its header, the bands' pieces and the combined checksum.
std::optional<Bytes> zlib_stream(const PixelRows& rows, const PngOptions& options) {
  const std::size_t row_bytes = rows.width * channels(rows.layout) + 1;
  unsigned threads = options.max_threads ? options.max_threads : usable_processors();
  const std::size_t by_size = std::max<std::size_t>(1, rows.height * row_bytes / kMinBandBytes);
  const std::size_t count = std::min<std::size_t>({threads, kMaxBands, by_size, rows.height});
  std::vector<Band> bands(count);
  for (std::size_t i = 0; i < count; ++i) {
    bands[i].first = rows.height * i / count;
    bands[i].last = rows.height * (i + 1) / count;
  }
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < count; ++i) {
    try {
      workers.emplace_back(deflate_band, std::cref(rows), std::ref(bands[i]), i + 1 == count);
    } catch (const std::system_error&) {
      deflate_band(rows, bands[i], i + 1 == count);
    }
  }
  deflate_band(rows, bands[0], count == 1);
  for (auto& worker : workers) worker.join();
  std::size_t total = 6;
  for (const auto& band : bands) {
    if (!band.ok) return std::nullopt;
    total += band.deflated.size();
  }
  Bytes stream;
  stream.reserve(total);
  stream.push_back(0x78);  // deflate with a 32 KiB window
  stream.push_back(0x01);  // fastest compression; header check bits
  uLong adler = adler32(0, nullptr, 0);
  for (const auto& band : bands) {
    stream.insert(stream.end(), band.deflated.begin(), band.deflated.end());
    adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.raw_length));
  }
  for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<std::uint8_t>(adler >> shift));
  return stream;
}

void append_to_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

}  // namespace

std::optional<Bytes> encode_png(const PixelRows& rows, const PngOptions& options) {
  if (!rows.data || rows.width < 1 || rows.height < 1 || rows.width > PNG_UINT_31_MAX ||
      rows.height > PNG_UINT_31_MAX || rows.stride < rows.width * 4)
    return std::nullopt;
  auto stream = zlib_stream(rows, options);
  if (!stream) return std::nullopt;
  Bytes out;
  out.reserve(stream->size() + 128);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, append_to_bytes, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(rows.width), static_cast<png_uint_32>(rows.height), 8,
               rows.layout == PixelLayout::opaque_bgrx ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (options.srgb_chunk) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  for (std::size_t at = 0; at < stream->size(); at += kIdatBytes)
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), stream->data() + at,
                    std::min(kIdatBytes, stream->size() - at));
  png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace kelmora::platform::image
