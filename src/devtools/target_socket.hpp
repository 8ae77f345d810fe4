#pragma once
// What a DevTools target socket reads from a target: the port of a proxied target's
// identifier, and the runtime record an emulated target's socket keeps.
#include <cstdint>
#include <string>
#include <string_view>

#include "devtools/target_runtime.hpp"
#include "devtools/targets.hpp"
#include "error/result.hpp"

namespace kelmora::devtools {

//! The port of "metro-{port}-…" or "cdp-{port}-…" (the text up to the next "-", or the rest).
error::Result<std::uint16_t, std::string> proxied_target_port(std::string_view target_id);

ChromeDevToolsTargetRuntime runtime_from_target(const ChromeDevToolsTarget& target);

}  // namespace kelmora::devtools
