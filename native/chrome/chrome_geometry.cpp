// Button placement, the full frame and the device chrome profile.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include "native/chrome/chrome_renderer.hpp"
#include "native/chrome/chrome_values.hpp"
#include "text/ascii.hpp"

namespace kelmora::native::chrome {
namespace {

// Bounding box of both rectangles, including any gap between them. {0, 0, 100, 200} and {-4, 50,
// 4, 30} give {-4, 0, 104, 200}: a negative origin widens the result instead of being cut off.
Rect unite(const Rect& a, const Rect& b) {
  const double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const double x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

// Rounds outward: the origin goes down and the far edge goes up, so the result still covers r.
// {-2.5, 0, 10, 5.2} becomes {-3, 0, 11, 6}; rounding the width alone would lose part of the right
// edge.
Rect integral(const Rect& r) {
  const double x0 = std::floor(r.x), y0 = std::floor(r.y);
  return {x0, y0, std::ceil(r.x + r.width) - x0, std::ceil(r.y + r.height) - y0};
}

// The reference points into info.json, or at dict_at's shared empty object, so info must outlive
// it.
const nlohmann::json& sizing(const ChromeInfo& info) { return dict_at(dict_at(info.json, "images"), "sizing"); }
double stand_height(const ChromeInfo& info) { return number_at(dict_at(dict_at(info.json, "images"), "stand"), "height"); }

// Both sides are zero when the mask page cannot be opened, so a caller has to check for a positive
// size before it relies on the mask.
Size mask_size(const ChromeInfo& info) { return PDFPageSizeAtPath(screenMaskPathForChromeInfo(info)); }

}  // namespace

// Returns copies in metadata order. Entries that are not objects are dropped here, which lets the
// loops below read keys without checking the type again.
std::vector<nlohmann::json> chromeInputs(const ChromeInfo& info) {
  std::vector<nlohmann::json> inputs;
  if (!info.json.is_object()) return inputs;
  auto found = info.json.find("inputs");
  if (found == info.json.end() || !found->is_array()) return inputs;
  for (const auto& input : *found)
    if (input.is_object()) inputs.push_back(input);
  return inputs;
}

// Places a button of size a against a chrome of size c. Only the offsets are multiplied by scale;
// a and c must already be in chrome units, and a passes through unchanged as the size of the
// result.
Rect inputFrameForInput(const nlohmann::json& input, Size a, Size c, double scale, std::string_view offset_name) {
  const auto& offsets = dict_at(input, "offsets");
  // The requested state is tried first, then its counterpart, then offset_name itself, so a button
  // that defines just one of the two states gets the same place in both.
  auto pick = [&](std::string_view first, std::string_view second) -> const nlohmann::json& {
    for (auto key : {first, second, offset_name}) {
      auto found = offsets.find(key);
      if (found != offsets.end() && found->is_object()) return *found;
    }
    return dict_at(offsets, "");
  };
  const auto& normal = pick("normal", "rollover");
  const auto& rollover = pick("rollover", "normal");
  // A name other than "rollover" selects the normal point, even though pick may have found that
  // point under offset_name.
  const auto& point = offset_name == "rollover" ? rollover : normal;
  // A scale below 1 counts as 1 here, so offsets are never shrunk.
  const double s = std::max(1.0, scale);
  const double px = number_at(point, "x") * s, py = number_at(point, "y") * s;
  const std::string anchor = text_at(input, "anchor"), align = text_at(input, "align");
  double x = 0, y = 0;
  // Side anchors measure from the chrome's outer edge. On the left the asset's right edge lands on
  // px: with a width of 10 and px of 3 it spans -7 to 3, leaving 3 units over the chrome. On the
  // right its left edge starts at c.width + px.
  if (anchor == "left" || anchor == "right") {
    x = anchor == "left" ? px - a.width : px + c.width;
    y = align == "center" ? py + (c.height - a.height) / 2 : align == "trailing" ? py + c.height - a.height : py;
  } else if (anchor == "top" || anchor == "bottom") {
    // Same idea turned by 90 degrees: anchor decides y outside the chrome, and align slides the
    // button along the width, starting at px when align is neither "center" nor "trailing".
    x = align == "trailing" ? px + c.width - a.width : align == "center" ? px + c.width / 2 - a.width / 2 : px;
    y = anchor == "top" ? py - a.height : py + c.height;
  } else {
    // Without a known anchor the button lies inside the chrome, with y measured from the top. Here
    // the default alignment centres the asset on px instead of starting it there.
    x = align == "center" ? px + (c.width - a.width) / 2 : align == "trailing" ? px + c.width - a.width : px - a.width / 2;
    y = py;
  }
  return {x, y, a.width, a.height};
}

// Factor from metadata offsets to chrome units, 1 for anything but a watch. It is the screen scale
// times the fit of the screen into the body, the chrome without its edges and stand. Scale 2 with
// a 400x480 screen in a 500x600 body gives 2 * 0.8 = 1.6.
double inputCoordinateScaleForChromeInfo(const ChromeInfo& info, Size c) {
  if (!isWatchProfile(info.plist)) return 1;
  const double s = std::max(1.0, number_at(info.plist, "mainScreenScale"));
  const auto& sz = sizing(info);
  const double bw = c.width - number_at(sz, "leftWidth") - number_at(sz, "rightWidth");
  const double bh = c.height - stand_height(info) - number_at(sz, "topHeight") - number_at(sz, "bottomHeight");
  const double mw = number_at(info.plist, "mainScreenWidth"), mh = number_at(info.plist, "mainScreenHeight");
  // A missing or zero dimension would make the ratios below meaningless, so the plain screen scale
  // is used.
  if (bw <= 0 || bh <= 0 || mw <= 0 || mh <= 0) return s;
  // The tighter axis decides, and the fit is capped at 1, so a screen larger than the body does
  // not raise the factor above s.
  const double f = std::min(mw / bw, mh / bh);
  return std::isfinite(f) && f > 0 ? s * std::min(f, 1.0) : s;
}

// The coordinate scale can drop below 1 when the screen is much smaller than the body; artwork is
// kept at its page size or larger.
double inputAssetScaleForChromeInfo(const ChromeInfo& info, Size c) {
  return std::max(1.0, inputCoordinateScaleForChromeInfo(info, c));
}

// Moves watch buttons down by half of the body height the display leaves free: a body of 300 and a
// display of 260 give 20. A display taller than the body gives 0, not an upward shift.
double inputVerticalAdjustmentForChromeInfo(const ChromeInfo& info, Size c) {
  if (!isWatchProfile(info.plist)) return 0;
  const Size mask = mask_size(info);
  // The mask page is preferred as display height. The fallback is the raw profile height, since
  // screenSizeForChromeInfo does not divide by the scale for a watch.
  const double d = mask.width > 0 && mask.height > 0
                       ? mask.height
                       : screenSizeForChromeInfo(info, number_at(info.plist, "mainScreenScale")).height;
  const auto& sz = sizing(info);
  const double body = c.height - stand_height(info) - number_at(sz, "topHeight") - number_at(sz, "bottomHeight");
  if (body > 0 && d > 0) return std::max(0.0, (body - std::min(d, body)) / 2);
  return 0;
}

// Pulls just one kind of button inwards by the image padding: a watch's right-anchored
// "side-button", and only if the composite shows a black screen area of the expected size. Other
// inputs get 0.
double inputHorizontalAdjustmentForInput(const nlohmann::json& input, const ChromeInfo& info, Size) {
  if (!isWatchProfile(info.plist)) return 0;
  const double p = std::max(0.0, number_at(dict_at(dict_at(info.json, "images"), "padding"), "width"));
  if (p <= 0) return 0;
  if (text_at(input, "anchor") != "right" || isDigitalCrownInput(input) || text_at(input, "name") != "side-button")
    return 0;
  if (blackScreenBoundsForChromeInfo(info, mask_size(info)).empty()) return 0;
  return -p;
}

bool isDigitalCrownInput(const nlohmann::json& input) {
  return text_at(input, "type") == "crown" || text_at(input, "name") == "digital-crown";
}

// An onTop flag can only switch this on. A false or zero value falls through, so a watch crown is
// still drawn on top.
bool inputShouldDrawOnTop(const nlohmann::json& input, const ChromeInfo& info) {
  auto found = input.find("onTop");
  if (found != input.end() && (found->is_boolean() || found->is_number())) {
    if (found->is_boolean() ? found->get<bool>() : found->get<double>() != 0) return true;
  }
  return isWatchProfile(info.plist) && isDigitalCrownInput(input);
}

// A zero size means there is nothing to draw: either no image is named or its PDF cannot be
// opened. fullFrameForChromeInfo and button_profiles both skip such inputs.
Size inputAssetSize(const nlohmann::json& input, const ChromeInfo& info, Size c) {
  const std::string image = text_at(input, "image");
  if (image.empty()) return {};
  const Size page = PDFPageSizeAtPath(resolvedChromeAssetPathForName(image, info.chrome_path));
  const double s = std::max(1.0, inputAssetScaleForChromeInfo(info, c));
  return {page.width * s, page.height * s};
}

// asset should come from inputAssetSize with the same c, so that size and offsets belong to the
// same chrome. The watch adjustments are added after anchoring and therefore shift the normal and
// rollover frames equally.
Rect rendererInputFrame(const nlohmann::json& input, const ChromeInfo& info, Size c, Size asset,
                        std::string_view offset_name) {
  Rect frame = inputFrameForInput(input, asset, c, inputCoordinateScaleForChromeInfo(info, c), offset_name);
  frame.x += inputHorizontalAdjustmentForInput(input, info, c);
  frame.y += inputVerticalAdjustmentForChromeInfo(info, c);
  return frame;
}

// Matches by lower-cased name after removing a file extension, so "Side-Button.pdf" finds
// "side-button". A leading dot, or a dot followed by a slash, is not taken as an extension. The
// first match wins, and the error quotes the name as it was passed in.
ChromeResult<nlohmann::json> inputNamed(std::string_view name, const ChromeInfo& info) {
  std::string wanted(name);
  const auto dot = wanted.rfind('.');
  if (dot != std::string::npos && dot > 0 && wanted.find('/', dot) == std::string::npos) wanted.erase(dot);
  wanted = text::ascii_lower(wanted);
  for (const auto& input : chromeInputs(info))
    if (text::ascii_lower(text_at(input, "name")) == wanted) return input;
  return ChromeFailure(chrome_error(15, fmt::format("The device chrome did not expose a button named `{}`.", name)));
}

// Smallest frame around chrome and buttons, in chrome coordinates. Its origin is negative where
// something sticks out on the left or top, and profileForChromeInfo subtracts that origin from the
// positions it reports.
Rect fullFrameForChromeInfo(const ChromeInfo& info, Size c) {
  const bool watch = isWatchProfile(info.plist);
  Rect frame{0, 0, c.width, c.height};
  if (watch) {
    const auto& padding = dict_at(dict_at(info.json, "images"), "padding");
    const double pw = std::max(0.0, number_at(padding, "width")), ph = std::max(0.0, number_at(padding, "height"));
    frame = {-pw, -ph, c.width + 2 * pw, c.height + 2 * ph};
  } else {
    const auto& dp = dict_at(dict_at(info.json, "images"), "devicePadding");
    const double s = inputAssetScaleForChromeInfo(info, c);
    const double top = number_at(dp, "top") * s, left = number_at(dp, "left") * s;
    const double bottom = number_at(dp, "bottom") * s, right = number_at(dp, "right") * s;
    // Explicit device padding settles the frame: buttons are not measured and nothing is rounded.
    // The scale is 1 in this branch, because only watches have another one.
    if (top != 0 || left != 0 || bottom != 0 || right != 0)
      return {-left, -top, c.width + left + right, c.height + top + bottom};
  }
  for (const auto& input : chromeInputs(info)) {
    const Size asset = inputAssetSize(input, info, c);
    if (asset.width <= 0 || asset.height <= 0) continue;
    // Both states are included, so a button that moves on rollover stays within the frame.
    frame = unite(frame, rendererInputFrame(input, info, c, asset, "normal"));
    frame = unite(frame, rendererInputFrame(input, info, c, asset, "rollover"));
  }
  return integral(frame);
}

namespace {

nlohmann::ordered_json offset_object(const nlohmann::json& point, double scale) {
  return {{"x", number_at(point, "x") * scale}, {"y", number_at(point, "y") * scale}};
}

// off_x and off_y move frames from chrome coordinates to full-frame coordinates. Inputs without a
// name, an image or a drawable asset are left out, so positions in this array can differ from
// those in chromeInputs.
nlohmann::ordered_json button_profiles(const ChromeInfo& info, Size c, double off_x, double off_y) {
  nlohmann::ordered_json buttons = nlohmann::ordered_json::array();
  const double scale = inputCoordinateScaleForChromeInfo(info, c);
  for (const auto& input : chromeInputs(info)) {
    const std::string name = text_at(input, "name"), image = text_at(input, "image");
    if (name.empty() || image.empty()) continue;
    const Size asset = inputAssetSize(input, info, c);
    if (asset.width <= 0 || asset.height <= 0) continue;
    Rect frame = rendererInputFrame(input, info, c, asset);
    frame.x += off_x;
    frame.y += off_y;
    if (frame.width <= 0 || frame.height <= 0) continue;
    const auto& offsets = dict_at(input, "offsets");
    const auto& normal = dict_at(offsets, "normal");
    // The contains test must come first, because operator[] on a const json object requires the
    // key to exist.
    const bool has_rollover = offsets.contains("rollover") && offsets["rollover"].is_object();
    const std::string title = text_at(input, "accessibilityTitle");
    // An empty title still counts as a title; the name is the label only when the key is absent or
    // not a string.
    const bool titled = input.contains("accessibilityTitle") && input["accessibilityTitle"].is_string();
    nlohmann::ordered_json b = {{"name", name},
                                {"label", titled ? title : name},
                                {"type", text_at(input, "type")},
                                {"imageName", image},
                                {"x", frame.x},
                                {"y", frame.y},
                                {"width", frame.width},
                                {"height", frame.height},
                                {"anchor", text_at(input, "anchor")},
                                {"align", text_at(input, "align")},
                                {"onTop", inputShouldDrawOnTop(input, info)},
                                {"normalOffset", offset_object(normal, scale)},
                                {"rolloverOffset", offset_object(has_rollover ? dict_at(offsets, "rollover") : normal, scale)}};
    if (auto down = text_at(input, "imageDown"); !down.empty()) b["imageDownName"] = down;
    if (auto mode = text_at(input, "imageDownDrawMode"); !mode.empty()) b["imageDownDrawMode"] = mode;
    for (const char* key : {"usagePage", "usage"}) {
      auto found = input.find(key);
      if (found != input.end() && found->is_number()) {
        const double v = found->get<double>();
        // Clamped before the cast, since converting a double outside the uint32 range is undefined
        // in C++. -1 becomes 0.
        b[key] = static_cast<std::uint32_t>(v < 0 ? 0 : v > 4294967295.0 ? 4294967295.0 : v);
      }
    }
    buttons.push_back(std::move(b));
  }
  return buttons;
}

}  // namespace

// Builds the layout in chrome coordinates, with screen as the display opening and content as the
// area the picture fills, then shifts everything by the full frame's origin. Watches measure the
// opening from artwork; other devices derive it from sizing data.
ChromeResult<nlohmann::ordered_json> profileForChromeInfo(const ChromeInfo& info) {
  auto size = compositeSizeForChromeInfo(info);
  if (!size.ok()) return std::move(size).error();
  const Size c = *size;
  // compositeSizeForChromeInfo reports a composite without a page as a zero size, which becomes a
  // failure without a code or text here.
  if (c.width == 0 && c.height == 0) return ChromeFailure();
  const bool watch = isWatchProfile(info.plist), phone = isPhoneProfile(info.plist);
  const bool composite = !compositeAssetPathForChromeInfo(info).empty();
  const Size s = screenSizeForChromeInfo(info, std::max(1.0, number_at(info.plist, "mainScreenScale")));
  const auto& sz = sizing(info);
  const double T = number_at(sz, "topHeight"), L = number_at(sz, "leftWidth");
  const double B = number_at(sz, "bottomHeight"), R = number_at(sz, "rightWidth");
  const double standH = stand_height(info);
  const auto& border = dict_at(dict_at(info.json, "paths"), "simpleOutsideBorder");
  const double cr = number_at(border, "cornerRadiusX");
  const auto& insets = dict_at(border, "insets");
  const double it = number_at(insets, "top"), il = number_at(insets, "left");
  const double ib = number_at(insets, "bottom"), ir = number_at(insets, "right");

  Rect screen, content;
  if (watch) {
    const Size mask = mask_size(info);
    const Size d = mask.width > 0 && mask.height > 0 ? mask : s;
    const Rect k = blackScreenBoundsForChromeInfo(info, d);
    // The black area found in the composite is used if there is one. Otherwise the opening is what
    // remains after the edges and stand, at least 1 unit a side.
    screen = !k.empty() ? k
                        : Rect{std::max(0.0, L), std::max(0.0, T), std::max(1.0, c.width - L - R),
                               std::max(1.0, std::max(1.0, c.height - standH) - T - B)};
    Rect q = screen;
    if (!k.empty()) {
      const auto& padding = dict_at(dict_at(info.json, "images"), "padding");
      const double padw = number_at(padding, "width"), padh = number_at(padding, "height");
      // Inset from the black area to the content. Padding of 4 by 6 with side insets of 5 and 7
      // starts at 6, then takes the smaller inset plus the padding width, 5 + 4 = 9.
      double p = std::max({0.0, padw, padh});
      const double m = std::min(std::max(0.0, il), std::max(0.0, ir));
      if (m > 0) p = std::max(p, m + std::max(0.0, padw));
      // The inset applies only if something is left on both axes; otherwise the content keeps the
      // whole screen area.
      if (p > 0 && screen.width > 2 * p && screen.height > 2 * p)
        q = {screen.x + p, screen.y + p, screen.width - 2 * p, screen.height - 2 * p};
    }
    Size cs{q.width, q.height};
    if (d.width > 0 && d.height > 0) {
      // Fits the display into q with its aspect ratio kept and without enlarging it. A 200x220
      // display in a 180x220 area gets 0.9, so 180x198, and is then centred 11 units down.
      const double f = std::min(q.width / d.width, q.height / d.height);
      const double k2 = std::isfinite(f) && f > 0 ? std::min(f, 1.0) : 1.0;
      cs = {d.width * k2, d.height * k2};
    }
    content = {q.x + std::max(0.0, (q.width - cs.width) / 2), q.y + std::max(0.0, (q.height - cs.height) / 2),
               cs.width, cs.height};
  } else {
    screen = {L + il, T + it, 0, 0};
    if (composite && s.width > 0 && s.height > 0) {
      // A composite carries no exact opening, so the screen is centred in the chrome above the
      // stand, but never higher than the top edge plus its inset.
      screen = {std::max(0.0, (c.width - s.width) / 2), std::max(T + it, (c.height - standH - s.height) / 2), s.width,
                s.height};
    } else {
      screen.width = std::max(1.0, c.width - (L + il) - (R + ir));
      screen.height = std::max(1.0, c.height - standH - (T + it) - (B + ib));
    }
    content = screen;
  }
  // The inner corner is the outer radius less the larger screen offset: 60 with offsets of 18 and
  // 20 gives 40. It stops at 0 for a thick border.
  const double base = std::max(0.0, cr - std::max(screen.x, screen.y));
  double radius = base;
  if (watch) {
    // A radius measured from the mask replaces the computed one. Zero means nothing could be
    // measured, so base stays.
    const double mask_radius = framebufferMaskCornerRadiusForChromeInfo(info, content.width);
    if (mask_radius > 0) radius = mask_radius;
  } else if (s.width > 0) {
    radius = base * (screen.width / s.width);
  }
  const Rect f = fullFrameForChromeInfo(info, c);
  // Phones report no screen mask even when the profile has one.
  const bool has_mask = !phone && !screenMaskPathForChromeInfo(info).empty();
  nlohmann::ordered_json profile = {
      {"totalWidth", f.width},        {"totalHeight", f.height},      {"chromeX", -f.x},
      {"chromeY", -f.y},              {"chromeWidth", c.width},       {"chromeHeight", c.height},
      {"screenX", screen.x - f.x},    {"screenY", screen.y - f.y},    {"screenWidth", screen.width},
      {"screenHeight", screen.height}, {"contentX", content.x - f.x}, {"contentY", content.y - f.y},
      {"contentWidth", content.width}, {"contentHeight", content.height}, {"cornerRadius", radius},
      {"chromeCornerRadius", radius}, {"hasScreenMask", has_mask},
      {"buttons", button_profiles(info, c, -f.x, -f.y)}};
  return profile;
}

ChromeResult<nlohmann::ordered_json> profileForDeviceName(std::string_view device_name) {
  auto info = chromeInfoForDeviceName(device_name);
  if (!info.ok()) return std::move(info).error();
  return profileForChromeInfo(*info);
}

}  // namespace kelmora::native::chrome
