#include "native/chrome/chrome_pdf.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <png.h>
#include <poppler.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "native/chrome/chrome_cache.hpp"
#include "native/display/bridge_log.hpp"
#include "platform/image/png_writer.hpp"

namespace kelmora::native::chrome::pdf {
namespace {

// Bitmaps of at least this size live in a mapping of their own, advised for huge pages: a
// tablet's bezeled screenshot is 45 MB, which in 4 KiB pages costs one fault to map each page
// and as much again to unmap them, more than drawing it.
constexpr std::size_t kHugePageBitmapBytes = std::size_t{4} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

struct HugePageMapping {
  void* data = nullptr;
  std::size_t length = 0;

  //! Zeroed memory of at least `bytes`, on a huge-page boundary; none when mmap fails.
  static HugePageMapping* create(std::size_t bytes) {
    const std::size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    auto* start = static_cast<char*>(mapped);
    auto* aligned = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1));
    if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    if (const std::size_t tail = static_cast<std::size_t>(start + length + kHugePage - (aligned + length)); tail > 0)
      ::munmap(aligned + length, tail);
    ::madvise(aligned, length, MADV_HUGEPAGE);
    return new HugePageMapping{aligned, length};
  }
  static void release(void* mapping) {
    auto* self = static_cast<HugePageMapping*>(mapping);
    ::munmap(self->data, self->length);
    delete self;
  }
};

// poppler-glib and the libraries it pulls in load with the first PDF page rather than at the
// start of every process that links this module: most of those processes, the command line's
// above all, never draw chrome, and loading them costs more than the rest of a short command.
struct Poppler {
  decltype(&poppler_document_new_from_bytes) document_new_from_bytes = nullptr;
  decltype(&poppler_document_get_n_pages) document_get_n_pages = nullptr;
  decltype(&poppler_document_get_page) document_get_page = nullptr;
  decltype(&poppler_page_get_size) page_get_size = nullptr;
  decltype(&poppler_page_render) page_render = nullptr;
};

template <typename Function>
bool resolve(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(library, name));
  if (!out) display::VQLog("warning: {} is missing from {}", name, KELMORA_POPPLER_GLIB_SONAME);
  return out != nullptr;
}

//! The loaded functions, or none (logged once) when the library or one of them is missing.
const Poppler* poppler() {
  static const std::optional<Poppler> loaded = []() -> std::optional<Poppler> {
    void* library = dlopen(KELMORA_POPPLER_GLIB_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = dlerror();
      display::VQLog("warning: cannot load {}: {}", KELMORA_POPPLER_GLIB_SONAME, why ? why : "unknown error");
      return std::nullopt;
    }
    Poppler p;
    if (!resolve(library, "poppler_document_new_from_bytes", p.document_new_from_bytes) ||
        !resolve(library, "poppler_document_get_n_pages", p.document_get_n_pages) ||
        !resolve(library, "poppler_document_get_page", p.document_get_page) ||
        !resolve(library, "poppler_page_get_size", p.page_get_size) ||
        !resolve(library, "poppler_page_render", p.page_render))
      return std::nullopt;
    return p;  // the library stays loaded for the life of the process
  }();
  return loaded ? &*loaded : nullptr;
}

}  // namespace

void PageDeleter::operator()(PopplerPage* page) const { g_object_unref(page); }
void DocumentDeleter::operator()(PopplerDocument* doc) const { g_object_unref(doc); }

error::Result<Page, OpenFailure> open_page(const std::string& path) {
  if (path.empty()) return OpenFailure::not_opened;
  cache::FileTrail::note(path);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size == 0 || size > kMaxPdfBytes) return OpenFailure::not_opened;
  std::ifstream in(path, std::ios::binary);
  if (!in) return OpenFailure::not_opened;
  const Poppler* api = poppler();
  if (!api) return OpenFailure::not_opened;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* error = nullptr;
  PopplerDocument* doc = api->document_new_from_bytes(bytes, nullptr, &error);
  g_bytes_unref(bytes);
  if (!doc) {
    if (error) g_error_free(error);
    return OpenFailure::not_opened;
  }
  Page page;
  page.document.reset(doc);
  if (api->document_get_n_pages(doc) < 1) return OpenFailure::no_page;
  page.page.reset(api->document_get_page(doc, 0));
  if (!page.page) return OpenFailure::no_page;
  api->page_get_size(page.page.get(), &page.size.width, &page.size.height);
  if (!std::isfinite(page.size.width) || !std::isfinite(page.size.height)) page.size = {};
  return page;
}

bool bitmap_dimensions(double width, double height, int& out_width, int& out_height) {
  if (!std::isfinite(width) || !std::isfinite(height)) return false;
  const double w = std::max(1.0, std::ceil(width));
  const double h = std::max(1.0, std::ceil(height));
  if (w > kMaxBitmapSide || h > kMaxBitmapSide || w * h > static_cast<double>(kMaxBitmapPixels)) return false;
  out_width = static_cast<int>(w);
  out_height = static_cast<int>(h);
  return true;
}

Surface new_bitmap(int width, int height) {
  if (width < 1 || height < 1 || width > kMaxBitmapSide || height > kMaxBitmapSide ||
      std::int64_t{width} * height > kMaxBitmapPixels)
    return nullptr;
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
  const std::size_t bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
  if (stride > 0 && bytes >= kHugePageBitmapBytes) {
    if (auto mapping = HugePageMapping::create(bytes)) {
      Surface surface(cairo_image_surface_create_for_data(static_cast<unsigned char*>(mapping->data),
                                                          CAIRO_FORMAT_ARGB32, width, height, stride));
      static const cairo_user_data_key_t key{};
      if (cairo_surface_status(surface.get()) == CAIRO_STATUS_SUCCESS &&
          cairo_surface_set_user_data(surface.get(), &key, mapping, &HugePageMapping::release) == CAIRO_STATUS_SUCCESS)
        return surface;
      surface.reset();
      HugePageMapping::release(mapping);
    }
  }
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return surface;
}

Surface view_of(cairo_surface_t* image) {
  Surface view(cairo_image_surface_create_for_data(
      cairo_image_surface_get_data(image), cairo_image_surface_get_format(image), cairo_image_surface_get_width(image),
      cairo_image_surface_get_height(image), cairo_image_surface_get_stride(image)));
  if (cairo_surface_status(view.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return view;
}

void render_page(cairo_t* cr, const Page& page, double width, double height) {
  cairo_save(cr);
  cairo_scale(cr, width / std::max(1.0, page.size.width), height / std::max(1.0, page.size.height));
  render_page_at_its_size(cr, page);
  cairo_restore(cr);
}

void render_page_at_its_size(cairo_t* cr, const Page& page) {
  // A Page exists only after poppler() loaded.
  poppler()->page_render(page.page.get(), cr);
}

std::optional<Bytes> encode_png(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
  if (!data || width < 1 || height < 1) return std::nullopt;
  namespace image = kelmora::platform::image;
  return image::encode_png({.data = data,
                            .width = static_cast<std::size_t>(width),
                            .height = static_cast<std::size_t>(height),
                            .stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface)),
                            .layout = image::PixelLayout::premultiplied_argb32},
                           {.srgb_chunk = true});
}

namespace {

bool within_bounds(png_uint_32 width, png_uint_32 height) {
  return width >= 1 && height >= 1 && width <= kMaxBitmapSide && height <= kMaxBitmapSide &&
         std::int64_t{width} * height <= kMaxBitmapPixels;
}

//! Premultiplies the colours of every pixel that is not opaque.
void premultiply(unsigned char* data, int width, int height, int stride) {
  for (int y = 0; y < height; ++y) {
    auto* row = data + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = row + 4 * x;
      const unsigned a = px[3];
      if (a == 255) continue;
      for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>((px[c] * a + 127) / 255);
    }
  }
}

//! libpng's messages stay quiet: a file the fast reader leaves goes to the general one.
void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void quiet_warning(png_structp, png_const_charp) {}

struct MemoryReader {
  const Bytes* png;
  std::size_t at = 0;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (length > reader->png->size() - reader->at) png_error(png, "PNG data ends early");
  std::memcpy(out, reader->png->data() + reader->at, length);
  reader->at += length;
}

//! The common file, 8-bit sRGB or RGBA without interlacing or other colour chunks, read row by
//! row straight into the bitmap; none for any other file or any failure. The zlib checksum is
//! not computed again (the chunks' own checksums are still checked).
Surface decode_plain_png(const Bytes& png) {
  png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  png_infop info = reader ? png_create_info_struct(reader) : nullptr;
  if (!info) {
    png_destroy_read_struct(&reader, nullptr, nullptr);
    return nullptr;
  }
  MemoryReader source{&png};
  cairo_surface_t* volatile bitmap = nullptr;
  if (setjmp(png_jmpbuf(reader))) {
    png_destroy_read_struct(&reader, &info, nullptr);
    if (bitmap) cairo_surface_destroy(bitmap);
    return nullptr;
  }
  png_set_read_fn(reader, &source, read_from_memory);
  png_set_option(reader, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  png_read_info(reader, info);
  const png_uint_32 width = png_get_image_width(reader, info), height = png_get_image_height(reader, info);
  const int type = png_get_color_type(reader, info);
  // sRGB, stated or not; an sRGB chunk brings its own gamma and end points with it.
  const bool srgb = png_get_valid(reader, info, PNG_INFO_sRGB) ||
                    !png_get_valid(reader, info, PNG_INFO_gAMA | PNG_INFO_cHRM | PNG_INFO_iCCP);
  if (png_get_bit_depth(reader, info) != 8 || (type != PNG_COLOR_TYPE_RGB && type != PNG_COLOR_TYPE_RGB_ALPHA) ||
      png_get_interlace_type(reader, info) != PNG_INTERLACE_NONE || !srgb ||
      png_get_valid(reader, info, PNG_INFO_sBIT | PNG_INFO_tRNS) || !within_bounds(width, height))
    png_error(reader, "left to the general reader");
  png_set_bgr(reader);
  if (type == PNG_COLOR_TYPE_RGB) png_set_filler(reader, 0xff, PNG_FILLER_AFTER);
  png_read_update_info(reader, info);
  if (png_get_rowbytes(reader, info) != std::size_t{width} * 4) png_error(reader, "unexpected row size");
  bitmap = new_bitmap(static_cast<int>(width), static_cast<int>(height)).release();
  if (!bitmap) png_error(reader, "no bitmap");
  const int stride = cairo_image_surface_get_stride(bitmap);
  unsigned char* data = cairo_image_surface_get_data(bitmap);
  for (png_uint_32 y = 0; y < height; ++y) png_read_row(reader, data + std::size_t{y} * stride, nullptr);
  png_destroy_read_struct(&reader, &info, nullptr);
  Surface surface(bitmap);
  if (type == PNG_COLOR_TYPE_RGB_ALPHA) premultiply(data, static_cast<int>(width), static_cast<int>(height), stride);
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

}  // namespace

Surface decode_png(const Bytes& png) {
  if (png.empty()) return nullptr;
  if (Surface plain = decode_plain_png(png)) return plain;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return nullptr;
  if (!within_bounds(image.width, image.height)) {
    png_image_free(&image);
    return nullptr;
  }
  // BGRA with premultiplied alpha is cairo's ARGB32 on little-endian machines.
  image.format = PNG_FORMAT_BGRA;
  Surface surface = new_bitmap(static_cast<int>(image.width), static_cast<int>(image.height));
  if (!surface) {
    png_image_free(&image);
    return nullptr;
  }
  const int stride = cairo_image_surface_get_stride(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  if (!png_image_finish_read(&image, nullptr, data, stride, nullptr)) return nullptr;
  premultiply(data, static_cast<int>(image.width), static_cast<int>(image.height), stride);
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

}  // namespace kelmora::native::chrome::pdf
