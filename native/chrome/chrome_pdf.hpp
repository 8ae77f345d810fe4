#pragma once
// PDF pages through poppler-glib and bitmaps through cairo and libpng, with the sizes bounded
// before anything is allocated: a PDF file above 32 MiB does not open, a bitmap wider or taller
// than 16384 pixels or above 64 Mi pixels is not created, a PNG above those bounds is not decoded.
#include <cairo.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/chrome/chrome_renderer.hpp"

typedef struct _PopplerDocument PopplerDocument;
typedef struct _PopplerPage PopplerPage;

namespace kelmora::native::chrome::pdf {

inline constexpr std::uintmax_t kMaxPdfBytes = 32u << 20;
inline constexpr int kMaxBitmapSide = 16384;
inline constexpr std::int64_t kMaxBitmapPixels = std::int64_t{64} << 20;

struct PageDeleter {
  void operator()(PopplerPage* page) const;
};
struct DocumentDeleter {
  void operator()(PopplerDocument* doc) const;
};

struct Page {
  std::unique_ptr<PopplerDocument, DocumentDeleter> document;
  std::unique_ptr<PopplerPage, PageDeleter> page;
  Size size;  //!< page 1's box in units
};

enum class OpenFailure { not_opened, no_page };

//! Page 1 of the PDF at `path`.
error::Result<Page, OpenFailure> open_page(const std::string& path);

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
struct ContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

//! ceil(width) x ceil(height), each at least 1: the pixel size of a bitmap for those sides.
bool bitmap_dimensions(double width, double height, int& out_width, int& out_height);
//! A transparent ARGB32 bitmap, or none when the size is out of bounds or cairo fails.
Surface new_bitmap(int width, int height);
//! A second surface over the pixels of the image surface `image` (which must outlive it):
//! threads that share a finished bitmap each read it through their own view.
Surface view_of(cairo_surface_t* image);
//! Renders `page` upright with its box stretched over (0, 0, width, height) of `cr`.
void render_page(cairo_t* cr, const Page& page, double width, double height);
//! Renders `page` at its own size in units, from (0, 0) of `cr`.
void render_page_at_its_size(cairo_t* cr, const Page& page);
//! The PNG of a bitmap (straight alpha RGBA), or none when encoding fails.
std::optional<Bytes> encode_png(cairo_surface_t* surface);
//! A PNG decoded into a premultiplied bitmap, or none.
Surface decode_png(const Bytes& png);

}  // namespace kelmora::native::chrome::pdf
