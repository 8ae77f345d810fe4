/*
 * Formats the two device refusals, the not-booted one with the id repeated inside the suggested
 * command.
 */
#include "native/device_errors.hpp"

#include <fmt/format.h>

namespace kelmora::native::bridge {

error::AppError unknown_device_error(std::string_view id) {
  return error::AppError::not_found(
      fmt::format("Unknown device {}. Run `kelmora list` to see the available devices.", id));
}

// An empty `state` reads "not booted", so the sentence does not come out as "is : boot it first".
error::AppError device_not_booted_error(std::string_view name, std::string_view id, std::string_view state) {
  return error::AppError::conflict(fmt::format("Device \"{}\" ({}) is {}: boot it first with `kelmora boot {}`.", name,
                                               id, state.empty() ? "not booted" : state, id));
}

}  // namespace kelmora::native::bridge
