#pragma once
// The dynamic loader's view of the simulated frameworks: name lookup in the default search
// scope (what dlsym(RTLD_DEFAULT, …) answers), the loaded-image list with each image's Mach-O
// header and slide, the image that defines a class (what dladdr answers), and the map from an
// address inside SimulatorKit's image back to the Swift function it names.
//
// SimulatorKit's image is a real in-memory Mach-O 64 dylib: header, __TEXT and __LINKEDIT
// segments, LC_DYLD_INFO_ONLY with an export trie and LC_SYMTAB with a symbol table, built
// when SimulatorKit is opened. Its __TEXT vmaddr is 0, so the slide is the header's address;
// an export's address (trie terminal or symbol value) plus the slide lies in a 16-byte slot of
// __TEXT that `swift_function_at` maps to its function. Exported names carry the leading "_".
//
// Exported Swift functions (self first, then arguments):
//   $sSo9SimDeviceC12SimulatorKitE13screenAdapterAC0cdE0CSgvg            device -> adapter host
//   $s12SimulatorKit22SimDeviceScreenAdapterC7screensSDys6UInt32VAA0cdE0CGvg  adapter or host ->
//        dictionary from screen number (decimal text key) to screen entry
//   $s12SimulatorKit24SimDisplayRenderableViewC7connect6screenyAA15SimDeviceScreenC_tFTj
//        renderable view, screen -> none (connects the view; frames start on the fallback road)
// plus a re-exported decoy "…connect5inputyAA8SimInputC_tFTj" (flag 0x08) in the trie only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "platform/objc/value.hpp"

namespace kelmora::platform::coresim {

//! A Swift method of the simulated SimulatorKit: `self` first, then the arguments.
using SwiftFunction = error::Result<objc::Value> (*)(const objc::ObjectRef& self, const objc::Args& args);

//! The address of the exported function `name` (no leading underscore) of a loaded simulated
//! framework: a builder's C function, or a `SwiftFunction`; null when no loaded framework
//! exports it or a fault switch hides it.
void* lookup_symbol(std::string_view name);

//! The Swift function whose slot holds `address` in SimulatorKit's image; null otherwise (or
//! when a fault switch hides it).
SwiftFunction swift_function_at(const void* address);

struct LoadedImage {
  std::string path;                    //!< the macOS path the framework was opened under
  const std::uint8_t* header = nullptr;  //!< the Mach-O header in memory (null for CoreSimulator)
  std::intptr_t slide = 0;
  std::size_t size = 0;
};

//! The loaded images in load order.
std::vector<LoadedImage> loaded_images();
//! The image defining the class named `class_name` (SimulatorKit's "SimulatorKit." classes,
//! CoreSimulator's others), when that framework is loaded.
std::optional<LoadedImage> image_containing_class(std::string_view class_name);

namespace detail {
struct ExportedSwift {
  std::string name;
  SwiftFunction function;
};
//! Called by the framework loader.
void register_c_symbol(std::string name, void* address);
void register_swift_symbol(std::string name, SwiftFunction function);
void add_image(LoadedImage image);
//! Builds SimulatorKit's image from its exports (C builders and Swift functions).
LoadedImage build_simulator_kit_image(const std::string& path, const std::vector<std::string>& c_names,
                                      const std::vector<ExportedSwift>& swift);
}  // namespace detail

}  // namespace kelmora::platform::coresim
