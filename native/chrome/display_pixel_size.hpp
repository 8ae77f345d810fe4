#pragma once
// The screen size in pixels of a device type, from its profile property list
// ("mainScreenWidth", "mainScreenHeight") in the active developer directory's device types.
#include <string_view>

#include "error/result.hpp"
#include "native/runtime/native_error.hpp"

namespace kelmora::native::chrome {

inline constexpr std::string_view kChromeRendererDomain = "KelMora.ChromeRenderer";

struct PixelSize {
  double width = 0;
  double height = 0;
};

//! +[ZRPChromeRenderer displayPixelSizeForDeviceName:error:]: code 16 "The device profile for
//! <name> did not specify a framebuffer size." when either side is missing or not above 0.
error::Result<PixelSize, NativeError> displayPixelSizeForDeviceName(std::string_view device_name);

}  // namespace kelmora::native::chrome
