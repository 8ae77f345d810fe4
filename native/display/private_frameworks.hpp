#pragma once
// The private simulator frameworks as the display bridge reaches them: the active developer
// directory, CoreSimulator and SimulatorKit opened once per process, classes by name, the
// Indigo message builders by name (looked up at every use) and SimulatorKit's Swift functions,
// found by exact name or by walking its export trie for a prefix and suffix (cached).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "native/runtime/native_error.hpp"
#include "platform/objc/class.hpp"
#include "platform/objc/object.hpp"

namespace kelmora::native::display {

inline constexpr std::string_view kPrivateSimulatorDomain = "KelMora.PrivateSimulator";

//! An error of the bridge's domain.
NativeError VQMakeError(std::int64_t code, std::string message);
//! An error reported by a CoreSimulator or SimulatorKit object, passed through unchanged.
NativeError VQPlatformError(const error::Error& error);

template <class T>
using BridgeResult = error::Result<T, NativeError>;

//! DEVELOPER_DIR when set and not empty; else the first line `xcode-select -p` prints, trimmed,
//! when not empty; else "/Applications/Xcode.app/Contents/Developer". Evaluated at every call.
std::string VQActiveDeveloperDirectory();

//! Opens both frameworks once per process; every call reports the stored outcome (error 1).
BridgeResult<void> VQLoadPrivateFrameworks();

//! The class registered under exactly `name` (the class-from-string lookup), or null.
platform::objc::ClassRef VQClassNamed(std::string_view name);

//! The module-qualified name of the legacy HID client class, joined at run time.
std::string VQLegacyHIDClientClassName();

//! The address of the exported C function `name` in the default search scope, or null.
void* VQLookupFunction(std::string_view name);

template <class F>
F VQLookupBuilder(std::string_view name) {
  return reinterpret_cast<F>(VQLookupFunction(name));
}

//! A resolved Swift function: called with its receiver as self.
using SwiftFunctionAddress = const void*;
//! Calls the Swift function at `address` with `self` and `args`; none when the address names no
//! function.
std::optional<error::Result<platform::objc::Value>> VQCallSwift(SwiftFunctionAddress address,
                                                                const platform::objc::ObjectRef& self,
                                                                const platform::objc::Args& args = {});

//! The exact mangled name called as a getter on `object`; none for an absent object or a
//! missing symbol (the first miss of a name is logged).
std::optional<platform::objc::Value> VQCallSwiftSelfGetter(const platform::objc::ObjectRef& object,
                                                           std::string_view exact_symbol_name);

//! The first SimulatorKit export named "_" + prefix … suffix, cached by (prefix, suffix); a
//! miss is logged once per key and cached as well.
SwiftFunctionAddress VQResolveSwiftSymbol(std::string_view prefix, std::string_view suffix, std::string_view role);

//! The screens getter in its three-step order: two exact names, then the prefix lookup.
std::optional<platform::objc::Value> VQCallScreensGetter(const platform::objc::ObjectRef& object);

namespace detail {
//! The developer-directory rule over explicit inputs (the setting, the tool's output or none).
std::string active_developer_directory(const std::optional<std::string>& developer_dir,
                                       const std::function<std::optional<std::string>()>& xcode_select);
}  // namespace detail

}  // namespace kelmora::native::display
