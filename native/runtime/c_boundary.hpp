#pragma once
// The guard of every C entry point: nothing unwinds through the C interface. Whatever the body
// throws, a std::exception or anything else (a platform exception need not be one), ends the
// call with the function's failure answer.
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace kelmora::native {

//! The description of the exception being handled: a std::exception's `what()`, none for
//! anything else. Only inside a catch block.
inline std::optional<std::string> current_exception_text() noexcept {
  try {
    throw;
  } catch (const std::exception& failure) {
    try {
      return std::string(failure.what());
    } catch (...) {
      return std::nullopt;
    }
  } catch (...) {
    return std::nullopt;
  }
}

//! `body()`, or `failed` when it throws; `report` is then given the text (and may not throw
//! either: what it throws is dropped).
template <class Body, class Report>
std::invoke_result_t<Body&> guard_c_entry(std::invoke_result_t<Body&> failed, Body&& body, Report&& report) noexcept {
  try {
    return body();
  } catch (...) {
    auto text = current_exception_text();
    try {
      report(std::move(text));
    } catch (...) {
    }
    return failed;
  }
}

//! For the functions that answer nothing: a body that throws just ends.
template <class Body>
void guard_c_entry(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace kelmora::native
