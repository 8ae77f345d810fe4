#pragma once
// The native side's JSON writer: compact text, keys in the order they were inserted.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "native/runtime/native_error.hpp"

namespace kelmora::native {

inline constexpr std::string_view kJsonErrorDomain = "KelMora.NativeJSON";

//! Writes `value` compactly. A value holding a text (key or string) that is not valid UTF-8
//! is written as "{}". A NaN or infinite number cannot be written and gives an error (the
//! library would silently write null in its place).
error::Result<std::string, NativeError> write_json(const nlohmann::ordered_json& value);

}  // namespace kelmora::native
