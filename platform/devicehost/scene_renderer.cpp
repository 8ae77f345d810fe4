#include "platform/devicehost/scene_renderer.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace kelmora::platform::devicehost {
namespace {

using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using ContextPtr = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void text(cairo_t* cr, const std::string& s, double x, double y, double size, bool centered) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, s.c_str(), &ext);
  cairo_move_to(cr, centered ? x - ext.width / 2 - ext.x_bearing : x, y);
  cairo_show_text(cr, s.c_str());
}

const char* const kSystemApps[] = {"Settings", "Safari", "Photos", "Camera", "Maps", "Clock", "Notes", "Files"};

// Lays out the content in a (w, h) box in the orientation's upright frame.
void draw_content(cairo_t* cr, const Scene& scene, const std::string& device_name, double unit, double w, double h) {
  // Wallpaper.
  cairo_pattern_t* wallpaper = cairo_pattern_create_linear(0, 0, w, h);
  const double shade = scene.dark ? 0.35 : 1.0;
  cairo_pattern_add_color_stop_rgb(wallpaper, 0, 0.10 * shade, 0.20 * shade, 0.45 * shade);
  cairo_pattern_add_color_stop_rgb(wallpaper, 1, 0.35 * shade, 0.10 * shade, 0.40 * shade);
  cairo_set_source(cr, wallpaper);
  cairo_paint(cr);
  cairo_pattern_destroy(wallpaper);

  // Status bar.
  cairo_set_source_rgb(cr, 1, 1, 1);
  text(cr, "9:41", 16 * unit, 30 * unit, 15 * unit, false);
  cairo_rectangle(cr, w - 44 * unit, 18 * unit, 26 * unit, 12 * unit);
  cairo_set_line_width(cr, 1.5 * unit);
  cairo_stroke(cr);
  cairo_rectangle(cr, w - 42 * unit, 20 * unit, 18 * unit, 8 * unit);
  cairo_fill(cr);

  // Home screen: the system apps, then the installed apps, in a four-column grid.
  std::vector<std::string> apps(std::begin(kSystemApps), std::end(kSystemApps));
  apps.insert(apps.end(), scene.installed_apps.begin(), scene.installed_apps.end());
  const int columns = w > h ? 6 : 4;
  const double cell = w / columns;
  const double icon = std::min(cell * 0.62, 60 * unit);
  for (std::size_t i = 0; i < apps.size(); ++i) {
    double cx = cell * (static_cast<double>(i % columns) + 0.5);
    double top = 60 * unit + (icon + 30 * unit) * static_cast<double>(i / columns);
    double hue = static_cast<double>(i % 8) / 8.0;
    cairo_set_source_rgb(cr, 0.3 + 0.6 * hue, 0.8 - 0.5 * hue, 0.5 + 0.4 * std::sin(hue * 6));
    rounded_rect(cr, cx - icon / 2, top, icon, icon, icon * 0.22);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    text(cr, apps[i], cx, top + icon + 14 * unit, 10 * unit, true);
  }
  if (!scene.typed.empty()) {
    cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
    rounded_rect(cr, 16 * unit, h - 110 * unit, w - 32 * unit, 36 * unit, 10 * unit);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.15);
    text(cr, scene.typed, 28 * unit, h - 86 * unit, 16 * unit, false);
  }
  if (scene.crown != 0) {
    cairo_set_source_rgba(cr, 1, 1, 1, 0.8);
    text(cr, "Crown " + std::to_string(static_cast<long>(std::lround(scene.crown * 100)) / 100.0).substr(0, 6), w / 2,
         h - 60 * unit, 12 * unit, true);
  }
  cairo_set_source_rgba(cr, 1, 1, 1, 0.6);
  text(cr, device_name, w / 2, h - 40 * unit, 12 * unit, true);

  // An app or the browser covers the home screen below the status bar.
  if (scene.foreground) {
    const auto& front = *scene.foreground;
    const bool browser = front.kind == "browser";
    const std::uint32_t color = browser ? (scene.dark ? 0x1c1c1e : 0xffffff) : front.color;
    const double r = ((color >> 16) & 0xff) / 255.0, g = ((color >> 8) & 0xff) / 255.0, b = (color & 0xff) / 255.0;
    cairo_set_source_rgb(cr, r, g, b);
    cairo_rectangle(cr, 0, 40 * unit, w, h - 40 * unit);
    cairo_fill(cr);
    const double ink = (0.3 * r + 0.59 * g + 0.11 * b) > 0.5 ? 0.1 : 0.95;
    if (browser) {
      cairo_set_source_rgba(cr, 0.5, 0.5, 0.55, 0.25);
      rounded_rect(cr, 12 * unit, 48 * unit, w - 24 * unit, 30 * unit, 8 * unit);
      cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, ink, ink, ink);
    if (browser) text(cr, front.url, 22 * unit, 68 * unit, 12 * unit, false);
    text(cr, front.title, w / 2, h * 0.4, 24 * unit, true);
    if (!browser && !front.url.empty()) text(cr, front.url, w / 2, h * 0.4 + 30 * unit, 12 * unit, true);
  }
  // The pasteboard's text, in a strip above the bottom of the screen.
  if (!scene.pasteboard.empty()) {
    const double top = h - 150 * unit;
    cairo_set_source_rgba(cr, 0, 0, 0, 0.5);
    rounded_rect(cr, 12 * unit, top, w - 24 * unit, 18 * unit, 6 * unit);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    std::size_t cut = std::min<std::size_t>(48, scene.pasteboard.size());  // on a character boundary
    while (cut > 0 && cut < scene.pasteboard.size() && (static_cast<unsigned char>(scene.pasteboard[cut]) & 0xC0) == 0x80) --cut;
    const std::string shown = scene.pasteboard.substr(0, cut);
    text(cr, "Pasteboard: " + shown, 20 * unit, top + 13 * unit, 10 * unit, false);
  }

  if (scene.screen == Screen::AppSwitcher) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
    cairo_paint(cr);
    const double card_w = w * 0.55, card_h = h * 0.55;
    for (int i = 0; i < 2; ++i) {
      double x = w * 0.08 + i * card_w * 0.8, y = (h - card_h) / 2;
      cairo_set_source_rgb(cr, 0.92, 0.92, 0.95);
      rounded_rect(cr, x, y, card_w, card_h, 18 * unit);
      cairo_fill(cr);
      cairo_set_source_rgb(cr, 0.2, 0.2, 0.25);
      text(cr, kSystemApps[i], x + card_w / 2, y - 10 * unit, 13 * unit, true);
    }
  }
}

}  // namespace

namespace {
SurfacePtr surface_for(const FrameTarget& target) {
  return SurfacePtr(cairo_image_surface_create_for_data(target.pixels, CAIRO_FORMAT_ARGB32, static_cast<int>(target.width),
                                                        static_cast<int>(target.height), static_cast<int>(target.stride)),
                    &cairo_surface_destroy);
}
}  // namespace

void draw_scene(const Scene& scene, const std::string& device_name, double scale, const FrameTarget& target) {
  draw_background(scene, device_name, scale, target);
  draw_touch_marks(scene, scale, target);
}

void draw_background(const Scene& scene, const std::string& device_name, double scale, const FrameTarget& target) {
  SurfacePtr surface(cairo_image_surface_create_for_data(target.pixels, CAIRO_FORMAT_ARGB32,
                                                         static_cast<int>(target.width), static_cast<int>(target.height),
                                                         static_cast<int>(target.stride)),
                     &cairo_surface_destroy);
  ContextPtr context(cairo_create(surface.get()), &cairo_destroy);
  cairo_t* cr = context.get();
  const double W = target.width, H = target.height;
  const double unit = std::max(1.0, scale);

  // The content is drawn upright for the orientation: rotate the frame so that landscape
  // content runs along the long side.
  cairo_save(cr);
  double cw = W, ch = H;
  switch (scene.orientation) {
    case Orientation::Portrait: break;
    case Orientation::PortraitUpsideDown:
      cairo_translate(cr, W, H);
      cairo_rotate(cr, M_PI);
      break;
    case Orientation::LandscapeLeft:  // home button on the left: content turned clockwise
      cairo_translate(cr, W, 0);
      cairo_rotate(cr, M_PI / 2);
      cw = H, ch = W;
      break;
    case Orientation::LandscapeRight:
      cairo_translate(cr, 0, H);
      cairo_rotate(cr, -M_PI / 2);
      cw = H, ch = W;
      break;
  }
  draw_content(cr, scene, device_name, unit, cw, ch);
  cairo_restore(cr);
  cairo_surface_flush(surface.get());
}

void draw_touch_marks(const Scene& scene, double scale, const FrameTarget& target) {
  SurfacePtr surface = surface_for(target);
  ContextPtr context(cairo_create(surface.get()), &cairo_destroy);
  cairo_t* cr = context.get();
  const double W = target.width, H = target.height;
  const double unit = std::max(1.0, scale);
  // Touch marks sit where the finger touched the glass (portrait screen coordinates).
  const double radius = 22 * unit;
  cairo_set_line_width(cr, 3 * unit);
  for (const auto& mark : scene.recent) {
    cairo_set_source_rgba(cr, 1, 1, 1, 0.8);
    cairo_arc(cr, mark.x * W, mark.y * H, radius * 0.7, 0, 2 * M_PI);
    cairo_stroke(cr);
  }
  for (const auto& mark : scene.contacts) {
    cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
    cairo_arc(cr, mark.x * W, mark.y * H, radius, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 0.1, 0.5, 1.0, 0.9);
    cairo_arc(cr, mark.x * W, mark.y * H, radius, 0, 2 * M_PI);
    cairo_stroke(cr);
  }
  cairo_surface_flush(surface.get());
}

void draw_frame_stamp(std::uint16_t number, const FrameTarget& target) {
  const double block = target.width / 20.0;
  auto edge = [&](int i, std::uint32_t limit) {
    return std::min<std::uint32_t>(limit, static_cast<std::uint32_t>(std::lround(i * block)));
  };
  for (int row = 1; row <= 2; ++row) {
    for (int column = 1; column <= 16; ++column) {
      const bool bit = ((number >> (16 - column)) & 1) != (row == 2);
      const std::uint8_t value = bit ? 0xff : 0x00;
      for (std::uint32_t y = edge(row, target.height); y < edge(row + 1, target.height); ++y) {
        std::uint8_t* line = target.pixels + std::size_t{y} * target.stride;
        for (std::uint32_t x = edge(column, target.width); x < edge(column + 1, target.width); ++x) {
          line[4 * x] = line[4 * x + 1] = line[4 * x + 2] = value;
          line[4 * x + 3] = 0xff;
        }
      }
    }
  }
}

}  // namespace kelmora::platform::devicehost
