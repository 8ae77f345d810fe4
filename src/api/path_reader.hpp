#pragma once
// Typed path parameters: a value that does not read as its type gets the plain-text 400
// rejection before the handler does anything ("Invalid URL: Cannot parse `abc` to a `u16`").
#include <cstdint>
#include <string_view>

#include "error/result.hpp"
#include "http/message.hpp"

namespace kelmora::api {

//! Path parameter `name` as an unsigned 16-bit decimal ("+" allowed), or the rejection.
error::Result<std::uint16_t, http::Response> path_u16(const http::Request& request, std::string_view name);
//! Path parameter `name` as a signed 32-bit decimal ("+" or "-" allowed), or the rejection.
error::Result<std::int32_t, http::Response> path_i32(const http::Request& request, std::string_view name);

}  // namespace kelmora::api
