#pragma once
// The device chrome renderer: reads a device type's profile.plist and its DeviceKit chrome
// bundle (chrome.json and PDF artwork), describes the frame's geometry and buttons as the
// device chrome profile, and draws the chrome, button, screen-mask and bezeled-screenshot PNGs.
// Every call reads the profile and chrome.json again; drawn chromes, button images and masks come
// from small caches while none of the files they were drawn from changed (chrome_cache.hpp),
// beside the black-screen bounds cache.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "native/runtime/native_error.hpp"

namespace kelmora::native::chrome {

inline constexpr std::string_view kChromeRendererDomain = "KelMora.ChromeRenderer";

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const Rect&) const = default;
};

//! What every other call works on: the profile dictionary, chrome.json, the chrome bundle's
//! Resources directory and the directory holding profile.plist.
struct ChromeInfo {
  nlohmann::json plist;
  nlohmann::json json;
  std::string chrome_path;
  std::string profile_resources_path;
};

//! A failure; `error` is none when the call failed without storing one.
using ChromeFailure = std::optional<NativeError>;
template <class T>
using ChromeResult = error::Result<T, ChromeFailure>;

// ---- Values, classification, paths ----------------------------------------------------------

//! Numbers, booleans and strings holding a decimal number read as their value; anything else 0.
double numberValue(const nlohmann::json* value);
bool isWatchProfile(const nlohmann::json& plist);
bool isPhoneProfile(const nlohmann::json& plist);
bool shouldRenderPhoneChromeFromSlices(const nlohmann::json& plist);
std::string resolvedChromeAssetPathForName(std::string_view name, std::string_view chrome_path);
std::string compositeAssetPathForChromeInfo(const ChromeInfo& info);
std::string screenMaskPathForChromeInfo(const ChromeInfo& info);
std::string sensorBarPathForChromeInfo(const ChromeInfo& info);
//! Page 1's size; zero for an empty path, a file that is no PDF (or too large) or no page 1.
Size PDFPageSizeAtPath(const std::string& path);

// ---- Chrome info, geometry and profile -------------------------------------------------------

ChromeResult<ChromeInfo> chromeInfoForDeviceName(std::string_view device_name);
//! The chrome size; the zero size with no error when the composite has no page 1.
ChromeResult<Size> compositeSizeForChromeInfo(const ChromeInfo& info);
Size screenSizeForChromeInfo(const ChromeInfo& info, double scale);
Rect fullFrameForChromeInfo(const ChromeInfo& info, Size chrome_size);
Rect blackScreenBoundsForChromeInfo(const ChromeInfo& info, Size display_size);
double framebufferMaskCornerRadiusForChromeInfo(const ChromeInfo& info, double point_width);
//! The 18-key device chrome profile.
ChromeResult<nlohmann::ordered_json> profileForChromeInfo(const ChromeInfo& info);
ChromeResult<nlohmann::ordered_json> profileForDeviceName(std::string_view device_name);
//! (mainScreenWidth, mainScreenHeight) in pixels; code 16 when either is not above 0.
ChromeResult<Size> displayPixelSizeForDeviceName(std::string_view device_name);

// ---- Button placement ------------------------------------------------------------------------

Rect inputFrameForInput(const nlohmann::json& input, Size asset_size, Size container, double scale = 1,
                        std::string_view offset_name = "normal");
double inputCoordinateScaleForChromeInfo(const ChromeInfo& info, Size chrome_size);
double inputAssetScaleForChromeInfo(const ChromeInfo& info, Size chrome_size);
double inputVerticalAdjustmentForChromeInfo(const ChromeInfo& info, Size chrome_size);
double inputHorizontalAdjustmentForInput(const nlohmann::json& input, const ChromeInfo& info, Size chrome_size);
bool inputShouldDrawOnTop(const nlohmann::json& input, const ChromeInfo& info);
bool isDigitalCrownInput(const nlohmann::json& input);
//! The input's asset size: its image's page size times the asset scale (zero when it has none).
Size inputAssetSize(const nlohmann::json& input, const ChromeInfo& info, Size chrome_size);
//! The normal frame as the renderer uses it: coordinate scale, chrome size, both adjustments.
Rect rendererInputFrame(const nlohmann::json& input, const ChromeInfo& info, Size chrome_size, Size asset_size,
                        std::string_view offset_name = "normal");
//! The first input whose lower-cased name equals `name` without extension, lower-cased; code 15.
ChromeResult<nlohmann::json> inputNamed(std::string_view name, const ChromeInfo& info);
//! The dictionaries of "inputs", in order.
std::vector<nlohmann::json> chromeInputs(const ChromeInfo& info);

// ---- Drawing (PNG data) ----------------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

ChromeResult<Bytes> PNGDataForDeviceName(std::string_view device_name, bool include_buttons);
ChromeResult<Bytes> buttonPNGDataForDeviceName(std::string_view device_name, std::string_view button_name,
                                               bool pressed);
ChromeResult<Bytes> screenMaskPNGDataForDeviceName(std::string_view device_name);
ChromeResult<Bytes> screenshotPNGDataForDeviceName(std::string_view device_name, const Bytes& screen_png);
//! The PNG of page 1 at max(1, scale) pixels per unit; empty data (no error) for an empty path.
ChromeResult<Bytes> PNGDataForPDFAtPath(const std::string& path, double scale);

}  // namespace kelmora::native::chrome
