// Chrome info, classification, asset paths, chrome size, pixel scans and the device profile.
#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include "native/chrome/chrome_cache.hpp"
#include "native/chrome/chrome_pdf.hpp"
#include "native/chrome/chrome_renderer.hpp"
#include "native/chrome/chrome_values.hpp"
#include "platform/host_paths.hpp"
#include "platform/plist_strings.hpp"
#include "text/json.hpp"

namespace kelmora::native::chrome {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChromePrefix = "com.apple.dt.devicekit.chrome.";

// Converts recursively into JSON that holds its own copies, so the plist tree can be freed
// afterwards.
nlohmann::json json_from_plist(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      nlohmann::json out = nlohmann::json::object();
      platform::for_each_plist_entry(node, [&](std::string key, plist_t value) { out[key] = json_from_plist(value); });
      return out;
    }
    case PLIST_ARRAY: {
      nlohmann::json out = nlohmann::json::array();
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) out.push_back(json_from_plist(plist_array_get_item(node, i)));
      return out;
    }
    case PLIST_STRING: return platform::plist_string(node).value_or("");
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return b != 0;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return static_cast<std::int64_t>(v);
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return v;
    }
    // Remaining node types become null, which text_at reads as an empty string and number_at as 0.
    default: return nullptr;
  }
}

// Gives nullopt for anything but a readable regular file. An empty file yields an empty string,
// which then fails in the caller's decoding step.
std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  // profile.plist and chrome.json are small; a huge one is treated as unreadable.
  if (fs::file_size(path, ec) > (8u << 20) || ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses keep this from being parsed as a function declaration.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only a dot in the last path component counts, and something must follow it: "a.b/c" and "name."
// have no extension.
bool has_extension(std::string_view name) {
  const auto slash = name.rfind('/');
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash) && dot + 1 < name.size();
}

// The path is noted before the check, so files that turn out to be absent are on the trail as
// well.
bool file_exists(const std::string& path) {
  cache::FileTrail::note(path);
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

NativeError chrome_error(std::int64_t code, std::string text) {
  return NativeError{std::string(kChromeRendererDomain), code, std::move(text)};
}

// ---- Values ----------------------------------------------------------------------------------

const nlohmann::json& dict_at(const nlohmann::json& object, std::string_view key) {
  // A shared static object lets a missing key be returned by reference and lookups be chained
  // without checks between them. A result that was found lives only as long as the object passed
  // in.
  static const nlohmann::json empty = nlohmann::json::object();
  if (!object.is_object()) return empty;
  auto found = object.find(key);
  return found != object.end() && found->is_object() ? *found : empty;
}

std::string text_at(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Missing keys and values that are not numeric both read as 0, so callers cannot tell an absent
// size from a zero one.
double number_at(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto found = object.find(key);
  return found == object.end() ? 0 : numberValue(&*found);
}

// Booleans count as 1 or 0. Strings are read with strtod, which accepts a leading number, so
// "12px" gives 12; text without a number, or one that is not finite, gives 0.
double numberValue(const nlohmann::json* value) {
  if (!value) return 0;
  if (value->is_number()) return value->get<double>();
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (end != text.c_str() && std::isfinite(parsed)) return parsed;
  }
  return 0;
}

// ---- Classification and paths ----------------------------------------------------------------

namespace {
// Only numeric IDs match. They are cut to whole numbers before the comparison, and IDs stored as
// strings are ignored.
bool has_family(const nlohmann::json& plist, std::int64_t family) {
  if (!plist.is_object()) return false;
  auto found = plist.find("supportedProductFamilyIDs");
  if (found == plist.end() || !found->is_array()) return false;
  return std::any_of(found->begin(), found->end(), [&](const nlohmann::json& v) {
    return v.is_number() && static_cast<std::int64_t>(v.get<double>()) == family;
  });
}
// The length test has to come first, or the subtraction would wrap around for a text shorter than
// the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
}  // namespace

// Either the identifier or the family list is enough. A profile may pass this test and
// isPhoneProfile together; the layout code then follows its watch branch.
bool isWatchProfile(const nlohmann::json& plist) {
  return text_at(plist, "chromeIdentifier").find(".watch") != std::string::npos || has_family(plist, 4);
}

bool isPhoneProfile(const nlohmann::json& plist) {
  return text_at(plist, "chromeIdentifier").find(".phone") != std::string::npos || has_family(plist, 1);
}

// When true, compositeAssetPathForChromeInfo returns nothing, and the chrome size is summed from
// sizing data instead of read from a composite page.
bool shouldRenderPhoneChromeFromSlices(const nlohmann::json& plist) {
  if (!isPhoneProfile(plist)) return false;
  if (!text_at(plist, "sensorBarImage").empty()) return true;
  const std::string id = text_at(plist, "chromeIdentifier");
  // Compared as suffixes, so a longer identifier that merely contains one of these does not match.
  return ends_with(id, ".phone11") || ends_with(id, ".phone12") || ends_with(id, ".phone13");
}

// The exact name wins; ".pdf" is tried only for a name without an extension. If neither file
// exists the plain joined path is returned, so the miss shows up when the file is opened.
std::string resolvedChromeAssetPathForName(std::string_view name, std::string_view chrome_path) {
  const std::string joined = (fs::path(chrome_path) / std::string(name)).string();
  if (!file_exists(joined) && !has_extension(name) && file_exists(joined + ".pdf")) return joined + ".pdf";
  return joined;
}

// Empty means there is no composite to use. A path that is not empty only says that one was named,
// not that the file is there.
std::string compositeAssetPathForChromeInfo(const ChromeInfo& info) {
  if (shouldRenderPhoneChromeFromSlices(info.plist)) return {};
  const auto& images = dict_at(info.json, "images");
  std::string name = text_at(images, "composite");
  if (name.empty()) name = text_at(images, "simpleComposite");
  if (name.empty()) return {};
  return resolvedChromeAssetPathForName(name, info.chrome_path);
}

namespace {
// In contrast to resolvedChromeAssetPathForName, a missing file gives an empty path, so callers
// can test for an asset by testing the string.
std::string profile_pdf(const ChromeInfo& info, std::string_view key) {
  const std::string name = text_at(info.plist, key);
  if (name.empty() || info.profile_resources_path.empty()) return {};
  const std::string path = (fs::path(info.profile_resources_path) / (name + ".pdf")).string();
  return file_exists(path) ? path : std::string();
}
}  // namespace

std::string screenMaskPathForChromeInfo(const ChromeInfo& info) { return profile_pdf(info, "framebufferMask"); }
std::string sensorBarPathForChromeInfo(const ChromeInfo& info) { return profile_pdf(info, "sensorBarImage"); }

// The reason for a failure is lost here; compositeSizeForChromeInfo opens the page itself because
// it needs to tell the cases apart.
Size PDFPageSizeAtPath(const std::string& path) {
  auto page = pdf::open_page(path);
  return page.ok() ? page->size : Size{};
}

// ---- Chrome info -----------------------------------------------------------------------------

ChromeResult<ChromeInfo> chromeInfoForDeviceName(std::string_view device_name) {
  // Two files are read in turn: the simulator's device profile names the chrome bundle, and that
  // bundle's chrome.json describes the artwork. Codes 1 to 5 tell at which step the lookup
  // stopped.
  const NativeError unreadable = chrome_error(1, "Unable to open profile.plist.");
  // A device name is one path component.
  if (device_name.find('/') != std::string_view::npos || device_name == ".." || device_name.find('\0') != std::string_view::npos)
    return ChromeFailure(unreadable);
  const fs::path profile = platform::host_path(fmt::format(
      "/Library/Developer/CoreSimulator/Profiles/DeviceTypes/{}.simdevicetype/Contents/Resources/profile.plist",
      device_name));
  auto bytes = read_file(profile);
  if (!bytes) return ChromeFailure(unreadable);
  plist_t root = nullptr;
  // root starts as null, so input that cannot be parsed is caught by the test below together with
  // a root that is not a dictionary.
  plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
  if (!root || plist_get_node_type(root) != PLIST_DICT) {
    if (root) plist_free(root);
    return ChromeFailure(chrome_error(2, "Unable to decode the CoreSimulator device profile."));
  }
  ChromeInfo info;
  info.plist = json_from_plist(root);
  plist_free(root);
  // Works on a copy: info.plist keeps the full identifier, which the ".phone" and ".watch" tests
  // need with its dot.
  std::string bundle = text_at(info.plist, "chromeIdentifier");
  // Searching from the start after each erase removes repeated prefixes too. An identifier made of
  // the prefix and "phone11" leaves "phone11" as the bundle name.
  for (auto at = bundle.find(kChromePrefix); at != std::string::npos; at = bundle.find(kChromePrefix))
    bundle.erase(at, kChromePrefix.size());
  if (bundle.empty())
    return ChromeFailure(chrome_error(
        3, fmt::format("The device profile for {} did not specify a DeviceKit chrome identifier.", device_name)));
  const NativeError no_metadata =
      chrome_error(4, fmt::format("Unable to locate DeviceKit chrome metadata for {}.", device_name));
  // The name goes into a path below, so it has to be a single component, just like the device name
  // above.
  if (bundle.find('/') != std::string::npos || bundle == "..") return ChromeFailure(no_metadata);
  const fs::path metadata = platform::host_path(
      fmt::format("/Library/Developer/DeviceKit/Chrome/{}.devicechrome/Contents/Resources/chrome.json", bundle));
  auto json_text = read_file(metadata);
  if (!json_text) return ChromeFailure(no_metadata);
  info.json = kelmora::json::parse_nlohmann(*json_text, false);
  if (!info.json.is_object()) return ChromeFailure(chrome_error(5, "Unable to decode DeviceKit chrome metadata."));
  // Both directories are kept because artwork is looked up beside chrome.json, while the mask and
  // sensor bar lie beside the device profile.
  info.chrome_path = metadata.parent_path().string();
  info.profile_resources_path = profile.parent_path().string();
  return info;
}

// ---- Sizes -----------------------------------------------------------------------------------

Size screenSizeForChromeInfo(const ChromeInfo& info, double scale) {
  const double w = number_at(info.plist, "mainScreenWidth");
  const double h = number_at(info.plist, "mainScreenHeight");
  // Watch sizes stay in raw profile units and scale is ignored. For other devices 1170x2532 at
  // scale 3 becomes 390x844, and a missing scale counts as 1.
  if (isWatchProfile(info.plist)) return {w, h};
  const double s = std::max(1.0, scale);
  return {w / s, h / s};
}

// The composite's page size is the chrome size when there is a composite. Otherwise the screen,
// edges, border insets and stand are added up, so a 390 wide screen with edges of 18 and insets of
// 2 gives 430.
ChromeResult<Size> compositeSizeForChromeInfo(const ChromeInfo& info) {
  const std::string composite = compositeAssetPathForChromeInfo(info);
  if (!composite.empty()) {
    auto page = pdf::open_page(composite);
    if (!page.ok()) {
      // A PDF without a page is a success with a zero size, so callers have to check for that
      // separately from ok().
      if (page.error() == pdf::OpenFailure::no_page) return Size{};
      return ChromeFailure(chrome_error(12, "Unable to open the DeviceKit chrome composite PDF."));
    }
    return page->size;
  }
  const auto& images = dict_at(info.json, "images");
  const auto& sizing = dict_at(images, "sizing");
  const auto& insets = dict_at(dict_at(dict_at(info.json, "paths"), "simpleOutsideBorder"), "insets");
  const Size s = screenSizeForChromeInfo(info, number_at(info.plist, "mainScreenScale"));
  const double w = s.width + number_at(sizing, "leftWidth") + number_at(insets, "left") + number_at(sizing, "rightWidth") +
                   number_at(insets, "right");
  const double h = s.height + number_at(sizing, "topHeight") + number_at(insets, "top") +
                   number_at(sizing, "bottomHeight") + number_at(insets, "bottom") +
                   number_at(dict_at(images, "stand"), "height");
  // Written as a negation so that NaN fails as well.
  if (!(w > 0 && h > 0))
    return ChromeFailure(chrome_error(11, "The DeviceKit chrome metadata did not specify enough sizing data."));
  return Size{w, h};
}

// ---- Pixel scans -----------------------------------------------------------------------------

namespace {

// Page 1 rasterised at one pixel per unit, for pages of 2 to 4096 units a side.
pdf::Surface scan_bitmap(const std::string& path, Size* box) {
  auto page = pdf::open_page(path);
  if (!page.ok()) return nullptr;
  // Rounded up so that a fractional last row or column still gets a pixel. box receives the exact
  // page size, and only on success.
  const double pw = std::ceil(page->size.width), ph = std::ceil(page->size.height);
  if (!(pw >= 2 && pw <= 4096 && ph >= 2 && ph <= 4096)) return nullptr;
  auto surface = pdf::new_bitmap(static_cast<int>(pw), static_cast<int>(ph));
  if (!surface) return nullptr;
  pdf::Context cr(cairo_create(surface.get()));
  pdf::render_page(cr.get(), *page, pw, ph);
  // Cairo requires a flush before the pixel memory is read directly; without it, drawing might
  // still be pending.
  cairo_surface_flush(surface.get());
  *box = page->size;
  return surface;
}

// Rows are found through the stride, which can be larger than four bytes times the width. x and y
// are not checked, so callers must stay within the surface.
std::uint32_t pixel(cairo_surface_t* s, int x, int y) {
  const auto* row = cairo_image_surface_get_data(s) + static_cast<std::size_t>(y) * cairo_image_surface_get_stride(s);
  return reinterpret_cast<const std::uint32_t*>(row)[x];
}

// Guards bounds_cache, whose reference must be used only while this mutex is held.
std::mutex& cache_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, Rect>& bounds_cache() {
  static std::map<std::string, Rect> rects;
  return rects;
}

}  // namespace

// Finds the box around all opaque black pixels in a watch composite and accepts it as the screen
// if it is close to the size of display. The scan uses one pixel per unit, so the result is
// already in chrome units. An empty Rect means no usable screen area.
Rect blackScreenBoundsForChromeInfo(const ChromeInfo& info, Size display) {
  const std::string composite = compositeAssetPathForChromeInfo(info);
  if (!isWatchProfile(info.plist) || !(display.width > 0 && display.height > 0) || composite.empty()) return {};
  // The display size is part of the key because the same artwork can pass the size check for one
  // display and fail it for another.
  const std::string key = fmt::format("{}:{:.3f}x{:.3f}", composite, display.width, display.height);
  {
    // Held for the lookup only, not while rendering. Two threads may therefore scan the same
    // composite at once and store the same answer.
    std::lock_guard lock(cache_mutex());
    if (auto found = bounds_cache().find(key); found != bounds_cache().end()) return found->second;
  }
  Rect result;
  Size box;
  if (auto bitmap = scan_bitmap(composite, &box)) {
    const int w = cairo_image_surface_get_width(bitmap.get()), h = cairo_image_surface_get_height(bitmap.get());
    // The limits start inside out, so the first match sets all four, and max_x stays -1 when
    // nothing matched.
    int min_x = w, min_y = h, max_x = -1, max_y = -1;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::uint32_t px = pixel(bitmap.get(), x, y);
        // Premultiplied: a black pixel stays below 8 in every colour byte.
        if ((px >> 24) >= 128 && ((px >> 16) & 0xff) < 8 && ((px >> 8) & 0xff) < 8 && (px & 0xff) < 8) {
          min_x = std::min(min_x, x), max_x = std::max(max_x, x);
          min_y = std::min(min_y, y), max_y = std::max(max_y, y);
        }
      }
    }
    if (max_x >= 0) {
      // Both ends are inclusive, hence the + 1: columns 10 to 207 are 198 wide.
      const Rect bounds{double(min_x), double(min_y), double(max_x - min_x + 1), double(max_y - min_y + 1)};
      // The tolerance is 2 percent of the longer side but at least 8 units: 9.6 for a 400x480
      // display. Other black artwork of a different size is rejected this way.
      const double t = std::max(8.0, 0.02 * std::max(display.width, display.height));
      if (std::abs(bounds.width - display.width) <= t && std::abs(bounds.height - display.height) <= t) result = bounds;
    }
  }
  std::lock_guard lock(cache_mutex());
  // Empty results are stored too, so a failed scan is not repeated, and a composite replaced under
  // the same path is not scanned again while the entry exists.
  bounds_cache()[key] = result;
  return result;
}

// Estimates the radius from how far the mask's corner is cut away: the first pixel of at least
// half opacity along the top row and down the left column. With 40 and 38 on a 200 wide page shown
// 180 wide, the result is 40 * 180 / 200 = 36.
double framebufferMaskCornerRadiusForChromeInfo(const ChromeInfo& info, double point_width) {
  const std::string mask = screenMaskPathForChromeInfo(info);
  if (point_width <= 0 || mask.empty()) return 0;
  Size box;
  auto bitmap = scan_bitmap(mask, &box);
  if (!bitmap) return 0;
  const int w = cairo_image_surface_get_width(bitmap.get()), h = cairo_image_surface_get_height(bitmap.get());
  int i = -1, j = -1;
  for (int x = 0; x < w && i < 0; ++x)
    if ((pixel(bitmap.get(), x, 0) >> 24) >= 128) i = x;
  for (int y = 0; y < h && j < 0; ++y)
    if ((pixel(bitmap.get(), 0, y) >> 24) >= 128) j = y;
  // An edge without such a pixel gives no corner to measure, so 0 is returned, the same value as
  // for a square corner.
  if (i < 0 || j < 0) return 0;
  return std::max(i, j) * point_width / std::max(1.0, box.width);
}

// Returns the profile's framebuffer size without dividing by the screen scale, unlike
// screenSizeForChromeInfo for devices other than watches.
ChromeResult<Size> displayPixelSizeForDeviceName(std::string_view device_name) {
  auto info = chromeInfoForDeviceName(device_name);
  if (!info.ok()) return std::move(info).error();
  const double w = number_at(info->plist, "mainScreenWidth");
  const double h = number_at(info->plist, "mainScreenHeight");
  if (w <= 0 || h <= 0)
    return ChromeFailure(chrome_error(
        16, fmt::format("The device profile for {} did not specify a framebuffer size.", device_name)));
  return Size{w, h};
}

}  // namespace kelmora::native::chrome
