// The chrome image, button images, the screen mask and the bezeled screenshot, as PNG data.
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include "native/chrome/chrome_cache.hpp"
#include "native/chrome/chrome_pdf.hpp"
#include "native/chrome/chrome_renderer.hpp"
#include "native/chrome/chrome_values.hpp"

namespace kelmora::native::chrome {
namespace {

// Bitmap pixels per profile unit: a total width of 400 asks for a bitmap 1200 pixels wide.
constexpr double kChromeScale = 3;

std::string file_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

using Done = ChromeResult<bool>;

// Maps the two ways of failing to codes: 8 when the document has no page to render, 7 for whatever
// else kept it from opening.
ChromeResult<pdf::Page> open_asset(const std::string& path) {
  auto page = pdf::open_page(path);
  if (page.ok()) return std::move(*page);
  if (page.error() == pdf::OpenFailure::no_page)
    return ChromeFailure(chrome_error(8, fmt::format("DeviceKit chrome PDF {} did not contain a renderable page.", file_name(path))));
  return ChromeFailure(chrome_error(7, fmt::format("Unable to open DeviceKit chrome PDF {}.", file_name(path))));
}

// Draws the page straight into the target, without a bitmap in between. The page is opened before
// the context is touched, so a failure leaves clip and transform as they were.
Done draw_pdf(const std::string& path, const Rect& rect, cairo_t* cr) {
  auto page = open_asset(path);
  if (!page.ok()) return std::move(page).error();
  cairo_save(cr);
  cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
  cairo_clip(cr);
  cairo_translate(cr, rect.x, rect.y);
  pdf::render_page(cr, *page, rect.width, rect.height);
  cairo_restore(cr);
  return true;
}

// Rasterizes a page at its own size. `bitmap` stays null both when the dimensions are refused and
// when the allocation fails, so one check reports either as code 9.
ChromeResult<pdf::Surface> image_for_pdf(const std::string& path) {
  if (path.empty()) return ChromeFailure(chrome_error(14, "DeviceKit chrome asset path was empty."));
  auto page = open_asset(path);
  if (!page.ok()) return std::move(page).error();
  int w = 0, h = 0;
  pdf::Surface bitmap;
  if (pdf::bitmap_dimensions(page->size.width, page->size.height, w, h)) bitmap = pdf::new_bitmap(w, h);
  if (!bitmap)
    return ChromeFailure(chrome_error(9, "Unable to create a CoreGraphics bitmap context for DeviceKit chrome asset rendering."));
  pdf::Context cr(cairo_create(bitmap.get()));
  pdf::render_page_at_its_size(cr.get(), *page);
  cairo_surface_flush(bitmap.get());
  return bitmap;
}

// Scales the image to fill the rect without keeping its proportions: a 10 by 20 image in a 30 by
// 20 rect is scaled by 3 and 1. The clip is set before the translation because the rect is in the
// caller's coordinates. The lower bound of 1 keeps an image without width or height from dividing
// by zero.
void paint_stretched(cairo_t* cr, cairo_surface_t* image, const Rect& rect) {
  const double iw = cairo_image_surface_get_width(image), ih = cairo_image_surface_get_height(image);
  cairo_save(cr);
  cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
  cairo_clip(cr);
  cairo_translate(cr, rect.x, rect.y);
  cairo_scale(cr, rect.width / std::max(1.0, iw), rect.height / std::max(1.0, ih));
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  // Edge pixels extend to the clip: without it an enlarged image fades out at its edges.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint(cr);
  cairo_restore(cr);
}

// Unlike draw_pdf, this goes through a bitmap of the page's own size and stretches that, which is
// how the slices and stand parts fill rects of another shape.
Done draw_rasterized(const std::string& path, const Rect& rect, cairo_t* cr) {
  auto image = image_for_pdf(path);
  if (!image.ok()) return std::move(image).error();
  paint_stretched(cr, image->get(), rect);
  return true;
}

// An empty result means that the dictionary names no such asset; the drawing code then skips that
// part or chooses another way to draw.
std::string asset_path(const ChromeInfo& info, const nlohmann::json& dict, std::string_view key) {
  const std::string name = text_at(dict, key);
  return name.empty() ? std::string() : resolvedChromeAssetPathForName(name, info.chrome_path);
}

// Draws the stand from `y0` down, centred, as fixed ends and a stretched middle. With a chrome 400
// wide, a stand of 200 and ends of 30 each, the parts start at x 100, 130 and 270 and the middle
// is 140 wide. A stand without width or height counts as none and succeeds.
Done draw_stand(const ChromeInfo& info, Size c, double y0, cairo_t* cr) {
  const auto& stand = dict_at(dict_at(info.json, "images"), "stand");
  const double w = number_at(stand, "width"), h = number_at(stand, "height");
  if (w <= 0 || h <= 0) return true;
  const std::string left = asset_path(info, stand, "left"), center = asset_path(info, stand, "center"),
                    right = asset_path(info, stand, "right");
  const double lw = std::max(0.0, PDFPageSizeAtPath(left).width), rw = std::max(0.0, PDFPageSizeAtPath(right).width);
  // A stand wider than the chrome starts at 0, and the middle keeps at least one unit when the two
  // ends use up the width.
  const double x0 = std::max(0.0, (c.width - w) / 2), mid = std::max(1.0, w - lw - rw);
  if (!left.empty() && lw > 0)
    if (auto r = draw_rasterized(left, {x0, y0, lw, h}, cr); !r.ok()) return r;
  if (!center.empty())
    if (auto r = draw_rasterized(center, {x0 + lw, y0, mid, h}, cr); !r.ok()) return r;
  if (!right.empty() && rw > 0)
    if (auto r = draw_rasterized(right, {x0 + lw + mid, y0, rw, h}, cr); !r.ok()) return r;
  return true;
}

// Builds the chrome from four corners and four edges around an undrawn centre. The order of kSlots
// ties the three arrays together: index i means the same slot in `paths`, `sizes` and `rects`.
Done draw_sliced(const ChromeInfo& info, Size c, cairo_t* cr) {
  static constexpr const char* kSlots[] = {"topLeft", "top", "topRight", "left", "right", "bottomLeft", "bottom", "bottomRight"};
  const auto& images = dict_at(info.json, "images");
  std::string paths[8];
  Size sizes[8];
  for (int i = 0; i < 8; ++i) {
    paths[i] = asset_path(info, images, kSlots[i]);
    if (!paths[i].empty()) sizes[i] = PDFPageSizeAtPath(paths[i]);
  }
  const auto& sz = dict_at(images, "sizing");
  // Each border is as thick as the largest of its sizing entry and the three assets that touch
  // that side. Slots 0, 3 and 5 form the left column: a leftWidth of 20 with a topLeft page 24
  // wide gives 24.
  const double left = std::max({number_at(sz, "leftWidth"), sizes[0].width, sizes[3].width, sizes[5].width});
  const double right = std::max({number_at(sz, "rightWidth"), sizes[2].width, sizes[4].width, sizes[7].width});
  const double top = std::max({number_at(sz, "topHeight"), sizes[0].height, sizes[1].height, sizes[2].height});
  const double bottom = std::max({number_at(sz, "bottomHeight"), sizes[5].height, sizes[6].height, sizes[7].height});
  const double mw = std::max(1.0, c.width - left - right);
  // The stand's height comes off the bottom before the slices are laid out. A chrome 900 high with
  // a stand of 100 has a body of 800; with a top of 50 and a bottom of 60, the side edges are 690
  // high.
  const double body = std::max(1.0, c.height - number_at(dict_at(images, "stand"), "height"));
  const double mh = std::max(1.0, body - top - bottom);
  const Rect rects[8] = {{0, 0, left, top},          {left, 0, mw, top},          {left + mw, 0, right, top},
                         {0, top, left, mh},         {left + mw, top, right, mh}, {0, top + mh, left, bottom},
                         {left, top + mh, mw, bottom}, {left + mw, top + mh, right, bottom}};
  bool drew = false;
  for (int i = 0; i < 8; ++i) {
    // A side without thickness gives an empty rect, so its slot is passed over instead of being
    // drawn into nothing.
    if (paths[i].empty() || rects[i].empty()) continue;
    if (auto r = draw_rasterized(paths[i], rects[i], cr); !r.ok()) return r;
    drew = true;
  }
  if (number_at(dict_at(images, "stand"), "height") > 0)
    if (auto r = draw_stand(info, c, body, cr); !r.ok()) return r;
  // Drawing the stand does not set `drew`, so a chrome with a stand but no drawable slice still
  // fails with code 13.
  if (!drew)
    return ChromeFailure(chrome_error(13, "The DeviceKit chrome did not expose renderable composite or sliced PDF assets."));
  return true;
}

// Leaves a closed path, clockwise from the top left, for the caller to fill or clip with. `r` must
// not exceed half the shorter side, or the straight edges would run backwards; both callers limit
// it. Cairo's y axis points down, so the angles from -π/2 to 0 make the top right corner.
void rounded_rect(cairo_t* cr, const Rect& q, double r) {
  const double l = q.x, t = q.y, rt = q.x + q.width, b = q.y + q.height;
  cairo_new_path(cr);
  cairo_move_to(cr, l + r, t);
  cairo_line_to(cr, rt - r, t);
  cairo_arc(cr, rt - r, t + r, r, -M_PI / 2, 0);
  cairo_line_to(cr, rt, b - r);
  cairo_arc(cr, rt - r, b - r, r, 0, M_PI / 2);
  cairo_line_to(cr, l + r, b);
  cairo_arc(cr, l + r, b - r, r, M_PI / 2, M_PI);
  cairo_line_to(cr, l, t + r);
  cairo_arc(cr, l + r, t + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Adds fine ridges along the right edge of an already drawn crown. Frames too small to show them
// are left alone.
void draw_crown_texture(cairo_t* cr, const Rect& f) {
  if (f.width <= 3 || f.height <= 6) return;
  cairo_save(cr);
  // The two clips intersect, so the ridges stay inside both the rounded outline and the band.
  rounded_rect(cr, f, std::min(f.width, f.height) / 2);
  cairo_clip(cr);
  // For a frame 20 wide and 100 high, the band is 4.4 wide and 84 high, starting 8 below the top,
  // and the ridges are about 1.92 apart.
  const double tw = std::max(2.5, 0.22 * f.width), bh = std::max(1.0, f.height - 16);
  const Rect band{f.x + f.width - tw, f.y + 8, tw, bh};
  cairo_rectangle(cr, band.x, band.y, band.width, band.height);
  cairo_clip(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_width(cr, 0.22);
  const double step = std::max(1.35, f.height / 52);
  for (double v = band.y; v <= band.y + band.height; v += step) {
    // The sine is 0 at the frame's ends and 1 at half its height, so the left ends of the lines
    // bow inwards: they start at 0.34 of the band's width in the middle and nearer to 0.18 towards
    // the ends.
    const double phase = std::sin((v - f.y) / std::max(1.0, f.height) * M_PI);
    const double x1 = band.x + phase * tw * 0.16 + 0.18 * tw, x2 = band.x + band.width - 0.08 * tw;
    cairo_set_source_rgba(cr, 0.88, 0.88, 0.88, 0.1);
    cairo_move_to(cr, x1, v), cairo_line_to(cr, x2, v), cairo_stroke(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.08);
    cairo_move_to(cr, x1, v + 0.34), cairo_line_to(cr, x2, v + 0.34), cairo_stroke(cr);
  }
  // A dark strip on the band's left and a fainter light one near its right shade it as a curved
  // surface.
  cairo_set_source_rgba(cr, 0, 0, 0, 0.1);
  cairo_rectangle(cr, band.x, band.y, std::max(1.0, 0.18 * tw), band.height);
  cairo_fill(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.035);
  cairo_rectangle(cr, band.x + band.width - std::max(1.0, 0.18 * tw), band.y, std::max(1.0, 0.08 * tw), band.height);
  cairo_fill(cr);
  cairo_restore(cr);
}

// Runs twice for a chrome with buttons: before the body with `only_on_top` false, so that the body
// covers part of those inputs, and after it with true. An input belongs to just one of the passes.
// Inputs without an image or a usable asset size are skipped without an error.
Done draw_inputs(const ChromeInfo& info, Size c, cairo_t* cr, bool only_on_top) {
  for (const auto& input : chromeInputs(info)) {
    if (inputShouldDrawOnTop(input, info) != only_on_top || text_at(input, "image").empty()) continue;
    const Size asset = inputAssetSize(input, info, c);
    if (asset.width <= 0 || asset.height <= 0) continue;
    const Rect frame = rendererInputFrame(input, info, c, asset);
    if (auto r = draw_pdf(asset_path(info, input, "image"), frame, cr); !r.ok()) return r;
    if (isDigitalCrownInput(input)) draw_crown_texture(cr, frame);
  }
  return true;
}

// A missing key and a value that is not a number both read as 0, which the callers treat as not
// given.
double profile_number(const nlohmann::ordered_json& profile, const char* key) {
  auto found = profile.find(key);
  return found != profile.end() && found->is_number() ? found->get<double>() : 0;
}

// Cuts a transparent hole where the screen shows through. It works in the coordinates of the whole
// image, so the caller must have taken back the chrome offset.
Done clear_screen_area(const ChromeInfo& info, const nlohmann::ordered_json& profile, cairo_t* cr) {
  // The choice is made for each number by itself: a profile with only contentX takes the other
  // three from the screen keys. A content value of 0 is a number and is used, not replaced.
  auto pick = [&](const char* content, const char* screen) {
    auto found = profile.find(content);
    return found != profile.end() && found->is_number() ? found->get<double>() : profile_number(profile, screen);
  };
  const Rect q{pick("contentX", "screenX"), pick("contentY", "screenY"), pick("contentWidth", "screenWidth"),
               pick("contentHeight", "screenHeight")};
  if (q.empty()) return true;
  const std::string mask = screenMaskPathForChromeInfo(info);
  auto has_mask = profile.find("hasScreenMask");
  // The mask needs both the profile's flag and a path; otherwise the corner radius below shapes
  // the hole.
  if (has_mask != profile.end() && has_mask->is_boolean() && has_mask->get<bool>() && !mask.empty()) {
    auto image = image_for_pdf(mask);
    if (!image.ok()) return std::move(image).error();
    const double iw = cairo_image_surface_get_width(image->get()), ih = cairo_image_surface_get_height(image->get());
    cairo_save(cr);
    // With CLEAR, the mask's alpha decides how much is erased: opaque mask pixels become
    // transparent and transparent ones keep the chrome. The restore brings back the normal
    // operator for what is drawn next.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_rectangle(cr, q.x, q.y, q.width, q.height);
    cairo_clip(cr);
    cairo_translate(cr, q.x, q.y);
    cairo_scale(cr, q.width / std::max(1.0, iw), q.height / std::max(1.0, ih));
    cairo_mask_surface(cr, image->get(), 0, 0);
    cairo_restore(cr);
    return true;
  }
  // The chrome's radius stands in when the screen has none. Half the shorter side is the limit
  // that rounded_rect needs: a radius of 200 on a 300 by 600 screen becomes 150.
  double r = profile_number(profile, "cornerRadius");
  if (r <= 0) r = profile_number(profile, "chromeCornerRadius");
  r = std::min(std::max(0.0, r), std::min(q.width, q.height) / 2);
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  if (r == 0) cairo_rectangle(cr, q.x, q.y, q.width, q.height);
  else rounded_rect(cr, q, r);
  cairo_fill(cr);
  cairo_restore(cr);
  return true;
}

// Places the sensor bar at its page size, centred on the screen's top edge: a bar 120 wide on a
// screen 390 wide starts 135 from the screen's left. A device without a bar, or without a usable
// size for it, succeeds with nothing drawn.
Done draw_sensor_bar(const ChromeInfo& info, const nlohmann::ordered_json& profile, cairo_t* cr) {
  const std::string path = sensorBarPathForChromeInfo(info);
  if (path.empty()) return true;
  const Size page = PDFPageSizeAtPath(path);
  const double sw = profile_number(profile, "screenWidth");
  if (page.width <= 0 || page.height <= 0 || sw <= 0) return true;
  return draw_pdf(path, {profile_number(profile, "screenX") + (sw - page.width) / 2, profile_number(profile, "screenY"),
                         page.width, page.height},
                  cr);
}

// Draws in layers whose order matters: inputs behind the body, the body, the hole for the screen,
// the sensor bar, then inputs on top. Inputs and body use coordinates shifted by chromeX and
// chromeY, while the hole and the bar use those of the whole image, so the offset is taken off and
// put on again in between.
ChromeResult<pdf::Surface> chrome_bitmap(const ChromeInfo& info, const nlohmann::ordered_json& profile, Size c, bool buttons) {
  const double tw = profile_number(profile, "totalWidth"), th = profile_number(profile, "totalHeight");
  const double cx = profile_number(profile, "chromeX"), cy = profile_number(profile, "chromeY");
  int w = 0, h = 0;
  pdf::Surface bitmap;
  if (pdf::bitmap_dimensions(tw * kChromeScale, th * kChromeScale, w, h)) bitmap = pdf::new_bitmap(w, h);
  if (!bitmap)
    return ChromeFailure(chrome_error(9, "Unable to create a CoreGraphics bitmap context for simulator chrome rendering."));
  pdf::Context context(cairo_create(bitmap.get()));
  cairo_t* cr = context.get();
  cairo_scale(cr, kChromeScale, kChromeScale);
  cairo_translate(cr, cx, cy);
  if (buttons)
    if (auto r = draw_inputs(info, c, cr, false); !r.ok()) return std::move(r).error();
  const std::string composite = compositeAssetPathForChromeInfo(info);
  // One composite PDF is preferred; the slices are used only when the chrome names none.
  if (auto r = composite.empty() ? draw_sliced(info, c, cr) : draw_pdf(composite, {0, 0, c.width, c.height}, cr); !r.ok())
    return std::move(r).error();
  cairo_translate(cr, -cx, -cy);
  // The hole comes after the body, which would fill it again, and before the sensor bar, which it
  // would erase.
  if (auto r = clear_screen_area(info, profile, cr); !r.ok()) return std::move(r).error();
  if (auto r = draw_sensor_bar(info, profile, cr); !r.ok()) return std::move(r).error();
  cairo_translate(cr, cx, cy);
  if (buttons)
    if (auto r = draw_inputs(info, c, cr, true); !r.ok()) return std::move(r).error();
  // The context goes before the flush, so no drawing is pending when others start to read the
  // pixels.
  context.reset();
  cairo_surface_flush(bitmap.get());
  return bitmap;
}

//! A drawn chrome, what it was drawn from, and its PNG once asked for. The bitmap is not
//! written after it is built: users read it through their own view.
struct Rendered {
  ChromeInfo info;
  nlohmann::ordered_json profile;
  pdf::Surface bitmap;
  // Mutable because users hold the cached object as const; the flag lets threads that share it
  // encode the PNG just once.
  mutable std::once_flag png_once;
  mutable std::optional<Bytes> png;

  // The cache key holds only the device name and the button choice, so this tells whether that
  // name still resolves to the same chrome and profile.
  bool drawn_from(const ChromeInfo& other) const {
    return info.chrome_path == other.chrome_path && info.profile_resources_path == other.profile_resources_path &&
           info.plist == other.plist && info.json == other.json;
  }
  // The pointer is valid as long as this object lives. A failed encoding gives null and is kept
  // too: later calls on the same object do not try again.
  const Bytes* png_data() const {
    std::call_once(png_once, [this] {
      if (auto view = pdf::view_of(bitmap.get())) png = pdf::encode_png(view.get());
    });
    return png ? &*png : nullptr;
  }
};

// Chromes at 3x are 10 to 40 MB each: a few device types, then the least recently used goes.
cache::StampedCache<Rendered>& chrome_cache() {
  // Eight chromes or 256 MiB, whichever is reached first: at 50 MB an entry, five fit.
  static cache::StampedCache<Rendered> instance(8, std::size_t{256} << 20);
  return instance;
}
// Button images and screen masks.
cache::StampedCache<Bytes>& asset_cache() {
  static cache::StampedCache<Bytes> instance(64, std::size_t{32} << 20);
  return instance;
}

//! The chrome of the device type, from the cache while none of the files it was drawn from changed.
ChromeResult<std::shared_ptr<const Rendered>> render_chrome(std::string_view device_name, bool buttons) {
  auto info = chromeInfoForDeviceName(device_name);
  if (!info.ok()) return std::move(info).error();
  // The two variants are kept apart because they differ in their pixels.
  const std::string key = fmt::format("{}:{}", buttons ? "buttons" : "plain", device_name);
  // The info is looked up on each call, even for a hit. A hit drawn from other info is ignored,
  // and the put below replaces it under the same key.
  if (auto hit = chrome_cache().find(key); hit && hit->drawn_from(*info)) return hit;
  // The trail starts after the info lookup and so does not cover the files read there; drawn_from
  // notices when their content changes the info.
  cache::FileTrail trail;
  auto size = compositeSizeForChromeInfo(*info);
  if (!size.ok()) return std::move(size).error();
  // A size of zero both ways ends in a default-made failure, without one of the codes used
  // elsewhere here.
  if (size->width == 0 && size->height == 0) return ChromeFailure();
  auto profile = profileForChromeInfo(*info);
  if (!profile.ok()) return std::move(profile).error();
  auto bitmap = chrome_bitmap(*info, *profile, *size, buttons);
  if (!bitmap.ok()) return std::move(bitmap).error();
  auto rendered = std::make_shared<Rendered>();
  rendered->info = std::move(*info);
  rendered->profile = std::move(*profile);
  rendered->bitmap = std::move(*bitmap);
  // A stride of 4800 bytes and 2600 rows make 12,480,000 bytes, entered in the cache as
  // 15,600,000.
  const std::size_t bytes = static_cast<std::size_t>(cairo_image_surface_get_stride(rendered->bitmap.get())) *
                            cairo_image_surface_get_height(rendered->bitmap.get());
  // Room for the PNG too.
  chrome_cache().put(key, rendered, trail.take(), bytes + bytes / 4);
  return std::shared_ptr<const Rendered>(std::move(rendered));
}

//! Rows [first, last) of `bitmap` with `chrome` drawn over them, through views of their own.
bool chrome_over_band(cairo_surface_t* bitmap, cairo_surface_t* chrome, int first, int last) {
  // Bands run at the same time, so each has its own surface objects over the shared pixels instead
  // of sharing one cairo surface between threads.
  pdf::Surface target = pdf::view_of(bitmap), chrome_view = pdf::view_of(chrome);
  if (!target || !chrome_view) return false;
  const double w = cairo_image_surface_get_width(bitmap), h = cairo_image_surface_get_height(bitmap);
  pdf::Context cr(cairo_create(target.get()));
  cairo_rectangle(cr.get(), 0, first, w, last - first);
  cairo_clip(cr.get());
  // The rect is the whole bitmap in each band and only the clip differs, so all bands use the same
  // scale and meet without a seam.
  paint_stretched(cr.get(), chrome_view.get(), {0, 0, w, h});
  cr.reset();
  cairo_surface_flush(target.get());
  return true;
}

//! The bezeled screenshot's drawing: the screenshot stretched over its rect, then the chrome over
//! the whole bitmap. The chrome has the bitmap's size, so each of its pixels lands on one pixel
//! and its drawing is spread over bands of rows on the processors this thread may run on; the
//! stretched screenshot is drawn in one piece (bands would round its filter differently).
bool compose_bezeled(cairo_surface_t* bitmap, cairo_surface_t* screen, const Rect& screen_rect,
                     cairo_surface_t* chrome) {
  {
    pdf::Context cr(cairo_create(bitmap));
    paint_stretched(cr.get(), screen, screen_rect);
  }
  // The screenshot must be in the pixel memory before the bands draw over it through their views.
  cairo_surface_flush(bitmap);
  constexpr int kMaxBands = 4, kMinBandRows = 256;
  const int height = cairo_image_surface_get_height(bitmap);
  cpu_set_t set;
  CPU_ZERO(&set);
  const int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  // A bitmap 2600 rows high on 8 processors gives min(8, 10) = 8, cut to 4 bands of 650 rows. One
  // of 300 rows stays in a single band, and an unknown processor count is taken as 1.
  const int bands = std::clamp(std::min(processors, height / kMinBandRows), 1, kMaxBands);
  // Chars and not bools: vector<bool> packs its elements into shared bytes, so threads writing
  // neighbouring results would race.
  std::vector<char> done(static_cast<std::size_t>(bands), 0);
  auto band = [&](int i) {
    // The end of one band is computed like the start of the next, so rounding leaves no row out
    // and draws none twice.
    done[static_cast<std::size_t>(i)] = chrome_over_band(bitmap, chrome, height * i / bands, height * (i + 1) / bands);
  };
  std::vector<std::thread> workers;
  for (int i = 1; i < bands; ++i) {
    try {
      workers.emplace_back(band, i);
    } catch (const std::system_error&) {
      // When no thread can be started, the band is drawn here and the picture is still complete.
      band(i);
    }
  }
  // The calling thread takes the first band itself, so one band needs no thread at all.
  band(0);
  for (auto& worker : workers) worker.join();
  // The views changed the pixels without this surface knowing; cairo must be told before it is
  // read.
  cairo_surface_mark_dirty(bitmap);
  return std::all_of(done.begin(), done.end(), [](char ok) { return ok != 0; });
}

// A scale below 1 counts as 1. A 20 by 40 page at scale 3 asks for 60 by 120 pixels, and the page
// is then fitted to the whole pixels that were granted.
ChromeResult<Bytes> render_pdf_png(const std::string& path, double scale) {
  auto page = pdf::open_page(path);
  if (!page.ok()) {
    if (page.error() == pdf::OpenFailure::no_page)
      return ChromeFailure(chrome_error(8, fmt::format("PDF {} did not contain a renderable page.", file_name(path))));
    return ChromeFailure(chrome_error(7, fmt::format("Unable to open PDF {}.", file_name(path))));
  }
  const double s = std::max(1.0, scale);
  int w = 0, h = 0;
  pdf::Surface bitmap;
  if (pdf::bitmap_dimensions(page->size.width * s, page->size.height * s, w, h)) bitmap = pdf::new_bitmap(w, h);
  if (!bitmap) return ChromeFailure(chrome_error(9, "Unable to create a CoreGraphics bitmap context for PDF rendering."));
  {
    pdf::Context cr(cairo_create(bitmap.get()));
    pdf::render_page(cr.get(), *page, w, h);
  }
  auto png = pdf::encode_png(bitmap.get());
  if (!png) return ChromeFailure(chrome_error(12, "Unable to encode PDF render as PNG."));
  return std::move(*png);
}

}  // namespace

// An empty path is not an error here: it succeeds with no bytes.
ChromeResult<Bytes> PNGDataForPDFAtPath(const std::string& path, double scale) {
  if (path.empty()) return Bytes{};
  // Seventeen significant digits keep any two different scales apart. The scale goes first because
  // its text holds no colon, whereas a path may.
  const std::string key = fmt::format("{:.17g}:{}", scale, path);
  if (auto hit = asset_cache().find(key)) return *hit;
  cache::FileTrail trail;
  auto png = render_pdf_png(path, scale);
  // Failures are not cached, so the next call opens the file again.
  if (!png.ok()) return png;
  asset_cache().put(key, std::make_shared<const Bytes>(*png), trail.take(), png->size());
  return png;
}

ChromeResult<Bytes> PNGDataForDeviceName(std::string_view device_name, bool include_buttons) {
  auto rendered = render_chrome(device_name, include_buttons);
  if (!rendered.ok()) return std::move(rendered).error();
  // `rendered` shares ownership, so the PNG stays valid for the copy even if the cache drops the
  // entry meanwhile.
  const Bytes* png = (*rendered)->png_data();
  if (!png) return ChromeFailure(chrome_error(12, "Unable to encode simulator chrome PNG."));
  return *png;
}

ChromeResult<Bytes> buttonPNGDataForDeviceName(std::string_view device_name, std::string_view button_name, bool pressed) {
  auto info = chromeInfoForDeviceName(device_name);
  if (!info.ok()) return std::move(info).error();
  auto input = inputNamed(button_name, *info);
  if (!input.ok()) return std::move(input).error();
  // A pressed button without an imageDown string falls back to its normal image.
  const bool down = pressed && input->contains("imageDown") && (*input)["imageDown"].is_string();
  const std::string asset = text_at(*input, down ? "imageDown" : "image");
  if (asset.empty())
    return ChromeFailure(chrome_error(14, fmt::format("The chrome button `{}` did not specify a renderable image.", button_name)));
  // The scale of 3 matches kChromeScale, so the button has the resolution of the drawn chrome.
  return PNGDataForPDFAtPath(resolvedChromeAssetPathForName(asset, info->chrome_path), 3);
}

ChromeResult<Bytes> screenMaskPNGDataForDeviceName(std::string_view device_name) {
  auto info = chromeInfoForDeviceName(device_name);
  if (!info.ok()) return std::move(info).error();
  const std::string mask = screenMaskPathForChromeInfo(*info);
  if (mask.empty())
    return ChromeFailure(chrome_error(13, fmt::format("The device profile for {} did not specify a framebuffer mask.", device_name)));
  // Scale 1 gives the mask at its page size, not at the chrome's resolution.
  return PNGDataForPDFAtPath(mask, 1);
}

ChromeResult<Bytes> screenshotPNGDataForDeviceName(std::string_view device_name, const Bytes& screen_png) {
  // The bezel includes the buttons, so it shares its cache entry with the chrome image requested
  // with buttons.
  auto rendered = render_chrome(device_name, true);
  if (!rendered.ok()) return std::move(rendered).error();
  pdf::Surface screen = pdf::decode_png(screen_png);
  // The drawn chrome itself, not its PNG decoded again.
  pdf::Surface chrome = pdf::view_of((*rendered)->bitmap.get());
  if (!screen || !chrome) return ChromeFailure(chrome_error(15, "Unable to decode simulator screenshot or chrome PNG data."));
  const auto& p = (*rendered)->profile;
  const double tw = profile_number(p, "totalWidth"), th = profile_number(p, "totalHeight");
  const Rect s{profile_number(p, "screenX"), profile_number(p, "screenY"), profile_number(p, "screenWidth"),
               profile_number(p, "screenHeight")};
  if (tw <= 0 || th <= 0 || s.width <= 0 || s.height <= 0)
    return ChromeFailure(chrome_error(16, "Device chrome profile did not include usable screenshot geometry."));
  int w = 0, h = 0;
  pdf::Surface bitmap;
  // The same product as in chrome_bitmap, so the new bitmap and the chrome have equal sizes and
  // the chrome is laid on without resampling.
  if (pdf::bitmap_dimensions(tw * kChromeScale, th * kChromeScale, w, h)) bitmap = pdf::new_bitmap(w, h);
  if (!bitmap) return ChromeFailure(chrome_error(17, "Unable to create a bitmap for bezeled screenshot rendering."));
  // This bitmap's context has no scale of its own, so the rect is turned into pixels here: a
  // screenX of 20 becomes 60.
  const Rect screen_rect{s.x * kChromeScale, s.y * kChromeScale, s.width * kChromeScale, s.height * kChromeScale};
  if (!compose_bezeled(bitmap.get(), screen.get(), screen_rect, chrome.get()))
    return ChromeFailure(chrome_error(17, "Unable to create a bitmap for bezeled screenshot rendering."));
  auto png = pdf::encode_png(bitmap.get());
  if (!png || png->empty()) return ChromeFailure(chrome_error(18, "Unable to encode bezeled simulator screenshot PNG."));
  return std::move(*png);
}

}  // namespace kelmora::native::chrome
