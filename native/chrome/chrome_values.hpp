#pragma once
// The value rules of profile.plist and chrome.json: a missing or mistyped dictionary reads as
// empty, a text as "", a number through `numberValue`.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "native/runtime/native_error.hpp"

namespace kelmora::native::chrome {

const nlohmann::json& dict_at(const nlohmann::json& object, std::string_view key);
std::string text_at(const nlohmann::json& object, std::string_view key);
double number_at(const nlohmann::json& object, std::string_view key);
NativeError chrome_error(std::int64_t code, std::string text);

}  // namespace kelmora::native::chrome
