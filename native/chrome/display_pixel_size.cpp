/*
 * Finds a device type's screen size by looking for its bundle in a list of directories and reading
 * two numbers from the profile inside. The list is rebuilt on each call, with the developer
 * directory's platforms ahead of the system-wide folder. The first profile that opens and parses
 * decides the answer, good or bad. A refused name, a search without a hit and an unusable size all
 * end in the same code 16 error, which is built before the search starts.
 */
#include "native/chrome/display_pixel_size.hpp"

#include <plist/plist.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "native/display/private_frameworks.hpp"
#include "platform/host_paths.hpp"

namespace kelmora::native::chrome {
namespace {

namespace fs = std::filesystem;

// Where device types live: inside each platform of the developer directory, then the system's.
std::vector<fs::path> device_type_dirs() {
  std::vector<fs::path> dirs;
  const fs::path developer = platform::host_path(display::VQActiveDeveloperDirectory());
  std::error_code ec;
  // With `ec` passed in, a Platforms directory that cannot be opened gives an empty range instead
  // of an exception, so the system directory is still searched.
  for (const auto& entry : fs::directory_iterator(developer / "Platforms", ec)) {
    dirs.push_back(entry.path() / "Library/Developer/CoreSimulator/Profiles/DeviceTypes");
  }
  dirs.push_back(platform::host_path("/Library/Developer/CoreSimulator/Profiles/DeviceTypes"));
  return dirs;
}

// Integer and real nodes both count as numbers; a size stored as a string reads as absent.
std::optional<double> number_at(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return static_cast<double>(v);
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return v;
    }
    default: return std::nullopt;
  }
}

}  // namespace

error::Result<PixelSize, NativeError> displayPixelSizeForDeviceName(std::string_view device_name) {
  NativeError missing{std::string(kChromeRendererDomain), 16,
                      "The device profile for " + std::string(device_name) + " did not specify a framebuffer size."};
  // The name becomes one path component, so an empty name or one with a slash is refused before
  // the disk is touched.
  if (device_name.empty() || device_name.find('/') != std::string_view::npos) return missing;
  for (const auto& dir : device_type_dirs()) {
    const fs::path profile = dir / (std::string(device_name) + ".simdevicetype") / "Contents/Resources/profile.plist";
    std::ifstream in(profile, std::ios::binary);
    if (!in) continue;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) continue;
    std::optional<double> width, height;
    if (plist_get_node_type(root) == PLIST_DICT) {
      width = number_at(root, "mainScreenWidth");
      height = number_at(root, "mainScreenHeight");
    }
    // Both sizes are plain doubles by now, so the tree can go before either return.
    plist_free(root);
    if (width && height && *width > 0 && *height > 0) return PixelSize{*width, *height};
    // A parsed profile without two positive sides ends the search; later directories are not
    // tried.
    return missing;
  }
  return missing;
}

}  // namespace kelmora::native::chrome
