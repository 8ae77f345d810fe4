#pragma once
// Checking a pairing code a person typed against the configured one.
#include <string_view>

#include "config/config.hpp"

namespace kelmora::auth {

//! Whether `submitted` is the configured pairing code once both are reduced to their ASCII
//! digits. False when no code is configured or the configured code has no digits. The
//! comparison takes the same time wherever the digits differ.
bool pairing_code_matches(const config::Config& config, std::string_view submitted);

}  // namespace kelmora::auth
