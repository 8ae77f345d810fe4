#pragma once
// The guard every function of the C interface runs its body in, with its error slot: a body
// that throws anything answers `failed`, and the text (a std::exception's `what()`, else
// "Unknown native error.") goes through a non-NULL `error`.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "native/capi/conversions.hpp"
#include "native/runtime/c_boundary.hpp"

namespace kelmora::native::capi {

template <class Body>
std::invoke_result_t<Body&> ZRPGuardedCall(char** error, std::invoke_result_t<Body&> failed, Body&& body) noexcept {
  return guard_c_entry(std::move(failed), body, [error](std::optional<std::string> text) {
    if (text) ZRPSetErrorMessage(error, NativeError{"", 0, std::move(*text)});
    else ZRPSetErrorMessage(error, std::nullopt);
  });
}

//! For the functions without an error slot that answer nothing.
template <class Body>
void ZRPGuardedCall(Body&& body) noexcept {
  guard_c_entry(body);
}

}  // namespace kelmora::native::capi
