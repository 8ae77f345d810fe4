/*
 * Paints a scene into a pixel buffer owned by the caller, using cairo, and builds the element
 * lists of the system shell and of plain front pages. `draw_background` sets up rotation and scale
 * and then has `draw_content` lay everything out in upright points, back to front. Touch marks and
 * the frame stamp work in the buffer's own pixels instead and ignore the orientation. Icons and
 * cards are drawn from the same builders that `springboard_elements` returns, so picture and
 * frames agree as long as both get the same size. `touch_mark_rows` and `frame_stamp_rows` report
 * which rows the marks and the stamp can cover, and share their measurements with the drawing
 * code.
 */
#include "platform/devicehost/scene_renderer.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <string>

namespace kelmora::platform::devicehost {
namespace {

using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using ContextPtr = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// Only adds a closed path; the caller fills or strokes it. The new sub-path keeps cairo from
// joining the previous current point to the first arc. The radius should be at most half the
// shorter side, or the corners overlap.
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// `y` is the baseline, not the top. Centring goes by the inked width: with x = 100, a width of 40
// and a bearing of 2, the pen starts at 78 and the ink spans 80 to 120.
void text(cairo_t* cr, const std::string& s, double x, double y, double size, bool centered) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, s.c_str(), &ext);
  cairo_move_to(cr, centered ? x - ext.width / 2 - ext.x_bearing : x, y);
  cairo_show_text(cr, s.c_str());
}

struct SystemApp {
  const char* name;
  const char* bundle_id;
};
// The order here is the order on the home screen, and the grid position also decides an icon's
// colour.
const SystemApp kSystemApps[] = {{"Settings", "com.apple.Preferences"}, {"Safari", "com.apple.mobilesafari"},
                                 {"Photos", "com.apple.mobileslideshow"}, {"Camera", "com.apple.camera"},
                                 {"Maps", "com.apple.Maps"},               {"Clock", "com.apple.mobiletimer"},
                                 {"Notes", "com.apple.mobilenotes"},       {"Files", "com.apple.DocumentsApp"}};
const SystemApp kAndroidSystemApps[] = {{"Settings", "com.android.settings"},   {"Chrome", "com.android.chrome"},
                                        {"Photos", "com.google.android.apps.photos"}, {"Camera", "com.android.camera2"},
                                        {"Maps", "com.google.android.apps.maps"}, {"Clock", "com.google.android.deskclock"},
                                        {"Contacts", "com.android.contacts"},     {"Files", "com.android.documentsui"}};

// Shared by home icons and switcher cards. The bundle id serves as identifier and launch target,
// and the caller may replace the id.
Element launcher(const std::string& name, const std::string& bundle_id, Rect frame) {
  Element e;
  e.id = "icon:" + bundle_id;
  e.role = "AXButton";
  e.label = name;
  e.identifier = bundle_id;
  e.frame = frame;
  e.actions.push_back({.kind = ElementAction::Kind::Launch, .bundle_id = bundle_id});
  return e;
}

// The system apps, then the installed apps, in a grid of four columns (six in landscape).
std::vector<Element> home_icons(const Scene& scene, double w, double h) {
  std::vector<AppIcon> apps;
  for (const auto& app : scene.android ? std::span<const SystemApp>(kAndroidSystemApps) : std::span<const SystemApp>(kSystemApps))
    apps.push_back({app.name, app.bundle_id});
  apps.insert(apps.end(), scene.installed_apps.begin(), scene.installed_apps.end());
  const int columns = w > h ? 6 : 4;
  const double cell = w / columns;
  // With w = 400 in portrait a cell is 100 wide, and 62 is capped to 60. Icon 5 then falls in
  // column 1 of row 1: centre x = 150, top = 60 + 90 = 150, frame {120, 150, 60, 80}.
  const double icon = std::min(cell * 0.62, 60.0);
  std::vector<Element> out;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const double cx = cell * (static_cast<double>(i % columns) + 0.5);
    const double top = 60 + (icon + 30) * static_cast<double>(i / columns);
    // The frame is 20 taller than the icon, so the name underneath belongs to the touch area.
    // Drawing takes the frame's width as the icon's side.
    out.push_back(launcher(apps[i].name, apps[i].bundle_id, {cx - icon / 2, top, icon, icon + 20}));
  }
  return out;
}

// One card per running app, each partly over the one before.
std::vector<Element> switcher_cards(const Scene& scene, double w, double h) {
  std::vector<Element> out;
  // With w = 400 a card is 220 wide and the next starts 176 further on: x = 32, 208, 384.
  // Neighbours overlap by 44, and later cards run off the right edge.
  const double card_w = w * 0.55, card_h = h * 0.55;
  for (std::size_t i = 0; i < scene.running_apps.size(); ++i) {
    const auto& app = scene.running_apps[i];
    Element card = launcher(app.name, app.bundle_id,
                            {w * 0.08 + static_cast<double>(i) * card_w * 0.8, (h - card_h) / 2, card_w, card_h});
    // Replaces the `icon:` id, so a card and a home icon of the same app have different ids.
    card.id = "card:" + app.bundle_id;
    out.push_back(std::move(card));
  }
  // The placeholder has no launch action, and its text role is how `draw_content` tells it from a
  // card.
  if (out.empty()) {
    Element none;
    none.id = "no-recent-apps";
    none.role = "AXStaticText";
    none.label = "No Recent Apps";
    none.frame = {0, h / 2 - 20, w, 30};
    out.push_back(std::move(none));
  }
  return out;
}

void set_rgb(cairo_t* cr, std::uint32_t color, double alpha = 1) {
  cairo_set_source_rgba(cr, ((color >> 16) & 0xff) / 255.0, ((color >> 8) & 0xff) / 255.0, (color & 0xff) / 255.0,
                        alpha);
}

// The weights add up to 1, so the result lies between 0 and 1. The button blue 0x2f6fe0 comes to
// about 0.41, which is below the 0.5 limit and so gets light ink.
double luminance(std::uint32_t color) {
  return (0.3 * ((color >> 16) & 0xff) + 0.59 * ((color >> 8) & 0xff) + 0.11 * (color & 0xff)) / 255.0;
}

// Dark text on light colours, light text on dark ones.
std::uint32_t ink_for(std::uint32_t fill) { return luminance(fill) > 0.5 ? 0x1a1a1f : 0xf2f2f2; }

// `s` inside the rectangle, clipped to it: vertically centred, left-aligned or centred.
void text_in(cairo_t* cr, const std::string& s, const Rect& r, double size, bool centered, double inset = 8) {
  if (s.empty() || r.width <= 0 || r.height <= 0) return;
  // A cairo clip can only shrink until it is restored. Without the save and restore, later drawing
  // would stay confined to this rectangle.
  cairo_save(cr);
  cairo_rectangle(cr, r.x, r.y, r.width, r.height);
  cairo_clip(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, s.c_str(), &ext);
  const double x = centered ? r.x + (r.width - ext.width) / 2 - ext.x_bearing : r.x + inset;
  // The vertical bearing is negative for ink above the baseline. In a box 40 high at y = 0, ink 10
  // high with a bearing of -10 gets its baseline at 15 + 10 = 25 and spans 15 to 25.
  const double y = r.y + (r.height - ext.height) / 2 - ext.y_bearing;
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, s.c_str());
  cairo_restore(cr);
}

bool has_role(const Element& e, std::initializer_list<const char*> roles) {
  for (const char* role : roles)
    if (e.role == role) return true;
  return false;
}

// One element of an app's screen and its children, over the screen's background colour.
void draw_element(cairo_t* cr, const Element& e, std::uint32_t background, double height) {
  // Leaves out the whole subtree, in line with `hit_test`.
  if (e.hidden) return;
  const Rect& r = e.frame;
  // Gates only this element's own drawing. Children have independent frames, so they are visited
  // even when the parent is out of view or empty.
  const bool on_screen = r.y < height && r.y + r.height > kStatusBarHeight;
  if (on_screen && r.width > 0 && r.height > 0) {
    // The font follows the height within limits: a height of 30 gives 13.5, and 44 would give 19.8
    // but is held at 17.
    const double size = std::clamp(r.height * 0.45, 8.0, 17.0);
    const std::string label = e.label.value_or(e.title.value_or(""));
    // A quarter of the shorter side at most, which keeps the corner arcs of small elements from
    // overlapping.
    const double radius = std::min(8.0, std::min(r.width, r.height) / 4);
    cairo_set_line_width(cr, 1.5);
    // The role is tested before the web view, so an element with a web view and a button role is
    // drawn as a button.
    if (has_role(e, {"AXButton", "AXLink", "AXCell", "AXMenuItem", "AXTab"})) {
      const bool cell = e.role == "AXCell";
      std::uint32_t fill = e.color.value_or(cell ? (e.selected ? 0xd0e0ff : 0xf4f4f8) : 0x2f6fe0);
      // Being disabled overrides even an explicit colour.
      if (!e.enabled) fill = 0xb4b4bc;
      set_rgb(cr, fill);
      rounded_rect(cr, r.x, r.y, r.width, r.height, cell ? 2 : radius);
      cairo_fill(cr);
      if (cell) {
        set_rgb(cr, 0xc8c8d0);
        cairo_rectangle(cr, r.x, r.y + r.height - 1, r.width, 1);
        cairo_fill(cr);
      }
      set_rgb(cr, e.enabled ? ink_for(fill) : 0x6e6e76);
      text_in(cr, label, r, size, !cell, 16);
      // The value takes the right half, less a margin of 12: in a cell 360 wide at x = 0 it may
      // use 180 to 348.
      if (cell && e.value) text_in(cr, *e.value, {r.x + r.width / 2, r.y, r.width / 2 - 12, r.height}, size * 0.9, false);
    } else if (is_text_field(e)) {
      set_rgb(cr, e.color.value_or(0xffffff));
      rounded_rect(cr, r.x, r.y, r.width, r.height, radius);
      // Keeps the path so that the stroke below can outline the same shape.
      cairo_fill_preserve(cr);
      set_rgb(cr, e.focused ? 0x2f6fe0 : 0x9a9aa4);
      cairo_set_line_width(cr, e.focused ? 3 : 1.5);
      cairo_stroke(cr);
      // The same text the accessibility node reports, so secure fields draw bullets.
      const auto shown = shown_value(e);
      const bool has_text = shown && !shown->empty();
      if (has_text) {
        set_rgb(cr, e.enabled ? 0x1a1a1f : 0x8a8a92);
        text_in(cr, *shown, r, size, false);
      } else if (e.placeholder) {
        set_rgb(cr, 0xa0a0a8);
        text_in(cr, *e.placeholder, r, size, false);
      }
      if (e.focused && e.enabled) {
        // The caret, after the last typed character (at the start of an empty field).
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, size);
        cairo_text_extents_t ext{};
        if (has_text) cairo_text_extents(cr, shown->c_str(), &ext);
        // The 8 is the default inset of `text_in`, and the two must stay equal for the caret to
        // follow the text. An empty field leaves the advance at 0. The minimum keeps the caret
        // inside the field when the text is too long.
        const double x = std::min(r.x + 8 + ext.x_advance + 1, r.x + r.width - 4);
        set_rgb(cr, 0x2f6fe0);
        cairo_rectangle(cr, x, r.y + (r.height - size * 1.2) / 2, 2, size * 1.2);
        cairo_fill(cr);
      }
    } else if (e.role == "AXSwitch" || e.role == "AXCheckBox") {
      set_rgb(cr, ink_for(background), 0.35);
      rounded_rect(cr, r.x, r.y, r.width, r.height, radius);
      cairo_stroke(cr);
      // A switch 44 high gets a track of 31 by 49.6, placed 8 from the right edge.
      const double track_h = std::min(r.height - 8, 31.0), track_w = track_h * 1.6;
      const double tx = r.x + r.width - track_w - 8, ty = r.y + (r.height - track_h) / 2;
      set_rgb(cr, !e.enabled ? 0xc8c8cc : is_on(e) ? 0x34c759 : 0x8e8e93);
      rounded_rect(cr, tx, ty, track_w, track_h, track_h / 2);
      cairo_fill(cr);
      set_rgb(cr, 0xffffff);
      // The knob's centre sits half a track height from the end it rests at, and its radius is 2
      // smaller to leave a rim.
      cairo_arc(cr, is_on(e) ? tx + track_w - track_h / 2 : tx + track_h / 2, ty + track_h / 2, track_h / 2 - 2, 0, 2 * M_PI);
      cairo_fill(cr);
      set_rgb(cr, ink_for(background));
      // The 16 covers the margin right of the track and an equal gap before it, so the label is
      // clipped short of the switch.
      text_in(cr, label, {r.x, r.y, r.width - track_w - 16, r.height}, size, false);
    } else if (e.web_view) {
      // A page: white, framed, its title and address at the top.
      set_rgb(cr, e.color.value_or(0xffffff));
      cairo_rectangle(cr, r.x, r.y, r.width, r.height);
      cairo_fill_preserve(cr);
      set_rgb(cr, 0x9a9aa4);
      cairo_set_line_width(cr, 1);
      cairo_stroke(cr);
      set_rgb(cr, 0x1a1a1f);
      text_in(cr, e.web_view->title, {r.x, r.y + 4, r.width, std::min(r.height, 28.0)}, 15, false);
      set_rgb(cr, 0x6e6e76);
      // On a page less than 30 high the box height becomes 0 and `text_in` draws no address.
      text_in(cr, e.web_view->url, {r.x, r.y + 30, r.width, std::min(std::max(r.height - 30, 0.0), 18.0)}, 11, false);
    } else if (e.role == "AXImage") {
      set_rgb(cr, e.color.value_or(0x8e8e93));
      rounded_rect(cr, r.x, r.y, r.width, r.height, radius);
      cairo_fill(cr);
      set_rgb(cr, ink_for(e.color.value_or(0x8e8e93)));
      text_in(cr, label, r, size, true);
    } else {
      // Text, groups, scroll areas and other containers: an outline and the label.
      if (e.color) {
        set_rgb(cr, *e.color);
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        cairo_fill(cr);
      }
      // Ink is chosen against what really lies beneath: the element's own colour if it has one,
      // else the inherited background.
      const std::uint32_t under = e.color.value_or(background);
      set_rgb(cr, ink_for(under), 0.3);
      cairo_set_line_width(cr, 1);
      // The half-point shift centres the line on pixels, so at scale 1 a frame with whole
      // coordinates gets a crisp outline.
      cairo_rectangle(cr, r.x + 0.5, r.y + 0.5, r.width - 1, r.height - 1);
      cairo_stroke(cr);
      set_rgb(cr, ink_for(under), e.enabled ? 1 : 0.5);
      const bool text = e.role == "AXStaticText" || e.role == "AXHeading";
      std::string shown = label;
      // A label `Total` with value `5` reads `Total: 5`; without a label just `5`. Other
      // containers show the label alone.
      if (text && e.value && !e.value->empty()) shown = shown.empty() ? *e.value : shown + ": " + *e.value;
      if (text) text_in(cr, shown, r, size, false);
      else text_in(cr, shown, {r.x, r.y, r.width, std::min(r.height, 20.0)}, 11, false, 4);
    }
  }
  // Children come after their parent and in list order, so later ones cover earlier ones, which
  // `hit_test` relies on.
  for (const auto& child : e.children) draw_element(cr, child, e.color.value_or(background), height);
}

// Lays out the content in a (w, h) box of points in the orientation's upright frame.
void draw_content(cairo_t* cr, const Scene& scene, const std::string& device_name, double w, double h) {
  // Wallpaper.
  cairo_pattern_t* wallpaper = cairo_pattern_create_linear(0, 0, w, h);
  const double shade = scene.dark ? 0.35 : 1.0;
  cairo_pattern_add_color_stop_rgb(wallpaper, 0, 0.10 * shade, 0.20 * shade, 0.45 * shade);
  cairo_pattern_add_color_stop_rgb(wallpaper, 1, 0.35 * shade, 0.10 * shade, 0.40 * shade);
  cairo_set_source(cr, wallpaper);
  cairo_paint(cr);
  // The context holds its own reference to the pattern, so this releases only ours.
  cairo_pattern_destroy(wallpaper);

  // Status bar.
  cairo_set_source_rgb(cr, 1, 1, 1);
  text(cr, "9:41", 16, 30, 15, false);
  cairo_rectangle(cr, w - 44, 18, 26, 12);
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);
  cairo_rectangle(cr, w - 42, 20, 18, 8);
  cairo_fill(cr);

  // Home screen (also under the app switcher).
  {
    const auto icons = home_icons(scene, w, h);
    for (std::size_t i = 0; i < icons.size(); ++i) {
      const Rect& r = icons[i].frame;
      const double icon = r.width;
      double hue = static_cast<double>(i % 8) / 8.0;
      cairo_set_source_rgb(cr, 0.3 + 0.6 * hue, 0.8 - 0.5 * hue, 0.5 + 0.4 * std::sin(hue * 6));
      rounded_rect(cr, r.x, r.y, icon, icon, icon * 0.22);
      cairo_fill(cr);
      cairo_set_source_rgb(cr, 1, 1, 1);
      text(cr, *icons[i].label, r.x + icon / 2, r.y + icon + 14, 10, true);
    }
  }
  // The typed text, the crown value and the device name are painted before the foreground, so an
  // app or browser in front covers them.
  if (!scene.typed.empty()) {
    cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
    rounded_rect(cr, 16, h - 110, w - 32, 36, 10);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.15);
    text(cr, scene.typed, 28, h - 86, 16, false);
  }
  if (scene.crown != 0) {
    cairo_set_source_rgba(cr, 1, 1, 1, 0.8);
    // Rounds to hundredths and then cuts the text to six characters: 1.23456 becomes 1.23, printed
    // as `1.230000` and shown as `1.2300`.
    text(cr, "Crown " + std::to_string(static_cast<long>(std::lround(scene.crown * 100)) / 100.0).substr(0, 6), w / 2,
         h - 60, 12, true);
  }
  cairo_set_source_rgba(cr, 1, 1, 1, 0.6);
  text(cr, device_name, w / 2, h - 40, 12, true);

  // An app or the browser covers the home screen below the status bar.
  if (scene.foreground) {
    const auto& front = *scene.foreground;
    const bool browser = front.kind == "browser";
    // The browser follows the light or dark appearance and ignores the foreground's colour.
    const std::uint32_t color = browser ? (scene.dark ? 0x1c1c1e : 0xffffff) : front.color;
    set_rgb(cr, color);
    cairo_rectangle(cr, 0, kStatusBarHeight, w, h - kStatusBarHeight);
    cairo_fill(cr);
    if (front.has_screens) {
      for (const auto& element : front.elements) draw_element(cr, element, color, h);
    } else {
      const double ink = luminance(color) > 0.5 ? 0.1 : 0.95;
      // The address bar here and the title and URL positions below are repeated as frames in
      // `front_page_elements`; change both together.
      if (browser) {
        cairo_set_source_rgba(cr, 0.5, 0.5, 0.55, 0.25);
        rounded_rect(cr, 12, 48, w - 24, 30, 8);
        cairo_fill(cr);
      }
      cairo_set_source_rgb(cr, ink, ink, ink);
      if (browser) text(cr, front.url, 22, 68, 12, false);
      text(cr, front.title, w / 2, h * 0.4, 24, true);
      if (!browser && !front.url.empty()) text(cr, front.url, w / 2, h * 0.4 + 30, 12, true);
    }
  }
  // The pasteboard's text, in a strip above the bottom of the screen.
  if (!scene.pasteboard.empty()) {
    const double top = h - 150;
    cairo_set_source_rgba(cr, 0, 0, 0, 0.5);
    rounded_rect(cr, 12, top, w - 24, 18, 6);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    // The limit is 48 bytes, not characters. If a two-byte character starts at byte 47, the cut
    // moves from 48 back to 47. Half a character would be invalid UTF-8, which puts a cairo
    // context into an error state where further drawing does nothing.
    std::size_t cut = std::min<std::size_t>(48, scene.pasteboard.size());  // on a character boundary
    while (cut > 0 && cut < scene.pasteboard.size() && (static_cast<unsigned char>(scene.pasteboard[cut]) & 0xC0) == 0x80) --cut;
    const std::string shown = scene.pasteboard.substr(0, cut);
    text(cr, "Pasteboard: " + shown, 20, top + 13, 10, false);
  }

  // Drawn last, so the veil dims everything before it, including the status bar and the app in
  // front.
  if (scene.screen == Screen::AppSwitcher) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
    cairo_paint(cr);
    for (const auto& card : switcher_cards(scene, w, h)) {
      const Rect& r = card.frame;
      if (card.role != "AXButton") {
        cairo_set_source_rgb(cr, 0.92, 0.92, 0.95);
        text(cr, *card.label, w / 2, h / 2, 15, true);
        continue;
      }
      cairo_set_source_rgb(cr, 0.92, 0.92, 0.95);
      rounded_rect(cr, r.x, r.y, r.width, r.height, 18);
      cairo_fill(cr);
      cairo_set_source_rgb(cr, 0.2, 0.2, 0.25);
      text(cr, *card.label, r.x + r.width / 2, r.y + r.height / 2, 15, true);
    }
  }
}

}  // namespace

namespace {
// The surface borrows the pixels without copying, so the buffer must outlive it. The stride has to
// be one that cairo accepts for this width.
SurfacePtr surface_for(const FrameTarget& target) {
  return SurfacePtr(cairo_image_surface_create_for_data(target.pixels, CAIRO_FORMAT_ARGB32, static_cast<int>(target.width),
                                                        static_cast<int>(target.height), static_cast<int>(target.stride)),
                    &cairo_surface_destroy);
}
}  // namespace

// `w` and `h` are upright points as `draw_content` gets them, already swapped for landscape and
// divided by the scale.
std::vector<Element> springboard_elements(const Scene& scene, double w, double h) {
  return scene.screen == Screen::AppSwitcher ? switcher_cards(scene, w, h) : home_icons(scene, w, h);
}

std::vector<Element> front_page_elements(const Scene::Foreground& front, double w, double h) {
  std::vector<Element> out;
  if (front.kind == "browser") {
    Element address;
    address.id = "address";
    address.role = "AXTextField";
    address.label = "Address";
    address.value = front.url;
    address.frame = {12, 48, w - 24, 30};
    out.push_back(std::move(address));
  }
  Element title;
  title.id = "title";
  title.role = "AXStaticText";
  title.label = front.title;
  // Surrounds the title's baseline at 0.4 of the height: for h = 800 the baseline is 320 and the
  // frame spans 294 to 328.
  title.frame = {16, h * 0.4 - 26, w - 32, 34};
  out.push_back(std::move(title));
  if (front.kind != "browser" && !front.url.empty()) {
    Element url;
    url.id = "url";
    url.role = "AXStaticText";
    url.label = front.url;
    url.frame = {16, h * 0.4 + 16, w - 32, 20};
    out.push_back(std::move(url));
  }
  return out;
}

// The background repaints the whole frame, so the marks have to come second.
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
  // A scale below 1 counts as 1, here and for the touch marks.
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
      // Maps a content point (x, y) to (W - y, x): the content's top-left corner lands at the
      // buffer's top right, and its rows run downwards.
      cairo_translate(cr, W, 0);
      cairo_rotate(cr, M_PI / 2);
      cw = H, ch = W;
      break;
    case Orientation::LandscapeRight:
      // Maps (x, y) to (y, H - x): the content's top-left corner lands at the buffer's bottom
      // left, and its rows run upwards.
      cairo_translate(cr, 0, H);
      cairo_rotate(cr, -M_PI / 2);
      cw = H, ch = W;
      break;
  }
  // From here on units are points: a buffer 1200 wide at scale 3 is laid out as 400.
  cairo_scale(cr, unit, unit);
  draw_content(cr, scene, device_name, cw / unit, ch / unit);
  cairo_restore(cr);
  // Makes cairo finish pending drawing before anyone reads or writes the pixels directly, as
  // `draw_frame_stamp` does.
  cairo_surface_flush(surface.get());
}

namespace {

// Used both for drawing the marks and for working out their rows, so a change here keeps the two
// in step.
double touch_mark_radius(double unit) { return 22 * unit; }
double touch_mark_line(double unit) { return 3 * unit; }

}  // namespace

void draw_touch_marks(const Scene& scene, double scale, const FrameTarget& target) {
  SurfacePtr surface = surface_for(target);
  ContextPtr context(cairo_create(surface.get()), &cairo_destroy);
  cairo_t* cr = context.get();
  const double W = target.width, H = target.height;
  const double unit = std::max(1.0, scale);
  // Touch marks sit where the finger touched the glass (portrait screen coordinates).
  const double radius = touch_mark_radius(unit);
  cairo_set_line_width(cr, touch_mark_line(unit));
  for (const auto& mark : scene.recent) {
    cairo_set_source_rgba(cr, 1, 1, 1, 0.8);
    cairo_arc(cr, mark.x * W, mark.y * H, radius * 0.7, 0, 2 * M_PI);
    cairo_stroke(cr);
  }
  // Live contacts are filled discs drawn over the smaller rings of ended touches.
  for (const auto& mark : scene.contacts) {
    cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
    cairo_arc(cr, mark.x * W, mark.y * H, radius, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 0.1, 0.5, 1.0, 0.9);
    // The fill used up the path, so the circle is added again for its outline.
    cairo_arc(cr, mark.x * W, mark.y * H, radius, 0, 2 * M_PI);
    cairo_stroke(cr);
  }
  cairo_surface_flush(surface.get());
}

// Returns one half-open range [first, last) per mark, recent ones first. Ranges may overlap and
// are neither sorted nor merged.
std::vector<std::pair<std::uint32_t, std::uint32_t>> touch_mark_rows(const Scene& scene, double scale,
                                                                     std::uint32_t height) {
  const double unit = std::max(1.0, scale);
  // The widest mark with its whole stroke, and a pixel of edge smoothing on either side.
  const double reach = touch_mark_radius(unit) + touch_mark_line(unit) + 2;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
  auto add = [&](double y) {
    const double centre = y * height;
    // A position that is not finite has no usable row number, so the whole height is reported.
    if (!std::isfinite(centre)) {
      rows.emplace_back(0, height);
      return;
    }
    // Clamped while still a double, since converting a negative value to unsigned is undefined. At
    // scale 1 the reach is 27, so a mark at the middle of 800 rows gives 373 to 428.
    const double first = std::clamp(std::floor(centre - reach), 0.0, double(height));
    const double last = std::clamp(std::ceil(centre + reach) + 1, 0.0, double(height));
    // A mark wholly outside the frame leaves an empty range, which is dropped.
    if (first < last) rows.emplace_back(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last));
  };
  for (const auto& mark : scene.recent) add(mark.y);
  for (const auto& mark : scene.contacts) add(mark.y);
  return rows;
}

namespace {

// The grid edge `i` of the frame stamp, at most `limit`.
std::uint32_t stamp_edge(const FrameTarget& target, int i, std::uint32_t limit) {
  // Rows and columns both use a twentieth of the width, so cells are about square. Each edge is
  // rounded from the origin, so errors do not add up and neighbours share an edge: width 390 gives
  // 20, 39, 59.
  return std::min<std::uint32_t>(limit, static_cast<std::uint32_t>(std::lround(i * (target.width / 20.0))));
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> frame_stamp_rows(const FrameTarget& target) {
  // Edges 1 to 3 enclose the two rows of cells; the end row is exclusive.
  return {stamp_edge(target, 1, target.height), stamp_edge(target, 3, target.height)};
}

void draw_frame_stamp(std::uint16_t number, const FrameTarget& target) {
  auto edge = [&](int i, std::uint32_t limit) { return stamp_edge(target, i, limit); };
  for (int row = 1; row <= 2; ++row) {
    for (int column = 1; column <= 16; ++column) {
      // The highest bit is in column 1, and the second row is the inverse of the first. For number
      // 5, columns 14 and 16 are white in the first row and black in the second.
      const bool bit = ((number >> (16 - column)) & 1) != (row == 2);
      const std::uint8_t value = bit ? 0xff : 0x00;
      for (std::uint32_t y = edge(row, target.height); y < edge(row + 1, target.height); ++y) {
        // Widened first, so the offset is computed in `size_t`.
        std::uint8_t* line = target.pixels + std::size_t{y} * target.stride;
        for (std::uint32_t x = edge(column, target.width); x < edge(column + 1, target.width); ++x) {
          // The three colour bytes are equal, so their order does not matter; the fourth makes the
          // pixel opaque.
          line[4 * x] = line[4 * x + 1] = line[4 * x + 2] = value;
          line[4 * x + 3] = 0xff;
        }
      }
    }
  }
}

}  // namespace kelmora::platform::devicehost
