#pragma once
// A native error as the native classes report it: domain, code and a description for people.
// Only the description crosses the C interface.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelmora::native {

//! The text reported for a failure with no error, or an error with no description.
inline constexpr std::string_view kUnknownNativeError = "Unknown native error.";

struct NativeError {
  std::string domain;
  std::int64_t code = 0;
  //! Empty when the error has none.
  std::string description;

  //! The description, or "Unknown native error." when there is none.
  std::string localized_description() const;
};

}  // namespace kelmora::native
